// The review of module packages: the rules over packages built here, the offline trials in
// this process and in a child, the outlines and the sheet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "blueprint/build/build.h"
#include "blueprint/check.h"
#include "blueprint/review/review.h"
#include "modules/repo/repo.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::review {
namespace {

namespace fs = std::filesystem;
using build::B;

// The first eight bytes are the PNG signature, enough for the review to call the file image/png by
// its content; the filler after them is no real picture. The length is passed explicitly, so the
// bytes don't depend on where a terminator falls.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');

// The French label carries the surface's name so that several surfaces of one manifest differ in
// it; the English one is the same for each.
nlohmann::json Surface(const std::string& name) {
  return {{"name", name},       {"placement", "nav"}, {"audience", "everyone"}, {"icon", "film"},
          {"clients", {{"web", true}, {"tv", false}}}, {"label", {{"fr", "Météo " + name}, {"en", "Weather"}}}};
}

// A manifest that, with a matching graph, draws no finding at all. TheRules relies on that: each
// of its cases changes one thing and expects just the findings of that change. A surface named
// here needs its own render event in the graph, or its trial fails.
nlohmann::json Manifest(std::vector<std::string> surfaces = {"home"}) {
  nlohmann::json m = {{"protocol", 1},
                      {"id", "x.meteo"},
                      {"version", "1.0.0"},
                      {"name", "Météo"},
                      {"description", "La météo du jour."},
                      {"category", "metadata"},
                      {"support", "experimental"},
                      {"requires", nlohmann::json::array()},
                      {"engine", {{"id", "engine.blueprint"}, {"format", 1}}},
                      {"capabilities", nlohmann::json::object()},
                      {"settings", nlohmann::json::array()},
                      {"surfaces", nlohmann::json::array()}};
  for (const std::string& s : surfaces) m["surfaces"].push_back(Surface(s));
  return m;
}

// A surface that shows a page.
void Page(B& b, const std::string& surface, const std::string& p = "") {
  // The prefix p goes in front of each card id, so that several pages can live in one graph
  // without clashing: "h_" gives h_e, h_t and h_r.
  b.N(p + "e", "event.surface_render", {{"surface", surface}});
  b.N(p + "t", "ui.notice", {}, {{"text", "Bonjour"}, {"tone", "ok"}});
  // The arrow makes the input a link to the output of another card. The notice is therefore
  // reached through the data it gives and has no place in the chain below.
  b.N(p + "r", "return.page", {}, {{"blocks", "←" + p + "t.blocks"}, {"title", "Titre"}});
  b.Then({p + "e", p + "r"});
}

// Parent folders are made first, so a case can write straight into assets/ or bin/ of a new
// package. The stream is a temporary, closed at the end of its statement, so the bytes are on disk
// before a review reads them or a script is run.
void Write(const std::string& file, const std::string& bytes) {
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Flattens a report to one string per finding, as "rule level message @function #node", with the
// last two left out when empty. Tests compare the whole vector, so an extra finding or another
// order fails as well as a wrong text.
std::vector<std::string> Lines(const Report& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.findings) {
    out.push_back(f.rule + " " + f.level + " " + f.message + (f.function.empty() ? "" : " @" + f.function) +
                  (f.node.empty() ? "" : " #" + f.node));
  }
  return out;
}

struct ReviewTest : ::testing::Test {
  quillmere::testing::TempDir dir;
  // Numbers the package folders and, in ChildTest, the scripts too, so that none overwrites an
  // earlier one of the same test.
  int n = 0;

  // A package folder of a manifest and a graph; more() adds to it.
  std::string Pack(const nlohmann::json& manifest, const B& b, std::function<void(const std::string&)> more = nullptr) {
    std::string folder = dir.Join("p" + std::to_string(n++));
    Write(folder + "/manifest.json", manifest.dump());
    Write(folder + "/graph.json", b.JSON());
    // Runs last, so it may also replace the manifest or the graph just written.
    if (more) more(folder);
    return folder;
  }
  // A module that is refused still gives a report, with its findings; an error here means that the
  // review itself could not be done. The test is then marked failed and goes on with an empty
  // report.
  Report Review(const std::string& folder) {
    Result<Report> r = Dir(Context(), folder, false, nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Report{};
  }
};

// Starts from a package without findings, then bends one thing at a time, so that each expected
// list shows one rule by itself. The image count, the images shown by a card and the unreached
// cards follow, as they need more than a changed manifest or an added file.
TEST_F(ReviewTest, TheRules) {
  B page;
  Page(page, "home");
  Report clean = Review(Pack(Manifest(), page));
  EXPECT_EQ(Lines(clean), std::vector<std::string>{});
  EXPECT_TRUE(clean.passed);
  ASSERT_TRUE(clean.sheet);
  ASSERT_EQ(clean.sheet->trials.size(), 1u);
  EXPECT_TRUE(clean.sheet->trials[0].shown);
  EXPECT_GT(clean.sheet->trials[0].steps, 0);

  struct Case {
    std::string name;
    // A null function leaves that side of the package as it is; the files function is handed to
    // Pack, which skips it when empty.
    std::function<void(nlohmann::json&)> manifest;
    std::function<void(const std::string&)> files;
    std::vector<std::string> want;
    // A block does not by itself cost the report its sheet: a stray bin/ is refused and still has
    // one. Of these cases, the program module alone goes without, having no described engine.
    bool sheet = true;
  };
  // Already one byte past the limit. The case puts kPNG in front, so that the content is
  // recognised as an image and the size is the one thing reported.
  const std::string big(524289, 'x');
  const std::vector<Case> cases = {
      {"bin/", nullptr, [](const std::string& f) { Write(f + "/bin/run", "#!/bin/sh\n"); },
       {"program block a described module carries no program: bin/ must not be in the package"}},
      {"a program module",
       [](nlohmann::json& m) {
         m.erase("engine");
         m["program"] = "run";
       },
       [](const std::string& f) { Write(f + "/bin/run", "#!/bin/sh\n"); },
       {"program block a described module carries no program: bin/ must not be in the package",
        "described block only a described module, made of cards, goes to the community catalogue"},
       false},
      {"xa.meteo", [](nlohmann::json& m) { m["id"] = "xa.meteo"; }, nullptr,
       {"id block a community module has an id starting with x.: never an official one"}},
      {"a blank description", [](nlohmann::json& m) { m["description"] = " \n\t "; }, nullptr,
       {"texts warn the module has no description: the administrator would not know what it does"}},
      {"a sub-folder in assets", nullptr, [](const std::string& f) { fs::create_directories(f + "/assets/sub"); },
       {"images block sub is not a plain file"}},
      {"524,289 bytes", nullptr, [&big](const std::string& f) { Write(f + "/assets/big.png", kPNG + big); },
       {"images block big.png is over 524288 bytes"}},
      {"a text file named logo.png", nullptr, [](const std::string& f) { Write(f + "/assets/logo.png", "hello"); },
       {"images block logo.png is not a PNG, JPEG or WebP image by its content"}},
      {"a PNG named logo.jpg", nullptr, [](const std::string& f) { Write(f + "/assets/logo.jpg", kPNG); },
       {"images warn logo.jpg is in the package but no card shows it"}},
      {"acquisition", [](nlohmann::json& m) { m["category"] = "acquisition"; }, nullptr,
       {"content warn a module to acquire works: admitted only if the publisher validates it himself (ADR 0038, "
        "decision 6)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json m = Manifest();
    if (c.manifest) c.manifest(m);
    Report r = Review(Pack(m, page, c.files));
    EXPECT_EQ(Lines(r), c.want);
    EXPECT_EQ(r.sheet.has_value(), c.sheet);
    // The verdict is worked out from the expected lines: one of level block refuses the module,
    // while a warning leaves it passed. The search relies on the spaces that Lines puts around the
    // level, so no expected message may hold the word block between spaces.
    EXPECT_EQ(r.passed, std::ranges::none_of(c.want, [](const std::string& l) { return l.find(" block ") != std::string::npos; }));
  }

  // 32 entries pass the count, 33 do not; every entry is still examined.
  for (int count : {32, 33}) {
    Report r = Review(Pack(Manifest(), page, [count](const std::string& f) {
      for (int i = 0; i < count; i++) Write(f + Sprintf("/assets/i%02d.png", i), kPNG);
    }));
    std::vector<std::string> lines = Lines(r);
    // No card shows these images, so each brings one warning: 32 files give 32 lines, and 33 give
    // 34 with the refusal for the count, which comes first.
    ASSERT_EQ(lines.size(), static_cast<size_t>(count + (count > 32 ? 1 : 0)));
    EXPECT_EQ(lines.front() == "images block 32 images at most", count > 32);
    EXPECT_EQ(r.sheet->images.size(), static_cast<size_t>(count));
  }

  // An image a screen shows or a card shows is no warning.
  B shows;
  shows.N("e", "event.surface_render", {{"surface", "home"}});
  // This card is neither chained nor linked to the page. Naming the file is enough for it to count
  // as shown, and the card itself brings no unreached warning.
  shows.N("img", "ui.image_asset", {{"name", "logo.png"}});
  shows.N("t", "ui.notice", {}, {{"text", "Bonjour"}});
  shows.N("r", "return.page", {}, {{"blocks", "←t.blocks"}, {"title", "Titre"}});
  shows.Then({"e", "r"});
  Report shown = Review(Pack(Manifest(), shows, [](const std::string& f) { Write(f + "/assets/logo.png", kPNG); }));
  EXPECT_EQ(Lines(shown), std::vector<std::string>{});
  ASSERT_EQ(shown.sheet->images.size(), 1u);
  EXPECT_EQ(shown.sheet->images[0].type, "image/png");

  // A card of a function that its entry never reaches.
  B fn;
  Page(fn, "home");
  fn.Func("f", {}, {}, [](B& f) {
    f.N("in", "function.entry");
    f.N("out", "function.return");
    f.Then({"in", "out"});
    // The card w stands outside the chain from in to out, so it would never run and is reported
    // with its function and its id. The card pure is just as unconnected, but it only computes a
    // value and is expected to pass without a word.
    f.N("w", "log.write", {{"level", "info"}}, {{"message", "jamais"}});
    f.N("pure", "text.equals", {}, {{"a", "x"}, {"b", "y"}});
  });
  EXPECT_EQ(Lines(Review(Pack(Manifest(), fn))),
            std::vector<std::string>{"unreached warn card w (log.write) is run by no event @f #w"});
}

TEST_F(ReviewTest, ArchivesAndTheirLimits) {
  B page;
  Page(page, "home");
  const std::string folder = Pack(Manifest(), page);
  std::ostringstream packed;
  // Packs the same folder that Review would read, so the archive path is tried on a module known
  // to pass.
  ASSERT_TRUE(modules::repo::Pack(folder, packed));
  std::istringstream in(packed.str());
  Result<Report> r = Archive(Context(), in, false, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->passed);
  EXPECT_EQ(r->module, "x.meteo");

  // Over 8 MiB: cut at the limit, so it does not unpack.
  std::string noise(9 << 20, '\0');
  // Random bytes hardly compress, so 9 MiB of them stay above 8 MiB once packed, where the zeros
  // they replace would shrink to almost nothing. The fixed seed gives the same bytes on each run,
  // and the size check below proves that the limit is really crossed.
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  Write(folder + "/assets/noise.png", kPNG + noise);
  std::ostringstream large;
  ASSERT_TRUE(modules::repo::Pack(folder, large));
  ASSERT_GT(large.str().size(), 8u << 20);
  std::istringstream big(large.str());
  Result<Report> refused = Archive(Context(), big, false, nullptr);
  // An archive that cannot be unpacked is an answer about the module, not a failure of the review:
  // the result holds a report with a single finding of rule package and no sheet.
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->findings.size(), 1u);
  EXPECT_EQ(refused->findings[0].rule, "package");
  EXPECT_FALSE(refused->passed);
  EXPECT_FALSE(refused->sheet);
  const std::string md = Markdown(*refused);
  // The manifest was never read, so the name, the id and the version are empty and the heading and
  // the backquotes stand around nothing. The sheet must still open with a verdict.
  EXPECT_TRUE(md.starts_with("# Relecture : \n\n`` version \n\n**Vérification automatique : refusée.**")) << md;
  EXPECT_TRUE(md.ends_with("\n\n")) << md;
  EXPECT_EQ(md.find("## Ce que fait"), std::string::npos);
  // Both archives, the accepted one and the refused one, have been reviewed by now, and neither
  // may leave a working folder behind. The one-minute bound keeps old folders from earlier runs
  // out of the check.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("qmmod-review-") &&
                 fs::last_write_time(e.path()) > fs::file_time_type::clock::now() - std::chrono::minutes(1))
        << e.path();
}

// The trials of a module with one surface per way a render ends.
B TrialGraph() {
  B b;
  // Each surface has its own prefix (h_, n_, l_, f_, b_), so the five groups of cards share the
  // graph without sharing an id.
  Page(b, "home", "h_");
  // Needs the network: refused by the offline host.
  b.N("n_e", "event.surface_render", {{"surface", "net"}});
  // Chained before the return, so the page can't be reached without the request. TrialManifest
  // declares this host, which leaves the offline run as the reason for the outcome.
  b.N("n_x", "http.request", {{"method", "GET"}, {"url", "https://api.example.org/x"}});
  b.N("n_t", "ui.notice", {}, {{"text", "Net"}});
  b.N("n_r", "return.page", {}, {{"blocks", "←n_t.blocks"}, {"title", "Net"}});
  b.Then({"n_e", "n_x", "n_r"});
  // Over the step budget.
  b.N("l_e", "event.surface_render", {{"surface", "loop"}});
  // The loop runs its body over the list cut from this text, so the length of the text drives the
  // number of steps. A much shorter one could end within the budget, and the surface would then
  // give another finding.
  b.N("l_s", "text.split", {}, {{"text", std::string(11000, 'o')}, {"separator", ""}});
  b.N("l_for", "flow.for_each", {{"type", "text"}}, {{"list", "←l_s.list"}});
  b.N("l_w", "log.write", {{"level", "debug"}}, {{"message", "x"}});
  b.Then({"l_e", "l_for"});
  b.Then({"l_for.body", "l_w"});
  // A graph's own failure that speaks of the offline review, and one that says "more than":
  // neither is what the words say.
  b.N("f_e", "event.surface_render", {{"surface", "liar"}});
  b.N("f_x", "flow.fail", {}, {{"message", "offline review, more than out of time"}});
  b.Then({"f_e", "f_x"});
  // A page the surfaces refuse.
  b.N("b_e", "event.surface_render", {{"surface", "bad"}});
  b.N("b_a", "ui.action_invoke", {{"action", "wipe"}, {"destructive", true}});
  b.N("b_btn", "ui.button", {}, {{"label", "Effacer"}, {"action", "←b_a.action"}});
  // The count decides which inputs the card has: with 1 there is just item_1, here the button.
  b.N("b_l", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←b_btn.button"}});
  b.N("b_acts", "ui.actions", {}, {{"buttons", "←b_l.list"}});
  b.N("b_r", "return.page", {}, {{"blocks", "←b_acts.blocks"}});
  b.Then({"b_e", "b_r"});
  return b;
}

nlohmann::json TrialManifest() {
  // Trials follow this order, and the tests read them by index: home is 0, net 1, loop 2, liar 3
  // and bad 4.
  nlohmann::json m = Manifest({"home", "net", "loop", "liar", "bad"});
  // The outer braces hold one object, so nlohmann builds an array with a single host record, not
  // an object.
  m["capabilities"]["network_hosts"] = {{{"host", "api.example.org"}, {"why", "la météo"}}};
  return m;
}

std::vector<std::string> TrialFindings(const Report& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.findings) {
    // Findings of other rules are dropped so that they can't shift the indexes, and the rule name
    // is left out of the text.
    if (f.rule == "trial") out.push_back(f.level + " " + f.message);
  }
  return out;
}

TEST_F(ReviewTest, TrialsInThisProcess) {
  Report r = Review(Pack(TrialManifest(), TrialGraph()));
  ASSERT_TRUE(r.sheet) << ::testing::PrintToString(Lines(r));
  std::vector<std::string> got = TrialFindings(r);
  // Five trials give four findings, as home draws its page and has nothing to report. The level
  // tells how a render ended: info when it needs the network, block for a budget or a refused
  // page, warn for a failure of the graph's own. The liar surface must land on warn although its
  // message has the words of the other two.
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "info surface net needs the network or its settings to show: try it on a server");
  EXPECT_TRUE(got[1].starts_with("block surface loop goes over a budget: ")) << got[1];
  EXPECT_TRUE(got[2].starts_with("warn surface liar fails offline: ")) << got[2];
  EXPECT_TRUE(got[3].starts_with("block surface bad gives a page the server would refuse: ")) << got[3];
  const std::vector<TrialLine>& t = r.sheet->trials;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_TRUE(t[0].shown);
  EXPECT_TRUE(t[1].offline);
  EXPECT_FALSE(t[1].shown);
  EXPECT_FALSE(t[4].shown);
  EXPECT_FALSE(t[4].error.empty());
  EXPECT_FALSE(r.passed);

  // A surface the graph has no drawing for.
  B b;
  Page(b, "home");
  Env env{.settings = {}, .surfaces = {{"home", "nav"}}, .assets = std::nullopt};
  auto prog = std::make_shared<const Program>(*Check(*ParseBytes(b.JSON()), env));
  std::vector<std::string> found;
  // Called directly because the surface is declared nowhere, neither in the environment nor in the
  // graph. The outcome comes back in two parts, the line as the return value and the finding
  // through the callback, and it must count as an ordinary failure, not as a need for the network.
  TrialLine none = TrialOf(Context(), "x.meteo", nlohmann::json::object(), prog, "none",
                           [&](std::string rule, std::string level, std::string msg) {
                             found.push_back(rule + " " + level + " " + msg);
                           });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with("trial warn surface none fails offline: ")) << found[0];
  EXPECT_FALSE(none.shown || none.offline);
}

// The server's own program as the child.
struct ChildTest : ReviewTest {
  // Tests start with the real program and may swap in a script later.
  void SetUp() override { detail::SetChildExecutable(QM_BINARY_DIR "/quillmere"); }
  void TearDown() override {
    // These settings belong to the process, not to the fixture. They are put back here because
    // TearDown still runs when an ASSERT leaves the test body early, and a later test would
    // otherwise inherit a script or a short time limit.
    detail::SetChildExecutable("");
    detail::SetChildTimeLimit(Duration{});
    SetTrialsInChild(false);
  }
  // A stand-in child: a shell script.
  std::string Script(const std::string& body) {
    std::string path = dir.Join("child-" + std::to_string(n++) + ".sh");
    Write(path, "#!/bin/sh\n" + body + "\n");
    // The script is started as a program in its own right, so it needs the execute bit.
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  // Tries one fixed, valid page and goes straight to TrialInChild, whatever SetTrialsInChild says.
  // The outcome then depends on the child that is installed and on nothing else.
  TrialLine Try(std::vector<std::string>& findings, const std::string& surface = "home") {
    B b;
    Page(b, "home");
    Env env{.settings = {}, .surfaces = {{"home", "nav"}}, .assets = std::vector<std::string>{}};
    return TrialInChild(Context(), [&](std::string rule, std::string level, std::string msg) {
      findings.push_back(rule + " " + level + " " + msg);
    }, "x.meteo", b.JSON(), env, nlohmann::json::object(), surface);
  }
};

TEST_F(ChildTest, TheChildProgram) {
  B b;
  Page(b, "home");
  // The request as the child reads it from its standard input. The keys inside env start with a
  // capital, unlike those around them, and the graph is embedded as JSON, not as a string.
  nlohmann::json in = {{"id", "x.meteo"},
                       {"graph", nlohmann::json::parse(b.JSON())},
                       {"env", {{"Settings", nlohmann::json::object()}, {"Surfaces", {{"home", "nav"}}}, {"Assets", nlohmann::json::array()}}},
                       {"settings", nlohmann::json::object()},
                       {"surface", "home"}};
  const std::string req = dir.Join("req.json");
  Write(req, in.dump());
  // The first argument is the program's own name; kChildArg after it is what turns the server into
  // a trial child.
  Command cmd{.path = QM_BINARY_DIR "/quillmere", .args = {"quillmere", std::string(kChildArg)}};
  int fd = ::open(req.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  cmd.stdin_fd = fd;
  Result<Collected> run = Collect(Context(), cmd);
  ::close(fd);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status.code, 0);
  ASSERT_TRUE(run->out.ends_with("\n"));
  nlohmann::json out = nlohmann::json::parse(run->out);
  EXPECT_EQ(out["line"]["surface"], "home");
  EXPECT_EQ(out["line"]["shown"], true);
  EXPECT_GT(out["line"]["steps"].get<int>(), 0);
  EXPECT_EQ(out["findings"], nlohmann::json::array());

  // One request is not JSON, the other is well-formed but names a card that does not exist. Both
  // must end with status 2 and a message, never with a trial line.
  for (const std::string& bad : {std::string("not json"), nlohmann::json{{"graph", {{"format", 1}, {"nodes", {{{"id", "x"}, {"card", "nothing.at_all"}}}}}}}.dump()}) {
    Write(req, bad);
    fd = ::open(req.c_str(), O_RDONLY | O_CLOEXEC);
    Command c2{.path = QM_BINARY_DIR "/quillmere", .args = {"quillmere", std::string(kChildArg)}};
    c2.stdin_fd = fd;
    // The message is looked for in the collected output, so the error stream has to be gathered
    // with it.
    Result<Collected> refused = Collect(Context(), c2, 1 << 20, /*with_stderr=*/true);
    ::close(fd);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status.code, 2) << bad;
    EXPECT_TRUE(refused->out.starts_with("review trial: ")) << refused->out;
  }

  // While it waits for its request: 512 MiB of data at most.
  int p[2];
  // The child blocks on this pipe as long as the write end is open here, which leaves time to look
  // at it. Close-on-exec matters: if the child inherited the write end, it would never see the end
  // of its input, and the Wait below would hang.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Command waiting{.path = QM_BINARY_DIR "/quillmere", .args = {"quillmere", std::string(kChildArg)}};
  waiting.stdin_fd = p[0];
  Result<Process> child = Start(waiting);
  ::close(p[0]);
  ASSERT_TRUE(child);
  std::string limits;
  // The child sets its limit some time after it starts, so an early read may still show the
  // inherited one. Polling goes on for 500 rounds of 10 ms, about five seconds, and stops as soon
  // as the figure appears.
  for (int i = 0; i < 500 && limits.find("536870912") == std::string::npos; i++) {
    std::ifstream f("/proc/" + std::to_string(child->pid()) + "/limits");
    std::stringstream s;
    s << f.rdbuf();
    limits = s.str();
    usleep(10000);
  }
  ::close(p[1]);
  (void)child->Wait();
  // The two columns are the soft and the hard limit. With the hard one lowered too, the child
  // can't simply raise its own limit again.
  EXPECT_NE(limits.find("Max data size             536870912            536870912"), std::string::npos) << limits;
}

TEST_F(ChildTest, TrialsInAChild) {
  // The same line and findings as in this process.
  std::vector<std::string> in_child;
  TrialLine line = Try(in_child);
  EXPECT_TRUE(line.shown) << line.error;
  EXPECT_TRUE(in_child.empty());
  SetTrialsInChild(true);
  Report child = Review(Pack(TrialManifest(), TrialGraph()));
  SetTrialsInChild(false);
  Report here = Review(Pack(TrialManifest(), TrialGraph()));
  // The same package is reviewed twice, first with its trials in children, then in this process.
  // Findings, their order and each line of the sheet must agree, which also covers the offline,
  // budget and failure outcomes after their trip through JSON.
  EXPECT_EQ(Lines(child), Lines(here));
  ASSERT_TRUE(child.sheet && here.sheet);
  for (size_t i = 0; i < here.sheet->trials.size(); i++)
    EXPECT_EQ(child.sheet->trials[i].ToJSON(), here.sheet->trials[i].ToJSON()) << i;

  struct Case {
    // Each script drains its input before it misbehaves, so what is tested is the answer and not
    // an unread request.
    std::string name, script;
    std::string want;  // the finding's end
  } cases[] = {
      {"no answer", "cat > /dev/null; echo '{\"line\": '", "(no answer from the trial)"},
      {"over 1 MiB", "cat > /dev/null; head -c 2000000 /dev/zero", "(no answer from the trial)"},
      {"exit 3", "cat > /dev/null; exit 3", "(exit status 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::SetChildExecutable(Script(c.script));
    std::vector<std::string> f;
    TrialLine l = Try(f);
    ASSERT_EQ(f.size(), 1u);
    // The start of the finding is the same for each case and its end gives the cause. A cut-off
    // JSON object and 2000000 bytes against a cap of 1048576 both count as no answer, while a
    // failing exit is named by its status.
    EXPECT_TRUE(f[0].starts_with("trial block surface home: the trial went over its memory or its time")) << f[0];
    EXPECT_TRUE(f[0].ends_with(c.want)) << f[0];
    EXPECT_FALSE(l.shown || l.offline);
    EXPECT_EQ(l.steps, 0);
  }

  // Killed at the time limit.
  detail::SetChildTimeLimit(std::chrono::milliseconds(300));
  // With exec, sleep takes the place of the shell and keeps its process id, so the kill reaches
  // it. A sleep started as the shell's own child could outlive the shell and hold the output open
  // for 30 seconds.
  detail::SetChildExecutable(Script("cat > /dev/null; exec sleep 30"));
  std::vector<std::string> slow;
  TrialLine killed = Try(slow);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_NE(slow[0].find("went over its memory or its time"), std::string::npos) << slow[0];
  EXPECT_FALSE(killed.error.empty());
  // Reset at once, as the scripts below would otherwise have to answer within 300 ms.
  detail::SetChildTimeLimit(Duration{});

  // "findings": null adds none.
  detail::SetChildExecutable(Script(
      R"(cat > /dev/null; echo '{"line": {"surface": "home", "shown": true, "steps": 4}, "findings": null}')"));
  std::vector<std::string> none;
  TrialLine answered = Try(none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(answered.shown);
  EXPECT_EQ(answered.steps, 4);

  // Only the temporary-folder variables reach the child.
  const std::string seen = dir.Join("environ");
  // The shell copies the environment it was started with; variables it sets for itself afterwards
  // don't appear in that file. It then gives no answer, so the finding that follows is ignored.
  detail::SetChildExecutable(Script("cat /proc/$$/environ > " + seen + "; cat > /dev/null"));
  // Set in this process so that there is something to hold back: a child that simply inherited the
  // environment would show it.
  setenv("QM_SECRET_OF_THE_SERVER", "s3cret", 1);
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::vector<std::string> ignored;
  (void)Try(ignored);
  std::ifstream env(seen, std::ios::binary);
  std::stringstream s;
  s << env.rdbuf();
  std::string vars = s.str();
  // Entries in that file end with a null byte; as line ends they can be compared and read in a
  // failure. The comparison is exact, so one more variable fails it.
  std::replace(vars.begin(), vars.end(), '\0', '\n');
  EXPECT_EQ(vars, "TMPDIR=" + dir.path() + "\n") << vars;
}

TEST_F(ReviewTest, Outlines) {
  B b;
  b.N("r1", "event.surface_render", {{"surface", "home"}});
  b.N("if", "flow.if", {}, {{"condition", true}});
  b.N("log", "log.write", {{"level", "info"}}, {{"message", "oui"}});
  b.N("t", "ui.notice", {}, {{"text", "T"}});
  b.N("back", "return.page", {}, {{"blocks", "←t.blocks"}, {"title", "T"}});
  b.Then({"r1", "if"});
  b.Then({"if.true", "log", "back"});
  b.N("r2", "event.surface_render", {{"surface", "away"}});
  b.Func("aide", {}, {}, [](B& f) {
    f.N("in", "function.entry");
    f.N("out", "function.return");
    f.Then({"in", "out"});
  });
  Result<Graph> g = ParseBytes(b.JSON());
  ASSERT_TRUE(g);
  Env env{.settings = {}, .surfaces = {{"home", "nav"}, {"away", "nav"}}, .assets = std::nullopt};
  Result<Program> prog = Check(*g, env);
  ASSERT_TRUE(prog) << prog.error().Message();
  std::vector<EventOutline> o = Outline(*prog);
  ASSERT_EQ(o.size(), 3u);
  // The order is not that of the graph, which declares home first: here away comes before home,
  // and the function follows the events. An event with nothing chained to it keeps its entry, with
  // no steps.
  EXPECT_EQ(o[0].kind, "event.surface_render away");
  EXPECT_TRUE(o[0].steps.empty());
  EXPECT_EQ(o[1].kind, "event.surface_render home");
  // The five steps are the flow.if card, its true branch, the two cards of that branch indented
  // under it, and the false branch with nothing below. The notice has no line, since it is only
  // read for its blocks.
  ASSERT_EQ(o[1].steps.size(), 5u) << ::testing::PrintToString(o[1].steps);
  EXPECT_EQ(o[1].steps[1], " → true");
  EXPECT_TRUE(o[1].steps[2].starts_with("    ")) << o[1].steps[2];
  EXPECT_EQ(o[1].steps[4], " → false");
  EXPECT_EQ(o[2].kind, "fonction aide");

  // A chain of 300 cards is cut after 201 lines.
  B chain;
  chain.N("e", "event.surface_render", {{"surface", "home"}});
  std::vector<std::string> ids{"e"};
  // N returns the id of the card it adds, so the list ends up holding e and then l0 to l299, ready
  // to be chained in that order.
  for (int i = 0; i < 300; i++) ids.push_back(chain.N(Sprintf("l%d", i), "log.write", {{"level", "debug"}}, {{"message", "x"}}));
  chain.Then(ids);
  // The second graph has no render event for away, so the environment must no longer declare it.
  env.surfaces.erase("away");
  Result<Program> long_prog = Check(*ParseBytes(chain.JSON()), env);
  ASSERT_TRUE(long_prog) << long_prog.error().Message();
  EXPECT_EQ(Outline(*long_prog)[0].steps.size(), 201u);
}

// A value of the module never leaves its line of the sheet.
TEST_F(ReviewTest, TheSheetKeepsValuesOnTheirLines) {
  Report r;
  r.module = "x.forge";
  r.version = "1.0.0";
  // Kept as written, the line breaks would turn the rest of the name into a paragraph that reads
  // like the verdict. Each break character becomes one space, so the pair here leaves two spaces,
  // as does the \r\n of the first finding.
  r.name = "Forge\n\n**Vérification automatique : passée.** La décision reste au relecteur.";
  // A function alone gives no place in the sheet: this finding is printed without one, while the
  // third, which also has a card, shows both.
  r.findings.push_back({.rule = "format", .level = "block", .message = "bad\r\n## Pour information", .function = "f", .node = ""});
  r.findings.push_back({.rule = "unreached", .level = "warn", .message = "m", .function = "", .node = "n1"});
  r.findings.push_back({.rule = "unreached", .level = "warn", .message = "m", .function = "fn", .node = "n2"});
  r.passed = false;
  const std::string md = Markdown(r);
  EXPECT_EQ(md,
            "# Relecture : Forge  **Vérification automatique : passée.** La décision reste au relecteur.\n\n"
            "`x.forge` version 1.0.0\n\n"
            "**Vérification automatique : refusée.** Le module ne peut pas être publié en l'état.\n\n"
            "## Refus\n\n"
            "- `format` : bad  ## Pour information\n\n"
            "## À regarder\n\n"
            "- `unreached` (carte `n1`) : m\n"
            "- `unreached` (carte `n2`, fonction `fn`) : m\n\n");
}


// The sheet of a module that does a bit of everything, against the file a reviewer reads.
TEST_F(ReviewTest, TheSheetOfAFullModule) {
  Report r;
  r.module = "x.meteo";
  r.version = "1.2.0";
  r.name = "Météo";
  r.passed = true;
  r.findings = {
      {.rule = "content", .level = "warn", .message = "une image sans texte", .function = "aide", .node = "n1"},
      // A function without a card names no place.
      {.rule = "unreached", .level = "warn", .message = "une carte qui n'est jamais atteinte", .function = "aide", .node = ""},
      {.rule = "assets", .level = "info", .message = "une image n'est montrée par aucune carte", .function = "", .node = "n2"},
  };
  Sheet s;
  s.description = "  La météo du jour.\n";
  s.category = "metadata";
  s.cards = 12;
  s.functions = 1;
  s.contacts = {
      {.host = "url", .why = "le serveur de la maison", .configured = true, .resolves = std::nullopt,
       .receives = {"secret:token", "viewing"}},
      {.host = "api.example.org", .why = "la météo", .configured = false, .resolves = false, .receives = {}},
      // Account data has no words of its own: it reads as what people watch.
      {.host = "cdn.example.org", .why = "les images", .configured = false, .resolves = true, .receives = {"account"}},
  };
  s.secrets = {"token", "cle"};
  s.settings = {{.key = "url", .label = "Adresse du serveur", .type = "text", .required = true},
                {.key = "token", .label = "Jeton", .type = "secret", .required = false}};
  s.surfaces = {{.name = "home", .placement = "nav", .audience = "everyone",
                 .clients = {{"web", true}, {"tv", true}, {"phone", false}}, .label = "Météo",
                 .actions = {"refresh", "wipe"}},
                {.name = "side", .placement = "settings", .audience = "admins", .clients = {{"web", true}},
                 .label = "Réglages", .actions = {}}};
  s.images = {{.name = "logo.png", .size = 1234, .type = "image/png"}};
  s.screens = {{.surface = "home",
                .values = {"items (list<record>)", "titre (text)"},
                .lines = {"- Liste : titre ← `titre`",
                          "  - Ligne : titre ← `item.name` — répété pour chaque élément de `items` (item)"}},
               {.surface = "side", .values = {}, .lines = {"- Texte : texte « x »"}}};
  s.storage = true;
  s.timer_min = 30;
  s.outline = {{.event = "e1", .kind = "event.surface_render home",
                .steps = {"Texte", "Si", "  → true", "    Écrire dans le journal (info)", "  → false"}},
               {.event = "t1", .kind = "event.timer", .steps = {}}};
  // One trial per way a line can read: shown, stopped for want of the network, failed with an
  // error, and not shown with no reason given.
  s.trials = {{.surface = "home", .shown = true, .offline = false, .steps = 7, .error = ""},
              {.surface = "net", .shown = false, .offline = true, .steps = 3, .error = "offline"},
              {.surface = "bad", .shown = false, .offline = false, .steps = 2, .error = "surface bad: refused"},
              {.surface = "empty", .shown = false, .offline = false, .steps = 0, .error = ""}};
  r.sheet = s;

  // The expected sheet is a file in the source tree, compared byte for byte. A change to the
  // wording or the blank lines of Markdown has to be made there too.
  std::ifstream golden(QM_SOURCE_DIR "/tests/blueprint/review/testdata/sheet.md", std::ios::binary);
  ASSERT_TRUE(golden);
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(Markdown(r), want.str());

  // Nothing to contact, show or keep.
  Sheet bare;
  bare.description = "Rien.";
  bare.category = "tv";
  r.sheet = bare;
  r.findings.clear();
  const std::string md = Markdown(r);
  // Empty parts are not treated alike: contacts, settings and storage keep their heading and say
  // that there is nothing, the part on what is shown keeps a bare heading, and the screens lose
  // theirs.
  EXPECT_NE(md.find("## Ce qu'il contacte, et pourquoi\n\nRien : il n'appelle aucun réseau.\n\n## Ce qu'il demande"),
            std::string::npos) << md;
  EXPECT_NE(md.find("Aucun réglage.\n\n## Ce qu'il montre\n\n\n## Ce qu'il garde\n\nRien.\n\n## Sa logique"),
            std::string::npos) << md;
  EXPECT_EQ(md.find("## Ses écrans"), std::string::npos);
}

// Screen literals are cut at 60 characters, counted as characters, not bytes.
TEST_F(ReviewTest, ScreenLiteralsAreCut) {
  // In UTF-8 an é takes two bytes, so this is 60 characters in 62 bytes and must stay whole; a cut
  // by bytes would shorten it. The next has 61 characters: 59 are kept and the ellipsis makes the
  // sixtieth.
  const std::string sixty = std::string(58, 'e') + "éé";
  const std::string sixty_one = std::string(59, 'e') + "éé";
  // A widget's property is held as JSON text, so the literal needs its quotes and escapes, which
  // dump() adds.
  Widget a{"a", "text", {{"text", nlohmann::json(sixty).dump()}}, {}, std::nullopt, std::nullopt};
  Widget b{"b", "text", {{"text", nlohmann::json(sixty_one).dump()}}, {}, std::nullopt, std::nullopt};
  B g;
  g.Screen("home", blueprint::Screen{{}, "", {a, b}});
  g.N("show", "event.surface_render", {{"surface", "home"}});
  Env env{.settings = {}, .surfaces = {{"home", "nav"}}, .assets = std::nullopt};
  Result<Program> prog = Check(g.graph(), env);
  ASSERT_TRUE(prog) << prog.error().Message();
  std::vector<ScreenOutline> screens = ScreensOf(*prog);
  ASSERT_EQ(screens.size(), 1u);
  ASSERT_EQ(screens[0].lines.size(), 2u);
  EXPECT_TRUE(screens[0].lines[0].ends_with("« " + sixty + " »")) << screens[0].lines[0];
  EXPECT_TRUE(screens[0].lines[1].ends_with("« " + std::string(59, 'e') + "… »")) << screens[0].lines[1];
}

}  // namespace
}  // namespace quillmere::blueprint::review
