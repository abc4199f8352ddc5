// The request cards against a host that records what it is asked and answers as told, and
// the playlist reader card.
#include <gtest/gtest.h>

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"
#include "testing/gzip.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::Rig;

// Runs small graphs through the engine and compares the request a host saw, or the run's failure,
// with the text wanted. The host writes a request down as one line and then answers from its
// fields, so a test sets those fields before the run and reads the list of lines after it. The
// address and answer tests go through one helper that puts a single request card between an event
// and a return; the request budget and the playlist tests build graphs of their own. Playlist
// cases need no network: their text goes straight into the card.
class RecordingHost : public testing::FakeHost {
 public:
  Result<Response> Fetch(const Context&, const std::string& method, const std::string& address, const Headers& headers,
                         std::string_view body) override {
    std::string line = method + " " + address;
    // A header with an empty list of values adds nothing to the line, while one with several
    // values appears once for each.
    for (const auto& [k, vs] : headers)
      for (const std::string& v : vs) line += " " + k + "=" + v;
    if (!body.empty()) line += " body=" + std::string(body);
    // The line is kept before the failure is looked at, so a refused request still counts among
    // those seen.
    seen.push_back(line);
    // The line break is deliberate input: the failure wanted in Answers reads "refused by rule",
    // with a space in its place.
    if (fail) return Fail(quillmere::Error::New("refused\nby rule"));
    // X-Empty has a name and no values; the outputs wanted in Answers show only content-type, in
    // lower case, so a header without a value must not reach the card's output.
    return Response{status, {{"Content-Type", {"text/plain"}}, {"X-Empty", {}}}, std::string(body_size, 'b')};
  }
  std::vector<std::string> seen;
  int status = 200;
  size_t body_size = 2;
  bool fail = false;
};

struct Case {
  std::string name;
  build::Values config;
  build::Values inputs;
  std::string setting;  // the value of the setting "server"
  std::string want;     // the request seen, or the run's failure
  // Kept last and defaulted so that rows for http.request can stop at want; the http.public rows
  // name their card.
  std::string card = "http.request";
};

// Returns the failure's message if the run did not end in "ok", otherwise the last request line,
// or an empty text if no request was made. The outputs of x are written before that choice, so a
// caller can have them beside either result.
std::string RunOne(const Case& c, std::shared_ptr<RecordingHost> host, std::string* outputs = nullptr,
                   Limits limits = {}) {
  B b;
  b.N("c", "event.check");
  b.N("x", c.card, c.config, c.inputs);
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "x", "r"});
  // The graph may read the setting "server" because it is declared here; its value comes
  // separately, through SetSettings, and must be in place before Check.
  Env env{.settings = {{"server", "text"}}, .surfaces = {}, .assets = std::nullopt};
  Rig rig(b, Options{.limits = limits}, host, env);
  rig.e->SetSettings(std::make_shared<const Settings>(Settings{{"server", c.setting}}));
  protocol::CheckResult r = rig.e->Check(Context());
  if (outputs != nullptr) *outputs = testing::OutputsJSON(rig.Outputs("x"));
  if (r.state != "ok") return r.message;
  return host->seen.empty() ? "" : host->seen.back();
}

TEST(NetworkCards, Addresses) {
  const build::Values get{{"method", "GET"}, {"setting", "server"}};
  // Takes v by value, so the shared get stays unchanged from row to row; a key present in both
  // takes its value from more.
  auto with = [](build::Values v, build::Values more) {
    for (auto& [k, x] : more) v[k] = x;
    return v;
  };
  // A setting may hold several addresses parted by spaces: the first is the default, and another
  // is used only if the address input names it. Joining drops the trailing slashes of the base, so
  // "base///" and "/y" give "base/y", and turns the path's leading "?" into "&" if the base
  // already has a query. In a template, {seg} is escaped for its place: a space becomes %20 in the
  // path and + in the query. {+p} goes in raw, so it is refused where it could change the host or
  // start a fragment. Empty secret parameters and headers are left out.
  const std::vector<Case> cases{
      {"the first of two addresses", with(get, {{"path", "/x"}}), {}, "https://a.example/ http://b.example:8080/api",
       "GET https://a.example/x"},
      {"the second, chosen", with(get, {{"path", "/x"}}), {{"address", "http://b.example:8080/api"}},
       "https://a.example/ http://b.example:8080/api", "GET http://b.example:8080/api/x"},
      {"an address not in the setting", with(get, {{"path", "/x"}}), {{"address", "https://c.example/"}},
       "https://a.example/ http://b.example:8080/api",
       "unavailable: x (http.request): this address is not one of setting server"},
      {"no address in the setting", with(get, {{"path", "/x"}}), {}, "  ",
       "unavailable: x (http.request): the setting server holds no address"},
      {"an ftp setting", with(get, {{"path", "/x"}}), {}, "ftp://a.example/",
       "unavailable: x (http.request): the setting server holds no address"},
      {"a literal first drops it", with(get, {{"path", "/y"}}), {}, "https://a.example/base///",
       "GET https://a.example/base/y"},
      {"the second question mark", with(get, {{"path", "?q=2?r"}}), {}, "https://a.example/s?k=1",
       "GET https://a.example/s?k=1&q=2?r"},
      {"escapes", {{"method", "GET"}, {"url", "https://api.example.org/{seg}/list?q={q}"}},
       {{"seg", "a/b c"}, {"q", "a b&c"}}, "", "GET https://api.example.org/a%2Fb%20c/list?q=a+b%26c"},
      {"a raw path", {{"method", "GET"}, {"url", "https://api.example.org{+p}"}}, {{"p", "/v1/x"}}, "",
       "GET https://api.example.org/v1/x"},
      {"a raw path without its slash", {{"method", "GET"}, {"url", "https://api.example.org{+p}"}}, {{"p", "v1"}}, "",
       "unavailable: x (http.request): this is not a path of the address"},
      {"a raw path of two slashes", {{"method", "GET"}, {"url", "https://api.example.org{+p}"}}, {{"p", "//evil.org/"}},
       "", "unavailable: x (http.request): this is not a path of the address"},
      {"a raw path with a #", {{"method", "GET"}, {"url", "https://api.example.org{+p}"}}, {{"p", "/a#b"}}, "",
       "unavailable: x (http.request): this is not a path of the address"},
      {"an empty raw path later", {{"method", "GET"}, {"url", "https://api.example.org/v1{+p}"}}, {{"p", ""}}, "",
       "GET https://api.example.org/v1"},
      {"secret parameters", {{"method", "GET"}, {"url", "https://api.example.org/x"},
                             {"secret_params", nlohmann::json::array({"api_key", "empty"})}},
       {{"param_1", "s3 cret"}, {"param_2", ""}}, "", "GET https://api.example.org/x?api_key=s3+cret"},
      {"a secret parameter after a query", {{"method", "GET"}, {"url", "https://api.example.org/x?a=1"},
                                            {"secret_params", nlohmann::json::array({"k"})}},
       {{"param_1", "v"}}, "", "GET https://api.example.org/x?a=1&k=v"},
      {"headers and body", {{"method", "POST"}, {"url", "https://api.example.org/x"},
                            {"headers", nlohmann::json::array({"Authorization", "X-Empty"})}},
       {{"header_1", "Bearer t"}, {"header_2", ""}, {"body", "{}"}}, "",
       "POST https://api.example.org/x Authorization=Bearer t body={}"},
      {"public: plain http", {{"method", "GET"}}, {{"url", "http://a.example/"}}, "",
       "unavailable: x (http.public): an https address is expected", "http.public"},
      {"public: a user", {{"method", "GET"}}, {{"url", "https://u@a.example/"}}, "",
       "unavailable: x (http.public): an https address is expected", "http.public"},
      {"public: no address", {{"method", "GET"}}, {{"url", "nothing"}}, "",
       "unavailable: x (http.public): an https address is expected", "http.public"},
      {"public", {{"method", "HEAD"}, {"headers", nlohmann::json::array({"Accept"})}},
       {{"url", "https://a.example/p?x=1"}, {"header_1", "text/html"}}, "", "HEAD https://a.example/p?x=1 Accept=text/html",
       "http.public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row keeps a request of an earlier row from being taken for this one's.
    EXPECT_EQ(RunOne(c, std::make_shared<RecordingHost>()), c.want);
  }
}

TEST(NetworkCards, Answers) {
  const Case get{"", {{"method", "GET"}, {"url", "https://api.example.org/x"}}, {}, "", ""};
  // want is read in three ways: the bare number stands for an accepted answer of that size, a text
  // starting with "unavailable" is the run's failure, and anything else is the full outputs of x.
  struct Answer {
    int status;
    size_t size;
    bool fail;
    std::string want;
  };
  // The statuses sit on the edges of the ok range: 199 and 300 are outside, 299 inside, and none
  // of them fails the run. The sizes sit on the edge of 4 MiB: 4 * 1024 * 1024 = 4194304 bytes
  // pass and one more fails.
  const std::vector<Answer> answers{
      {199, 2, false, R"(body="bb" headers={"content-type":"text/plain"} ok=false status=199)"},
      {299, 2, false, R"(body="bb" headers={"content-type":"text/plain"} ok=true status=299)"},
      {300, 2, false, R"(body="bb" headers={"content-type":"text/plain"} ok=false status=300)"},
      {200, 4194304, false, "4194304"},
      {200, 4194305, false, "unavailable: x (http.request): an answer of more than 4194304 bytes"},
      {200, 0, true, "unavailable: x (http.request): the request failed: refused by rule"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.want.substr(0, 40));
    auto host = std::make_shared<RecordingHost>();
    host->status = a.status;
    host->body_size = a.size;
    host->fail = a.fail;
    std::string outputs;
    // The run's own limits are raised to 8 MiB of text and 64 MiB of allocation so that the bound
    // met is the card's, not the engine's.
    std::string got = RunOne(get, host, &outputs, testing::LimitsWith([](Limits& l) { l.text = 8 << 20; l.alloc = 64 << 20; }));
    if (a.want == "4194304") {
      EXPECT_EQ(got, "GET https://api.example.org/x");
      // The outputs hold four mebibytes of body here, so the status alone is looked for.
      EXPECT_NE(outputs.find("status=200"), std::string::npos);
    } else if (a.want.starts_with("unavailable")) {
      EXPECT_EQ(got, a.want);
    } else {
      EXPECT_EQ(outputs, a.want);
    }
  }
}

// Each request counts, refused ones too: the 21st of a run fails whichever card sends it.
TEST(NetworkCards, RequestBudget) {
  B b;
  b.N("c", "event.check");
  // An empty separator splits the text into its characters, so 21 letters give a list of 21
  // elements and the loop one turn more than the budget allows.
  b.N("s", "text.split", {}, {{"text", std::string(21, 'a')}, {"separator", ""}});
  b.N("loop", "flow.for_each", {{"type", "text"}}, {{"list", "←s.list"}});
  b.N("x", "http.public", {{"method", "GET"}}, {{"url", "https://a.example/"}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "loop"});
  b.Then({"loop.body", "x"});
  b.Then({"loop.done", "r"});
  auto host = std::make_shared<RecordingHost>();
  Rig rig(b, {}, host);
  EXPECT_EQ(rig.e->Check(Context()).message, "unavailable: more than 20 requests in one run");
  // The host saw 20 requests, not 21: the budget stops the last one before it is sent.
  EXPECT_EQ(host->seen.size(), 20u);
}

TEST(NetworkCards, Playlists) {
  // The first channel carries attributes that must land in its record, with tvg-chno becoming the
  // number 3. The second has an rtsp address, so it is left out of the channels and counted in
  // skipped.
  const std::string list =
      "#EXTM3U url-tvg=\"https://g.example/epg.xml\"\n#EXTINF:-1 tvg-id=\"a\" tvg-chno=\"3\" group-title=\"Info\",Une\n"
      "http://tv.example/1\n#EXTINF:-1,Deux\nrtsp://tv.example/2\n";
  const std::string want =
      R"(channels=[{"group":"Info","guide_id":"a","logo":"","name":"Une","number":3,"url":"http://tv.example/1"}] )"
      R"(guide_url="https://g.example/epg.xml" skipped=1)";
  EXPECT_EQ(testing::RunCardCase({"", "m3u.parse", {}, {{"text", list}}, "channels", "list<record>", want}), want);
  // The same list compressed; such bytes cannot be written in a graph, so they are put in
  // the compiled card's literal.
  auto bytes = [](const std::string& text) {
    B b;
    b.Var("sink", "list<record>", "run");
    b.N("c", "event.check");
    b.N("x", "m3u.parse", {}, {{"text", "x"}});
    b.N("v", "var.set", {{"name", "sink"}}, {{"value", "←x.channels"}});
    b.N("r", "return.check", {{"state", "ok"}});
    // x is not in the chain: it has no step of its own and is computed when v asks for its
    // channels.
    b.Then({"c", "v", "r"});
    std::shared_ptr<Program> prog = testing::Compile(b);
    // Must come after Compile and before the run: the graph's placeholder "x" is replaced in the
    // compiled card, where input 0 is the text pin.
    prog->main.by_id.at("x")->ins[0].literal = text;
    Rig rig(prog);
    protocol::CheckResult r = rig.e->Check(Context());
    return r.state == "ok" ? testing::OutputsJSON(rig.Outputs("x")) : r.message;
  };
  EXPECT_EQ(bytes(quillmere::testing::Gzip(list)), want);
  // The first two bytes are the gzip signature, so the text is taken for a compressed one, and the
  // rest is no valid stream. The failure must say so rather than give an empty list.
  EXPECT_EQ(bytes("\x1f\x8b\x01\x02"), "unavailable: x (m3u.parse): a compressed playlist that cannot be read");

  // Counting from 0 to 100 makes 101 channels, one above the list limit of 100 set below. The
  // failure names the engine's limit "at x", not the card's own error form.
  std::string many = "#EXTM3U\n";
  for (int i = 0; i < 101; i++) many += Sprintf("#EXTINF:-1,C%d\nhttp://tv.example/%d\n", i, i);
  EXPECT_EQ(testing::RunCardCase({"", "m3u.parse", {}, {{"text", many}}, "channels", "list<record>", "",
                                  testing::LimitsWith([](Limits& l) { l.list = 100; })}),
            "unavailable: a list of more than 100 elements, at x");
}

}  // namespace
}  // namespace quillmere::blueprint::engine
