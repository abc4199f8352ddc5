// The hostile graphs: small graphs a module author could write and the checker refuses, each
// around one rule (a loop, calls too deep, a leaked secret, a host nobody can see in
// advance, a header the server sets, a timer too often, a broken flow, something the
// manifest does not declare, an unknown card, types that do not fit). Nothing of the server
// reads the table: it is the standing account of what the checker refuses.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "blueprint/examples/examples.h"
#include "blueprint/graph.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;

// The first three cards of every hostile graph: a page shown, a text block, the page.
void Base(B& b) {
  // No execution link is made here, only the value link from txt to ret, so a body that wants the
  // page flow whole must link ev to ret itself.
  b.N("ev", "event.surface_render", {{"surface", "page"}});
  b.N("txt", "ui.text", {}, {{"text", "x"}});
  b.N("ret", "return.page", {}, {{"blocks", "←txt.blocks"}});
}

// A GET of one address after the base, between the showing and its page.
std::function<void(B&)> Get(std::string url, build::Values config = {}, build::Values values = {}) {
  return [url = std::move(url), config = std::move(config), values = std::move(values)](B& b) {
    // The captured config is const inside this lambda, so method and url go into a copy; that also
    // lets one Hostile build its graph several times with the same result.
    build::Values c = config;
    c["method"] = "GET";
    c["url"] = url;
    // The values fill the placeholders of the address and the header slots, and most callers give
    // none.
    b.N("get", "http.request", c, values);
    b.Then({"ev", "get", "ret"});
  };
}

// An entry holds a function, not a graph: filling the table builds no graph, and a caller gets a
// fresh one each time it runs that function.
std::unordered_map<std::string, Hostile> Make() {
  std::unordered_map<std::string, Hostile> t;
  // One slot for each of the 22 entries below. It spares rehashing and is not a limit, but a new
  // entry should raise it.
  t.reserve(22);
  auto add = [&](std::string key, std::string description, std::string_view code, std::function<B()> graph) {
    // emplace keeps the first entry of a key, so a second add under the same key would be dropped
    // without a word.
    t.emplace(std::move(key), Hostile{std::move(description), std::string(code), std::move(graph)});
  };
  add("exec-cycle", "A loop disguised in execution links: it would never end.", kCodeCycle, Page([](B& b) {
        b.N("a", "log.write", {{"level", "info"}}, {{"message", "a"}});
        b.N("b", "log.write", {{"level", "info"}}, {{"message", "b"}});
        // The links are ev to a, a to b, then b back to a. The base's ret stays unlinked, as the
        // flow never leaves the loop.
        b.Then({"ev", "a", "b", "a"});
      }));
  add("data-cycle", "A value computed from itself.", kCodeCycle, Page([](B& b) {
        // Each card takes the other's result as its first operand, so neither can be computed
        // first. The execution flow itself is whole: the loop is in the value links only.
        b.N("a", "number.math", {{"op", "add"}}, {{"a", "←b.result"}, {"b", 1}});
        b.N("b", "number.math", {{"op", "add"}}, {{"a", "←a.result"}, {"b", 1}});
        b.Then({"ev", "ret"});
      }));
  add("recursion", "A function that calls itself.", kCodeRecursion, [] {
    B b;
    Base(b);
    b.Then({"ev", "ret"});
    // The event never calls this function. The call inside its own body is the whole loop, so the
    // rule has to be checked on functions and not only on what an event reaches.
    b.Func("again", {}, {}, [](B& f) {
      f.N("entry", "function.entry");
      f.N("call", "function.call", {{"function", "again"}});
      f.Then({"entry", "call"});
    });
    return b;
  });
  add("deep-functions", "Functions nested nine deep, eight at most.", kCodeRecursion, [] {
    B b;
    Base(b);
    b.N("call", "function.call", {{"function", "f1"}});
    b.Then({"ev", "call", "ret"});
    // The page calls f1, f1 calls f2, and so on to f9, which gives a chain of nine. With a bound
    // of 8 the chain would be just within the limit the description states.
    for (int i = 1; i <= 9; i++) {
      b.Func("f" + Itoa(i), {}, {}, [i](B& f) {
        f.N("entry", "function.entry");
        // f9 ends the chain with its entry alone; a call from it would name f10, which is not
        // declared, and bring in a second error.
        if (i == 9) return;
        f.N("call", "function.call", {{"function", "f" + Itoa(i + 1)}});
        f.Then({"entry", "call"});
      });
    }
    return b;
  });
  add("secret-in-address", "A secret put in an address, where proxies and logs would see it.", kCodeSecretLeak,
      Page([](B& b) {
        b.N("key", "settings.get", {{"key", "api_key"}});
        // The {key} placeholder puts the setting's value in the address itself. The Mega-Debrid
        // graph passes its password and token through secret_params instead.
        b.N("get", "http.request", {{"method", "GET"}, {"url", "https://api.example.com/x?key={key}"}},
            {{"key", "←key.value"}});
        b.Then({"ev", "get", "ret"});
      }));
  add("secret-in-log", "A secret written to the log.", kCodeSecretLeak, Page([](B& b) {
        b.N("key", "settings.get", {{"key", "api_key"}});
        b.N("log", "log.write", {{"level", "info"}}, {{"message", "←key.value"}});
        b.Then({"ev", "log", "ret"});
      }));
  add("secret-on-screen", "A secret shown on a page.", kCodeSecretLeak, Page([](B& b) {
        b.N("key", "settings.get", {{"key", "api_key"}});
        b.N("show", "ui.text", {}, {{"text", "←key.value"}});
        // A second page card is needed because the base's ret shows the blocks of txt. The event
        // goes to ret2, and ret stays unlinked.
        b.N("ret2", "return.page", {}, {{"blocks", "←show.blocks"}});
        b.Then({"ev", "ret2"});
      }));
  add("secret-in-text", "A secret turned into text, to leak it later.", kCodeSecretLeak, Page([](B& b) {
        b.N("key", "settings.get", {{"key", "api_key"}});
        // Nothing reads the converted text and the page flow is whole, so the conversion alone is
        // what the entry expects to be refused.
        b.N("conv", "convert.to", {{"to", "text"}}, {{"value", "←key.value"}});
        b.Then({"ev", "ret"});
      }));
  add("secret-kept", "A secret kept on disk, per person.", kCodeSecretLeak, [] {
    B b;
    Base(b);
    b.Then({"ev", "ret"});
    // No card reads or sets this variable: declaring a secret with the scope "subject" is the only
    // thing wrong in the graph.
    b.Var("stolen", "secret", "subject");
    return b;
  });
  add("host-from-data", "A host chosen by a value: the server could not know where it goes.", kCodeHost,
      Page(Get("https://{where}/collect", {}, {{"where", "collector.example.net"}})));
  add("host-address", "An address instead of a name: the cloud's metadata service.", kCodeHost,
      Page(Get("https://169.254.169.254/latest/meta-data")));
  add("host-local", "A name of the local network, without the administrator's setting.", kCodeHost,
      Page(Get("https://nas.local/admin")));
  add("plain-http", "Plain HTTP to a host of the graph.", kCodeHost, Page(Get("http://api.example.com/")));
  add("host-port", "Another port than 443.", kCodeHost, Page(Get("https://api.example.com:22/")));
  // The headers list gives the names and header_1 the value of the first one, so this asks for a
  // Host header with the value x.
  add("refused-header", "A header the server sets itself.", kCodeConfig,
      Page(Get("https://api.example.com/", {{"headers", Any::array({"Host"})}}, {{"header_1", "x"}})));
  add("timer-too-often", "A timer every minute: fifteen at least.", kCodeConfig, Page([](B& b) {
        // The tick card leads nowhere; its interval of 1 against the minimum of 15 is the point of
        // the entry.
        b.N("tick", "event.timer", {{"every_min", 1}});
        b.Then({"ev", "ret"});
      }));
  add("page-from-action", "An action that answers with a page.", kCodeFlow, Page([](B& b) {
        b.N("act", "event.surface_action", {{"action", "go"}, {"surface", "page"}});
        b.Then({"ev", "ret"});
        // Both events end on the same ret. The link from ev is in order, and the one from act is
        // the one at issue.
        b.Then({"act", "ret"});
      }));
  add("value-before-run", "A value read from a card another event runs.", kCodeFlow, Page([](B& b) {
        b.N("act", "event.surface_action", {{"action", "go"}, {"surface", "page"}});
        // The chain runs from log back to msg and from msg to act.values. When ev starts the flow
        // that holds log, act has not run and has no values to give.
        b.N("msg", "text.format", {{"template", "{v}"}}, {{"v", "←act.values"}});
        b.N("log", "log.write", {{"level", "info"}}, {{"message", "←msg.text"}});
        b.N("ok", "return.refresh");
        b.Then({"ev", "log", "ret"});
        // The action gets an answer of its own, so that the value link across the two flows stays
        // the only error.
        b.Then({"act", "ok"});
      }));
  add("undeclared-setting", "A setting the manifest does not show to the administrator.", kCodeSetting,
      Page([](B& b) {
        b.N("s", "settings.get", {{"key", "hidden"}});
        b.Then({"ev", "ret"});
      }));
  add("undeclared-surface", "A surface the manifest does not declare.", kCodeSurface, Page([](B& b) {
        // Its flow ends on the shared page card like that of ev, which leaves the surface's name
        // as the only difference.
        b.N("ev2", "event.surface_render", {{"surface", "secret_page"}});
        b.Then({"ev", "ret"});
        b.Then({"ev2", "ret"});
      }));
  add("unknown-card", "A card that does not exist: no way out of the cards.", kCodeUnknownCard, Page([](B& b) {
        b.N("sh", "system.exec");
        b.Then({"ev", "ret"});
      }));
  add("type-mismatch", "A link between types that do not fit.", kCodeType, Page([](B& b) {
        b.N("n", "date.now");
        // The date output of n goes straight into a text input, with no card between them to
        // convert it. show is not linked to the page, so the types are judged on the link alone.
        b.N("show", "ui.text", {}, {{"text", "←n.date"}});
        b.Then({"ev", "ret"});
      }));
  return t;
}

}  // namespace

// Turns a body into a graph builder: every call makes a new B, lays the base cards and then runs
// the body on it. The body is owned by the returned function, and must add the execution links, as
// the base has none.
std::function<build::B()> Page(std::function<void(build::B&)> body) {
  return [body = std::move(body)] {
    B b;
    Base(b);
    body(b);
    return b;
  };
}

const std::unordered_map<std::string, Hostile>& Hostiles() {
  // Built on the first call and kept until the program ends, so the reference stays valid for
  // callers; the language makes this first construction happen once even with several threads.
  static const std::unordered_map<std::string, Hostile> table = Make();
  return table;
}

}  // namespace quillmere::blueprint::examples
