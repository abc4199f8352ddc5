// The Jellyfin and Emby reader against a fake source on a loopback port.
#include <gtest/gtest.h>

#include "base/format.h"
#include "migration/fake_source.h"
#include "migration/migration.h"

namespace quillmere::migration {
namespace {

using testing::FakeSource;
using testing::json;

// "code: message" of a coded error, the message of any other.
std::string Coded(const quillmere::Error& err) {
  // The code comes first, so one string comparison checks both the code and the text. An error
  // that is not a CodedError, such as a cancelled context, falls through to its bare message.
  if (const auto* c = As<CodedError>(err)) return std::string(c->ErrorCode()) + ": " + c->Message();
  return err.Message();
}

// Opens a reader and reads it in one step, with a fresh SourceClient and an empty Context unless
// the test passes its own. A refusal by NewJellyfin and a failure of Read come back the same way,
// so a test that must tell them apart calls NewJellyfin itself.
Result<Snapshot> ReadFrom(std::string_view kind, std::string_view url, std::string_view key,
                          outbound::Client client = SourceClient(), const Context& ctx = Context()) {
  // TRY returns NewJellyfin's error from here, so Read is not reached without a reader.
  std::unique_ptr<Reader> r = TRY(NewJellyfin(kind, url, key, std::move(client)));
  return r->Read(ctx);
}

// A source with two users, four folders and a film, a series with two episodes and a
// collection; Alice played the film (also a favourite) and is inside an episode.
void Fill(FakeSource& src) {
  // Bob's id holds a space and a slash because the two are escaped differently by position:
  // "u%202%2Fb" in a path, "u+2%2Fb" in a query. His policy leaves out IsAdministrator, and he has
  // no states at all.
  src.users = json::array({{{"Id", "u1"}, {"Name", "Alice"}, {"Policy", {{"IsAdministrator", true}, {"IsDisabled", false}}}},
                           {{"Id", "u 2/b"}, {"Name", "Bob"}, {"Policy", {{"IsDisabled", true}}}}});
  // Each folder covers one reading rule: a plain type, a type in mixed case ("TvShows" must become
  // "series"), a folder without Locations, which gives an empty path list, and one without
  // CollectionType, which becomes "other".
  src.folders = json::array({{{"Name", "Films"}, {"Locations", {"D:\\Media\\Films"}}, {"CollectionType", "movies"}},
                             {{"Name", "Séries"}, {"Locations", {"/srv/series", "/mnt/more"}}, {"CollectionType", "TvShows"}},
                             {{"Name", "Musique"}, {"CollectionType", "music"}},
                             {{"Name", "Divers"}, {"Locations", {"/srv/misc"}}}});
  json film = FakeSource::Item("m1", "Movie", "Amélie", "D:\\Media\\Films\\Amelie (2001)\\amelie.mkv");
  film["ProductionYear"] = 2001;
  // A tick is 100 ns, so 10,000 make a millisecond. 72,000,009,999 / 10,000 is 7,200,000.9999, and
  // the reader must cut this to 7,200,000 rather than round it up.
  film["RunTimeTicks"] = int64_t{72'000'009'999};
  // TmdbCollection has to be dropped although its name begins like a wanted provider, and the null
  // Tvdb must be read as an empty string instead of failing the page.
  film["ProviderIds"] = {{"Imdb", "tt0211915"}, {"Tmdb", "194"}, {"TmdbCollection", "9"}, {"Tvdb", nullptr}};
  json series = FakeSource::Item("s1", "Series", "Kaamelott", "/srv/series/Kaamelott");
  series["ProviderIds"] = {{"Tvdb", "79175"}};
  json ep = FakeSource::Item("e1", "Episode", "Heat", "/srv/series/Kaamelott/S01E01.mkv");
  ep["SeriesId"] = "s1";
  ep["ParentIndexNumber"] = 1;
  // Zero is a real episode number here and must stay distinct from a missing one, which the loose
  // episode below stands for.
  ep["IndexNumber"] = 0;
  // No path, season or number is set on this one, so its optional fields have to stay empty.
  json loose = FakeSource::Item("e2", "Episode", "Pilote");
  loose["SeriesId"] = "s1";
  // The collection sits second, so skipping it must close the gap: the snapshot holds film,
  // series, episode and loose episode at indexes 0 to 3.
  src.items = {film, FakeSource::Item("b1", "BoxSet", "Sagas"), series, ep, loose};
  // States are keyed by user and then by filter name. This copy of the film says it is not a
  // favourite while the IsFavorite copy says it is, so the merged state is right only if flags are
  // added up across the passes.
  src.states["u1"]["IsPlayed"] = {FakeSource::WithUserData(
      film, {{"Played", true}, {"LastPlayedDate", "2024-03-01T20:00:00.1234567Z"}, {"IsFavorite", false}})};
  // 12,345,678 ticks are 1,234.5678 ms, read as 1234. There is no LastPlayedDate, so the time
  // stays at its zero value. The loose episode carries no UserData and must not turn into a state.
  src.states["u1"]["IsResumable"] = {
      FakeSource::WithUserData(ep, {{"Played", false}, {"PlaybackPositionTicks", 12'345'678}}), loose};
  src.states["u1"]["IsFavorite"] = {FakeSource::WithUserData(
      film, {{"Played", true}, {"LastPlayedDate", "2024-03-01T20:00:00.1234567Z"}, {"IsFavorite", true}})};
}

// Both kinds are given the same data and must yield the same snapshot. The differences between
// them lie in the requests, which the second half checks from the fake's record.
TEST(JellyfinReader, ReadsEverythingTheWayEachKindAsks) {
  for (std::string kind : {"jellyfin", "emby"}) {
    SCOPED_TRACE(kind);
    FakeSource src(kind);
    Fill(src);
    src.Start();
    // The blanks around the key must be trimmed before it goes into a header, since the header
    // checks below compare with the bare src.key.
    Result<Snapshot> snap = ReadFrom(kind, src.URL(), "  " + src.key + " ");
    // An ASSERT leaves the test function, which is needed here because the lines below dereference
    // snap.
    ASSERT_TRUE(snap) << Coded(snap.error());

    EXPECT_EQ(snap->server.kind, kind);
    EXPECT_EQ(snap->server.id, src.info["Id"]);
    EXPECT_EQ(snap->server.name, src.info["ServerName"]);
    EXPECT_EQ(snap->server.version, src.info["Version"]);
    ASSERT_EQ(snap->users.size(), 2u);
    EXPECT_EQ(snap->users[0].name, "Alice");
    EXPECT_TRUE(snap->users[0].admin);
    EXPECT_FALSE(snap->users[0].disabled);
    EXPECT_TRUE(snap->users[1].disabled);
    ASSERT_EQ(snap->libraries.size(), 4u);
    EXPECT_EQ(snap->libraries[0].kind, "movies");
    EXPECT_EQ(snap->libraries[0].paths, std::vector<std::string>{"D:\\Media\\Films"});
    EXPECT_EQ(snap->libraries[1].kind, "series");
    EXPECT_EQ(snap->libraries[1].paths.size(), 2u);
    EXPECT_EQ(snap->libraries[2].kind, "music");
    EXPECT_TRUE(snap->libraries[2].paths.empty());
    EXPECT_EQ(snap->libraries[3].kind, "other");

    // The collection is skipped; ticks become milliseconds; only the three providers stay.
    ASSERT_EQ(snap->items.size(), 4u);
    const Item& film = snap->items[0];
    EXPECT_EQ(film.kind, ItemKind::kMovie);
    EXPECT_EQ(film.year, 2001);
    EXPECT_EQ(film.duration_ms, 7'200'000);
    EXPECT_EQ(film.size, 0);
    // Provider names come out in lower case, and a null value keeps its entry with an empty
    // string.
    EXPECT_EQ(film.providers, (std::map<std::string, std::string>{{"imdb", "tt0211915"}, {"tmdb", "194"}, {"tvdb", ""}}));
    EXPECT_EQ(snap->items[1].kind, ItemKind::kSeries);
    const Item& ep = snap->items[2];
    EXPECT_EQ(ep.series_id, "s1");
    EXPECT_EQ(ep.season, 1);
    EXPECT_EQ(ep.number, 0);
    EXPECT_FALSE(snap->items[3].season.has_value());
    EXPECT_FALSE(snap->items[3].number.has_value());

    // The film met under two filters is one state with both flags, in its first place; the
    // item without UserData gives none.
    ASSERT_EQ(snap->states.size(), 2u);
    EXPECT_EQ(snap->states[0].item_id, "m1");
    EXPECT_TRUE(snap->states[0].played);
    EXPECT_TRUE(snap->states[0].favorite);
    // All seven fractional digits must survive the parse, so the time cannot be held in
    // milliseconds or microseconds.
    EXPECT_EQ(FormatRFC3339(snap->states[0].last_played), "2024-03-01T20:00:00.1234567Z");
    EXPECT_EQ(snap->states[1].item_id, "e1");
    EXPECT_EQ(snap->states[1].position_ms, 1234);
    EXPECT_EQ(snap->states[1].last_played, Time{});

    // The key in the header of its kind, never on the public information; a user's items on
    // the path of its kind.
    std::vector<testing::SeenRequest> seen = src.Requests();
    ASSERT_FALSE(seen.empty());
    // The public information comes first, since it tells which product answers before the key is
    // sent to it.
    EXPECT_EQ(seen[0].target, "/System/Info/Public");
    EXPECT_FALSE(seen[0].header.Has("Authorization") || seen[0].header.Has("X-Emby-Token"));
    // Set once Bob's IsPlayed request has been seen. Without it the checks inside the loop would
    // pass unnoticed if that request were missing.
    bool user_pass = false;
    for (const testing::SeenRequest& r : seen) {
      EXPECT_EQ(r.header.Get("Accept"), "application/json");
      if (r.target == "/System/Info/Public") continue;
      if (kind == "emby") {
        EXPECT_EQ(r.header.Get("X-Emby-Token"), src.key);
      } else {
        EXPECT_EQ(r.header.Get("Authorization"), src.Authorization());
      }
      // Accepts both escapings, so that the request is found whichever kind sent it and the form
      // is judged by the two checks below.
      const bool bob = r.target.find("u%202%2Fb") != std::string::npos || r.target.find("u+2%2Fb") != std::string::npos;
      if (r.target.find("Filters=IsPlayed") != std::string::npos && bob) {
        user_pass = true;
        // Comparing with the kind requires the form for one product and forbids it for the other:
        // the id in the path for Emby, in the userId parameter for Jellyfin.
        EXPECT_EQ(r.target.starts_with("/Users/u%202%2Fb/Items?"), kind == "emby") << r.target;
        EXPECT_EQ(r.target.find("userId=u+2%2Fb") != std::string::npos, kind == "jellyfin") << r.target;
      }
    }
    EXPECT_TRUE(user_pass);
    // Index 4 is the first item page, after the four requests for public information, information,
    // users and folders. The target is compared whole, so the parameters must stay in alphabetical
    // order with their commas escaped, and be the same for both kinds.
    EXPECT_EQ(seen[4].target,
              "/Items?EnableImages=false&EnableUserData=false&Fields=Path%2CProviderIds&IncludeItemTypes=Movie%2CSeries%"
              "2CEpisode&Limit=500&Recursive=true&SortBy=SortName&StartIndex=0");
    // Public info, info, users, folders, one item page, then 3 passes for each of 2 users.
    EXPECT_EQ(seen.size(), 5u + 6u);
  }
}

// The StartIndex values requested show both that no page is missed and where the reader stops.
TEST(JellyfinReader, ReadsItemsInPagesOf500) {
  struct Case {
    const char* name;
    int items;
    // The count the source claims, when it is to differ from what it holds.
    std::optional<int64_t> total;
    std::vector<int> starts;
  };
  // 1200 items take pages at 0, 500 and 1000, the last with 200 items. A full page alone does not
  // call for another: 500 items end after one request. With a claimed total of 2000 and 500 items
  // held, the page at 500 comes back empty and must end the read, without going on to 1000 and
  // 1500. An empty library still costs one request.
  for (const Case& c : {Case{"three pages", 1200, std::nullopt, {0, 500, 1000}},
                        Case{"exactly one page", 500, std::nullopt, {0}},
                        Case{"early empty page", 500, 2000, {0, 500}},
                        Case{"empty library", 0, std::nullopt, {0}}}) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    for (int i = 0; i < c.items; ++i) src.items.push_back(FakeSource::Item(Sprintf("m%d", i), "Movie", "F"));
    src.total = c.total;
    src.Start();
    Result<Snapshot> snap = ReadFrom("jellyfin", src.URL("/"), src.key);
    ASSERT_TRUE(snap) << Coded(snap.error());
    EXPECT_EQ(snap->items.size(), static_cast<size_t>(c.items));
    std::vector<int> starts;
    for (const std::string& t : src.Targets()) {
      // Leaves out the requests for server information, users and folders, which carry no
      // StartIndex to parse.
      if (!t.starts_with("/Items?")) continue;
      // 11 is the length of "StartIndex=", and stoi stops at the first character that is not a
      // digit.
      starts.push_back(std::stoi(t.substr(t.find("StartIndex=") + 11)));
    }
    EXPECT_EQ(starts, c.starts);
  }
}

// A server whose pages never reach the total it claims (the same page again and again) is
// read up to 2,000 pages and refused, not read for ever.
TEST(JellyfinReader, PagesThatNeverEndAreRefused) {
  FakeSource src;
  Fill(src);
  // The override answers whatever StartIndex is asked for, so each page brings one item and no
  // empty page ever ends the read. The claimed total, 2 to the power 40, is far above the
  // 1,000,000 places that 2000 pages of 500 can cover.
  src.overrides["/Items"] = {.status = 200,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = json{{"Items", {FakeSource::Item("m", "Movie", "F")}},
                                          {"TotalRecordCount", int64_t{1} << 40}}
                                         .dump()};
  src.Start();
  Result<Snapshot> snap = ReadFrom("jellyfin", src.URL("/"), src.key);
  ASSERT_FALSE(snap);
  EXPECT_EQ(Coded(snap.error()),
            "source_unexpected: the source server's answer to /Items does not end (more than 2000 pages of 500 items)");
  size_t pages = 0;
  // The comparison adds 1 or 0. The count must be exactly 2000, so the limit is checked before
  // page 2001 is requested.
  for (const std::string& t : src.Targets()) pages += t.starts_with("/Items?");
  EXPECT_EQ(pages, 2000u);
}

// Joining the address and a path must not produce a double slash, which would show up as a
// different target.
TEST(JellyfinReader, AnAddressEndingInASlashGivesTheSameRequests) {
  std::vector<std::vector<std::string>> targets;
  for (std::string tail : {"", "/"}) {
    FakeSource src;
    Fill(src);
    src.Start();
    // The blanks on both sides are trimmed from the address as they are from the key.
    ASSERT_TRUE(ReadFrom("jellyfin", " " + src.URL(tail) + " ", src.key));
    targets.push_back(src.Targets());
  }
  // Whole lists are compared, so the order and number of requests must agree as well as their
  // text.
  EXPECT_EQ(targets[0], targets[1]);
}

// Calls NewJellyfin directly, because these refusals belong to the construction of the reader and
// must not wait for Read. The fake source runs only to show that it was not contacted.
TEST(JellyfinReader, RefusesABadAddressOrKeyBeforeAnyRequest) {
  FakeSource src;
  src.Start();
  const std::string url = src.URL();
  const std::string scheme = "the server address must be an http:// or https:// URL";
  const std::string parts = "the server address must not carry a user, a query or a fragment";
  struct Case {
    std::string url;
    std::string key;
    std::string want;
  };
  // A missing scheme, a foreign scheme and a scheme without a host share one message. A bare "?"
  // counts as a query even with nothing after it. A key of blanks is as good as none. The last
  // address gets as far as the key check, which shows that an upper-case scheme is accepted.
  for (const Case& c : {Case{"ftp://127.0.0.1/", "k", scheme}, Case{"127.0.0.1:8096", "k", scheme},
                        Case{"http://", "k", scheme}, Case{"", "k", scheme},
                        Case{url + "/?x=1", "k", parts}, Case{url + "?", "k", parts}, Case{url + "#top", "k", parts},
                        Case{"http://admin:pw@127.0.0.1:1/", "k", parts},
                        Case{url, " \t ", "an API key of the source server is required"},
                        Case{"HTTPS://example.test", "", "an API key of the source server is required"}}) {
    SCOPED_TRACE(c.url);
    Result<std::unique_ptr<Reader>> r = NewJellyfin("jellyfin", c.url, c.key, SourceClient());
    ASSERT_FALSE(r);
    EXPECT_EQ(Coded(r.error()), "bad_request: " + c.want);
    // 400 marks the caller's own mistake, while failures of the source carry 502 in
    // MapsTheSourcesAnswersToErrors.
    EXPECT_EQ(As<CodedError>(r.error())->HTTPStatus(), 400);
  }
  EXPECT_TRUE(src.Requests().empty());
}

// Choosing the wrong product must be reported before the key is sent, but public information that
// is unclear or unusable must not stop a read that could succeed.
TEST(JellyfinReader, TellsTheProductFromThePublicInformation) {
  struct Case {
    const char* name;
    std::string kind;
    int status;
    json info;
    std::string want;  // "" when the read succeeds
  };
  const std::string is_emby = "source_is_emby: this server is an Emby, not a Jellyfin: choose Emby as the source";
  const std::string is_jf =
      "source_is_jellyfin: this server is a Jellyfin, not an Emby: choose Jellyfin as the source";
  for (const Case& c : {
           Case{"emby read as jellyfin", "jellyfin", 200, {{"ProductName", "Emby Server"}, {"Id", "x"}}, is_emby},
           Case{"jellyfin read as emby", "emby", 200, {{"ProductName", "Jellyfin Server"}, {"Id", "x"}}, is_jf},
           Case{"no product name, version 4", "jellyfin", 200, {{"Id", "x"}, {"Version", "4.7.14.0"}}, is_emby},
           Case{"no product name, version 10", "jellyfin", 200, {{"Id", "x"}, {"Version", "10.8.13"}}, ""},
           Case{"version not a number", "jellyfin", 200, {{"Id", "x"}, {"Version", "beta.1"}}, ""},
           Case{"no product name, no id", "jellyfin", 200, {{"Version", "4.7"}}, ""},
           Case{"public information missing", "jellyfin", 404, {{"error", "no"}}, ""},
           Case{"public information not JSON-shaped", "emby", 200, json::array({1, 2}), ""},
           Case{"same product", "emby", 200, {{"ProductName", "Emby Server"}}, ""},
       }) {
    SCOPED_TRACE(c.name);
    FakeSource src(c.kind);
    // Status and body replace the public answer alone; the requests after it are answered as
    // usual.
    src.public_status = c.status;
    src.public_info = c.info;
    src.Start();
    Result<Snapshot> snap = ReadFrom(c.kind, src.URL(), src.key);
    if (c.want.empty()) {
      EXPECT_TRUE(snap) << Coded(snap.error());
    } else {
      ASSERT_FALSE(snap);
      EXPECT_EQ(Coded(snap.error()), c.want);
      EXPECT_EQ(src.Requests().size(), 1u);  // nothing authenticated was sent
    }
  }
}

// One path at a time is overridden on a source that is otherwise complete, so the error can come
// from that answer alone.
TEST(JellyfinReader, MapsTheSourcesAnswersToErrors) {
  // The body is valid JSON, so the status has to be what causes the error.
  auto status = [](int s) { return testing::Reply{.status = s, .body = "{}"}; };
  // The status is 200, so the content has to be what causes the error.
  auto body = [](std::string b) { return testing::Reply{.status = 200, .body = std::move(b)}; };
  struct Case {
    const char* name;
    std::string path;
    testing::Reply reply;
    std::string want;
  };
  // 401 and 403 have codes of their own, and other bad answers share source_unexpected. Values of
  // the wrong type are refused, not converted: neither the name 7 nor the year "2001" in quotes is
  // accepted. A redirect counts as an unexpected status, even when it points to the same server.
  for (const Case& c : {
           Case{"401 on the first authenticated request", "/System/Info", status(401),
                "source_unauthorized: the source server refused the API key"},
           Case{"403 later", "/Library/VirtualFolders", status(403),
                "source_forbidden: the API key is not an administrator's"},
           Case{"other status", "/Users", status(500), "source_unexpected: the source server answered 500 to /Users"},
           Case{"not JSON", "/System/Info", body("<html>"),
                "source_unexpected: the source server's answer to /System/Info is not what a jellyfin server sends"},
           Case{"users not a list", "/Users", body(R"({"Items": []})"),
                "source_unexpected: the source server's answer to /Users is not what a jellyfin server sends"},
           Case{"a name that is a number", "/Users", body(R"([{"Id": "u1", "Name": 7}])"),
                "source_unexpected: the source server's answer to /Users is not what a jellyfin server sends"},
           Case{"a year that is text", "/Items", body(R"({"Items": [{"Id": "m", "Type": "Movie", "ProductionYear": "2001"}]})"),
                "source_unexpected: the source server's answer to /Items is not what a jellyfin server sends"},
           Case{"a page without a list", "/Items", body(R"({"Items": {}, "TotalRecordCount": 1})"),
                "source_unexpected: the source server's answer to /Items is not what a jellyfin server sends"},
           Case{"redirect followed by nobody", "/System/Info", testing::Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}},
                "source_unexpected: the source server answered 302 to /System/Info"},
       }) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    Fill(src);
    src.overrides[c.path] = c.reply;
    src.Start();
    Result<Snapshot> snap = ReadFrom("jellyfin", src.URL(), src.key);
    ASSERT_FALSE(snap);
    EXPECT_EQ(Coded(snap.error()), c.want);
    // 502 because the fault lies with the server behind this one, not with the caller's request.
    EXPECT_EQ(As<CodedError>(snap.error())->HTTPStatus(), 502);
    // Messages name the path that failed but must contain neither the key nor the address of the
    // source.
    EXPECT_EQ(snap.error().Message().find(src.key), std::string::npos);
    EXPECT_EQ(snap.error().Message().find("127.0.0.1"), std::string::npos);
  }
}

// Three ways to get no answer, which must stay distinguishable: a refused connection, a timeout
// and the caller's cancellation.
TEST(JellyfinReader, NetworkFailures) {
  // Nobody listens.
  Result<Snapshot> snap = ReadFrom("jellyfin", Sprintf("http://127.0.0.1:%d", quillmere::testing::FreePort()), "k");
  ASSERT_FALSE(snap);
  EXPECT_EQ(Coded(snap.error()), "source_unreachable: the source server cannot be reached at this address");

  // A source slower than the client's limit for one exchange.
  FakeSource slow;
  // One second against a client limit of 100 ms leaves a wide margin, so the timeout comes first
  // even on a slow machine.
  slow.overrides["/System/Info/Public"] = testing::Reply{.status = 200, .body = "{}", .delay = seconds(1)};
  slow.Start();
  // The fake listens on loopback over plain HTTP, so the client has to permit both. Only the short
  // timeout matters to the test.
  outbound::Client quick =
      outbound::New({.any_host = true, .allow_http = true, .local_network = true, .timeout = milliseconds(100),
                     .no_redirects = true});
  snap = ReadFrom("jellyfin", slow.URL(), "k", quick);
  ASSERT_FALSE(snap);
  EXPECT_EQ(Coded(snap.error()), "source_unreachable: the source server did not answer in time");

  // The caller gives up: its own error, nothing of the source's.
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the read starts, so the result does not depend on timing. The read below uses
  // SourceClient rather than the quick client, whose own limit would be a second possible cause.
  cancel();
  snap = ReadFrom("jellyfin", slow.URL(), "k", SourceClient(), ctx);
  ASSERT_FALSE(snap);
  // Compared by identity, since this error must reach the caller as a cancellation and not be
  // wrapped as source_unreachable.
  EXPECT_TRUE(Is(snap.error(), kCanceled)) << snap.error().Message();
}

// The second server would answer 200 to anything, so a client that followed a redirect would leave
// a trace in its record.
TEST(JellyfinReader, NeverSendsTheKeyWhereARedirectPoints) {
  quillmere::testing::TestServer elsewhere([](const quillmere::testing::SeenRequest&) {
    return quillmere::testing::Reply{.status = 200, .body = "{}"};
  });
  for (std::string kind : {"jellyfin", "emby"}) {
    FakeSource src(kind);
    for (const char* path : {"/System/Info/Public", "/System/Info", "/Users"}) {
      // A client that follows a 307 repeats the request at the new place, which could carry the
      // key header along.
      src.overrides[path] =
          testing::Reply{.status = 307, .headers = {{"Location", elsewhere.URL(path)}}, .body = ""};
    }
    src.Start();
    Result<Snapshot> snap = ReadFrom(kind, src.URL(), src.key);
    ASSERT_FALSE(snap);
    // The redirect on the public information is tolerated like other unusable public answers. The
    // read fails at /System/Info, the first request with the key, and does not get as far as
    // /Users.
    EXPECT_EQ(Coded(snap.error()), "source_unexpected: the source server answered 307 to /System/Info");
  }
  // Checked after both kinds, and for requests of any sort: even one without the key would mean
  // that a redirect was followed.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace quillmere::migration
