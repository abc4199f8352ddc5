// OpenSubtitles: subtitles searched and downloaded at OpenSubtitles with the administrator's
// application key and, when given, an account. The engine's session variables hold what the
// module knows between runs: the account's login, whether it is VIP, and the day's download
// count with the instant it starts again. The functions here keep that count and the pace of
// the calls, turn a refused answer into the module's refusal, and write the search query.
#include <string>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// midnight: the next 00:00 UTC after the run's instant.
void Midnight(B& f) {
  f.N("entry", "function.entry");
  f.N("now", "date.now");
  f.N("day", "date.format", {{"format", "date"}}, {{"date", "←now.date"}});
  f.N("start", "date.parse", {}, {{"text", "←day.text"}});
  f.N("next", "date.add", {{"unit", "days"}}, {{"amount", 1}, {"date", "←start.date"}});
  f.N("ret", "function.return", {}, {{"at", "←next.date"}});
  f.Then({"entry", "ret"});
}

// known: whether a download count is held and its reset not past yet (a reset never set is
// the zero date, long past), and the count as the quota record of the answers.
void Known(B& f) {
  f.N("entry", "function.entry");
  f.N("remaining", "var.get", {{"name", "remaining"}});
  f.N("reset", "var.get", {{"name", "reset"}});
  f.N("now", "date.now");
  f.N("left", "date.diff", {{"unit", "seconds"}}, {{"from", "←now.date"}, {"to", "←reset.value"}});
  f.N("set", "number.compare", {{"op", "ge"}}, {{"a", "←remaining.value"}, {"b", 0}});
  f.N("ahead", "number.compare", {{"op", "ge"}}, {{"a", "←left.amount"}, {"b", 0}});
  f.N("has", "bool.logic", {{"op", "and"}}, {{"a", "←set.result"}, {"b", "←ahead.result"}});
  f.N("quota", "record.make", {{"fields", Any::array({"remaining", "reset_at"})}},
      {{"remaining", "←remaining.value"}, {"reset_at", "←reset.value"}});
  f.N("ret", "function.return", {}, {{"has", "←has.result"}, {"quota", "←quota.record"}});
  f.Then({"entry", "ret"});
}

// pause: the seconds an HTTP 429 answer asks to wait, from Retry-After or else
// RateLimit-Reset when it is a whole number, at least 1; 1 for anything else.
void Pause(B& f) {
  f.N("entry", "function.entry");
  f.N("h", "convert.to", {{"to", "json"}}, {{"value", "←entry.headers"}});
  f.N("ra_j", "json.get", {{"path", "retry-after"}}, {{"json", "←h.value"}});
  f.N("rr_j", "json.get", {{"path", "ratelimit-reset"}}, {{"json", "←h.value"}});
  f.N("ra_t", "json.text", {}, {{"json", "←ra_j.json"}});
  f.N("rr_t", "json.text", {}, {{"json", "←rr_j.json"}});
  f.N("pick", "value.select", {{"type", "text"}},
      {{"condition", "←ra_j.ok"}, {"if_false", "←rr_t.text"}, {"if_true", "←ra_t.text"}});
  f.N("whole", "text.regex", {{"op", "match"}, {"pattern", R"(^\s*[0-9]+\s*$)"}}, {{"text", "←pick.value"}});
  f.N("n", "number.parse", {}, {{"text", "←pick.value"}});
  f.N("at_least", "number.math", {{"op", "max"}}, {{"a", "←n.number"}, {"b", 1}});
  f.N("s", "value.select", {{"type", "number"}},
      {{"condition", "←whole.result"}, {"if_false", 1}, {"if_true", "←at_least.result"}});
  f.N("ret", "function.return", {}, {{"seconds", "←s.value"}});
  f.Then({"entry", "ret"});
}

// said: OpenSubtitles' error text in an answer body (its message, else its first error), at
// most 300 characters; the empty text for a body that is not JSON.
void Said(B& f) {
  f.N("entry", "function.entry");
  f.N("ret_none", "function.return", {}, {{"text", ""}});
  f.N("try", "flow.try");
  f.N("doc", "json.parse", {}, {{"text", "←entry.body"}});
  f.N("msg_j", "json.get", {{"path", "message"}}, {{"json", "←doc.json"}});
  f.N("msg", "json.text", {}, {{"json", "←msg_j.json"}});
  f.N("err_j", "json.get", {{"path", "errors.0"}}, {{"json", "←doc.json"}});
  f.N("err", "json.text", {}, {{"json", "←err_j.json"}});
  f.N("no_msg", "value.is_empty", {}, {{"value", "←msg.text"}});
  f.N("text", "value.select", {{"type", "text"}},
      {{"condition", "←no_msg.result"}, {"if_false", "←msg.text"}, {"if_true", "←err.text"}});
  f.N("short", "text.slice", {}, {{"count", 300}, {"start", 0}, {"text", "←text.value"}});
  f.N("ret", "function.return", {}, {{"text", "←short.text"}});
  f.Then({"entry", "try.body", "ret"});
  f.Then({"try.catch", "ret_none"});
}

// refusal: the outcome of an answer whose status is not 200: refused with OpenSubtitles' own
// words for 401, 403, 406 and 429, unavailable for any other status.
void Refusal(B& f) {
  f.N("entry", "function.entry");
  f.N("said", "function.call", {{"function", "said"}}, {{"body", "←entry.body"}});
  f.N("code", "number.format", {{"style", "plain"}}, {{"number", "←entry.status"}});
  f.N("which", "flow.switch", {{"cases", Any::array({"401", "403", "406", "429"})}}, {{"value", "←code.text"}});
  f.N("empty", "value.is_empty", {}, {{"value", "←said.text"}});
  f.N("bare", "text.format", {{"template", "OpenSubtitles refuse (HTTP {c})."}}, {{"c", "←code.text"}});
  f.N("text", "value.select", {{"type", "text"}},
      {{"condition", "←empty.result"}, {"if_false", "←said.text"}, {"if_true", "←bare.text"}});
  f.N("why", "text.format", {{"template", "OpenSubtitles : {t}"}}, {{"t", "←text.value"}});
  f.N("ret_refused", "function.return", {},
      {{"kind", "refused"}, {"message", "←why.text"}, {"ok", false}, {"retry_after", 0}});
  f.N("other", "text.format", {{"template", "OpenSubtitles a répondu HTTP {c}"}}, {{"c", "←code.text"}});
  f.N("ret_other", "function.return", {},
      {{"kind", "unavailable"}, {"message", "←other.text"}, {"ok", false}, {"retry_after", 0}});
  f.Then({"entry", "said", "which.case_1", "ret_refused"});
  f.Then({"which.case_2", "ret_refused"});
  f.Then({"which.case_3", "ret_refused"});
  f.Then({"which.case_4", "ret_refused"});
  f.Then({"which.default", "ret_other"});
}

// forget: drops the login, the VIP flag and the download count; the reset instant stays.
void Forget(B& f) {
  f.N("entry", "function.entry");
  f.N("t", "var.set", {{"name", "token"}}, {{"value", ""}});
  f.N("v", "var.set", {{"name", "vip"}}, {{"value", false}});
  f.N("q", "var.set", {{"name", "remaining"}}, {{"value", -1}});
  f.N("ret", "function.return");
  f.Then({"entry", "t", "v", "q", "ret"});
}

// numeric: the number of an IMDb or TMDB id (one leading "tt" and the leading zeros
// dropped), or the empty text when that is not 1 to 19 digits.
void Numeric(B& f) {
  f.N("entry", "function.entry");
  f.N("trim", "text.transform", {{"op", "trim"}}, {{"text", "←entry.id"}});
  f.N("lower", "text.transform", {{"op", "lower"}}, {{"text", "←trim.text"}});
  f.N("no_tt", "text.regex", {{"op", "replace"}, {"pattern", "^tt"}}, {{"replacement", ""}, {"text", "←lower.text"}});
  f.N("no_zero", "text.regex", {{"op", "replace"}, {"pattern", "^0+"}},
      {{"replacement", ""}, {"text", "←no_tt.text"}});
  f.N("digits", "text.regex", {{"op", "match"}, {"pattern", "^[0-9]{1,19}$"}}, {{"text", "←no_zero.text"}});
  f.N("n", "value.select", {{"type", "text"}},
      {{"condition", "←digits.result"}, {"if_false", ""}, {"if_true", "←no_zero.text"}});
  f.N("ret", "function.return", {}, {{"n", "←n.value"}});
  f.Then({"entry", "ret"});
}

// param: key=value of the search query, the value lowered and escaped as a query component
// with its commas kept, as the API writes its own links; the empty text for an empty value.
void QueryPair(B& f) {
  f.N("entry", "function.entry");
  f.N("lower", "text.transform", {{"op", "lower"}}, {{"text", "←entry.value"}});
  f.N("esc", "text.transform", {{"op", "url"}}, {{"text", "←lower.text"}});
  f.N("commas", "text.replace", {}, {{"new", ","}, {"old", "%2C"}, {"text", "←esc.text"}});
  f.N("pair", "text.format", {{"template", "{k}={v}"}}, {{"k", "←entry.key"}, {"v", "←commas.text"}});
  f.N("empty", "value.is_empty", {}, {{"value", "←entry.value"}});
  f.N("out", "value.select", {{"type", "text"}},
      {{"condition", "←empty.result"}, {"if_false", "←pair.text"}, {"if_true", ""}});
  f.N("ret", "function.return", {}, {{"pair", "←out.value"}});
  f.Then({"entry", "ret"});
}

// The outcome every call of the API gives its caller; with ok false the three others are
// ready for a refusal.
const std::vector<Param> kOutcome = {
    {"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"retry_after", "number"}};
// A call of the API: the outcome, then the answer's status and body.
const std::vector<Param> kCallAnswer = {{"ok", "bool"},         {"kind", "text"},     {"message", "text"},
                                        {"retry_after", "number"}, {"status", "number"}, {"body", "text"}};
// One HTTP answer, whatever its status.
const std::vector<Param> kHTTPAnswer = {{"status", "number"}, {"body", "text"}, {"headers", "record"}};

// The five headers of every request, in the order of the request card's header pins.
const Any kHeaders = Any::array({"Api-Key", "Accept", "Content-Type", "X-User-Agent", "Authorization"});

const std::string kBusy = "OpenSubtitles reçoit trop de demandes de ce serveur : réessayez dans un instant.";

// The values of a return that succeeded, and of one that failed with a kind and a message.
Values Success() { return {{"ok", true}, {"kind", ""}, {"message", ""}, {"retry_after", 0}}; }
Values Failure(std::string_view kind, const Any& message) {
  return {{"ok", false}, {"kind", kind}, {"message", message}, {"retry_after", 0}};
}

// The entries of a, then those of b (b's winning).
Values Merge(Values a, const Values& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// The values of the five header pins, the Authorization one given.
Values HeaderValues(const Any& authorization) {
  return {{"header_1", "←key.value"},
          {"header_2", "application/json"},
          {"header_3", "application/json"},
          {"header_4", "Quillmere v1.0.0"},
          {"header_5", authorization}};
}

// The API base on a host.
std::string APIBase(std::string_view host) { return "https://" + std::string(host) + "/api/v1"; }

// One API call as the API function maker takes it.
struct APICall {
  std::string name, method, path;
  std::vector<Param> inputs;
  Values extra;      // values of the request card besides the headers
  bool body = false;  // body <- entry.body
  bool login = false;
};

// http_<name>: one request on the standard API base, or on the VIP one when the session
// says so (never for the login), and its answer whatever its status.
void HTTPBody(B& f, const APICall& c) {
  f.N("entry", "function.entry");
  f.N("key", "settings.get", {{"key", "api_key"}});
  f.N("token", "var.get", {{"name", "token"}});
  f.N("bearer", "secret.format", {{"template", "Bearer {t}"}}, {{"t", "←token.value"}});
  f.N("signed", "secret.is_set", {}, {{"secret", "←token.value"}});
  f.N("auth", "secret.if", {}, {{"condition", "←signed.result"}, {"secret", "←bearer.secret"}});
  Values values = Merge(HeaderValues(c.login ? Any("") : Any("←auth.secret")), c.extra);
  if (c.body) values["body"] = "←entry.body";
  auto request = [&](const std::string& id, std::string_view host) {
    f.N(id, "http.request", {{"headers", kHeaders}, {"method", c.method}, {"url", APIBase(host) + c.path}}, values);
    f.N("ret_" + id, "function.return", {},
        {{"body", "←" + id + ".body"}, {"headers", "←" + id + ".headers"}, {"status", "←" + id + ".status"}});
  };
  request("api", kOpenSubtitlesAPIHost);
  if (c.login) {
    f.Then({"entry", "api", "ret_api"});
    return;
  }
  f.N("vip", "var.get", {{"name", "vip"}});
  f.N("if_vip", "flow.if", {}, {{"condition", "←vip.value"}});
  request("vip_api", kOpenSubtitlesVIPHost);
  f.Then({"entry", "if_vip.true", "vip_api", "ret_vip_api"});
  f.Then({"if_vip.false", "api", "ret_api"});
}

// call_<name>: http_<name> paced, a first 429 met by the wait it asks (3 s at most) and one
// more request, and a request without an answer turned into an unavailable outcome.
void CallBody(B& f, const APICall& c, const Values& links) {
  const std::string http = "http_" + c.name;
  f.N("entry", "function.entry");
  f.N("try", "flow.try");
  f.N("pace1", "function.call", {{"function", "pace"}});
  f.N("first", "function.call", {{"function", http}}, links);
  f.N("is429", "number.compare", {{"op", "eq"}}, {{"a", "←first.status"}, {"b", 429}});
  f.N("if429", "flow.if", {}, {{"condition", "←is429.result"}});
  f.N("ret_first", "function.return", {}, Merge(Success(), {{"body", "←first.body"}, {"status", "←first.status"}}));
  f.N("p1", "function.call", {{"function", "pause"}}, {{"headers", "←first.headers"}});
  f.N("long", "number.compare", {{"op", "gt"}}, {{"a", "←p1.seconds"}, {"b", 3}});
  f.N("if_long", "flow.if", {}, {{"condition", "←long.result"}});
  f.N("ret_busy1", "function.return", {},
      {{"body", ""}, {"kind", "busy"}, {"message", kBusy}, {"ok", false}, {"retry_after", "←p1.seconds"}, {"status", 0}});
  f.N("ms", "number.math", {{"op", "mul"}}, {{"a", "←p1.seconds"}, {"b", 1000}});
  f.N("wait", "flow.wait", {}, {{"ms", "←ms.result"}});
  f.N("pace2", "function.call", {{"function", "pace"}});
  f.N("second", "function.call", {{"function", http}}, links);
  f.N("again429", "number.compare", {{"op", "eq"}}, {{"a", "←second.status"}, {"b", 429}});
  f.N("if_again", "flow.if", {}, {{"condition", "←again429.result"}});
  f.N("p2", "function.call", {{"function", "pause"}}, {{"headers", "←second.headers"}});
  f.N("ret_busy2", "function.return", {},
      {{"body", ""}, {"kind", "busy"}, {"message", kBusy}, {"ok", false}, {"retry_after", "←p2.seconds"}, {"status", 0}});
  f.N("ret_second", "function.return", {},
      Merge(Success(), {{"body", "←second.body"}, {"status", "←second.status"}}));
  f.N("down", "text.format", {{"template", "OpenSubtitles est injoignable : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {},
      {{"body", ""}, {"kind", "unavailable"}, {"message", "←down.text"}, {"ok", false}, {"retry_after", 0}, {"status", 0}});
  f.Then({"entry", "try.body", "pace1", "first", "if429.false", "ret_first"});
  f.Then({"if429.true", "p1", "if_long.true", "ret_busy1"});
  f.Then({"if_long.false", "wait", "pace2", "second", "if_again.true", "p2", "ret_busy2"});
  f.Then({"if_again.false", "ret_second"});
  f.Then({"try.catch", "ret_down"});
}

// For each input p, p <- entry.p.
Values EntryLinks(const std::vector<Param>& inputs) {
  Values links;
  for (const Param& p : inputs) links[p.name] = "←entry." + p.name;
  return links;
}

// The API function maker: http_<name> then call_<name>.
void API(B& b, const APICall& c) {
  b.Func("http_" + c.name, c.inputs, kHTTPAnswer, [&](B& f) { HTTPBody(f, c); });
  const Values links = EntryLinks(c.inputs);
  b.Func("call_" + c.name, c.inputs, kCallAnswer, [&](B& f) { CallBody(f, c, links); });
}

// login: the account of the settings logged in when a user name is set and no token is
// held; keeps the token, whether the account uses the VIP host, and the day's count.
void Login(B& f) {
  f.N("entry", "function.entry");
  f.N("user_raw", "settings.get", {{"key", "username"}});
  f.N("user", "text.transform", {{"op", "trim"}}, {{"text", "←user_raw.value"}});
  f.N("no_user", "value.is_empty", {}, {{"value", "←user.text"}});
  f.N("token", "var.get", {{"name", "token"}});
  f.N("held", "secret.is_set", {}, {{"secret", "←token.value"}});
  f.N("nothing_to_do", "bool.logic", {{"op", "or"}}, {{"a", "←no_user.result"}, {"b", "←held.result"}});
  f.N("if_nothing", "flow.if", {}, {{"condition", "←nothing_to_do.result"}});
  f.N("ret_ok", "function.return", {}, Success());
  f.N("password", "settings.get", {{"key", "password"}});
  f.N("user_json", "json.stringify", {}, {{"value", "←user.text"}});
  f.N("password_json", "secret.encode", {{"op", "json"}}, {{"secret", "←password.value"}});
  f.N("body", "secret.format", {{"template", R"({"password":{p},"username":{u}})"}},
      {{"p", "←password_json.secret"}, {"u", "←user_json.text"}});
  f.N("post", "function.call", {{"function", "call_login"}}, {{"body", "←body.secret"}});
  f.N("if_sent", "flow.if", {}, {{"condition", "←post.ok"}});
  f.N("ret_sent", "function.return", {},
      {{"kind", "←post.kind"}, {"message", "←post.message"}, {"ok", false}, {"retry_after", "←post.retry_after"}});
  f.N("is401", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 401}});
  f.N("is403", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 403}});
  f.N("denied", "bool.logic", {{"op", "or"}}, {{"a", "←is401.result"}, {"b", "←is403.result"}});
  f.N("if_denied", "flow.if", {}, {{"condition", "←denied.result"}});
  f.N("ret_denied", "function.return", {},
      Failure("login", "OpenSubtitles refuse cet identifiant ou ce mot de passe."));
  f.N("is200", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 200}});
  f.N("if200", "flow.if", {}, {{"condition", "←is200.result"}});
  f.N("code", "number.format", {{"style", "plain"}}, {{"number", "←post.status"}});
  f.N("http", "text.format", {{"template", "OpenSubtitles a répondu HTTP {c} à la connexion"}}, {{"c", "←code.text"}});
  f.N("ret_http", "function.return", {}, Failure("unavailable", "←http.text"));
  f.N("try", "flow.try");
  f.N("doc", "json.parse", {}, {{"text", "←post.body"}});
  f.N("t_j", "json.get", {{"path", "token"}}, {{"json", "←doc.json"}});
  f.N("t", "json.text", {}, {{"json", "←t_j.json"}});
  f.N("t_empty", "value.is_empty", {}, {{"value", "←t.text"}});
  f.N("if_t_empty", "flow.if", {}, {{"condition", "←t_empty.result"}});
  f.N("ret_unreadable", "function.return", {}, Failure("unavailable", "réponse illisible d'OpenSubtitles"));
  f.N("base_j", "json.get", {{"path", "base_url"}}, {{"json", "←doc.json"}});
  f.N("base", "json.text", {}, {{"json", "←base_j.json"}});
  f.N("is_vip", "text.equals", {}, {{"a", "←base.text"}, {"b", kOpenSubtitlesVIPHost}});
  f.N("keep_token", "var.set", {{"name", "token"}}, {{"value", "←t.text"}});
  f.N("keep_vip", "var.set", {{"name", "vip"}}, {{"value", "←is_vip.result"}});
  f.N("info", "function.call", {{"function", "call_user"}});
  f.N("info200", "number.compare", {{"op", "eq"}}, {{"a", "←info.status"}, {"b", 200}});
  f.N("info_ok", "bool.logic", {{"op", "and"}}, {{"a", "←info.ok"}, {"b", "←info200.result"}});
  f.N("if_info", "flow.if", {}, {{"condition", "←info_ok.result"}});
  f.N("i_try", "flow.try");
  f.N("i_doc", "json.parse", {}, {{"text", "←info.body"}});
  f.N("i_rem_j", "json.get", {{"path", "data.remaining_downloads"}}, {{"json", "←i_doc.json"}});
  f.N("if_rem", "flow.if", {}, {{"condition", "←i_rem_j.ok"}});
  f.N("i_rem_t", "json.text", {}, {{"json", "←i_rem_j.json"}});
  f.N("i_rem", "number.parse", {}, {{"text", "←i_rem_t.text"}});
  f.N("i_rem_pos", "number.math", {{"op", "max"}}, {{"a", "←i_rem.number"}, {"b", 0}});
  f.N("midnight", "function.call", {{"function", "midnight"}});
  f.N("keep_rem", "var.set", {{"name", "remaining"}}, {{"value", "←i_rem_pos.result"}});
  f.N("keep_reset", "var.set", {{"name", "reset"}}, {{"value", "←midnight.at"}});
  f.N("ret_signed", "function.return", {}, Success());
  f.Then({"entry", "if_nothing.true", "ret_ok"});
  f.Then({"if_nothing.false", "post", "if_sent.false", "ret_sent"});
  f.Then({"if_sent.true", "if_denied.true", "ret_denied"});
  f.Then({"if_denied.false", "if200.false", "ret_http"});
  f.Then({"if200.true", "try.body", "if_t_empty.true", "ret_unreadable"});
  f.Then({"if_t_empty.false", "keep_token", "keep_vip", "info", "if_info.true", "i_try.body", "if_rem.true",
          "midnight", "keep_rem", "keep_reset", "ret_signed"});
  f.Then({"if_info.false", "ret_signed"});
  f.Then({"if_rem.false", "ret_signed"});
  f.Then({"i_try.catch", "ret_signed"});
  f.Then({"try.catch", "ret_unreadable"});
}

// signed_<name>: call_<name>, repeated once after a new login when OpenSubtitles answers 401
// while a user name is set.
void Signed(B& b, const std::string& name, const std::vector<Param>& inputs) {
  const Values links = EntryLinks(inputs);
  const std::string call = "call_" + name;
  b.Func("signed_" + name, inputs, kCallAnswer, [&](B& f) {
    auto outputs = [](const std::string& id) {
      Values v;
      for (const Param& p : kCallAnswer) v[p.name] = "←" + id + "." + p.name;
      return v;
    };
    f.N("entry", "function.entry");
    f.N("first", "function.call", {{"function", call}}, links);
    f.N("is401", "number.compare", {{"op", "eq"}}, {{"a", "←first.status"}, {"b", 401}});
    f.N("user_raw", "settings.get", {{"key", "username"}});
    f.N("user", "text.transform", {{"op", "trim"}}, {{"text", "←user_raw.value"}});
    f.N("no_user", "value.is_empty", {}, {{"value", "←user.text"}});
    f.N("has_user", "bool.not", {}, {{"a", "←no_user.result"}});
    f.N("expired", "bool.logic", {{"op", "and"}}, {{"a", "←is401.result"}, {"b", "←has_user.result"}});
    f.N("again", "bool.logic", {{"op", "and"}}, {{"a", "←expired.result"}, {"b", "←first.ok"}});
    f.N("if_again", "flow.if", {}, {{"condition", "←again.result"}});
    f.N("ret_first", "function.return", {}, outputs("first"));
    f.N("forget", "function.call", {{"function", "forget"}});
    f.N("login", "function.call", {{"function", "login"}});
    f.N("if_login", "flow.if", {}, {{"condition", "←login.ok"}});
    f.N("ret_login", "function.return", {},
        {{"body", ""}, {"kind", "←login.kind"}, {"message", "←login.message"}, {"ok", false},
         {"retry_after", "←login.retry_after"}, {"status", 0}});
    f.N("second", "function.call", {{"function", call}}, links);
    f.N("ret_second", "function.return", {}, outputs("second"));
    f.Then({"entry", "first", "if_again.false", "ret_first"});
    f.Then({"if_again.true", "forget", "login", "if_login.false", "ret_login"});
    f.Then({"if_login.true", "second", "ret_second"});
  });
}

// The settings change: the login of the former settings forgotten.
void SettingsFlow(B& b) {
  b.N("ev_settings", "event.settings_changed");
  b.N("c_forget", "function.call", {{"function", "forget"}});
  b.Then({"ev_settings", "c_forget"});
}

// The module check: the key is there, and the account (when one is set) logs in.
void CheckFlow(B& b) {
  b.N("ev_check", "event.check");
  b.N("c_key", "settings.get", {{"key", "api_key"}});
  b.N("c_has_key", "secret.is_set", {}, {{"secret", "←c_key.value"}});
  b.N("if_c_key", "flow.if", {}, {{"condition", "←c_has_key.result"}});
  b.N("c_setup_key", "return.check", {{"state", "setup_needed"}},
      {{"message", "Renseignez la clé d'application OpenSubtitles dans les réglages du module."}});
  b.N("c_login", "function.call", {{"function", "login"}});
  b.N("if_c_ok", "flow.if", {}, {{"condition", "←c_login.ok"}});
  b.N("c_ok", "return.check", {{"state", "ok"}});
  b.N("c_setup", "return.check", {{"state", "setup_needed"}}, {{"message", "←c_login.message"}});
  b.Then({"ev_check", "if_c_key.false", "c_setup_key"});
  b.Then({"if_c_key.true", "c_login", "if_c_ok.true", "c_ok"});
  b.Then({"if_c_ok.false", "c_setup"});
}

}  // namespace

build::B OpenSubtitles() {
  B b;
  b.Var("token", "secret", "session");
  b.Var("vip", "bool", "session", false);
  b.Var("remaining", "number", "session", -1);
  b.Var("reset", "date", "session");
  b.Var("last", "date", "session");
  b.Var("results", "list<record>", "run", Any::array());

  b.Func("midnight", {}, {{"at", "date"}}, Midnight);
  b.Func("known", {}, {{"has", "bool"}, {"quota", "record"}}, Known);
  b.Func("pace", {}, {}, [](B& f) { PaceBody(f, 250); });
  b.Func("pause", {{"headers", "record"}}, {{"seconds", "number"}}, Pause);
  b.Func("said", {{"body", "text"}}, {{"text", "text"}}, Said);
  b.Func("refusal", {{"status", "number"}, {"body", "text"}}, kOutcome, Refusal);
  API(b, {"login", "POST", "/login", {{"body", "secret"}}, {}, true, true});
  API(b, {"user", "GET", "/infos/user", {}, {}, false, false});
  API(b, {"search", "GET", "/subtitles?{+q}", {{"q", "text"}}, {{"q", "←entry.q"}}, false, false});
  API(b, {"download", "POST", "/download", {{"body", "text"}}, {}, true, false});
  b.Func("forget", {}, {}, Forget);
  b.Func("login", {}, kOutcome, Login);
  Signed(b, "search", {{"q", "text"}});
  Signed(b, "download", {{"body", "text"}});
  b.Func("numeric", {{"id", "text"}}, {{"n", "text"}}, Numeric);
  b.Func("param", {{"key", "text"}, {"value", "text"}}, {{"pair", "text"}}, QueryPair);

  // The main unit: the search and download flows come first, then these two.
  SettingsFlow(b);
  CheckFlow(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
