// OpenSubtitles: subtitles searched and downloaded at OpenSubtitles with the administrator's
// application key and, when given, an account. The engine's session variables hold what the
// module knows between runs: the account's login, whether it is VIP, and the day's download
// count with the instant it starts again. The functions here keep that count and the pace of
// the calls, turn a refused answer into the module's refusal, and write the search query;
// the main unit searches a title's subtitles and fetches the one chosen within the day's
// quota.
#include <string>
#include <utility>
#include <vector>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// midnight: the next 00:00 UTC after the run's instant.
void Midnight(B& f) {
  // Formatting the instant as a date and parsing it back cuts off the time of day; one day is then
  // added. A run on 3 May at 17:40 gives 3 May 00:00, then 4 May 00:00. A run exactly at midnight
  // gets the midnight 24 hours later, not its own instant.
  f.N("entry", "function.entry");
  f.N("now", "date.now");
  f.N("day", "date.format", {{"format", "date"}}, {{"date", "←now.date"}});
  f.N("start", "date.parse", {}, {{"text", "←day.text"}});
  f.N("next", "date.add", {{"unit", "days"}}, {{"amount", 1}, {"date", "←start.date"}});
  f.N("ret", "function.return", {}, {{"at", "←next.date"}});
  // The control chain names the two ends alone. The nodes between them are reached through the
  // "←node.pin" links that lead back from the return, a pattern the other functions here use too.
  f.Then({"entry", "ret"});
}

// known: whether a download count is held and its reset not past yet (a reset never set is
// the zero date, long past), and the count as the quota record of the answers.
void Known(B& f) {
  f.N("entry", "function.entry");
  f.N("remaining", "var.get", {{"name", "remaining"}});
  f.N("reset", "var.get", {{"name", "reset"}});
  f.N("now", "date.now");
  // The difference runs from now to the reset, so it is positive while the reset is still ahead
  // and negative once it has passed.
  f.N("left", "date.diff", {{"unit", "seconds"}}, {{"from", "←now.date"}, {"to", "←reset.value"}});
  // A count of -1 stands for "not known", as set at the start of a session and by forget. A count
  // of 0 passes this test: a spent quota is still a known one. With 0 left and a reset 3600
  // seconds ahead, has is true.
  f.N("set", "number.compare", {{"op", "ge"}}, {{"a", "←remaining.value"}, {"b", 0}});
  f.N("ahead", "number.compare", {{"op", "ge"}}, {{"a", "←left.amount"}, {"b", 0}});
  f.N("has", "bool.logic", {{"op", "and"}}, {{"a", "←set.result"}, {"b", "←ahead.result"}});
  // The record is built whatever has says, so a caller must test has before it shows the quota.
  // Both flows of the main unit do.
  f.N("quota", "record.make", {{"fields", Any::array({"remaining", "reset_at"})}},
      {{"remaining", "←remaining.value"}, {"reset_at", "←reset.value"}});
  f.N("ret", "function.return", {}, {{"has", "←has.result"}, {"quota", "←quota.record"}});
  f.Then({"entry", "ret"});
}

// pause: the seconds an HTTP 429 answer asks to wait, from Retry-After or else
// RateLimit-Reset when it is a whole number, at least 1; 1 for anything else.
void Pause(B& f) {
  f.N("entry", "function.entry");
  // The headers become JSON so that a missing one can be told by the ok pin of its lookup, which
  // the choice below relies on.
  f.N("h", "convert.to", {{"to", "json"}}, {{"value", "←entry.headers"}});
  f.N("ra_j", "json.get", {{"path", "retry-after"}}, {{"json", "←h.value"}});
  f.N("rr_j", "json.get", {{"path", "ratelimit-reset"}}, {{"json", "←h.value"}});
  f.N("ra_t", "json.text", {}, {{"json", "←ra_j.json"}});
  f.N("rr_t", "json.text", {}, {{"json", "←rr_j.json"}});
  // The choice rests on whether Retry-After is present, not on whether it is usable. A Retry-After
  // holding a date therefore ends as 1 second, even when RateLimit-Reset holds a number.
  f.N("pick", "value.select", {{"type", "text"}},
      {{"condition", "←ra_j.ok"}, {"if_false", "←rr_t.text"}, {"if_true", "←ra_t.text"}});
  f.N("whole", "text.regex", {{"op", "match"}, {"pattern", R"(^\s*[0-9]+\s*$)"}}, {{"text", "←pick.value"}});
  f.N("n", "number.parse", {}, {{"text", "←pick.value"}});
  f.N("at_least", "number.math", {{"op", "max"}}, {{"a", "←n.number"}, {"b", 1}});
  // "7" gives 7 and "0" is raised to 1 by the maximum above. "1.5" or a date fails the
  // whole-number pattern and gives 1. The result is thus at least 1, which the wait in the call
  // functions counts on.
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
  // The parse is pulled in by the return that stands in the try body, so a body that is not JSON
  // leads to the catch branch and the empty text instead of failing the caller.
  f.N("doc", "json.parse", {}, {{"text", "←entry.body"}});
  f.N("msg_j", "json.get", {{"path", "message"}}, {{"json", "←doc.json"}});
  f.N("msg", "json.text", {}, {{"json", "←msg_j.json"}});
  f.N("err_j", "json.get", {{"path", "errors.0"}}, {{"json", "←doc.json"}});
  f.N("err", "json.text", {}, {{"json", "←err_j.json"}});
  // The first entry of errors is used when message gives no text, whether it is missing or empty.
  // If both are wanting, the result is empty and refusal supplies its own sentence.
  f.N("no_msg", "value.is_empty", {}, {{"value", "←msg.text"}});
  f.N("text", "value.select", {{"type", "text"}},
      {{"condition", "←no_msg.result"}, {"if_false", "←msg.text"}, {"if_true", "←err.text"}});
  // The text comes from the remote service and ends up in a message shown to the user, so its
  // length is bounded here.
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
  // The switch below compares texts, so the status is first written as plain decimal: 403 becomes
  // "403". The same text serves in both fallback sentences.
  f.N("code", "number.format", {{"style", "plain"}}, {{"number", "←entry.status"}});
  // The case pins are numbered in the order of this list, case_1 being 401 and case_4 being 429. A
  // status added here needs its own line among the chains below, or it has no return.
  f.N("which", "flow.switch", {{"cases", Any::array({"401", "403", "406", "429"})}}, {{"value", "←code.text"}});
  // A body without usable words, such as an HTML error page, makes said return the empty text. The
  // message then names the HTTP status instead.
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
  // Token, VIP flag and count belong to one account, so they go together. The reset instant can
  // stay because known needs both a count of 0 or more and a reset ahead: the -1 is enough to make
  // it answer false.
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
  // Each step prepares the next: " TT0012345 " is trimmed, lowered to "tt0012345", cut to
  // "0012345" and then to "12345". Lowering comes first because the prefix pattern matches small
  // letters only.
  f.N("trim", "text.transform", {{"op", "trim"}}, {{"text", "←entry.id"}});
  f.N("lower", "text.transform", {{"op", "lower"}}, {{"text", "←trim.text"}});
  f.N("no_tt", "text.regex", {{"op", "replace"}, {"pattern", "^tt"}}, {{"replacement", ""}, {"text", "←lower.text"}});
  f.N("no_zero", "text.regex", {{"op", "replace"}, {"pattern", "^0+"}},
      {{"replacement", ""}, {"text", "←no_tt.text"}});
  // The digits are counted after the zeros are gone, so padding does not use up the 19 allowed. An
  // id of zeros alone, such as "tt0000", has nothing left at this point and gives the empty text,
  // like an id with letters in it.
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
  // The value is lowered before it is escaped. In the other order the escapes would be lowered
  // too, and a comma written "%2c" would slip past the replacement of "%2C" below.
  f.N("lower", "text.transform", {{"op", "lower"}}, {{"text", "←entry.value"}});
  f.N("esc", "text.transform", {{"op", "url"}}, {{"text", "←lower.text"}});
  f.N("commas", "text.replace", {}, {{"new", ","}, {"old", "%2C"}, {"text", "←esc.text"}});
  f.N("pair", "text.format", {{"template", "{k}={v}"}}, {{"k", "←entry.key"}, {"v", "←commas.text"}});
  // Returning nothing at all for an empty value, rather than "key=", lets the search flow pass
  // every parameter through here and drop the unused ones with one filter.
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
// The message may be a plain sentence or a link such as "←http.text"; Login uses both. The wait is
// 0, so a failure that has a delay to report must build its values itself, as the busy returns do.
Values Failure(std::string_view kind, const Any& message) {
  return {{"ok", false}, {"kind", kind}, {"message", message}, {"retry_after", 0}};
}

// The entries of a, then those of b (b's winning).
Values Merge(Values a, const Values& b) {
  // Both maps are keyed by pin name. The first comes in as a copy, so filling it leaves the
  // caller's values as they were.
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// The values of the five header pins, the Authorization one given.
Values HeaderValues(const Any& authorization) {
  // The pins follow the order of kHeaders: header_1 is Api-Key and header_5 is Authorization. A
  // change in one list must be made in the other, or values go out under the wrong header. The
  // function using these values must also have a node called "key".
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
  // The name forms the two function names, http_<name> and call_<name>. The path is appended to
  // the API base as it stands and may hold a template part, as the search one does.
  // OpenSubtitles() fills this struct by position, so the order of the fields matters.
  std::string name, method, path;
  std::vector<Param> inputs;
  Values extra;      // values of the request card besides the headers
  bool body = false;  // body <- entry.body
  // A login call sends no held token and goes to the standard host alone, since both the token and
  // the choice of host are what its answer decides.
  bool login = false;
};

// http_<name>: one request on the standard API base, or on the VIP one when the session
// says so (never for the login), and its answer whatever its status.
void HTTPBody(B& f, const APICall& c) {
  f.N("entry", "function.entry");
  f.N("key", "settings.get", {{"key", "api_key"}});
  f.N("token", "var.get", {{"name", "token"}});
  // The header is built with the secret cards because the token is a secret variable; the result
  // stays a secret up to the request.
  f.N("bearer", "secret.format", {{"template", "Bearer {t}"}}, {{"t", "←token.value"}});
  f.N("signed", "secret.is_set", {}, {{"secret", "←token.value"}});
  // The bearer text is passed on only when a token is held. Otherwise a session without an account
  // would send the word "Bearer" with nothing behind it.
  f.N("auth", "secret.if", {}, {{"condition", "←signed.result"}, {"secret", "←bearer.secret"}});
  Values values = Merge(HeaderValues(c.login ? Any("") : Any("←auth.secret")), c.extra);
  // The link works for an input of either type: login declares its body as a secret, download as a
  // text. A call that sets body must therefore have an input of that name.
  if (c.body) values["body"] = "←entry.body";
  // Makes a request card and the return that hands on its answer. The host is part of the card's
  // fixed fields, so a call that may use either host needs two cards with two returns; the same
  // values feed both.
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
  // The flag is read at each run of the function, so a login made earlier in the same run already
  // decides the host. One of the two requests is sent, never both.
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
  // The whole sequence hangs under this try, the second request included, so a request that gets
  // no answer at either point ends in the same unavailable outcome.
  f.N("try", "flow.try");
  f.N("pace1", "function.call", {{"function", "pace"}});
  f.N("first", "function.call", {{"function", http}}, links);
  // No other status is judged here. A 401 or a 500 comes back like a 200, with ok true and its
  // status, so ok means "an answer other than 429 was received" and callers must test the status
  // themselves.
  f.N("is429", "number.compare", {{"op", "eq"}}, {{"a", "←first.status"}, {"b", 429}});
  f.N("if429", "flow.if", {}, {{"condition", "←is429.result"}});
  f.N("ret_first", "function.return", {}, Merge(Success(), {{"body", "←first.body"}, {"status", "←first.status"}}));
  f.N("p1", "function.call", {{"function", "pause"}}, {{"headers", "←first.headers"}});
  // Waits of 1, 2 and 3 seconds are made here. A request to wait 4 seconds ends the run at once as
  // busy, with retry_after 4, so that the caller decides when to come back instead of being held.
  f.N("long", "number.compare", {{"op", "gt"}}, {{"a", "←p1.seconds"}, {"b", 3}});
  f.N("if_long", "flow.if", {}, {{"condition", "←long.result"}});
  // Status 0 marks an outcome without a usable answer. It equals no HTTP status, so a caller's
  // tests for 200, 401 or 406 all fail on it.
  f.N("ret_busy1", "function.return", {},
      {{"body", ""}, {"kind", "busy"}, {"message", kBusy}, {"ok", false}, {"retry_after", "←p1.seconds"}, {"status", 0}});
  // The pause is in seconds and the wait card takes milliseconds: 3 seconds become 3000.
  f.N("ms", "number.math", {{"op", "mul"}}, {{"a", "←p1.seconds"}, {"b", 1000}});
  f.N("wait", "flow.wait", {}, {{"ms", "←ms.result"}});
  // The second request is paced again after the wait, because it counts as a call like the first.
  f.N("pace2", "function.call", {{"function", "pace"}});
  f.N("second", "function.call", {{"function", http}}, links);
  // A second 429 ends the attempt, so there are two requests at most. The wait asked this time is
  // handed to the caller whatever its length, because nothing waits for it here.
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
  // An input called q gives the entry q <- "←entry.q". A function can so pass its own inputs to
  // another one that declares the same names, as call_<name> does with http_<name>.
  for (const Param& p : inputs) links[p.name] = "←entry." + p.name;
  return links;
}

// The API function maker: http_<name> then call_<name>.
void API(B& b, const APICall& c) {
  // The two functions share their inputs, which is what lets the links below fit both. The bodies
  // hold c and links by reference, so they have to be run before this maker returns.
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
  // Success without any request is the answer in two cases: no user name, where the module works
  // without an account, and a token already held. The flows can therefore call login at the start
  // of each run at little cost. It also means a held token is not renewed here; forget has to come
  // first.
  f.N("nothing_to_do", "bool.logic", {{"op", "or"}}, {{"a", "←no_user.result"}, {"b", "←held.result"}});
  f.N("if_nothing", "flow.if", {}, {{"condition", "←nothing_to_do.result"}});
  f.N("ret_ok", "function.return", {}, Success());
  f.N("password", "settings.get", {{"key", "password"}});
  // The user name and the password are each encoded as JSON strings, quotes included, which is why
  // the template below puts no quotes around its two places. A quotation mark in either one is
  // escaped and cannot break the body. The password takes the secret card so that it stays a
  // secret.
  f.N("user_json", "json.stringify", {}, {{"value", "←user.text"}});
  f.N("password_json", "secret.encode", {{"op", "json"}}, {{"secret", "←password.value"}});
  f.N("body", "secret.format", {{"template", R"({"password":{p},"username":{u}})"}},
      {{"p", "←password_json.secret"}, {"u", "←user_json.text"}});
  // This uses call_login directly, without the repeat of the signed_ functions. A 401 here speaks
  // of the name and password, not of an expired token.
  f.N("post", "function.call", {{"function", "call_login"}}, {{"body", "←body.secret"}});
  // ok is false when the service gave no answer or asked for a longer pause. Its kind, message and
  // wait are passed on unchanged.
  f.N("if_sent", "flow.if", {}, {{"condition", "←post.ok"}});
  f.N("ret_sent", "function.return", {},
      {{"kind", "←post.kind"}, {"message", "←post.message"}, {"ok", false}, {"retry_after", "←post.retry_after"}});
  f.N("is401", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 401}});
  f.N("is403", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 403}});
  // A 401 or 403 gets a kind of its own, "login", so that wrong credentials can be told from a
  // service in trouble. Any other status but 200 is reported as unavailable.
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
  // A 200 whose JSON carries no token is treated like a body that cannot be read. The test comes
  // before anything is stored, so the session keeps its former state.
  f.N("t_empty", "value.is_empty", {}, {{"value", "←t.text"}});
  f.N("if_t_empty", "flow.if", {}, {{"condition", "←t_empty.result"}});
  f.N("ret_unreadable", "function.return", {}, Failure("unavailable", "réponse illisible d'OpenSubtitles"));
  f.N("base_j", "json.get", {{"path", "base_url"}}, {{"json", "←doc.json"}});
  f.N("base", "json.text", {}, {{"json", "←base_j.json"}});
  // The host named in the answer is compared with the known VIP host and otherwise ignored.
  // Requests go to one of the two fixed hosts, whatever base_url says, and any other value means
  // the standard one.
  f.N("is_vip", "text.equals", {}, {{"a", "←base.text"}, {"b", kOpenSubtitlesVIPHost}});
  // Token and flag are stored before the account is asked for, because http_user reads both from
  // the session: with the order reversed, that request would go out unsigned and perhaps to the
  // wrong host.
  f.N("keep_token", "var.set", {{"name", "token"}}, {{"value", "←t.text"}});
  f.N("keep_vip", "var.set", {{"name", "vip"}}, {{"value", "←is_vip.result"}});
  f.N("info", "function.call", {{"function", "call_user"}});
  f.N("info200", "number.compare", {{"op", "eq"}}, {{"a", "←info.status"}, {"b", 200}});
  // The count is a bonus to the login. When this request fails or is refused, the login still
  // succeeds and the count stays as it was.
  f.N("info_ok", "bool.logic", {{"op", "and"}}, {{"a", "←info.ok"}, {"b", "←info200.result"}});
  f.N("if_info", "flow.if", {}, {{"condition", "←info_ok.result"}});
  // This inner try keeps an unreadable account answer away from the outer catch, which would
  // report the login as failed although its token is already stored.
  f.N("i_try", "flow.try");
  f.N("i_doc", "json.parse", {}, {{"text", "←info.body"}});
  f.N("i_rem_j", "json.get", {{"path", "data.remaining_downloads"}}, {{"json", "←i_doc.json"}});
  f.N("if_rem", "flow.if", {}, {{"condition", "←i_rem_j.ok"}});
  f.N("i_rem_t", "json.text", {}, {{"json", "←i_rem_j.json"}});
  f.N("i_rem", "number.parse", {}, {{"text", "←i_rem_t.text"}});
  // A count below zero is stored as 0. Stored as it is, it would look like the -1 that means "not
  // known", and known would hide a quota that is in fact spent.
  f.N("i_rem_pos", "number.math", {{"op", "max"}}, {{"a", "←i_rem.number"}, {"b", 0}});
  // The reset is taken to be the next midnight UTC. It is stored along with the count because
  // known uses the two together; a fresh count beside an old reset would be ignored.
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
    // Copies the six pins of a call's answer into the return, so that signed_<name> can stand
    // wherever call_<name> would, body and status included.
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
    // Without a user name a 401 cannot be cured by a login. It goes back to the caller as a normal
    // answer, and the flow turns it into a refusal with the service's own words.
    f.N("expired", "bool.logic", {{"op", "and"}}, {{"a", "←is401.result"}, {"b", "←has_user.result"}});
    f.N("again", "bool.logic", {{"op", "and"}}, {{"a", "←expired.result"}, {"b", "←first.ok"}});
    f.N("if_again", "flow.if", {}, {{"condition", "←again.result"}});
    f.N("ret_first", "function.return", {}, outputs("first"));
    // The order matters: login does nothing while a token is held, so the refused token has to be
    // dropped first. The count dropped with it is asked for again by the new login.
    f.N("forget", "function.call", {{"function", "forget"}});
    f.N("login", "function.call", {{"function", "login"}});
    f.N("if_login", "flow.if", {}, {{"condition", "←login.ok"}});
    // When the new login fails, its kind and message replace the first 401, since they tell the
    // user more, for example that the password is no longer accepted.
    f.N("ret_login", "function.return", {},
        {{"body", ""}, {"kind", "←login.kind"}, {"message", "←login.message"}, {"ok", false},
         {"retry_after", "←login.retry_after"}, {"status", 0}});
    // The answer of the repeat is returned whatever it is. A second 401 does not start another
    // login, so the function cannot loop.
    f.N("second", "function.call", {{"function", call}}, links);
    f.N("ret_second", "function.return", {}, outputs("second"));
    f.Then({"entry", "first", "if_again.false", "ret_first"});
    f.Then({"if_again.true", "forget", "login", "if_login.false", "ret_login"});
    f.Then({"if_login.true", "second", "ret_second"});
  });
}

// The select-or-empty pattern: the value at value ("node.pin") when condition holds, else
// the empty text.
void SelectOrEmpty(B& b, const std::string& id, const std::string& condition, const std::string& value) {
  // The condition and the value are given as "node.pin" without the arrow, which is added here.
  // The result is read from the value pin of the node id.
  b.N(id, "value.select", {{"type", "text"}},
      {{"condition", "←" + condition}, {"if_false", ""}, {"if_true", "←" + value}});
}

// The parent number pattern: the event's season or episode in plain decimal when it is above
// 0 and the episode is searched by its series, else the empty text.
void ParentNumber(B& b, const std::string& id, const std::string& field) {
  // Makes four nodes from one id: v_season gives v_season_pos, v_season_t, v_season_ok and
  // v_season itself. It reads ev_search and ep_parent by name, so it fits only a unit that has
  // both. Season 2 gives "2"; season 0 gives the empty text, and the parameter is then left out of
  // the query.
  b.N(id + "_pos", "number.compare", {{"op", "gt"}}, {{"a", "←ev_search." + field}, {"b", 0}});
  b.N(id + "_t", "number.format", {{"style", "plain"}}, {{"number", "←ev_search." + field}});
  b.N(id + "_ok", "bool.logic", {{"op", "and"}}, {{"a", "←" + id + "_pos.result"}, {"b", "←ep_parent.result"}});
  SelectOrEmpty(b, id, id + "_ok.result", id + "_t.text");
}

// The credit every search answer carries.
std::string Credit() { return "Subtitles provided by " + std::string(kOpenSubtitlesDomain); }

// subtitles.search: the title's identifiers as one sorted query (a film by its IMDb id, else
// its TMDB id; an episode by its own IMDb id, else by its series' ids with season and
// episode; the title and year only without any id), one search, and the results that offer
// a single file.
void SearchFlow(B& b) {
  b.N("ev_search", "event.subtitles_search");
  // The login comes before the query is built. It returns ok without an account too, so a failure
  // here means that a configured account could not be used, and the search stops with that reason.
  b.N("s_login", "function.call", {{"function", "login"}});
  b.N("if_s_login", "flow.if", {}, {{"condition", "←s_login.ok"}});
  b.N("s_login_failed", "return.refusal", {},
      {{"kind", "←s_login.kind"}, {"message", "←s_login.message"}, {"retry_after", "←s_login.retry_after"}});
  // The four ids are brought to bare numbers first. An id that is not a number becomes empty and
  // from here on counts as not given.
  b.N("imdb", "function.call", {{"function", "numeric"}}, {{"id", "←ev_search.imdb_id"}});
  b.N("tmdb", "function.call", {{"function", "numeric"}}, {{"id", "←ev_search.tmdb_id"}});
  b.N("p_imdb", "function.call", {{"function", "numeric"}}, {{"id", "←ev_search.parent_imdb_id"}});
  b.N("p_tmdb", "function.call", {{"function", "numeric"}}, {{"id", "←ev_search.parent_tmdb_id"}});
  b.N("episode", "text.equals", {}, {{"a", "←ev_search.kind"}, {"b", "episode"}});
  // This is true when the title has no usable IMDb number, the opposite of what its name suggests;
  // has_imdb_not below is the one that tells an id is there. The conditions that follow are to be
  // read with this in mind.
  b.N("has_imdb", "value.is_empty", {}, {{"value", "←imdb.n"}});
  // This links to has_imdb_not, which is made on the next line. Links go by node name, so the
  // order in which the cards are added does not matter.
  b.N("ep_own", "bool.logic", {{"op", "and"}}, {{"a", "←episode.result"}, {"b", "←has_imdb_not.result"}});
  b.N("has_imdb_not", "bool.not", {}, {{"a", "←has_imdb.result"}});
  // An episode is searched by its series only when it has no IMDb number of its own. One without
  // its own id, in season 1 and episode 3 of series tt0944947, sends parent_imdb_id=944947,
  // season_number=1 and episode_number=3.
  b.N("ep_parent", "bool.logic", {{"op", "and"}}, {{"a", "←episode.result"}, {"b", "←has_imdb.result"}});
  b.N("movie", "bool.not", {}, {{"a", "←episode.result"}});
  b.N("movie_tmdb", "bool.logic", {{"op", "and"}}, {{"a", "←movie.result"}, {"b", "←has_imdb.result"}});
  // This holds for a film even when its IMDb number is empty. The value chosen is then empty as
  // well and drops out of the query, while movie_tmdb lets the TMDB number take its place.
  b.N("use_imdb", "bool.logic", {{"op", "or"}}, {{"a", "←movie.result"}, {"b", "←ep_own.result"}});
  SelectOrEmpty(b, "v_imdb", "use_imdb.result", "imdb.n");
  SelectOrEmpty(b, "v_tmdb", "movie_tmdb.result", "tmdb.n");
  SelectOrEmpty(b, "v_p_imdb", "ep_parent.result", "p_imdb.n");
  SelectOrEmpty(b, "v_p_tmdb", "ep_parent.result", "p_tmdb.n");
  ParentNumber(b, "v_season", "season");
  ParentNumber(b, "v_episode", "episode");
  // The joined text is never sent; it only shows whether at least one id was chosen. The chosen
  // values are tested rather than the given ones, so an episode with nothing but its own TMDB id
  // is searched by title.
  b.N("ids", "text.format", {{"template", "{a}{b}{c}{d}"}},
      {{"a", "←v_imdb.value"}, {"b", "←v_tmdb.value"}, {"c", "←v_p_imdb.value"}, {"d", "←v_p_tmdb.value"}});
  b.N("no_ids", "value.is_empty", {}, {{"value", "←ids.text"}});
  SelectOrEmpty(b, "v_query", "no_ids.result", "ev_search.title");
  b.N("year_pos", "number.compare", {{"op", "gt"}}, {{"a", "←ev_search.year"}, {"b", 0}});
  b.N("year_t", "number.format", {{"style", "plain"}}, {{"number", "←ev_search.year"}});
  b.N("year_ok", "bool.logic", {{"op", "and"}}, {{"a", "←year_pos.result"}, {"b", "←no_ids.result"}});
  SelectOrEmpty(b, "v_year", "year_ok.result", "year_t.text");
  // The languages do not pass through param: they are escaped here, keep their case, and the
  // parameter is sent even when the list is empty, because "languages=" is not an empty text for
  // the filter below.
  b.N("langs", "text.join", {}, {{"list", "←ev_search.languages"}, {"separator", ","}});
  b.N("langs_esc", "text.transform", {{"op", "url"}}, {{"text", "←langs.text"}});
  b.N("langs_commas", "text.replace", {}, {{"new", ","}, {"old", "%2C"}, {"text", "←langs_esc.text"}});
  b.N("p_langs", "text.format", {{"template", "languages={l}"}}, {{"l", "←langs_commas.text"}});
  struct Pair {
    std::string id, key, value;
  };
  // Each row gives the node to make, the name of the query parameter and the pin that holds its
  // value. An empty value leaves no trace in the query, so a new optional parameter needs one row
  // and nothing else.
  const Pair pairs[] = {
      {"pr_imdb", "imdb_id", "v_imdb.value"},
      {"pr_tmdb", "tmdb_id", "v_tmdb.value"},
      {"pr_p_imdb", "parent_imdb_id", "v_p_imdb.value"},
      {"pr_p_tmdb", "parent_tmdb_id", "v_p_tmdb.value"},
      {"pr_season", "season_number", "v_season.value"},
      {"pr_episode", "episode_number", "v_episode.value"},
      {"pr_hash", "moviehash", "ev_search.moviehash"},
      {"pr_query", "query", "v_query.value"},
      {"pr_year", "year", "v_year.value"},
  };
  // The languages take item_1, and the loop raises rank before using it, so the nine pairs become
  // item_2 to item_10. After the loop rank is 10, the count that the list card needs.
  Values items = {{"item_1", "←p_langs.text"}};
  // The control chain grows with the loop, because function calls have to run in sequence before
  // the search that uses their results. It is wired at the end, once s_call has been added.
  std::vector<std::string> chain = {"if_s_login.true", "imdb", "tmdb", "p_imdb", "p_tmdb"};
  int rank = 1;
  for (const Pair& p : pairs) {
    b.N(p.id, "function.call", {{"function", "param"}}, {{"key", p.key}, {"value", "←" + p.value}});
    items["item_" + Itoa(++rank)] = "←" + p.id + ".pair";
    chain.push_back(p.id);
  }
  b.N("all", "list.make", {{"count", rank}, {"type", "text"}}, items);
  b.N("given", "list.filter", {{"op", "not_empty"}, {"type", "text"}}, {{"list", "←all.list"}});
  // Whole "key=value" texts are sorted, which orders them by key. The series example with
  // languages en and fr gives
  // episode_number=3&languages=en,fr&parent_imdb_id=944947&season_number=1. The same title
  // therefore gives the same query each time.
  b.N("sorted", "list.sort", {{"order", "asc"}, {"type", "text"}}, {{"list", "←given.list"}});
  b.N("q", "text.join", {}, {{"list", "←sorted.list"}, {"separator", "&"}});
  b.N("s_call", "function.call", {{"function", "signed_search"}}, {{"q", "←q.text"}});
  b.N("if_s_call", "flow.if", {}, {{"condition", "←s_call.ok"}});
  b.N("s_failed", "return.refusal", {},
      {{"kind", "←s_call.kind"}, {"message", "←s_call.message"}, {"retry_after", "←s_call.retry_after"}});
  // ok says only that an answer came, so the status is tested separately. Anything but 200 goes
  // through refusal for its wording.
  b.N("s200", "number.compare", {{"op", "eq"}}, {{"a", "←s_call.status"}, {"b", 200}});
  b.N("if_s200", "flow.if", {}, {{"condition", "←s200.result"}});
  b.N("s_refusal", "function.call", {{"function", "refusal"}}, {{"body", "←s_call.body"}, {"status", "←s_call.status"}});
  b.N("s_refused", "return.refusal", {}, {{"kind", "←s_refusal.kind"}, {"message", "←s_refusal.message"}});
  b.N("s_try", "flow.try");
  b.N("s_doc", "json.parse", {}, {{"text", "←s_call.body"}});
  b.N("data_j", "json.get", {{"path", "data"}}, {{"json", "←s_doc.json"}});
  b.N("data", "json.items", {}, {{"json", "←data_j.json"}});
  // The list is emptied before the loop because the loop adds to whatever the variable already
  // holds.
  b.N("clear", "var.set", {{"name", "results"}}, {{"value", "←none.list"}});
  b.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  b.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←data.list"}});
  b.N("files_j", "json.get", {{"path", "attributes.files"}}, {{"json", "←each.item"}});
  b.N("files", "json.items", {}, {{"json", "←files_j.json"}});
  b.N("files_count", "list.count", {}, {{"list", "←files.list"}});
  // A result is kept only with exactly one file. Its id is the id of that file, the one a later
  // fetch sends, and a result in several parts cannot be named by a single id. The others are
  // passed over without a message.
  b.N("single", "number.compare", {{"op", "eq"}}, {{"a", "←files_count.count"}, {"b", 1}});
  b.N("if_single", "flow.if", {}, {{"condition", "←single.result"}});
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"a_id", "attributes.files.0.file_id"},
      {"a_lang", "attributes.language"},
      {"a_release", "attributes.release"},
      {"a_dl", "attributes.download_count"},
      {"a_hi", "attributes.hearing_impaired"},
      {"a_hash", "attributes.moviehash_match"},
      {"a_ai", "attributes.ai_translated"},
      {"a_mt", "attributes.machine_translated"},
      {"a_fps", "attributes.fps"},
  };
  for (const auto& [id, path] : fields) JSONField(b, std::string(id), path, "each.item");
  // The flags are compared as texts: JSON true reads as "true". A missing flag or any other value
  // counts as false.
  b.N("hi", "text.equals", {}, {{"a", "←a_hi.text"}, {"b", "true"}});
  b.N("hash", "text.equals", {}, {{"a", "←a_hash.text"}, {"b", "true"}});
  b.N("ai", "text.equals", {}, {{"a", "←a_ai.text"}, {"b", "true"}});
  b.N("mt", "text.equals", {}, {{"a", "←a_mt.text"}, {"b", "true"}});
  // Both kinds of automatic translation end in one flag of the result, machine_made.
  b.N("machine", "bool.logic", {{"op", "or"}}, {{"a", "←ai.result"}, {"b", "←mt.result"}});
  b.N("dl", "number.parse", {}, {{"text", "←a_dl.text"}});
  b.N("fps", "number.parse", {}, {{"text", "←a_fps.text"}});
  b.N("result", "record.make",
      {{"fields", Any::array({"id", "language", "release", "downloads", "hearing_impaired", "hash_match",
                              "machine_made", "fps"})}},
      {{"downloads", "←dl.number"},
       {"fps", "←fps.number"},
       {"hash_match", "←hash.result"},
       {"hearing_impaired", "←hi.result"},
       {"id", "←a_id.text"},
       {"language", "←a_lang.text"},
       {"machine_made", "←machine.result"},
       {"release", "←a_release.text"}});
  // Each turn reads the list, appends one record and stores the new list. The order of the results
  // is therefore the order of the service's answer.
  b.N("so_far", "var.get", {{"name", "results"}});
  b.N("more", "list.append", {{"type", "record"}}, {{"item", "←result.record"}, {"list", "←so_far.value"}});
  b.N("add", "var.set", {{"name", "results"}}, {{"value", "←more.list"}});
  b.N("found", "var.get", {{"name", "results"}});
  b.N("s_known", "function.call", {{"function", "known"}});
  // The quota pin is left unlinked when no current count is held, so the answer shows no quota
  // rather than an outdated one. A search does not change the count; it reports what a login or a
  // download stored.
  b.N("if_s_known", "flow.if", {}, {{"condition", "←s_known.has"}});
  b.N("s_ret_quota", "return.subtitles", {},
      {{"credit", Credit()}, {"quota", "←s_known.quota"}, {"results", "←found.value"}});
  b.N("s_ret", "return.subtitles", {}, {{"credit", Credit()}, {"results", "←found.value"}});
  b.N("s_unreadable", "return.refusal", {{"kind", "unavailable"}}, {{"message", "réponse illisible d'OpenSubtitles"}});

  b.Then({"ev_search", "s_login", "if_s_login.false", "s_login_failed"});
  chain.insert(chain.end(), {"s_call", "if_s_call.false", "s_failed"});
  b.Then(chain);
  b.Then({"if_s_call.true", "if_s200.false", "s_refusal", "s_refused"});
  // The loop and the returns after it stand under the try, so a body that is not JSON ends as
  // unavailable. A result that fails the single test has no further step, and the loop goes on
  // with the next one.
  b.Then({"if_s200.true", "s_try.body", "clear", "each.body", "if_single.true", "add"});
  b.Then({"each.done", "s_known", "if_s_known.true", "s_ret_quota"});
  b.Then({"if_s_known.false", "s_ret"});
  b.Then({"s_try.catch", "s_unreadable"});
}

// A name of a host as a piece of a regular expression: its dots escaped.
std::string HostPattern(std::string_view host) {
  std::string out;
  for (char c : host) {
    // An unescaped dot matches any character, so "a.b" would also accept "axb". Dots are the only
    // special character handled, which suits host names made of letters, digits, hyphens and dots;
    // other text would need more.
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// subtitles.fetch: a download link asked for the file id, within the day's quota (spent, it
// refuses until the reset OpenSubtitles names, else the next midnight UTC), the count it
// reports kept, and the file fetched only from the web host.
void FetchFlow(B& b) {
  const std::string web(kOpenSubtitlesWebHost);
  b.N("ev_fetch", "event.subtitles_fetch");
  // Accepts leading zeros, then 1 to 18 digits of which the first is not 0. An empty id, "0" or
  // "12a" is refused before any login or request is made, and what passes can be written into the
  // JSON body as a number.
  b.N("f_digits", "text.regex", {{"op", "match"}, {"pattern", "^0*[1-9][0-9]{0,17}$"}}, {{"text", "←ev_fetch.id"}});
  b.N("if_f_id", "flow.if", {}, {{"condition", "←f_digits.result"}});
  b.N("f_unknown", "return.refusal", {{"kind", "refused"}}, {{"message", "Référence de sous-titres inconnue."}});
  b.N("f_login", "function.call", {{"function", "login"}});
  b.N("if_f_login", "flow.if", {}, {{"condition", "←f_login.ok"}});
  b.N("f_login_failed", "return.refusal", {},
      {{"kind", "←f_login.kind"}, {"message", "←f_login.message"}, {"retry_after", "←f_login.retry_after"}});
  b.N("f_n", "number.parse", {}, {{"text", "←ev_fetch.id"}});
  // Parsing and writing back drops leading zeros, which JSON does not allow in a number: "0042"
  // gives {"file_id":42,"sub_format":"srt"}.
  b.N("f_n_t", "number.format", {{"style", "plain"}}, {{"number", "←f_n.number"}});
  b.N("f_body", "text.format", {{"template", R"({"file_id":{n},"sub_format":"srt"})"}}, {{"n", "←f_n_t.text"}});
  b.N("f_call", "function.call", {{"function", "signed_download"}}, {{"body", "←f_body.text"}});
  b.N("if_f_call", "flow.if", {}, {{"condition", "←f_call.ok"}});
  b.N("f_failed", "return.refusal", {},
      {{"kind", "←f_call.kind"}, {"message", "←f_call.message"}, {"retry_after", "←f_call.retry_after"}});
  // A body that is not JSON does not end the flow, because an error answer may well be HTML. The
  // catch rejoins the main path at f_midnight, and the status then decides what to report.
  b.N("f_doc_try", "flow.try");
  b.N("f_doc", "json.parse", {}, {{"text", "←f_call.body"}});
  b.N("keep_doc", "var.set", {{"name", "doc"}}, {{"value", "←f_doc.json"}});
  // The parsed body is kept in a variable so that the steps after the try can read its fields
  // without parsing again. Linked straight to f_doc, they would repeat a failed parse outside the
  // try.
  b.Var("doc", "json", "run");
  b.N("doc", "var.get", {{"name", "doc"}});
  JSONField(b, "link", "link", "doc.value");
  JSONField(b, "file_name", "file_name", "doc.value");
  JSONField(b, "rem_t", "remaining", "doc.value");
  JSONField(b, "reset_t", "reset_time_utc", "doc.value");
  b.N("rem", "number.parse", {}, {{"text", "←rem_t.text"}});
  b.N("reset_given", "date.parse", {}, {{"text", "←reset_t.text"}});
  // The midnight call runs on every path, before it is known whether the service named a reset,
  // because it must have run before the choice below can use it.
  b.N("f_midnight", "function.call", {{"function", "midnight"}});
  b.N("reset", "value.select", {{"type", "date"}},
      {{"condition", "←reset_given.ok"}, {"if_false", "←f_midnight.at"}, {"if_true", "←reset_given.date"}});
  b.N("is406", "number.compare", {{"op", "eq"}}, {{"a", "←f_call.status"}, {"b", 406}});
  b.N("negative", "number.compare", {{"op", "lt"}}, {{"a", "←rem.number"}, {"b", 0}});
  b.N("neg_given", "bool.logic", {{"op", "and"}}, {{"a", "←negative.result"}, {"b", "←rem_t_j.ok"}});
  // Two signs mean the quota is spent: status 406, or a count given and below zero. A count of 0
  // with status 200 is the last download of the day and is still delivered. The test that the
  // count is present keeps a missing one from being taken for a number.
  b.N("spent", "bool.logic", {{"op", "or"}}, {{"a", "←is406.result"}, {"b", "←neg_given.result"}});
  b.N("if_spent", "flow.if", {}, {{"condition", "←spent.result"}});
  // The stored value is 0 even when the service reported a negative number, since known takes
  // anything below 0 for "no count held". Later searches can then show that nothing is left until
  // the reset.
  b.N("q_zero", "var.set", {{"name", "remaining"}}, {{"value", 0}});
  b.N("q_reset", "var.set", {{"name", "reset"}}, {{"value", "←reset.value"}});
  b.N("now", "date.now");
  b.N("until", "date.diff", {{"unit", "seconds"}}, {{"from", "←now.date"}, {"to", "←reset.value"}});
  b.N("when", "date.format", {{"format", "time"}}, {{"date", "←reset.value"}});
  b.N("user_raw", "settings.get", {{"key", "username"}});
  // This is true when the user name is empty, so the true branch of if_account is the one without
  // an account. That branch gets the message suggesting that an account be set up.
  b.N("has_account", "value.is_empty", {}, {{"value", "←user_raw.value"}});
  b.N("if_account", "flow.if", {}, {{"condition", "←has_account.result"}});
  b.N("spent_mine", "text.format",
      {{"template", "OpenSubtitles : les téléchargements du jour de ce compte sont épuisés. Ils reviennent à {w} UTC."}},
      {{"w", "←when.text"}});
  b.N("spent_free", "text.format",
      {{"template",
        "OpenSubtitles : les téléchargements gratuits du jour sont épuisés pour ce serveur. Ils reviennent à {w} "
        "UTC. Un compte OpenSubtitles, même gratuit, en donne davantage : renseignez-le dans les réglages du "
        "module."}},
      {{"w", "←when.text"}});
  b.N("f_quota_mine", "return.refusal", {{"kind", "quota"}},
      {{"message", "←spent_mine.text"}, {"retry_after", "←until.amount"}});
  b.N("f_quota_free", "return.refusal", {{"kind", "quota"}},
      {{"message", "←spent_free.text"}, {"retry_after", "←until.amount"}});
  b.N("f200", "number.compare", {{"op", "eq"}}, {{"a", "←f_call.status"}, {"b", 200}});
  b.N("if_f200", "flow.if", {}, {{"condition", "←f200.result"}});
  b.N("f_refusal", "function.call", {{"function", "refusal"}}, {{"body", "←f_call.body"}, {"status", "←f_call.status"}});
  b.N("f_refused", "return.refusal", {}, {{"kind", "←f_refusal.kind"}, {"message", "←f_refusal.message"}});
  b.N("no_link", "value.is_empty", {}, {{"value", "←link.text"}});
  b.N("if_no_link", "flow.if", {}, {{"condition", "←no_link.result"}});
  b.N("f_unreadable", "return.refusal", {{"kind", "unavailable"}}, {{"message", "réponse illisible d'OpenSubtitles"}});
  // The count is replaced only when the answer carries one. Otherwise the session keeps what it
  // had, and both branches go on to the link.
  b.N("if_rem", "flow.if", {}, {{"condition", "←rem_t_j.ok"}});
  // The count is stored before the file itself is requested. It belongs to the answer that gave
  // the link, so it stays right even if the file then cannot be fetched.
  b.N("q_left", "var.set", {{"name", "remaining"}}, {{"value", "←rem.number"}});
  b.N("q_left_reset", "var.set", {{"name", "reset"}}, {{"value", "←reset.value"}});
  // The link must start with https, the exact web host and a slash; the rest may hold no space and
  // no "#". The captured part is the path with its query, such as "/x/y?z=1". A link with another
  // host, a port or a user name before the host does not match, and the flow ends at f_elsewhere.
  b.N("path", "text.regex", {{"op", "find"}, {"pattern", "^https://" + HostPattern(web) + R"((/[^#\s]*)$)"}},
      {{"text", "←link.text"}});
  b.N("if_path", "flow.if", {}, {{"condition", "←path.ok"}});
  b.N("f_elsewhere", "return.refusal", {{"kind", "unavailable"}},
      {{"message", "le fichier de sous-titres est injoignable : il n'est pas sur " + web}});
  b.N("g_try", "flow.try");
  // The address is rebuilt from the fixed host and the captured path instead of using the link as
  // received. This request goes to the web host, not to the API, so it carries neither the
  // application key nor the account's token.
  b.N("file", "http.request",
      {{"headers", Any::array({"X-User-Agent"})}, {"method", "GET"}, {"url", "https://" + web + "{+path}"}},
      {{"header_1", "Quillmere v1.0.0"}, {"path", "←path.found"}});
  b.N("g200", "number.compare", {{"op", "eq"}}, {{"a", "←file.status"}, {"b", 200}});
  b.N("if_g200", "flow.if", {}, {{"condition", "←g200.result"}});
  b.N("g_code", "number.format", {{"style", "plain"}}, {{"number", "←file.status"}});
  b.N("g_why", "text.format", {{"template", "le fichier de sous-titres a répondu HTTP {c}"}}, {{"c", "←g_code.text"}});
  b.N("f_http", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←g_why.text"}});
  b.N("g_down", "text.format", {{"template", "le fichier de sous-titres est injoignable : {e}"}},
      {{"e", "←g_try.error"}});
  b.N("f_down", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←g_down.text"}});
  // Asked after the count has been stored, so the quota returned with the file already includes
  // this download.
  b.N("f_known", "function.call", {{"function", "known"}});
  b.N("if_f_known", "flow.if", {}, {{"condition", "←f_known.has"}});
  b.N("f_ret_quota", "return.subtitle_file", {},
      {{"data", "←file.body"}, {"name", "←file_name.text"}, {"quota", "←f_known.quota"}});
  b.N("f_ret", "return.subtitle_file", {}, {{"data", "←file.body"}, {"name", "←file_name.text"}});

  b.Then({"ev_fetch", "if_f_id.false", "f_unknown"});
  b.Then({"if_f_id.true", "f_login", "if_f_login.false", "f_login_failed"});
  b.Then({"if_f_login.true", "f_call", "if_f_call.false", "f_failed"});
  // The spent test comes before the test for 200. A 406 would otherwise go to refusal and come
  // back as a plain refused, without the quota kind, the time of the reset or the seconds to wait.
  b.Then({"if_f_call.true", "f_doc_try.body", "keep_doc", "f_midnight", "if_spent.true", "q_zero", "q_reset",
          "if_account.false", "f_quota_mine"});
  b.Then({"if_account.true", "f_quota_free"});
  b.Then({"f_doc_try.catch", "f_midnight"});
  b.Then({"if_spent.false", "if_f200.false", "f_refusal", "f_refused"});
  b.Then({"if_f200.true", "if_no_link.true", "f_unreadable"});
  b.Then({"if_no_link.false", "if_rem.true", "q_left", "q_left_reset", "if_path.true", "g_try.body", "file",
          "if_g200.false", "f_http"});
  // Rejoins the main path at the link test, so an answer without a count still delivers its file.
  b.Then({"if_rem.false", "if_path"});
  b.Then({"if_path.false", "f_elsewhere"});
  b.Then({"if_g200.true", "f_known", "if_f_known.true", "f_ret_quota"});
  b.Then({"if_f_known.false", "f_ret"});
  b.Then({"g_try.catch", "f_down"});
}

// The settings change: the login of the former settings forgotten.
void SettingsFlow(B& b) {
  b.N("ev_settings", "event.settings_changed");
  // Without this, a new user name would have no effect while the old token is held, because login
  // returns at once in that case. The next run that needs the account logs in with the new
  // settings.
  b.N("c_forget", "function.call", {{"function", "forget"}});
  b.Then({"ev_settings", "c_forget"});
}

// The module check: the key is there, and the account (when one is set) logs in.
void CheckFlow(B& b) {
  b.N("ev_check", "event.check");
  b.N("c_key", "settings.get", {{"key", "api_key"}});
  // The key is tested first because every API request sends it. When there is a key but no user
  // name, login succeeds without a request, so the check then says that a key is present and not
  // that the service accepts it.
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

// Builds the whole module: the variables first, then the functions, then the four flows of the
// main unit. Functions call one another by the names given here, so renaming one means changing
// each card that names it.
build::B OpenSubtitles() {
  B b;
  // The session variables outlive a run, which is why one login serves many searches. The names
  // are the ones the var.get and var.set cards use.
  b.Var("token", "secret", "session");
  b.Var("vip", "bool", "session", false);
  // Starts at -1, "not known", so no quota is shown before a login or a download has reported one.
  b.Var("remaining", "number", "session", -1);
  b.Var("reset", "date", "session");
  b.Var("last", "date", "session");
  // Lives for one run only, as the search fills it afresh each time.
  b.Var("results", "list<record>", "run", Any::array());

  b.Func("midnight", {}, {{"at", "date"}}, Midnight);
  b.Func("known", {}, {{"has", "bool"}, {"quota", "record"}}, Known);
  b.Func("pace", {}, {}, [](B& f) { PaceBody(f, 250); });
  b.Func("pause", {{"headers", "record"}}, {{"seconds", "number"}}, Pause);
  b.Func("said", {{"body", "text"}}, {{"text", "text"}}, Said);
  b.Func("refusal", {{"status", "number"}, {"body", "text"}}, kOutcome, Refusal);
  // The body is declared as a secret because it holds the password. The two flags at the end say
  // that it has a body and that it is the login itself.
  API(b, {"login", "POST", "/login", {{"body", "secret"}}, {}, true, true});
  API(b, {"user", "GET", "/infos/user", {}, {}, false, false});
  // The query arrives already escaped and joined by param and the search flow, so the path takes
  // it through {+q}, which keeps "&", "=" and "%" as they are. Escaping it again would turn "%20"
  // into "%2520".
  API(b, {"search", "GET", "/subtitles?{+q}", {{"q", "text"}}, {{"q", "←entry.q"}}, false, false});
  API(b, {"download", "POST", "/download", {{"body", "text"}}, {}, true, false});
  b.Func("forget", {}, {}, Forget);
  b.Func("login", {}, kOutcome, Login);
  // Only search and download get the repeat after a 401. The login and user calls are made from
  // within login, which the signed functions call themselves, so signing those would make login
  // call itself.
  Signed(b, "search", {{"q", "text"}});
  Signed(b, "download", {{"body", "text"}});
  b.Func("numeric", {{"id", "text"}}, {{"n", "text"}}, Numeric);
  b.Func("param", {{"key", "text"}, {"value", "text"}}, {{"pair", "text"}}, QueryPair);

  // The main unit: the search and download flows, then the settings change and the check.
  SearchFlow(b);
  FetchFlow(b);
  SettingsFlow(b);
  CheckFlow(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
