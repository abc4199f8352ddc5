// The guardian's store on a migrated database: which files are candidates and in what order,
// the counts, events (open, resolved, acknowledged, private), the sums listing, the disks
// and their links, and the files the loss analysis weighs.
#include "guardian/fixture.h"

namespace quillmere::guardian {
namespace {

// Writes references and library rows by hand, without a service or real files, so each date can be
// placed a millisecond before or after another. Times are relative to a fixed now_.
class StoreTest : public testing::Fixture {
 protected:
  const Time now_ = FromUnixMilli(1800000000000);

  // A reference as a pass would leave it, hashed and verified at the same time. The digest is a
  // fixed pattern that isn't zero, so it doesn't count as a placeholder.
  guardian::Checksum Ref(const id::ID& file, int64_t size, int64_t mtime_ms, Time verified, Time due,
                         std::string state = "ok") {
    return {.file_id = file,
            .digest = Digest(32, 7),
            .size = size,
            .mtime_ns = mtime_ms * 1000000,
            .state = std::move(state),
            .hashed_at = verified,
            .verified_at = verified,
            .due_at = due};
  }
  // Sets what the library believes about a file, past the store. updated_ms is the time the row
  // last changed; compared with the verification, it decides whether a difference is news.
  void SetRow(const id::ID& file, int64_t size, int64_t mtime_ms, int64_t updated_ms) {
    Exec("UPDATE media_files SET size_bytes = ?, mtime = ?, updated_at = ? WHERE id = ?",
         {size, mtime_ms, updated_ms, file.Bytes()});
  }
  // Keeps the order of the store, which is what the caller compares.
  std::vector<id::ID> CandidateIDs() {
    std::vector<id::ID> out;
    std::vector<Candidate> all = store_->Candidates(ctx_, now_, 100).value();
    for (const Candidate& c : all) out.push_back(c.file_id);
    return out;
  }
};

TEST_F(StoreTest, CandidatesComeNeverHashedThenChangedThenDue) {
  Source s = AddSource("films");
  id::ID due = AddFile(s, "due.mkv", std::nullopt);
  id::ID fresh = AddFile(s, "fresh.mkv", std::nullopt);
  id::ID changed_size = AddFile(s, "size.mkv", std::nullopt);
  id::ID changed_ms = AddFile(s, "ms.mkv", std::nullopt);
  id::ID changed_before = AddFile(s, "before.mkv", std::nullopt);
  id::ID later = AddFile(s, "later.mkv", std::nullopt);
  id::ID never = AddFile(s, "never.mkv", std::nullopt);
  Time verified = now_ - hours(1);
  // All rows start out agreeing with the references saved below, size 100 and date 5000, and were
  // last changed 10 ms before the verification. The file never hashed is left out, as it gets no
  // reference.
  for (const id::ID& f : {due, fresh, changed_size, changed_ms, changed_before, later})
    SetRow(f, 100, 5000, UnixMilli(verified) - 10);
  // Due exactly now_, so the limit itself already counts as due.
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(due, 100, 5000, verified, now_)));
  // Nothing is wrong with this one and it is due in an hour; it must not be listed, and neither
  // must the one due in four.
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(fresh, 100, 5000, verified, now_ + hours(1))));
  // The library saw another size, or another date to the millisecond, after the verification.
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(changed_size, 100, 5000, verified, now_ + hours(2))));
  // One byte more, in a row changed 1 ms after the verification. The reference is due only in two
  // hours, so the change alone makes it a candidate.
  SetRow(changed_size, 101, 5000, UnixMilli(verified) + 1);
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(changed_ms, 100, 5000, verified, now_ + hours(3))));
  SetRow(changed_ms, 100, 5001, UnixMilli(verified) + 1);
  // A change the verification already saw is no reason.
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(changed_before, 100, 5000, verified, now_ + hours(1))));
  // The same other size, but the row changed 1 ms before the verification, so the pass had the
  // file in that form before it and the difference is settled.
  SetRow(changed_before, 101, 5000, UnixMilli(verified) - 1);
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(later, 100, 5000, verified, now_ + hours(4))));
  // The changed files come before the due one although their own dates lie two and three hours
  // ahead.
  EXPECT_EQ(CandidateIDs(), (std::vector<id::ID>{never, changed_size, changed_ms, due}));
  std::vector<Candidate> one = store_->Candidates(ctx_, now_, 1).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].ref);
  std::vector<Candidate> all = store_->Candidates(ctx_, now_, 10).value();
  // Index 3 is the due file. A candidate brings its reference and the root of its source along, so
  // a pass needs no second query for them.
  ASSERT_TRUE(all[3].ref);
  EXPECT_EQ(all[3].ref->due_at, now_);
  EXPECT_EQ(all[3].root, s.root);
}

// Two different selections: candidates need a source that can be read here, while the counts
// describe the whole library. A private source takes part in both.
TEST_F(StoreTest, OnlyPresentFilesOfOnlineLocalSourcesAreCandidatesButAllPresentOnesCount) {
  Source online = AddSource("online");
  Source offline = AddSource("offline", "unavailable");
  Source fed = AddSource("federation:peer/lib");
  Source priv = AddSource("private", "online", true);
  id::ID a = AddFile(online, "a.mkv", std::nullopt);
  AddFile(online, "settling.mkv", std::nullopt, "settling");
  AddFile(online, "missing.mkv", std::nullopt, "missing");
  AddFile(offline, "b.mkv", std::nullopt);
  AddFile(fed, "c.mkv", std::nullopt);
  id::ID p = AddFile(priv, "d.mkv", std::nullopt);
  std::vector<Candidate> c = store_->Candidates(ctx_, now_, 100).value();
  ASSERT_EQ(c.size(), 2u);
  for (const Candidate& x : c) {
    EXPECT_TRUE(x.file_id == a || x.file_id == p);
    EXPECT_EQ(x.is_private, x.file_id == p);
  }
  Exec("UPDATE media_files SET size_bytes = 10", {});
  guardian::Counts n = store_->Counts(ctx_, now_).value();
  // Present files of the four sources: a, b, c and d, with 10 bytes each. The settling and the
  // missing one are left out.
  EXPECT_EQ(n.files, 4);
  EXPECT_EQ(n.bytes, 40);
  // A file without a reference counts as due, even on a source that no pass can read at the
  // moment.
  EXPECT_EQ(n.due, 4);
  EXPECT_EQ(n.hashed, 0);
  // There is no reference yet, so there is no date of a last pass either.
  EXPECT_FALSE(n.last_pass_at);
}

TEST_F(StoreTest, CountsLeaveOutPlaceholdersAndCountProblemStates) {
  Source s = AddSource("films");
  id::ID ok = AddFile(s, "ok.mkv", std::nullopt);
  id::ID zero = AddFile(s, "zero.mkv", std::nullopt);
  id::ID bad = AddFile(s, "bad.mkv", std::nullopt);
  // Size and date match the references saved below, and a row last changed at 0 is older than any
  // verification. What is due then depends on due_at alone.
  Exec("UPDATE media_files SET size_bytes = 10, mtime = 1, updated_at = 0", {});
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(ok, 10, 1, now_ - hours(2), now_ + hours(5))));
  guardian::Checksum z = Ref(zero, 10, 1, now_ - hours(1), now_ + hours(5), "unreadable");
  // Turns it into the placeholder of a file that could never be read.
  z.digest = Digest(32, 0);
  ASSERT_TRUE(store_->SaveChecksum(ctx_, z));
  guardian::Checksum m = Ref(bad, 10, 1, now_ - hours(3), now_ - hours(1), "mismatch");
  m.seen_digest = Digest(32, 9);
  ASSERT_TRUE(store_->SaveChecksum(ctx_, m));
  guardian::Counts n = store_->Counts(ctx_, now_).value();
  EXPECT_EQ(n.files, 3);
  // The placeholder is no hash, so two of three files count, with 20 bytes. A mismatch does count:
  // its reference is still there.
  EXPECT_EQ(n.hashed, 2);
  EXPECT_EQ(n.hashed_bytes, 20);
  // Only the mismatch is past its date. The placeholder isn't due for five hours, so having no
  // digest doesn't make it due at once.
  EXPECT_EQ(n.due, 1);
  EXPECT_EQ(n.due_bytes, 10);
  EXPECT_EQ(n.mismatch, 1);
  EXPECT_EQ(n.unreadable, 1);
  // The latest verification of all three, and it belongs to the placeholder: an attempt that
  // failed to read still dates the last pass.
  EXPECT_EQ(n.last_pass_at, now_ - hours(1));
  // Saved whole: the seen digest goes when a later save has none.
  m.seen_digest.reset();
  m.state = "ok";
  ASSERT_TRUE(store_->SaveChecksum(ctx_, m));
  std::optional<guardian::Checksum> back = store_->Checksum(ctx_, bad).value();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->seen_digest);
  EXPECT_FALSE(store_->Checksum(ctx_, id::New()).value());
  // The pair is the source and the path within it. An unknown file is an error here, whereas
  // Checksum above answers with an empty value.
  EXPECT_EQ(store_->FileOf(ctx_, bad).value(), std::make_pair(s.id, std::string("bad.mkv")));
  EXPECT_TRUE(Is(store_->FileOf(ctx_, id::New()).error(), kErrNotFound));
}

// A missing file keeps its place in the list, as its problem is still worth knowing; a deleted one
// doesn't.
TEST_F(StoreTest, ProblemFilesAreThoseOfSharedLibrariesNotDeletedNewestFirst) {
  Source s = AddSource("films");
  Source priv = AddSource("private", "online", true);
  id::ID older = AddFile(s, "older.mkv", std::nullopt, "missing");
  id::ID newer = AddFile(s, "newer.mkv", std::nullopt);
  id::ID deleted = AddFile(s, "deleted.mkv", std::nullopt, "deleted");
  id::ID fine = AddFile(s, "fine.mkv", std::nullopt);
  id::ID hidden = AddFile(priv, "hidden.mkv", std::nullopt);
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(older, 1, 1, now_ - hours(2), now_, "unreadable")));
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(newer, 1, 1, now_ - hours(1), now_, "mismatch")));
  // Verified later than the two expected files, like the hidden one below, so either would come
  // first in the list if it slipped through.
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(deleted, 1, 1, now_, now_, "unreadable")));
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(fine, 1, 1, now_, now_)));
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(hidden, 1, 1, now_, now_, "unreadable")));
  std::vector<ProblemFile> p = store_->ProblemFiles(ctx_, 500).value();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].file_id, newer);
  EXPECT_EQ(p[0].state, "mismatch");
  EXPECT_EQ(p[1].file_id, older);
  EXPECT_EQ(p[1].rel_path, "older.mkv");
  EXPECT_EQ(store_->ProblemFiles(ctx_, 1).value().size(), 1u);
}

// Only a present file with a good reference gets a line. Each of the other names fails for one
// reason: settling, missing, a mismatch, or no reference at all.
TEST_F(StoreTest, SourceSumsListPresentFilesInOrderByBytes) {
  Source s = AddSource("films");
  for (std::string name : {"b.mkv", "B.mkv", "a.mkv", "settling.mkv", "missing.mkv", "bad.mkv", "new.mkv"}) {
    std::string presence = name == "settling.mkv" ? "settling" : name == "missing.mkv" ? "missing" : "present";
    id::ID f = AddFile(s, name, std::nullopt, presence);
    if (name == "new.mkv") continue;
    ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(f, 1, 1, now_, now_, name == "bad.mkv" ? "mismatch" : "ok")));
  }
  std::vector<SumLine> lines = store_->SourceSums(ctx_, s.id).value();
  std::vector<std::string> names;
  for (const SumLine& l : lines) names.push_back(l.rel_path);
  // By bytes, a capital 'B' (0x42) sorts before 'a' (0x61); an order that ignores case would put
  // the two b files side by side.
  EXPECT_EQ(names, (std::vector<std::string>{"B.mkv", "a.mkv", "b.mkv"}));
  Source empty = AddSource("empty");
  // A source without files is an empty listing, not an error. A private one is answered like an
  // unknown one, so its existence doesn't show.
  EXPECT_TRUE(store_->SourceSums(ctx_, empty.id).value().empty());
  Source priv = AddSource("private", "online", true);
  EXPECT_TRUE(Is(store_->SourceSums(ctx_, priv.id).error(), kErrNotFound));
  EXPECT_TRUE(Is(store_->SourceSums(ctx_, id::New()).error(), kErrNotFound));
}

// Three events an hour apart are carried through their states: one without file or disk, one
// corruption, and one piece of information that stays open to the end.
TEST_F(StoreTest, EventsOpenResolveAndAcknowledge) {
  Source s = AddSource("films");
  id::ID f = AddFile(s, "a.mkv", std::nullopt);
  // The id is made for the event's own time, not for the moment of the call, so events can be
  // added with past and future dates.
  auto add = [&](std::string kind, std::string severity, std::optional<id::ID> file, Time at) {
    Event e{.id = id::NewAt(at), .kind = kind, .severity = severity, .file_id = file, .detail = kind, .at = at};
    EXPECT_TRUE(store_->AddEvent(ctx_, e));
    return e.id;
  };
  id::ID loose = add("unreadable", "critical", std::nullopt, now_ - hours(3));
  id::ID old = add("corrupted", "critical", f, now_ - hours(2));
  id::ID info = add("replaced", "info", f, now_ - hours(1));
  // No kinds: nothing, without a transaction.
  EXPECT_EQ(store_->Resolve(ctx_, {}, f, std::nullopt, now_).value(), 0);
  // No file and no disk: only events that have neither.
  EXPECT_EQ(store_->Resolve(ctx_, {"unreadable"}, std::nullopt, std::nullopt, now_).value(), 1);
  EXPECT_FALSE(store_->OpenEvent(ctx_, "unreadable", std::nullopt, std::nullopt).value());
  // An acknowledged event is still open; a resolved one never.
  EXPECT_TRUE(store_->Acknowledge(ctx_, old, now_).value());
  // Acknowledging twice succeeds both times, but the first date stays, as acknowledged_at shows
  // below. False is kept for an unknown event.
  EXPECT_TRUE(store_->Acknowledge(ctx_, old, now_ + hours(1)).value());
  EXPECT_FALSE(store_->Acknowledge(ctx_, id::New(), now_).value());
  std::optional<Event> open = store_->OpenEvent(ctx_, "corrupted", f, std::nullopt).value();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, old);
  EXPECT_EQ(open->acknowledged_at, now_);
  EXPECT_EQ(open->rel_path, "a.mkv");
  EXPECT_EQ(open->source_id, s.id);
  // Acknowledged means no longer shown as an alert, although the event was just found open.
  EXPECT_TRUE(store_->Alerts(ctx_, 10).value().empty());
  // The count is 1 because "replaced" isn't a problem kind: that event keeps no resolved date, as
  // checked below.
  EXPECT_EQ(store_->Resolve(ctx_, FileProblemKinds(), f, std::nullopt, now_).value(), 1);
  EXPECT_FALSE(store_->OpenEvent(ctx_, "corrupted", f, std::nullopt).value());
  std::vector<Event> recent = store_->RecentEvents(ctx_, 10).value();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].id, info);
  EXPECT_EQ(recent[2].id, loose);
  EXPECT_EQ(recent[2].resolved_at, now_);
  EXPECT_FALSE(recent[0].resolved_at);
  // Open alerts: warnings and critical events, newest first.
  add("unstable", "critical", f, now_);
  add("rewritten", "warning", f, now_ + hours(1));
  std::vector<Event> alerts = store_->Alerts(ctx_, 10).value();
  // The open "replaced" event is missing because it is only information, and the earlier critical
  // ones because they are resolved.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].kind, "rewritten");
  EXPECT_EQ(store_->Alerts(ctx_, 1).value().size(), 1u);
}

TEST_F(StoreTest, DisksAndLinksFollowEachProbe) {
  Source a = AddSource("a");
  Source b = AddSource("b");
  Health h;
  h.name = "sda";
  // Zeros are set on purpose here and in the SMART record: a measured zero has to come back as a
  // zero after being stored.
  h.io_errors = 0;
  h.volumes = {{.mount_point = "/", .fs_type = "ext4", .free_bytes = 10, .total_bytes = 100}};
  h.smart = Smart{.at = now_, .passed = true, .reallocated = 0};
  // One call takes a whole probe: the disks found, the links from sources to disks, the sources
  // whose place could be determined, and the time. The third list matters most, because a source
  // named there has its old links replaced, and one left out keeps them.
  std::vector<DiskRecord> saved = store_->SaveDisks(ctx_,
                                                    {{.key = "ata-ONE", .kind = "disk", .label = "One", .server_data = true, .health = h},
                                                     {.key = "ata-TWO", .kind = "disk", .label = "Two"}},
                                                    {{.source_id = a.id, .disk_key = "ata-ONE"},
                                                     {.source_id = b.id, .disk_key = "ata-TWO", .redundant = true},
                                                     {.source_id = b.id, .disk_key = "ata-UNKNOWN"}},
                                                    {a.id, b.id}, now_)
                                      .value();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].key, "ata-TWO");  // without the server's data first
  EXPECT_EQ(saved[1].health.volumes[0].free_bytes, 10);
  EXPECT_EQ(saved[1].health.smart->reallocated, 0);
  EXPECT_EQ(ToJSON(saved[1].health), ToJSON(h));
  EXPECT_EQ(saved[1].first_seen, now_);
  // The third link names a disk that wasn't reported, so it is dropped without failing the save.
  EXPECT_EQ(store_->Links(ctx_).value().size(), 2u);
  // An event on a disk instead of a file. It is read back with the label of the disk, and later
  // serves to show that events go together with their disk.
  Event e{.id = id::New(), .kind = "disk_absent", .severity = "critical", .disk_id = saved[0].id, .at = now_};
  ASSERT_TRUE(store_->AddEvent(ctx_, e));
  EXPECT_EQ(store_->RecentEvents(ctx_, 1).value()[0].disk_label, "Two");

  // The next probe sees only ONE, and locates only a: TWO stays, still linked to b, without
  // the server's data; ONE keeps its first sighting.
  Time later = now_ + minutes(10);
  saved = store_->SaveDisks(ctx_, {{.key = "ata-ONE", .kind = "disk", .label = "One"}},
                            {{.source_id = a.id, .disk_key = "ata-ONE"}}, {a.id}, later)
              .value();
  ASSERT_EQ(saved.size(), 2u);
  for (const DiskRecord& d : saved) {
    // ONE is reported this time without the flag, so a new report replaces the old value instead
    // of adding to it.
    EXPECT_FALSE(d.server_data);
    EXPECT_EQ(d.first_seen, now_);
    EXPECT_EQ(d.last_seen, d.key == "ata-ONE" ? later : now_);
  }
  // Once b no longer links to it, TWO goes with its events.
  saved = store_->SaveDisks(ctx_, {{.key = "ata-ONE", .kind = "disk", .label = "One"}},
                            {{.source_id = a.id, .disk_key = "ata-ONE"}}, {a.id, b.id}, later + minutes(10))
              .value();
  ASSERT_EQ(saved.size(), 1u);
  // The event on TWO was the only one in the table.
  EXPECT_EQ(Int("SELECT count(*) FROM guardian_events"), 0);
  std::vector<SourceLink> links = store_->Links(ctx_).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].source_id, a.id);
  EXPECT_EQ(links[0].disk_key, "ata-ONE");
  // A stored health that is not JSON of a record ends the read.
  Exec("UPDATE guardian_disks SET health = '[1]'", {});
  EXPECT_FALSE(store_->Disks(ctx_));
}

// A file reaches its title through version, edition and item, so both chains are built by hand.
// The private one is complete as well, title and year included, to show that they are withheld and
// not just absent.
TEST_F(StoreTest, LossFilesNameTheirWorkButNeverAPrivateOne) {
  Source s = AddSource("films");
  Source priv = AddSource("private", "online", true);
  id::ID item = id::New(), ed = id::New(), ver = id::New(), pitem = id::New(), ped = id::New(), pver = id::New();
  // root_id is the item's own id: a film is the root of its own tree, so the title of the root is
  // its own.
  Exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, match_state, "
       "added_at, created_at, updated_at) VALUES (?, ?, 'movie', ?, 'k', 'Amélie', 'amelie', 2001, 'unmatched', 1, 1, 1)",
       {item.Bytes(), s.library.Bytes(), item.Bytes()});
  Exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, match_state, "
       "added_at, created_at, updated_at) VALUES (?, ?, 'personal_video', ?, 'p', 'Noces', 'noces', 2020, 'unmatched', 1, 1, 1)",
       {pitem.Bytes(), priv.library.Bytes(), pitem.Bytes()});
  Exec("INSERT INTO editions (id, item_id, created_at) VALUES (?, ?, 1), (?, ?, 1)",
       {ed.Bytes(), item.Bytes(), ped.Bytes(), pitem.Bytes()});
  Exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1), (?, ?, 1)",
       {ver.Bytes(), ed.Bytes(), pver.Bytes(), ped.Bytes()});
  id::ID film = AddFile(s, "amelie.mkv", std::nullopt);
  // Still settling and without a version, yet it counts as a file that could be lost. The missing
  // one below is already gone and doesn't.
  id::ID loose = AddFile(s, "loose.mkv", std::nullopt, "settling");
  AddFile(s, "gone.mkv", std::nullopt, "missing");
  id::ID wedding = AddFile(priv, "noces.mp4", std::nullopt);
  // Files are created without a version; this hangs each one onto its chain.
  Exec("UPDATE media_files SET version_id = ? WHERE id = ?", {ver.Bytes(), film.Bytes()});
  Exec("UPDATE media_files SET version_id = ? WHERE id = ?", {pver.Bytes(), wedding.Bytes()});
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(film, 1, 1, now_, now_)));
  ASSERT_TRUE(store_->SaveChecksum(ctx_, Ref(loose, 1, 1, now_, now_, "unreadable")));
  std::vector<LossFile> files = store_->LossFiles(ctx_).value();
  ASSERT_EQ(files.size(), 3u);
  for (const LossFile& f : files) {
    SCOPED_TRACE(f.file_id.String());
    // The order of the list isn't part of the check, so each entry is recognised by its id.
    if (f.file_id == film) {
      EXPECT_EQ(f.root_title, "Amélie");
      EXPECT_EQ(f.root_kind, "movie");
      EXPECT_EQ(f.root_year, 2001);
      EXPECT_EQ(f.item_id, item);
      EXPECT_EQ(f.digest, Digest(32, 7));
    } else if (f.file_id == wedding) {
      // A private file still weighs in the analysis but gets a neutral title and kind, and no year
      // that could give the work away.
      EXPECT_EQ(f.root_title, "Contenu privé");
      EXPECT_EQ(f.root_kind, "private");
      EXPECT_FALSE(f.root_year);
    } else {
      EXPECT_EQ(f.file_id, loose);
      EXPECT_EQ(f.root_title, "");
      EXPECT_EQ(f.root_kind, "");
      EXPECT_FALSE(f.item_id);
      EXPECT_TRUE(f.digest.empty());  // its reference is not in order
    }
  }
}

}  // namespace
}  // namespace quillmere::guardian
