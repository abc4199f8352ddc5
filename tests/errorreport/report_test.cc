// The reductions of error reports, Build over collector groups, Validate, and a privacy
// corpus: nothing of a household's paths, addresses, e-mails or titles reaches a report.
#include <gtest/gtest.h>

#include <sstream>

#include "errorreport/report.h"
#include "platform/logging/logger.h"
#include "platform/logging/recent.h"

namespace quillmere::errorreport {
namespace {

using json = nlohmann::json;

TEST(Reductions, Table) {
  enum Fn { kWord, kSite, kTypes, kLine, kCommand };
  struct Case {
    Fn fn;
    std::string in;
    std::string want;
  } cases[] = {
      // word
      {kWord, "transcoding", "transcoding"},
      {kWord, "v1.2.3-rc.1+abc", "v1.2.3-rc.1+abc"},
      {kWord, "", ""},
      {kWord, "two words", ""},
      {kWord, std::string(64, 'a'), std::string(64, 'a')},
      {kWord, std::string(65, 'a'), ""},
      {kWord, "é", ""},
      // code sites: the logger's own shape, then the apps'
      {kSite, "quillmere::app::RunAPI (app/api.cc:241)", "quillmere::app::RunAPI (app/api.cc:241)"},
      {kSite, "quillmere::app::{anonymous}::HTTPFront (app/api.cc:9)", "quillmere::app::{anonymous}::HTTPFront (app/api.cc:9)"},
      {kSite, "quillmere::jobs::Runner::operator() (jobs/runner.cc:12)", "quillmere::jobs::Runner::operator() (jobs/runner.cc:12)"},
      {kSite, "Run (app/api.go:241)", ""},
      {kSite, "Run (/home/zoe/app/api.cc:241)", ""},
      {kSite, "Run (App/api.cc:241)", ""},
      {kSite, "Run (app/api.cc:1234567)", ""},
      {kSite, std::string(161, 'f') + " (app/api.cc:1)", ""},
      {kSite, std::string(160, 'f') + " (app/api.cc:1)", std::string(160, 'f') + " (app/api.cc:1)"},
      {kSite, "Foo<int>::Bar (app/api.cc:1)", ""},
      {kSite, "/films/{x} (assets/index-4f2a.js:10:20)", "/films/{x} (assets/index-4f2a.js:10:20)"},
      {kSite, "/ (app/web:0)", "/ (app/web:0)"},
      {kSite, "app (app/tv:0)", "app (app/tv:0)"},
      {kSite, "PlayerActivity.onError (PlayerActivity.kt:88)", "PlayerActivity.onError (PlayerActivity.kt:88)"},
      {kSite, "/films/Zoe (app/web:0)", ""},
      {kSite, "/films/{id} (app/web:0)", ""},
      {kSite, "app (app/web:1)", ""},
      // type lists
      {kTypes, "identity.Error > updates.DockerError", "identity.Error > updates.DockerError"},
      {kTypes, "identity.Error > *fs.PathError > open /home/zoe: denied", "identity.Error > *fs.PathError"},
      {kTypes, " a.B  >  c.D ", "a.B > c.D"},
      {kTypes, "no types here", ""},
      // lines
      {kLine, "  open 'Le Bureau S01E02.mkv': permission denied ", "open <quoted>: permission denied"},
      {kLine, "open /srv/films/x.mkv: no such file", ""},
      {kLine, "path C:\\films", ""},
      {kLine, "dial tcp 192.168.1.20:51413: connection refused", "dial tcp <ip>:<n>: connection refused"},
      {kLine, "dial tcp 192.168.1.20:8080: connection refused", "dial tcp <ip>:8080: connection refused"},
      {kLine, "get https://zoe:pw@example.org/a?b=1 12345 failed", "get <url> <n> failed"},
      {kLine, "mail zoe.martin@example.org bounced", "mail <email> bounced"},
      {kLine, "at 12:30:45 it stopped", "at 12:30:45 it stopped"},
      {kLine, "at 12:30:45:10 it stopped", "at <ip> it stopped"},
      {kLine, "peer fe80::4a5b:1%eth0 gone", "peer <ip>%eth0 gone"},
      {kLine, "peer fe80::1 gone", "peer fe80::1 gone"},
      {kLine, "segfault at 0x7ffd1234abcd", "segfault at <ptr>"},
      {kLine, "id 123456 missing", "id <n> missing"},
      {kLine, "code 1234", "code 1234"},
      {kLine, "said \u201cBonjour Zo\u00e9\u201d and \u2018hi\u2019 and \"x\"", "said <quoted> and <quoted> and <quoted>"},
      {kLine, "bad \xff\xfe bytes", "bad  bytes"},
      {kLine, "ends badly \xff", "ends badly"},
      {kLine, "at 1.2.3.40xfd now", "at <ip><ptr> now"},
      {kLine, std::string(300, 'a'), std::string(200, 'a')},
      {kLine, std::string(199, 'a') + "\u00e9\u00e9", std::string(199, 'a')},
      {kLine, std::string(199, 'a') + " bbb", std::string(199, 'a')},  // no blank left by the cut
      // commands
      {kCommand, "/usr/lib/ffmpeg -i /srv/films/Le Bureau.mkv -c:v libx264 -metadata title=Zoé /tmp/out.mp4",
       "ffmpeg -i <input> <value> -c:v libx264 -metadata <value> <output>"},
      {kCommand, "ffmpeg -i fd: -metadata title=Le Bureau des légendes -f null -",
       "ffmpeg -i fd: -metadata <value> <value> <value> <value> -f null -"},
      {kCommand, "ffmpeg -i /srv/a.mkv -c:v libx264 -metadata title=Zoé /tmp/out.mp4",
       "ffmpeg -i <input> -c:v libx264 -metadata <value> <output>"},
      {kCommand, "ffmpeg -i fd: -progress pipe:1 -f null -", "ffmpeg -i fd: -progress pipe:1 -f null -"},
      {kCommand, "ffmpeg -i fd: -progress /tmp/p.txt -f null -", "ffmpeg -i fd: -progress <value> -f null -"},
      {kCommand, "ffmpeg -i pipe:0 -vf subtitles=/srv/films/a.srt,scale=iw/2:-2 -y x.mp4",
       "ffmpeg -i pipe:0 -vf subtitles=<path>,scale=iw/2:-2 -y <output>"},
      {kCommand, "ffmpeg -i pipe:0 -metadata:s:a:0 language=fre -y out", "ffmpeg -i pipe:0 -metadata:s:a:0 <value> -y <output>"},
      {kCommand, "ffmpeg -y scale=iw/2:-2 -f null -", "ffmpeg -y <value> -f null -"},
      {kCommand, "ffmpeg -vf movie=/a/b.png[wm];[in][wm]overlay -f null -", "ffmpeg -vf movie=<path>[wm];[in][wm]overlay -f null -"},
      {kCommand, "ffmpeg -vf crop=//x -f null -", "ffmpeg -vf <value> -f null -"},
      {kCommand, "ffmpeg -i testsrc=size=64x64 -i color=black -i film.mkv out.mp4",
       "ffmpeg -i testsrc=size=64x64 -i color=black -i <input> <output>"},
      {kCommand, "ffmpeg -i file:/dev/fd/3 -map 0:v:0 -f mpegts pipe:1", "ffmpeg -i file:/dev/fd/3 -map 0:v:0 -f mpegts pipe:1"},
      {kCommand, "ffmpeg -headers Cookie:secret -i fd: -", "ffmpeg -headers <value> -i fd: -"},
      {kCommand, "ffmpeg -af \"volume=2\" -x 'Zoé' -f null -", "ffmpeg -af <value> -x <quoted> -f null -"},
      {kCommand, "ffmpeg -metadata -x y -ss -5 -f null -", "ffmpeg -metadata <value> <value> -ss -5 -f null -"},
      {kCommand, "ffmpeg -progress:1 -i null -", "ffmpeg -progress:1 <value> <value> -"},
      {kCommand, "-vf .[(a)/ ;@ ]", "ffmpeg <value> <value> <output>"},
      {kCommand, "ffmpeg -y -x(a/b)", "ffmpeg -y <value>"},
      {kCommand, "", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    switch (c.fn) {
      case kWord: got = Word(c.in); break;
      case kSite: got = CodeSite(c.in); break;
      case kTypes: got = TypeList(c.in); break;
      case kLine: got = ReduceLine(c.in); break;
      case kCommand: got = ReduceCommand(c.in); break;
    }
    EXPECT_EQ(got, c.want) << c.in;
    // What a reduction gives is its own reduction: a report built of it checks.
    if (c.fn == kLine) {
      EXPECT_EQ(ReduceLine(got), got) << c.in;
    }
    if (c.fn == kCommand) {
      EXPECT_EQ(ReduceCommand(got), got) << c.in;
    }
  }
}

TEST(Reductions, StderrKeepsTheLast21LinesAndCountsPaths) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  std::vector<std::string> r = ReduceStderr(thirty + "\n   \n");
  ASSERT_EQ(r.size(), 21u);
  EXPECT_EQ(r.front(), "line 10");
  EXPECT_EQ(r.back(), "line 30");

  std::string mixed;
  for (int i = 1; i <= 25; ++i) mixed += (i % 8 == 0 ? "/srv/x" + std::to_string(i) : "line " + std::to_string(i)) + "\n";
  r = ReduceStderr(mixed);
  ASSERT_EQ(r.size(), 21u);
  EXPECT_EQ(r.front(), "line 3");
  EXPECT_EQ(r[19], "line 25");
  EXPECT_EQ(r.back(), "<3 line(s) left out: they named a path>");
}

logging::Group GroupOf(std::map<std::string, std::string> attrs, bool with_sample = true) {
  logging::Group g;
  g.id = "0123456789abcdef";
  g.level = "ERROR";
  g.component = "transcoding";
  g.message = "conversion failed for 'Le Bureau.mkv'";
  g.source = "quillmere::transcoding::Run (transcoding/manager.cc:120)";
  g.count = 3;
  g.first_seen = *ParseRFC3339("2026-03-01T23:59:00Z");
  g.last_seen = *ParseRFC3339("2026-03-02T00:01:00Z");
  if (with_sample) g.samples.push_back(logging::Sample{.attrs = std::move(attrs)});
  return g;
}

const Env kEnv{.version = "1.1.0", .commit = "0123456789ab", .os = "linux", .arch = "amd64",
               .engine = "ffmpeg", .engine_v = "5.1.6-0+deb12u1", .hardware = "vaapi"};

TEST(Build, AReportOfAGroup) {
  Report r = Build(GroupOf({{"error_types", "transcoding.Failure > *os.SyscallError > x"},
                            {"error_class", "permission"},
                            {"error_detail.engine", "ffmpeg"},
                            {"error_detail.command", "ffmpeg -i /srv/a.mkv -f null -"},
                            {"error_detail.exit_code", "183"},
                            {"error_detail.stderr", "Error opening /srv/a.mkv\nInvalid data found"}}),
                   kEnv);
  json want = {{"schema", 1},
               {"fingerprint", "0123456789abcdef"},
               {"software", {{"version", "1.1.0"}, {"commit", "0123456789ab"}, {"os", "linux"}, {"arch", "amd64"}}},
               {"engine", {{"name", "ffmpeg"}, {"version", "5.1.6-0+deb12u1"}, {"hardware", "vaapi"}}},
               {"level", "ERROR"},
               {"component", "transcoding"},
               {"message", "conversion failed for <quoted>"},
               {"source", "quillmere::transcoding::Run (transcoding/manager.cc:120)"},
               {"error_types", "transcoding.Failure > *os.SyscallError"},
               {"error_class", "permission"},
               {"ffmpeg",
                {{"command", "ffmpeg -i <input> -f null -"},
                 {"exit_code", 183},
                 {"stderr", {"Invalid data found", "<1 line(s) left out: they named a path>"}}}},
               {"count", 3},
               {"first_day", "2026-03-01"},
               {"last_day", "2026-03-02"}};
  EXPECT_EQ(json::parse(ToJSON(r).dump()), want);
  EXPECT_EQ(ToJSON(r).begin().key(), "schema");
  EXPECT_TRUE(Validate(r)) << Validate(r).error().Message();

  // Without a sample, engine or commit: those members are left out.
  Report bare = Build(GroupOf({}, false), Env{.version = "1.1.0", .os = "linux", .arch = "amd64"});
  json j = json::parse(ToJSON(bare).dump());
  for (const char* k : {"engine", "error_types", "error_class", "ffmpeg"}) EXPECT_FALSE(j.contains(k)) << k;
  EXPECT_FALSE(j["software"].contains("commit"));
  EXPECT_TRUE(Validate(bare));
  // An exit code that is no number is 0, and left out.
  Report odd = Build(GroupOf({{"error_detail.engine", "ffmpeg"}, {"error_detail.exit_code", "killed"}}), kEnv);
  EXPECT_EQ(odd.ffmpeg->exit_code, 0);
  EXPECT_FALSE(json::parse(ToJSON(odd).dump())["ffmpeg"].contains("exit_code"));
}

TEST(Build, ASourceLoggedByTheRealHandlerSurvives) {
  auto recent = logging::NewRecent();
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "json", nullptr, recent);
  log.With(logging::String("component", "tests")).Error("disk gone", logging::Err(Error::New("boom")));
  [&] { log.Error("inside a lambda"); }();
  logging::Snapshot snap = recent->Snapshot(logging::kError);
  ASSERT_EQ(snap.groups.size(), 2u);
  for (const logging::Group& g : snap.groups) {
    ASSERT_FALSE(g.source.empty());
    EXPECT_EQ(CodeSite(g.source), g.source);
    EXPECT_TRUE(Validate(Build(g, kEnv))) << g.source;
  }
}

TEST(Validate, Table) {
  Report good = Build(GroupOf({{"error_detail.engine", "ffmpeg"}, {"error_detail.exit_code", "1"}}), kEnv);
  ASSERT_TRUE(Validate(good));
  struct Case {
    std::string name;
    std::function<void(Report&)> change;
    std::string check;  // empty: accepted
  } cases[] = {
      {"schema", [](Report& r) { r.schema = 2; }, "schema"},
      {"fingerprint", [](Report& r) { r.fingerprint = "0123456789ABCDEF"; }, "fingerprint"},
      {"no version", [](Report& r) { r.software.version = ""; }, "software"},
      {"commit", [](Report& r) { r.software.commit = "a b"; }, "software"},
      {"level", [](Report& r) { r.level = "INFO"; }, "level"},
      {"component", [](Report& r) { r.component = "a/b"; }, "component"},
      {"empty message", [](Report& r) { r.message = ""; }, "message"},
      {"unreduced message", [](Report& r) { r.message = "id 123456"; }, "message"},
      {"source", [](Report& r) { r.source = "anything"; }, "source"},
      {"types", [](Report& r) { r.error_types = "a.B > c"; }, "error_types"},
      {"class", [](Report& r) { r.error_class = "x y"; }, "error_class"},
      {"count 0", [](Report& r) { r.count = 0; }, "count"},
      {"count", [](Report& r) { r.count = 1'000'000'001; }, "count"},
      {"days", [](Report& r) { r.last_day = "2026-02-28"; }, "days"},
      {"day shape", [](Report& r) { r.first_day = "1999-01-01"; }, "days"},
      {"engine name", [](Report& r) { r.engine->name = ""; }, "engine"},
      {"exit 256", [](Report& r) { r.ffmpeg->exit_code = 256; }, "ffmpeg"},
      {"exit -1", [](Report& r) { r.ffmpeg->exit_code = -1; }, ""},
      {"exit -2", [](Report& r) { r.ffmpeg->exit_code = -2; }, "ffmpeg"},
      {"command", [](Report& r) { r.ffmpeg->command = "ffmpeg -i /a"; }, "ffmpeg"},
      {"21 lines", [](Report& r) { r.ffmpeg->stderr_lines.assign(21, "x"); }, ""},
      {"22 lines", [](Report& r) { r.ffmpeg->stderr_lines.assign(22, "x"); }, "ffmpeg"},
      {"empty line", [](Report& r) { r.ffmpeg->stderr_lines = {""}; }, "ffmpeg.stderr"},
      {"path line", [](Report& r) { r.ffmpeg->stderr_lines = {"/srv"}; }, "ffmpeg.stderr"},
      {"count line", [](Report& r) { r.ffmpeg->stderr_lines = {"<12 line(s) left out: they named a path>"}; }, ""},
  };
  for (const Case& c : cases) {
    Report r = good;
    c.change(r);
    quillmere::Status s = Validate(r);
    if (c.check.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), "errorreport: not a report this server would build: " + c.check) << c.name;
    }
  }
  // A group whose message is all path: built, but refused.
  logging::Group g = GroupOf({});
  g.message = "open /srv/films: denied";
  quillmere::Status s = Validate(Build(g, kEnv));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "errorreport: not a report this server would build: message");
}

// Texts a household's server really logs, each holding a secret; none of the secrets may
// appear anywhere in a report made of them.
TEST(Privacy, NoCorpusSecretReachesAReport) {
  struct Entry {
    std::string text;
    std::vector<std::string> secrets;
  } corpus[] = {
      {"open /home/zoe/Films/Le Bureau des légendes S01E01.mkv: permission denied", {"zoe", "Bureau", "/home"}},
      {"scan of D:\\Films\\Amélie.mkv failed", {"Amélie", "Films"}},
      {"mail to zoe.martin@example.org refused", {"zoe.martin", "example.org"}},
      {"dial tcp 192.168.1.20:51413: i/o timeout", {"192.168.1.20", "51413"}},
      {"dial tcp [2a01:e0a:1f3:8c40::42]:32400: refused", {"2a01", "8c40", "32400"}},
      {"peer fe80::4a5b:39ff:fe12:3456 gone", {"fe80", "39ff", "fe12"}},
      {"segfault at 0x7ffd5e8a91c0 in decoder", {"7ffd5e8a91c0"}},
      {"title \"Les Choristes\" not matched", {"Choristes"}},
      {"title \u201cLa Haine\u201d not matched", {"Haine"}},
      {"GET https://zoe:hunter2@nas.local:8443/api?token=abc failed", {"hunter2", "nas.local", "token=abc"}},
  };
  struct Command {
    std::string text;
    std::vector<std::string> secrets;
  } commands[] = {
      {"/opt/ffmpeg/bin/ffmpeg -i /srv/media/Zoé/Vacances 2023.mp4 -metadata title=Vacances -c:v libx264 "
       "/var/cache/quillmere/out/seg.ts",
       {"Zoé", "Vacances", "/srv", "/opt", "/var"}},
      {"ffmpeg -i fd: -vf subtitles=/srv/films/Amélie.srt:force_style=x,scale=iw/2:-2 -f null -",
       {"Amélie", "/srv"}},
      {"ffmpeg -i https://zoe:pw@iptv.example.net/live/123.ts -c copy -f hls out.m3u8", {"zoe", "pw", "iptv", "123.ts"}},
      {"ffmpeg -i fd: -attach /home/zoe/font.ttf -metadata:s:t mimetype=font/ttf -y out.mkv", {"/home", "zoe", "font.ttf"}},
  };
  for (const Entry& e : corpus) {
    for (const Command& c : commands) {
      logging::Group g = GroupOf({{"error_types", e.text},
                                  {"error_class", e.text},
                                  {"error_detail.engine", "ffmpeg"},
                                  {"error_detail.command", c.text},
                                  {"error_detail.stderr", e.text + "\n" + c.text + "\n" + e.text}});
      g.message = e.text;
      g.component = e.text;
      g.source = e.text;
      Env env = kEnv;
      env.engine_v = e.text;
      env.hardware = e.text;
      std::string out = ToJSON(Build(g, env)).dump();
      for (const std::vector<std::string>* list : {&e.secrets, &c.secrets}) {
        for (const std::string& secret : *list) {
          EXPECT_EQ(out.find(secret), std::string::npos) << "\"" << secret << "\" in " << out;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::errorreport
