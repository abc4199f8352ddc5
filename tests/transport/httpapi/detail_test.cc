// The detail page and the trailer files over a running server, and what playback asks of a
// title (Playable), on a film library whose files lie in a temporary folder: two editions, a
// 4K version on an offline disk and an HD one, subtitle files beside it, a trailer beside it
// and one in a trailers folder; and a series.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "catalog/detail.h"
#include "catalog/errors.h"
#include "catalog/identify.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "identity/fixture.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using nlohmann::json;

// Builds the library straight in the database, with matching files on disk, then serves it through
// the real handler. Tests reach it by HTTP through Get and Detail, or call catalog_ and store_
// directly on the same data.
class DetailRoutesTest : public identity::testing::ServiceTest {
 protected:
  // The order matters: sources need their library, versions their edition, and LinkTrailers can
  // only link once both the film and the trailer rows are there. The login comes last and fills
  // token_ and admin_ for the requests.
  void SetUp() override {
    ServiceTest::SetUp();
    films_root_ = tmp_.Join("films");
    uhd_root_ = tmp_.Join("films4k");
    series_root_ = tmp_.Join("series");
    for (const char* f : {"Movie (2010)/Movie.mkv", "Movie (2010)/Movie.fr.srt", "Movie (2010)/Movie.en.forced.ass",
                          "Movie (2010)/Movie {edition-Director's Cut}.mkv", "Movie (2010)/trailers/Teaser officiel.mkv"})
      Write(films_root_, f, "x");
    // The size on disk equals the size in the trailer's row, both taken from kTrailerSize.
    Write(films_root_, "Movie (2010)/Movie-trailer.mkv", std::string(kTrailerSize, 't'));
    Write(uhd_root_, "Movie (2010)/Movie.2160p.mkv", "x");
    Write(uhd_root_, "Movie (2010)/Movie.2160p.fr.srt", "x");
    Write(series_root_, "Kaamelott/S01E01.mkv", "x");

    store_ = catalog::sqlstore::New(*db_);
    libraries_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    // The catalogue gets its view of visible libraries from the library service. The lambda holds
    // its own shared pointer, so it does not depend on the fixture's member.
    catalog_ = catalog::NewService(store_, [lib = libraries_](const Context& c, const identity::Principal& p) {
      return lib->VisibleIDs(c, p);
    });
    // Both callbacks read the fixture's members at each call, so a test can change external_ or
    // reset the counter after the server has started.
    catalog_->EnableTrailers({.store = store_,
                              .languages = [this](const Context&, const identity::Principal&) {
                                // Counts the calls, which lets a test prove that the languages
                                // were not asked for. The list returned also holds a regional
                                // form, an odd tag and an empty string, and the French trailers
                                // must still come first.
                                asked_languages_++;
                                return std::vector<std::string>{"fr-FR", "fr", "xx-YY-ZZ", ""};
                              },
                              .external_allowed = [this] { return external_.load(); }});
    // Records each wake as "root|relative path" instead of touching a disk, so the tests can
    // compare both parts at once.
    catalog_->SetWake([this](const std::string& root, std::string_view rel) { woken_.push_back(root + "|" + std::string(rel)); });

    films_ = id::New();
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', 'movies', 1, 1)",
         {films_.Bytes()});
    films_src_ = Source(films_, films_root_, "online");
    // Offline is a state in the row alone: the 4K files do exist in the temporary folder, so an
    // answer that looked at the disk instead would show them.
    uhd_src_ = Source(films_, uhd_root_, "unavailable");
    series_lib_ = id::New();
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Séries', 'series', 1, 1)",
         {series_lib_.Bytes()});
    series_src_ = Source(series_lib_, series_root_, "online");

    movie_ = Item(films_, "movie", "Movie", std::nullopt, std::nullopt, 12);
    // An empty label is the plain edition, which the page gives as null.
    id::ID plain = Edition(movie_, ""), cut = Edition(movie_, "Director's Cut");
    // The HD version is created before the 4K one, the reverse of the order expected on the page,
    // so creation order cannot pass for ranking.
    hd_ = Version(plain);
    uhd_ = Version(plain);
    cut_ = Version(cut);
    hd_file_ = File(films_src_, hd_, "Movie (2010)/Movie.mkv");
    uhd_file_ = File(uhd_src_, uhd_, "Movie (2010)/Movie.2160p.mkv");
    File(films_src_, cut_, "Movie (2010)/Movie {edition-Director's Cut}.mkv");  // not analysed
    // Stream numbers 0 to 3 come back in track ids such as v0 and s2. The attachment is there to
    // be left out of the page's track lists.
    Analyse(hd_file_, {{0, "video", "h264", 1920, 1080, ""}, {1, "audio", "eac3", 0, 0, "eng"},
                       {2, "subtitle", "subrip", 0, 0, "fre"}, {3, "attachment", "ttf", 0, 0, ""}});
    Analyse(uhd_file_, {{0, "video", "hevc", 3840, 2160, ""}});
    Exec("INSERT INTO media_chapters (file_id, position, start_ms, end_ms, title) VALUES (?, 0, 0, 60000, 'Début')",
         {hd_file_.Bytes()});
    Exec("INSERT INTO media_markers (file_id, kind, start_ms, end_ms) VALUES (?, 'credits', 7000000, 7200000)",
         {hd_file_.Bytes()});

    // Trailer files, set apart by identification, then linked to the film.
    trailer_file_ = Extra(films_src_, "Movie (2010)/Movie-trailer.mkv", kTrailerSize);
    Analyse(trailer_file_, {{0, "video", "h264", 1280, 720, ""}, {1, "audio", "aac", 0, 0, "fre"}});
    Extra(films_src_, "Movie (2010)/trailers/Teaser officiel.mkv", 1);
    // This row has no file behind it. Its source is marked unavailable, and that must settle the
    // answer before the disk is opened.
    offline_trailer_file_ = Extra(uhd_src_, "Movie (2010)/Movie.2160p-trailer.mkv", 1);
    ASSERT_TRUE(catalog::NewIdentifier(false, store_, logging::Logger())->LinkTrailers(ctx_, films_));
    // Provider videos are stored beside the linked local files, one in French and one in English,
    // which gives the sorting two sources and two languages to mix.
    ASSERT_TRUE(store_->ReplaceVideos(ctx_, {movie_, catalog::Kind::kMovie, "603"}, "tmdb",
                                      {{"ytFR000001", "trailer", "Bande-annonce VF", "fr", true},
                                       {"ytEN000001", "teaser", "Teaser", "en", false}},
                                      FromUnixMilli(5)));

    // Only the series has an age. The season and the episode have none, so a rating on the
    // episode's page must have come from the series.
    series_ = Item(series_lib_, "series", "Kaamelott", std::nullopt, std::nullopt, 10);
    season_ = Item(series_lib_, "season", "Livre I", series_, 1, std::nullopt);
    episode_ = Item(series_lib_, "episode", "Heat", season_, 1, std::nullopt);
    episode_version_ = Version(Edition(episode_, ""));
    episode_file_ = File(series_src_, episode_version_, "Kaamelott/S01E01.mkv");

    // No preview source, review or curation service is passed. The tests rely on that for null
    // previews and for the administrator routes that refuse.
    handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .libraries = libraries_, .catalog = catalog_})
                   .value();
    server_ = std::make_unique<TestServer>(handler_);
    token_ = Login("admin@example.org", kAdminPassword).value().token;
    admin_ = Auth(token_);
  }

  static constexpr size_t kTrailerSize = 1000;

  void Write(const std::string& root, const std::string& rel, const std::string& body) {
    std::filesystem::path p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  // The ASSERT leaves this helper alone, not the test that called it: a failed statement is
  // reported, but the caller runs on with incomplete data.
  void Exec(const std::string& sql, const sqlitedb::Args& args) {
    Status st = sqlitedb::Exec(ctx_, db_->Writer(), sql, args);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  id::ID Source(const id::ID& lib, const std::string& root, const std::string& state) {
    id::ID src = id::New();
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, ?, 1, 1)",
         {src.Bytes(), lib.Bytes(), root, state});
    return src;
  }
  // Inserts a film, series, season or episode. An item with a parent gets an empty match_key, and
  // absent numbers and ages are stored as NULL, not as 0.
  id::ID Item(const id::ID& lib, std::string kind, std::string title, std::optional<id::ID> parent,
              std::optional<int> index, std::optional<int> age) {
    id::ID item = id::New();
    // The root is the top of the tree: a film or series is its own, a season takes its parent. An
    // episode's parent is the season, so series_ is used instead and must be set before the first
    // episode.
    id::ID root = parent ? (kind == "episode" ? series_ : *parent) : item;
    Exec("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, match_key, title, "
         "sort_title, synopsis, age_min, match_state, added_at, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, lower(?), 'Une histoire.', ?, 'unmatched', 1, 1, 1)",
         {item.Bytes(), lib.Bytes(), kind, parent ? sqlitedb::Arg(parent->Bytes()) : sqlitedb::Arg(),
          root.Bytes(), index ? sqlitedb::Arg(*index) : sqlitedb::Arg(),
          parent ? std::string() : title, title, title, age ? sqlitedb::Arg(*age) : sqlitedb::Arg()});
    return item;
  }
  id::ID Edition(const id::ID& item, const std::string& label) {
    id::ID ed = id::New();
    Exec("INSERT INTO editions (id, item_id, label, created_at) VALUES (?, ?, ?, 1)", {ed.Bytes(), item.Bytes(), label});
    return ed;
  }
  id::ID Version(const id::ID& edition) {
    id::ID v = id::New();
    Exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1)", {v.Bytes(), edition.Bytes()});
    return v;
  }
  // A present file linked to a version, with a size of 1 and a fixed mtime. The size matches the
  // one-byte "x" that Write leaves on disk, and FakePreviews and the sheet addresses depend on
  // both values.
  id::ID File(const id::ID& src, const id::ID& version, const std::string& rel) {
    id::ID f = id::New();
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) "
         "VALUES (?, ?, ?, 1, 1700000000000, 'present', 1, 1, 1, 1, 1, ?, 'linked')",
         {f.Bytes(), src.Bytes(), rel, version.Bytes()});
    return f;
  }
  // Like File, but without a version and in state 'extra', the form in which LinkTrailers finds a
  // trailer.
  id::ID Extra(const id::ID& src, const std::string& rel, int64_t size) {
    id::ID f = id::New();
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at, identify_state) "
         "VALUES (?, ?, ?, ?, 1700000000000, 'present', 1, 1, 1, 1, 1, 'extra')",
         {f.Bytes(), src.Bytes(), rel, size});
    return f;
  }
  // One row of media_streams. Width and height are 0 and the language empty where they do not
  // apply.
  struct S {
    int index;
    std::string kind, codec;
    int width, height;
    std::string language;
  };
  // Marks a file as analysed and adds its streams. A file that never passes through here stays
  // pending, as the Director's Cut does.
  void Analyse(const id::ID& file, const std::vector<S>& streams) {
    Exec("INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, parser_version, "
         "analyzed_at) VALUES (?, 'ok', 'matroska', 90000, 4000000, 6, 1700000000000)",
         {file.Bytes()});
    for (const S& s : streams)
      Exec("INSERT INTO media_streams (file_id, stream_index, kind, codec, width, height, language) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)",
           {file.Bytes(), s.index, s.kind, s.codec, s.width, s.height, s.language});
  }
  // Takes the headers by value so that the bearer token can be added without changing the caller's
  // list.
  testing::HttpResponse Get(const std::string& target, std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token_);
    return server_->Do("GET", target, headers);
  }
  // A wrong status is reported but does not stop the test, and a body that is not JSON gives a
  // discarded value instead of an exception.
  json Detail(const id::ID& item) {
    testing::HttpResponse r = Get("/api/v1/items/" + id::Encode("itm", item));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Picks one field from each object of a list. A missing or null value becomes "-", so the
  // positions stay in line and an unknown language can be expected by name.
  static std::vector<std::string> Column(const json& list, const std::string& key) {
    std::vector<std::string> out;
    for (const json& x : list) out.push_back(x.contains(key) && !x[key].is_null() ? x[key].get<std::string>() : "-");
    return out;
  }

  std::string films_root_, uhd_root_, series_root_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<library::Service> libraries_;
  std::shared_ptr<catalog::Service> catalog_;
  // Atomic because requests are handled by the running server while the test sets or reads the
  // value.
  std::atomic<bool> external_ = true;
  std::atomic<int> asked_languages_ = 0;
  std::vector<std::string> woken_;
  LogCapture log_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string token_;
  identity::Principal admin_;
  id::ID films_, series_lib_, films_src_, uhd_src_, series_src_;
  id::ID movie_, hd_, uhd_, cut_, hd_file_, uhd_file_, trailer_file_, offline_trailer_file_;
  id::ID series_, season_, episode_, episode_version_, episode_file_;
};

// Reads the whole page once and checks it block by block. The raw body is kept as well, for the
// search for paths near the end.
TEST_F(DetailRoutesTest, AFilmWithItsEditionsVersionsTracksAndTrailers) {
  testing::HttpResponse raw = Get("/api/v1/items/" + id::Encode("itm", movie_));
  ASSERT_EQ(raw.status, 200) << raw.body;
  json d = json::parse(raw.body);
  EXPECT_EQ(d["title"], "Movie");
  EXPECT_EQ(d["synopsis"], "Une histoire.");
  EXPECT_EQ(d["age_rating"], "12");
  EXPECT_TRUE(d["next_episode_id"].is_null());
  EXPECT_EQ(d["credits"], json::array());
  EXPECT_TRUE(d["collection"].is_null());
  EXPECT_FALSE(d.contains("also"));
  // The administrator's block, without curation installed.
  EXPECT_EQ(d["admin"], (json{{"match_state", "unmatched"}, {"manual_fields", json::array()},
                              {"external_ids", json::object()}}));

  // The unlabelled edition first; in it the best version first, whatever the disk.
  ASSERT_EQ(d["editions"].size(), 2u);
  EXPECT_TRUE(d["editions"][0]["label"].is_null());
  EXPECT_EQ(d["editions"][1]["label"], "Director's Cut");
  const json& versions = d["editions"][0]["versions"];
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["id"], id::Encode("ver", uhd_));
  EXPECT_EQ(versions[0]["availability"], "source_offline");
  EXPECT_EQ(versions[0]["badges"], json::array({"2160p"}));
  EXPECT_EQ(versions[0]["subtitles"], json::array());  // nothing listed on an offline disk
  const json& hd = versions[1];
  EXPECT_EQ(hd["availability"], "available");
  EXPECT_EQ(hd["label"], "1080p");
  EXPECT_EQ(hd["technical"], json::parse(R"({"container":"matroska","size_bytes":1,"duration_ms":90000,)"
                                         R"("bitrate_bps":4000000,"analyzed_at":"2023-11-14T22:13:20Z"})"));
  // A track id is the first letter of the kind and the stream's number, so video stream 0 is v0
  // and the subtitle at number 2 is s2.
  EXPECT_EQ(hd["video"][0]["id"], "v0");
  EXPECT_EQ(hd["video"][0]["width"], 1920);
  EXPECT_FALSE(hd["video"][0].contains("dv_profile"));
  EXPECT_EQ(hd["audio"][0]["language"], "eng");
  // The embedded subtitle, then the files beside the video by language; no attachment.
  ASSERT_EQ(hd["subtitles"].size(), 3u) << hd["subtitles"];
  EXPECT_EQ(hd["subtitles"][0]["id"], "s2");
  EXPECT_EQ(hd["subtitles"][0]["external"], false);
  // Subtitle files have no stream number. Their ids are 's' and six digits, from 100000 up, which
  // keeps them apart from embedded tracks such as s2.
  for (int i : {1, 2}) {
    const json& s = hd["subtitles"][i];
    EXPECT_EQ(s["external"], true);
    std::string tid = s["id"];
    EXPECT_EQ(tid.size(), 7u);
    EXPECT_EQ(tid[0], 's');
    EXPECT_GE(std::stoi(tid.substr(1)), 100000);
  }
  // Language and the forced mark come from the file name: Movie.en.forced.ass gives eng, forced,
  // ass. The page uses three-letter codes here, unlike the two-letter ones of the trailers.
  EXPECT_EQ(hd["subtitles"][1]["language"], "eng");
  EXPECT_EQ(hd["subtitles"][1]["forced"], true);
  EXPECT_EQ(hd["subtitles"][1]["codec"], "ass");
  EXPECT_EQ(hd["subtitles"][2]["language"], "fre");
  EXPECT_EQ(hd["chapters"], json::parse(R"([{"start_ms":0,"end_ms":60000,"title":"Début"}])"));
  EXPECT_EQ(hd["markers"], json::parse(R"([{"kind":"credits","start_ms":7000000,"end_ms":7200000}])"));
  EXPECT_TRUE(hd["previews"].is_null());
  // The Director's Cut has a file but no analysis, so its label says that the analysis is pending
  // instead of giving a resolution.
  EXPECT_EQ(d["editions"][1]["versions"][0]["label"], "Analyse en attente");

  // Trailers: French first, local before the provider's; then the languages the viewer
  // did not list (the trailers folder's file has none known), local first. The one on the
  // offline disk is left out.
  EXPECT_EQ(Column(d["trailers"], "name"),
            (std::vector<std::string>{"Bande-annonce", "Bande-annonce VF", "Teaser officiel", "Teaser"}));
  EXPECT_EQ(Column(d["trailers"], "source"), (std::vector<std::string>{"local", "youtube", "local", "youtube"}));
  EXPECT_EQ(Column(d["trailers"], "language"), (std::vector<std::string>{"fr", "fr", "-", "en"}));
  const json& local = d["trailers"][0];
  EXPECT_EQ(local["type"], "trailer");
  EXPECT_EQ(local["container"], "matroska");
  EXPECT_EQ(local["video_codec"], "h264");
  EXPECT_EQ(local["audio_codec"], "aac");
  EXPECT_EQ(local["duration_ms"], 90000);
  EXPECT_EQ(d["trailers"][1]["youtube_key"], "ytFR000001");
  EXPECT_EQ(d["trailers"][1]["official"], true);

  // No path of the machine or of the library reaches a client.
  for (const std::string& needle : {films_root_, uhd_root_, std::string("Movie (2010)"), std::string(".srt"),
                                    std::string(".ass"), std::string("rel_path")})
    EXPECT_EQ(raw.body.find(needle), std::string::npos) << needle;

  // Provider videos disappear while external videos are not allowed.
  external_ = false;
  EXPECT_EQ(Column(Detail(movie_)["trailers"], "source"), (std::vector<std::string>{"local", "local"}));
}

// Follows the address given on the page, then checks caching, ranges and each way the file can be
// refused.
TEST_F(DetailRoutesTest, TheTrailerFile) {
  json d = Detail(movie_);
  std::string url = d["trailers"][0]["stream_url"];
  std::string tid = d["trailers"][0]["id"];
  EXPECT_EQ(url, "/api/v1/items/" + id::Encode("itm", movie_) + "/trailers/" + tid + "/file");

  testing::HttpResponse whole = Get(url);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, std::string(kTrailerSize, 't'));
  EXPECT_EQ(whole.header.Get("Content-Type"), "video/x-matroska");
  EXPECT_EQ(whole.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(whole.header.Get("Content-Security-Policy"), "default-src 'none'");
  std::string etag = whole.header.Get("ETag");
  // The tag is built from the file's id and the size and mtime in its row. The file on disk was
  // written just now, so a tag made from its own time would differ.
  EXPECT_EQ(etag, catalog::TrailerETag(trailer_file_, kTrailerSize, 1700000000000));

  EXPECT_EQ(Get(url, {"If-None-Match: " + etag}).status, 304);
  EXPECT_EQ(Get(url, {"If-None-Match: \"other\""}).status, 200);
  // Ten bytes, both ends included. The file is 1000 bytes long, so the next range, from 5000, has
  // nothing to give and answers 416.
  testing::HttpResponse part = Get(url, {"Range: bytes=10-19"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(10, 't'));
  EXPECT_EQ(Get(url, {"Range: bytes=5000-6000"}).status, 416);
  // Get can only send GET, so HEAD goes to the server directly with its own token header.
  testing::HttpResponse head = server_->Do("HEAD", url, {"Authorization: Bearer " + token_});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // The trailer on the offline disk, a provider video, another item's trailer, bad ids.
  std::vector<catalog::Trailer> rows = store_->TrailersOf(ctx_, movie_).value();
  std::string offline, youtube;
  for (const catalog::Trailer& t : rows) {
    if (t.file_id == offline_trailer_file_) offline = id::Encode("trl", t.id);
    if (t.source == "youtube") youtube = id::Encode("trl", t.id);
  }
  ASSERT_FALSE(offline.empty());
  std::string base = "/api/v1/items/" + id::Encode("itm", movie_) + "/trailers/";
  // A trailer on an offline disk exists and may come back, hence 503. Ids that name no local
  // trailer of this item give 404.
  testing::HttpResponse off = Get(base + offline + "/file");
  EXPECT_EQ(off.status, 503);
  EXPECT_NE(off.body.find("storage_offline"), std::string::npos) << off.body;
  EXPECT_EQ(Get(base + youtube + "/file").status, 404);
  // The trailer id is valid but belongs to the film: the item in the path has to be its owner.
  EXPECT_EQ(Get("/api/v1/items/" + id::Encode("itm", series_) + "/trailers/" + tid + "/file").status, 404);
  EXPECT_EQ(Get(base + "itm_x/file").status, 404);
  // The file gone from the disk.
  std::filesystem::remove(films_root_ + "/Movie (2010)/Movie-trailer.mkv");
  // Here the source still counts as online and the row as present; just the file is missing, which
  // is a conflict and neither a 404 nor a 503.
  EXPECT_EQ(Get(url).status, 409);
}

TEST_F(DetailRoutesTest, ASeriesNamesAndWakesItsNextEpisode) {
  json d = Detail(series_);
  EXPECT_EQ(d["editions"], json::array());
  EXPECT_EQ(d["next_episode_id"], id::Encode("itm", episode_));
  EXPECT_EQ(d["age_rating"], "10");
  // Opening the series wakes the file of its next episode, and nothing else has been woken so far.
  EXPECT_EQ(woken_, (std::vector<std::string>{series_root_ + "|Kaamelott/S01E01.mkv"}));
  // An episode's page: its own file, the series' age, no credits; a film wakes its own disk.
  json ep = Detail(episode_);
  EXPECT_EQ(ep["age_rating"], "10");
  EXPECT_EQ(ep["editions"].size(), 1u);
  Detail(movie_);
  // The film has two analysed versions, and the one woken is the HD file, since the 4K source is
  // unavailable.
  EXPECT_EQ(woken_.back(), films_root_ + "|Movie (2010)/Movie.mkv");
  // A work with one trailer never asks the viewer's languages.
  Write(series_root_, "Kaamelott/Trailer.mkv", "x");
  Extra(series_src_, "Kaamelott/Trailer.mkv", 1);
  // Linking ran for the films alone in SetUp, so the series' library needs its own run once the
  // new trailer has a row.
  ASSERT_TRUE(catalog::NewIdentifier(false, store_, logging::Logger())->LinkTrailers(ctx_, series_lib_));
  // The film's page above has already asked for the languages, so the count must start again here.
  asked_languages_ = 0;
  EXPECT_EQ(Column(Detail(series_)["trailers"], "name"), (std::vector<std::string>{"Bande-annonce"}));
  EXPECT_EQ(asked_languages_, 0);
  // Without a next episode nothing is woken.
  Exec("UPDATE media_files SET presence = 'missing' WHERE id = ?", {episode_file_.Bytes()});
  woken_.clear();
  testing::HttpResponse gone = Get("/api/v1/items/" + id::Encode("itm", series_));
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(json::parse(gone.body)["next_episode_id"].is_null());
  EXPECT_TRUE(woken_.empty());
  // Unknown or malformed ids.
  EXPECT_EQ(Get("/api/v1/items/" + id::Encode("itm", id::New())).status, 404);
  EXPECT_EQ(Get("/api/v1/items/not-an-id").status, 404);
}

// Asks the catalogue directly for what a player would open, first leaving the choice of version to
// it, then naming one. The later checks build on one another, as files are marked missing along
// the way.
TEST_F(DetailRoutesTest, WhatPlaybackReads) {
  // The 4K disk is offline: the HD version is chosen, with the subtitle files beside it.
  catalog::Playable p = catalog_->Playable(ctx_, admin_, movie_).value();
  EXPECT_EQ(p.version_id, hd_);
  EXPECT_EQ(p.file_id, hd_file_);
  EXPECT_EQ(p.source_root, films_root_);
  EXPECT_EQ(p.rel_path, "Movie (2010)/Movie.mkv");
  EXPECT_EQ(p.container, "matroska");
  EXPECT_EQ(p.duration, std::chrono::milliseconds(90000));
  // All four streams are handed over, the attachment included, although the page does not list it.
  EXPECT_EQ(p.streams.size(), 4u);
  ASSERT_EQ(p.sidecars.size(), 2u);
  EXPECT_EQ(p.sidecars[0].rel_path, "Movie (2010)/Movie.en.forced.ass");
  EXPECT_EQ(p.sidecars[1].rel_path, "Movie (2010)/Movie.fr.srt");
  EXPECT_EQ(catalog::ParseTrackID(p.streams, "audio", "a1"), 1);

  // Turns an outcome into one word to compare: "ok", the catalogue's own error code, or the plain
  // message if the error is of another type.
  auto code = [&](const id::ID& item, std::optional<id::ID> version) {
    Result<catalog::Playable> r = catalog_->Playable(ctx_, admin_, item, version);
    if (r) return std::string("ok");
    const auto* e = As<catalog::Error>(r.error());
    return e ? std::string(e->ErrorCode()) : r.error().Message();
  };
  // A version named outright is not replaced by a better one: the 4K and unanalysed versions fail
  // for their own reasons while the HD one could still play.
  EXPECT_EQ(code(movie_, uhd_), "storage_offline");
  EXPECT_EQ(code(movie_, cut_), "analysis_pending");
  EXPECT_EQ(code(movie_, episode_version_), "not_found");  // a version of another item
  // A series has no file of its own, so asking to play it is an invalid request and not a missing
  // item.
  EXPECT_EQ(code(series_, std::nullopt), "validation_failed");
  EXPECT_EQ(code(id::New(), std::nullopt), "not_found");
  Exec("UPDATE media_files SET presence = 'missing' WHERE id = ?", {hd_file_.Bytes()});
  EXPECT_EQ(code(movie_, hd_), "media_unavailable");
  // Without the HD file the Director's Cut is the only available version, not analysed yet;
  // without it either, the best version is the 4K one, on its offline disk.
  EXPECT_EQ(code(movie_, std::nullopt), "analysis_pending");
  // The pattern matches the Director's Cut file alone, as no other path contains that word.
  Exec("UPDATE media_files SET presence = 'missing' WHERE rel_path LIKE '%Director%'", {});
  EXPECT_EQ(code(movie_, std::nullopt), "storage_offline");
}

// Without review, curation or a provider installed, the administrator's routes say so
// instead of failing; corrections and deletion need neither.
TEST_F(DetailRoutesTest, CurationWithoutItsServices) {
  // Gives the status and the error title as one line, or the status and the raw body when there is
  // no title. The review list is therefore compared with its final newline.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    testing::HttpResponse r =
        server_->Do(method, target, {"Authorization: Bearer " + token_, "Content-Type: application/json"}, body);
    json b = json::parse(r.body, nullptr, false);
    return std::to_string(r.status) + " " + (b.is_object() && b.contains("title") ? b["title"].get<std::string>() : r.body);
  };
  const std::string item = id::Encode("itm", movie_);
  EXPECT_EQ(call("GET", "/api/v1/admin/catalog/review"), "200 {\"items\":[]}\n");
  EXPECT_EQ(call("DELETE", "/api/v1/admin/catalog/review/" + item), "403 no metadata provider is enabled");
  EXPECT_EQ(call("POST", "/api/v1/admin/items/" + item + "/match", R"({"provider":"tmdb","external_id":"1"})"),
            "403 no metadata provider is enabled");
  EXPECT_EQ(call("GET", "/api/v1/admin/metadata/search?kind=movie&q=Movie"), "403 no metadata provider is enabled");
  EXPECT_EQ(call("GET", "/api/v1/admin/items/" + item + "/images"), "403 no metadata provider is enabled");
  // Compares the status alone, since a successful correction answers with a body that is not under
  // test here.
  EXPECT_EQ(call("PATCH", "/api/v1/admin/items/" + item, R"({"year":2010})").substr(0, 3), "200");
}

}  // namespace
}  // namespace quillmere::httpapi

namespace quillmere::httpapi {
namespace {

// Sheets of one state of one file, as the preview store would give them.
class FakePreviews final : public catalog::PreviewSource {
 public:
  // Answers for one exact file state: the size and mtime must be those that File stores. Any other
  // file or state has no previews.
  std::optional<catalog::PreviewLayout> Layout(const id::ID& f, int64_t size, int64_t mtime) const override {
    if (f != file || size != 1 || mtime != 1700000000000) return std::nullopt;
    // A sheet holds 10 by 10 tiles, so 150 frames need two sheets, the second half full.
    return catalog::PreviewLayout{.interval_ms = 10000, .tile_width = 320, .tile_height = 180, .columns = 10,
                                  .rows = 10, .frames = 150, .sheets = 2};
  }
  // Sheets are numbered from 1, so 1 and 2 are accepted, 0 and 3 refused. Both numbers lead to the
  // same picture, as the tests need just one.
  std::pair<std::string, bool> SheetPath(const id::ID& f, int64_t size, int64_t mtime, int64_t n) const override {
    std::optional<catalog::PreviewLayout> l = Layout(f, size, mtime);
    if (!l || n < 1 || n > l->sheets) return {"", false};
    return {sheet, true};
  }
  id::ID file;
  std::string sheet;
};

// Checks that the page gives the address of each sheet, that the address serves the picture, and
// how wrong addresses are refused.
TEST_F(DetailRoutesTest, SeekPreviewSheets) {
  auto previews = std::make_shared<FakePreviews>();
  previews->file = hd_file_;
  previews->sheet = tmp_.Join("sheet001.jpg");
  std::ofstream(previews->sheet) << "\xff\xd8\xff\xe0 a jpeg";
  // The handler already exists, but it shares this catalogue object, so the previews show from the
  // next request on.
  catalog_->SetPreviews(previews);

  const std::string base = "/api/v1/items/" + id::Encode("itm", movie_) + "/previews/" + id::Encode("ver", hd_) + "/";
  json d = Detail(movie_);
  const json& versions = d["editions"][0]["versions"];
  EXPECT_TRUE(versions[0]["previews"].is_null());  // the 4K version has none
  // The k part joins the file's size and its mtime in hex: 1 and 1700000000000 give 1-18bcfe56800.
  // A changed file thus gets new addresses.
  EXPECT_EQ(versions[1]["previews"],
            json({{"interval_ms", 10000}, {"tile_width", 320}, {"tile_height", 180}, {"columns", 10}, {"rows", 10},
                  {"frames", 150}, {"sheets", {base + "1?k=1-18bcfe56800", base + "2?k=1-18bcfe56800"}}}));

  testing::HttpResponse sheet = Get(versions[1]["previews"]["sheets"][0]);
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.body, "\xff\xd8\xff\xe0 a jpeg");
  EXPECT_EQ(sheet.header.Get("Content-Type"), "image/jpeg");
  // A week of caching without asking again is possible because the address changes with the file's
  // size or time.
  EXPECT_EQ(sheet.header.Get("Cache-Control"), "private, max-age=604800, immutable");
  struct Case {
    std::string target;
    int status;
  };
  // The version is real but belongs to the film, so under the episode's id it must not be found.
  const std::string other = "/api/v1/items/" + id::Encode("itm", episode_) + "/previews/" + id::Encode("ver", hd_) + "/1";
  // A whole number outside 1 to 2, even -1, is a sheet that does not exist and gives 404. Text
  // that is not a whole number, such as x or 1.5, is a malformed request and gives 400.
  for (const Case& c : {Case{base + "0", 404}, Case{base + "3", 404}, Case{base + "-1", 404}, Case{base + "x", 400},
                        Case{base + "1.5", 400}, Case{other, 404},
                        Case{"/api/v1/items/" + id::Encode("itm", movie_) + "/previews/" + id::Encode("ver", uhd_) + "/1", 404},
                        Case{"/api/v1/items/" + id::Encode("itm", movie_) + "/previews/ver_bad/1", 404}}) {
    testing::HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("sheet: a number from 1"), std::string::npos) << r.body;
    }
  }
}

}  // namespace
}  // namespace quillmere::httpapi
