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
  b.Func("forget", {}, {}, Forget);
  b.Func("numeric", {{"id", "text"}}, {{"n", "text"}}, Numeric);
  b.Func("param", {{"key", "text"}, {"value", "text"}}, {{"pair", "text"}}, QueryPair);
  return b;
}

}  // namespace quillmere::blueprint::examples
