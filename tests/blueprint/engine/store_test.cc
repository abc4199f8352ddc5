// Kept values: the two files and their form, the person a value is kept for, the caps and
// the entry limit, reading back as a type, sealed secrets, the sealer of trials, and runs
// of many threads over the same person and module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::Compile;
using testing::ErrorText;
using testing::Rig;
using testing::Surface;

// Reads the raw bytes, so comparisons are exact down to spacing and key order. A path that can't
// be opened gives an empty string, not an error, and the comparison or JSON parse after it then
// fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission bits without the file type. A failed stat gives 0, which equals neither
// 0600 nor 0700, so a missing path fails the check too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// An action that keeps what its cards set, then answers with a toast.
std::shared_ptr<Program> Keeping(const std::function<void(B&, std::vector<std::string>&)>& cards) {
  B b;
  b.N("h", "event.surface_render", {{"surface", "home"}});
  b.N("a", "event.surface_action", {{"surface", "home"}, {"action", "go"}});
  // The chain opens with the trigger a; the callback appends the ids to run, in order, and the
  // toast goes last. A card added to b but not to the chain is reached only through a reference
  // such as ←id.id.
  std::vector<std::string> chain{"a"};
  cards(b, chain);
  chain.push_back(b.N("t", "return.toast", {}, {{"text", "ok"}}));
  b.Then(chain);
  return Compile(b);
}

// A run of the engine made by hand, to read what the cards of values will read.
struct HandRun {
  detail::Run r;
  HandRun(Engine& e, std::string subject) {
    r.e = &e;
    r.lim = e.options().limits;
    r.subject = std::move(subject);
  }
  // Also runs on the early return of a failed ASSERT. The engine is held by pointer, so the Rig
  // must be declared before this object and outlive it.
  ~HandRun() { r.Release(); }
};

TEST(Kept, FilesAndTheirForm) {
  auto prog = Keeping([](B& b, std::vector<std::string>& chain) {
    chain.push_back(b.N("s1", "store.set", {{"scope", "subject"}}, {{"key", "seen"}, {"value", "yes"}}));
    chain.push_back(b.N("s2", "store.set", {{"scope", "module"}}, {{"key", "count"}, {"value", 3}}));
    // Set and then deleted in one run, so the exact match on module.json below also shows that a
    // deleted key leaves no trace.
    chain.push_back(b.N("s3", "store.set", {{"scope", "module"}}, {{"key", "gone"}, {"value", true}}));
    chain.push_back(b.N("d", "store.delete", {{"scope", "module"}}, {{"key", "gone"}}));
  });
  Rig rig(prog);
  Result<Answer> r = rig.e->Action(Context(), Surface("home", "ab-3_xyZ09"), "go", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // Each entry maps a prefixed key to a type tag t and a value v. Keys from store.set carry k:,
  // variables carry v:. The number 3 is written as 3, not 3.0.
  EXPECT_EQ(ReadFile(rig.dir.Join("blueprint/subjects/ab-3_xyZ09.json")), R"({"k:seen":{"t":"text","v":"yes"}})");
  EXPECT_EQ(ReadFile(rig.dir.Join("blueprint/module.json")), R"({"k:count":{"t":"number","v":3}})");
  EXPECT_EQ(ModeOf(rig.dir.Join("blueprint/module.json")), 0600u);
  EXPECT_EQ(ModeOf(rig.dir.Join("blueprint/subjects")), 0700u);
  EXPECT_EQ(ModeOf(rig.dir.Join("blueprint")), 0700u);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.Join("blueprint/module.json.tmp")));

  // Without a person, a value kept per person is refused; a role method keeps module values.
  for (const std::string& subject : {std::string(""), std::string("abc"), std::string("abcdefg"), std::string(65, 'a'),
                                     std::string("abcdefgh/")}) {
    // Lengths 0, 3, 7 and 65 are refused for their length, while abcdefgh/ has nine characters and
    // fails on its slash. The 64 letters accepted below mark the upper edge.
    SCOPED_TRACE(subject);
    Result<Answer> refused = rig.e->Action(Context(), Surface("home", subject), "go", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(ErrorText(refused.error()),
              "unavailable: s1 (store.set): no person here: a value kept per person needs a surface");
  }
  EXPECT_TRUE(rig.e->Action(Context(), Surface("home", std::string(64, 'a')), "go", nullptr));

  // A file that is not JSON is reported, never replaced.
  std::ofstream(rig.dir.Join("blueprint/subjects/brokenfile.json")) << "{nope";
  // The ofstream above makes no directories; subjects/ is there because the first action kept a
  // file in it.
  Result<Answer> broken = rig.e->Action(Context(), Surface("home", "brokenfile"), "go", nullptr);
  ASSERT_FALSE(broken);
  // The cut at 54 characters keeps the fixed text and one letter of the detail, leaving the rest
  // of that wording free.
  EXPECT_EQ(ErrorText(broken.error()).substr(0, 54), "unavailable: s1 (store.set): kept values unreadable: n");
  EXPECT_EQ(ReadFile(rig.dir.Join("blueprint/subjects/brokenfile.json")), "{nope");
}

TEST(Kept, ThousandEntriesAndTheCaps) {
  B b;
  b.N("c", "event.check");
  Rig rig(Compile(b));
  {
    HandRun h(*rig.e, "");
    detail::Txn* t = *h.r.TxnFor("module");
    // Fills the module to its limit with the distinct keys k:0 to k:999, so the next new key would
    // be number 1001.
    for (int k = 0; k < 1000; k++) ASSERT_TRUE(t->Set("module", Sprintf("k:%d", k), Value(1.0)));
    Status full = t->Set("module", "k:new", Value(1.0));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Message(), "1000 kept values at most");
    // Replacing a key adds no entry, so it passes at 1000. The refused k:new has not spoiled the
    // transaction either: the commit still succeeds.
    EXPECT_TRUE(t->Set("module", "k:7", Value(std::string("replaced"))));
    EXPECT_TRUE(h.r.Commit());
  }

  // A person's file one byte over its cap: nothing at all is written, the module's file
  // changed in the same run neither.
  std::filesystem::remove_all(rig.dir.Join("blueprint"));
  const std::string subject = "person-0001";
  // Measures the wrapping so that the file size can be chosen exactly. With an empty text it is 27
  // bytes, so 1048576 - 27 = 1048549 letters reach the cap and one more goes over. An x needs no
  // escape in JSON and counts as one byte.
  const std::string empty = detail::CompactJSON(nlohmann::json{{"k:a", {{"t", "text"}, {"v", ""}}}});
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    SCOPED_TRACE(size);
    HandRun h(*rig.e, subject);
    detail::Txn* t = *h.r.TxnFor("subject");
    ASSERT_TRUE(t->Set("subject", "k:a", Value(std::string(size - empty.size(), 'x'))));
    ASSERT_TRUE(h.r.TxnFor("module"));
    // Both scopes are written through t, the transaction got for the person, so the single Commit
    // below decides over both files.
    ASSERT_TRUE(t->Set("module", "k:b", Value(true)));
    Status kept = h.r.Commit();
    if (size == 1048576) {
      EXPECT_TRUE(kept);
      EXPECT_EQ(std::filesystem::file_size(rig.dir.Join("blueprint/subjects/person-0001.json")), 1048576u);
      // The second size must start without the directory, or the check at the end of the loop
      // would find the files of the first.
      std::filesystem::remove_all(rig.dir.Join("blueprint"));
      continue;
    }
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(), "kept values over 1048576 bytes: nothing was kept");
    EXPECT_FALSE(std::filesystem::exists(rig.dir.Join("blueprint")));
  }

  // The same through a run: "unavailable", and no file.
  auto prog = Keeping([](B& b, std::vector<std::string>& chain) {
    chain.push_back(b.N("m", "store.set", {{"scope", "module"}}, {{"key", "m"}, {"value", "small"}}));
    chain.push_back(b.N("s", "store.set", {{"scope", "subject"}}, {{"key", "s"}, {"value", std::string(200, 'x')}}));
  });
  Rig capped(prog, Options{.subject_bytes = 100});
  Result<Answer> r = capped.e->Action(Context(), Surface("home", subject), "go", nullptr);
  ASSERT_FALSE(r);
  // No card is named here, unlike in the errors of a single card: both store.set cards pass, and
  // the size is refused when the run commits. The log line likewise goes under the trigger a.
  EXPECT_EQ(ErrorText(r.error()), "unavailable: kept values over 100 bytes: nothing was kept");
  EXPECT_FALSE(std::filesystem::exists(capped.dir.Join("blueprint")));
  EXPECT_EQ(capped.host->Logs(), std::vector<std::string>{"warn a: kept values over 100 bytes: nothing was kept"});
}

TEST(Kept, ReadingBackAsAType) {
  using detail::Stored;
  struct Case {
    std::string type;
    Stored s;
    std::string want;  // the value's JSON, or the error
  };
  // A date comes back in UTC with its fraction: 19:05:00.5+01:00 gives 18:05:00.5Z. Numbers come
  // back as doubles, hence the 1.0 in the record and list rows. A wrong tag is reported with both
  // types; under the right tag, bad content is reported by the type that failed, which for [1,"x"]
  // as list<number> is the element type, number.
  const std::vector<Case> cases{
      {"text", {"text", "a"}, R"("a")"},
      {"number", {"number", 2.5}, "2.5"},
      {"bool", {"bool", true}, "true"},
      {"item", {"item", "itm_0123456789ABCDEFGHJKMNPQRS"}, R"("itm_0123456789ABCDEFGHJKMNPQRS")"},
      {"date", {"date", "2024-03-09T19:05:00.5+01:00"}, R"("2024-03-09T18:05:00.5Z")"},
      {"json", {"json", {{"a", nullptr}}}, R"({"a":null})"},
      {"record", {"record", {{"a", 1}}}, R"({"a":1.0})"},
      {"list<number>", {"list", {1, 2}}, "[1.0,2.0]"},
      {"blocks", {"blocks", {{{"type", "text"}}}}, R"([{"type":"text"}])"},
      {"text", {"number", 3}, "the value kept is a number, not a text"},
      {"list<text>", {"text", "a"}, "the value kept is a text, not a list<text>"},
      {"list<number>", {"list", {1, "x"}}, "the value kept does not read as number"},
      {"record", {"record", {1, 2}}, "the value kept does not read as record"},
      {"date", {"date", "yesterday"}, "the value kept does not read as date"},
      {"blocks", {"blocks", {1}}, "the value kept does not read as blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.s.v.dump());
    Result<Value> v = detail::FromStored(Type(c.type), c.s);
    // The field want holds either form, so an unexpected error or an unexpected success fails its
    // row as well.
    if (!v) {
      EXPECT_EQ(v.error().Message(), c.want);
      continue;
    }
    EXPECT_EQ(ToJSON(*v)->dump(), c.want);
  }

  detail::Txn t;
  t.files["module"] = {{"k:ab", {"text", "1"}}, {"k:b", {"text", "2"}}, {"k:aa", {"text", "3"}},
                       {"v:a", {"text", "4"}}, {"k:fav:10", {"text", "5"}}, {"k:fav:9", {"text", "6"}}};
  // Keys returns the k: entries that match, with k: cut off and in text order: fav:10 comes before
  // fav:9 because 1 sorts before 9. The entry v:a is a variable and stays out, so the empty prefix
  // gives five of the six.
  EXPECT_EQ(t.Keys("module", "a"), (std::vector<std::string>{"aa", "ab"}));
  EXPECT_EQ(t.Keys("module", "fav:"), (std::vector<std::string>{"fav:10", "fav:9"}));
  EXPECT_EQ(t.Keys("module", "").size(), 5u);
}

// Variables of every scope, and secrets kept sealed.
TEST(Kept, VariablesAndSealedSecrets) {
  auto prog = [] {
    B b;
    b.Var("token", "secret", "module");
    // Neither chain sets this variable, so reading it later gives the default 7.
    b.Var("seen", "number", "module", 7);
    b.Var("mine", "text", "subject", "none");
    b.Var("shared", "text", "session", "nobody");
    b.N("h", "event.surface_render", {{"surface", "home"}});
    b.N("a", "event.surface_action", {{"surface", "home"}, {"action", "go"}});
    b.N("v1", "var.set", {{"name", "token"}}, {{"value", "s3cret"}});
    b.N("v2", "var.set", {{"name", "mine"}}, {{"value", "me"}});
    b.N("v3", "var.set", {{"name", "shared"}}, {{"value", "everyone"}});
    b.N("t", "return.toast", {}, {{"text", "ok"}});
    b.Then({"a", "v1", "v2", "v3", "t"});
    b.N("e", "event.surface_action", {{"surface", "home"}, {"action", "empty"}});
    b.N("v4", "var.set", {{"name", "token"}}, {{"value", ""}});
    b.N("t2", "return.toast", {}, {{"text", "ok"}});
    b.Then({"e", "v4", "t2"});
    return Compile(b);
  }();
  auto host = std::make_shared<testing::SealingHost>();
  Rig rig(prog, {}, host);
  const std::string subject = "person-0002";
  ASSERT_TRUE(rig.e->Action(Context(), Surface("home", subject), "go", nullptr));

  nlohmann::json module = nlohmann::json::parse(ReadFile(rig.dir.Join("blueprint/module.json")));
  ASSERT_EQ(module["v:token"]["t"], "sealed");
  std::string sealed = module["v:token"]["v"].get<std::string>();
  // Searches the raw file, so the plain secret may not turn up under another key or field.
  EXPECT_EQ(ReadFile(rig.dir.Join("blueprint/module.json")).find("s3cret"), std::string::npos);
  // Sealed bytes are kept as base64, since a JSON string cannot carry arbitrary bytes. Opening the
  // decoded bytes must give back the secret exactly.
  Result<std::vector<uint8_t>> bytes = DecodeBase64(sealed);
  ASSERT_TRUE(bytes);
  Result<std::string> opened =
      host->Open(Context(), std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "s3cret");
  // The exact match also shows that the session variable set in the same run does not land in the
  // person's file.
  EXPECT_EQ(ReadFile(rig.dir.Join("blueprint/subjects/person-0002.json")), R"({"v:mine":{"t":"text","v":"me"}})");

  {
    // This is a new run, so it reads what the earlier action left behind. A session value
    // therefore outlives the run that set it.
    HandRun h(*rig.e, subject);
    Value token = *h.r.GetVar(rig.prog->variables.at("token"));
    EXPECT_EQ(std::get<SecretValue>(token).Reveal(), "s3cret");
    EXPECT_EQ(std::get<std::string>(*h.r.GetVar(rig.prog->variables.at("mine"))), "me");
    EXPECT_EQ(std::get<std::string>(*h.r.GetVar(rig.prog->variables.at("shared"))), "everyone");
    EXPECT_EQ(std::get<double>(*h.r.GetVar(rig.prog->variables.at("seen"))), 7);
  }
  {
    SCOPED_TRACE("a variable kept under another type reads as its default");
    HandRun h(*rig.e, subject);
    detail::Txn* t = *h.r.TxnFor("module");
    // Puts a text where a number is declared, in this run's transaction and without a commit.
    // FromStored reports such a mismatch as an error; GetVar gives the default instead.
    ASSERT_TRUE(t->Set("module", "v:seen", Value(std::string("many"))));
    EXPECT_EQ(std::get<double>(*h.r.GetVar(rig.prog->variables.at("seen"))), 7);
  }
  {
    SCOPED_TRACE("the empty secret is kept as an empty text and reads back empty");
    ASSERT_TRUE(rig.e->Action(Context(), Surface("home", subject), "empty", nullptr));
    module = nlohmann::json::parse(ReadFile(rig.dir.Join("blueprint/module.json")));
    // An empty secret is not sealed: its tag is text, and it replaces the sealed entry of the
    // earlier run.
    EXPECT_EQ(module["v:token"].dump(), R"({"t":"text","v":""})");
    HandRun h(*rig.e, subject);
    EXPECT_EQ(std::get<SecretValue>(*h.r.GetVar(rig.prog->variables.at("token"))).Reveal(), "");
  }
  {
    SCOPED_TRACE("a host that does not seal");
    Rig plain(prog);
    Result<Answer> r = plain.e->Action(Context(), Surface("home", subject), "go", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorText(r.error()), "unavailable: v1 (var.set): this place keeps no secret");
    // Keeping an empty secret needs no sealer, so this passes on the same host. It also leaves the
    // blueprint directory in place, which the ofstream below needs.
    EXPECT_TRUE(plain.e->Action(Context(), Surface("home", subject), "empty", nullptr));
    // A sealed secret copied over from elsewhere cannot be opened here either.
    std::ofstream(plain.dir.Join("blueprint/module.json"))
        << nlohmann::json{{"v:token", {{"t", "sealed"}, {"v", sealed}}}}.dump();
    HandRun h(*plain.e, subject);
    Result<Value> v = h.r.GetVar(plain.prog->variables.at("token"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "this place keeps no secret");
  }
}

// A forgotten person's file goes; the other people's stay; a name that is not a pseudonym
// reaches no file.
TEST(Kept, ForgettingAPersonRemovesTheirValuesAlone) {
  B b;
  b.Var("mine", "text", "subject", "none");
  b.N("h", "event.surface_render", {{"surface", "home"}});
  b.N("a", "event.surface_action", {{"surface", "home"}, {"action", "go"}});
  b.N("v", "var.set", {{"name", "mine"}}, {{"value", "me"}});
  b.N("t", "return.toast", {}, {{"text", "ok"}});
  b.Then({"a", "v", "t"});
  Rig rig(b);
  for (const char* subject : {"person-0001", "person-0002"})
    ASSERT_TRUE(rig.e->Action(Context(), Surface("home", subject), "go", nullptr));
  ASSERT_TRUE(rig.e->Forget("person-0001"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir.Join("blueprint/subjects/person-0001.json")));
  EXPECT_TRUE(std::filesystem::exists(rig.dir.Join("blueprint/subjects/person-0002.json")));
  EXPECT_TRUE(rig.e->Forget("person-0001")) << "nothing kept is no error";
  // The name ../module would step out of subjects/ onto module.json, short has too few characters,
  // and person/0002 is long enough but holds a slash. A valid name without a file, as above, is no
  // error.
  for (const char* name : {"../module", "short", "person/0002"}) {
    Status bad = rig.e->Forget(name);
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(ErrorText(bad.error()), "bad_request: subject");
  }
  EXPECT_TRUE(std::filesystem::exists(rig.dir.Join("blueprint/subjects/person-0002.json")));
}

TEST(Kept, LocalSealer) {
  std::shared_ptr<LocalSealer> a = NewLocalSealer();
  std::shared_ptr<LocalSealer> b = NewLocalSealer();
  const Context ctx;
  for (const std::string& plain : {std::string(), std::string("s3cret"), std::string(5000, 'z')}) {
    Result<std::string> sealed = a->Seal(ctx, plain);
    ASSERT_TRUE(sealed);
    // Sealing adds 28 bytes whatever the length: the empty text gives 28, s3cret 34 and the 5000
    // letters 5028.
    EXPECT_EQ(sealed->size(), 12 + plain.size() + 16);
    EXPECT_EQ(*a->Open(ctx, *sealed), plain);
    EXPECT_NE(*a->Seal(ctx, plain), *sealed);  // a fresh nonce each time
    EXPECT_FALSE(b->Open(ctx, *sealed));
    std::string tampered = *sealed;
    // Flips one bit of the last byte; opening must then fail rather than return an altered text.
    tampered.back() ^= 1;
    EXPECT_FALSE(a->Open(ctx, tampered));
  }
  Result<std::string> short_input = a->Open(ctx, "12345");
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().Message(), "not sealed here");
  // Twenty bytes are more than 12 but less than 28, the size of a sealed empty text, so this input
  // is still too short to be whole.
  EXPECT_FALSE(a->Open(ctx, std::string(20, 'x')));
}

// Eight threads run actions over the same person and the same module: every write stays.
TEST(Kept, ManyThreadsOverOnePersonAndTheModule) {
  auto prog = Keeping([](B& b, std::vector<std::string>& chain) {
    // This card gives a new text at each read, so the writes do not share keys and a lost one
    // shows up as a missing entry.
    b.N("id", "text.unique_id");
    chain.push_back(b.N("s", "store.set", {{"scope", "subject"}}, {{"key", "←id.id"}, {"value", 1}}));
    chain.push_back(b.N("m", "store.set", {{"scope", "module"}}, {{"key", "←id.id"}, {"value", 2}}));
  });
  Rig rig(prog);
  constexpr int kThreads = 8;
  // 8 threads with 20 runs each make 160 entries per file, well under the limit of 1000.
  constexpr int kRuns = 20;
  std::vector<std::thread> threads;
  // Failures are counted here and checked after the join, since an ASSERT inside a thread would
  // only leave that thread's function.
  std::atomic<int> failed = 0;
  for (int k = 0; k < kThreads; k++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRuns; i++) {
        if (!rig.e->Action(Context(), Surface("home", "person-0003"), "go", nullptr)) failed++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  nlohmann::json person = nlohmann::json::parse(ReadFile(rig.dir.Join("blueprint/subjects/person-0003.json")));
  nlohmann::json module = nlohmann::json::parse(ReadFile(rig.dir.Join("blueprint/module.json")));
  // If two runs had both started from the same old file and written it back, one entry would be
  // gone and the count would fall below 160.
  EXPECT_EQ(person.size(), static_cast<size_t>(kThreads * kRuns));
  EXPECT_EQ(module.size(), static_cast<size_t>(kThreads * kRuns));
}

}  // namespace
}  // namespace quillmere::blueprint::engine
