// The accounts' playlists: the store's positions, ownership and limits, and the service's
// shown entries, which follow what the owner may hear now.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/identify.h"
#include "catalog/music.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Fixture with one music library holding a three-track album, and two accounts. Store tests call
// store_ directly and read raw positions through SQL. Service tests go through svc_, whose view
// depends on visible_ and now_ms_, so a test changes what the caller may hear, or the time, by
// assigning those members between calls.
class PlaylistsTest : public testing::CatalogFixture {
 protected:
  static constexpr int kMusic = 6, kMusicSrc = 16, kMe = 90, kOther = 91;

  // The order matters: the base SetUp comes first because db() and ctx_ are used right after it,
  // then the library, its source, and the files that name that source.
  void SetUp() override {
    CatalogFixture::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kMe).Bytes()));
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOther).Bytes()));
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (%s, 'Musique', 'music', 1, 1)",
                 Lit(kMusic)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/mu', 'online', 1, 1)",
                 Lit(kMusicSrc), Lit(kMusic)));
    store_ = New(db());
    // The callback captures this and reads visible_ on every call, so a change to the member takes
    // effect on the next service call without building a new service. The clock below works the
    // same way with now_ms_.
    svc_ = NewService(store_, [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return visible_;
    });
    svc_->SetClock([this] { return FromUnixMilli(now_ms_); });
    svc_->EnableMusic({.store = store_});
    // Three tracks of one album: "A" (1000 ms), "B" (2000 ms), "C" (3000 ms).
    for (int k = 0; k < 3; k++) {
      std::string title(1, static_cast<char>('A' + k));
      AddFile(60 + k, kMusicSrc, "X/Alb/" + title + ".flac");
      // No title tag is given, so the title the tests later read as "A" comes from the file name:
      // k = 0 makes file 60, "X/Alb/A.flac", 1000 ms long.
      FileRef f{.id = Id(60 + k), .rel_path = "X/Alb/" + title + ".flac", .tags = {{"album", "Alb"}}};
      LinkRequest req{.file_id = f.id, .library_id = Id(kMusic), .now = FromUnixMilli(1)};
      // PlanMusic fills the request that Link then stores, so a file that is not planned as
      // kLinked stops the setup here.
      ASSERT_EQ(PlanMusic(req, f), IdentifyState::kLinked);
      ASSERT_TRUE(store_->Link(ctx_, req));
      Analyse(60 + k, 1000 * (k + 1));
      // TrackOf joins through the version and edition rows, so it can only run once Link has
      // stored them.
      tracks_.push_back(TrackOf(60 + k));
    }
  }

  // Walks from the file to its version, its edition and that edition's item. The file must already
  // be linked, since the result is dereferenced without a check.
  id::ID TrackOf(int file) {
    Result<sqlitedb::Bytes> b = sqlitedb::QueryOne<sqlitedb::Bytes>(
        ctx_, db().Reader(),
        "SELECT e.item_id FROM media_files f JOIN media_versions v ON v.id = f.version_id "
        "JOIN editions e ON e.id = v.edition_id WHERE f.id = ?",
        {Id(file).Bytes()}, [](sqlitedb::Rows& r, sqlitedb::Bytes& v) { return r.Scan(v); });
    return *id::FromBytes(*b);
  }
  identity::Principal Caller(int account = kMe, std::string age = "none") {
    identity::Principal p;
    p.account_id = Id(account);
    p.role = "adult";
    p.policy.age_limit = std::move(age);
    return p;
  }
  // A playlist of the account made straight in the store.
  id::ID Make(int account = kMe, std::string name = "P") {
    // Goes past the service, so the name is neither trimmed nor checked, and the limit of 500
    // playlists is passed in by hand. The times are 1 ms, which keeps later changes
    // distinguishable.
    PlaylistRow row{.id = id::New(), .name = std::move(name), .created_at = FromUnixMilli(1), .updated_at = FromUnixMilli(1)};
    EXPECT_TRUE(store_->CreatePlaylist(ctx_, Id(account), row, 500));
    return row.id;
  }
  // "title@position" of the playlist's entries in order.
  std::string Positions(const id::ID& playlist) {
    // The inner query sorts before group_concat joins the rows. It reads the stored entries
    // whatever the caller may hear, so gaps and hidden tracks show up here, unlike in Titles.
    return One("SELECT group_concat(x, ' ') FROM (SELECT t.title || '@' || e.position AS x FROM playlist_entries e "
               "JOIN media_items t ON t.id = e.track_id WHERE e.playlist_id = ? ORDER BY e.position, e.id)",
               {playlist.Bytes()});
  }
  // Joins the titles of the entries the service chose to show, in shown order; one letter per
  // track makes "ABCA" readable as a sequence.
  static std::string Titles(const PlaylistDetail& d) {
    std::string out;
    for (const PlaylistEntryView& e : d.entries) out += e.track.title;
    return out;
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> svc_;
  // What the service's visibility callback returns; clearing it hides the whole music library from
  // the caller.
  std::vector<id::ID> visible_ = {Id(kMusic)};
  std::vector<id::ID> tracks_;  // A, B, C
  int64_t now_ms_ = 5000;
};

TEST_F(PlaylistsTest, StorePositionsOwnershipAndLimits) {
  id::ID list = Make();
  std::vector<PlaylistEntry> abc;
  for (const id::ID& t : tracks_) abc.push_back({.id = id::New(), .track_id = t});
  ASSERT_TRUE(store_->AddPlaylistEntries(ctx_, Id(kMe), list, abc, 5000, FromUnixMilli(10)));
  EXPECT_EQ(Positions(list), "A@1 B@2 C@3");

  // Reordering B, A leaves C after them, moved past the named ones.
  ASSERT_TRUE(store_->OrderPlaylist(ctx_, Id(kMe), list, {abc[1].id, abc[0].id}, FromUnixMilli(20)));
  // The named entries take 1 and 2. C moves from 3 to 6, which is its old position plus the two
  // named entries plus one, so it cannot collide with them and keeps its place at the end.
  EXPECT_EQ(Positions(list), "B@1 A@2 C@6");
  // An empty order moves everything by one and records the change.
  ASSERT_TRUE(store_->OrderPlaylist(ctx_, Id(kMe), list, {}, FromUnixMilli(30)));
  EXPECT_EQ(Positions(list), "B@2 A@3 C@7");
  // The time is that of the empty order, so an order naming nothing still counts as a change to
  // the playlist.
  EXPECT_EQ(UnixMilli(store_->Playlist(ctx_, Id(kMe), list)->updated_at), 30);
  // Entries at 2, 5, 7 take two more at 8 and 9.
  Exec("UPDATE playlist_entries SET position = 5 WHERE position = 3");
  // The update above has no playlist filter, which works because `list` is the only playlist with
  // entries so far. New entries go after the highest position, 7, and the gaps at 3, 4 and 6 stay
  // open.
  ASSERT_TRUE(store_->AddPlaylistEntries(ctx_, Id(kMe), list,
                                         {{.id = id::New(), .track_id = tracks_[0]}, {.id = id::New(), .track_id = tracks_[0]}},
                                         5000, FromUnixMilli(40)));
  EXPECT_EQ(Positions(list), "B@2 A@5 C@7 A@8 A@9");
  // An entry of another playlist, or the other account's playlist: not found, nothing moved.
  id::ID theirs = Make(kOther);
  // A fresh id belongs to no entry at all, and one such id is enough to refuse the whole order.
  EXPECT_TRUE(Is(store_->OrderPlaylist(ctx_, Id(kMe), list, {id::New()}, FromUnixMilli(50)).error(), kErrNotFound));
  EXPECT_EQ(Positions(list), "B@2 A@5 C@7 A@8 A@9");
  // All five calls run while the list is being built, before the first check. Each one names the
  // caller's own account with the other account's playlist.
  for (const Status& st : {store_->OrderPlaylist(ctx_, Id(kMe), theirs, {}, FromUnixMilli(50)),
                           store_->RenamePlaylist(ctx_, Id(kMe), theirs, "x", FromUnixMilli(50)),
                           store_->DeletePlaylist(ctx_, Id(kMe), theirs),
                           store_->RemovePlaylistEntry(ctx_, Id(kMe), theirs, abc[0].id, FromUnixMilli(50)),
                           store_->AddPlaylistEntries(ctx_, Id(kMe), theirs, abc, 5000, FromUnixMilli(50))})
    EXPECT_TRUE(Is(st.error(), kErrNotFound));
  // Still there under its old name, so neither the refused rename nor the refused delete had an
  // effect.
  EXPECT_EQ(store_->Playlist(ctx_, Id(kOther), theirs)->name, "P");
  // Reading answers with an empty list where the writes above answer kErrNotFound.
  EXPECT_TRUE(store_->PlaylistEntries(ctx_, Id(kMe), theirs)->empty());

  // The limit counts what is stored: 4999 + 1 passes, 4999 + 2 does not.
  Exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 4999) "
               "INSERT INTO playlist_entries (id, playlist_id, track_id, position, added_at) "
               "SELECT randomblob(16), ?, ?, k, 1 FROM n"),
       {theirs.Bytes(), tracks_[2].Bytes()});
  // 4999 + 2 = 5001 is over the limit of 5000. The two entries reuse ids already stored in `list`,
  // yet the expected answer is the limit's error.
  EXPECT_TRUE(Is(store_->AddPlaylistEntries(ctx_, Id(kOther), theirs, {abc[0], abc[1]}, 5000, FromUnixMilli(60)).error(),
                 kErrPlaylistFull));
  // 4999 + 1 lands exactly on 5000, so the limit itself is still allowed.
  EXPECT_TRUE(store_->AddPlaylistEntries(ctx_, Id(kOther), theirs, {{.id = id::New(), .track_id = tracks_[0]}}, 5000,
                                         FromUnixMilli(60)));
  EXPECT_EQ(One("SELECT count(*) FROM playlist_entries WHERE playlist_id = ?", {theirs.Bytes()}), "5000");

  // 4990 entries take 10 more and refuse 11, adding none.
  id::ID big = Make();
  // The rows are written by SQL because this skips the store's limit check and needs one statement
  // for positions 1 to 4990.
  Exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 4990) "
               "INSERT INTO playlist_entries (id, playlist_id, track_id, position, added_at) "
               "SELECT randomblob(16), ?, ?, k, 1 FROM n"),
       {big.Bytes(), tracks_[2].Bytes()});
  auto entries = [&](int n) {
    std::vector<PlaylistEntry> out;
    for (int k = 0; k < n; k++) out.push_back({.id = id::New(), .track_id = tracks_[0]});
    return out;
  };
  EXPECT_TRUE(Is(store_->AddPlaylistEntries(ctx_, Id(kMe), big, entries(11), 5000, FromUnixMilli(70)).error(),
                 kErrPlaylistFull));
  // A refused batch is all or nothing: the ten entries that would have fitted are not stored
  // either.
  EXPECT_EQ(One("SELECT count(*) FROM playlist_entries WHERE playlist_id = ?", {big.Bytes()}), "4990");
  EXPECT_TRUE(store_->AddPlaylistEntries(ctx_, Id(kMe), big, entries(10), 5000, FromUnixMilli(70)));
  EXPECT_EQ(One("SELECT count(*) FROM playlist_entries WHERE playlist_id = ?", {big.Bytes()}), "5000");

  // Deleting a track takes its entries; deleting the account its playlists.
  Exec("DELETE FROM media_items WHERE id = ?", {tracks_[1].Bytes()});
  // B's entry at 2 is gone and the rest keep their positions; removal does not renumber.
  EXPECT_EQ(Positions(list), "A@5 C@7 A@8 A@9");
  Exec("DELETE FROM accounts WHERE id = ?", {Id(kOther).Bytes()});
  // Three playlists were made; `list` and `big` remain, and the entries of the deleted one went
  // with it.
  EXPECT_EQ(One("SELECT count(*) FROM playlists"), "2");
  EXPECT_EQ(One("SELECT count(*) FROM playlist_entries WHERE playlist_id = ?", {theirs.Bytes()}), "0");
}

TEST_F(PlaylistsTest, ConcurrentAdditionsNeverPassTheLimit) {
  id::ID list = Make();
  // 4990 leaves room for 10 entries, which is three batches of three with one place over, so the
  // outcome is the same whichever threads win.
  Exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 4990) "
               "INSERT INTO playlist_entries (id, playlist_id, track_id, position, added_at) "
               "SELECT randomblob(16), ?, ?, k, 1 FROM n"),
       {list.Bytes(), tracks_[0].Bytes()});
  std::vector<std::thread> threads;
  std::atomic<int> full{0}, added{0};
  for (int k = 0; k < 8; k++) {
    threads.emplace_back([&] {
      std::vector<PlaylistEntry> three;
      for (int i = 0; i < 3; i++) three.push_back({.id = id::New(), .track_id = tracks_[1]});
      // Counting and inserting must act as one step in the store. If two threads could both count
      // 4999 or less before either inserted, more than three batches would get in.
      Status st = store_->AddPlaylistEntries(ctx_, Id(kMe), list, three, 5000, FromUnixMilli(9));
      if (st) added++;
      else if (Is(st.error(), kErrPlaylistFull)) full++;
    });
  }
  for (std::thread& t : threads) t.join();
  // 4990 + 3 * 3 = 4999, and a fourth batch would make 5002. Three added and five full account for
  // all eight threads, so any other error, which neither counter records, would also fail the
  // test.
  EXPECT_EQ(added, 3);
  EXPECT_EQ(full, 5);
  EXPECT_EQ(One("SELECT count(*) FROM playlist_entries WHERE playlist_id = ?", {list.Bytes()}), "4999");
}

TEST_F(PlaylistsTest, ServiceShowsWhatTheOwnerMayHear) {
  // Music off: not found.
  std::shared_ptr<Service> off = NewService(store_, [](const Context&, const identity::Principal&) {
    return Result<std::vector<id::ID>>(std::vector<id::ID>{});
  });
  // This service never had EnableMusic called. That differs from music being on with no visible
  // library, where PlaylistOf below still answers, with zero tracks.
  EXPECT_TRUE(Is(off->Playlists(ctx_, Caller()).error(), kErrNotFound));

  // Names.
  for (std::string_view bad : {"", "   ", "\xff\xfe"}) {
    // Empty, blank after trimming, and bytes that are not valid UTF-8.
    EXPECT_TRUE(Is(svc_->CreatePlaylist(ctx_, Caller(), bad).error(), kErrPlaylistName)) << bad;
  }
  std::string accented;
  for (int k = 0; k < 200; k++) accented += "é";
  // 200 accented letters take more than 200 bytes in UTF-8, so the limit is not 200 bytes. This
  // playlist stays stored and is counted again in the list and in the 501st check below.
  EXPECT_TRUE(svc_->CreatePlaylist(ctx_, Caller(), accented));
  EXPECT_TRUE(Is(svc_->CreatePlaylist(ctx_, Caller(), accented + "e").error(), kErrPlaylistName));
  Result<PlaylistDetail> made = svc_->CreatePlaylist(ctx_, Caller(), "  Été  ");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->playlist.name, "Été");
  // The view carries the id as prefixed text, while the service methods take the decoded id.
  Result<id::ID> list = id::Decode(kPlaylistPrefix, made->playlist.id);
  ASSERT_TRUE(list);
  EXPECT_EQ(made->ToJSON().dump(),
            Sprintf(R"({"id":"%s","name":"Été","track_count":0,"duration_ms":0,"cover_url":null,)"
                    R"("created_at":"1970-01-01T00:00:05Z","updated_at":"1970-01-01T00:00:05Z","entries":[]})",
                    made->playlist.id));

  // The same track twice is two entries; a track the caller may not hear refuses everything.
  Result<PlaylistDetail> added = svc_->AddToPlaylist(ctx_, Caller(), *list, {tracks_[0], tracks_[1], tracks_[2], tracks_[0]});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(Titles(*added), "ABCA");
  EXPECT_EQ(added->playlist.track_count, 4);
  // 1000 + 2000 + 3000 + 1000: a repeated track counts each time it appears.
  EXPECT_EQ(added->playlist.duration_ms, 7000);
  // Separate entry ids let one of the two A entries be moved or removed without touching the
  // other.
  EXPECT_NE(added->entries[0].entry_id, added->entries[3].entry_id);
  // No tracks, one good track beside an unknown one, the item behind kAmelieFile, and 5001 good
  // tracks. The last gets the error for a bad track list, not kErrPlaylistFull.
  for (const std::vector<id::ID>& bad : std::vector<std::vector<id::ID>>{
           {}, {tracks_[0], id::New()}, {TrackOf(kAmelieFile)}, std::vector<id::ID>(5001, tracks_[0])}) {
    EXPECT_TRUE(Is(svc_->AddToPlaylist(ctx_, Caller(), *list, bad).error(), kErrPlaylistTracks)) << bad.size();
  }
  EXPECT_EQ(svc_->PlaylistOf(ctx_, Caller(), *list)->playlist.track_count, 4);
  std::string cover = added->playlist.cover_url;

  // Tracks that leave the owner's reach leave the view, and come back unchanged.
  Exec("UPDATE media_files SET presence = 'missing' WHERE id = ?", {Id(60).Bytes()});
  Result<PlaylistDetail> without_a = svc_->PlaylistOf(ctx_, Caller(), *list);
  // File 60 is track A, so both of its entries disappear from the view, leaving 2000 + 3000 = 5000
  // ms. B is now first and shares A's album, which is why the cover stays.
  EXPECT_EQ(Titles(*without_a), "BC");
  EXPECT_EQ(without_a->playlist.duration_ms, 5000);
  EXPECT_EQ(without_a->playlist.cover_url, cover);  // the first shown entry's album
  visible_.clear();
  Result<PlaylistDetail> none = svc_->PlaylistOf(ctx_, Caller(), *list);
  EXPECT_EQ(none->playlist.track_count, 0);
  EXPECT_EQ(none->ToJSON()["cover_url"], nullptr);
  visible_ = {Id(kMusic)};
  // An unknown stored age limit is the strictest ceiling, never "no limit": an album rated
  // 12 is hidden from it.
  Exec("UPDATE media_items SET age_min = 12 WHERE kind = 'album'");
  EXPECT_EQ(svc_->PlaylistOf(ctx_, Caller(kMe, "weird"), *list)->playlist.track_count, 0);
  // 12 is within 16, so the album shows. The count is 2 and not 4 because A's file is still marked
  // missing.
  EXPECT_EQ(svc_->PlaylistOf(ctx_, Caller(kMe, "16"), *list)->playlist.track_count, 2);
  Exec("UPDATE media_items SET age_min = 0 WHERE kind = 'album'");
  Exec("UPDATE media_files SET presence = 'present' WHERE id = ?", {Id(60).Bytes()});
  // Comparing the whole JSON covers entry ids, order and updated_at, so hiding and showing tracks
  // wrote nothing to the playlist.
  EXPECT_EQ(svc_->PlaylistOf(ctx_, Caller(), *list)->ToJSON(), added->ToJSON());

  // Order: every shown entry once.
  std::vector<id::ID> entries;
  for (const PlaylistEntryView& e : added->entries) entries.push_back(*id::Decode(kEntryPrefix, e.entry_id));
  // One entry left out, one named twice, and one unknown. The last two have the right length of
  // four, so comparing sizes alone would not catch them.
  for (const std::vector<id::ID>& bad : std::vector<std::vector<id::ID>>{
           {entries[0], entries[1], entries[2]}, {entries[0], entries[1], entries[2], entries[2]},
           {entries[0], entries[1], entries[2], id::New()}}) {
    EXPECT_TRUE(Is(svc_->OrderPlaylist(ctx_, Caller(), *list, bad).error(), kErrPlaylistEntries));
  }
  // Moves the clock on so that the reorder's updated_at differs from the creation time of 5000.
  now_ms_ = 6000;
  Result<PlaylistDetail> ordered = svc_->OrderPlaylist(ctx_, Caller(), *list, {entries[3], entries[2], entries[1], entries[0]});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(Titles(*ordered), "ACBA");
  EXPECT_EQ(UnixMilli(ordered->playlist.updated_at), 6000);
  Result<PlaylistDetail> removed = svc_->RemoveFromPlaylist(ctx_, Caller(), *list, entries[2]);
  // entries[2] is C's entry, so "ACBA" loses its C and both A entries remain.
  EXPECT_EQ(Titles(*removed), "ABA");

  // Another account sees none of it; its order naming entries is refused first.
  identity::Principal other = Caller(kOther);
  EXPECT_TRUE(Is(svc_->PlaylistOf(ctx_, other, *list).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->RenamePlaylist(ctx_, other, *list, "x").error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->AddToPlaylist(ctx_, other, *list, {tracks_[0]}).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->RemoveFromPlaylist(ctx_, other, *list, entries[0]).error(), kErrNotFound));
  // The other account is shown no entries, so an empty order names exactly what it sees and gets
  // as far as the playlist lookup. Naming any entry, as in the next check, fails on the entries
  // before that.
  EXPECT_TRUE(Is(svc_->OrderPlaylist(ctx_, other, *list, {}).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->OrderPlaylist(ctx_, other, *list, {entries[0]}).error(), kErrPlaylistEntries));
  EXPECT_TRUE(Is(svc_->DeletePlaylist(ctx_, other, *list).error(), kErrNotFound));
  EXPECT_TRUE(svc_->Playlists(ctx_, other)->empty());

  // The list: latest changed first, views without entries.
  Result<std::vector<PlaylistView>> mine = svc_->Playlists(ctx_, Caller());
  ASSERT_EQ(mine->size(), 2u);
  // Changed at 6000, so it comes before the 200-letter playlist, untouched since 5000.
  EXPECT_EQ((*mine)[0].name, "Été");
  EXPECT_EQ((*mine)[0].track_count, 3);
  Result<PlaylistDetail> renamed = svc_->RenamePlaylist(ctx_, Caller(), *list, " Hiver ");
  EXPECT_EQ(renamed->playlist.name, "Hiver");
  EXPECT_TRUE(svc_->DeletePlaylist(ctx_, Caller(), *list));
  EXPECT_TRUE(Is(svc_->PlaylistOf(ctx_, Caller(), *list).error(), kErrNotFound));

  // The 501st playlist is refused.
  Exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 499) "
               "INSERT INTO playlists (id, account_id, name, created_at, updated_at) SELECT randomblob(16), %s, 'p', 1, 1 "
               "FROM n",
               Lit(kMe)));
  // The 200-letter playlist is the only one left after the delete, and 499 more make 500. The
  // error is the same kErrPlaylistFull that the entry limit uses.
  EXPECT_TRUE(Is(svc_->CreatePlaylist(ctx_, Caller(), "one more").error(), kErrPlaylistFull));
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
