// The test engine of described modules: blueprint_test_engine (tests/blueprint/testengine/)
// plays the engine module engine.blueprint with the server's own checker and engine. A test
// target that uses it calls qm_uses_test_engine in its CMakeLists.txt, which defines
// QM_TEST_ENGINE: the program's path, empty in a sanitizer build where it cannot be linked
// statically (TEST_ENGINE_OR_SKIP then skips the test with a message).
//
// The demonstration module x.demo runs under it: a counter page kept per person, an action
// that adds one, a check that fetches the configured address with a kept secret, a log line.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "blueprint/build/build.h"

namespace quillmere::testing {

// The program's path, or empty when this build has none.
inline std::string TestEngineProgram() {
#ifdef QM_TEST_ENGINE
  return QM_TEST_ENGINE;
#else
  return "";
#endif
}

#define TEST_ENGINE_OR_SKIP()                                                                          \
  do {                                                                                                 \
    if (::quillmere::testing::TestEngineProgram().empty())                                             \
      GTEST_SKIP() << "no blueprint_test_engine in this build: a sanitizer build cannot link it statically"; \
  } while (0)

inline constexpr const char* kTestEngineID = "engine.blueprint";
inline constexpr const char* kTestEngineVersion = "1.0.0";

// The engine module's manifest: kind engine, graph formats 1 and 2, its program in bin/.
inline nlohmann::json TestEngineManifest() {
  return {{"protocol", 1},           {"id", kTestEngineID},   {"version", kTestEngineVersion},
          {"name", "Moteur des modules décrits"}, {"category", "metadata"}, {"support", "validated"},
          {"kind", "engine"},        {"program", "blueprint_test_engine"}, {"formats", {1, 2}}};
}

// Lays out the engine module in folder (made when missing): manifest.json and
// bin/blueprint_test_engine.
inline void WriteTestEngine(const std::string& folder) {
  std::filesystem::create_directories(folder + "/bin");
  std::ofstream(folder + "/manifest.json") << TestEngineManifest().dump(2);
  std::filesystem::copy_file(TestEngineProgram(), folder + "/bin/blueprint_test_engine",
                             std::filesystem::copy_options::overwrite_existing);
}

inline constexpr const char* kDemoSurface = "compteur";

// The graph of x.demo: a change of settings keeps the secret setting "password", when it is
// set, sealed in a module variable (an emptied setting leaves the kept one); the check fetches <url>/check with that kept secret as its Authorization
// header and logs "checked <status> <body>"; the page "compteur" shows "<name>:<count>",
// the count kept per person; its action "add" adds one.
inline blueprint::build::B DemoGraph() {
  blueprint::build::B b;
  b.Var("token", "secret", "module");
  b.Var("count", "number", "subject", 0);

  b.N("sc", "event.settings_changed");
  b.N("pw", "settings.get", {{"key", "password"}});
  b.N("given", "secret.is_set", {}, {{"secret", "←pw.value"}});
  b.N("if", "flow.if", {}, {{"condition", "←given.result"}});
  b.N("keep", "var.set", {{"name", "token"}}, {{"value", "←pw.value"}});
  b.Then({"sc", "if"});
  b.Then({"if.true", "keep"});

  b.N("ck", "event.check");
  b.N("tok", "var.get", {{"name", "token"}});
  b.N("f", "http.request",
      {{"method", "GET"}, {"setting", "url"}, {"path", "/check"}, {"headers", nlohmann::json::array({"Authorization"})}},
      {{"header_1", "←tok.value"}});
  b.N("said", "text.format", {{"template", "checked {status} {body}"}}, {{"status", "←f.status"}, {"body", "←f.body"}});
  b.N("say", "log.write", {{"level", "info"}}, {{"message", "←said.text"}});
  b.N("ok", "return.check", {{"state", "ok"}});
  b.Then({"ck", "f", "say", "ok"});

  b.N("h", "event.surface_render", {{"surface", kDemoSurface}});
  b.N("name", "settings.get", {{"key", "name"}});
  b.N("cnt", "var.get", {{"name", "count"}});
  b.N("fmt", "text.format", {{"template", "{name}:{count}"}}, {{"name", "←name.value"}, {"count", "←cnt.value"}});
  b.N("t", "ui.text", {}, {{"text", "←fmt.text"}});
  b.N("p", "return.page", {}, {{"title", "Compteur"}, {"blocks", "←t.blocks"}});
  b.Then({"h", "p"});

  b.N("a", "event.surface_action", {{"surface", kDemoSurface}, {"action", "add"}});
  b.N("cur", "var.get", {{"name", "count"}});
  b.N("plus", "number.math", {{"op", "add"}}, {{"a", "←cur.value"}, {"b", 1}});
  b.N("set", "var.set", {{"name", "count"}}, {{"value", "←plus.result"}});
  b.N("done", "return.toast", {}, {{"text", "ok"}});
  b.Then({"a", "set", "done"});
  return b;
}

// The manifest of x.demo: its address setting under network_configured (which receives the
// secret), the secret, the name, and the page for the web app, shown to everyone.
inline nlohmann::json DemoManifest() {
  nlohmann::json surface = {{"name", kDemoSurface}, {"placement", "nav"}, {"clients", {{"web", true}}},
                            {"audience", "everyone"}, {"refresh_s", 0}, {"label", {{"fr", "Compteur"}, {"en", "Counter"}}},
                            {"icon", "film"},       {"since", 0}};
  return {{"protocol", 1},
          {"id", "x.demo"},
          {"version", "1.0.0"},
          {"name", "Démo décrite"},
          {"category", "metadata"},
          {"support", "experimental"},
          {"engine", {{"id", kTestEngineID}, {"format", 1}}},
          {"capabilities",
           {{"network_configured", {{"setting", "url"}, {"why", "votre serveur"}, {"receives", {"secret:password"}}}},
            {"storage", true}}},
          {"settings",
           {{{"key", "url"}, {"label", "Adresse"}, {"type", "text"}, {"required", true}},
            {{"key", "password"}, {"label", "Mot de passe"}, {"type", "secret"}},
            {{"key", "name"}, {"label", "Nom"}, {"type", "text"}}}},
          {"surfaces", {surface}}};
}

// Lays out x.demo in folder (made when missing): manifest.json and graph.json.
inline void WriteDemoModule(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/manifest.json") << DemoManifest().dump(2);
  std::ofstream(folder + "/graph.json") << DemoGraph().JSON();
}

}  // namespace quillmere::testing
