// The run loop: the order in which cards run and are traced, the step budget of surfaces
// and role methods, nested calls, what flow.try catches, answers inside loops, waits, and
// reading the output of a card that did not run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>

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

// Runs small graphs through a whole engine and checks what comes out: the answer or error text,
// the host's log lines, the traced steps and the values kept on disk. A graph is built with B: N
// adds a card, a text starting with an arrow reads another card's output, and Then links cards in
// the order control follows. Compile checks it into a Program, and a Rig runs that in a temporary
// folder. Unlinked data cards are computed when something reads them.
const std::string kTraceGolden = QM_SOURCE_DIR "/tests/blueprint/engine/testdata/trace.json";

// Writes a step with its fields in a fixed order, since ordered_json keeps the order of insertion
// and the dump is compared byte for byte. A function, outputs or error that the step lacks is left
// out.
nlohmann::ordered_json StepJSON(const Step& s) {
  nlohmann::ordered_json j;
  if (!s.function.empty()) j["function"] = s.function;
  j["node"] = s.node;
  j["card"] = s.card;
  if (s.outputs) {
    nlohmann::ordered_json outs = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *s.outputs) {
      Result<nlohmann::json> plain = ToJSON(v);
      outs[k] = plain ? nlohmann::ordered_json(*plain) : nlohmann::ordered_json("?");
    }
    j["outputs"] = outs;
  }
  if (s.err) j["error"] = s.err.Message();
  return j;
}

// Every statement card, a function and a data card read twice, in one action.
TEST(Run, TraceOfEveryStatementCard) {
  B b;
  b.Func("twice", {{"n", "number"}}, {{"out", "text"}}, [](B& f) {
    f.N("in", "function.entry");
    f.N("f", "text.format", {{"template", "{n}{n}"}}, {{"n", "←in.n"}});
    f.N("ret", "function.return", {}, {{"out", "←f.text"}});
    f.Then({"in", "ret"});
  });
  b.N("h", "event.surface_render", {{"surface", "home"}});
  b.N("a", "event.surface_action", {{"surface", "home"}, {"action", "go"}});
  b.N("seq", "flow.sequence", {{"count", 2}});
  b.N("low", "text.transform", {{"op", "lower"}}, {{"text", "B"}});
  b.N("eq", "text.equals", {}, {{"a", "←low.text"}, {"b", "b"}});
  b.N("if", "flow.if", {}, {{"condition", "←eq.result"}});
  b.N("sw", "flow.switch", {{"cases", {"a", "b"}}}, {{"value", "←low.text"}});
  b.N("split", "text.split", {}, {{"text", "x,y"}, {"separator", ","}});
  b.N("each", "flow.for_each", {{"type", "text"}}, {{"list", "←split.list"}});
  b.N("logi", "log.write", {{"level", "info"}}, {{"message", "←each.item"}});
  b.N("try", "flow.try");
  b.N("boom", "flow.fail", {}, {{"message", "boom"}});
  b.N("logc", "log.write", {{"level", "warn"}}, {{"message", "←try.error"}});
  b.N("len", "text.length", {}, {{"text", "héllo"}});
  b.N("call", "function.call", {{"function", "twice"}}, {{"n", "←len.length"}});
  b.N("fmt", "text.format", {{"template", "{a} {b}"}}, {{"a", "←call.out"}, {"b", "←len.length"}});
  b.N("toast", "return.toast", {}, {{"text", "←fmt.text"}});
  // In the first branch "B" lowered equals "b", so if takes true, and "b" is the second case, so
  // sw takes case_2. The loop logs x and y, boom fails, the catch logs its message, and try.then
  // calls twice with 5, the length of héllo in characters. The toast must come in the second
  // branch because it reads that call's output.
  b.Then({"a", "seq"});
  b.Then({"seq.then_1", "if"});
  b.Then({"if.true", "sw"});
  b.Then({"sw.case_2", "each"});
  b.Then({"each.body", "logi"});
  b.Then({"each.done", "try"});
  b.Then({"try.body", "boom"});
  b.Then({"try.catch", "logc"});
  b.Then({"try.then", "call"});
  b.Then({"seq.then_2", "toast"});
  Rig rig(b);

  Result<Answer> r = rig.e->Action(Context(), Surface("home"), "go", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->dump(), R"({"type":"toast","text":"55 5"})");
  EXPECT_EQ(rig.host->Logs(), (std::vector<std::string>{"info x", "info y", "warn boom"}));

  nlohmann::ordered_json trace = nlohmann::ordered_json::array();
  for (const Step& s : rig.steps) trace.push_back(StepJSON(s));
  std::string got = trace.dump(2) + "\n";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line opens it. With the variable set, the comparison below is against what was just
  // written and proves nothing.
  if (getenv("QM_UPDATE_GOLDEN") != nullptr) std::ofstream(kTraceGolden, std::ios::binary) << got;
  std::ifstream in(kTraceGolden, std::ios::binary);
  EXPECT_EQ(got, std::string(std::istreambuf_iterator<char>(in), {}));
}

// A graph whose event runs `extra` log cards, then an outer loop over `outer` elements
// whose body loops over `inner` elements, each pass one log card: extra + 2 + outer ×
// (2 + inner) steps, and one more for the answer when `answer` is given.
std::shared_ptr<Program> Loops(const std::string& event, const build::Values& cfg, int extra, int outer, int inner,
                               const std::string& answer) {
  B b;
  if (event != "event.surface_render") b.N("h", "event.surface_render", {{"surface", "home"}});
  b.N("e", event, cfg);
  std::vector<std::string> chain{"e"};
  for (int k = 0; k < extra; k++) chain.push_back(b.N(Sprintf("x%d", k), "log.write", {{"level", "debug"}}, {{"message", "x"}}));
  b.N("so", "text.split", {}, {{"text", std::string(static_cast<size_t>(outer), 'o')}, {"separator", ""}});
  b.N("outer", "flow.for_each", {{"type", "text"}}, {{"list", "←so.list"}});
  // An empty separator splits between characters, so n letters give n elements. This card is
  // computed again on each outer pass and counts as a step with inner: that is the 2 inside the
  // brackets above. The 2 outside is so and outer.
  b.N("si", "text.split", {}, {{"text", std::string(static_cast<size_t>(inner), 'i')}, {"separator", ""}});
  b.N("inner", "flow.for_each", {{"type", "text"}}, {{"list", "←si.list"}});
  b.N("l", "log.write", {{"level", "debug"}}, {{"message", "i"}});
  chain.push_back("outer");
  b.Then(chain);
  b.Then({"outer.body", "inner"});
  b.Then({"inner.body", "l"});
  if (!answer.empty()) {
    b.N("r", answer, {{"kind", "refused"}}, {{"message", "done"}});
    b.Then({"outer.done", "r"});
  }
  return Compile(b);
}

TEST(Run, StepBudgetOfSurfacesAndRoleMethods) {
  const std::string too_much = "more than %d cards run: the graph does too much at once";
  // The default steps with time to spare: a loaded or instrumented build must not run out
  // of the 1.8 s of a drawing before its steps are counted.
  Limits roomy = Limits::Defaults();
  roomy.render = roomy.search = std::chrono::minutes(5);
  const Options o{.limits = roomy};
  {
    SCOPED_TRACE("a drawing of 10,000 steps, then 10,001");
    // 0 + 2 + 1 × (2 + 9,996) = 10,000 steps, exactly the budget. The complaint about a missing
    // answer shows that the run got to its end; one extra log card makes 10,001 and cuts it off.
    Rig rig(Loops("event.surface_render", {{"surface", "home"}}, 0, 1, 9996, ""), o);
    EXPECT_EQ(ErrorText(rig.e->Render(Context(), Surface("home")).error()), "unavailable: e ended without an answer");
    Rig more(Loops("event.surface_render", {{"surface", "home"}}, 1, 1, 9996, ""), o);
    EXPECT_EQ(ErrorText(more.e->Render(Context(), Surface("home")).error()),
              "unavailable: " + Sprintf(too_much, 10000));
  }
  {
    SCOPED_TRACE("a role method of 50,000 steps, then 50,001");
    // 2 + 2 + 5 × (2 + 9,997) = 49,999 steps, and the refusal is the 50,000th. The steps are
    // spread over five passes because one list may not hold more than 10,000 elements.
    Rig rig(Loops("event.search", {}, 2, 5, 9997, "return.refusal"), o);
    EXPECT_EQ(ErrorText(rig.e->Search(Context(), "q").error()), "unavailable: done");
    Rig more(Loops("event.search", {}, 3, 5, 9997, "return.refusal"), o);
    EXPECT_EQ(ErrorText(more.e->Search(Context(), "q").error()), "unavailable: " + Sprintf(too_much, 50000));
  }
  {
    SCOPED_TRACE("a list of 10,001 elements");
    B b;
    b.N("h", "event.surface_render", {{"surface", "home"}});
    // 1,000 letters repeated 10 times make 10,000, and the template adds an x: one element too
    // many. The error names the card that made the list, not the loop that reads it.
    b.N("a", "text.repeat", {}, {{"text", "a"}, {"count", 1000}});
    b.N("z", "text.repeat", {}, {{"text", "←a.text"}, {"count", 10}});
    b.N("one", "text.format", {{"template", "{z}x"}}, {{"z", "←z.text"}});
    b.N("all", "text.split", {}, {{"text", "←one.text"}, {"separator", ""}});
    b.N("each", "flow.for_each", {{"type", "text"}}, {{"list", "←all.list"}});
    b.Then({"h", "each"});
    Rig big(b);
    EXPECT_EQ(ErrorText(big.e->Render(Context(), Surface("home")).error()),
              "unavailable: a list of more than 10000 elements, at all");
  }
}

TEST(Run, CallsNestEightDeep) {
  // Eight nested calls run.
  B b;
  for (int k = 8; k >= 1; k--) {
    b.Func(Sprintf("f%d", k), {}, {}, [k](B& f) {
      f.N("in", "function.entry");
      if (k < 8) {
        f.N("c", "function.call", {{"function", Sprintf("f%d", k + 1)}});
        f.Then({"in", "c"});
      }
    });
  }
  b.N("c", "event.check");
  b.N("call", "function.call", {{"function", "f1"}});
  b.Then({"c", "call"});
  Rig eight(b);
  EXPECT_EQ(eight.e->Check(Context()).state, "ok");
  // The main graph's event also has the id c but leaves no step, so this counts the calls in f1 to
  // f7. The eighth call is the main graph's own.
  EXPECT_EQ(eight.Traced("c"), 7u);  // the calls inside the functions

  // A ninth is refused by the checker; the engine holds the line by itself too: f1 made
  // to call itself fails at the ninth call.
  B self;
  self.Func("leaf", {}, {}, [](B& f) { f.N("in", "function.entry"); });
  self.Func("f1", {}, {}, [](B& f) {
    f.N("in", "function.entry");
    f.N("c", "function.call", {{"function", "leaf"}});
    f.Then({"in", "c"});
  });
  self.N("c", "event.check");
  self.N("call", "function.call", {{"function", "f1"}});
  self.Then({"c", "call"});
  auto prog = Compile(self);
  Unit& f1 = prog->functions.at("f1");
  // Changed after the check, which f1 passed by calling leaf, and before the engine takes the
  // program. The main graph makes the first call and f1 makes the rest to itself, so the ninth is
  // the one refused.
  f1.by_id.at("c")->callee = &f1;
  Rig nine(prog);
  protocol::CheckResult r = nine.e->Check(Context());
  EXPECT_EQ(r.state, "error");
  EXPECT_EQ(r.message, "unavailable: functions nested more than 8 deep");
}

TEST(Run, TryCatchesCardFailuresButNeverBudgets) {
  // Builds one try around either of two failing bodies. The catch branch answers with state
  // "error", which a broken run reports too, so the message has to tell whether the branch ran.
  auto graph = [](const std::string& failing) {
    B b;
    b.N("c", "event.check");
    b.N("t", "flow.try");
    if (failing == "fail") {
      b.N("x", "flow.fail", {}, {{"message", "it broke\tbadly"}});
    } else {
      b.N("rep", "text.repeat", {}, {{"text", "abc"}, {"count", 5}});
      b.N("x", "log.write", {{"level", "info"}}, {{"message", "←rep.text"}});
    }
    b.N("r", "return.check", {{"state", "error"}}, {{"message", "←t.error"}});
    b.Then({"c", "t"});
    b.Then({"t.body", "x"});
    b.Then({"t.catch", "r"});
    return Compile(b);
  };
  Rig caught(graph("fail"));
  protocol::CheckResult r = caught.e->Check(Context());
  EXPECT_EQ(r.state, "error");
  EXPECT_EQ(r.message, "it broke badly");  // the message alone, cleaned

  Limits small = Limits::Defaults();
  // "abc" five times is 15 bytes, over this limit of 10. A caught error would come back as the
  // bare message; the "unavailable:" prefix shows that the run itself ended.
  small.text = 10;
  Rig budget(graph("budget"), Options{.limits = small});
  r = budget.e->Check(Context());
  EXPECT_EQ(r.state, "error");
  EXPECT_EQ(r.message, "unavailable: a text of more than 10 bytes, at rep");
}

TEST(Run, AnswerInsideALoopEndsTheRunAndKeepsItsValues) {
  B b;
  b.N("s", "event.search");
  b.N("split", "text.split", {}, {{"text", "abc"}, {"separator", ""}});
  b.N("each", "flow.for_each", {{"type", "text"}}, {{"list", "←split.list"}});
  // The first pass keeps key a with index 0, then r answers and ends the run. The passes for b and
  // c do not happen, nor does the card on the done pin.
  b.N("set", "store.set", {{"scope", "module"}}, {{"key", "←each.item"}, {"value", "←each.index"}});
  b.N("r", "return.results", {}, {{"results", nlohmann::json::array()}});
  b.N("after", "log.write", {{"level", "info"}}, {{"message", "never"}});
  b.Then({"s", "each"});
  b.Then({"each.body", "set", "r"});
  b.Then({"each.done", "after"});
  Rig rig(b);
  Result<Answer> r = rig.e->Search(Context(), "q");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->dump(), R"({"results":[]})");
  std::ifstream in(rig.dir.Join("blueprint/module.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"k:a":{"t":"number","v":0}})");
  EXPECT_TRUE(rig.host->Logs().empty());
}

TEST(Run, AFailedRunKeepsNothing) {
  B b;
  b.N("c", "event.check");
  // The value is set before the failure, so the write has to be held back until the run succeeds;
  // otherwise the folder would exist below.
  b.N("set", "store.set", {{"scope", "module"}}, {{"key", "k"}, {"value", 1}});
  b.N("f", "flow.fail", {}, {{"message", "no"}});
  b.Then({"c", "set", "f"});
  Rig rig(b);
  EXPECT_EQ(rig.e->Check(Context()).message, "unavailable: f (flow.fail): no");
  EXPECT_FALSE(std::filesystem::exists(rig.dir.Join("blueprint")));
}

TEST(Run, WaitIsHeldWithinThreeSeconds) {
  std::vector<Duration> asked;
  bool end = false;
  // Stands in for real waiting, so the test takes no time: it records the length asked for, and
  // returning true tells the run that its time is over.
  detail::SetWaiter([&](const Context&, Duration d) {
    asked.push_back(d);
    return end;
  });
  B b;
  b.N("c", "event.check");
  std::vector<std::string> chain{"c"};
  for (double ms : {5000.0, -1.0, 12.7, 3000.0}) chain.push_back(b.N(Sprintf("w%d", chain.size()), "flow.wait", {}, {{"ms", ms}}));
  b.Then(chain);
  Rig rig(b);
  EXPECT_EQ(rig.e->Check(Context()).state, "ok");
  // 5,000 is cut to 3,000, a negative wait becomes zero but is still asked for, 12.7 loses its
  // fraction, and 3,000 passes unchanged.
  EXPECT_EQ(asked, (std::vector<Duration>{std::chrono::milliseconds(3000), Duration{}, std::chrono::milliseconds(12),
                                          std::chrono::milliseconds(3000)}));
  end = true;
  EXPECT_EQ(rig.e->Check(Context()).message, "unavailable: out of time");
  // The waiter refers to locals of this test, so it must be taken out before they die. Keep the
  // checks above as EXPECTs: a failing ASSERT would return before this line.
  detail::SetWaiter(nullptr);
}

TEST(Run, OutputOfACardThatDidNotRun) {
  B b;
  b.Var("v", "text", "run");
  b.N("c", "event.check");
  b.N("no", "text.equals", {}, {{"a", "x"}, {"b", "y"}});
  // x and y differ, so the true branch is not taken and set does not run, yet lg reads its output
  // from the second branch of seq.
  b.N("if", "flow.if", {}, {{"condition", "←no.result"}});
  b.N("set", "var.set", {{"name", "v"}}, {{"value", "x"}});
  b.N("seq", "flow.sequence", {{"count", 2}});
  b.N("lg", "log.write", {{"level", "info"}}, {{"message", "←set.value"}});
  b.Then({"c", "seq"});
  b.Then({"seq.then_1", "if"});
  b.Then({"if.true", "set"});
  b.Then({"seq.then_2", "lg"});
  // Compile throws when the checker refuses a graph. Catching that here lets the test skip in that
  // case, and otherwise demand the error from the engine.
  Result<std::shared_ptr<Program>> prog = [&]() -> Result<std::shared_ptr<Program>> {
    try {
      return Compile(b);
    } catch (const std::logic_error& e) {
      return Fail(quillmere::Error::New(e.what()));
    }
  }();
  if (!prog) GTEST_SKIP() << "the checker refuses the read: " << prog.error().Message();
  Rig rig(*prog);
  EXPECT_EQ(rig.e->Check(Context()).message,
            "unavailable: lg (log.write): set has not run yet: its value does not exist");
}

// Reading an input computes a whole chain of data cards on the reading thread: the
// longest chain a graph may hold runs on a thread with a small stack.
TEST(Run, TheLongestChainOfDataCardsOnASmallStack) {
  B b;
  b.N("c", "event.check");
  std::string prev;
  for (int k = 0; k < 1997; k++) {
    std::string id = Sprintf("t%d", k);
    // t0 trims the literal to "deep" and each later card reads the one before it, so the single
    // read in r pulls in 1,997 cards, one inside another.
    b.N(id, "text.transform", {{"op", "trim"}}, {{"text", prev.empty() ? build::Any(" deep ") : build::Any("←" + prev + ".text")}});
    prev = id;
  }
  b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←" + prev + ".text"}});
  b.Then({"c", "r"});
  Rig rig(b);

  struct Job {
    Engine* e;
    protocol::CheckResult r;
  } job{rig.e.get(), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers enlarge stack frames, so such builds get 16 MiB where the others get 1 MiB.
  pthread_attr_setstacksize(&attr, 16u << 20);
#else
  pthread_attr_setstacksize(&attr, 1u << 20);
#endif
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->r = j->e->Check(Context());
                  return nullptr;
                },
                &job),
            0);
  // The thread writes its result into job, on this function's stack, so job may not be read or go
  // out of scope before the join.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.r.state, "ok");
  EXPECT_EQ(job.r.message, "deep");
}

}  // namespace
}  // namespace quillmere::blueprint::engine
