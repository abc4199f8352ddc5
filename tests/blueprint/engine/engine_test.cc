// The engine's entry points: its budgets, which event card answers each event, what a role
// method's input becomes, and how the outcome of a run reaches the caller.
#include "blueprint/engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "blueprint/engine/rig.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::Compile;
using testing::ErrorText;
using testing::Rig;
using testing::Surface;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Engine, LimitsTakeTheWholeDefaultRowOrNothing) {
  B b;
  b.N("c", "event.check");
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "r"});
  auto prog = Compile(b);

  Rig defaults(prog);
  const Limits& d = defaults.e->options().limits;
  EXPECT_EQ(d.steps, 10000);
  EXPECT_EQ(d.alloc, 33554432);
  EXPECT_EQ(d.requests, 20);
  EXPECT_EQ(d.text, 4194304);
  EXPECT_EQ(d.list, 10000);
  EXPECT_EQ(d.render, std::chrono::milliseconds(1800));
  EXPECT_EQ(d.check, std::chrono::seconds(8));
  EXPECT_EQ(d.timer, std::chrono::seconds(30));
  EXPECT_EQ(d.search, std::chrono::seconds(45));
  EXPECT_EQ(d.role, std::chrono::seconds(60));
  EXPECT_EQ(defaults.e->Check(Context()).state, "ok");

  // One budget given: the nine others stay zero, and no card may run at all.
  Rig one(prog, Options{.limits = Limits{.text = 100, .check = std::chrono::seconds(5)}});
  const Limits& l = one.e->options().limits;
  EXPECT_EQ(l.text, 100);
  EXPECT_EQ(l.steps, 0);
  EXPECT_EQ(l.alloc, 0);
  EXPECT_EQ(l.list, 0);
  EXPECT_EQ(l.render, Duration{});
  protocol::CheckResult r = one.e->Check(Context());
  EXPECT_EQ(r.state, "error");
  EXPECT_EQ(r.message, "unavailable: more than 0 cards run: the graph does too much at once");
  EXPECT_EQ(one.host->Logs(), std::vector<std::string>{"warn c: more than 0 cards run: the graph does too much at once"});
}

// An event card that answers with a check state and message.
std::shared_ptr<Program> CheckGraph(const std::string& id, const std::string& message) {
  B b;
  b.N(id, "event.check");
  b.N(id + "_r", "return.check", {{"state", "ok"}}, {{"message", message}});
  b.Then({id, id + "_r"});
  return Compile(b);
}

// A settings-change card that keeps a module value, or fails.
std::shared_ptr<Program> SettingsGraph(const std::string& id, bool fails) {
  B b;
  b.N(id, "event.settings_changed");
  if (fails) {
    b.N(id + "_f", "flow.fail", {}, {{"message", "refused " + id}});
  } else {
    b.N(id + "_f", "store.set", {{"scope", "module"}}, {{"key", id}, {"value", true}});
  }
  b.Then({id, id + "_f"});
  return Compile(b);
}

TEST(Engine, EntryPoints) {
  {
    SCOPED_TRACE("two check cards: the first in graph order runs");
    Rig rig(testing::Merge(CheckGraph("c1", "first"), {CheckGraph("c2", "second")}));
    protocol::CheckResult r = rig.e->Check(Context());
    EXPECT_EQ(r.state, "ok");
    EXPECT_EQ(r.message, "first");
  }
  {
    SCOPED_TRACE("three settings changes whose second fails");
    Rig rig(testing::Merge(SettingsGraph("s1", false), {SettingsGraph("s2", true), SettingsGraph("s3", false)}));
    auto settings = std::make_shared<const Settings>(Settings{{"city", "Lyon"}});
    Status st = rig.e->Configure(Context(), settings);
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrorText(st.error()), "unavailable: s2_f (flow.fail): refused s2");
    EXPECT_EQ(ReadFile(rig.dir.Join("blueprint/module.json")), R"({"k:s1":{"t":"bool","v":true}})");
    EXPECT_EQ(rig.Traced("s3_f"), 0u);
  }
  {
    SCOPED_TRACE("no check card: ok without running anything");
    B b;
    b.N("s", "event.search");
    Rig rig(b);
    protocol::CheckResult r = rig.e->Check(Context());
    EXPECT_EQ(r.state, "ok");
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(rig.steps.empty());
  }

  // A search whose words reach a join, and subtitles whose languages do.
  B b;
  b.N("s", "event.search");
  b.N("r", "return.refusal", {{"kind", "refused"}}, {{"message", "←s.query"}});
  b.Then({"s", "r"});
  b.N("st", "event.subtitles_search");
  b.N("j", "text.join", {}, {{"list", "←st.languages"}, {"separator", ","}});
  b.N("rr", "return.refusal", {{"kind", "refused"}}, {{"message", "←j.text"}});
  b.Then({"st", "rr"});
  b.N("h", "event.surface_render", {{"surface", "home"}});
  b.N("a", "event.surface_action", {{"surface", "home"}, {"action", "go"}});
  Rig rig(b);
  const Context ctx;

  struct Case {
    std::string name;
    std::function<Result<Answer>()> call;
    std::string error;
  };
  std::string long_query(16385, 'q');
  nlohmann::json langs = nlohmann::json::array();
  for (int k = 0; k < 70; k++) langs.push_back("l" + std::to_string(k));
  langs.push_back(std::string(16385, 'x'));  // too long: skipped, as is what is not a text
  langs.insert(langs.begin(), 5);
  const std::vector<Case> cases{
      {"input that is a JSON array", [&] { return rig.e->Call(ctx, "search.query", "[]"); },
       "bad_request: search.query"},
      {"input that is not JSON", [&] { return rig.e->Call(ctx, "search.query", "{"); }, "bad_request: search.query"},
      {"a query of 16,385 bytes", [&] { return rig.e->Search(ctx, long_query); },
       "bad_request: search.query: query is too long"},
      {"a query of 16,384 bytes", [&] { return rig.e->Search(ctx, long_query.substr(1)); },
       "unavailable: " + std::string(500, 'q')},
      {"70 languages: the first 64 texts", [&] {
         return rig.e->Call(ctx, "subtitles.search", nlohmann::json{{"languages", langs}}.dump());
       },
       "subtitles_refused: l0,l1,l2,l3,l4,l5,l6,l7,l8,l9,l10,l11,l12,l13,l14,l15,l16,l17,l18,l19,l20,l21,l22,l23,"
       "l24,l25,l26,l27,l28,l29,l30,l31,l32,l33,l34,l35,l36,l37,l38,l39,l40,l41,l42,l43,l44,l45,l46,l47,l48,l49,l50,"
       "l51,l52,l53,l54,l55,l56,l57,l58,l59,l60,l61,l62,l63"},
      {"a method of no role", [&] { return rig.e->Call(ctx, "surface.render", "{}"); },
       "unknown: no method surface.render"},
      {"a method no card answers", [&] { return rig.e->Call(ctx, "metadata.details", "{}"); },
       "unknown: this module does not answer metadata.details"},
      {"a surface no card draws", [&] { return rig.e->Render(ctx, Surface("other")); },
       "bad_request: no surface other"},
      {"an action no card answers", [&] { return rig.e->Action(ctx, Surface("home"), "save", nullptr); },
       "bad_request: no action save on home"},
      {"an action of another surface", [&] { return rig.e->Action(ctx, Surface("other"), "go", nullptr); },
       "bad_request: no action go on other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Answer> r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorText(r.error()), c.error);
  }

  B none;
  none.N("c", "event.check");
  Rig no_search(none);
  Result<Answer> r = no_search.e->Search(ctx, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "unknown: this module does not answer search.query");
}

// The outcome of a role method's run that answers a refusal of that kind.
Result<Answer> Refused(const std::string& method, const std::string& event, const std::string& kind,
                       std::optional<double> retry_after) {
  B b;
  b.N("e", event);
  build::Values values{{"message", "no luck\n\x01"}};
  if (retry_after) values["retry_after"] = *retry_after;
  b.N("r", "return.refusal", {{"kind", kind}}, values);
  b.Then({"e", "r"});
  Rig rig(b);
  return rig.e->Call(Context(), method, "{}");
}

TEST(Engine, OutcomesOfRefusalsAndMissingAnswers) {
  struct Case {
    std::string method, event, kind;
    std::optional<double> retry_after;
    std::string code, reason;
    int64_t wait;
  };
  const std::vector<Case> cases{
      {"metadata.details", "event.metadata_details", "not_found", std::nullopt, "metadata_not_found", "", 0},
      {"music.search", "event.music_search", "not_found", 30, "metadata_not_found", "", 0},
      {"subtitles.search", "event.subtitles_search", "quota", 500000, "subtitles_refused", "quota", 172800},
      {"subtitles.search", "event.subtitles_search", "busy", 12.9, "subtitles_refused", "busy", 12},
      {"subtitles.search", "event.subtitles_search", "login", -4, "subtitles_refused", "login", 0},
      {"subtitles.search", "event.subtitles_search", "quota", 0, "subtitles_refused", "quota", 0},
      {"search.query", "event.search", "quota", 60, "unavailable", "quota", 60},
      {"debrid.unlock", "event.debrid_unlock", "not_premium", 60, "debrid_not_premium", "", 0},
      {"tv.channels", "event.tv_channels", "not_found", std::nullopt, "unavailable", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.kind);
    Result<Answer> r = Refused(c.method, c.event, c.kind, c.retry_after);
    ASSERT_FALSE(r);
    const auto* p = As<protocol::Error>(r.error());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->code, c.code);
    EXPECT_EQ(p->message, "no luck  ");
    EXPECT_EQ(p->reason, c.reason);
    EXPECT_EQ(p->retry_after, c.wait);
  }

  // A refusal that reaches a surface drawing (nothing lets a graph write one, but the
  // engine must not trust that): "unavailable".
  B render;
  render.N("h", "event.surface_render", {{"surface", "home"}});
  B search;
  search.N("s", "event.search");
  search.N("r", "return.refusal", {{"kind", "not_found"}}, {{"message", "gone"}});
  search.Then({"s", "r"});
  auto prog = testing::Merge(Compile(render), {Compile(search)});
  CNode* h = prog->main.by_id.at("h");
  CNode* refusal = nullptr;
  for (auto& n : prog->main.nodes) {
    if (n->id == "r") refusal = n.get();
  }
  h->next[0] = refusal;
  Rig surface(prog);
  Result<Answer> r = surface.e->Render(Context(), Surface("home"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "unavailable: gone");

  // Events whose flow is not linked.
  B b;
  b.N("h", "event.surface_render", {{"surface", "home"}});
  b.N("a", "event.surface_action", {{"surface", "home"}, {"action", "go"}});
  b.N("c", "event.check");
  b.N("s", "event.search");
  b.N("m", "event.metadata_find");
  b.N("t", "event.timer", {{"every_min", 15}});
  b.N("x", "event.settings_changed");
  Rig rig(b);
  const Context ctx;
  EXPECT_EQ(ErrorText(rig.e->Render(ctx, Surface("home")).error()), "unavailable: h ended without an answer");
  EXPECT_EQ(ErrorText(rig.e->Action(ctx, Surface("home"), "go", nullptr).error()),
            "unavailable: a ended without an answer");
  EXPECT_EQ(ErrorText(rig.e->Search(ctx, "x").error()), "unavailable: s ended without an answer");
  EXPECT_EQ(ErrorText(rig.e->Call(ctx, "metadata.find", "{}").error()), "unavailable: m ended without an answer");
  protocol::CheckResult check = rig.e->Check(ctx);
  EXPECT_EQ(check.state, "ok");
  EXPECT_EQ(check.message, "");
  EXPECT_TRUE(rig.e->Configure(ctx, nullptr));
  Result<Answer> timer = rig.e->RunEvent(ctx, rig.prog->Events("event.timer").front());
  ASSERT_TRUE(timer);
  EXPECT_TRUE(timer->is_null());
}

TEST(Engine, SettingsAreOneSnapshotPerRun) {
  B b;
  b.N("c", "event.check");
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "r"});
  Rig rig(b);
  auto first = std::make_shared<const Settings>(Settings{{"n", 1}});
  rig.e->SetSettings(first);
  auto second = std::make_shared<const Settings>(Settings{{"n", 2}});
  rig.e->SetSettings(second);
  EXPECT_EQ(first.use_count(), 1);  // the engine let the old map go
  EXPECT_EQ(second.use_count(), 2);  // and keeps the very map it was given
}

}  // namespace
}  // namespace quillmere::blueprint::engine
