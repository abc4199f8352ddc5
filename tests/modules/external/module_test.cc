// A module program's life through the real launcher (quillmere module-exec) and the
// fixture program, with short back-offs.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "modules/external/module.h"
#include "platform/logging/logger.h"
#include "modules/external/lines.h"
#include "testing/tempdir.h"

namespace quillmere::modules::external {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Pending accounts held in memory.
class MemoryForgets final : public Forgets {
 public:
  uint64_t Round() const override { return 1; }
  Result<std::vector<std::string>> Pending(const Context&, std::string_view) override {
    std::lock_guard lock(mu);
    // The copy is made under the lock, so a caller can walk the list while Forgotten erases from
    // it on another thread.
    return pending;
  }
  Status Forgotten(const Context&, std::string_view, const std::vector<std::string>& subjects) override {
    std::lock_guard lock(mu);
    // Erases by value: a subject that is not pending is ignored, and the accounts that were not
    // named stay for a later try.
    std::erase_if(pending, [&](const std::string& s) { return std::find(subjects.begin(), subjects.end(), s) != subjects.end(); });
    return Ok();
  }
  std::mutex mu;
  // Tests fill this directly, before the module that shares it exists; afterwards they read it
  // through Pending, which takes the lock.
  std::vector<std::string> pending;
};

// Builds modules on a temporary folder and collects their log lines and change announcements. The
// options hold callbacks into this object, so a module must not outlive the test; the tests keep
// theirs in local variables, which go before the fixture does.
class ModuleTest : public ::testing::Test {
 protected:
  // A module folder of the fixture program, with its manifest and fixture.json.
  std::shared_ptr<Module> Make(json fixture, std::function<void(json&)> manifest_edit = nullptr,
                               std::function<void(Options&)> options_edit = nullptr) {
    // The smallest manifest the tests start from. It claims "validated" support on purpose: the
    // tests expect a development or unofficial module to read "experimental" whatever its manifest
    // says.
    json manifest = {{"protocol", 1},         {"id", "x.fixture"},          {"name", "Fixture"},
                     {"category", "metadata"}, {"support", "validated"},      {"program", "fixture"},
                     {"settings", json::array()}};
    // The edit comes before the manifest is serialized and parsed, so edited fields go through the
    // same parser as a real manifest.
    if (manifest_edit) manifest_edit(manifest);
    std::string bin = tmp_.Join("x.fixture/bin");
    fs::create_directories(bin);
    // Some tests call Make several times on the same folder. The program is copied once, because
    // copy_file fails on an existing target, while fixture.json is rewritten for each module.
    if (!fs::exists(bin + "/fixture")) fs::copy_file(QM_FIXTURE, bin + "/fixture");
    // The unnamed stream closes at the end of the statement, so the file is complete before any
    // program can start and read it.
    std::ofstream(bin + "/fixture.json") << fixture.dump();
    Definition def = ParseDefinitionBytes(manifest.dump()).value();
    // Back-offs of 20 to 100 ms let the test of repeated failures reach its final answer quickly.
    // Designated initializers must stay in the order in which Options declares its fields.
    Options o{.data_dir = tmp_.Join("data"),
              .launcher = QM_BINARY_DIR "/quillmere",
              .launcher_args = {"module-exec"},
              .development = true,
              .log = lines_.Logger(),
              .changed = [this](const std::string&) { changes_++; },
              .min_backoff = 20ms,
              .max_backoff = 100ms};
    if (options_edit) options_edit(o);
    return New(bin, std::move(def), std::move(o));
  }
  // Follows the layout under data_dir, with the id from Make's manifest. If either changes, the
  // checks that this folder is absent would pass without proving anything.
  std::string DataDir() { return tmp_.Join("data/modules/x.fixture/data"); }
  // Checks until the module is ready or gives a lasting answer.
  Status CheckReady(Module& m) { return m.Check(ctx_); }

  testing::TempDir tmp_;
  Context ctx_;
  Lines lines_;
  // Atomic because the announcement can come from another thread while a test polls the count.
  std::atomic<int> changes_{0};
};

// Takes one module through its whole life in order: never run, disabled, enabled, reconfigured,
// disabled, purged, closed. Each step relies on the state left by the one before, so the blocks
// cannot be reordered.
TEST_F(ModuleTest, RunsConfinedWhileEnabledAndStopsWhenDisabled) {
  std::shared_ptr<Module> m = Make({{"log", "fixture ready"}, {"log_settings", true}});
  EXPECT_EQ(m->Manifest().support, "experimental");
  ASSERT_EQ(m->Notices().size() >= 1, true);
  EXPECT_EQ(m->Notices()[0].code, "development");
  EXPECT_FALSE(fs::exists(DataDir())) << "nothing is made before a run";
  m->Configure(ctx_, false, {});
  EXPECT_EQ(m->Check(ctx_).error().Message(), "le module est désactivé");

  m->Configure(ctx_, true, {{"a", 1}});
  ASSERT_TRUE(m->Check(ctx_)) << lines_.Text();
  struct stat st {};
  ASSERT_EQ(stat(DataDir().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions: 0700 lets nobody but
  // the owner in.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(lines_.WaitFor("module: fixture ready")) << lines_.Text();
  EXPECT_NE(lines_.Text().find("\"module\":\"x.fixture\""), std::string::npos);
  // The program's own line can come before the greeting is handled: wait for the announcement.
  for (int i = 0; i < 500 && changes_.load() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(changes_.load(), 1) << "the greeting is announced";

  // A second enable keeps the one run and pushes the new settings by itself.
  ASSERT_TRUE(lines_.WaitFor("module: settings {\\\"a\\\":1}")) << lines_.Text();
  // No Check comes between this call and the wait below, so the new settings have to arrive
  // without a request to carry them.
  m->Configure(ctx_, true, {{"a", 2}});
  // The program's line is itself a string inside a JSON log record, so its quotes appear there
  // with a backslash; the literal has to escape both characters.
  ASSERT_TRUE(lines_.WaitFor("module: settings {\\\"a\\\":2}")) << lines_.Text();
  ASSERT_TRUE(m->Check(ctx_));
  // Counted after the second Configure and a successful Check, when a restart would already have
  // logged the line again.
  EXPECT_EQ(lines_.Messages("module: fixture ready").size(), 1u) << "one start only";

  // Enabled, it cannot be purged; disabled, it stops and its data goes, read-only folders too.
  EXPECT_EQ(m->Purge(ctx_).error().Message(), "external: the module is still enabled");
  m->Configure(ctx_, false, {});
  EXPECT_EQ(m->Check(ctx_).error().Message(), "le module est désactivé");
  ASSERT_TRUE(m->Purge(ctx_)) << lines_.Text();
  EXPECT_FALSE(fs::exists(DataDir()));

  // Closed, it starts no more.
  m->Close();
  // Asking for enabled after Close changes nothing: the module goes on answering as a disabled
  // one.
  m->Configure(ctx_, true, {});
  EXPECT_EQ(m->Check(ctx_).error().Message(), "le module est désactivé");
}

// Entries cannot be removed from a folder without write permission, even by its owner, so a plain
// recursive delete would stop at "locked".
TEST_F(ModuleTest, APurgeRemovesTheFoldersTheProgramMadeReadOnly) {
  std::shared_ptr<Module> m = Make({{"readonly", "locked"}});
  m->Configure(ctx_, true, {});
  ASSERT_TRUE(m->Check(ctx_)) << lines_.Text();
  // Proves that the program really made the tree; without this, the last check could pass on a
  // folder that never held anything read-only.
  ASSERT_TRUE(fs::exists(DataDir() + "/locked/inner/file"));
  m->Configure(ctx_, false, {});
  ASSERT_TRUE(m->Purge(ctx_)) << lines_.Text();
  EXPECT_FALSE(fs::exists(DataDir()));
}

TEST_F(ModuleTest, FailedStartsGiveTheirReasonInFrench) {
  struct Case {
    std::string name;
    json fixture;
    std::function<void(json&)> manifest;
    std::string want;  // a prefix when it ends with "…"
  } cases[] = {
      {"five quick exits", {{"exit", 1}}, nullptr, "le module s'arrête sans cesse : stopped after 5 failures in a row"},
      {"a program the launcher cannot find", json::object(), [](json& j) { j["program"] = "missing"; },
       "le module ne peut pas démarrer : find the program: …"},
      {"a greeting of another module", {{"module", "x.other"}}, nullptr,
       "ce programme ne se présente pas comme le module attendu"},
      {"a greeting of another protocol", {{"protocol", 2}}, nullptr, "ce module parle une autre version du protocole"},
      {"a check that waits for setup", {{"check", "setup_needed"}}, nullptr, "Ce module attend un réglage"},
      {"a check that fails with its words", {{"check", "broken"}, {"check_message", "Clé\trefusée"}}, nullptr,
       "Clé refusée"},
      {"a check that fails without words", {{"check", "broken"}}, nullptr, "Le module signale une erreur"},
  };
  // The cases share one folder and one log. Each module is released at the end of its turn, before
  // the next Make rewrites fixture.json.
  for (const Case& c : cases) {
    std::shared_ptr<Module> m = Make(c.fixture, c.manifest);
    m->Configure(ctx_, true, {});
    Status st = m->Check(ctx_);
    // A success is not taken as the final answer: the check is repeated, up to a hundred times,
    // until the expected failure shows.
    for (int i = 0; i < 100 && st && c.want != ""; ++i) st = m->Check(ctx_);
    ASSERT_FALSE(st) << c.name;
    std::string got = st.error().Message();
    // The ellipsis is one character but three bytes in UTF-8, hence the 3: "find the program: …"
    // is compared up to and including the space after the colon.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << got;
    } else {
      // The whole message must match. For "Clé\trefusée" this also shows that the tab sent by the
      // program reaches the reader as a space.
      EXPECT_EQ(got, c.want) << c.name;
    }
    if (c.name == "a check that waits for setup") {
      // The type matters besides the words: callers can tell a module waiting for setup from a
      // broken one without reading the message.
      EXPECT_NE(As<SetupNeeded>(st.error()), nullptr);
    }
    // Selects the two cases where the program greets with the wrong module or protocol. Renaming
    // them in the table would silently skip these checks.
    if (c.name.starts_with("a greeting")) {
      EXPECT_EQ(m->Unavailable(), c.want) << "a refusal lasts";
      // A full disable and enable is the strongest restart a caller can ask for, and the refusal
      // has to survive it.
      m->Configure(ctx_, false, {});
      m->Configure(ctx_, true, {});
      EXPECT_EQ(m->Check(ctx_).error().Message(), c.want) << "a refused module is not started again";
    }
    if (c.name == "five quick exits") {
      m->Configure(ctx_, true, {});
      EXPECT_EQ(m->Check(ctx_).error().Message(), c.want) << "enabling again does not restart it";
      // The log is shared by all cases, but this one is first in the table, so the line cannot
      // come from an earlier module.
      EXPECT_TRUE(lines_.WaitFor("module stopped"));
    }
  }
}

TEST_F(ModuleTest, ForgottenAccountsAreRelayedAtTheGreeting) {
  // The two answers have opposite results: "unknown" clears the pending accounts, "busy" must
  // leave them for another attempt.
  for (std::string answer : {"unknown", "busy"}) {
    auto forgets = std::make_shared<MemoryForgets>();
    forgets->pending = {"p1", "p2"};
    // Capturing by reference is enough, since Make runs the edit before it returns and the options
    // take their own share of the pointer.
    std::shared_ptr<Module> m = Make({{"forget", answer}}, nullptr, [&](Options& o) { o.forgets = forgets; });
    m->Configure(ctx_, true, {});
    ASSERT_TRUE(m->Check(ctx_)) << lines_.Text();
    if (answer == "unknown") {
      // A module without the method keeps nothing to forget.
      for (int i = 0; i < 500 && !forgets->Pending(ctx_, "x.fixture")->empty(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(forgets->Pending(ctx_, "x.fixture")->empty());
    } else {
      ASSERT_TRUE(lines_.WaitFor("module did not forget an account")) << lines_.Text();
      // Read only after the failure was logged. Checked sooner, the list would be full simply
      // because nothing had been tried yet.
      EXPECT_EQ(forgets->Pending(ctx_, "x.fixture").value(), (std::vector<std::string>{"p1", "p2"}));
    }
    // Ends this run before the next turn writes a new fixture.json into the same folder.
    m->Close();
  }
}

TEST_F(ModuleTest, AProgramThatNeverGreetsLosesItsChannel) {
  std::shared_ptr<Module> m = Make({{"hello", false}});
  m->Configure(ctx_, true, {});
  auto began = std::chrono::steady_clock::now();
  Status st = m->Call(ctx_, "anything", json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "le module ne démarre pas");
  // The call has to wait for the greeting instead of failing at once, so this test takes at least
  // 19 seconds. The steady clock keeps the measure free of changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 19s);
  EXPECT_TRUE(lines_.WaitFor("module did not say hello", 1s)) << lines_.Text();
}

TEST_F(ModuleTest, NoticesSayWhenTheKernelCannotConfine) {
  std::shared_ptr<Module> m = Make(json::object(), nullptr, [](Options& o) {
    // Turns off the development mode that Make sets, so that the notices are those of an installed
    // module. The confinement answer is replaced too, which makes the result the same on any
    // kernel.
    o.development = false;
    o.unofficial = "Dépôt de Paul";
    o.confinement = [] { return std::pair<bool, std::string>(false, "landlock: not supported"); };
  });
  std::vector<Notice> n = m->Notices();
  // Exactly two, and in this order: where the module comes from, then what the kernel lacks. The
  // module is never configured, so notices do not depend on a run.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].code, "unofficial");
  EXPECT_EQ(n[0].detail, "Dépôt de Paul");
  EXPECT_EQ(n[1].code, "no_confinement");
  EXPECT_EQ(n[1].detail, "landlock: not supported");
  EXPECT_EQ(m->Manifest().support, "experimental");
}

}  // namespace
}  // namespace quillmere::modules::external

namespace quillmere::modules::external {
namespace {

// The host's view of what a module offered and withdrew.
class RecordingHost final : public surfaces::Host {
 public:
  void Add(std::shared_ptr<surfaces::Provider> p) override {
    std::lock_guard lock(mu);
    provider = std::move(p);
    events.push_back("add");
  }
  void Remove(std::string_view module) override {
    std::lock_guard lock(mu);
    // Gives up the host's share, so a withdrawn provider is not kept alive from here.
    provider.reset();
    events.push_back("remove " + std::string(module));
  }
  std::mutex mu;
  std::shared_ptr<surfaces::Provider> provider;
  // One list for both kinds of event, so a test can check their order as well as their number.
  std::vector<std::string> events;
};

// The custom icon "sun" is only a name here; its paths come from the "icons" entry that
// MakeWithSurfaces adds to the manifest.
json SurfaceJSON(std::string name, int since = 0) {
  return {{"name", std::move(name)}, {"placement", "nav"},     {"clients", {{"web", true}}},
          {"audience", "everyone"},   {"refresh_s", 0},         {"label", {{"fr", "Météo"}, {"en", "Weather"}}},
          {"icon", "film"},           {"custom_icon", "sun"},   {"since", since}};
}

// Adds two declared surfaces, "etat" and "zero", and a host that records what is offered. All
// modules made in one test share that host.
class ModuleSurfacesTest : public ModuleTest {
 protected:
  std::shared_ptr<Module> MakeWithSurfaces(json fixture) {
    return Make(std::move(fixture),
                [](json& m) {
                  m["surfaces"] = json::array({SurfaceJSON("etat"), SurfaceJSON("zero", 0)});
                  m["icons"] = {{"sun", json::array({"M0 0L10 10"})}};
                },
                [this](Options& o) { o.surfaces = host_; });
  }
  // A request that passes every check as it stands; tests spoil one field at a time to see which
  // refusal follows.
  surfaces::Request Req(std::string surface = "etat") {
    return surfaces::Request{.surface = std::move(surface), .locale = "fr", .audience = "member", .subject = "abc"};
  }
  std::string Assets() {
    std::string dir = tmp_.Join("x.fixture/assets");
    fs::create_directories(dir);
    return dir;
  }
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST_F(ModuleSurfacesTest, OfferedWhileEnabledAndDeclaredFromTheManifest) {
  std::shared_ptr<Module> m = MakeWithSurfaces({});
  std::vector<surfaces::Decl> decls = m->Surfaces();
  ASSERT_EQ(decls.size(), 2u);
  EXPECT_EQ(decls[0].module, "x.fixture");
  EXPECT_EQ(decls[0].since, 1);  // 0 reads as 1
  EXPECT_EQ(decls[0].icon_paths, (std::vector<std::string>{"M0 0L10 10"}));
  EXPECT_EQ(decls[0].label.at("en"), "Weather");
  m->Configure(ctx_, false, {});
  // Disabling a module that was never enabled withdraws nothing, because nothing had been offered.
  EXPECT_TRUE(host_->events.empty());
  m->Configure(ctx_, true, {});
  m->Configure(ctx_, true, {});
  m->Configure(ctx_, false, {});
  m->Configure(ctx_, true, {});
  m->Close();
  // Five calls give four events: enable adds, the second enable is silent, disable removes, enable
  // adds again, and Close removes what was still offered.
  EXPECT_EQ(host_->events, (std::vector<std::string>{"add", "remove x.fixture", "add", "remove x.fixture"}));
  // A disabled module fails at once, in French.
  std::shared_ptr<Module> off = MakeWithSurfaces({});
  off->Configure(ctx_, false, {});
  EXPECT_EQ(off->Render(ctx_, Req()).error().Message(), "le module est désactivé");
}

TEST_F(ModuleSurfacesTest, RendersAndActionsReachTheProgramWithinTheirLimits) {
  std::shared_ptr<Module> m = MakeWithSurfaces(
      {{"pages",
        {{"etat", {{"blocks", json::array({{{"type", "text"}, {"text", "ok"}}})}}},
         {"list", json::array({1})},
         {"text", "hello"}}},
       {"actions", {{"ping", {{"type", "toast"}, {"text", "pong"}}}, {"nope", {{"error", {{"code", "busy"}, {"message", "later"}}}}}}}});
  m->Configure(ctx_, true, {});
  ASSERT_TRUE(m->Check(ctx_)) << lines_.Text();

  Result<std::string> page = m->Render(ctx_, Req());
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(json::parse(*page)["blocks"][0]["text"], "ok");
  Result<std::string> toast = m->Action(ctx_, Req(), "ping", json{{"n", 3}});
  ASSERT_TRUE(toast) << toast.error().Message();
  EXPECT_EQ(json::parse(*toast)["text"], "pong");

  struct Case {
    std::string what;
    std::function<Result<std::string>()> call;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"undeclared", [&] { return m->Render(ctx_, Req("meteo")); }, "external: x.fixture has no surface \"meteo\""},
           {"no subject",
            [&] {
              // Starts from a valid request, so the empty subject is the only possible reason for
              // the refusal.
              surfaces::Request r = Req();
              r.subject.clear();
              return m->Render(ctx_, r);
            },
            "external: no subject for x.fixture"},
           {"capital", [&] { return m->Action(ctx_, Req(), "Ping", json::object()); }, "external: bad action \"Ping\""},
           {"hyphen", [&] { return m->Action(ctx_, Req(), "pi-ng", json::object()); }, "external: bad action \"pi-ng\""},
           {"33 characters", [&] { return m->Action(ctx_, Req(), std::string(33, 'a'), json::object()); },
            "external: bad action \"" + std::string(33, 'a') + "\""},
           {"module error", [&] { return m->Action(ctx_, Req(), "nope", json::object()); }, "later"},
       }) {
    Result<std::string> r = c.call();
    ASSERT_FALSE(r) << c.what;
    // Looks for the message inside the error, so a prefix around the program's own words, as with
    // "later", does not matter.
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.what << ": " << r.error().Message();
  }
  // Nothing undeclared or badly named reached the program.
  std::ifstream calls(DataDir() + "/calls.jsonl");
  int count = 0;
  for (std::string line; std::getline(calls, line);) {
    json call = json::parse(line);
    EXPECT_EQ(call["params"]["subject"], "abc");
    count++;
  }
  // The three calls are the render of "etat" and the actions "ping" and "nope". The five other
  // cases were refused before the program was asked.
  EXPECT_EQ(count, 3);
  m->Close();
}

TEST_F(ModuleSurfacesTest, AnswersThatAreNotObjectsOrTooLargeAreRefused) {
  // A page of exactly the render limit passes; one byte more does not.
  const std::string frame = R"({"blocks":[{"text":"","type":"text"}]})";
  // The frame is the page as dump writes it, with sorted keys and an empty text: 38 bytes. That
  // leaves 262106 for the fill, and each x adds exactly one byte because it needs no escaping.
  const std::string fill(262144 - frame.size(), 'x');
  json exact = {{"blocks", json::array({{{"type", "text"}, {"text", fill}}})}};
  json over = {{"blocks", json::array({{{"type", "text"}, {"text", fill + "x"}}})}};
  // Checks the arithmetic first, so a change in the page's shape fails here and not as a puzzling
  // answer from Render.
  ASSERT_EQ(exact.dump().size(), 262144u);
  std::shared_ptr<Module> m = MakeWithSurfaces(
      {{"pages", {{"etat", exact}, {"zero", over}}},
       {"actions", {{"list", json::array({1})}, {"text", "hello"}, {"number", 3}, {"null", nullptr}}}});
  m->Configure(ctx_, true, {});
  ASSERT_TRUE(m->Check(ctx_)) << lines_.Text();
  EXPECT_TRUE(m->Render(ctx_, Req()));
  EXPECT_EQ(m->Render(ctx_, Req("zero")).error().Message(),
            "external: x.fixture answered surface.render with 262145 bytes, 262144 at most");
  for (std::string action : {"list", "text", "number", "null"}) {
    Result<std::string> r = m->Action(ctx_, Req(), action, json::object());
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().Message(), "external: x.fixture answered surface.action with something else than an object");
  }
  m->Close();
}

TEST_F(ModuleSurfacesTest, AssetsComeFromTheAssetsFolderAndAreImages) {
  std::shared_ptr<Module> m = MakeWithSurfaces({});
  const std::string dir = Assets();
  // Only the leading signature is genuine and "rest" is no image data, so these files pass on
  // their first bytes alone.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest";
  std::ofstream(dir + "/logo.png") << png;
  // JPEG bytes under a .png name: the content type expected below follows the bytes, not the
  // extension.
  std::ofstream(dir + "/photo.png") << jpeg;
  std::ofstream(dir + "/anim.png") << "GIF89a....";
  // The padding counts the 12 bytes already written, so the file is exactly 524288 bytes, the
  // largest size accepted; the next one is a single byte over.
  std::ofstream(dir + "/exact.png") << png << std::string(524288 - png.size(), 'x');
  std::ofstream(dir + "/over.png") << png << std::string(524289 - png.size(), 'x');
  // The name is acceptable and the entry exists, so the refusal has to come from its not being a
  // regular file.
  fs::create_directories(dir + "/folder.png");
  std::ofstream(tmp_.Join("secret.png")) << png;
  // The link's target is a valid PNG outside the assets folder, so neither its content nor its
  // name can explain the refusal.
  fs::create_symlink(tmp_.Join("secret.png"), dir + "/out.png");

  // The module was never enabled: assets are read from its folder without a running program.
  Result<surfaces::AssetFile> logo = m->Asset(ctx_, "logo.png");
  ASSERT_TRUE(logo) << logo.error().Message();
  EXPECT_EQ(logo->bytes, png);
  EXPECT_EQ(logo->content_type, "image/png");
  EXPECT_EQ(m->Asset(ctx_, "photo.png")->content_type, "image/jpeg");
  EXPECT_EQ(m->Asset(ctx_, "exact.png")->bytes.size(), 524288u);
  EXPECT_EQ(m->Asset(ctx_, "over.png").error().Message(), "external: asset over.png of x.fixture is over 524288 bytes");
  EXPECT_EQ(m->Asset(ctx_, "anim.png").error().Message(), "external: asset anim.png is not a PNG, JPEG or WebP image");
  // Both refusals count as a missing asset for the apps.
  EXPECT_TRUE(Is(m->Asset(ctx_, "anim.png").error(), surfaces::kErrNoSuchAsset));
  EXPECT_TRUE(Is(m->Asset(ctx_, "over.png").error(), surfaces::kErrNoSuchAsset));
  for (std::string name : {"a/b.png", "../secret.png", "logo.gif", "folder.png", "out.png", "missing.png"}) {
    Result<surfaces::AssetFile> f = m->Asset(ctx_, name);
    ASSERT_FALSE(f) << name;
    // Every cause gives the same kind of error, so a caller needs to handle just one case for an
    // asset it cannot have.
    EXPECT_TRUE(Is(f.error(), surfaces::kErrNoSuchAsset)) << name;
  }
}

}  // namespace
}  // namespace quillmere::modules::external
