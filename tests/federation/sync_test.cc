// The reading side of sharing: catalogue pages written into federated libraries (the store's
// import, hostile pages included), and the sync that reads them from a test peer signing
// as the linked server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <functional>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "base/url.h"
#include "federation/catalog.h"
#include "federation/peer.h"
#include "federation/remote.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "keys.h"
#include "previews.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"

namespace quillmere::federation {
namespace {

using nlohmann::json;
using testkeys::KeyOf;
using testkeys::PubOf;

const Time kT0 = FromUnixMilli(1'790'000'000'000);

// Ids of the linked server: n in the last two bytes.
id::ID Rid(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[13] = static_cast<uint8_t>(n >> 16);
  return id::ID(b);
}
std::string Lib(int n) { return id::Encode("lib", Rid(n)); }
std::string Itm(int n) { return id::Encode("itm", Rid(n)); }
std::string Fil(int n) { return id::Encode("fil", Rid(n)); }
std::string Art(int n) { return id::Encode("art", Rid(n)); }
std::string Hex(const id::ID& i) { return Sprintf("%x", i.Bytes()); }

constexpr int kFilms = 1, kSeries = 2, kOther = 3;
constexpr int kAmelie = 10, kHeat = 11, kKaamelott = 20, kLivre1 = 21, kEp1 = 22, kEp2 = 23;

json Library(int n, std::string kind, std::string level, std::string name) {
  return {{"id", Lib(n)}, {"name", std::move(name)}, {"kind", std::move(kind)}, {"level", std::move(level)}};
}

json File(int n) {
  return {{"id", Fil(n)},
          {"size", 1000 + n},
          {"mtime", 5},
          {"container", "matroska"},
          {"duration_ms", 60000},
          {"bit_rate", 800000},
          {"streams",
           {{{"index", 0}, {"kind", "video"}, {"codec", "h264"}, {"width", 1920}, {"height", 1080}},
            {{"index", 1}, {"kind", "audio"}, {"codec", "aac"}, {"channels", 2}, {"default", true}}}},
          {"chapters", {{{"start_ms", 0}, {"end_ms", 30000}, {"title", "Début"}}}},
          {"markers", {{{"kind", "credits"}, {"start_ms", 50000}, {"end_ms", 60000}}}}};
}

json Item(int n, int lib, std::string kind, std::string title, int parent = 0, int index = 0) {
  json j = {{"id", Itm(n)},      {"library", Lib(lib)},  {"kind", std::move(kind)}, {"title", std::move(title)},
            {"sort_title", ""}, {"age_min", nullptr}, {"genres", json::array()}, {"added_at", 7},
            {"level", "play"}};
  if (parent != 0) j["parent"] = Itm(parent);
  if (index != 0) j["index"] = index;
  return j;
}

// The household's catalogue as the linked server shares it: Amélie (a file, ids, a poster)
// and Heat in Films; Kaamelott with one season of two episodes in Séries.
json BasePage() {
  json amelie = Item(kAmelie, kFilms, "movie", "Amélie");
  amelie["year"] = 2001;
  amelie["synopsis"] = "Une serveuse de Montmartre.";
  amelie["genres"] = {"Comédie", "Romance"};
  amelie["ids"] = {{"tmdb", "194"}, {"imdb", "tt0211915"}};
  amelie["artwork"] = {{{"id", Art(1)}, {"kind", "poster"}}};
  amelie["files"] = {File(100)};
  json heat = Item(kHeat, kFilms, "movie", "Heat");
  heat["files"] = {File(101)};
  json ep1 = Item(kEp1, kSeries, "episode", "Heat", kLivre1, 1);
  ep1["files"] = {File(102)};
  json ep2 = Item(kEp2, kSeries, "episode", "Les Tartes aux myrtilles", kLivre1, 2);
  ep2["files"] = {File(103)};
  return {{"version", 1},
          {"libraries", {Library(kFilms, "movies", "play", "Films"), Library(kSeries, "series", "view", "Séries")}},
          {"items",
           {amelie, heat, Item(kKaamelott, kSeries, "series", "Kaamelott"), Item(kLivre1, kSeries, "season", "Livre I",
                                                                                  kKaamelott, 1),
            ep1, ep2}},
          {"page", 0},
          {"pages", 1},
          {"name", "Chez Alice"}};
}

class OneOwner final : public Accounts {
 public:
  std::string DisplayName(const Context&, const id::ID&) override { return "Zoé"; }
  Result<std::vector<Member>> Household(const Context&) override { return std::vector<Member>{}; }
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID& a) override {
    identity::Principal p;
    p.account_id = a;
    p.role = "admin";
    return std::optional<identity::Principal>(p);
  }
};

class Importing : public ::testing::Test {
 protected:
  void SetUp() override { Fresh("quillmere"); }
  void TearDown() override { (void)db_->Close(); }

  // A new database of its own, with the owner and the link.
  void Fresh(const std::string& name) {
    if (db_) (void)db_->Close();
    db_ = testing::OpenMigrated(ctx_, tmp_.Join(name + ".db"));
    owner_.account_id = id::New();
    owner_.role = "admin";
    ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), owner_.account_id.Bytes(), "admin"));
    store_ = sqlstore::New(*db_);
    link_.id = id::New();
    link_.account_id = owner_.account_id;
    link_.peer_key = PubOf(KeyOf(2));
    link_.peer_link_id = id::New();
    link_.peer_name = "Quillmere";
    link_.created_at = kT0;
    ASSERT_TRUE(store_->CreateLink(ctx_, link_));
  }
  std::string LinkHex() { return One("SELECT lower(hex(id)) FROM federation_links"); }

  // Imports one page (a whole sync when last and no state is given).
  Status Import(const json& page, bool last = true, ImportState* state = nullptr, Time at = kT0) {
    Result<Catalog> c = CatalogFromJSON(page);
    if (!c) return Fail(c.error());
    ImportState own;
    return store_->ImportPage(ctx_, link_, *c, at, state ? *state : own, last);
  }

  // The first row's columns joined by "|" (NULL as "NULL", blobs as hex), or "<none>".
  std::string One(const std::string& sql) {
    auto rows = db_->Reader().QueryContext(ctx_, sql);
    if (!rows) return "error: " + rows.error().Message();
    auto more = rows->Next();
    if (!more || !*more) return "<none>";
    std::string out;
    for (int i = 0; i < rows->ColumnCount(); i++) {
      sqlitedb::Value v;
      (void)rows->ScanColumn(i, v);
      if (i > 0) out += "|";
      if (std::holds_alternative<std::monostate>(v)) out += "NULL";
      if (auto* n = std::get_if<int64_t>(&v)) out += std::to_string(*n);
      if (auto* d = std::get_if<double>(&v)) out += Sprintf("%v", *d);
      if (auto* s = std::get_if<std::string>(&v)) out += *s;
      if (auto* b = std::get_if<sqlitedb::Bytes>(&v)) {
        for (uint8_t x : *b) out += Sprintf("%02x", x);
      }
    }
    (void)rows->Close();
    return out;
  }
  static std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  int64_t Count(const std::string& sql) { return std::stoll(One("SELECT count(*) FROM (" + sql + ")")); }
  // The local id of a received item, as hex ("<none>" when it has none).
  std::string Local(int n, std::string kind = "item") {
    return One(Sprintf("SELECT hex(local_id) FROM federation_ids WHERE kind = '%s' AND remote_id = x'%032x'", kind,
                       n));
  }
  std::string ItemWhere(int n, const std::string& columns) {
    return One("SELECT " + columns + " FROM media_items WHERE hex(id) = '" + Local(n) + "'");
  }
  int64_t Titled(const std::string& title) { return Count("SELECT 1 FROM media_items WHERE title = '" + title + "'"); }
  int64_t SearchRows() {
    return Count("SELECT 1 FROM search_keys") + Count("SELECT 1 FROM search_words") +
           Count("SELECT 1 FROM search_trigrams");
  }

  Context ctx_;
  testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  identity::Principal owner_;
  Link link_;
};

TEST_F(Importing, APageBecomesFederatedLibraries) {
  ASSERT_TRUE(Import(BasePage()));
  // Three rows per library, named after the new id locally and as received in its own row.
  EXPECT_EQ(Count("SELECT 1 FROM libraries WHERE name = 'federation ' || lower(hex(id))"), 2);
  EXPECT_EQ(One("SELECT fl.name, fl.level, l.kind, s.root_path, s.state, s.filesystem FROM federation_libraries fl "
                "JOIN libraries l ON l.id = fl.library_id JOIN library_sources s ON s.library_id = l.id "
                "WHERE fl.name = 'Films'"),
            Sprintf("Films|play|movies|federation:%s:%032x|online|federation", LinkHex(), kFilms));
  EXPECT_EQ(Count("SELECT 1 FROM media_items"), 6);
  EXPECT_EQ(ItemWhere(kAmelie, "kind, title, sort_title, year, synopsis, genres, match_state, added_at, match_key"),
            Sprintf("movie|Amélie|amélie|2001|Une serveuse de Montmartre.|[\"Comédie\",\"Romance\"]|auto|7|"
                    "federation:%032x",
                    kAmelie));
  EXPECT_EQ(ItemWhere(kEp2, "kind, index_number, match_key, hex(root_id) = '" + Local(kKaamelott) + "'"),
            "episode|2||1");
  EXPECT_EQ(One("SELECT group_concat(provider || '=' || external_id, ',') FROM (SELECT * FROM external_ids ORDER BY "
                "provider)"),
            "imdb=tt0211915,tmdb=194");
  EXPECT_EQ(One("SELECT kind, source, remote_path FROM artwork_assets"),
            Sprintf("poster|federation|/%s/%032x", LinkHex(), 1));
  // Files with their analysis, streams, chapters and markers, not queued for analysis.
  EXPECT_EQ(Count("SELECT 1 FROM media_files WHERE presence = 'present' AND analysis_version = 6 AND "
                  "identify_state = 'linked' AND version_id IS NOT NULL"),
            4);
  EXPECT_EQ(One(Sprintf("SELECT f.rel_path, f.size_bytes, a.container, a.engine, a.duration_ms FROM media_files f "
                        "JOIN media_analyses a ON a.file_id = f.id WHERE hex(f.id) = '%s'",
                        Local(100, "file"))),
            Sprintf("%032x|1100|matroska|federation|60000", 100));
  EXPECT_EQ(Count("SELECT 1 FROM media_streams"), 8);
  EXPECT_EQ(Count("SELECT 1 FROM media_chapters"), 4);
  EXPECT_EQ(Count("SELECT 1 FROM media_markers"), 4);
  // Films and series are searched, seasons and episodes not.
  EXPECT_EQ(Count("SELECT 1 FROM search_words WHERE search_words MATCH 'amelie'"), 1);
  EXPECT_EQ(Count("SELECT 1 FROM search_keys"), 3);
  EXPECT_EQ(Count("SELECT 1 FROM federation_ids WHERE kind = 'item' AND length(digest) = 16 AND level = 'play'"), 6);

  // The same page again writes nothing.
  const std::string before = One("SELECT max(updated_at), count(*) FROM media_items") + "/" +
                             One("SELECT max(updated_at) FROM media_files") + "/" +
                             One("SELECT max(analyzed_at) FROM media_analyses");
  ASSERT_TRUE(Import(BasePage(), true, nullptr, kT0 + std::chrono::hours(1)));
  EXPECT_EQ(One("SELECT max(updated_at), count(*) FROM media_items") + "/" +
                One("SELECT max(updated_at) FROM media_files") + "/" +
                One("SELECT max(analyzed_at) FROM media_analyses"),
            before);

  // A changed synopsis rewrites the item in place, with its search rows.
  json changed = BasePage();
  changed["items"][0]["synopsis"] = "Autre résumé.";
  changed["items"][0]["title"] = "Le Fabuleux Destin d'Amélie Poulain";
  const std::string id_before = Local(kAmelie);
  ASSERT_TRUE(Import(changed, true, nullptr, kT0 + std::chrono::hours(2)));
  EXPECT_EQ(Local(kAmelie), id_before);
  EXPECT_EQ(ItemWhere(kAmelie, "synopsis, updated_at"),
            "Autre résumé.|" + std::to_string(UnixMilli(kT0 + std::chrono::hours(2))));
  EXPECT_EQ(Count("SELECT 1 FROM search_words WHERE search_words MATCH 'fabuleux'"), 1);
  EXPECT_EQ(Count("SELECT 1 FROM search_words"), 3);
}

// Entries that fail the checks are passed over, texts and numbers cleaned; the rest of the
// page is written.
TEST_F(Importing, HostilePagesArePassedOverEntryByEntry) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string query, want;
  };
  auto films = [](json& p) -> json& { return p["items"][0]; };
  const std::string invalid_utf8 = std::string("Am\xC3\xA9lie \xFF\xFE", 10);
  const std::vector<Case> cases = {
      {"an episode before its season",
       [](json& p) { std::swap(p["items"][3], p["items"][4]); },
       "SELECT count(*) FROM media_items WHERE kind = 'episode'", "1"},
      {"an episode whose season is in another library",
       [](json& p) { p["items"][4]["library"] = Lib(kFilms); },
       "SELECT count(*) FROM media_items WHERE kind = 'episode'", "1"},
      {"a season without index",
       [](json& p) { p["items"][3].erase("index"); },
       "SELECT count(*) FROM media_items WHERE kind IN ('season', 'episode')", "0"},
      {"an episode straight under its series",
       [](json& p) { p["items"][4]["parent"] = Itm(kKaamelott); },
       "SELECT count(*) FROM media_items WHERE kind = 'episode'", "1"},
      {"a library at none",
       [](json& p) { p["libraries"][1]["level"] = "none"; },
       "SELECT count(*) FROM media_items", "2"},
      {"a library of another kind", [](json& p) { p["libraries"][1]["kind"] = "music"; },
       "SELECT count(*) FROM libraries", "1"},
      {"a title empty once cleaned", [&](json& p) { films(p)["title"] = " \t "; },
       "SELECT count(*) FROM media_items WHERE kind = 'movie'", "1"},
      {"a title that is not text", [&](json& p) { films(p)["title"] = 12; },
       "SELECT count(*) FROM media_items WHERE kind = 'movie'", "1"},
      {"an item id of another kind", [&](json& p) { films(p)["id"] = Lib(kAmelie); },
       "SELECT count(*) FROM media_items WHERE kind = 'movie'", "1"},
      {"years and ages out of range", [&](json& p) {
         films(p)["year"] = 1850;
         films(p)["age_min"] = 13;
       },
       "SELECT coalesce(year, 'none'), coalesce(age_min, 'none') FROM media_items WHERE title = 'Amélie'",
       "none|none"},
      {"invalid UTF-8", [&](json& p) { films(p)["title"] = invalid_utf8; },
       "SELECT title FROM media_items WHERE kind = 'movie' ORDER BY title LIMIT 1", "Amélie"},
      {"oversized texts", [&](json& p) {
         films(p)["title"] = std::string(1000, 'a');
         films(p)["synopsis"] = std::string(10000, 's');
         films(p)["genres"] = json::array();
         for (int i = 0; i < 30; ++i) films(p)["genres"].push_back(std::string(100, 'g'));
       },
       "SELECT length(title), length(synopsis), json_array_length(genres), length(genres ->> 0) FROM media_items "
       "WHERE title LIKE 'aaa%'",
       "300|8000|20|64"},
      {"ten files, the second with 129 streams", [&](json& p) {
         films(p)["files"] = json::array();
         for (int i = 0; i < 10; ++i) films(p)["files"].push_back(File(200 + i));
         for (int i = 2; i < 129; ++i) films(p)["files"][1]["streams"].push_back({{"index", i}, {"kind", "data"}});
       },
       "SELECT count(*) FROM media_files", "10"},  // 7 of Amélie's, and the other three titles' three
      {"a file with a negative size or another id", [&](json& p) {
         films(p)["files"] = {File(200), File(201)};
         films(p)["files"][0]["size"] = -1;
         films(p)["files"][1]["id"] = Art(201);
       },
       "SELECT count(*) FROM media_files", "3"},
      {"streams, chapters and markers out of range", [&](json& p) {
         json& f = films(p)["files"][0];
         f["streams"] = {{{"index", -1}, {"kind", "video"}},
                         {{"index", 0}, {"kind", "hologram"}},
                         {{"index", 1}, {"kind", "audio"}, {"width", -5}, {"hdr", "hdr11"}, {"title", std::string(300, 't')}},
                         {{"index", 1}, {"kind", "video"}}};
         f["chapters"] = {{{"start_ms", -1}, {"end_ms", 5}}, {{"start_ms", 9}, {"end_ms", 3}}, {{"start_ms", 1}, {"end_ms", 2}}};
         f["markers"] = {{{"kind", "intro"}, {"start_ms", 5}, {"end_ms", 5}},
                         {{"kind", "intro"}, {"start_ms", 0}, {"end_ms", 5}},
                         {{"kind", "intro"}, {"start_ms", 0}, {"end_ms", 9}},
                         {{"kind", "opening"}, {"start_ms", 0}, {"end_ms", 9}}};
       },
       "SELECT (SELECT group_concat(stream_index || kind || width || hdr || length(title)) FROM media_streams s "
       "JOIN media_files f ON f.id = s.file_id WHERE f.size_bytes = 1100), "
       "(SELECT group_concat(position) FROM media_chapters c JOIN media_files f ON f.id = c.file_id "
       "WHERE f.size_bytes = 1100), "
       "(SELECT group_concat(kind || end_ms) FROM media_markers m JOIN media_files f ON f.id = m.file_id "
       "WHERE f.size_bytes = 1100)",
       "1audio0200|2|intro5"},
      {"two posters, a banner and a bad picture id", [&](json& p) {
         films(p)["artwork"] = {{{"id", Art(1)}, {"kind", "poster"}}, {{"id", Art(2)}, {"kind", "poster"}},
                                {{"id", Art(3)}, {"kind", "banner"}}, {{"id", Itm(4)}, {"kind", "logo"}}};
       },
       "SELECT count(*), group_concat(substr(remote_path, -2)) FROM artwork_assets", "1|01"},
      {"external ids of unknown providers or too long", [&](json& p) {
         films(p)["ids"] = {{"tmdb", "194"}, {"allocine", "12"}, {"imdb", std::string(33, '1')}, {"tvdb", ""}};
       },
       "SELECT group_concat(provider) FROM external_ids", "tmdb"},
      {"fields of the wrong types", [&](json& p) {
         films(p)["genres"] = "Comédie";
         films(p)["ids"] = json::array({"tmdb"});
         films(p)["files"] = {{{"id", Fil(100)}, {"size", "big"}, {"streams", "none"}}};
         films(p)["artwork"] = {"poster"};
         films(p)["index"] = 1.5;
       },
       "SELECT i.genres, (SELECT count(*) FROM media_files), (SELECT count(*) FROM external_ids) FROM media_items i "
       "WHERE i.title = 'Amélie'",
       "[]|4|0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Fresh("case" + std::to_string(n++));
    json page = BasePage();
    c.change(page);
    Status st = Import(page);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(One(c.query), c.want) << c.name;
    EXPECT_EQ(Count("SELECT 1 FROM media_items WHERE title = 'Heat' AND kind = 'movie'"), 1) << c.name;
  }
  // A page that does not carry its lists is refused whole, never read as "nothing shared".
  for (const char* bad : {R"({"items": []})", R"({"libraries": [], "items": {}})", "[]", "null"}) {
    Result<Catalog> c = CatalogFromJSON(json::parse(bad));
    ASSERT_FALSE(c) << bad;
    EXPECT_TRUE(Is(c.error(), kErrPeerRefused)) << bad;
  }
}

TEST_F(Importing, OnlyTheLastPageOfACompleteReadRemoves) {
  ASSERT_TRUE(Import(BasePage()));
  json lost = BasePage();
  lost["items"].erase(lost["items"].begin() + 2, lost["items"].end());  // the series is no longer shared
  lost["pages"] = 2;
  ImportState state;
  ASSERT_TRUE(Import(lost, false, &state));
  EXPECT_EQ(Titled("Kaamelott"), 1);  // a read that stops here removes nothing
  json last = BasePage();
  last["items"] = json::array();
  last["page"] = 1;
  ASSERT_TRUE(Import(last, true, &state));
  EXPECT_EQ(Titled("Kaamelott"), 0);
  EXPECT_EQ(Count("SELECT 1 FROM media_items"), 2);
  EXPECT_EQ(Count("SELECT 1 FROM media_files"), 2);
  EXPECT_EQ(Count("SELECT 1 FROM media_versions"), 2);
  EXPECT_EQ(Count("SELECT 1 FROM search_keys"), 2);
  EXPECT_EQ(Count("SELECT 1 FROM search_trigrams"), 2);
  EXPECT_EQ(Count("SELECT 1 FROM federation_ids"), 4);
  // The library itself stays while it is listed, empty.
  EXPECT_EQ(Count("SELECT 1 FROM federation_libraries"), 2);
  // A file no longer listed goes; its title stays.
  json fewer = BasePage();
  fewer["items"][1].erase("files");
  ASSERT_TRUE(Import(fewer));
  EXPECT_EQ(Count("SELECT 1 FROM media_files"), 3);
  EXPECT_EQ(Titled("Heat"), 2);  // the film and the episode
}

// A title the linked server moved to another of its libraries: its old row goes with its
// search rows, and its files follow it to the new library's source.
TEST_F(Importing, AMovedTitleTakesItsFilesAndSearchRowsAlong) {
  json page = BasePage();
  page["libraries"].push_back(Library(kOther, "movies", "copy", "Films 4K"));
  ASSERT_TRUE(Import(page));
  const std::string old_id = Local(kAmelie);
  page["items"][0]["library"] = Lib(kOther);
  ASSERT_TRUE(Import(page));
  EXPECT_NE(Local(kAmelie), old_id);
  EXPECT_EQ(Count("SELECT 1 FROM media_items WHERE hex(id) = '" + old_id + "'"), 0);
  EXPECT_EQ(Count("SELECT 1 FROM search_words WHERE search_words MATCH 'amelie'"), 1);
  EXPECT_EQ(Count("SELECT 1 FROM search_keys"), 3);
  const std::string other_source =
      "(SELECT s.id FROM library_sources s JOIN federation_libraries fl ON fl.library_id = s.library_id "
      "WHERE fl.name = 'Films 4K')";
  EXPECT_EQ(Count("SELECT 1 FROM media_files WHERE source_id = " + other_source), 1);
  // Dropping the old library later keeps the moved file.
  page["libraries"].erase(0);
  page["items"].erase(1);  // Heat went with Films
  ASSERT_TRUE(Import(page));
  EXPECT_EQ(Count("SELECT 1 FROM media_files WHERE hex(id) = '" + Local(100, "file") + "'"), 1);
  EXPECT_EQ(Titled("Amélie"), 1);
}

// A library dropped by a sync that stopped before its last page, then shared again: the
// mappings of its titles still carry their digests, but the rows are gone, so the titles
// are written anew rather than skipped.
TEST_F(Importing, ALibrarySharedAgainAfterAnUnfinishedSyncComesBackWhole) {
  ASSERT_TRUE(Import(BasePage()));
  json without = BasePage();
  without["libraries"].erase(0);
  without["items"].erase(without["items"].begin(), without["items"].begin() + 2);
  without["pages"] = 2;
  ImportState stopped;
  ASSERT_TRUE(Import(without, false, &stopped));  // page 1 never comes
  EXPECT_EQ(Titled("Amélie"), 0);
  ASSERT_TRUE(Import(BasePage()));
  EXPECT_EQ(Titled("Amélie"), 1);
  EXPECT_EQ(Count("SELECT 1 FROM media_files f JOIN media_versions v ON v.id = f.version_id"), 4);
  EXPECT_EQ(Count("SELECT 1 FROM search_words WHERE search_words MATCH 'amelie'"), 1);
}


// The linked server as a test peer: catalogue pages signed with key 2, page 0 unchanged
// while If-None-Match holds the tag; a hook may answer instead.
class Syncing : public Importing {
 protected:
  void SetUp() override {
    Importing::SetUp();
    link_.addresses = {peer_.URL("")};
    ASSERT_TRUE(store_->UpdateLink(ctx_, link_, kT0));
    svc_ = Make();
  }
  void TearDown() override {
    for (std::thread& t : threads_) t.join();
    Importing::TearDown();
  }

  std::shared_ptr<Service> Make(std::function<void(Options&)> more = nullptr) {
    Options o;
    o.key = KeyOf(1);
    o.accounts = std::make_shared<OneOwner>();
    o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{};
    };
    o.now = [this] { return now_.load(); };
    o.allow_loopback = true;
    o.go = [this](std::string, std::function<void(const Context&)> f) {
      std::lock_guard lock(threads_mu_);
      threads_.emplace_back([f = std::move(f)] { f(Context()); });
    };
    if (more) more(o);
    auto svc = Service::New(store_, std::move(o)).value();
    svc->SetImported([this] { ++imported_; });
    return svc;
  }

  testing::Reply Signed(const testing::SeenRequest& r, int status, std::string body) {
    http::Header h;
    EXPECT_TRUE(SignAnswer(h, KeyOf(2), r.header.Get(kHeaderSignature), status == 304 ? "" : body));
    std::vector<std::pair<std::string, std::string>> headers = {
        {std::string(kHeaderSignature), h.Get(kHeaderSignature)}, {"ETag", etag_}};
    return testing::Reply{.status = status, .headers = std::move(headers), .body = std::move(body)};
  }
  testing::Reply Answer(const testing::SeenRequest& r) {
    testing::Reply a = Answered(r);
    a.delay = delay_;
    return a;
  }
  testing::Reply Answered(const testing::SeenRequest& r) {
    Url u = ParseURL("http://peer" + r.target).value();
    const std::string page_text = u.Query("page");
    const int page = page_text.empty() ? -1 : std::stoi(page_text);  // -1: not a catalogue page
    std::lock_guard lock(mu_);
    targets_.push_back(r.target);
    if (hook_) {
      if (std::optional<testing::Reply> a = hook_(r, page)) return *a;
    }
    if (page == 0 && r.header.Get("If-None-Match") == etag_) return Signed(r, 304, "");
    if (page > 0 && u.Query("tag") != etag_) return Signed(r, 412, R"({"code":"catalog_changed"})");
    if (page >= static_cast<int>(pages_.size())) return Signed(r, 404, R"({"code":"not_found"})");
    return Signed(r, 200, pages_[page].dump());
  }
  // The base catalogue in two pages: the films, then the series.
  void TwoPages(json base = BasePage()) {
    json p0 = base, p1 = base;
    p0["items"] = json::array({base["items"][0], base["items"][1]});
    p1["items"] = json::array();
    for (size_t i = 2; i < base["items"].size(); ++i) p1["items"].push_back(base["items"][i]);
    p0["pages"] = p1["pages"] = 2;
    p1["page"] = 1;
    std::lock_guard lock(mu_);
    pages_ = {p0, p1};
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  Link Stored() { return store_->Link(ctx_, link_.id).value(); }

  std::atomic<Time> now_{kT0};
  std::mutex mu_;
  Duration delay_{0};
  std::vector<json> pages_;
  std::string etag_ = "\"t1\"";
  std::vector<std::string> targets_;
  std::function<std::optional<testing::Reply>(const testing::SeenRequest&, int page)> hook_;
  testing::TestServer peer_{[this](const testing::SeenRequest& r) { return Answer(r); }};
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::atomic<int> imported_{0};
  std::shared_ptr<Service> svc_;
};

const std::string kPage0 = "/api/v1/federation/peer/catalog?page=0";
const std::string kPage1 = "/api/v1/federation/peer/catalog?page=1&tag=%22t1%22";

TEST_F(Syncing, EveryPageIsReadThenOnlyAChangedCatalogue) {
  json base = BasePage();
  base["name"] = std::string(100, 'N');
  TwoPages(base);
  ASSERT_TRUE(svc_->Sync(ctx_, link_));
  EXPECT_EQ(Targets(), (std::vector<std::string>{kPage0, kPage1}));
  EXPECT_EQ(Count("SELECT 1 FROM media_items"), 6);
  EXPECT_EQ(imported_.load(), 1);
  Link l = Stored();
  EXPECT_EQ(l.synced_at, kT0);
  EXPECT_EQ(l.sync_error, "");
  EXPECT_EQ(l.peer_name, std::string(80, 'N'));  // the name the pages carry, cut

  // Unchanged: page 0 answers 304 to the tag held; nothing is read or written.
  now_ = kT0 + std::chrono::minutes(15);
  const std::string before = One("SELECT max(updated_at) FROM media_items");
  ASSERT_TRUE(svc_->Sync(ctx_, Stored()));
  EXPECT_EQ(Targets().size(), 3u);
  EXPECT_EQ(imported_.load(), 1);
  EXPECT_EQ(Stored().synced_at, kT0 + std::chrono::minutes(15));
  EXPECT_EQ(One("SELECT max(updated_at) FROM media_items"), before);

  // A restart forgets the tag: everything is read, nothing unchanged is written.
  auto again = Make();
  ASSERT_TRUE(again->Sync(ctx_, Stored()));
  EXPECT_EQ(Targets().size(), 5u);
  EXPECT_EQ(One("SELECT max(updated_at) FROM media_items"), before);

  // A suspended link is refused and records nothing.
  Link suspended = Stored();
  suspended.state = "suspended";
  Status st = svc_->Sync(ctx_, suspended);
  EXPECT_TRUE(Is(st.error(), kErrLinkSuspended));
  EXPECT_EQ(Targets().size(), 5u);
}

TEST_F(Syncing, TheLimitsOfOneSync) {
  auto junk = [](size_t n) {
    json items = json::array();
    for (size_t i = 0; i < n; ++i) items.push_back({{"id", "x"}});
    return items;
  };
  struct Case {
    std::string name;
    int pages;
    std::function<json(int page)> page;  // pages after the first
  };
  const std::vector<Case> cases = {
      {"1,001 pages", 1001, nullptr},
      {"2,001 items in a page", 3, [&](int) { return junk(2001); }},
      {"201 libraries in a page", 3,
       [&](int) {
         json libs = BasePage()["libraries"];
         for (int i = 0; i < 199; ++i) libs.push_back(Library(100 + i, "movies", "view", "L"));
         return libs;
       }},
      {"300,001 items in all", 200, [&](int) { return junk(2000); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    Fresh("limits" + std::to_string(n++));
    link_.addresses = {peer_.URL("")};
    ASSERT_TRUE(store_->UpdateLink(ctx_, link_, kT0));
    svc_ = Make();
    json first = BasePage();
    first["pages"] = c.pages;
    {
      std::lock_guard lock(mu_);
      pages_ = {first};
      hook_ = [&, c, first](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
        if (page == 0) return std::nullopt;
        json p = first;
        p["page"] = page;
        json more = c.page(page);
        if (more.size() == 201) {
          p["libraries"] = more;
          p["items"] = json::array();
        } else {
          p["items"] = more;
        }
        return Signed(r, 200, p.dump());
      };
    }
    Status st = svc_->Sync(ctx_, link_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), kErrPeerRefused)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(Stored().sync_error, "peer_refused") << c.name;
    // Pages before the one refused stay written.
    EXPECT_EQ(Titled("Amélie"), c.pages == 1001 ? 0 : 1) << c.name;
  }
  std::lock_guard lock(mu_);
  hook_ = nullptr;
}

TEST_F(Syncing, ACatalogueThatChangesWhileReadIsReadAgainOnce) {
  TwoPages();
  int refusals = 1;
  hook_ = [&](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
    if (page == 1 && refusals-- > 0) return Signed(r, 412, R"({"code":"catalog_changed"})");
    return std::nullopt;
  };
  ASSERT_TRUE(svc_->Sync(ctx_, link_));
  EXPECT_EQ(Targets(), (std::vector<std::string>{kPage0, kPage1, kPage0, kPage1}));
  EXPECT_EQ(Count("SELECT 1 FROM media_items"), 6);

  // Changed twice in one sync: recorded, and no tag kept.
  refusals = 2;
  etag_ = "\"t2\"";
  now_ = kT0 + std::chrono::hours(1);
  Status st = svc_->Sync(ctx_, Stored());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCatalogChanged));
  EXPECT_EQ(Stored().sync_error, "catalog_changed");
  EXPECT_EQ(Stored().synced_at, kT0 + std::chrono::hours(1));
  // A page that says it is another page, or of another catalogue, is a change too.
  hook_ = [&](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
    if (page != 1) return std::nullopt;
    json p = pages_[1];
    p["pages"] = 3;
    return Signed(r, 200, p.dump());
  };
  st = svc_->Sync(ctx_, Stored());
  EXPECT_TRUE(Is(st.error(), kErrCatalogChanged));
}

// A sync that fails before its last page removes nothing and keeps no tag; a library it
// dropped comes back whole once shared again.
TEST_F(Syncing, AFailedPageRemovesNothing) {
  TwoPages();
  ASSERT_TRUE(svc_->Sync(ctx_, link_));
  const size_t read = Targets().size();
  json without = BasePage();
  without["libraries"].erase(0);
  without["items"].erase(without["items"].begin(), without["items"].begin() + 2);
  TwoPages(without);
  etag_ = "\"t2\"";
  hook_ = [&](const testing::SeenRequest&, int page) -> std::optional<testing::Reply> {
    if (page == 1) return testing::Reply{.status = 502, .body = "bad gateway"};
    return std::nullopt;
  };
  Status st = svc_->Sync(ctx_, Stored());
  ASSERT_FALSE(st);
  EXPECT_EQ(Stored().sync_error, "peer_unreachable");
  EXPECT_EQ(Titled("Amélie"), 0);  // its library was dropped by page 0
  EXPECT_EQ(Titled("Kaamelott"), 1);
  // The catalogue as it was at the tag of the last complete read: the failed read kept no
  // tag, so everything is read again and the films come back.
  hook_ = nullptr;
  etag_ = "\"t1\"";
  TwoPages();
  ASSERT_TRUE(svc_->Sync(ctx_, Stored()));
  std::vector<std::string> targets = Targets();
  EXPECT_EQ(targets.size(), read + 4);
  EXPECT_EQ(Titled("Amélie"), 1);
  EXPECT_EQ(Count("SELECT 1 FROM media_files f JOIN media_versions v ON v.id = f.version_id"), 4);
  EXPECT_EQ(Stored().sync_error, "");
}

// An answer nested deeper than any the peer API gives is refused before it is built: the
// import prints and walks what it reads one call per level, and 100,000 levels in a page's
// file would end the server on a stack overflow.
TEST_F(Syncing, AnAnswerNestedTooDeepIsRefused) {
  const size_t n = 100000;
  const std::string deep = R"({"version":1,"page":0,"pages":1,"libraries":[],"items":[{"id":"x","files":[{"a":)" +
                           std::string(n, '[') + std::string(n, ']') + "}]}]}";
  hook_ = [&](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
    if (page == 0) return Signed(r, 200, deep);
    return std::nullopt;
  };
  Status st = svc_->Sync(ctx_, link_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrPeerRefused)) << st.error().Message();
  EXPECT_EQ(Stored().sync_error, "peer_refused");
  EXPECT_TRUE(ParseAnswer(std::string(kMaxAnswerDepth, '[') + std::string(kMaxAnswerDepth, ']')).is_array());
  EXPECT_TRUE(ParseAnswer(std::string(kMaxAnswerDepth + 1, '[') + std::string(kMaxAnswerDepth + 1, ']')).is_discarded());
  std::lock_guard lock(mu_);
  hook_ = nullptr;
}

TEST_F(Syncing, TheBackgroundPassAndUndoneLinks) {
  TwoPages();
  // A second link, undone by the other server, which still refuses it.
  Link undone = link_;
  undone.id = id::New();
  undone.peer_link_id = id::New();
  undone.state = "revoked_by_peer";
  ASSERT_TRUE(store_->CreateLink(ctx_, undone));
  std::atomic<bool> refuse{true};
  std::atomic<int> undone_reads{0};
  const std::string undone_text = id::Encode("lnk", undone.peer_link_id);
  hook_ = [&](const testing::SeenRequest& r, int) -> std::optional<testing::Reply> {
    if (r.header.Get(kHeaderLink) != undone_text) return std::nullopt;
    ++undone_reads;
    if (refuse) return Signed(r, 401, R"({"code":"peer_unknown"})");
    return std::nullopt;
  };
  std::vector<Duration> waits;
  auto svc = Make([&](Options& o) {
    o.sleep = [&](const Context&, Duration d) {
      if (d == std::chrono::seconds(5)) return false;  // the rights watcher stops at once
      std::lock_guard lock(mu_);
      waits.push_back(d);
      if (waits.size() == 2) now_ = now_.load() + std::chrono::minutes(20);  // within the hour
      if (waits.size() == 3) now_ = now_.load() + std::chrono::minutes(61);
      return waits.size() < 4;
    };
  });
  svc->Run(ctx_);
  EXPECT_EQ(waits, (std::vector<Duration>{std::chrono::seconds(60), std::chrono::minutes(15),
                                          std::chrono::minutes(15), std::chrono::minutes(15)}));
  EXPECT_EQ(undone_reads.load(), 2);  // the first pass and the one past the hour
  EXPECT_EQ(Count("SELECT 1 FROM media_items"), 6);
  EXPECT_EQ(store_->Link(ctx_, undone.id).value().state, "revoked_by_peer");

  // The owner's request tries at once, whatever the spacing, and says why it fails.
  Result<Link> refused = svc->SyncLink(ctx_, owner_, undone.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrPeerUnknown));
  EXPECT_EQ(undone_reads.load(), 3);
  // Once the other server knows the link again, the request brings it back and syncs.
  refuse = false;
  Result<Link> back = svc->SyncLink(ctx_, owner_, undone.id);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->state, "active");
  EXPECT_EQ(back->sync_error, "");
  EXPECT_TRUE(back->synced_at.has_value());
  // Another account's link is not found.
  identity::Principal stranger;
  stranger.account_id = id::New();
  stranger.role = "adult";
  EXPECT_TRUE(Is(svc->SyncLink(ctx_, stranger, link_.id).error(), kErrForbidden));
}

TEST_F(Syncing, OneSyncOfALinkAtATime) {
  TwoPages();
  delay_ = std::chrono::milliseconds(150);
  {
    std::thread a([&] { svc_->SyncNow(ctx_, link_.id); });
    std::thread b([&] { svc_->SyncNow(ctx_, link_.id); });
    a.join();
    b.join();
  }
  EXPECT_EQ(Targets(), (std::vector<std::string>{kPage0, kPage1}));  // one sync

  // The owner's request while a background sync runs waits for it, then runs whole.
  etag_ = "\"t2\"";
  std::thread background([&] { svc_->SyncNow(ctx_, link_.id); });
  while (Targets().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Result<Link> l = svc_->SyncLink(ctx_, owner_, link_.id);
  background.join();
  ASSERT_TRUE(l) << l.error().Message();
  const std::string page1 = "/api/v1/federation/peer/catalog?page=1&tag=%22t2%22";
  EXPECT_EQ(Targets(), (std::vector<std::string>{kPage0, kPage1, kPage0, page1, kPage0}));
}

// A file of the linked server read with ranged requests: one request for a sequential read,
// one more for each new position, nothing past the end, and only the range asked for.
TEST_F(Syncing, LinkedFilesAreReadInRanges) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  std::vector<std::string> ranges;
  std::string mode = "fine";
  hook_ = [&](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
    if (page != -1) return std::nullopt;
    const std::string range = r.header.Get("Range");
    ranges.push_back(range);
    const int from = std::stoi(range.substr(6));
    if (mode == "whole") return testing::Reply{.status = 200, .body = content};
    const int start = mode == "elsewhere" ? 0 : from;
    return testing::Reply{.status = 206,
                          .headers = {{"Content-Range", Sprintf("bytes %d-999/1000", start)}},
                          .body = content.substr(start)};
  };
  const std::string path = "/api/v1/federation/peer/files/" + Fil(100);
  auto reader = svc_->RemoteReader(ctx_, link_, path, 1000);
  std::string got;
  char buf[100];
  while (true) {
    Result<size_t> n = reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-"});
  ASSERT_EQ(reader->Seek(500, SEEK_SET).value(), 500);
  ASSERT_EQ(reader->Read(buf, 10).value(), 10u);
  EXPECT_EQ(std::string(buf, 10), content.substr(500, 10));
  EXPECT_EQ(ranges.back(), "bytes=500-");
  ASSERT_EQ(reader->Seek(0, SEEK_END).value(), 1000);
  EXPECT_EQ(reader->Read(buf, 10).value(), 0u);
  EXPECT_EQ(ranges.size(), 2u);
  EXPECT_FALSE(reader->Seek(-1, SEEK_SET));
  // A whole answer from a later position, or a range that begins elsewhere, is refused.
  for (std::string m : {"whole", "elsewhere"}) {
    mode = m;
    auto other = svc_->RemoteReader(ctx_, link_, path, 1000);
    ASSERT_TRUE(other->Seek(500, SEEK_SET));
    Result<size_t> n = other->Read(buf, 10);
    ASSERT_FALSE(n) << m;
    EXPECT_TRUE(Is(n.error(), kErrPeerRefused)) << m;
  }
  mode = "whole";
  auto from_start = svc_->RemoteReader(ctx_, link_, path, 1000);
  EXPECT_EQ(from_start->Read(buf, 10).value(), 10u);  // a whole answer serves a read from 0

  // Which local files stand for a linked server's, at which level.
  ASSERT_TRUE(Import(BasePage()));
  const id::ID amelie_file = id::FromBytes(std::string_view(Unhex(Local(100, "file")))).value();
  LinkedState st = svc_->LinkedFile(ctx_, amelie_file).value();
  EXPECT_TRUE(st.linked);
  EXPECT_EQ(st.level.String(), "play");
  EXPECT_FALSE(svc_->LinkedFile(ctx_, id::New()).value().linked);
  mode = "fine";
  ranges.clear();
  auto opened = svc_->OpenLinkedFile(ctx_, amelie_file, 1000).value();
  ASSERT_EQ(opened->Read(buf, 10).value(), 10u);
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-"});
  Link suspended = Stored();
  suspended.state = "suspended";
  ASSERT_TRUE(store_->UpdateLink(ctx_, suspended, kT0));
  st = svc_->LinkedFile(ctx_, amelie_file).value();
  EXPECT_TRUE(st.linked);
  EXPECT_EQ(st.level.String(), "none");
  EXPECT_TRUE(Is(svc_->OpenLinkedFile(ctx_, amelie_file, 1000).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->OpenLinkedFile(ctx_, id::New(), 1000).error(), kErrNotFound));
}


// The sizes the artwork cache asks, as widths the holding server is asked for.
TEST(PictureWidths, SizesToWidthClasses) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"w342", 360},  {"w500", 720},         {"w780", 1440},        {"w1280", 1440}, {"w2000", 2880},
      {"w0", 360},    {"original", std::nullopt}, {"h632", std::nullopt}, {"w", std::nullopt}, {"w-5", std::nullopt},
      {"720", 720},   {"w99999999999999999999", std::nullopt}};
  for (const auto& [size, want] : cases) EXPECT_EQ(PictureWidth(size), want) << size;
}

// Received pictures are fetched from the holding server: a reference names the link and the
// holding server's artwork; what is simply not there is the provider's not-found.
TEST_F(Syncing, PicturesOfReceivedTitles) {
  const std::string art = Hex(Rid(1));
  const std::string ref = "/" + Hex(link_.id) + "/" + art;
  std::string mode = "png";
  hook_ = [&](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
    if (page != -1) return std::nullopt;
    if (mode == "not_shared") return Signed(r, 403, R"({"code":"not_shared"})");
    if (mode == "rate_limited") return Signed(r, 429, R"({"code":"rate_limited"})");
    return testing::Reply{.status = 200, .headers = {{"Content-Type", "image/jpeg"}},
                          .body = "\x89PNG\r\n\x1a\n" + std::string(100, 'p')};
  };
  std::shared_ptr<const metadata::Provider> p = svc_->ArtworkProvider();
  EXPECT_EQ(p->Name(), "federation");
  Result<metadata::ImageData> got = p->Image(ctx_, ref, "w500");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content_type, "image/png");  // the bytes say it, not the header
  EXPECT_EQ(got->bytes.size(), 108u);
  EXPECT_EQ(Targets().back(), "/api/v1/federation/peer/artwork/" + Art(1) + "?w=720");
  ASSERT_TRUE(p->Image(ctx_, ref.substr(1), "original"));  // without its leading slash
  EXPECT_EQ(Targets().back(), "/api/v1/federation/peer/artwork/" + Art(1));
  mode = "not_shared";
  EXPECT_TRUE(Is(p->Image(ctx_, ref, "w342").error(), metadata::kErrNotFound));
  mode = "rate_limited";
  EXPECT_TRUE(Is(p->Image(ctx_, ref, "w342").error(), kErrRateLimited));
  // References that name nothing, and a link that does not serve, ask nothing.
  const size_t asked = Targets().size();
  Link suspended = Stored();
  suspended.state = "suspended";
  ASSERT_TRUE(store_->UpdateLink(ctx_, suspended, kT0));
  for (std::string bad : {ref + "/x", "/" + Hex(link_.id), "/" + Hex(link_.id) + "/" + art.substr(1) + "g",
                          "/" + Hex(id::New()) + "/" + art, ref}) {
    EXPECT_TRUE(Is(p->Image(ctx_, bad, "w342").error(), metadata::kErrNotFound)) << bad;
  }
  EXPECT_EQ(Targets().size(), asked);
  for (Error e : {p->Search(ctx_, "movie", "x", 0).error(), p->Details(ctx_, "movie", "1").error(),
                  p->Season(ctx_, "1", 1).error(), p->FindByExternal(ctx_, "movie", "imdb", "tt1").error(),
                  p->Images(ctx_, "movie", "1").error()}) {
    EXPECT_EQ(e.Message(), "federation: images only");
  }
}

// The layouts a page carries are kept for the local rows of its files, within their bounds
// and never over a layout already kept; a missing sheet is fetched whole or not at all.
TEST_F(Syncing, PreviewSheetsOfReceivedFiles) {
  auto previews = std::make_shared<testkeys::MemoryPreviews>(tmp_.Join("sheets"));
  svc_->SetPreviews(previews);
  const json good = {{"interval_ms", 1000}, {"tile_width", 640}, {"tile_height", 1280}, {"columns", 32},
                     {"rows", 32},          {"frames", 100000},  {"sheets", 2000}};
  struct Case {
    std::string field;
    int value;  // out of bounds
  };
  const std::vector<Case> bad = {{"interval_ms", 999}, {"tile_width", 641}, {"tile_height", 1281}, {"columns", 33},
                                 {"rows", 33},          {"frames", 100001}, {"sheets", 0},          {"sheets", 2001},
                                 {"tile_width", 0}};
  json base = BasePage();
  // Amélie's file carries the largest layout; Heat's and the episodes' one out of bounds each.
  base["items"][0]["files"][0]["previews"] = good;
  const size_t others[] = {1, 4, 5};
  for (size_t i = 0; i < 3; ++i) {
    json l = good;
    l[bad[i].field] = bad[i].value;
    base["items"][others[i]]["files"][0]["previews"] = l;
  }
  {
    std::lock_guard lock(mu_);
    pages_ = {base};
  }
  ASSERT_TRUE(svc_->Sync(ctx_, link_));
  const id::ID amelie_file = id::FromBytes(std::string_view(Unhex(Local(100, "file")))).value();
  std::optional<catalog::PreviewLayout> kept = previews->Layout(amelie_file, 1100, 5);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sheets, 2000);
  EXPECT_EQ(previews->puts.load(), 1);
  for (const Case& c : bad) {
    json l = good;
    l[c.field] = c.value;
    EXPECT_FALSE(AcceptableLayout(LayoutFromJSON(l).value())) << c.field << " " << c.value;
  }
  EXPECT_FALSE(LayoutFromJSON(json{{"interval_ms", 1000}}));
  // A changed layout on the next read does not replace the kept one.
  base["items"][0]["files"][0]["previews"]["sheets"] = 3;
  etag_ = "\"t2\"";
  {
    std::lock_guard lock(mu_);
    pages_ = {base};
  }
  ASSERT_TRUE(svc_->Sync(ctx_, link_));
  EXPECT_EQ(previews->Layout(amelie_file, 1100, 5)->sheets, 2000);

  // Fetching one sheet.
  std::string answer = "JPEG sheet";
  hook_ = [&](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
    if (page != -1) return std::nullopt;
    if (answer == "refused") return Signed(r, 404, R"({"code":"not_found"})");
    return testing::Reply{.status = 200, .body = answer};
  };
  const std::string target = previews->SheetFile(amelie_file, 1100, 5, 2);
  Result<bool> fetched = svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 2);
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_TRUE(*fetched);
  EXPECT_EQ(Targets().back(), "/api/v1/federation/peer/files/" + Fil(100) + "/previews/2");
  std::string on_disk;
  std::getline(std::ifstream(target), on_disk);
  EXPECT_EQ(on_disk, "JPEG sheet");
  const std::string folder = std::filesystem::path(target).parent_path();
  auto entries = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  };
  for (std::string a : {std::string(), std::string((8 << 20) + 1, 'j')}) {
    answer = a;
    Result<bool> refused = svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 2);
    ASSERT_FALSE(refused) << a.size();
    EXPECT_TRUE(Is(refused.error(), kErrPeerRefused)) << a.size();
    EXPECT_EQ(entries(), 1u) << "no temporary file is left";
    std::getline(std::ifstream(target), on_disk);
    EXPECT_EQ(on_disk, "JPEG sheet") << "the sheet in place stays";
  }
  answer = std::string(8 << 20, 'j');  // the largest sheet passes
  EXPECT_TRUE(svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 2).value());
  EXPECT_EQ(std::filesystem::file_size(target), static_cast<uintmax_t>(8 << 20));
  // Two fetches of one sheet at once leave one whole image.
  answer = "second";
  std::thread other([&] { EXPECT_TRUE(svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 2)); });
  EXPECT_TRUE(svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 2));
  other.join();
  std::getline(std::ifstream(target), on_disk);
  EXPECT_EQ(on_disk, "second");
  EXPECT_EQ(entries(), 1u);
  answer = "refused";
  EXPECT_TRUE(Is(svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 1).error(), kErrNotFound));
  // A local file is not federated; a suspended link's file is, and has no sheet.
  EXPECT_FALSE(svc_->FetchPreviewSheet(ctx_, id::New(), 1, 1, 1).value());
  Link suspended = Stored();
  suspended.state = "suspended";
  ASSERT_TRUE(store_->UpdateLink(ctx_, suspended, kT0));
  EXPECT_TRUE(Is(svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 1).error(), kErrNotFound));
  // Without a preview store nothing is federated.
  svc_->SetPreviews(nullptr);
  EXPECT_FALSE(svc_->FetchPreviewSheet(ctx_, amelie_file, 1100, 5, 1).value());
}

// The roots of federated libraries, their link read back, and the holding server's client
// capabilities and conversion state as both sides write and read them.
TEST(FederatedRoots, SourceRootAndItsLink) {
  std::array<uint8_t, 16> one{}, ff{};
  one[15] = 1;
  ff.fill(0xff);
  const std::string root = SourceRoot(id::ID(one), id::ID(ff));
  EXPECT_EQ(root, "federation:" + std::string(31, '0') + "1:" + std::string(32, 'f'));
  struct Case {
    std::string root;
    std::optional<id::ID> link;
  };
  const std::vector<Case> cases = {
      {root, id::ID(one)},
      {"federation:" + std::string(31, '0') + "1", id::ID(one)},  // without the library part
      {"federation:" + std::string(30, '0') + ":" + std::string(32, 'f'), std::nullopt},
      {"federation:" + std::string(31, '0') + "g:" + std::string(32, 'f'), std::nullopt},
      {"/srv/films", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkOfRoot(c.root), c.link) << c.root;
  RemotePlayer rp(nullptr);
  EXPECT_TRUE(rp.Owns(root));
  EXPECT_TRUE(rp.Owns("federation:" + std::string(30, '0')));  // owned, though no link reads from it
  EXPECT_FALSE(rp.Owns("/srv/films"));
  EXPECT_FALSE(rp.Owns("federation:"));

  playback::ClientCaps caps{.profile = "web-chromium",
                            .containers = {"mp4"},
                            .video = {{.codec = "h264", .max_width = 1920, .max_height = 1080, .bit_depths = {8}}},
                            .audio = {{.codec = "aac", .max_channels = 2}},
                            .max_bitrate = 8'000'000};
  json written = CapsToJSON(caps);
  EXPECT_EQ(written["Video"][0]["MaxHeight"], 1080);
  EXPECT_TRUE(written["Subtitles"].is_null());  // a list never filled
  playback::ClientCaps back = CapsFromJSON(written).value();
  EXPECT_EQ(back.profile, "web-chromium");
  EXPECT_EQ(back.video[0].bit_depths, std::vector<int>{8});
  EXPECT_EQ(back.audio[0].max_channels, 2);
  EXPECT_EQ(back.max_bitrate, 8'000'000);
  EXPECT_TRUE(back.subtitles.empty());
  for (const char* bad : {R"([])", R"({"Video": 3})", R"({"MaxBitrate": "x"})", R"({"Containers": [1]})"})
    EXPECT_FALSE(CapsFromJSON(json::parse(bad))) << bad;

  transcoding::Info info{.offset = std::chrono::milliseconds(90'500), .ended = true, .speed = 1.5};
  json conv = json::parse(ConversionToJSON(info, true).dump());
  EXPECT_EQ(conv["offset_ms"], 90'500);
  bool known = false;
  transcoding::Info read = ConversionFromJSON(conv, &known);
  EXPECT_TRUE(known);
  EXPECT_EQ(read.offset, std::chrono::milliseconds(90'500));
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.produced, Duration((int64_t{1} << 62) - 1));
  // An offset that no duration holds reads as absent (it overflowed).
  for (const char* far : {R"({"offset_ms": 9223372036854775807})", R"({"offset_ms": -9223372036854775807})",
                          R"({"offset_ms": 18446744073709551615})", R"({"offset_ms": 9223372036855})"})
    EXPECT_EQ(ConversionFromJSON(json::parse(far), nullptr).offset, Duration(0)) << far;
  EXPECT_EQ(ConversionFromJSON(json::parse(R"({"offset_ms": 9223372036854})"), nullptr).offset,
            std::chrono::milliseconds(9223372036854));

  // A subtitle file's reference never leaves this server: the track's id stands for it.
  playback::Plan plan;
  plan.mode = "transcode";
  plan.text_subtitles = {{.stream = 3, .codec = "subrip", .external = "Heat (1995).fr.srt"},
                         {.stream = 2, .codec = "subrip"}};
  const std::string sent = PeerPlanJSON(plan);
  EXPECT_EQ(sent.find("Heat"), std::string::npos) << sent;
  playback::Plan received = playback::PlanFromJSON(nlohmann::ordered_json::parse(sent)).value();
  EXPECT_EQ(received.text_subtitles[0].external, "s3");
  EXPECT_EQ(received.text_subtitles[1].external, "");
}

// A received film played through the holding server: the session opened there with the
// client's capabilities, heartbeats passed on at most every 10 s unless the state changes,
// a seek and its new offset, media names refused before any request, subtitles, one DELETE
// for an end however often it is told, and the runner of a server without an engine.
TEST_F(Syncing, PlaysThroughTheHoldingServer) {
  json page = BasePage();
  page["items"][4]["level"] = "view";  // the first episode
  ASSERT_TRUE(Import(page));
  const std::string remote = id::Encode("ses", id::New());
  std::atomic<int> offset{0};
  std::vector<testing::SeenRequest> seen;
  hook_ = [&](const testing::SeenRequest& r, int page) -> std::optional<testing::Reply> {
    if (page != -1) return std::nullopt;
    seen.push_back(r);
    if (r.target.find("/subtitles/") != std::string::npos)
      return testing::Reply{.status = 200, .body = "WEBVTT\n\nx"};
    if (r.method == "DELETE") return Signed(r, 200, R"({"ok":true})");
    playback::Plan plan;
    plan.mode = "transcode";
    json answer = {{"session", remote},
                   {"plan", EncodeBase64(playback::ToJSON(plan).dump())},
                   {"position_ms", 0},
                   {"duration_ms", 6000},
                   {"conversion", {{"offset_ms", offset.load()}, {"known", true}}}};
    return Signed(r, 200, answer.dump());
  };
  auto requests = [&] {
    std::lock_guard lock(mu_);
    return seen;
  };
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 500 && requests().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return requests().size();
  };
  std::shared_ptr<playback::Remote> player = svc_->Player();
  std::shared_ptr<Runner> runner = svc_->NewRunner(nullptr);
  catalog::Playable film;
  film.item_id = id::FromBytes(std::string_view(Unhex(Local(kAmelie)))).value();
  film.source_root = SourceRoot(link_.id, Rid(kFilms));
  playback::Request asked{.item_id = film.item_id, .start_position_ms = 1500, .quality = "720p",
                          .client = {.profile = "web-chromium", .max_bitrate = 4'000'000}};
  const id::ID session = id::New();
  playback::Plan plan = player->Begin(ctx_, identity::Principal{}, session, film, asked).value();
  EXPECT_EQ(plan.mode, "transcode");
  ASSERT_EQ(requests().size(), 1u);
  json opened = json::parse(requests()[0].body);
  EXPECT_EQ(opened["item"], Itm(kAmelie));
  EXPECT_EQ(opened["start_position_ms"], 1500);
  EXPECT_EQ(opened["quality"], "720p");
  EXPECT_FALSE(opened.contains("audio_track_id"));
  const auto client_bytes = DecodeBase64(opened["client"].get<std::string>()).value();
  EXPECT_EQ(json::parse(client_bytes.begin(), client_bytes.end())["MaxBitrate"], 4'000'000);
  // A title shared at view only is refused here, a root without a link is not found.
  catalog::Playable episode = film;
  episode.item_id = id::FromBytes(std::string_view(Unhex(Local(kEp1)))).value();
  episode.source_root = SourceRoot(link_.id, Rid(kSeries));
  Result<playback::Plan> denied = player->Begin(ctx_, {}, id::New(), episode, asked);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrPlayDenied));
  catalog::Playable rootless = film;
  rootless.source_root = "federation:" + std::string(30, '0');
  Result<playback::Plan> unknown = player->Begin(ctx_, {}, id::New(), rootless, asked);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrNotFound));
  EXPECT_EQ(requests().size(), 1u);

  // Heartbeats every 2 s while playing: the first at once, then one per 10 s; a pause at once.
  for (int sec = 0; sec <= 12; sec += 2) {
    now_ = kT0 + std::chrono::seconds(sec);
    player->Heartbeat(session, sec * 1000, "playing", sec);
  }
  now_ = kT0 + std::chrono::seconds(13);
  player->Heartbeat(session, 13000, "paused", 13);
  player->Heartbeat(id::New(), 0, "paused", 1);  // not a session played through a link
  EXPECT_EQ(wait_for(4), 4u);
  std::vector<std::string> beats;
  for (const auto& r : requests())
    if (r.method == "PUT") beats.push_back(json::parse(r.body)["state"].get<std::string>() + "@" +
                                           std::to_string(json::parse(r.body)["position_ms"].get<int>()));
  std::sort(beats.begin(), beats.end());  // each is passed on by a task of its own
  EXPECT_EQ(beats, (std::vector<std::string>{"paused@13000", "playing@0", "playing@10000"}));

  // A seek restarts the conversion over there; its new offset is the runner's state.
  offset = 3000;
  transcoding::Spec spec;
  spec.seek = std::chrono::milliseconds(3000);
  ASSERT_TRUE(runner->Start(ctx_, session, spec));
  EXPECT_EQ(json::parse(requests().back().body)["position_ms"], 3000);
  EXPECT_TRUE(requests().back().target.ends_with(remote + "/seek"));
  transcoding::Info info = runner->Info(session).value();
  EXPECT_EQ(info.offset, std::chrono::milliseconds(3000));
  EXPECT_EQ(info.produced, Duration((int64_t{1} << 62) - 1));
  EXPECT_FALSE(runner->File(session, "index.m3u8"));

  // Names outside the patterns are refused without a request.
  const size_t before = requests().size();
  for (std::string bad : std::vector<std::string>{"../x", "index.m3u8\n", "INDEX.M3U8", "seg.m4s/x", std::string(41, 'a') + ".ts"})
    EXPECT_TRUE(Is(player->HLS(ctx_, session, bad).error(), playback::kErrMediaUnavailable)) << bad;
  for (std::string bad : {"S1.vtt", "s1234567.vtt", "s1.srt"})
    EXPECT_TRUE(Is(player->Subtitle(ctx_, session, bad, 0).error(), playback::kErrNoSubtitle)) << bad;
  EXPECT_TRUE(Is(player->OpenFile(ctx_, id::New(), 10).error(), playback::kErrMediaUnavailable));
  EXPECT_EQ(requests().size(), before);
  playback::SubtitleOutput sub = player->Subtitle(ctx_, session, "s2.vtt", 1500).value();
  EXPECT_EQ(sub.body, "WEBVTT\n\nx");
  EXPECT_TRUE(sub.complete);  // no X-Subtitles-Complete header
  EXPECT_TRUE(requests().back().target.ends_with(remote + "/subtitles/s2.vtt?offset_ms=1500"));

  // The runner without an engine: only the remote sessions, no placement, no local start.
  EXPECT_EQ(runner->Active(), std::vector<id::ID>{session});
  EXPECT_FALSE(runner->HasLocal());
  auto [index, err] = runner->StartFirst(ctx_, id::New(), {spec});
  EXPECT_EQ(index, -1);
  EXPECT_EQ(ErrorCodeOf(err), "resources_exhausted");
  EXPECT_TRUE(Is(runner->Start(ctx_, id::New(), spec).error(), kErrNoEngine));

  // Ended twice, one DELETE; then the id is a local session's.
  const size_t sent = requests().size();
  runner->Stop(session);
  player->Ended(session);
  EXPECT_EQ(wait_for(sent + 1), sent + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(requests().size(), sent + 1);
  EXPECT_EQ(requests().back().method, "DELETE");
  EXPECT_TRUE(requests().back().target.ends_with(remote));
  EXPECT_TRUE(runner->Active().empty());
  EXPECT_FALSE(runner->Info(session));
}

// The address that last answered is tried first.
TEST_F(Syncing, TheAddressThatAnsweredComesFirst) {
  Link l = link_;
  const std::string answering = peer_.URL("");
  l.addresses = {"http://127.0.0.1:9", answering};
  ASSERT_TRUE(store_->UpdateLink(ctx_, l, kT0));
  RemotePlayer& rp = dynamic_cast<RemotePlayer&>(*svc_->Player());
  EXPECT_EQ(rp.Order(l), l.addresses);
  TwoPages();
  ASSERT_TRUE(svc_->Sync(ctx_, l));
  EXPECT_EQ(rp.Order(l), (std::vector<std::string>{answering, "http://127.0.0.1:9"}));
  rp.Worked(l.id, "http://elsewhere");  // not one of the link's: the link's order
  EXPECT_EQ(rp.Order(l), l.addresses);
}


// The names of a copy: manifest paths taken or refused, and the folder of a title.
TEST(CopyNames, PathsAndFolders) {
  for (std::string ok : std::vector<std::string>{"Film.mkv", "Saison 02/E05.mkv", std::string(255, 'a'), "a b/c d (1).mkv"})
    EXPECT_EQ(CleanDest(ok).value(), ok) << ok;
  for (std::string bad : std::vector<std::string>{"", "../x", "/x", "a//b", "a/./b", "a/../b", "a\\b", "c:x", ".hidden", "a/.b", "a/",
                          ".", "..", std::string(256, 'a'), std::string("a\0b", 3), "x/" + std::string(1023, 'a')}) {
    Result<std::string> r = CleanDest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "bad path") << bad;
  }
  const struct {
    std::string title;
    std::optional<int64_t> year;
    std::string want;
  } folders[] = {
      {"a/b: c?", 1999, "a b c (1999)"},
      {" .. . ", std::nullopt, "Titre"},
      {"Amélie", 2001, "Amélie (2001)"},
      {"x\x01\tz\xc2\x85y", std::nullopt, "x z y"},
      {"...Le Film...", std::nullopt, "Le Film"},
      {std::string(130, 'e'), std::nullopt, std::string(120, 'e')},
  };
  for (const auto& f : folders) EXPECT_EQ(FolderName(f.title, f.year), f.want) << f.title;
}

// Copies from a scripted holding server: the manifest's checks, then the files fetched,
// resumed, checked and placed, and each way a copy fails.
class Copying : public Syncing {
 protected:
  void SetUp() override {
    Syncing::SetUp();
    owner_.policy.age_limit = "none";
    svc_ = Make([this](Options& o) {
      o.visible = [this](const Context& c, const identity::Principal&) -> Result<std::vector<id::ID>> {
        std::vector<id::ID> out;
        auto rows = db_->Reader().QueryContext(c, "SELECT id FROM libraries");
        while (rows && rows->Next().value_or(false)) {
          sqlitedb::Bytes b;
          (void)rows->Scan(b);
          out.push_back(id::FromBytes(std::span<const uint8_t>(b)).value());
        }
        if (rows) (void)rows->Close();
        return out;
      };
      o.destination = [this](const Context&, const identity::Principal&, const id::ID&) -> Result<Destination> {
        return Destination{.root = root_, .kind = kind_, .allowed = true};
      };
      o.free_bytes = [this](const std::string&) { return free_; };
      o.sleep = [this](const Context&, Duration d) {
        now_ = now_.load() + d;
        return true;
      };
    });
    ASSERT_TRUE(Import(BasePage()));
    lib_ = id::FromBytes(std::string_view(Unhex(One("SELECT hex(library_id) FROM federation_libraries LIMIT 1"))))
               .value();
    amelie_ = id::FromBytes(std::string_view(Unhex(Local(kAmelie)))).value();
    for (int i = 0; i < 2000; ++i) film_ += static_cast<char>('A' + i % 23);
    const std::string probe = tmp_.Join("probe");
    std::ofstream(probe, std::ios::binary) << film_;
    manifest_ = {{"copy", ""},
                 {"title", "Amélie"},
                 {"year", 2001},
                 {"kind", "movie"},
                 {"files",
                  {{{"path", "Film.mkv"}, {"size", 2000}, {"mtime", 1'000'000'000'000}, {"sha256", FileSum(probe).value()}},
                   {{"path", "Film (1).mkv"},
                    {"size", 0},
                    {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}}}};
    hook_ = [this](const testing::SeenRequest& r, int) -> std::optional<testing::Reply> {
      if (r.method == "POST") return manifest_status_ == 200 ? Signed(r, 200, manifest_.dump())
                                                             : Signed(r, manifest_status_, manifest_error_);
      asked_.push_back(r.header.Get("Range"));
      return files_(r, asked_.size());
    };
  }
  // A new destination folder; the copy of Amélie into it, run to its end.
  Result<Copy> CopyNow(const std::string& name) {
    root_ = tmp_.Join(name);
    std::filesystem::create_directories(root_);
    {
      std::lock_guard lock(mu_);
      asked_.clear();
    }
    Result<Copy> c = svc_->CopyTitle(ctx_, owner_, amelie_, lib_);
    if (!c) return c;
    for (int i = 0; i < 1000; ++i) {
      const std::vector<Copy> all = store_->Copies(ctx_, link_.id).value();
      for (const Copy& one : all)
        if (one.id == c->id && one.state != "queued" && one.state != "running") return one;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Fail(Error::New("the copy did not end"));
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The whole film, cut after 1,000 bytes the first time.
  testing::Reply Cut() {
    return testing::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + film_.substr(0, 1000),
                          .close = true};
  }
  testing::Reply Ranged(int from, const std::string& body) {
    return testing::Reply{.status = 206,
                          .headers = {{"Content-Range", Sprintf("bytes %d-1999/2000", from)}},
                          .body = body};
  }

  std::string root_, kind_ = "movies", film_;
  std::optional<uint64_t> free_;
  id::ID amelie_, lib_;
  json manifest_;
  int manifest_status_ = 200;
  std::string manifest_error_;
  std::vector<std::string> asked_;
  std::function<testing::Reply(const testing::SeenRequest&, size_t n)> files_;
};

TEST_F(Copying, TheManifestIsCheckedBeforeAnythingIsStored) {
  auto code = [](const Result<Copy>& r) { return r ? std::string("ok") : std::string(ErrorCodeOf(r.error())); };
  // Refused by the holding server: a refused row titled with a dash.
  manifest_status_ = 403;
  manifest_error_ = R"({"code":"federation_copy_denied"})";
  EXPECT_EQ(code(svc_->CopyTitle(ctx_, owner_, amelie_, lib_)), "federation_copy_denied");
  std::vector<Copy> rows = store_->Copies(ctx_, link_.id).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "refused");
  EXPECT_EQ(rows[0].title, "—");
  EXPECT_EQ(rows[0].error, "federation_copy_denied");
  manifest_status_ = 200;

  const json good = manifest_;
  const int64_t total = 2000;
  const uint64_t keep = uint64_t{2} << 30;
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string kind = "movies";
    std::optional<uint64_t> free;
    std::string want;
  };
  std::vector<Case> cases = {
      {"film into series", nullptr, "series", std::nullopt, "validation_failed"},
      {"no files", [](json& m) { m["files"] = json::array(); }, "movies", std::nullopt, "validation_failed"},
      {"2001 files",
       [](json& m) {
         m["files"] = json::array();
         for (int i = 0; i < 2001; ++i) m["files"].push_back({{"path", Sprintf("f%d", i)}, {"size", 1}});
       },
       "movies", std::nullopt, "validation_failed"},
      {"room exactly", nullptr, "movies", keep + total, "ok"},
      {"one byte short", nullptr, "movies", keep + total - 1, "no_room"},
      {"sizes that wrap",
       [](json& m) {
         m["files"][0]["size"] = std::numeric_limits<int64_t>::max() - 10;
         m["files"][1]["size"] = 20;
       },
       "movies", uint64_t{1} << 40, "peer_refused"},
      {"a size near 2^63", [](json& m) { m["files"][0]["size"] = std::numeric_limits<int64_t>::max(); }, "movies",
       std::numeric_limits<uint64_t>::max(), "no_room"},
      {"negative size", [](json& m) { m["files"][1]["size"] = -1; }, "movies", std::nullopt, "peer_refused"},
      {"size as text", [](json& m) { m["files"][1]["size"] = "1"; }, "movies", std::nullopt, "peer_refused"},
  };
  for (std::string bad : std::vector<std::string>{"../x", "/x", "a//b", "a/./b", "a\\b", "a:b", ".x", std::string(256, 'n')})
    cases.push_back({"path " + bad, [bad](json& m) { m["files"][0]["path"] = bad; }, "movies", std::nullopt,
                     "peer_refused"});
  files_ = [this](const testing::SeenRequest&, size_t) { return testing::Reply{.status = 200, .body = film_}; };
  for (const Case& c : cases) {
    manifest_ = good;
    if (c.change) c.change(manifest_);
    kind_ = c.kind;
    free_ = c.free;
    root_ = tmp_.Join("room");
    std::filesystem::create_directories(root_);
    Result<Copy> started = svc_->CopyTitle(ctx_, owner_, amelie_, lib_);
    EXPECT_EQ(code(started), c.want) << c.name;
    // A copy that starts runs on in the background: it ends before the next case changes
    // what the fixture serves, and before the fixture goes.
    for (int i = 0; started && i < 1000; ++i) {
      bool running = false;
      const std::vector<Copy> all = store_->Copies(ctx_, link_.id).value();
      for (const Copy& one : all)
        running = running || (one.id == started->id && (one.state == "queued" || one.state == "running"));
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Only the refusal and the copy that had room were stored.
  EXPECT_EQ(store_->Copies(ctx_, link_.id).value().size(), 2u);
  EXPECT_EQ(store_->CopiesOf(ctx_, owner_.account_id).value().size(), 2u);
}

TEST_F(Copying, FilesAreResumedCheckedAndPlacedNeverOverAnother) {
  // Cut at byte 1,000: resumed from there; the empty file is placed too, with its time.
  files_ = [this](const testing::SeenRequest& r, size_t n) {
    if (r.target.ends_with("/files/1")) return testing::Reply{.status = 200};
    return n == 1 ? Cut() : Ranged(1000, film_.substr(1000));
  };
  Result<Copy> resumed = CopyNow("resumed");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  Copy done = *resumed;
  EXPECT_EQ(done.state, "done") << done.error;
  EXPECT_EQ(done.bytes_done, 2000);
  EXPECT_EQ(done.bytes_total, 2000);
  EXPECT_EQ(done.title, "Amélie");
  EXPECT_EQ(Asked(), (std::vector<std::string>{"", "bytes=1000-"}));
  EXPECT_TRUE(Read(root_ + "/Amélie (2001)/Film.mkv") == film_);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/Amélie (2001)/Film (1).mkv"));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/.quillmere/federation"));
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/Amélie (2001)/Film.mkv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);

  // A whole answer to the range rewrites the file from its start.
  files_ = [this](const testing::SeenRequest& r, size_t n) {
    if (r.target.ends_with("/files/1")) return testing::Reply{.status = 200};
    return n == 1 ? Cut() : testing::Reply{.status = 200, .body = film_};
  };
  done = CopyNow("rewritten").value();
  EXPECT_EQ(done.state, "done") << done.error;
  EXPECT_TRUE(Read(root_ + "/Amélie (2001)/Film.mkv") == film_);

  struct Fault {
    std::string name;
    std::function<testing::Reply(const testing::SeenRequest&, size_t)> files;
    std::string error;
    size_t asked;
  };
  const Fault faults[] = {
      {"a range from elsewhere",
       [this](const testing::SeenRequest&, size_t n) { return n == 1 ? Cut() : Ranged(0, film_); }, "peer_refused",
       2},
      {"wrong bytes three times",
       [this](const testing::SeenRequest&, size_t) {
         std::string wrong = film_;
         wrong[7] = '!';
         return testing::Reply{.status = 200, .body = wrong};
       },
       "the copy does not match the original (SHA-256)", 3},
      {"no stream place",
       [this](const testing::SeenRequest& r, size_t) { return Signed(r, 429, R"({"code":"too_many_streams"})"); },
       "too_many_streams", 1},
      {"share withdrawn",
       [this](const testing::SeenRequest& r, size_t) { return Signed(r, 403, R"({"code":"not_shared"})"); },
       "not_shared", 1},
  };
  for (const Fault& f : faults) {
    files_ = f.files;
    Copy failed = CopyNow("fault").value();
    EXPECT_EQ(failed.state, f.error == "not_shared" ? "refused" : "failed") << f.name;
    EXPECT_EQ(failed.error, f.error) << f.name;
    EXPECT_EQ(Asked().size(), f.asked) << f.name;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/.quillmere/federation/" + [&] {
      std::string h = failed.id.String();
      std::erase(h, '-');
      return h;
    }())) << f.name;
  }

  // A target already there ends the copy; the files placed before it stay.
  files_ = [this](const testing::SeenRequest& r, size_t) {
    return r.target.ends_with("/files/1") ? testing::Reply{.status = 200} : testing::Reply{.status = 200, .body = film_};
  };
  root_ = tmp_.Join("taken");
  std::filesystem::create_directories(root_ + "/Amélie (2001)");
  std::ofstream(root_ + "/Amélie (2001)/Film (1).mkv") << "mine";
  Copy taken = svc_->CopyTitle(ctx_, owner_, amelie_, lib_).value();
  for (int i = 0; i < 1000 && store_->Copies(ctx_, link_.id).value()[0].state == "queued"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 1000 && store_->Copies(ctx_, link_.id).value()[0].state == "running"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Copy ended = store_->Copies(ctx_, link_.id).value()[0];
  EXPECT_EQ(ended.id, taken.id);
  EXPECT_EQ(ended.state, "failed");
  EXPECT_EQ(ended.error, "Film (1).mkv is already in the library");
  EXPECT_TRUE(Read(root_ + "/Amélie (2001)/Film.mkv") == film_);
  EXPECT_EQ(Read(root_ + "/Amélie (2001)/Film (1).mkv"), "mine");

  // A stop of the server leaves running copies to the next start, which closes them.
  Copy left = taken;
  left.id = id::New();
  left.state = "running";
  ASSERT_TRUE(store_->CreateCopy(ctx_, left));
  EXPECT_EQ(store_->InterruptCopies(ctx_, kT0).value(), 1);
  const std::vector<Copy> after = store_->Copies(ctx_, link_.id).value();
  for (const Copy& c : after)
    if (c.id == left.id) { EXPECT_EQ(c.error, "interrupted"); }
}

}  // namespace
}  // namespace quillmere::federation
