/*
 * Drives the federation service from both ends of a link: signed requests go through the peer
 * handler over a migrated database, and outgoing calls go to local servers that play the other
 * side. The fixtures build on one another: the base holds the database, an owner, a link, a
 * movable clock and the service of key 1; the others add signed replies or a playback double. A
 * test that replaces the service must take its handler again, or requests still reach the former
 * one. Threads are used where an answer must be running while rights, shares or link states
 * change.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "federation/peer.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "notify/installkey.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "keys.h"
#include "previews.h"
#include "testing/test_server.h"

namespace quillmere::federation {
namespace {

using testkeys::KeyOf;
using testkeys::PubOf;

// The clock of the tests starts here and links are created at this instant, so the age of a link
// is simply how far a test has moved the clock.
const Time kT0 = FromUnixMilli(1'790'000'000'000);



// The owner's account as the federation reads it; disabled on demand.
class OneOwner final : public Accounts {
 public:
  explicit OneOwner(id::ID owner) : owner_(owner) {}
  std::string DisplayName(const Context&, const id::ID&) override { return "Zoé"; }
  Result<std::vector<Member>> Household(const Context&) override { return std::vector<Member>{}; }
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID& a) override {
    // A disabled account and an unknown one both read as an empty optional, not as an error.
    if (a != owner_ || disabled) return std::optional<identity::Principal>();
    identity::Principal p;
    p.account_id = a;
    p.role = "admin";
    return std::optional<identity::Principal>(p);
  }
  // Atomic because tests flip it while answers are still running on other threads.
  std::atomic<bool> disabled{false};

 private:
  id::ID owner_;
};

// What one served request gave back. The request's signature is kept beside the answer because the
// server signs its answer against it, and checking the one needs the other.
struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
  std::string request_signature;
};

// The service holds key 1 and its one link pins key 2, so a request signed with key 2 comes from
// the linked server and another key stands for a stranger.
class PeerFrame : public ::testing::Test {
 protected:
  // The order matters: Make reads store_ and accounts_, and Seed needs both the owner's id and the
  // store.
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    owner_ = id::New();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), owner_.Bytes(), "admin"));
    store_ = sqlstore::New(*db_);
    accounts_ = std::make_shared<OneOwner>(owner_);
    svc_ = Make();
    handler_ = svc_->PeerHandler();
    link_ = Seed(2);
  }
  void TearDown() override { (void)db_->Close(); }

  // A service of key 1 on the test's clock; more changes its options.
  std::shared_ptr<Service> Make(std::function<void(Options&)> more = nullptr) {
    Options o;
    o.key = KeyOf(1);
    o.accounts = accounts_;
    o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{};
    };
    // The clock is read through now_ at each call, so a test moves time for a running service by
    // storing a new value.
    o.now = [this] { return now_.load(); };
    // Runs after the defaults are set, so a test can replace any of them, including the empty list
    // of visible libraries.
    if (more) more(o);
    return Service::New(store_, std::move(o)).value();
  }

  // Stores a link and returns a copy of it. Changing the copy does nothing to the stored link
  // until it goes through UpdateLink.
  Link Seed(uint8_t caller_key, std::string state = "active") {
    Link l;
    l.id = id::New();
    l.account_id = owner_;
    l.peer_key = PubOf(KeyOf(caller_key));
    // The id the other server uses for the same link. Outgoing calls carry this one, while
    // incoming requests name the link by its id here.
    l.peer_link_id = id::New();
    l.peer_name = "Chez Bob";
    l.state = std::move(state);
    l.created_at = kT0;
    EXPECT_TRUE(store_->CreateLink(ctx_, l));
    return l;
  }

  // A request of the link (key 2 unless told) signed at the test's clock.
  http::Request Signed(const std::string& method, const std::string& target, const std::string& body,
                       const Link& link, uint8_t key = 2, Duration skew = Duration(0)) {
    http::Request r;
    r.method = method;
    r.target = target;
    r.url = ParseURL(target).value();
    r.remote_addr = "192.0.2.7:40000";
    r.ctx = ctx_;
    // The skew moves only the time that is signed; the service goes on reading now_. A skew of six
    // minutes therefore looks like a peer whose clock is six minutes ahead.
    EXPECT_TRUE(Sign(r.header, KeyOf(key), method, target, id::Encode("lnk", link.id), body, now_.load() + skew));
    r.body = std::make_shared<http::StringBody>(body);
    return r;
  }

  // Serves one request; change may alter the signed request before it is sent.
  Answer Serve(const std::string& method, const std::string& target, const std::string& body,
               std::optional<Link> link = std::nullopt, uint8_t key = 2, Duration skew = Duration(0),
               std::function<void(http::Header&, std::string& body)> change = nullptr, bool sign = true) {
    // Signing comes first and change runs after it, so whatever change alters no longer matches
    // what was signed. That is how the altered cases are made.
    http::Request r = Signed(method, target, body, link.value_or(link_), key, skew);
    // Drops every header that Sign had set, which leaves a request without key, link or signature.
    if (!sign) r.header = http::Header();
    std::string sent = body;
    if (change) change(r.header, sent);
    // A new body is built from sent because change may have replaced the text that Signed put in
    // the request.
    r.body = std::make_shared<http::StringBody>(sent);
    http::ResponseRecorder w;
    handler_(w, r);
    // The signature is read from the request as it was sent. When change puts earlier headers
    // back, this is their signature, the one the answer was signed against.
    return Answer{w.status(), w.header(), w.body(), r.header.Get(kHeaderSignature)};
  }

  // A films library in folder holding one film of one file a.mkv (content), visible to nobody
  // until a test says so.
  struct Film {
    id::ID library, item, file;
  };
  // Builds the whole chain of rows a file hangs from: library, source, item, edition, version and
  // file. The file on disk holds the same content as the row describes, under the folder the
  // source names as its root.
  Film SeedFilm(const std::string& folder, const std::string& content) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/a.mkv") << content;
    auto exec = [&](const std::string& sql) { EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql)) << sql; };
    const id::ID lib = id::New(), item = id::New(), file = id::New();
    // Ids are stored as blobs, so they are written as x'..' literals with two hex digits a byte.
    auto hex = [](const id::ID& i) {
      std::string h;
      for (uint8_t b : i.Raw()) h += Sprintf("%02x", b);
      return h;
    };
    exec(Sprintf(
        "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (x'%s', 'Films', 'movies', 1, 1)",
        hex(lib)));
    exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(x'%s', x'%s', '%s', 'online', 1, 1)",
                 hex(id::New()), hex(lib), folder));
    // A film has no parent title, so root_id is the item's own id.
    exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
                 "added_at, created_at, updated_at, age_min) VALUES (x'%s', x'%s', 'movie', x'%s', 'a', 'A', 'a', "
                 "'auto', 1, 1, 1, 0)",
                 hex(item), hex(lib), hex(item)));
    const id::ID edition = id::New(), version = id::New();
    exec(Sprintf("INSERT INTO editions (id, item_id, created_at) VALUES (x'%s', x'%s', 1)", hex(edition), hex(item)));
    exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) VALUES (x'%s', x'%s', 1)", hex(version),
                 hex(edition)));
    // The id of the source was not kept above, so it is looked up by its library, which has just
    // this one source. The size is the real length of the content and the mtime is 1; the preview
    // sheets are stored under the same two values.
    exec(Sprintf("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
                 "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) VALUES "
                 "(x'%s', (SELECT id FROM library_sources WHERE library_id = x'%s'), 'a.mkv', %d, 1, 'present', 1, 1, "
                 "1, 1, 1, x'%s', 'linked')",
                 hex(file), hex(lib), static_cast<int>(content.size()), hex(version)));
    return Film{lib, item, file};
  }

  // The last argument turns parse exceptions off: a body that is no JSON gives a discarded value,
  // which is no object, and so an empty code. Media answers can be passed here without harm.
  static std::string CodeOf(const Answer& a) {
    nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("code", "") : "";
  }
  // An answer without a signature header counts as unsigned. One that has it must verify for this
  // very request and body under the key of the current svc_, so the signature of another answer
  // does not pass.
  bool SignedByServer(const Answer& a) {
    return a.header.Has(kHeaderSignature) && VerifyAnswer(a.header, svc_->Pub(), a.request_signature, a.body);
  }

  // Declared first and so destroyed last, after the database and the service that use files in it.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  id::ID owner_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<OneOwner> accounts_;
  std::atomic<Time> now_{kT0};
  std::shared_ptr<Service> svc_;
  http::Handler handler_;
  Link link_;
};

const std::string kChanged = "/api/v1/federation/peer/changed";
const std::string kUndo = "/api/v1/federation/peer/link";

TEST_F(PeerFrame, SignedRequestsAndTheirRefusals) {
  Answer unsigned_ = Serve("POST", kChanged, "{}", std::nullopt, 2, Duration(0), nullptr, false);
  EXPECT_EQ(unsigned_.status, 401);
  EXPECT_EQ(CodeOf(unsigned_), "peer_unknown");
  EXPECT_EQ(unsigned_.header.Get("Content-Type"), "application/problem+json");
  EXPECT_FALSE(unsigned_.header.Has(kHeaderSignature));

  // A good request, then the very same one again.
  http::Header first_headers;
  Answer ok = Serve("POST", kChanged, "{}", std::nullopt, 2, Duration(0),
                    [&](http::Header& h, std::string&) { first_headers = h; });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}");
  EXPECT_TRUE(SignedByServer(ok));
  // The fresh headers are thrown away for those of the first request. Method, target and body are
  // the same, so the old signature still holds and only its second use is refused.
  Answer again = Serve("POST", kChanged, "{}", std::nullopt, 2, Duration(0),
                       [&](http::Header& h, std::string&) { h = first_headers; });
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(CodeOf(again), "replayed");
  EXPECT_TRUE(SignedByServer(again));

  struct Case {
    std::string name;
    Duration skew;
    std::function<void(http::Header&, std::string&)> change;
    int status;
    std::string code;
    bool signed_answer;
  };
  // A refusal is signed only when the request's own signature held. The shifted clock was signed
  // with its shifted time and so gets a signed answer; once the body, link or key differs from
  // what was signed, the answer is a plain 401.
  const std::vector<Case> cases = {
      {"six minutes off", minutes(6), nullptr, 401, "clock_skew", true},
      {"body altered", Duration(0), [](http::Header&, std::string& b) { b = "{ }"; }, 401, "peer_unknown", false},
      {"link header altered", Duration(0),
       [](http::Header& h, std::string&) { h.Set(kHeaderLink, id::Encode("lnk", id::New())); }, 401, "peer_unknown",
       false},
      {"another key in the header", Duration(0),
       [](http::Header& h, std::string&) { h.Set(kHeaderKey, EncodeBase64URL(PubOf(KeyOf(9)))); }, 401,
       "peer_unknown", false},
  };
  for (const Case& c : cases) {
    Answer a = Serve("POST", kChanged, "{}", std::nullopt, 2, c.skew, c.change);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(CodeOf(a), c.code) << c.name;
    EXPECT_EQ(SignedByServer(a), c.signed_answer) << c.name;
    if (c.signed_answer) { EXPECT_EQ(a.header.Get(kHeaderKey), EncodeBase64URL(svc_->Pub())) << c.name; }
  }
  // Well signed by a key the link does not pin: refused, and the refusal is signed.
  Answer other_key = Serve("POST", kChanged, "{}", std::nullopt, 9);
  EXPECT_EQ(CodeOf(other_key), "peer_unknown");
  EXPECT_TRUE(SignedByServer(other_key));

  // The limit is inclusive: kMaxPeerBody bytes still pass below, and one byte more is refused. The
  // 'x' bytes are no JSON, but the size decides first.
  Answer big = Serve("POST", kChanged, std::string(kMaxPeerBody + 1, 'x'));
  EXPECT_EQ(big.status, 422);
  EXPECT_EQ(nlohmann::json::parse(big.body)["title"], "request too large");
  EXPECT_EQ(Serve("POST", kChanged, std::string(kMaxPeerBody, ' ')).status, 200);

  // The signature is checked before the route is looked up, so even a path that does not exist
  // gets a signed 404.
  Answer unknown = Serve("GET", "/api/v1/federation/peer/nothing-here", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(SignedByServer(unknown));
  Answer no_picture = Serve("GET", "/api/v1/federation/peer/artwork/" + id::Encode("art", id::New()), "");
  EXPECT_EQ(no_picture.status, 404);
  EXPECT_EQ(CodeOf(no_picture), "not_found");
  EXPECT_TRUE(SignedByServer(no_picture));
}

// The whole file of a title shared at copy, with ranges and without entity tag; the refusals
// before any file is opened, and a disk gone from under a source still marked online.
TEST_F(PeerFrame, WholeFilesForTitlesSharedAtCopy) {
  const std::string folder = tmp_.Join("films");
  std::string content;
  // Letters follow their position, so a slice taken at a wrong offset shows. Byte 100 is 'a' + 100
  // % 26 = 'a' + 22, which is 'w'.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  const Film film = SeedFilm(folder, content);
  const id::ID lib = film.library, file = film.file;
  svc_ = Make([&](Options& o) {
    o.visible = [lib](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{lib};
    };
  });
  // The handler belongs to the service it came from. Without this line the requests would still go
  // to the service of SetUp, which sees no library.
  handler_ = svc_->PeerHandler();
  const std::string target = "/api/v1/federation/peer/files/" + id::Encode("fil", file);
  // Range is added after signing and the request is still accepted, so the signature does not
  // cover that header.
  auto get = [&](const std::string& t) {
    return Serve("GET", t, "", std::nullopt, 2, Duration(0),
                 [](http::Header& h, std::string&) { h.Set("Range", "bytes=100-199"); });
  };
  struct Case {
    std::string name, level;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not shared", "", 403, "not_shared"},
      {"shared at play", "play", 403, "federation_copy_denied"},
      {"shared at copy", "copy", 206, ""},
  };
  for (const Case& c : cases) {
    std::vector<Grant> grants;
    // No level means no grant at all, not a grant with an empty level.
    if (!c.level.empty()) grants.push_back({"library", lib, c.level});
    ASSERT_TRUE(store_->PutGrants(ctx_, link_.id, grants, kT0));
    Answer a = get(target);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    if (!c.code.empty()) { EXPECT_EQ(CodeOf(a), c.code) << c.name; }
    if (c.status == 206) {
      // Both ends of a byte range are included: 100-199 is 100 bytes.
      EXPECT_EQ(a.body, content.substr(100, 100));
      EXPECT_FALSE(a.header.Has("ETag"));
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    }
  }
  // The right bytes under the prefix of another kind are answered like a file that does not exist.
  EXPECT_EQ(CodeOf(get("/api/v1/federation/peer/files/" + id::Encode("itm", file))), "not_found");
  EXPECT_EQ(CodeOf(get("/api/v1/federation/peer/files/" + id::Encode("fil", id::New()))), "not_found");
  // The disk gone while its source is still marked online.
  std::filesystem::rename(folder, folder + ".gone");
  // The row still says online and only the folder is missing. The answer is 503 storage_offline
  // and not a 404, so the peer can tell a missing disk from a missing file.
  Answer gone = get(target);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(CodeOf(gone), "storage_offline");
  std::filesystem::rename(folder + ".gone", folder);
  // No stream place left on the link.
  Link none = link_;
  // Changed in the store while the service keeps running: the next request already meets the new
  // limit, so the link is read afresh and not held from the start.
  none.max_streams = 0;
  ASSERT_TRUE(store_->UpdateLink(ctx_, none, kT0));
  EXPECT_EQ(CodeOf(get(target)), "too_many_streams");
}

// The pictures of a shared title: its artwork (as the owner's view of it gives it, at the
// width asked, for a title shared at view or more) and its preview sheets (at play or copy,
// numbered 1 to the layout's sheets).
TEST_F(PeerFrame, PicturesOfSharedTitles) {
  const std::string folder = tmp_.Join("films");
  const Film film = SeedFilm(folder, std::string(1000, 'x'));
  const id::ID art = id::New();
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             Sprintf("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) "
                                     "VALUES (x'%x', x'%x', 'poster', 'provider:tmdb', '/p.jpg', 1)",
                                     art.Bytes(), film.item.Bytes())));
  const std::string poster = tmp_.Join("poster.png");
  std::ofstream(poster) << "\x89PNG\r\n\x1a\npicture";
  std::vector<std::pair<id::ID, int>> asked;
  auto previews = std::make_shared<testkeys::MemoryPreviews>(tmp_.Join("sheets"));
  // A sheet of 5 by 5 holds 25 frames, so 40 frames fill one sheet and 15 places of a second. The
  // valid sheet numbers are therefore 1 and 2.
  const catalog::PreviewLayout layout{.interval_ms = 10000, .tile_width = 320, .tile_height = 180, .columns = 5,
                                      .rows = 5, .frames = 40, .sheets = 2};
  // The size 1000 and the mtime 1 are those SeedFilm stored for the file. The sheets have to be
  // kept under the same values or the service would not find them.
  ASSERT_TRUE(previews->Put(film.file, 1000, 1, layout));
  for (int n : {1, 2}) {
    std::filesystem::create_directories(std::filesystem::path(previews->SheetFile(film.file, 1000, 1, n)).parent_path());
    std::ofstream(previews->SheetFile(film.file, 1000, 1, n)) << "sheet " << n;
  }
  svc_ = Make([&](Options& o) {
    o.visible = [lib = film.library](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{lib};
    };
    // Holds the test's locals by reference, which works because no request is served after the
    // test body ends. It records each call, so the test can count how many requests got as far as
    // the fetch.
    o.artwork_fetch = [&](const Context&, const identity::Principal& p, const id::ID& a,
                          int width) -> Result<catalog::Image> {
      EXPECT_EQ(p.peer, id::Encode("lnk", link_.id));  // the owner, acting for the link
      asked.emplace_back(a, width);
      return catalog::Image{.path = poster, .content_type = "image/png"};
    };
  });
  // The preview store is no option of the service but set on it afterwards, and it can be taken
  // away again, as the end of this test does.
  svc_->SetPreviews(previews);
  handler_ = svc_->PeerHandler();
  const std::string artwork = "/api/v1/federation/peer/artwork/" + id::Encode("art", art);
  const std::string sheets = "/api/v1/federation/peer/files/" + id::Encode("fil", film.file) + "/previews/";
  struct Case {
    std::string level, target;
    int status;
    std::string body_or_code;
  };
  // Sheet numbers 0 and 3 lie just outside the two of the layout, and x is no number. They run at
  // play, a level that does give sheets, so only the number can be the reason for the 404.
  const std::vector<Case> cases = {
      {"", artwork, 403, "not_shared"},
      {"view", artwork + "?w=720", 200, "\x89PNG\r\n\x1a\npicture"},
      {"view", "/api/v1/federation/peer/artwork/" + id::Encode("itm", film.item), 404, "not_found"},
      {"view", "/api/v1/federation/peer/artwork/" + id::Encode("art", id::New()), 404, "not_found"},
      {"view", sheets + "1", 404, "not_found"},  // a title shared to view gets no sheets
      {"play", sheets + "1", 200, "sheet 1"},
      {"copy", sheets + "2", 200, "sheet 2"},
      {"play", sheets + "0", 404, "not_found"},
      {"play", sheets + "3", 404, "not_found"},
      {"play", sheets + "x", 404, "not_found"},
      {"play", "/api/v1/federation/peer/files/" + id::Encode("itm", film.file) + "/previews/1", 404, "not_found"},
  };
  for (const Case& c : cases) {
    std::vector<Grant> grants;
    if (!c.level.empty()) grants.push_back({"library", film.library, c.level});
    ASSERT_TRUE(store_->PutGrants(ctx_, link_.id, grants, kT0));
    Answer a = Serve("GET", c.target, "");
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body_or_code) << c.target;
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
      EXPECT_FALSE(a.header.Has(kHeaderSignature)) << "media answers are not signed";
    } else {
      EXPECT_EQ(CodeOf(a), c.body_or_code) << c.target;
    }
  }
  // Only the one artwork request that was granted reached the fetch. The unshared picture, the
  // wrong kind and the unknown id were refused before it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(art, 720));
  // Without a width the fetch asks the kind's default size.
  ASSERT_TRUE(store_->PutGrants(ctx_, link_.id, {{"library", film.library, "view"}}, kT0));
  EXPECT_EQ(Serve("GET", artwork, "").header.Get("Content-Type"), "image/png");
  EXPECT_EQ(asked.back(), std::make_pair(art, 0));
  // A sheet missing on disk, and a server without a preview store.
  std::filesystem::remove(previews->SheetFile(film.file, 1000, 1, 2));
  // The level has to be play here: at view the sheets give not_found anyway, and the missing file
  // would not be what is tested. The layout still counts two sheets, so number 2 is in range.
  ASSERT_TRUE(store_->PutGrants(ctx_, link_.id, {{"library", film.library, "play"}}, kT0));
  EXPECT_EQ(CodeOf(Serve("GET", sheets + "2", "")), "not_found");
  svc_->SetPreviews(nullptr);
  // Sheet 1 is still on disk and the share still at play, so the 404 comes from the absent store
  // alone.
  EXPECT_EQ(CodeOf(Serve("GET", sheets + "1", "")), "not_found");
}

TEST_F(PeerFrame, LinkStatesAndTheOwnersRights) {
  Link suspended = Seed(3, "suspended");
  // On a suspended link even the undo request is refused, unlike on a link whose owner is
  // disabled, which is tried below.
  for (const std::string& path : {kChanged, kUndo}) {
    Answer a = Serve(path == kUndo ? "DELETE" : "POST", path, "", suspended, 3);
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(CodeOf(a), "link_suspended") << path;
  }

  // A disabled owner looks the same to the peer as a suspended link: same status, same code.
  accounts_->disabled = true;
  Answer changed = Serve("POST", kChanged, "{}");
  EXPECT_EQ(changed.status, 403);
  EXPECT_EQ(CodeOf(changed), "link_suspended");
  // The other server may still undo the link.
  Answer undo = Serve("DELETE", kUndo, "");
  EXPECT_EQ(undo.status, 200);
  EXPECT_EQ(undo.body, "{\"ok\":true}");
  EXPECT_TRUE(SignedByServer(undo));
  EXPECT_EQ(store_->Link(ctx_, link_.id)->state, "revoked_by_peer");
  // Once undone, the link counts as unknown to the very peer that undid it, so a second undo gets
  // a 401 and not another ok.
  Answer after = Serve("DELETE", kUndo, "");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(CodeOf(after), "peer_unknown");
}

TEST_F(PeerFrame, SixtyRequestsALinkASecond) {
  // The clock stands still, so all sixty fall in the same instant. Each one is signed anew and
  // none counts as a replay, although method, target, body and time are equal.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Serve("POST", kChanged, "{}").status, 200) << i;
  Answer over = Serve("POST", kChanged, "{}");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(CodeOf(over), "rate_limited");
  // One second later the link may send again.
  now_ = now_.load() + seconds(1);
  EXPECT_EQ(Serve("POST", kChanged, "{}").status, 200);
}

TEST(PeerAddressLimit, BucketsPerAddress) {
  std::atomic<Time> now{kT0};
  std::string from;
  // The limiter gets its address and its clock from the test, so the requests need no connection
  // and the buckets refill only when now moves.
  http::Handler h = PerAddressLimit([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); },
                                    [&](const http::Request&) { return from; }, [&] { return now.load(); });
  auto serve = [&](std::string addr) {
    from = std::move(addr);
    http::Request r;
    r.method = "GET";
    r.ctx = Context();
    http::ResponseRecorder w;
    h(w, r);
    return std::make_pair(w.status(), w.header().Get("Retry-After"));
  };
  // With the clock still, 400 requests empty the bucket of one address and the next is told to
  // wait one second.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(serve("198.51.100.4").first, 204) << i;
  auto refused = serve("198.51.100.4");
  EXPECT_EQ(refused, std::make_pair(429, std::string("1")));
  EXPECT_EQ(serve("::ffff:198.51.100.4").first, 429);  // the mapped form is the same address
  // Half a second lets 100 of the 150 through: the bucket refills at 200 a second.
  now = now.load() + milliseconds(500);
  int passed = 0;
  for (int i = 0; i < 150; ++i) passed += serve("198.51.100.4").first == 204;
  EXPECT_EQ(passed, 100);

  // These 400 addresses differ only in their last group and so drain a single bucket, that of
  // 2001:db8:1:2::/64. The neighbouring /64 has its own.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(serve(Sprintf("2001:db8:1:2::%x", i + 1)).first, 204);
  EXPECT_EQ(serve("2001:db8:1:2:ffff::9").first, 429);  // the same /64
  EXPECT_EQ(serve("2001:db8:1:3::1").first, 204);
  EXPECT_EQ(serve("").first, 204);  // no address: not limited

  // A full table (three keys so far): newcomers share one bucket until a sweep frees room.
  for (int i = 0; i < 10'000 - 3; ++i) ASSERT_EQ(serve(Sprintf("10.%d.%d.1", i / 250, i % 250)).first, 204);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(serve(Sprintf("172.16.%d.%d", i / 200, i % 200)).first, 204) << i;
  // This address was not seen before, yet it is refused because the 400 newcomers above have
  // emptied the bucket it shares with them.
  EXPECT_EQ(serve("172.17.0.1").first, 429);
  // Longer than the two seconds an empty bucket of 400 needs to fill at 200 a second.
  now = now.load() + seconds(3);
  EXPECT_EQ(serve("172.17.0.2").first, 204);
}

// The client, against peers played by test servers.

class PeerClient : public PeerFrame {
 protected:
  // A peer that signs its answers as the linked server (key 2), or not.
  testing::Reply SignedReply(const testing::SeenRequest& r, int status, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Header h;
    // Signed against the signature of the request that came in, which the client needs to accept
    // the reply. Key 2 is the one link_ pins.
    EXPECT_TRUE(SignAnswer(h, KeyOf(2), r.header.Get(kHeaderSignature), body));
    headers.emplace_back(std::string(kHeaderSignature), h.Get(kHeaderSignature));
    return testing::Reply{.status = status, .headers = std::move(headers), .body = std::move(body)};
  }
  std::shared_ptr<Service> Client(std::function<void(Options&)> more = nullptr) {
    return Make([&](Options& o) {
      // The test servers listen on the loopback address. As more runs last, a test can switch this
      // off again and see such addresses refused.
      o.allow_loopback = true;
      o.logger = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr);
      if (more) more(o);
    });
  }
  // Only a copy of the link gets the addresses, which is enough for Call, as it takes the link
  // from its caller. A test that goes by link id has to store them with UpdateLink.
  Link To(std::vector<std::string> addresses, Time created = kT0) {
    Link l = link_;
    l.addresses = std::move(addresses);
    l.created_at = created;
    return l;
  }
  std::ostringstream log_;
};

TEST_F(PeerClient, RoutesRefusalsAndAnswers) {
  std::atomic<int> refusing_calls{0};
  testing::TestServer refusing([&](const testing::SeenRequest& r) {
    ++refusing_calls;
    return SignedReply(r, 403, "{\"code\":\"not_shared\"}");
  });
  testing::TestServer proxy([](const testing::SeenRequest&) { return testing::Reply{.status = 502, .body = "bad gw"}; });
  testing::TestServer liar([](const testing::SeenRequest&) { return testing::Reply{.body = "{\"ok\":true}"}; });
  testing::TestServer good([&](const testing::SeenRequest& r) { return SignedReply(r, 200, "{\"ok\":true}"); });
  testing::TestServer odd([&](const testing::SeenRequest& r) { return SignedReply(r, 409, "{\"code\":\"weird_thing\"}"); });
  auto c = Client();

  // The refusing server stands first and the good one second, so a client that went on after a
  // refusal would succeed and fail this test.
  auto refused = c->Call(ctx_, "POST", kChanged, To({refusing.URL(""), good.URL("")}), "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrNotShared));
  EXPECT_EQ(good.Requests().size(), 0u);  // a signed refusal is final

  // A 502 without signature is no word from the linked server but a failed route, so the next
  // address is tried. The same address is listed twice and gets two requests; with none left the
  // peer is unreachable.
  auto unreachable = c->Call(ctx_, "POST", kChanged, To({proxy.URL(""), proxy.URL("")}), "{}");
  EXPECT_TRUE(Is(unreachable.error(), kErrPeerUnreachable));
  EXPECT_EQ(proxy.Requests().size(), 2u);

  // A success without signature is not believed. The call ends as refused, and the log names the
  // address that answered.
  auto unsigned_ok = c->Call(ctx_, "POST", kChanged, To({liar.URL("")}), "{}");
  EXPECT_TRUE(Is(unsigned_ok.error(), kErrPeerRefused));
  EXPECT_NE(log_.str().find("federation: answer not signed by the linked server"), std::string::npos);
  EXPECT_NE(log_.str().find(liar.URL("")), std::string::npos);

  nlohmann::json out;
  // The first address fails and the second answers. The route then kept for the link is the one
  // that worked, not the first in the list.
  auto fine = c->Call(ctx_, "POST", kChanged, To({proxy.URL(""), good.URL("")}), "{}", &out);
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ(out, (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(c->Route(link_.id).via, "direct");
  EXPECT_EQ(c->Route(link_.id).address, good.URL(""));
  // What the peer got is a request it can verify.
  auto seen = good.Requests().back();
  // Verifies the request from the peer's side, with the body as it arrived and the same clock, so
  // the client must have signed just what it sent.
  auto v = Verify(seen.header, "POST", kChanged, seen.body, now_.load());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->link, id::Encode("lnk", link_.peer_link_id));

  // A code the client does not know becomes the general refusal, with the status and the code kept
  // in its message.
  auto strange = c->Call(ctx_, "POST", kChanged, To({odd.URL("")}), "{}");
  ASSERT_FALSE(strange);
  EXPECT_TRUE(Is(strange.error(), kErrPeerRefused));
  EXPECT_EQ(strange.error().Message(), "The other server refused (409 weird_thing)");
  EXPECT_TRUE(Is(c->Call(ctx_, "POST", kChanged, To({}), "{}").error(), kErrPeerUnreachable));
}

TEST_F(PeerClient, AddressesAreCheckedBeforeAnyRequest) {
  testing::TestServer peer([&](const testing::SeenRequest& r) { return SignedReply(r, 200, "{}"); });
  // What the test's resolver answers: one ordinary address, one multicast address and the
  // unspecified one. Other names fail to resolve.
  std::map<std::string, std::vector<net::Addr>> names = {
      {"films.example.net", {net::Addr::Parse("203.0.113.5").value()}},
      {"multicast.example.net", {net::Addr::Parse("224.0.0.1").value()}},
      {"nowhere.example.net", {net::Addr::Parse("0.0.0.0").value()}},
  };
  auto c = Client([&](Options& o) {
    o.allow_loopback = false;
    o.resolve = [&](const Context&, const std::string& host) -> Result<std::vector<net::Addr>> {
      auto it = names.find(host);
      if (it == names.end()) return Fail(Error::New("no such host"));
      return it->second;
    };
  });
  // The first host resolves to an ordinary address, so its plain http is what is refused. The next
  // two use https and are refused for the address they resolve to.
  EXPECT_TRUE(Is(c->Call(ctx_, "POST", kChanged, To({"http://films.example.net:8097"}), "{}").error(),
                 kErrInsecureAddress));
  EXPECT_TRUE(Is(c->Call(ctx_, "POST", kChanged, To({"https://multicast.example.net"}), "{}").error(),
                 kErrForbiddenAddress));
  EXPECT_TRUE(Is(c->Call(ctx_, "POST", kChanged, To({"https://nowhere.example.net"}), "{}").error(),
                 kErrForbiddenAddress));
  EXPECT_TRUE(Is(c->Call(ctx_, "POST", kChanged, To({peer.URL("")}), "{}").error(), kErrForbiddenAddress));
  // The peer was running and would have answered; the loopback address was refused before anything
  // was sent to it.
  EXPECT_EQ(peer.Requests().size(), 0u);
}

TEST_F(PeerClient, ReadAndStream) {
  testing::TestServer peer([&](const testing::SeenRequest& r) {
    if (r.target.starts_with("/tagged")) {
      if (r.header.Get("If-None-Match") == "\"v1\"") return SignedReply(r, 304, "");
      return SignedReply(r, 200, "{\"page\":0}", {{"ETag", "\"v1\""}});
    }
    if (r.target.starts_with("/untagged")) return SignedReply(r, 200, "{\"page\":0}");
    return testing::Reply{.status = 416, .body = "out of range"};
  });
  auto c = Client();
  nlohmann::json out;
  // The returned text tells three cases apart: the entity tag of a fresh answer, an empty string
  // when the peer says nothing changed, and "-" for a fresh answer without a tag.
  EXPECT_EQ(c->Read(ctx_, To({peer.URL("")}), "/tagged", "", &out).value(), "\"v1\"");
  // An empty tag means nothing is held yet, so no condition is sent.
  EXPECT_FALSE(peer.Requests().back().header.Has("If-None-Match"));
  EXPECT_EQ(out["page"], 0);
  EXPECT_EQ(c->Read(ctx_, To({peer.URL("")}), "/tagged", "\"v1\"", &out).value(), "");
  EXPECT_EQ(c->Read(ctx_, To({peer.URL("")}), "/untagged", "", &out).value(), "-");
  http::Header range;
  range.Set("Range", "bytes=900-");
  auto s = c->Stream(ctx_, "GET", "/file", range, To({peer.URL("")}));
  ASSERT_TRUE(s) << s.error().Message();
  // Stream hands an error status on as it came, unsigned, where Call would turn it into an error.
  // The caller gets the body with it and closes it.
  EXPECT_EQ(s->status, 416);
  s->body->Close();
  EXPECT_EQ(peer.Requests().back().header.Get("Range"), "bytes=900-");
}

TEST_F(PeerClient, AnUnknownLinkIsMarkedUndoneOnlyOnceOldEnough) {
  testing::TestServer peer([&](const testing::SeenRequest& r) {
    return SignedReply(r, 401, "{\"code\":\"peer_unknown\"}");
  });
  auto c = Client();
  // The link was created at kT0, so it is 30 seconds old here and 61 at the second call. Both
  // calls return the same error; only the older link is also marked in the store.
  now_ = kT0 + seconds(30);
  EXPECT_TRUE(Is(c->Call(ctx_, "POST", kChanged, To({peer.URL("")}), "{}").error(), kErrPeerUnknown));
  EXPECT_EQ(store_->Link(ctx_, link_.id)->state, "active");
  now_ = kT0 + seconds(61);
  EXPECT_TRUE(Is(c->Call(ctx_, "POST", kChanged, To({peer.URL("")}), "{}").error(), kErrPeerUnknown));
  EXPECT_EQ(store_->Link(ctx_, link_.id)->state, "revoked_by_peer");
}

TEST_F(PeerClient, DeletingALinkTellsTheOtherServer) {
  // The server's handler fills this on its own thread, hence the lock. Both are declared before
  // the server and so outlive it.
  std::vector<std::string> seen;
  std::mutex mu;
  testing::TestServer peer([&](const testing::SeenRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.method + " " + r.target);
    return SignedReply(r, 200, "{\"ok\":true}");
  });
  auto c = Client();
  Link active = link_, revoked = Seed(4, "revoked_by_peer");
  active.addresses = revoked.addresses = {peer.URL("")};
  ASSERT_TRUE(store_->UpdateLink(ctx_, active, kT0));
  ASSERT_TRUE(store_->UpdateLink(ctx_, revoked, kT0));
  identity::Principal admin;
  admin.account_id = owner_;
  admin.role = "admin";
  // Two links are deleted but only one request is sent: the peer that has already undone its link
  // is not told again.
  ASSERT_TRUE(c->Delete(ctx_, admin, active.id));
  ASSERT_TRUE(c->Delete(ctx_, admin, revoked.id));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"DELETE /api/v1/federation/peer/link"});
}

// Answers in flight, stream places and pacing.

TEST(Grants, WhatLowersTheShares) {
  const id::ID lib = id::New(), film = id::New(), other = id::New();
  const std::vector<Grant> base = {{"library", lib, "play"}, {"item", film, "copy"}};
  struct Case {
    std::string name;
    std::vector<Grant> after;
    bool lowered;
  };
  // Lowered is given only the two lists, so it cannot tell which library a title belongs to. A
  // title added below copy therefore counts as lowering, even at play, while a library added at
  // view does not. Levels are compared by exact spelling, so "PLAY" ranks under "play".
  const std::vector<Case> cases = {
      {"identical", base, false},
      {"a share removed", {{"library", lib, "play"}}, true},
      {"play lowered to view", {{"library", lib, "view"}, {"item", film, "copy"}}, true},
      {"everything withdrawn", {}, true},
      {"a level raised", {{"library", lib, "copy"}, {"item", film, "copy"}}, false},
      {"a library added at view", {base[0], base[1], {"library", other, "view"}}, false},
      {"a title added at copy", {base[0], base[1], {"item", other, "copy"}}, false},
      {"a title added at view", {base[0], base[1], {"item", other, "view"}}, true},
      {"a title added at play", {base[0], base[1], {"item", other, "play"}}, true},
      {"an unknown level ranks as none", {{"library", lib, "PLAY"}, {"item", film, "copy"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Lowered(base, c.after), c.lowered) << c.name;
}

// Sessions the playback service knows, by id.
class FakePlayback final : public Playback {
 public:
  Result<playback::RunState> SessionState(const Context&, const identity::Principal& p,
                                          const id::ID& session) override {
    std::lock_guard lock(mu);
    asked_as = p.peer;
    if (!live.contains(session)) return Fail(kErrNotFound);
    playback::RunState st{.plan = {.mode = plan_mode}};
    // Any mode but direct_play counts as a conversion and reports where its output starts, 90.5
    // seconds in. The playback test finds the same figure in the answer of the peer route.
    if (plan_mode != "direct_play") {
      st.info.offset = std::chrono::milliseconds(90'500);
      st.known = true;
    }
    return st;
  }
  // Records each call and answers ok even for a session it does not know. Removing the id from
  // live makes later lookups fail, as for a session that has ended.
  Status Stop(const Context&, const identity::Principal& p, const id::ID& session) override {
    std::lock_guard lock(mu);
    stopped.push_back(session);
    asked_as = p.peer;
    live.erase(session);
    return Ok();
  }
  // Sessions started: live at once, on the title asked; the plan's mode is plan_mode.
  Result<playback::Plan> Preview(const Context&, const identity::Principal&, const playback::Request&) override {
    std::lock_guard lock(mu);
    return playback::Plan{.mode = plan_mode};
  }
  Result<playback::View> Start(const Context&, const identity::Principal&, const playback::Request& r) override {
    std::lock_guard lock(mu);
    started.push_back(r);
    const id::ID sid = id::New();
    live.insert(sid);
    items[sid] = r.item_id;
    return playback::View{.id = id::Encode("ses", sid), .duration_ms = 6000};
  }
  Result<playback::View> Get(const Context&, const identity::Principal&, const id::ID& session) override {
    std::lock_guard lock(mu);
    if (!live.contains(session)) return Fail(kErrNotFound);
    return playback::View{.id = id::Encode("ses", session), .duration_ms = 6000, .position_ms = position};
  }
  // Stop does not clear items, so a session that has ended can still be traced to its title while
  // live no longer holds it.
  Result<id::ID> SessionItem(const Context&, const identity::Principal&, const id::ID& session) override {
    std::lock_guard lock(mu);
    if (!items.contains(session)) return Fail(kErrNotFound);
    return items[session];
  }
  // Keeps the position, and Get returns it afterwards. A heartbeat at 2000 thus shows up as
  // position_ms 2000 in the peer's answer.
  Result<playback::ProgressReply> ProgressAdvice(const Context&, const identity::Principal&, const id::ID&,
                                                 const playback::ProgressEvent& ev) override {
    std::lock_guard lock(mu);
    states.push_back(ev.state);
    position = ev.position_ms;
    return playback::ProgressReply{};
  }
  std::string MediaToken(const id::ID& session) override { return session.String(); }
  // Echoes the token and the name in place of a real subtitle file and notes the offset, which is
  // what the test wants to see. It says the text is not complete, so the header for that can be
  // checked.
  Result<playback::SubtitleOutput> OpenSubtitle(const Context&, std::string_view token, std::string_view name,
                                                int64_t offset_ms) override {
    std::lock_guard lock(mu);
    offsets.push_back(offset_ms);
    return playback::SubtitleOutput{.body = std::string(token) + " " + std::string(name), .complete = false};
  }
  std::vector<id::ID> stopped;
  // Taken by the methods here before they touch the fields, since an answer may be served on
  // another thread than the test's.
  std::mutex mu;
  std::set<id::ID> live;
  std::string asked_as;
  std::string plan_mode = "direct_play";
  std::vector<playback::Request> started;
  std::map<id::ID, id::ID> items;
  std::vector<std::string> states;
  std::vector<int64_t> offsets;
  int64_t position = 0;
};

class InFlight : public PeerFrame {
 protected:
  // The base SetUp runs first and builds a service, which is then replaced by one with playback
  // and a log. The store is the same, so link_ stays valid; the handler has to be taken again.
  void SetUp() override {
    PeerFrame::SetUp();
    playback_ = std::make_shared<FakePlayback>();
    svc_ = Make([this](Options& o) {
      o.visible = [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
        // Read under the lock at each call, so a test changes what the owner may see by changing
        // visible_, without a new service.
        std::lock_guard lock(mu_);
        return visible_;
      };
      o.playback = playback_;
      o.logger = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr);
    });
    handler_ = svc_->PeerHandler();
  }

  // The owner acting for himself, with no peer set. CallOf below builds the other form, the owner
  // as seen through a link, which names that link in peer.
  identity::Principal OwnerOf() {
    identity::Principal p;
    p.account_id = owner_;
    p.role = "admin";
    return p;
  }

  PeerCall CallOf(const Link& l) {
    PeerCall c{.link = l};
    c.owner.account_id = owner_;
    c.owner.peer = id::Encode("lnk", l.id);
    return c;
  }

  // An answer that runs until its context ends, then tries to write once more.
  struct Running {
    std::latch started{1};
    std::atomic<bool> cut{false}, wrote_after{false};
    std::thread t;
    void Join() {
      if (t.joinable()) t.join();
    }
    // Joins even when a failed ASSERT leaves the test early; destroying a thread that is still
    // joinable would end the whole program.
    ~Running() { Join(); }
  };
  // Returns once the answer is really running, so a change made next meets it in flight. The link
  // and key must be ones the service accepts: if the request were refused, the handler would not
  // run and the wait would not end. The handler writes to run, which has to outlive it.
  void Start(Running& run, const std::string& method, const std::string& target, const Link& link, uint8_t key) {
    http::Handler h = svc_->Peer([&run](http::ResponseWriter& w, http::Request& r, PeerCall&) {
      run.started.count_down();
      // True when the context ended, false when the 30 seconds passed. The bound keeps a test from
      // hanging if nothing cuts the answer.
      run.cut = r.ctx.WaitFor(seconds(30));
      run.wrote_after = static_cast<bool>(w.Write("late"));
    });
    // Shared with the thread, because this function returns while the request is still being
    // served.
    auto req = std::make_shared<http::Request>(Signed(method, target, "", link, key));
    run.t = std::thread([h, req] {
      http::ResponseRecorder w;
      h(w, *req);
    });
    run.started.wait();
  }

  std::shared_ptr<FakePlayback> playback_;
  std::mutex mu_;
  std::vector<id::ID> visible_ = {id::New()};
  std::ostringstream log_;
};

TEST_F(InFlight, StreamPlacesOfALink) {
  Link two = link_;  // max_streams 2
  PeerCall call = CallOf(two);
  // Transfer gives back a function that ends the transfer, or an empty one when the link has no
  // place left. Transfers and reserved places count against the same limit.
  auto first = svc_->Transfer(ctx_, call);
  auto second = svc_->Transfer(ctx_, call);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(svc_->Transfer(ctx_, call));
  EXPECT_FALSE(svc_->Reserve(ctx_, call).ok);
  first();
  first();  // ending twice frees one place only
  auto third = svc_->Transfer(ctx_, call);
  ASSERT_TRUE(third);
  EXPECT_FALSE(svc_->Transfer(ctx_, call));
  second();
  third();

  // A place being started counts until it is released; released twice, it is given back once.
  StreamPlace a = svc_->Reserve(ctx_, call);
  ASSERT_TRUE(a.ok);
  // Counts the places others hold, without the one just given: 0 for the first and 1 for the
  // second.
  EXPECT_EQ(a.in_use, 0);
  StreamPlace b = svc_->Reserve(ctx_, call);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.in_use, 1);
  EXPECT_FALSE(svc_->Reserve(ctx_, call).ok);
  a.release();
  a.release();
  // After the double release just one place is free: this reservation gets it and the next is
  // refused. Had the second release counted, three would fit on a link of two.
  StreamPlace c = svc_->Reserve(ctx_, call);
  ASSERT_TRUE(c.ok);
  EXPECT_FALSE(svc_->Reserve(ctx_, call).ok);
  b.release();
  c.release();

  // Sessions count while the playback service knows them, asked as the owner seen from the link.
  const id::ID s1 = id::New(), s2 = id::New();
  playback_->live = {s1, s2};
  svc_->AddPeerSession(s1, two.id, owner_);
  svc_->AddPeerSession(s2, two.id, owner_);
  svc_->AddPeerSession(id::New(), id::New(), owner_);  // another link's
  // The two sessions fill both places. The third one registered belongs to another link and does
  // not count here.
  EXPECT_FALSE(svc_->Reserve(ctx_, call).ok);
  EXPECT_EQ(playback_->asked_as, id::Encode("lnk", two.id));
  playback_->live.erase(s1);  // ended: forgotten by the next count
  StreamPlace after = svc_->Reserve(ctx_, call);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.in_use, 1);
  after.release();
  playback_->live.insert(s1);  // forgotten for good, even if asked again
  EXPECT_EQ(svc_->Reserve(ctx_, call).in_use, 1);

  Link none = link_;
  none.max_streams = 0;
  EXPECT_FALSE(svc_->Reserve(ctx_, CallOf(none)).ok);
  EXPECT_FALSE(svc_->Transfer(ctx_, CallOf(none)));
}


// The peer playback routes over the playback service: what a link may open (its shares, its
// stream places, its conversion switch), the rate cap its streams share, and a session
// reached by its link only, its heartbeats, subtitles and end.
TEST_F(InFlight, PeerPlaybackSessions) {
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql)) << sql; };
  auto hex = [](const id::ID& i) {
    std::string h;
    for (uint8_t b : i.Raw()) h += Sprintf("%02x", b);
    return h;
  };
  const id::ID lib = id::New(), item = id::New();
  exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (x'%s', 'Films', 'movies', 1, 1)",
               hex(lib)));
  exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
               "added_at, created_at, updated_at, age_min) VALUES (x'%s', x'%s', 'movie', x'%s', 'a', 'A', 'a', "
               "'auto', 1, 1, 1, 0)",
               hex(item), hex(lib), hex(item)));
  {
    std::lock_guard lock(mu_);
    visible_ = {lib};
  }
  auto share = [&](const std::string& level) {
    std::vector<Grant> grants;
    if (!level.empty()) grants.push_back({"library", lib, level});
    ASSERT_TRUE(store_->PutGrants(ctx_, link_.id, grants, kT0));
  };
  // Starts from the stored link and not from link_, so changes of earlier calls stay in force when
  // one field is altered.
  auto update = [&](std::function<void(Link&)> f) {
    Link l = store_->Link(ctx_, link_.id).value();
    f(l);
    ASSERT_TRUE(store_->UpdateLink(ctx_, l, kT0));
  };
  const std::string sessions = "/api/v1/federation/peer/playback/sessions";
  // The capabilities travel as the Base64 of their JSON text. A null client leaves the field out,
  // as a peer that declares nothing would.
  auto play = [&](const nlohmann::json& client) {
    nlohmann::json body = {{"item", id::Encode("itm", item)}, {"start_position_ms", 1500}};
    if (!client.is_null()) body["client"] = EncodeBase64(client.dump());
    return Serve("POST", sessions, body.dump());
  };

  struct Refusal {
    std::string name, level, body;
    int status;
    std::string code;
  };
  const std::string good = nlohmann::json{{"item", id::Encode("itm", item)}}.dump();
  // The malformed bodies are sent at play, a level that allows playback, so the share cannot be
  // what refuses them.
  const std::vector<Refusal> refusals = {
      {"not shared", "", good, 403, "not_shared"},
      {"shared at view", "view", good, 403, "federation_play_denied"},
      {"not JSON", "play", "{", 422, "validation_failed"},
      {"an id of another kind", "play", nlohmann::json{{"item", id::Encode("fil", item)}}.dump(), 404, "not_found"},
      {"capabilities not Base64", "play", nlohmann::json{{"item", id::Encode("itm", item)}, {"client", "!"}}.dump(),
       422, "validation_failed"},
      {"capabilities not a record", "play",
       nlohmann::json{{"item", id::Encode("itm", item)}, {"client", EncodeBase64("[1]")}}.dump(), 422,
       "validation_failed"},
  };
  for (const Refusal& r : refusals) {
    share(r.level);
    Answer a = Serve("POST", sessions, r.body);
    EXPECT_EQ(a.status, r.status) << r.name << " " << a.body;
    EXPECT_EQ(CodeOf(a), r.code) << r.name;
    EXPECT_TRUE(SignedByServer(a)) << r.name;
  }
  EXPECT_TRUE(playback_->started.empty());

  // The link's rate cap, shared by its streams: with one running, half of it.
  share("play");
  struct Cap {
    int max_mbps;
    int running;
    int64_t declared, expected;
  };
  // The cap is split over the running streams and the new one: 20 Mbit/s with one running is
  // 20,000,000 / 2 = 10,000,000. A lower declared rate wins, so 8,000,000 stays, while 30,000,000
  // comes down to 10,000,000. A link cap of 0 means none: the declared rate passes as it is, and 0
  // is left when nothing was declared.
  const std::vector<Cap> caps = {
      {20, 1, 0, 10'000'000}, {20, 1, 8'000'000, 8'000'000}, {20, 1, 30'000'000, 10'000'000},
      {20, 0, 0, 20'000'000}, {0, 1, 8'000'000, 8'000'000},  {0, 0, 0, 0},
  };
  for (const Cap& c : caps) {
    update([&](Link& l) {
      l.max_mbps = c.max_mbps;
      l.max_streams = 5;
    });
    {
      std::lock_guard lock(playback_->mu);
      // Sessions of the round before, among them the one play opened, are ended here; otherwise
      // they would count as running and shrink the next share.
      playback_->live.clear();
    }
    std::vector<id::ID> running;
    for (int i = 0; i < c.running; ++i) {
      running.push_back(id::New());
      std::lock_guard lock(playback_->mu);
      playback_->live.insert(running.back());
    }
    // Both sides must know a session before it counts: the playback double as live, and the
    // service as belonging to this link.
    for (const id::ID& sid : running) svc_->AddPeerSession(sid, link_.id, owner_);
    Answer a = play(c.declared ? nlohmann::json{{"Profile", "web-chromium"}, {"MaxBitrate", c.declared}}
                               : nlohmann::json(nullptr));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(playback_->started.back().client.max_bitrate, c.expected)
        << c.max_mbps << " Mbit/s, " << c.running << " running, " << c.declared << " declared";
  }
  EXPECT_EQ(playback_->started.back().start_position_ms, 1500);
  EXPECT_EQ(playback_->started.back().item_id, item);
  EXPECT_FALSE(playback_->started.back().subtitle_track_id);

  // Every place taken; then conversion switched off: a converting plan is refused before any
  // session exists, a direct one opens.
  update([](Link& l) { l.max_streams = 1; });
  EXPECT_EQ(CodeOf(play(nullptr)), "too_many_streams");
  update([](Link& l) {
    l.max_streams = 20;
    l.transcode = false;
  });
  // With conversion off only the mode "transcode" is refused; "remux", set a few lines below,
  // still opens. The plan comes from Preview, so the refusal leaves started as it was.
  playback_->plan_mode = "transcode";
  const size_t before = playback_->started.size();
  EXPECT_EQ(CodeOf(play(nullptr)), "transcode_not_allowed");
  EXPECT_EQ(playback_->started.size(), before);
  playback_->plan_mode = "remux";
  Answer opened = play(nullptr);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_TRUE(SignedByServer(opened));
  nlohmann::json answer = nlohmann::json::parse(opened.body);
  EXPECT_EQ(answer["duration_ms"], 6000);
  // Both values come from the double's SessionState, which fills them because the plan is no
  // direct play.
  EXPECT_EQ(answer["conversion"]["offset_ms"], 90'500);
  EXPECT_EQ(answer["conversion"]["known"], true);
  // The plan travels as the Base64 of its JSON text and has to be decoded before it can be read.
  const auto plan_bytes = DecodeBase64(answer["plan"].get<std::string>()).value();
  EXPECT_EQ(nlohmann::json::parse(plan_bytes.begin(), plan_bytes.end())["mode"], "remux");
  const std::string session = sessions + "/" + answer["session"].get<std::string>();

  // Only the link that opened the session reaches it.
  Link other = Seed(3);
  // Another link gets the same not_found as for a session that does not exist, so the answer does
  // not tell it that the session is there.
  EXPECT_EQ(CodeOf(Serve("GET", session, "", other, 3)), "not_found");
  EXPECT_EQ(CodeOf(Serve("GET", sessions + "/" + id::Encode("ses", id::New()), "")), "not_found");
  EXPECT_EQ(CodeOf(Serve("GET", sessions + "/itm_x", "")), "not_found");
  EXPECT_EQ(Serve("GET", session, "").status, 200);

  // Heartbeats: an unknown state counts as playing; a bad one is refused.
  Answer beat = Serve("PUT", session + "/heartbeat", R"({"position_ms": 2000, "state": "stopped", "seq": 4})");
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(nlohmann::json::parse(beat.body)["position_ms"], 2000);
  EXPECT_EQ(playback_->states, std::vector<std::string>{"playing"});
  // This one has neither a position nor a sequence number. It is refused, where the unknown state
  // above was merely read as playing.
  EXPECT_EQ(CodeOf(Serve("PUT", session + "/heartbeat", R"({"state": "paused"})")), "validation_failed");
  EXPECT_EQ(CodeOf(Serve("POST", session + "/seek", R"({"position_ms": "x"})")), "validation_failed");

  // Subtitles, unsigned, from an offset read leniently.
  for (const auto& [query, offset] : std::vector<std::pair<std::string, int64_t>>{
           {"?offset_ms=-5", 0}, {"?offset_ms=x", 0}, {"", 0}, {"?offset_ms=2500", 2500},
           {"?offset_ms=99999999999999999999", INT64_MAX}}) {
    Answer sub = Serve("GET", session + "/subtitles/s2.vtt" + query, "");
    ASSERT_EQ(sub.status, 200) << sub.body;
    EXPECT_EQ(playback_->offsets.back(), offset) << query;
    EXPECT_EQ(sub.header.Get("X-Subtitles-Complete"), "false");
    EXPECT_EQ(sub.header.Get("Content-Type"), "text/vtt; charset=utf-8");
  }

  // Shared at view now: the next request stops the session; then it is unknown.
  share("view");
  Answer lowered = Serve("PUT", session + "/heartbeat", R"({"position_ms": 2000, "state": "paused", "seq": 5})");
  EXPECT_EQ(CodeOf(lowered), "not_shared");
  // The refused heartbeat also ended the session in the playback service, so the peer cannot go on
  // with its other routes.
  EXPECT_EQ(playback_->stopped.size(), 1u);
  EXPECT_EQ(CodeOf(Serve("GET", session + "/subtitles/s2.vtt", "")), "not_found");

  // The end of a session always answers ok once the session is found, then it is unknown.
  share("play");
  Answer again = play(nullptr);
  ASSERT_EQ(again.status, 200);
  const std::string second = sessions + "/" + nlohmann::json::parse(again.body)["session"].get<std::string>();
  Answer stop = Serve("DELETE", second, "");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(nlohmann::json::parse(stop.body), nlohmann::json({{"ok", true}}));
  EXPECT_TRUE(SignedByServer(stop));
  EXPECT_EQ(CodeOf(Serve("DELETE", second, "")), "not_found");
}

TEST_F(InFlight, AnswersStopWhenTheOwnersRightsChange) {
  Running first, undo;
  Start(first, "POST", kChanged, link_, 2);
  Start(undo, "DELETE", kUndo, link_, 2);  // the peer undoing the link: not under the owner's rights
  // CheckRights returns how many answers it stopped. It compares the rights each answer started
  // under with those of now, so with nothing changed it stops none.
  EXPECT_EQ(svc_->CheckRights(ctx_), 0);  // an unchanged owner
  {
    std::lock_guard lock(mu_);
    visible_.push_back(id::New());  // one more library seen
  }
  // Any change of the rights counts, even a gain: the owner sees one more library and the answer
  // is still stopped. The undo request is left running, so the count is 1 and not 2.
  EXPECT_EQ(svc_->CheckRights(ctx_), 1);
  first.Join();
  EXPECT_TRUE(first.cut);
  // Not only was the context ended, the late write failed as well: nothing more goes out once an
  // answer is cut.
  EXPECT_FALSE(first.wrote_after);
  EXPECT_NE(log_.str().find("federation: the rights of a link's owner changed, what was being sent stops"),
            std::string::npos);
  EXPECT_NE(log_.str().find("\"answers\":1"), std::string::npos);

  Running second;
  Start(second, "POST", kChanged, link_, 2);  // under the new rights
  // This answer began after the change, so the new rights are its starting point and it goes on.
  EXPECT_EQ(svc_->CheckRights(ctx_), 0);
  {
    std::lock_guard lock(mu_);
    visible_.pop_back();  // one library fewer
  }
  EXPECT_EQ(svc_->CheckRights(ctx_), 1);
  second.Join();
  EXPECT_TRUE(second.cut);

  Running third;
  Start(third, "POST", kChanged, link_, 2);
  accounts_->disabled = true;
  EXPECT_EQ(svc_->CheckRights(ctx_), 1);
  third.Join();
  EXPECT_TRUE(third.cut);
  // Still running after three rounds of changes, the disabled account included.
  EXPECT_FALSE(undo.cut);

  // A link gone from the store: every answer on it stops, the undo one too.
  accounts_->disabled = false;
  Running fourth;
  Start(fourth, "POST", kChanged, link_, 2);
  ASSERT_TRUE(store_->DeleteLink(ctx_, link_.id));
  // The two are the fourth answer and the undo request from the start of the test.
  EXPECT_EQ(svc_->CheckRights(ctx_), 2);
  fourth.Join();
  undo.Join();
  EXPECT_TRUE(fourth.cut);
  EXPECT_TRUE(undo.cut);
  EXPECT_EQ(svc_->CheckRights(ctx_), 0);  // nothing left in flight
}

TEST_F(InFlight, ALinkThatStopsCutsItsAnswers) {
  identity::Principal admin;
  admin.account_id = owner_;
  admin.role = "admin";
  Running on_suspended;
  Start(on_suspended, "POST", kChanged, link_, 2);
  LinkChange relabel;
  relabel.label = "Chez Bob et Alice";
  // A change of the label alone passes through the same Update as a suspension but leaves the
  // answers running.
  ASSERT_TRUE(svc_->Update(ctx_, admin, link_.id, relabel));
  EXPECT_FALSE(on_suspended.cut);  // still active
  LinkChange suspend;
  suspend.suspended = true;
  ASSERT_TRUE(svc_->Update(ctx_, admin, link_.id, suspend));
  // Returns soon only if the suspension ended the answer; otherwise it waits out the 30 seconds,
  // and cut is false.
  on_suspended.Join();
  EXPECT_TRUE(on_suspended.cut);

  Link other = Seed(3);
  Running on_deleted;
  Start(on_deleted, "POST", kChanged, other, 3);
  ASSERT_TRUE(svc_->Delete(ctx_, admin, other.id));
  on_deleted.Join();
  EXPECT_TRUE(on_deleted.cut);
}

TEST_F(InFlight, SharesThatGiveLessStopWhatIsBeingSent) {
  const id::ID lib = visible_[0];
  // Goes through the service and not straight to the store, because it is the service that
  // compares the old shares with the new and stops answers. The library has to be one the owner
  // sees.
  ASSERT_TRUE(svc_->PutGrants(ctx_, OwnerOf(), link_.id, {{"library", lib, "play"}}));
  Running raised;
  Start(raised, "POST", kChanged, link_, 2);
  ASSERT_TRUE(svc_->PutGrants(ctx_, OwnerOf(), link_.id, {{"library", lib, "copy"}}));
  EXPECT_FALSE(raised.cut);
  // From copy to view gives less, so the answer ends. The step from play to copy above gave more
  // and left it alone.
  ASSERT_TRUE(svc_->PutGrants(ctx_, OwnerOf(), link_.id, {{"library", lib, "view"}}));
  raised.Join();
  EXPECT_TRUE(raised.cut);
}

TEST_F(InFlight, ALinkThatStopsEndsItsSessions) {
  const id::ID s1 = id::New(), s2 = id::New();
  playback_->live = {s1, s2};
  Link other = Seed(3);
  svc_->AddPeerSession(s1, link_.id, owner_);
  svc_->AddPeerSession(s2, other.id, owner_);
  LinkChange suspend;
  suspend.suspended = true;
  ASSERT_TRUE(svc_->Update(ctx_, OwnerOf(), link_.id, suspend));
  // Only the session of the suspended link was stopped; the one on the other link goes on until
  // that link is deleted.
  EXPECT_EQ(playback_->stopped, std::vector<id::ID>{s1});
  EXPECT_EQ(playback_->asked_as, id::Encode("lnk", link_.id));  // stopped as the owner acting for the link
  ASSERT_TRUE(svc_->Delete(ctx_, OwnerOf(), other.id));
  EXPECT_EQ(playback_->stopped, (std::vector<id::ID>{s1, s2}));
}

// Records the size of every write.
class Sink final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h_; }
  void WriteHeader(int) override {}
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    total += data.size();
    largest = std::max(largest, data.size());
    return Ok();
  }
  std::mutex mu;
  size_t total = 0, largest = 0;

 private:
  http::Header h_;
};

TEST_F(InFlight, PacingSharesTheLinksCap) {
  // A clock that moves only by the waits: each wait ends at the slot its thread booked.
  std::mutex cm;
  Time clock = kT0;
  // The time this thread last read, one value per thread. A wait counts from it, so the time
  // another thread reads or adds meanwhile does not move the end of this wait.
  static thread_local Time read_at;
  auto svc = Make([&](Options& o) {
    o.clock = [&] {
      std::lock_guard lock(cm);
      return read_at = clock;
    };
    o.sleep = [&](const Context&, Duration d) {
      std::lock_guard lock(cm);
      // The later of the two, because another thread may have waited past this slot already and
      // the clock must not run backwards.
      clock = std::max(clock, read_at + d);
      return true;
    };
  });
  http::Request r;
  r.ctx = ctx_;
  Link capped = link_;
  capped.max_mbps = 8;  // 1,000,000 bytes a second

  Sink one;
  PacedAnswer alone = svc->Paced(one, r, capped);
  ASSERT_TRUE(alone.paced());
  ASSERT_TRUE(alone.writer().Write(std::string(10'000'000, 'x')));
  EXPECT_EQ(one.total, 10'000'000u);
  EXPECT_EQ(one.largest, kPacedChunk);
  // Ten seconds, less the quarter of a second an idle link may bank.
  EXPECT_EQ(clock - kT0, milliseconds(9'750));

  // Two answers at once share the rate: twenty seconds for both.
  const Time start = clock;
  Sink a, b;
  // Both answers are for the same link and so draw on one rate, not one each.
  PacedAnswer pa = svc->Paced(a, r, capped), pb = svc->Paced(b, r, capped);
  std::thread ta([&] { EXPECT_TRUE(pa.writer().Write(std::string(10'000'000, 'a'))); });
  std::thread tb([&] { EXPECT_TRUE(pb.writer().Write(std::string(10'000'000, 'b'))); });
  ta.join();
  tb.join();
  // Together 20,000,000 bytes at 1,000,000 a second. Nothing is taken off this time: the first
  // write used up what was banked, and the clock has not moved since.
  EXPECT_EQ(clock - start, seconds(20));
  EXPECT_LE(std::max(a.largest, b.largest), kPacedChunk);

  // A file goes through the pacer in the same slices, never to the transport whole.
  std::string path = tmp_.Join("film.bin");
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(100'000, 'f');
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Sink file;
  PacedAnswer pf = svc->Paced(file, r, capped);
  EXPECT_EQ(pf.writer().SendFile(fd, 0, 100'000).value(), 100'000);
  ::close(fd);
  EXPECT_EQ(file.total, 100'000u);
  EXPECT_LE(file.largest, kPacedChunk);

  Link uncapped = link_;
  uncapped.max_mbps = 0;
  Sink plain;
  PacedAnswer unpaced = svc->Paced(plain, r, uncapped);
  EXPECT_FALSE(unpaced.paced());
  // Without a cap the answer's own writer is handed back, with no wrapper around it.
  EXPECT_EQ(&unpaced.writer(), &plain);
}

TEST_F(InFlight, AClientGoneDuringAPacedWaitEndsTheWrite) {
  // Waits that end only with the request: a write that had to wait returns because the
  // client went away, never because the delay passed.
  auto svc = Make([&](Options& o) {
    // The clock stands still, so no capacity builds up and a write cannot get through by time
    // passing.
    o.clock = [] { return kT0; };
    o.sleep = [](const Context& c, Duration) {
      c.Wait();
      // False says the wait was cut short, where the sleep of the pacing test returns true for one
      // that ran its course.
      return false;
    };
  });
  auto [req_ctx, cancel] = WithCancel(ctx_);
  http::Request r;
  r.ctx = req_ctx;
  Link capped = link_;
  capped.max_mbps = 1;
  Sink sink;
  PacedAnswer pa = svc->Paced(sink, r, capped);
  Status st;
  // At 1 Mbit/s, or 125,000 bytes a second, the quarter second an idle link may bank is 31,250
  // bytes. A write of 1,000,000 therefore has to wait, whether the cancel comes before it or
  // during it.
  std::thread t([&] { st = pa.writer().Write(std::string(1'000'000, 'x')); });
  cancel();
  // The thread writes st, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_LT(sink.total, 1'000'000u);
}

}  // namespace
}  // namespace quillmere::federation
