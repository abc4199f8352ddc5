// The library service over the real store, with folders in a temporary directory, a clock
// the test moves, the bus, and timers the test fires by hand.
#include "library/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "events/bus.h"
#include "library/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::library {
namespace {

using identity::Principal;

// The records' rules, one table per function.
TEST(LibraryRules, NamesFilesystemsAndDetails) {
  // 80 accented letters take 160 bytes in UTF-8, so accepting them shows that the limit counts
  // characters; one more letter makes 81 and is refused.
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "é";
  struct NameCase {
    std::string name;
    std::string want;  // the message, empty when accepted
  } names[] = {{accents, ""},
               {accents + "e", "name: 1 to 80 characters"},
               {"", "name: 1 to 80 characters"},
               {"Films\tHD", "name: control characters are not allowed"},
               {"Films\nHD", "name: control characters are not allowed"},
               {"Films\xc2\x85", "name: control characters are not allowed"},  // U+0085
               {"Films 4K", ""}};
  for (const NameCase& c : names) {
    Status st = CheckName(c.name);
    // An accepted name is compared as an empty message, which lets one table hold both outcomes.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
    if (!st) {
      EXPECT_TRUE(IsCode(st.error(), "validation_failed"));
    }
  }

  // Each row gives the file system information, the text made from it and the disk type read back
  // from that text. A local disk of unknown type has no parentheses and reads back as "unknown"; a
  // network share reads back as "network" whatever its protocol.
  struct FSCase {
    fsinfo::Info fs;
    std::string text, disk;
  } fss[] = {{{fsinfo::Kind::kLocal, "", "ssd"}, "local (ssd)", "ssd"},
             {{fsinfo::Kind::kLocal, "", ""}, "local", "unknown"},
             {{fsinfo::Kind::kNetwork, "nfs", ""}, "network (nfs)", "network"},
             {{fsinfo::Kind::kNetwork, "cifs", ""}, "network (cifs)", "network"},
             {{fsinfo::Kind::kUncertain, "fuse", ""}, "uncertain (fuse)", "unknown"},
             {{fsinfo::Kind::kLocal, "", "usb"}, "local (usb)", "usb"}};
  for (const FSCase& c : fss) {
    std::string text = DescribeFS(storage::Check{.filesystem = c.fs});
    EXPECT_EQ(text, c.text);
    // DiskOf works from the wording DescribeFS has just produced, so the two must be changed
    // together.
    EXPECT_EQ(DiskOf(text), c.disk);
  }

  // The ellipsis is added on top of the 300 bytes kept, and a text of exactly 300 is left alone.
  EXPECT_EQ(TrimDetail(std::string(500, 'x')), std::string(300, 'x') + "…");
  EXPECT_EQ(TrimDetail(std::string(300, 'x')), std::string(300, 'x'));
  // A cut that would fall inside a character falls before it: the text stays valid UTF-8.
  std::string cut = TrimDetail(std::string(299, 'x') + "éé");
  // The input is 299 + 4 = 303 bytes. A cut at byte 300 would split the first accented letter, so
  // the text goes back to 299 bytes before the ellipsis.
  EXPECT_EQ(cut, std::string(299, 'x') + "…");
}

TEST(LibraryRules, AdminViewLastScan) {
  Library l{.id = id::New(), .name = "Films", .kind = "movies"};
  l.sources.push_back({.id = id::New(), .state = "online"});
  l.sources.push_back({.id = id::New(), .state = "online"});
  // Neither the statistics nor a source knows a scan time, so the field is present but null.
  EXPECT_TRUE(AdminView({}, {}, l)["admin"]["last_scan_at"].is_null());
  l.sources[0].last_full_scan = FromUnixMilli(2000);
  l.sources[1].last_full_scan = FromUnixMilli(5000);
  // Without a time in the statistics, the latest full scan among the sources is shown: 5000 rather
  // than 2000.
  EXPECT_EQ(AdminView({}, {}, l)["admin"]["last_scan_at"], FormatRFC3339(FromUnixMilli(5000)));
  nlohmann::ordered_json v = AdminView({.files = 3, .bytes = 7, .last_scan = FromUnixMilli(9000)}, {4, 1}, l);
  // The statistics carry 9000, which is shown instead of the sources' 5000.
  EXPECT_EQ(v["admin"]["last_scan_at"], FormatRFC3339(FromUnixMilli(9000)));
  EXPECT_EQ(v["item_count"], 4);
  EXPECT_EQ(v["admin"]["pending_matches"], 1);
  // An empty detail is left out of the JSON altogether instead of being sent as an empty string.
  EXPECT_FALSE(v["admin"]["sources"][0].contains("state_detail"));
  EXPECT_FALSE(PublicView(4, l).contains("admin"));
}

// Runs the service over a migrated database while every outside effect is captured: scan and
// preview requests in vectors, timers in a list, events through a subscription, log lines in a
// string. Time moves only when a test changes now_, and a scheduled function runs only when a test
// calls FireTimers.
class LibraryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_);
    std::filesystem::create_directories(tmp_.Join("data"));
    std::filesystem::create_directories(tmp_.Join("private"));
    // All three rows are plain adults. The rights a test acts with come from the Principal it
    // passes, so account 1 can still act as an administrator.
    for (int a : {1, 2, 3}) ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), Acc(a).Bytes(), "adult"));
    // The subscription is opened before the service exists, so that no event of the service can be
    // missed.
    auto [sub, replay, resync] = bus_->Subscribe(0);
    sub_ = sub;
    svc_ = std::make_unique<Service>(store_, MakeOptions());
  }

  // The callbacks write into the fixture, so a second service built from these options records in
  // the same places as svc_.
  Options MakeOptions() {
    return Options{.data_dir = tmp_.Join("data"),
                   .private_dir = tmp_.Join("private"),
                   .bus = bus_,
                   .log = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr),
                   .now = [this] { return now_; },
                   .scan = [this](const Context&, const Source& s, bool full, bool force) -> Result<std::string> {
                     // The request is recorded before it can fail, so scans_ also lists the
                     // refused ones.
                     scans_.push_back(Sprintf("%s full=%v force=%v", s.root, full, force));
                     // A root ending in "/fails" stands for a source whose scan cannot be queued.
                     if (s.root.ends_with("/fails")) return Fail(quillmere::Error::New("queue closed"));
                     return "job_" + s.root;
                   },
                   .previews = [this](const Context&, const Source& s) -> Status {
                     previews_.push_back(s.root);
                     return Ok();
                   },
                   .after = [this](Duration d, std::function<void()> f) {
                     timers_.push_back({d, std::move(f)});
                     // This Timer has no link to the recorded function and cannot cancel it, which
                     // lets a test fire a timer after the service was closed.
                     return Timer();
                   }};
  }

  // An id with n in its last byte and zeros elsewhere. Tests also use such ids for libraries and
  // links, and for things that do not exist.
  static id::ID Acc(int n) {
    std::array<uint8_t, 16> b{};
    b[15] = static_cast<uint8_t>(n);
    return id::ID(b);
  }
  Principal Admin() { return {.account_id = Acc(1), .role = std::string(identity::kRoleAdmin)}; }
  // Acts as account 2, with access to the given shared libraries and to none by default.
  Principal Adult(std::vector<id::ID> libs = {}) {
    return {.account_id = Acc(2), .role = std::string(identity::kRoleAdult), .policy = {.library_ids = std::move(libs)}};
  }
  // Creates the folder with its missing parents and returns its full path; a folder that exists
  // already is kept as it is.
  std::string Dir(std::string name) {
    std::string p = tmp_.Join(name);
    std::filesystem::create_directories(p);
    return p;
  }
  // Writes one byte. The parent folder has to exist, because opening an ofstream does not create
  // it.
  void Touch(std::string path) { std::ofstream(path) << "x"; }

  // Creates a library of movies as the administrator. A refusal is reported as a test failure and
  // yields an empty Library, without sources.
  Library Create(std::string name, std::vector<std::string> paths) {
    Result<Library> l = svc_->Create(ctx_, Admin(), name, "movies", paths);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    return l.value_or(Library{});
  }
  // A private library of account 2 over a folder of the private spaces.
  Library Private() {
    // Written straight to the store, so no scan is requested and no event is published, unlike a
    // creation through the service.
    Library l{.id = id::New(), .name = "Moi", .kind = "private", .created_at = now_};
    EXPECT_TRUE(store_->CreatePrivateLibrary(ctx_, l, Acc(2)));
    Source s{.id = id::New(), .library_id = l.id, .root = Dir("private/2"), .state = "online", .state_since = now_};
    EXPECT_TRUE(store_->CreateSource(ctx_, s, now_));
    l.sources.push_back(s);
    return l;
  }
  // Records a file in the database only; nothing appears on disk. The running number is appended
  // to the path, so "a.mkv" may be stored as "a.mkv1" and two calls never give a source the same
  // path.
  void AddFile(const Source& s, std::string rel, std::string presence = "present") {
    static int n = 0;
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, "
                               "presence_since, first_seen_at, last_seen_at, created_at, updated_at) "
                               "VALUES (?, ?, ?, 10, 1, ?, 1, 1, 1, 1, 1)",
                               {id::New().Bytes(), s.id.Bytes(), rel + std::to_string(++n), presence}));
  }
  // The events published so far, as "topic.type".
  std::vector<events::Event> Events() {
    // Reading takes the events out of the subscription, so a second call returns only newer ones.
    // Tests call it once and drop the result to start from an empty queue.
    std::vector<events::Event> out;
    while (std::optional<events::Event> e = sub_->TryNext()) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<std::string> Names(const std::vector<events::Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.topic + "." + e.type);
    return out;
  }
  // Runs the timers scheduled so far, in order.
  void FireTimers() {
    // The list is taken out before anything runs: a function that schedules another timer adds to
    // the emptied timers_ and not to the vector being walked. The new timer then waits for the
    // next call.
    std::vector<std::pair<Duration, std::function<void()>>> t = std::move(timers_);
    timers_.clear();
    // The delays are ignored and now_ does not move; a test that cares about a delay reads it from
    // timers_ first.
    for (auto& [d, f] : t) f();
  }
  // Joins code and message into one string, so a single comparison checks both. An error of
  // another kind gets a prefix of its own and cannot pass for a library error.
  std::string Code(const quillmere::Error& err) {
    const library::Error* e = As<library::Error>(err);
    return e ? std::string(e->ErrorCode()) + " " + e->Message() : "not a library error: " + err.Message();
  }

  // Members are destroyed in reverse order: the service goes first, while the clock, bus and log
  // its callbacks use still exist, and the temporary directory goes last, after the database
  // inside it.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<events::Bus> bus_ = events::NewBus();
  std::shared_ptr<events::Subscription> sub_;
  std::ostringstream log_;
  Time now_ = FromUnixMilli(1'750'000'000'000);
  std::vector<std::string> scans_, previews_;
  std::vector<std::pair<Duration, std::function<void()>>> timers_;
  std::unique_ptr<Service> svc_;
};

TEST_F(LibraryServiceTest, CreateChecksEverythingBeforeWriting) {
  std::string media = Dir("media"), films = Dir("media/films");
  // Each row breaks one rule. The kind is compared with its case, a name of blanks counts as
  // empty, and 33 copies of one folder are refused for their number before their overlap is
  // noticed.
  struct Case {
    std::string name, kind;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"Films", "Movies", {media}, "validation_failed kind: expected movies, series, music or personal"},
      {"Films", "movies", {}, "validation_failed paths: 1 to 32 folders"},
      {"Films", "movies", std::vector<std::string>(33, media), "validation_failed paths: 1 to 32 folders"},
      {"   ", "movies", {media}, "validation_failed name: 1 to 80 characters"},
      {std::string(81, 'a'), "movies", {media}, "validation_failed name: 1 to 80 characters"},
      {"Fi\tlms", "movies", {media}, "validation_failed name: control characters are not allowed"},
      {"Films", "movies", {media, films}, "validation_failed paths: " + films + ": two folders of this request overlap"},
      {"Films", "movies", {media, "relative/x"}, "validation_failed paths: relative/x: an absolute path is required"},
  };
  for (const Case& c : cases) {
    Result<Library> l = svc_->Create(ctx_, Admin(), c.name, c.kind, c.paths);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(Code(l.error()), c.want);
  }
  // None of the refused requests left a library, a scan request or an event behind.
  EXPECT_TRUE(svc_->All(ctx_).value().empty());
  EXPECT_TRUE(scans_.empty());
  EXPECT_TRUE(Events().empty());

  // Blanks and a trailing slash are cleaned away; every source starts online, seen now.
  Library l = Create("  Films  ", {" " + media + "/ "});
  EXPECT_EQ(l.name, "Films");
  ASSERT_EQ(l.sources.size(), 1u);
  EXPECT_EQ(l.sources[0].root, media);
  EXPECT_EQ(l.sources[0].state, "online");
  EXPECT_EQ(l.sources[0].last_seen_online, now_);
  // A new source gets a full scan that is not forced.
  EXPECT_EQ(scans_, std::vector<std::string>{media + " full=true force=false"});
  std::vector<events::Event> evs = Events();
  ASSERT_EQ(Names(evs), std::vector<std::string>{"libraries.updated"});
  // The event carries the folder paths in its admin part, and is addressed to administrators.
  EXPECT_TRUE(evs[0].audience.admins);
  EXPECT_EQ((*evs[0].data)["admin"]["sources"][0]["path"], media);

  // A taken name, in any case, and the folder already used.
  EXPECT_EQ(Code(svc_->Create(ctx_, Admin(), "FILMS", "series", {Dir("other")}).error()),
            "conflict a library already has this name");
  // The films folder lies inside the media folder of the first library, and a parent in use is
  // enough for an overlap.
  EXPECT_EQ(Code(svc_->Create(ctx_, Admin(), "Séries", "series", {films}).error()),
            "validation_failed paths: " + films + ": this folder overlaps a source already used by a library");
  // An administrator unlocked by quick code administers nothing.
  Principal quick = Admin();
  // The role is still administrator; this flag alone takes the right away.
  quick.quick_unlocked = true;
  EXPECT_EQ(Code(svc_->Create(ctx_, quick, "Autres", "movies", {Dir("other")}).error()), "forbidden not allowed");
}

TEST_F(LibraryServiceTest, FolderChecks) {
  std::string used = Dir("used");
  Create("Films", {used});
  std::string link = tmp_.Join("to-proc");
  // The link sits in an allowed place but leads into /proc, so the rules have to look at the
  // target. The answer still shows the path as it was given.
  ASSERT_EQ(::symlink("/proc/self", link.c_str()), 0);
  std::string plain = tmp_.Join("plain-file");
  Touch(plain);
  // The checked field is the path the answer reports, cleaned of a trailing slash in the last row.
  // The overlap with the data directory counts both ways: a folder inside it is refused, and so is
  // the temporary directory that contains it.
  struct Case {
    std::string path, code, problem, checked;
  } cases[] = {
      {"srv/media", "relative_path", "an absolute path is required", "srv/media"},
      {"/", "whole_drive", "a whole drive cannot be a library", "/"},
      {"/etc/media", "system_folder", "system directory /etc", "/etc/media"},
      {link, "system_folder", "system directory /proc", link},
      {tmp_.Join("data/films"), "data_directory", "overlaps the server's data directory", tmp_.Join("data/films")},
      {tmp_.path(), "data_directory", "overlaps the server's data directory", tmp_.path()},
      {tmp_.Join("private/3"), "data_directory", "overlaps the server's data directory", tmp_.Join("private/3")},
      {used + "/sub", "overlaps_source", "this folder overlaps a source already used by a library", used + "/sub"},
      {tmp_.Join("missing"), "unavailable",
       "the folder does not exist or is not reachable (is the disk or share mounted?)", tmp_.Join("missing")},
      {plain, "unavailable", "the folder does not exist or is not reachable (is the disk or share mounted?)", plain},
      {Dir("fine") + "/", "", "", tmp_.Join("fine")},
  };
  for (const Case& c : cases) {
    // A refused folder is a normal answer with a problem code, not an error, so value() can be
    // taken for every row.
    PathCheck pc = svc_->TestPath(ctx_, Admin(), c.path).value();
    EXPECT_EQ(pc.problem_code, c.code) << c.path;
    EXPECT_EQ(pc.problem, c.problem) << c.path;
    EXPECT_EQ(pc.path, c.checked) << c.path;
    // Only folders that passed the path rules and the overlap checks are probed.
    bool probed = c.code.empty() || c.code == "unavailable";
    // An empty state in the check means that the folder was not probed.
    EXPECT_EQ(!pc.check.state.empty(), probed) << c.path;
  }
  // The caller's right is checked even for a folder that would pass, and here the call itself
  // fails.
  EXPECT_EQ(Code(svc_->TestPath(ctx_, Adult(), Dir("fine")).error()), "forbidden not allowed");
}

TEST_F(LibraryServiceTest, WhoSeesWhat) {
  Library a = Create("Alpha", {Dir("a")});
  Library b = Create("beta", {Dir("b")});
  Library mine = Private();
  // Builds by hand a library received from a linked server: the library row, the link owned by
  // account 1, and the row that ties the two together.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "INSERT INTO libraries (id, name, kind, created_at, updated_at) "
                             "VALUES (?, 'Chez Paul', 'movies', 1, 1)",
                             {Acc(50).Bytes()}));
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, state, "
                             "created_at, updated_at) VALUES (?, ?, zeroblob(32), ?, 'Paul', 'active', 1, 1)",
                             {Acc(51).Bytes(), Acc(1).Bytes(), Acc(52).Bytes()}));
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) "
                             "VALUES (?, ?, ?, 'Films', 'play')",
                             {Acc(50).Bytes(), Acc(51).Bytes(), Acc(53).Bytes()}));

  std::vector<Library> seen = svc_->List(ctx_, Adult({a.id})).value();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, a.id);
  // Someone who is not an administrator sees the library without its sources, and so without its
  // folder paths.
  EXPECT_TRUE(seen[0].sources.empty());
  // Two of the four libraries in the database: the private one and the received one stay out of
  // the administrator's list.
  EXPECT_EQ(svc_->List(ctx_, Admin()).value().size(), 2u);
  EXPECT_EQ(svc_->List(ctx_, Admin()).value()[1].sources.size(), 1u);

  // A library that exists but is not granted and one that does not exist give the same answer, so
  // the caller cannot tell them apart.
  for (const id::ID& other : {b.id, Acc(99)}) {
    EXPECT_EQ(Code(svc_->Get(ctx_, Adult({a.id}), other).error()), "not_found library not found");
  }
  // A private library, also for its owner and for administrators, and a received one.
  EXPECT_EQ(Code(svc_->Get(ctx_, Admin(), mine.id).error()), "not_found library not found");
  // This is account 2, the owner of the private library, with access to all libraries. The private
  // one is still not found, while the shared one below is.
  Principal all = Adult();
  all.policy.all_libraries = true;
  EXPECT_EQ(Code(svc_->Get(ctx_, all, mine.id).error()), "not_found library not found");
  EXPECT_EQ(Code(svc_->Get(ctx_, Admin(), Acc(50)).error()), "not_found library not found");
  EXPECT_TRUE(svc_->Get(ctx_, all, b.id).value().sources.empty());

  // An empty list exists trivially. A repeated id makes the answer false although the library is
  // there, and a private library counts as missing.
  struct ExistCase {
    std::vector<id::ID> ids;
    bool want;
  } exist[] = {{{}, true}, {{a.id}, true}, {{a.id, a.id}, false}, {{mine.id}, false}, {{a.id, Acc(99)}, false}};
  for (const ExistCase& c : exist) EXPECT_EQ(svc_->Exist(ctx_, c.ids).value(), c.want);
}

TEST_F(LibraryServiceTest, VisibleIDsAndPrivateOf) {
  Library a = Create("Alpha", {Dir("a")});
  Library b = Create("beta", {Dir("b")});
  Create("gamma", {Dir("c")});
  // No private library yet: not found, without error.
  Result<Service::Private> none = svc_->PrivateOf(ctx_, Acc(2));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  // The policy names beta first, yet the ids come back in the order of the library list. Gamma is
  // left out because the policy does not grant it.
  EXPECT_EQ(svc_->VisibleIDs(ctx_, Adult({b.id, a.id})).value(), (std::vector<id::ID>{a.id, b.id}));

  Library mine = Private();
  // A library received from a linked server of account 1, shown to account 2.
  for (auto [sql, args] : std::vector<std::pair<std::string, sqlitedb::Args>>{
           {"INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Chez Paul', 'movies', 1, 1)",
            {Acc(50).Bytes()}},
           {"INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, state, created_at, "
            "updated_at) VALUES (?, ?, zeroblob(32), ?, 'Paul', 'active', 1, 1)",
            {Acc(51).Bytes(), Acc(1).Bytes(), Acc(52).Bytes()}},
           {"INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES (?, ?, ?, 'F', "
            "'play')",
            {Acc(50).Bytes(), Acc(51).Bytes(), Acc(53).Bytes()}},
           {"INSERT INTO federation_viewers (link_id, account_id) VALUES (?, ?)", {Acc(51).Bytes(), Acc(2).Bytes()}},
           {"INSERT INTO federation_accounts (account_id, granted_at) VALUES (?, 1)", {Acc(1).Bytes()}},
       }) {
    // The statements run in the order of the table, so the library and the link exist before the
    // rows that refer to them.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  // Shared ones in the list's order, the private one, the received one.
  EXPECT_EQ(svc_->VisibleIDs(ctx_, Adult({b.id, a.id})).value(), (std::vector<id::ID>{a.id, b.id, mine.id, Acc(50)}));
  // A linked server calling for the account sees no received library.
  Principal peer = Adult({a.id});
  // With a peer set, the received library Acc(50) is gone from the answer, while the private one
  // remains.
  peer.peer = "lnk_x";
  EXPECT_EQ(svc_->VisibleIDs(ctx_, peer).value(), (std::vector<id::ID>{a.id, mine.id}));
  // Another account never sees that private library.
  Principal other = Adult({a.id});
  // Account 3 also has no viewer row for the link, so the received library is missing along with
  // the private one.
  other.account_id = Acc(3);
  EXPECT_EQ(svc_->VisibleIDs(ctx_, other).value(), (std::vector<id::ID>{a.id}));

  Service::Private found = svc_->PrivateOf(ctx_, Acc(2)).value();
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.library.id, mine.id);
  EXPECT_EQ(found.source.id, mine.sources[0].id);
}

TEST_F(LibraryServiceTest, ChangesAndDeletions) {
  Library l = Create("Films", {Dir("films")});
  (void)Events();
  // The blanks around the new name are removed, as they are on creation.
  Library r = svc_->Rename(ctx_, Admin(), l.id, " Cinéma ").value();
  EXPECT_EQ(r.name, "Cinéma");
  EXPECT_EQ(Names(Events()), std::vector<std::string>{"libraries.updated"});
  EXPECT_EQ(Code(svc_->Rename(ctx_, Admin(), Acc(99), "X").error()), "not_found library not found");
  EXPECT_TRUE(svc_->SetAcceptsDownloads(ctx_, Admin(), l.id, true).value().accepts_downloads);

  // The caller's own private library is refused before anything changes.
  Library mine = Private();
  // Both the owner of the private library and an administrator: neither quality opens it to these
  // calls.
  Principal owner_admin = Adult();
  owner_admin.role = std::string(identity::kRoleAdmin);
  EXPECT_EQ(Code(svc_->Rename(ctx_, owner_admin, mine.id, "Autre").error()), "not_found library not found");
  EXPECT_EQ(Code(svc_->SetPreviewsEnabled(ctx_, owner_admin, mine.id, true).error()), "not_found library not found");
  // The confirmation given is the correct one, so the refusal comes from the library being
  // private.
  EXPECT_EQ(Code(svc_->Delete(ctx_, owner_admin, mine.id, id::Encode("lib", mine.id)).error()),
            "not_found library not found");
  // Read from the store itself, to see that the refused calls wrote nothing.
  Library still = store_->PrivateLibrary(ctx_, Acc(2)).value();
  EXPECT_EQ(still.name, "Moi");
  EXPECT_FALSE(still.previews_enabled);

  // Removing sources: the only one, another library's, then the right one.
  Library two = Create("Séries", {Dir("s1"), Dir("s2")});
  // Refers into the test's own copy of the library, which stays valid whatever the service does to
  // the stored one.
  const Source& only = l.sources[0];
  // The confirmation matches; what stops the removal is that no source would be left.
  EXPECT_EQ(Code(svc_->RemoveSource(ctx_, Admin(), l.id, only.id, id::Encode("src", only.id)).error()),
            "conflict a library needs at least one source; delete the library instead");
  // The source exists, but under the other library, and the pair of ids has to match.
  EXPECT_EQ(Code(svc_->RemoveSource(ctx_, Admin(), two.id, only.id, id::Encode("src", only.id)).error()),
            "not_found library not found");
  // Confirmed with the id of the neighbouring source, which does not count for this one.
  EXPECT_EQ(Code(svc_->RemoveSource(ctx_, Admin(), two.id, two.sources[0].id, id::Encode("src", two.sources[1].id))
                     .error()),
            "confirmation_required this deletion must be confirmed");
  (void)Events();
  ASSERT_TRUE(svc_->RemoveSource(ctx_, Admin(), two.id, two.sources[0].id, id::Encode("src", two.sources[0].id)));
  EXPECT_EQ(store_->GetLibrary(ctx_, two.id).value().sources.size(), 1u);
  EXPECT_EQ(Names(Events()), std::vector<std::string>{"libraries.updated"});
  EXPECT_EQ(timers_.size(), 1u);  // the catalogue change, sent from a timer

  // Deleting needs the library's own public id; the hyphenated form is not it.
  EXPECT_EQ(Code(svc_->Delete(ctx_, Admin(), l.id, l.id.String()).error()),
            "confirmation_required this deletion must be confirmed");
  // The same deletion with the encoded public id goes through, and publishes a single event that
  // names the library by that id.
  ASSERT_TRUE(svc_->Delete(ctx_, Admin(), l.id, id::Encode("lib", l.id)));
  std::vector<events::Event> evs = Events();
  ASSERT_EQ(Names(evs), std::vector<std::string>{"libraries.deleted"});
  EXPECT_EQ((*evs[0].data)["id"], id::Encode("lib", l.id));
  EXPECT_NE(log_.str().find("\"msg\":\"library deleted\""), std::string::npos);
  // The log line names the administrator who deleted the library, also by public id.
  EXPECT_NE(log_.str().find("\"by\":\"" + id::Encode("acc", Acc(1)) + "\""), std::string::npos);
  EXPECT_EQ(Code(svc_->Get(ctx_, Admin(), l.id).error()), "not_found library not found");
}

TEST_F(LibraryServiceTest, AddSourcePreviewsAndScans) {
  Library l = Create("Films", {Dir("f1")});
  scans_.clear();
  // The folder checks of TestPath apply here too, with the problem text in the error message.
  EXPECT_EQ(Code(svc_->AddSource(ctx_, Admin(), l.id, tmp_.Join("nowhere")).error()),
            "validation_failed path: the folder does not exist or is not reachable (is the disk or share mounted?)");
  // The scan request for this root fails, but the source is added all the same; the failure only
  // reaches the log.
  Source s = svc_->AddSource(ctx_, Admin(), l.id, Dir("f2/fails")).value();
  EXPECT_EQ(s.state, "online");
  EXPECT_EQ(scans_, std::vector<std::string>{s.root + " full=true force=false"});
  EXPECT_NE(log_.str().find("scan not enqueued"), std::string::npos);

  // One online and one unavailable source: previews for the online one, at each switch-on.
  std::filesystem::remove(tmp_.Join("f2/fails"));
  // The folder of the second source was just removed, so one source changes state.
  ASSERT_EQ(svc_->ProbeSources(ctx_).value(), 1);
  ASSERT_TRUE(svc_->SetPreviewsEnabled(ctx_, Admin(), l.id, true));
  // Switching on what is already on asks for the previews again, which is why f1 appears twice
  // below.
  ASSERT_TRUE(svc_->SetPreviewsEnabled(ctx_, Admin(), l.id, true));
  EXPECT_EQ(previews_, (std::vector<std::string>{tmp_.Join("f1"), tmp_.Join("f1")}));

  // A scan request keeps the ids of the sources whose request worked.
  scans_.clear();
  // Brings the removed folder back.
  Dir("f2/fails");
  (void)svc_->AddSource(ctx_, Admin(), l.id, Dir("f3"));
  scans_.clear();
  std::vector<std::string> jobs = svc_->RequestScan(ctx_, Admin(), l.id, true, true).value();
  // The middle source, whose root ends in "/fails", gave no job id and did not stop the request
  // for the source after it: three requests, two ids.
  EXPECT_EQ(jobs, (std::vector<std::string>{"job_" + tmp_.Join("f1"), "job_" + tmp_.Join("f3")}));
  EXPECT_EQ(scans_.size(), 3u);
  EXPECT_EQ(scans_[0], tmp_.Join("f1") + " full=true force=true");
  // Seeing the library is not enough to scan it.
  EXPECT_EQ(Code(svc_->RequestScan(ctx_, Adult({l.id}), l.id, false, false).error()), "forbidden not allowed");
}

TEST_F(LibraryServiceTest, ProbingKeepsStatesTrue) {
  std::string dir = Dir("films");
  Library l = Create("Films", {dir});
  // One file on disk, so the folder is not empty on the first probe.
  Touch(dir + "/a.mkv");
  (void)Events();
  timers_.clear();

  // Nothing changed: nothing written.
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 0);
  // The folder removed: unavailable with the probe's error, announced once.
  std::filesystem::remove_all(dir);
  // Moves the clock so that the time of the change differs from the time of creation.
  now_ += minutes(1);
  // The result counts the sources whose state changed, not the sources probed.
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 1);
  Source s = svc_->GetSource(ctx_, l.sources[0].id).value();
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_NE(s.state_detail.find("films"), std::string::npos) << s.state_detail;
  EXPECT_EQ(s.state_since, now_);
  // A failed probe leaves the last time the source was seen untouched.
  EXPECT_EQ(s.last_seen_online, l.sources[0].last_seen_online);
  EXPECT_EQ(Names(Events()), std::vector<std::string>{"libraries.updated"});
  // Besides the event sent at once, a state change schedules a catalogue change through a timer.
  EXPECT_EQ(timers_.size(), 1u);
  EXPECT_NE(log_.str().find("\"level\":\"WARN\",\"msg\":\"library source state changed\""), std::string::npos)
      << log_.str();
  // Still missing, but already known to be: nothing changes and nothing is counted.
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 0);

  // Back, but empty while files are recorded present: still unavailable, with the message.
  Dir("films");
  // With a file recorded as present, an empty folder no longer looks like a new one but like a
  // disk that is not mounted.
  AddFile(s, "a.mkv");
  // The stored detail changes here, as the lines below show, but the state does not, so the count
  // is 0.
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 0);
  s = svc_->GetSource(ctx_, s.id).value();
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.state_detail, "the folder is empty, where films were: disk unplugged or share not mounted");
  // With a file in it, online again; a shared library's source gets no scan here.
  Touch(dir + "/a.mkv");
  scans_.clear();
  now_ += minutes(1);
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 1);
  s = svc_->GetSource(ctx_, s.id).value();
  EXPECT_EQ(s.state, "online");
  // Coming back online clears the old explanation.
  EXPECT_EQ(s.state_detail, "");
  EXPECT_EQ(s.last_seen_online, now_);
  EXPECT_TRUE(scans_.empty());

  // Seen online 30 minutes later: nothing written; 61 minutes later: the time is written,
  // without an event.
  Time seen = now_;
  (void)Events();
  now_ += minutes(30);
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 0);
  // 30 minutes is too soon to write the time again, so the stored value still lags behind the
  // clock.
  EXPECT_EQ(svc_->GetSource(ctx_, s.id).value().last_seen_online, seen);
  // 30 + 31 makes 61 minutes since the stored time.
  now_ += minutes(31);
  // Refreshing the time is not a state change, so the count stays 0 even though a row was written.
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 0);
  EXPECT_EQ(svc_->GetSource(ctx_, s.id).value().last_seen_online, now_);
  EXPECT_TRUE(Events().empty());
}

TEST_F(LibraryServiceTest, PrivateSourcesStayOnlineWhenEmptyAndRescanWhenBack) {
  Library mine = Private();
  const Source& s = mine.sources[0];
  AddFile(s, "photo.jpg");
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 0);  // empty, but private: stays online
  std::filesystem::remove_all(s.root);
  // An empty private folder is accepted, but a missing one still makes the source unavailable.
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 1);
  Dir("private/2");
  scans_.clear();
  // The folder is back and still empty, which is enough for a private source to go online again.
  EXPECT_EQ(svc_->ProbeSources(ctx_).value(), 1);
  // Unlike a shared source, a private one is scanned on its return, with neither a full nor a
  // forced scan.
  EXPECT_EQ(scans_, std::vector<std::string>{s.root + " full=false force=false"});
}

TEST_F(LibraryServiceTest, CatalogEventsAreThrottled) {
  Library l = Create("Films", {Dir("films")});
  (void)Events();
  // Ten changes, 100 ms apart, cover 0 to 900 ms and so fall well inside one interval of five
  // seconds.
  for (int i = 0; i < 10; ++i) {
    svc_->CatalogChanged(l.id);
    now_ += milliseconds(100);
  }
  // One send at once, one merged send at the end of the interval.
  ASSERT_EQ(timers_.size(), 2u);
  EXPECT_EQ(timers_[0].first, Duration{0});
  // The second change comes at 100 ms, so 5000 - 100 = 4900 ms remain until the next send is
  // allowed. The eight changes after it join that send and schedule nothing.
  EXPECT_EQ(timers_[1].first, milliseconds(4900));
  FireTimers();
  std::vector<events::Event> evs = Events();
  // Each of the two sends publishes a pair of events.
  EXPECT_EQ(Names(evs), (std::vector<std::string>{"catalog.changed", "libraries.updated", "catalog.changed",
                                                  "libraries.updated"}));
  // The event is addressed to those who may see the library.
  EXPECT_EQ(evs[0].audience.library, l.id);
  EXPECT_EQ((*evs[0].data)["library_id"], id::Encode("lib", l.id));
  // The delayed send counts as the last one: a change right after it waits for its interval.
  svc_->CatalogChanged(l.id);
  ASSERT_EQ(timers_.size(), 1u);
  // The clock has not moved since the timers were fired, so the full interval still has to pass.
  EXPECT_EQ(timers_[0].first, seconds(5));
  // Drops the pending send, so that the next call of FireTimers runs only the private library's.
  timers_.clear();

  // A private library's change goes to its owner alone, without libraries.updated.
  Library mine = Private();
  svc_->CatalogChanged(mine.id);
  FireTimers();
  evs = Events();
  ASSERT_EQ(Names(evs), std::vector<std::string>{"catalog.changed"});
  EXPECT_EQ(evs[0].audience.account, Acc(2));
  // Without a library as audience, the event reaches nobody through library access.
  EXPECT_FALSE(evs[0].audience.library);

  // Once closed, nothing is sent, also by a timer that fires late.
  svc_->CatalogChanged(Acc(77));
  svc_->Close();
  // Runs the send that was scheduled just before Close; it has to notice by itself that the
  // service is closed.
  FireTimers();
  EXPECT_TRUE(Events().empty());
}

// With real timers: a send delayed by an hour is cancelled by Close, which returns at once.
TEST_F(LibraryServiceTest, CloseCancelsPendingSends) {
  Options o = MakeOptions();
  o.after = nullptr;
  // The second send is due in an hour, so an event that did appear could not be one that was
  // merely on time.
  o.change_every = hours(1);
  // A second service on the same store and bus as svc_, so its events arrive in the fixture's
  // subscription.
  Service svc(store_, o);
  svc.CatalogChanged(Acc(77));
  // Waits in real time for the first send, which is scheduled without delay. Acc(77) names no
  // library, and its change is announced all the same.
  std::optional<events::Event> first = sub_->Next(ctx_, seconds(30));
  ASSERT_TRUE(first);
  // This one falls inside the hour and is left pending for Close to cancel.
  svc.CatalogChanged(Acc(77));
  svc.Close();
  EXPECT_FALSE(sub_->TryNext());
}

}  // namespace
}  // namespace quillmere::library

namespace quillmere::library {
namespace {

TEST_F(LibraryServiceTest, PrivateLibraries) {
  EXPECT_FALSE(svc_->PrivateOf(ctx_, Acc(2)).value().found);
  // The first call creates both the library and its source for the account.
  auto [lib, src] = svc_->EnsurePrivate(ctx_, Acc(2), Dir("private/a")).value();
  EXPECT_EQ(lib.name, "private:" + Acc(2).String());
  // Eight characters of "private:" and the 36 of a hyphenated id.
  EXPECT_EQ(lib.name.size(), 44u);
  EXPECT_EQ(src.state, "online");
  EXPECT_EQ(src.last_seen_online, now_);
  // The account already has a private library, so the new folder is ignored and the first source
  // is returned with its old root.
  auto [again, again_src] = svc_->EnsurePrivate(ctx_, Acc(2), Dir("private/b")).value();
  EXPECT_EQ(again.id, lib.id);
  EXPECT_EQ(again_src.id, src.id);
  EXPECT_EQ(again_src.root, tmp_.Join("private/a"));
  // Neither the full list nor the administrator's list contains private libraries.
  EXPECT_TRUE(svc_->All(ctx_).value().empty());
  EXPECT_TRUE(svc_->List(ctx_, Admin()).value().empty());
  EXPECT_EQ(Code(svc_->Get(ctx_, Admin(), lib.id).error()), "not_found library not found");
  EXPECT_TRUE(svc_->IsPrivateSource(ctx_, src));
  svc_->ScanPrivate(ctx_, src);
  EXPECT_EQ(scans_, std::vector<std::string>{src.root + " full=false force=false"});

  // What account 2 may browse: two shared libraries of its policy, its own, a received one.
  Library a = Create("A", {Dir("a")}), b = Create("B", {Dir("b")});
  // Not part of the policy used below, so it must not show up among the visible ids.
  Create("C", {Dir("c")});
  // The numbered parameters let four statements share one list of three values: ?1 is the library,
  // ?2 the link and ?3 the account. The link belongs to account 2 itself, so no viewer row is
  // inserted, unlike in the test where account 1 owns it.
  for (std::string sql : {"INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?1, 'Paul', 'movies', 1, 1)",
                          "INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, state, "
                          "created_at, updated_at) VALUES (?2, ?3, zeroblob(32), ?2, 'Paul', 'active', 1, 1)",
                          "INSERT INTO federation_accounts (account_id, granted_at) VALUES (?3, 1)",
                          "INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) "
                          "VALUES (?1, ?2, ?1, 'Films', 'play')"}) {
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, {Acc(50).Bytes(), Acc(51).Bytes(), Acc(2).Bytes()}));
  }
  Principal p = Adult({b.id, a.id});
  // Shared libraries in the list's order, then the private one, then the received one.
  EXPECT_EQ(svc_->VisibleIDs(ctx_, p).value(), (std::vector<id::ID>{a.id, b.id, lib.id, Acc(50)}));
  p.peer = "lnk_x";
  EXPECT_EQ(svc_->VisibleIDs(ctx_, p).value(), (std::vector<id::ID>{a.id, b.id, lib.id}));

  // Deleted: its catalogue event goes to the library's audience (no owner to look up).
  ASSERT_TRUE(svc_->DeletePrivate(ctx_, Acc(3)));
  (void)Events();
  // Forgets the sends scheduled so far, among them any from the call for account 3, which has no
  // private library. The single event below can then only come from deleting account 2's.
  timers_.clear();
  ASSERT_TRUE(svc_->DeletePrivate(ctx_, Acc(2)));
  EXPECT_FALSE(svc_->PrivateOf(ctx_, Acc(2)).value().found);
  FireTimers();
  std::vector<events::Event> evs = Events();
  ASSERT_EQ(Names(evs), std::vector<std::string>{"catalog.changed"});
  EXPECT_EQ(evs[0].audience.library, lib.id);
}

TEST_F(LibraryServiceTest, FolderBrowser) {
  Options o = MakeOptions();
  // Decides which file names count as media for the hints; only .mkv does here.
  o.is_media = [](std::string_view n) { return n.ends_with(".mkv"); };
  // Replaces the fixture's service, since the option is read from the Options given at
  // construction.
  svc_ = std::make_unique<Service>(store_, o);
  // Fills a folder with n files, of which the first ones up to media are .mkv and the rest .txt.
  auto files = [&](std::string dir, int n, int media) {
    Dir(dir);
    for (int i = 0; i < n; ++i) Touch(tmp_.Join(Sprintf("%s/f%04d.%s", dir, i, i < media ? "mkv" : "txt")));
  };
  std::string top = Dir("top");
  files("top/many", 1200, 1200);
  // Exactly 500 files of which 10 are media. Together with the folder of 499 it pins down where
  // counting stops.
  files("top/five hundred", 500, 10);
  files("top/four99", 499, 499);
  files("top/twelve", 12, 3);
  // An empty folder is listed, with a hint of 0. The two special names created after it and the
  // plain file are expected to be absent from the listing.
  Dir("top/empty");
  Dir("top/.dot");
  Dir("top/@eaDir");
  Touch(top + "/plain.mkv");
  Dir("elsewhere");
  // A link to a folder outside top is listed like a folder, under the name of the link.
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), (top + "/link").c_str()), 0);
  Dir("top/A");
  Dir("top/a");
  Dir("top/b");
  // The source lies one level below b, so b itself is not in use but contains a folder that is.
  Create("Films", {Dir("top/b/films")});

  Listing l = svc_->Browse(ctx_, Admin(), top + "/").value();
  EXPECT_EQ(l.path, top);
  EXPECT_EQ(l.parent, tmp_.path());
  ASSERT_TRUE(l.current);
  EXPECT_EQ(l.current->name, "top");
  std::vector<std::string> names;
  std::map<std::string, BrowseEntry> by;
  for (const BrowseEntry& e : l.entries) {
    names.push_back(e.name);
    by[e.name] = e;
  }
  // Upper and lower case sort together, with "A" just before "a", and names are shown as they are
  // on disk.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "empty", "five hundred", "four99", "link", "many",
                                             "twelve"}));
  // The count stops after 500 files of any kind. So 1200 media files give 500 and a cap, 500 files
  // with 10 media give 10 and a cap, and 499 files are counted in full.
  struct Hint {
    std::string name;
    std::optional<int64_t> hint;
    bool capped;
  } hints[] = {{"many", 500, true}, {"five hundred", 10, true}, {"four99", 499, false}, {"twelve", 3, false},
               {"empty", 0, false}};
  for (const Hint& h : hints) {
    EXPECT_EQ(by[h.name].media_hint, h.hint) << h.name;
    EXPECT_EQ(by[h.name].hint_capped, h.capped) << h.name;
  }
  // Compared as text, so the order of the keys matters too. The cap flag and the refusal reason
  // are left out when they say nothing.
  EXPECT_EQ(by["twelve"].ToJSON().dump(), R"({"name":"twelve","path":")" + top +
                                              R"(/twelve","refused":false,"browsable":true,"media_hint":3})");
  // A folder holding a source overlaps it and stays browsable.
  EXPECT_EQ(by["b"].reason_code, "overlaps_source");
  EXPECT_TRUE(by["b"].browsable);

  // The data folder from its parent; the starting places; "/" itself.
  Listing parent = svc_->Browse(ctx_, Admin(), tmp_.path()).value();
  auto data = std::find_if(parent.entries.begin(), parent.entries.end(), [](const auto& e) { return e.name == "data"; });
  ASSERT_NE(data, parent.entries.end());
  EXPECT_EQ(data->reason_code, "data_directory");
  // Unlike a folder that merely contains a source, the data folder cannot be opened either.
  EXPECT_FALSE(data->browsable);
  // A blank path asks for the starting places instead of a folder.
  Listing places = svc_->Browse(ctx_, Admin(), "  ").value();
  ASSERT_FALSE(places.entries.empty());
  EXPECT_EQ(places.entries[0].name, "/");
  EXPECT_EQ(places.entries[0].reason_code, "whole_drive");
  // The root cannot become a library, but it has to be browsable for anyone to reach the folders
  // below it.
  EXPECT_TRUE(places.entries[0].browsable);
  for (const BrowseEntry& e : places.entries) EXPECT_FALSE(e.media_hint) << e.name;
  // The starting places are not a folder, so there is no path, no parent and no entry for the
  // current one.
  EXPECT_TRUE(places.path.empty());
  EXPECT_FALSE(places.parent);
  EXPECT_FALSE(places.current);
  Listing root = svc_->Browse(ctx_, Admin(), "/").value();
  // The root is a real folder, but nothing lies above it.
  EXPECT_FALSE(root.parent);
  auto proc = std::find_if(root.entries.begin(), root.entries.end(), [](const auto& e) { return e.name == "proc"; });
  ASSERT_NE(proc, root.entries.end());
  EXPECT_EQ(proc->reason_code, "system_folder");
  EXPECT_FALSE(proc->browsable);

  // A path with a leading blank counts as relative here; it is not trimmed as it is when a library
  // is created. The data folder and /proc are refused even when asked for directly, not only
  // marked in their parent's listing.
  struct Refusal {
    std::string path, want;
  } refusals[] = {{"relative/x", "validation_failed an absolute path is required"},
                  {" /media", "validation_failed an absolute path is required"},
                  {tmp_.Join("nowhere"), "not_found no such folder"},
                  {tmp_.Join("data"), "forbidden this folder is not browsable: system area or the server's own data"},
                  {"/proc/self", "forbidden this folder is not browsable: system area or the server's own data"}};
  for (const Refusal& r : refusals) EXPECT_EQ(Code(svc_->Browse(ctx_, Admin(), r.path).error()), r.want) << r.path;
  EXPECT_EQ(Code(svc_->Browse(ctx_, Adult(), top).error()), "forbidden not allowed");
}

TEST_F(LibraryServiceTest, FolderBrowserCapsAndPermissions) {
  Options o = MakeOptions();
  o.is_media = [](std::string_view) { return true; };
  svc_ = std::make_unique<Service>(store_, o);
  std::string wide = Dir("wide");
  // 500 more folders than a listing returns.
  for (int i = 0; i < 2500; ++i) std::filesystem::create_directory(Sprintf("%s/d%04d", wide, i));
  Listing l = svc_->Browse(ctx_, Admin(), wide).value();
  EXPECT_EQ(l.entries.size(), 2000u);
  EXPECT_TRUE(l.truncated);
  // These check that a hint is there, not its value, which is 0 for an empty folder. The first 200
  // entries get one, and entry 201 is the first without.
  EXPECT_TRUE(l.entries[199].media_hint);
  EXPECT_FALSE(l.entries[200].media_hint);

  // A folder the server's account may list but not open: refused and not browsable.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not apply";
  std::string closed = Dir("locked/inner");
  // With no permission bits, the folder can be seen from its parent but not opened. The bits are
  // put back at the end, since removing the tree later may need to read it.
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  // The parent itself is readable, so browsing it succeeds and the refusal shows on the entry
  // inside.
  Listing locked = svc_->Browse(ctx_, Admin(), tmp_.Join("locked")).value();
  ASSERT_EQ(locked.entries.size(), 1u);
  EXPECT_EQ(locked.entries[0].reason_code, "permission_denied");
  EXPECT_FALSE(locked.entries[0].browsable);
  ::chmod(closed.c_str(), 0700);
}

}  // namespace
}  // namespace quillmere::library
