// Freebox (TV): roles tv and recordings through a Freebox on the household network, at the
// address of the setting box. The channels the box shares with the home's other devices
// need no pairing; the recordings need an app token the box grants once accepted on its own
// screen, asked and kept (sealed) from the module's pairing page.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blueprint/examples/examples.h"
#include "livetv/freebox/freebox.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// The module's own application id at the box, apart from the built-in client's.
constexpr std::string_view kAppID = "org.quillmere.module.freebox";

// The four outputs of envelope, open and signed.
const std::vector<Param> kAnswer = {{"ok", "bool"}, {"code", "text"}, {"message", "text"}, {"result", "json"}};

// The values of a failing return of open or signed: the code and the message (literals or
// links), the result null.
Values Failure(const Any& code, const Any& message) {
  // All four outputs declared in kAnswer are filled even on failure, so a caller can link result
  // before it knows how the call went, as open does when it passes on the outputs of envelope. The
  // result is null here, so ok must be tested before result is used.
  return {{"code", code}, {"message", message}, {"ok", false}, {"result", nullptr}};
}

// envelope: the answer envelope of the box's API read: success with its result, or the box's
// refusal, or an answer that is not JSON.
void Envelope(B& f) {
  // Nodes outside the Then chains, such as doc, are reached through links: if_ok needs ok, which
  // needs ok_t, ok_j and in the end doc. The parse therefore happens while control is in try.body,
  // and a body that is not JSON lands in try.catch. Moving if_ok out of the try would leave that
  // failure without a branch.
  f.N("entry", "function.entry");
  f.N("try", "flow.try");
  f.N("doc", "json.parse", {}, {{"text", "←entry.body"}});
  f.N("ok_j", "json.get", {{"path", "success"}}, {{"json", "←doc.json"}});
  f.N("ok_t", "json.text", {}, {{"json", "←ok_j.json"}});
  // The flag is compared as text, so a JSON true arrives as "true". A readable answer with success
  // false takes if_ok.false and is reported as a refusal, not as an unreadable answer.
  f.N("ok", "text.equals", {}, {{"a", "←ok_t.text"}, {"b", "true"}});
  f.N("if_ok", "flow.if", {}, {{"condition", "←ok.result"}});
  f.N("result", "json.get", {{"path", "result"}}, {{"json", "←doc.json"}});
  f.N("ret_ok", "function.return", {}, {{"code", ""}, {"message", ""}, {"ok", true}, {"result", "←result.json"}});
  // The code is returned as the box wrote it, beside the sentence made for people. With error_code
  // invalid_session and msg "expired", code is invalid_session and message is "la Freebox refuse :
  // invalid_session expired". Login and signed compare this raw code with fixed words, so
  // rewording it here would break their recovery branches.
  JSONField(f, "code", "error_code", "doc.json");
  JSONField(f, "msg", "msg", "doc.json");
  f.N("why", "text.format", {{"template", "la Freebox refuse : {c} {m}"}}, {{"c", "←code.text"}, {"m", "←msg.text"}});
  f.N("ret_no", "function.return", {}, Failure("←code.text", "←why.text"));
  // The status is used for the unreadable case alone: an HTML page sent with status 502 gives "la
  // Freebox répond HTTP 502, sans réponse lisible". When the body does parse, success decides the
  // outcome, whatever the HTTP status.
  f.N("st", "number.format", {{"style", "plain"}}, {{"number", "←entry.status"}});
  f.N("odd", "text.format", {{"template", "la Freebox répond HTTP {s}, sans réponse lisible"}}, {{"s", "←st.text"}});
  f.N("ret_odd", "function.return", {}, Failure("", "←odd.text"));
  f.Then({"entry", "try.body", "if_ok.true", "ret_ok"});
  f.Then({"if_ok.false", "ret_no"});
  f.Then({"try.catch", "ret_odd"});
}

// api: the version segment of the API paths ("v" and the major version), asked of the box
// once per engine and kept in the session.
void API(B& f) {
  f.N("entry", "function.entry");
  // A version found by an earlier call ends this one through if_none.false, with no request made.
  // Other functions can therefore call api as often as they like, and login does so just after
  // open has done it.
  f.N("known", "var.get", {{"name", "api"}});
  f.N("none", "value.is_empty", {}, {{"value", "←known.value"}});
  f.N("if_none", "flow.if", {}, {{"condition", "←none.result"}});
  f.N("ret_known", "function.return", {}, {{"message", ""}, {"ok", true}, {"v", "←known.value"}});
  f.N("try", "flow.try");
  // This path has no version segment, since the version is what it asks for. The answer is also
  // read from the top of its document and not through envelope, because api_version stands there
  // beside no success flag that the code looks at.
  f.N("get", "http.request",
      {{"headers", Any::array({"Accept"})}, {"method", "GET"}, {"path", "/api_version"}, {"setting", "box"}},
      {{"header_1", "application/json"}});
  f.N("doc", "json.parse", {}, {{"text", "←get.body"}});
  JSONField(f, "ver", "api_version", "doc.json");
  // The version is cut at its dots and its first part kept: "8.2" gives the parts "8" and "2",
  // then the number 8 for the comparison and "v8" for the paths.
  f.N("parts", "text.split", {}, {{"separator", "."}, {"text", "←ver.text"}});
  f.N("major_t", "list.get", {{"type", "text"}}, {{"index", 0}, {"list", "←parts.list"}});
  f.N("major", "number.parse", {}, {{"text", "←major_t.item"}});
  // The comparison is made on the number, not the text: as text, "10" would sort before "4" and a
  // newer box would be turned away.
  f.N("old", "number.compare", {{"op", "lt"}}, {{"a", "←major.number"}, {"b", 4}});
  // Either reason is enough to refuse: a major number under 4, or a first part that does not parse
  // as a number. The link to not_num names a node added on the next line; links go by id, so the
  // order of these two lines carries no meaning.
  f.N("bad", "bool.logic", {{"op", "or"}}, {{"a", "←old.result"}, {"b", "←not_num.result"}});
  f.N("not_num", "bool.not", {}, {{"a", "←major.ok"}});
  f.N("if_bad", "flow.if", {}, {{"condition", "←bad.result"}});
  f.N("ret_bad", "function.return", {},
      {{"message", "cette Freebox parle une version trop ancienne de son API (v4 au moins)"}, {"ok", false}, {"v", ""}});
  f.N("v", "text.format", {{"template", "v{m}"}}, {{"m", "←major_t.item"}});
  // The version is stored after the check has passed. A refused version or a failed request leaves
  // the variable as it was, so the next call asks the box again and does not repeat an old
  // failure.
  f.N("keep", "var.set", {{"name", "api"}}, {{"value", "←v.text"}});
  f.N("ret", "function.return", {}, {{"message", ""}, {"ok", true}, {"v", "←v.text"}});
  f.N("down", "text.format", {{"template", "la Freebox ne répond pas : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {}, {{"message", "←down.text"}, {"ok", false}, {"v", ""}});
  f.Then({"entry", "if_none.false", "ret_known"});
  f.Then({"if_none.true", "try.body", "get", "if_bad.true", "ret_bad"});
  f.Then({"if_bad.false", "keep", "ret"});
  f.Then({"try.catch", "ret_down"});
}

// open: a GET of a path under the versioned API, without a session, its envelope read.
void Open(B& f) {
  f.N("entry", "function.entry");
  f.N("api", "function.call", {{"function", "api"}});
  // The version is needed to build the path, so a failure of api returns here with its own message
  // and nothing is requested.
  f.N("if_api", "flow.if", {}, {{"condition", "←api.ok"}});
  f.N("ret_api", "function.return", {}, Failure("", "←api.message"));
  f.N("try", "flow.try");
  // rel is a whole piece of path with slashes of its own, such as tv/channels/, hence the {+rel}
  // form, where the single segment v takes the plain {v}. Callers give it without a leading slash,
  // since the template already has one.
  f.N("get", "http.request",
      {{"headers", Any::array({"Accept"})}, {"method", "GET"}, {"path", "/api/{v}/{+rel}"}, {"setting", "box"}},
      {{"header_1", "application/json"}, {"rel", "←entry.rel"}, {"v", "←api.v"}});
  f.N("env", "function.call", {{"function", "envelope"}}, {{"body", "←get.body"}, {"status", "←get.status"}});
  // A refusal from the box passes through unchanged, code included. try.catch is left for a
  // request that fails outright, as envelope turns an unreadable body into an ordinary failing
  // return.
  f.N("ret", "function.return", {},
      {{"code", "←env.code"}, {"message", "←env.message"}, {"ok", "←env.ok"}, {"result", "←env.result"}});
  f.N("down", "text.format", {{"template", "la Freebox ne répond pas : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {}, Failure("", "←down.text"));
  f.Then({"entry", "api", "if_api.false", "ret_api"});
  f.Then({"if_api.true", "try.body", "get", "env", "ret"});
  f.Then({"try.catch", "ret_down"});
}

// login: a session opened with the app token (the password is the HMAC-SHA1 of the box's
// challenge keyed by the token); a token the box no longer knows is forgotten.
void Login(B& f) {
  // {p} stands without quotes because pw_json is already encoded as a JSON value, quotes included.
  // Adding quotes around it here would double them and spoil the body.
  const std::string body = "{\"app_id\":\"" + std::string(kAppID) + "\",\"password\":{p}}";
  f.N("entry", "function.entry");
  f.N("token", "var.get", {{"name", "token"}});
  f.N("track", "var.get", {{"name", "track"}});
  f.N("has", "secret.is_set", {}, {{"secret", "←token.value"}});
  // A token is stored as soon as pairing is asked for, before anyone has accepted it, and a track
  // number above 0 marks that wait. With a token and track 17 the module counts as unpaired; once
  // check_pairing sets track to 0, the same token counts as paired.
  f.N("pending", "number.compare", {{"op", "gt"}}, {{"a", "←track.value"}, {"b", 0}});
  f.N("not_pending", "bool.not", {}, {{"a", "←pending.result"}});
  f.N("paired", "bool.logic", {{"op", "and"}}, {{"a", "←has.result"}, {"b", "←not_pending.result"}});
  f.N("if_paired", "flow.if", {}, {{"condition", "←paired.result"}});
  f.N("ret_unpaired", "function.return", {},
      {{"message", "la Freebox n'est pas associée : associez-la depuis la page du module"}, {"ok", false}});
  // The challenge is fetched through open because no session exists yet. It is asked for on each
  // login, and the password is computed from the challenge just received, so no password is
  // stored.
  f.N("ch", "function.call", {{"function", "open"}}, {{"rel", "login/"}});
  f.N("if_ch", "flow.if", {}, {{"condition", "←ch.ok"}});
  f.N("ret_ch", "function.return", {}, {{"message", "←ch.message"}, {"ok", false}});
  JSONField(f, "challenge", "challenge", "ch.result");
  // From here to the request body the password moves through secret nodes (hmac, encode, format)
  // and never through a text output.
  f.N("password", "secret.hmac", {{"algo", "sha1"}}, {{"secret", "←token.value"}, {"text", "←challenge.text"}});
  f.N("pw_json", "secret.encode", {{"op", "json"}}, {{"secret", "←password.secret"}});
  f.N("body", "secret.format", {{"template", body}}, {{"p", "←pw_json.secret"}});
  // The call to open just before has already found and kept the version, so this one normally
  // answers from the variable. It is made because open does not return the version, which the POST
  // path needs.
  f.N("api", "function.call", {{"function", "api"}});
  f.N("try", "flow.try");
  f.N("post", "http.request",
      {{"headers", Any::array({"Accept", "Content-Type"})},
       {"method", "POST"},
       {"path", "/api/{v}/login/session/"},
       {"setting", "box"}},
      {{"body", "←body.secret"}, {"header_1", "application/json"}, {"header_2", "application/json"}, {"v", "←api.v"}});
  f.N("env", "function.call", {{"function", "envelope"}}, {{"body", "←post.body"}, {"status", "←post.status"}});
  f.N("if_env", "flow.if", {}, {{"condition", "←env.ok"}});
  // Of the refusals, invalid_token alone clears the stored token, after which the pairing page
  // offers to pair again. Any other refusal keeps the token and returns the box's message, so a
  // passing trouble does not cost the user a new pairing.
  f.N("is_bad_token", "text.equals", {}, {{"a", "←env.code"}, {"b", "invalid_token"}});
  f.N("if_bad_token", "flow.if", {}, {{"condition", "←is_bad_token.result"}});
  f.N("forget", "var.set", {{"name", "token"}}, {{"value", ""}});
  f.N("ret_revoked", "function.return", {},
      {{"message", "la Freebox ne reconnaît plus ce module : associez-la de nouveau"}, {"ok", false}});
  f.N("ret_env", "function.return", {}, {{"message", "←env.message"}, {"ok", false}});
  JSONField(f, "s", "session_token", "env.result");
  // The session token is not among the outputs of login. Callers learn from ok that a session is
  // held, then read the variable themselves.
  f.N("keep", "var.set", {{"name", "session"}}, {{"value", "←s.text"}});
  f.N("ret", "function.return", {}, {{"message", ""}, {"ok", true}});
  f.N("down", "text.format", {{"template", "la Freebox ne répond pas : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {}, {{"message", "←down.text"}, {"ok", false}});
  f.Then({"entry", "if_paired.false", "ret_unpaired"});
  f.Then({"if_paired.true", "ch", "if_ch.false", "ret_ch"});
  f.Then({"if_ch.true", "api", "try.body", "post", "env", "if_env.true", "keep", "ret"});
  f.Then({"if_env.false", "if_bad_token.true", "forget", "ret_revoked"});
  f.Then({"if_bad_token.false", "ret_env"});
  f.Then({"try.catch", "ret_down"});
}

// The signed request pattern: the session read at the moment of the request, the GET under
// the versioned API with it, and its envelope.
void SignedRequest(B& f, const std::string& id) {
  // Each use adds its own var.get, named after id: get_s for the first request and retry_s for the
  // second. Sharing one node would tie the retry to the session read earlier, when login has just
  // replaced it.
  f.N(id + "_s", "var.get", {{"name", "session"}});
  // The header inputs are matched by position with the headers list: header_1 fills Accept and
  // header_2 fills X-Fbx-App-Auth. A header inserted in the list shifts the numbers that follow.
  // The links to entry.rel and api.v mean that the calling function must have nodes with those
  // ids.
  f.N(id, "http.request",
      {{"headers", Any::array({"Accept", "X-Fbx-App-Auth"})},
       {"method", "GET"},
       {"path", "/api/{v}/{+rel}"},
       {"setting", "box"}},
      {{"header_1", "application/json"}, {"header_2", "←" + id + "_s.value"}, {"rel", "←entry.rel"}, {"v", "←api.v"}});
  f.N(id + "_env", "function.call", {{"function", "envelope"}},
      {{"body", "←" + id + ".body"}, {"status", "←" + id + ".status"}});
}

// The outputs of an envelope call as a function's own.
Values EnvelopeOutputs(const std::string& call) {
  return {{"code", "←" + call + ".code"},
          {"message", "←" + call + ".message"},
          {"ok", "←" + call + ".ok"},
          {"result", "←" + call + ".result"}};
}

// signed: a GET under the versioned API with the session, a login first when none is held
// and once more when the box says the session ran out.
void Signed(B& f) {
  f.N("entry", "function.entry");
  f.N("held", "var.get", {{"name", "session"}});
  // A held session is tried as it is, without asking the box whether it still stands. If it has
  // run out, the answer to the request says so and the switch below takes over, which spares a
  // login on ordinary calls.
  f.N("has", "secret.is_set", {}, {{"secret", "←held.value"}});
  f.N("if_has", "flow.if", {}, {{"condition", "←has.result"}});
  f.N("first", "function.call", {{"function", "login"}});
  f.N("if_first", "flow.if", {}, {{"condition", "←first.ok"}});
  f.N("ret_first", "function.return", {}, Failure("", "←first.message"));
  f.N("api", "function.call", {{"function", "api"}});
  f.N("if_api", "flow.if", {}, {{"condition", "←api.ok"}});
  f.N("ret_api", "function.return", {}, Failure("", "←api.message"));
  f.N("try", "flow.try");
  SignedRequest(f, "get");
  // case_1 is auth_required and case_2 is invalid_session, in the order of the list, and both lead
  // to a new login. Default covers success as well as refusals that a login would not cure, and
  // both are returned as they came.
  f.N("expired", "flow.switch", {{"cases", Any::array({"auth_required", "invalid_session"})}},
      {{"value", "←get_env.code"}});
  f.N("ret", "function.return", {}, EnvelopeOutputs("get_env"));
  f.N("again", "function.call", {{"function", "login"}});
  f.N("if_again", "flow.if", {}, {{"condition", "←again.ok"}});
  f.N("ret_again", "function.return", {}, Failure("", "←again.message"));
  // The retry's envelope is returned without a second look at its code, so an expired session
  // brings one fresh login and one repeated request, not a loop. This part still runs under
  // try.body, so a lost connection during the retry also ends in ret_down.
  SignedRequest(f, "retry");
  f.N("ret_retry", "function.return", {}, EnvelopeOutputs("retry_env"));
  f.N("down", "text.format", {{"template", "la Freebox ne répond pas : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {}, Failure("", "←down.text"));
  f.Then({"entry", "if_has.false", "first", "if_first.false", "ret_first"});
  f.Then({"if_first.true", "api"});
  // This is where the two ways in meet: a session already held, or one just opened by first. Both
  // go on to api and then to the request.
  f.Then({"if_has.true", "api"});
  f.Then({"api", "if_api.false", "ret_api"});
  f.Then({"if_api.true", "try.body", "get", "get_env", "expired.default", "ret"});
  f.Then({"expired.case_1", "again"});
  f.Then({"expired.case_2", "again"});
  f.Then({"again", "if_again.false", "ret_again"});
  f.Then({"if_again.true", "retry", "retry_env", "ret_retry"});
  f.Then({"try.catch", "ret_down"});
}

// tv.channels: the lineup's entries available, shared with the home's devices and numbered,
// named in the channel table, with at least one RTSP stream of the box itself; one per
// number (the lowest sub-number), by number.
void ChannelFlow(B& b) {
  // The stream host is checked against two names, this fixed one and the host of the setting box,
  // since the box may write its stream addresses under either.
  const std::string well_known(livetv::freebox::kWellKnownHost);
  b.N("ev", "event.tv_channels");
  b.N("bq", "function.call", {{"function", "open"}}, {{"rel", "tv/bouquets/freeboxtv/channels/"}});
  b.N("if_bq", "flow.if", {}, {{"condition", "←bq.ok"}});
  b.N("bq_failed", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←bq.message"}});
  b.N("names", "function.call", {{"function", "open"}}, {{"rel", "tv/channels/"}});
  b.N("if_names", "flow.if", {}, {{"condition", "←names.ok"}});
  b.N("names_failed", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←names.message"}});
  b.N("box", "settings.get", {{"key", "box"}});
  // Trailing slashes are removed so that paths beginning with a slash can be put straight after
  // it. Logos here and the recording address in RecordingFlow are built on this text, because they
  // are handed out as full addresses and not requested by this module.
  b.N("box_base", "text.regex", {{"op", "replace"}, {"pattern", "/+$"}}, {{"replacement", ""}, {"text", "←box.value"}});
  // The scheme, port and path are dropped and the case lowered to leave a host fit for comparison:
  // a setting with host MyBox and port 8080 gives "mybox". Text that does not match the pattern
  // passes through the replacement unchanged.
  b.N("box_host_raw", "text.regex", {{"op", "replace"}, {"pattern", "^https?://([^/:?#@]+).*$"}},
      {{"replacement", "$1"}, {"text", "←box_base.text"}});
  b.N("box_host", "text.transform", {{"op", "lower"}}, {{"text", "←box_host_raw.text"}});
  b.N("entries_j", "json.items", {}, {{"json", "←bq.result"}});
  b.N("entries", "flow.for_each", {{"type", "json"}}, {{"list", "←entries_j.list"}});
  JSONField(b, "avail", "available", "entries.item");
  JSONField(b, "pub", "pub_service", "entries.item");
  JSONField(b, "num_t", "number", "entries.item");
  JSONField(b, "sub_t", "sub_number", "entries.item");
  JSONField(b, "uuid", "uuid", "entries.item");
  b.N("num", "number.parse", {}, {{"text", "←num_t.text"}});
  b.N("sub", "number.parse", {}, {{"text", "←sub_t.text"}});
  b.N("is_avail", "text.equals", {}, {{"a", "←avail.text"}, {"b", "true"}});
  b.N("is_pub", "text.equals", {}, {{"a", "←pub.text"}, {"b", "true"}});
  // A number of 0 or below drops the entry, even when it is available and shared. The number is
  // also the key for removing duplicates and for the final order.
  b.N("numbered", "number.compare", {{"op", "gt"}}, {{"a", "←num.number"}, {"b", 0}});
  b.N("both", "bool.logic", {{"op", "and"}}, {{"a", "←is_avail.result"}, {"b", "←is_pub.result"}});
  b.N("wanted", "bool.logic", {{"op", "and"}}, {{"a", "←both.result"}, {"b", "←numbered.result"}});
  b.N("if_wanted", "flow.if", {}, {{"condition", "←wanted.result"}});
  // The two lists are joined by uuid: the lineup gives numbers and streams, the channel table
  // gives names and logos. The key changes with each entry, so it comes in as an input of json.key
  // and not as a fixed path.
  b.N("info", "json.key", {}, {{"json", "←names.result"}, {"key", "←uuid.text"}});
  JSONField(b, "name_raw", "name", "info.json");
  JSONField(b, "logo_path", "logo_url", "info.json");
  b.N("name", "text.transform", {{"op", "trim"}}, {{"text", "←name_raw.text"}});
  b.N("unnamed", "value.is_empty", {}, {{"value", "←name.text"}});
  // The condition is that the name is empty, so it is the false branch that goes on. The true
  // branch is joined to nothing, and the loop passes to the next entry without keeping this one.
  b.N("if_named", "flow.if", {}, {{"condition", "←unnamed.result"}});
  // The variable lives for the whole run, not for one entry. Without this reset, each channel
  // would also carry the streams of the channels before it.
  b.N("v_clear", "var.set", {{"name", "variants"}}, {{"value", Any::array()}});
  b.N("streams_j", "json.get", {{"path", "streams"}}, {{"json", "←entries.item"}});
  b.N("streams", "json.items", {}, {{"json", "←streams_j.json"}});
  b.N("st", "flow.for_each", {{"type", "json"}}, {{"list", "←streams.list"}});
  JSONField(b, "rtsp", "rtsp", "st.item");
  JSONField(b, "q_raw", "quality", "st.item");
  // The part before the first slash may hold a port but no "@". This matters to the host
  // extraction below, which stops at the first colon: with a user name and password in front, it
  // would take the user name for the host.
  b.N("is_rtsp", "text.regex", {{"op", "match"}, {"pattern", "^rtsp://[^/?#@]+(/|$)"}}, {{"text", "←rtsp.text"}});
  b.N("s_host_raw", "text.regex", {{"op", "replace"}, {"pattern", "^rtsp://([^/:?#@]+).*$"}},
      {{"replacement", "$1"}, {"text", "←rtsp.text"}});
  b.N("s_host", "text.transform", {{"op", "lower"}}, {{"text", "←s_host_raw.text"}});
  b.N("on_name", "text.equals", {}, {{"a", "←s_host.text"}, {"b", well_known}});
  b.N("on_set", "text.equals", {}, {{"a", "←s_host.text"}, {"b", "←box_host.text"}});
  // Matching either host is enough, but the address must also have the right form, so rtsp_ok
  // needs both tests. A stream that fails is left out on its own, and the channel stays if another
  // stream passes.
  b.N("on_box", "bool.logic", {{"op", "or"}}, {{"a", "←on_name.result"}, {"b", "←on_set.result"}});
  b.N("rtsp_ok", "bool.logic", {{"op", "and"}}, {{"a", "←is_rtsp.result"}, {"b", "←on_box.result"}});
  b.N("if_rtsp", "flow.if", {}, {{"condition", "←rtsp_ok.result"}});
  b.N("q_low", "text.transform", {{"op", "lower"}}, {{"text", "←q_raw.text"}});
  // A stream without a quality is labelled "auto"; otherwise the box's label is lowered, so "HD"
  // becomes "hd".
  b.N("q_none", "value.is_empty", {}, {{"value", "←q_low.text"}});
  b.N("q", "value.select", {{"type", "text"}},
      {{"condition", "←q_none.result"}, {"if_false", "←q_low.text"}, {"if_true", "auto"}});
  b.N("variant", "record.make", {{"fields", Any::array({"quality", "url"})}},
      {{"quality", "←q.value"}, {"url", "←rtsp.text"}});
  b.N("v_so_far", "var.get", {{"name", "variants"}});
  // list.append gives a longer list as its output, and the variable changes when v_add stores it.
  // The same read, append and store steps are used for kept and recs.
  b.N("v_more", "list.append", {{"type", "record"}}, {{"item", "←variant.record"}, {"list", "←v_so_far.value"}});
  b.N("v_add", "var.set", {{"name", "variants"}}, {{"value", "←v_more.list"}});
  b.N("vs", "var.get", {{"name", "variants"}});
  // This is read after st.done, when the streams of the entry have been gone through. The
  // condition is true for an empty list, so if_vs.false is the branch that keeps the channel.
  b.N("v_none", "value.is_empty", {}, {{"value", "←vs.value"}});
  b.N("if_vs", "flow.if", {}, {{"condition", "←v_none.result"}});
  // Despite its id, this is true when there is no logo path. value.select then gives no logo,
  // where joining would have given the bare address of the box.
  b.N("has_logo", "value.is_empty", {}, {{"value", "←logo_path.text"}});
  b.N("logo_full", "text.format", {{"template", "{b}{p}"}}, {{"b", "←box_base.text"}, {"p", "←logo_path.text"}});
  b.N("logo", "value.select", {{"type", "text"}},
      {{"condition", "←has_logo.result"}, {"if_false", "←logo_full.text"}, {"if_true", ""}});
  b.N("ch", "record.make", {{"fields", Any::array({"name", "number", "sub", "logo", "variants"})}},
      {{"logo", "←logo.value"}, {"name", "←name.text"}, {"number", "←num.number"}, {"sub", "←sub.number"},
       {"variants", "←vs.value"}});
  b.N("so_far", "var.get", {{"name", "kept"}});
  b.N("more", "list.append", {{"type", "record"}}, {{"item", "←ch.record"}, {"list", "←so_far.value"}});
  b.N("add", "var.set", {{"name", "kept"}}, {{"value", "←more.list"}});
  b.N("kept", "var.get", {{"name", "kept"}});
  // The order of the three steps matters. Sorting by sub first puts the lowest sub-number ahead,
  // so that unique keeps it: for number 2 with subs 1 and 0, the record with sub 0 stays. The sort
  // by number comes last, since the first sort has mixed the numbers.
  b.N("by_sub", "list.sort", {{"field", "sub"}, {"order", "asc"}, {"type", "record"}}, {{"list", "←kept.value"}});
  b.N("one_each", "list.unique", {{"field", "number"}, {"type", "record"}}, {{"list", "←by_sub.list"}});
  b.N("by_number", "list.sort", {{"field", "number"}, {"order", "asc"}, {"type", "record"}},
      {{"list", "←one_each.list"}});
  b.N("guide", "settings.get", {{"key", "guide"}});
  b.N("guide_t", "text.transform", {{"op", "trim"}}, {{"text", "←guide.value"}});
  b.N("none_kept", "value.is_empty", {}, {{"value", "←by_number.list"}});
  // Having no channel is reported as a refusal with its likely cause, not returned as an empty
  // lineup.
  b.N("if_none_kept", "flow.if", {}, {{"condition", "←none_kept.result"}});
  b.N("empty", "return.refusal", {{"kind", "unavailable"}},
      {{"message", "la Freebox ne partage aucune chaîne de l'abonnement avec les autres appareils (multiposte)"}});
  b.N("ret", "return.tv_channels", {}, {{"channels", "←by_number.list"}, {"guide_url", "←guide_t.text"}});
  b.Then({"ev", "bq", "if_bq.false", "bq_failed"});
  b.Then({"if_bq.true", "names", "if_names.false", "names_failed"});
  // The chain goes into both loops and ends at v_add; what follows a loop hangs on its done
  // output. A test that fails has no next node, which ends the work on that item while the loop
  // carries on.
  b.Then({"if_names.true", "entries.body", "if_wanted.true", "if_named.false", "v_clear", "st.body", "if_rtsp.true",
          "v_add"});
  b.Then({"st.done", "if_vs.false", "add"});
  b.Then({"entries.done", "if_none_kept.true", "empty"});
  b.Then({"if_none_kept.false", "ret"});
}

// tv.recordings: the box's finished recordings, in its order, when the setting asks for them.
void RecordingsFlow(B& b) {
  b.N("ev_recs", "event.tv_recordings");
  b.N("want_recs", "settings.get", {{"key", "recordings"}});
  // With the setting off, an empty list is returned without a call to the box, so a household that
  // wants channels alone never needs to pair.
  b.N("if_want", "flow.if", {}, {{"condition", "←want_recs.value"}});
  b.N("no_recs", "return.tv_recordings", {}, {{"recordings", Any::array()}});
  b.N("fin", "function.call", {{"function", "signed"}}, {{"rel", "pvr/finished/"}});
  b.N("if_fin", "flow.if", {}, {{"condition", "←fin.ok"}});
  b.N("fin_failed", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←fin.message"}});
  // The box gives times as seconds since the Unix epoch. Each one is added to this fixed date: a
  // start of 3600 becomes one o'clock in the morning, UTC, on the epoch day.
  b.N("epoch_t", "date.parse", {}, {{"text", "1970-01-01T00:00:00Z"}});
  b.N("fin_list", "json.items", {}, {{"json", "←fin.result"}});
  b.N("r", "flow.for_each", {{"type", "json"}}, {{"list", "←fin_list.list"}});
  // Each pair is the id of a node and the JSON field it reads. The r_ prefix keeps the ids apart
  // from those of the other flows, which are added to the same blueprint; "name" and "st", for
  // instance, are taken by ChannelFlow.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"r_id", "id"},       {"r_name", "name"},         {"r_sub", "subname"}, {"r_chan", "channel_name"},
      {"r_state", "state"}, {"r_start_t", "start"},     {"r_end_t", "end"},   {"r_size_t", "byte_size"}};
  for (const auto& [id, path] : fields) JSONField(b, std::string(id), path, "r.item");
  b.N("r_start_n", "number.parse", {}, {{"text", "←r_start_t.text"}});
  b.N("r_end_n", "number.parse", {}, {{"text", "←r_end_t.text"}});
  b.N("r_size", "number.parse", {}, {{"text", "←r_size_t.text"}});
  b.N("r_start", "date.add", {{"unit", "seconds"}}, {{"amount", "←r_start_n.number"}, {"date", "←epoch_t.date"}});
  b.N("r_end", "date.add", {{"unit", "seconds"}}, {{"amount", "←r_end_n.number"}, {"date", "←epoch_t.date"}});
  b.N("rec", "record.make",
      {{"fields", Any::array({"id", "title", "subtitle", "channel", "start", "end", "size", "state"})}},
      {{"channel", "←r_chan.text"},
       {"end", "←r_end.date"},
       {"id", "←r_id.text"},
       {"size", "←r_size.number"},
       {"start", "←r_start.date"},
       {"state", "←r_state.text"},
       {"subtitle", "←r_sub.text"},
       {"title", "←r_name.text"}});
  // Records are appended as the loop meets them and no sort follows, which is what preserves the
  // box's order.
  b.N("r_so_far", "var.get", {{"name", "recs"}});
  b.N("r_more", "list.append", {{"type", "record"}}, {{"item", "←rec.record"}, {"list", "←r_so_far.value"}});
  b.N("r_add", "var.set", {{"name", "recs"}}, {{"value", "←r_more.list"}});
  b.N("r_all", "var.get", {{"name", "recs"}});
  b.N("ret_recs", "return.tv_recordings", {}, {{"recordings", "←r_all.value"}});
  b.Then({"ev_recs", "if_want.false", "no_recs"});
  b.Then({"if_want.true", "fin", "if_fin.false", "fin_failed"});
  b.Then({"if_fin.true", "r.body", "r_add"});
  b.Then({"r.done", "ret_recs"});
}

// tv.recording: the address of one recording's file on the box, with the header and the
// session that open it.
void RecordingFlow(B& b) {
  b.N("ev_rec", "event.tv_recording");
  // want_recs belongs to RecordingsFlow, and box_base, used below, to ChannelFlow. The three flows
  // must stay in the same blueprint, and renaming either node there breaks the links here.
  b.N("if_want_one", "flow.if", {}, {{"condition", "←want_recs.value"}});
  b.N("off", "return.refusal", {{"kind", "not_found"}}, {{"message", "les enregistrements ne sont pas activés"}});
  // The event brings an id alone, so the finished list is read again to find the file's path as it
  // stands now. The call to signed also leaves a working session in the variable, which the
  // returned address needs.
  b.N("all", "function.call", {{"function", "signed"}}, {{"rel", "pvr/finished/"}});
  b.N("if_all", "flow.if", {}, {{"condition", "←all.ok"}});
  b.N("all_failed", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←all.message"}});
  b.N("one_list", "json.items", {}, {{"json", "←all.result"}});
  b.N("one", "flow.for_each", {{"type", "json"}}, {{"list", "←one_list.list"}});
  JSONField(b, "o_id", "id", "one.item");
  JSONField(b, "o_path", "path", "one.item");
  b.N("is_it", "text.equals", {}, {{"a", "←o_id.text"}, {"b", "←ev_rec.id"}});
  b.N("if_it", "flow.if", {}, {{"condition", "←is_it.result"}});
  b.N("o_api", "function.call", {{"function", "api"}});
  b.N("o_esc", "text.transform", {{"op", "url"}}, {{"text", "←o_path.text"}});
  // The escaping is expected to write a space as "+", which in a path would mean a plus sign. "a
  // b" becomes "a+b", then "a%20b".
  b.N("o_esc_sp", "text.replace", {}, {{"new", "%20"}, {"old", "+"}, {"text", "←o_esc.text"}});
  b.N("o_url", "text.format", {{"template", "{b}/api/{v}/dl/{p}"}},
      {{"b", "←box_base.text"}, {"p", "←o_esc_sp.text"}, {"v", "←o_api.v"}});
  // Read once signed has succeeded, so this is the session that has just worked, including one
  // renewed by its retry. Whoever opens the address must send it in the named header.
  b.N("o_session", "var.get", {{"name", "session"}});
  b.N("ret_rec", "return.tv_recording", {},
      {{"header", "X-Fbx-App-Auth"}, {"url", "←o_url.text"}, {"value", "←o_session.value"}});
  b.N("not_found", "return.refusal", {{"kind", "not_found"}},
      {{"message", "cet enregistrement n'est plus sur la Freebox"}});
  b.Then({"ev_rec", "if_want_one.false", "off"});
  b.Then({"if_want_one.true", "all", "if_all.false", "all_failed"});
  b.Then({"if_all.true", "one.body", "if_it.true", "o_api", "ret_rec"});
  // The loop reaches done when no id matched, for example because the recording was deleted after
  // the list was shown. A match leaves through ret_rec inside the loop.
  b.Then({"one.done", "not_found"});
}

// The button pattern: an action of the pairing surface as a primary button. A destructive
// one asks first, with confirm as its question: the server refuses a page whose destructive
// action does not.
void Button(B& b, const std::string& id, std::string_view label, std::string_view action, std::string_view icon,
            bool destructive, std::string_view confirm = {}) {
  // Two nodes are made: id with the suffix _a for the action, and id itself for the button that
  // Page links to. The destructive flag and its question are set in the same branch, so a button
  // cannot get one without the other; confirm is ignored for an ordinary button.
  Values config = {{"action", action}};
  Values inputs;
  if (destructive) {
    config["destructive"] = true;
    inputs["confirm"] = confirm;
  }
  b.N(id + "_a", "ui.action_invoke", config, inputs);
  b.N(id, "ui.button", {{"icon", icon}, {"style", "primary"}}, {{"action", "←" + id + "_a.action"}, {"label", label}});
}

// The page pattern: a notice and a row of buttons, as the page.
void Page(B& b, const std::string& id, std::string_view notice, std::string_view tone,
          const std::vector<std::string>& buttons) {
  b.N(id + "_n", "ui.notice", {}, {{"text", notice}, {"tone", tone}});
  // The inputs are numbered from 1, and the counter, once the loop is over, is also the count
  // given to list.make. For btn_check and btn_forget this makes item_1, item_2 and a count of 2.
  // The names in buttons must be ids already used with Button.
  Values items;
  int i = 0;
  for (const std::string& button : buttons) items["item_" + Itoa(++i)] = "←" + button + ".button";
  b.N(id + "_l", "list.make", {{"count", i}, {"type", "record"}}, items);
  b.N(id + "_b", "ui.actions", {}, {{"buttons", "←" + id + "_l.list"}});
  b.N(id + "_j", "ui.join", {{"count", 2}}, {{"blocks_1", "←" + id + "_n.blocks"}, {"blocks_2", "←" + id + "_b.blocks"}});
  b.N(id, "return.page", {}, {{"blocks", "←" + id + "_j.blocks"}});
}

// The pairing page: not paired, waiting for an answer on the box's screen, or paired.
void PairingPage(B& b) {
  b.N("ev_page", "event.surface_render", {{"surface", "pairing"}});
  b.N("p_token", "var.get", {{"name", "token"}});
  b.N("p_track", "var.get", {{"name", "track"}});
  b.N("p_has", "secret.is_set", {}, {{"secret", "←p_token.value"}});
  // The token is looked at before the track number: without a token the page is pg_none whatever
  // track holds. With one, track above 0 shows the waiting page and 0 the paired one, the same
  // reading that login makes.
  b.N("if_p_has", "flow.if", {}, {{"condition", "←p_has.result"}});
  b.N("p_pending", "number.compare", {{"op", "gt"}}, {{"a", "←p_track.value"}, {"b", 0}});
  b.N("if_pending", "flow.if", {}, {{"condition", "←p_pending.result"}});
  Button(b, "btn_pair", "Associer la Freebox", "pair", "tv", false);
  Button(b, "btn_check", "J'ai validé sur la Freebox", "check_pairing", "check", false);
  // This one button serves both the waiting and the paired pages, so a request left unanswered can
  // be dropped too.
  Button(b, "btn_forget", "Oublier l'association", "forget", "trash-2", true,
         "Oublier l'association ? Il faudra associer la Freebox de nouveau, sur son écran.");
  Page(b, "pg_none",
       "La Freebox n'est pas encore associée : ses chaînes sont là, ses enregistrements demandent l'association. "
       "Associez-la, puis validez sur l'écran de la Freebox Server.",
       "neutral", {"btn_pair"});
  Page(b, "pg_pending",
       "Validez la demande sur l'écran de la Freebox Server (flèche de droite, puis OK), puis revenez ici.", "warning",
       {"btn_check", "btn_forget"});
  Page(b, "pg_done", "La Freebox est associée : ses enregistrements sont lus avec son accord.", "ok", {"btn_forget"});
  b.Then({"ev_page", "if_p_has.false", "pg_none"});
  b.Then({"if_p_has.true", "if_pending.true", "pg_pending"});
  b.Then({"if_pending.false", "pg_done"});
}

// pair: an app token asked of the box, kept with the number that tracks its answer.
void PairAction(B& b) {
  // The app_id must be the one login sends, since the box ties the token to it; both come from
  // kAppID. Nothing here is secret, so the body is built as plain text, unlike the one in login.
  const std::string body = nlohmann::json{{"app_id", kAppID},
                                          {"app_name", "Quillmere (module Freebox)"},
                                          {"app_version", "1.0"},
                                          {"device_name", "Quillmere"}}
                               .dump();
  b.N("ev_pair", "event.surface_action", {{"action", "pair"}, {"surface", "pairing"}});
  b.N("pair_api", "function.call", {{"function", "api"}});
  b.N("if_pair_api", "flow.if", {}, {{"condition", "←pair_api.ok"}});
  b.N("pair_api_failed", "return.toast", {}, {{"text", "←pair_api.message"}, {"tone", "error"}});
  b.N("pair_try", "flow.try");
  b.N("pair_post", "http.request",
      {{"headers", Any::array({"Accept", "Content-Type"})},
       {"method", "POST"},
       {"path", "/api/{v}/login/authorize/"},
       {"setting", "box"}},
      {{"body", body}, {"header_1", "application/json"}, {"header_2", "application/json"}, {"v", "←pair_api.v"}});
  b.N("pair_env", "function.call", {{"function", "envelope"}},
      {{"body", "←pair_post.body"}, {"status", "←pair_post.status"}});
  b.N("if_pair_env", "flow.if", {}, {{"condition", "←pair_env.ok"}});
  b.N("pair_refused", "return.toast", {}, {{"text", "←pair_env.message"}, {"tone", "error"}});
  JSONField(b, "pair_token", "app_token", "pair_env.result");
  JSONField(b, "pair_track_t", "track_id", "pair_env.result");
  b.N("pair_track", "number.parse", {}, {{"text", "←pair_track_t.text"}});
  // These steps come after the box has accepted the request, so a failed attempt leaves an earlier
  // pairing untouched. Token and track go together: the token alone, with track at 0, would be
  // taken for a pairing already granted.
  b.N("pair_keep_token", "var.set", {{"name", "token"}}, {{"value", "←pair_token.text"}});
  b.N("pair_keep_track", "var.set", {{"name", "track"}}, {{"value", "←pair_track.number"}});
  // A session opened with the former token would otherwise still be used, since signed tries a
  // held session before it thinks of a login.
  b.N("pair_forget_session", "var.set", {{"name", "session"}}, {{"value", ""}});
  b.N("pair_done", "return.refresh");
  b.N("pair_down_t", "text.format", {{"template", "la Freebox ne répond pas : {e}"}}, {{"e", "←pair_try.error"}});
  b.N("pair_down", "return.toast", {}, {{"text", "←pair_down_t.text"}, {"tone", "error"}});
  b.Then({"ev_pair", "pair_api", "if_pair_api.false", "pair_api_failed"});
  b.Then({"if_pair_api.true", "pair_try.body", "pair_post", "pair_env", "if_pair_env.false", "pair_refused"});
  b.Then({"if_pair_env.true", "pair_keep_token", "pair_keep_track", "pair_forget_session", "pair_done"});
  b.Then({"pair_try.catch", "pair_down"});
}

// check_pairing: whether the request was accepted on the box's screen.
void CheckPairingAction(B& b) {
  b.N("ev_check", "event.surface_action", {{"action", "check_pairing"}, {"surface", "pairing"}});
  b.N("ck_track", "var.get", {{"name", "track"}});
  // The number is written plainly, with no grouping, as it becomes part of a path: 1234 gives
  // login/authorize/1234. The question goes through open, because a session cannot be had before
  // the token is granted.
  b.N("ck_track_t", "number.format", {{"style", "plain"}}, {{"number", "←ck_track.value"}});
  b.N("ck_rel", "text.format", {{"template", "login/authorize/{t}"}}, {{"t", "←ck_track_t.text"}});
  b.N("ck", "function.call", {{"function", "open"}}, {{"rel", "←ck_rel.text"}});
  b.N("if_ck", "flow.if", {}, {{"condition", "←ck.ok"}});
  b.N("ck_failed", "return.toast", {}, {{"text", "←ck.message"}, {"tone", "error"}});
  JSONField(b, "ck_status", "status", "ck.result");
  b.N("ck_which", "flow.switch", {{"cases", Any::array({"granted", "pending"})}}, {{"value", "←ck_status.text"}});
  // Setting track to 0 is what turns the stored token into a pairing; the token itself does not
  // change. The refresh then draws the page again in its paired state.
  b.N("ck_granted", "var.set", {{"name", "track"}}, {{"value", 0}});
  b.N("ck_ok", "return.refresh");
  b.N("ck_wait", "return.toast", {},
      {{"text", "La Freebox attend encore votre réponse, sur son écran."}, {"tone", "warning"}});
  // Any status other than granted or pending, such as denied, ends the attempt. Both values must
  // go: clearing track alone would leave a refused token that the page and login would read as
  // paired. When the call itself fails, ck_failed is taken and both are kept, so the check can be
  // repeated.
  b.N("ck_drop_token", "var.set", {{"name", "token"}}, {{"value", ""}});
  b.N("ck_drop_track", "var.set", {{"name", "track"}}, {{"value", 0}});
  b.N("ck_why", "text.format",
      {{"template", "La Freebox n'a pas accordé l'accès ({s}) : recommencez l'association."}},
      {{"s", "←ck_status.text"}});
  b.N("ck_no", "return.toast", {}, {{"text", "←ck_why.text"}, {"tone", "error"}});
  b.Then({"ev_check", "ck", "if_ck.false", "ck_failed"});
  b.Then({"if_ck.true", "ck_which.case_1", "ck_granted", "ck_ok"});
  b.Then({"ck_which.case_2", "ck_wait"});
  b.Then({"ck_which.default", "ck_drop_token", "ck_drop_track", "ck_no"});
}

// forget: the pairing forgotten, without a word to the box.
void ForgetAction(B& b) {
  b.N("ev_forget", "event.surface_action", {{"action", "forget"}, {"surface", "pairing"}});
  b.N("f_token", "var.set", {{"name", "token"}}, {{"value", ""}});
  b.N("f_track", "var.set", {{"name", "track"}}, {{"value", 0}});
  // The session must go with the token, or signed would keep reading recordings with it until the
  // box ended it.
  b.N("f_session", "var.set", {{"name", "session"}}, {{"value", ""}});
  b.N("f_done", "return.refresh");
  b.Then({"ev_forget", "f_token", "f_track", "f_session", "f_done"});
}

// The module check: the box answers with a recent enough API, and is paired when the
// recordings are to be read.
void CheckFlow(B& b) {
  b.N("ev_c", "event.check");
  b.N("c_api", "function.call", {{"function", "api"}});
  b.N("if_c_api", "flow.if", {}, {{"condition", "←c_api.ok"}});
  b.N("c_bad", "return.check", {{"state", "setup_needed"}}, {{"message", "←c_api.message"}});
  b.N("c_want", "settings.get", {{"key", "recordings"}});
  b.N("c_token", "var.get", {{"name", "token"}});
  b.N("c_has", "secret.is_set", {}, {{"secret", "←c_token.value"}});
  b.N("c_unpaired", "bool.not", {}, {{"a", "←c_has.result"}});
  // A missing token matters when recordings are wanted and not otherwise, because the channel list
  // is read through open, without a session. With the setting off, an unpaired box therefore
  // passes the check.
  b.N("c_needs", "bool.logic", {{"op", "and"}}, {{"a", "←c_want.value"}, {"b", "←c_unpaired.result"}});
  b.N("if_c_needs", "flow.if", {}, {{"condition", "←c_needs.result"}});
  b.N("c_pair", "return.check", {{"state", "setup_needed"}},
      {{"message", "associez la Freebox depuis la page du module pour lire ses enregistrements"}});
  b.N("c_ok", "return.check", {{"state", "ok"}});
  b.Then({"ev_c", "c_api", "if_c_api.false", "c_bad"});
  b.Then({"if_c_api.true", "if_c_needs.true", "c_pair"});
  b.Then({"if_c_needs.false", "c_ok"});
}

}  // namespace

build::B Freebox() {
  B b;
  // The scopes decide what outlasts what. The token and its track number belong to the module, so
  // a pairing remains when a session ends, while the API version and the box session can be
  // obtained again and are held for the session.
  b.Var("api", "text", "session", "");
  b.Var("token", "secret", "module");
  b.Var("track", "number", "module", 0);
  b.Var("session", "secret", "session");
  // These three lists gather results inside the loops and start empty on each run. In a wider
  // scope, a second run would add its channels and recordings to those of the first.
  b.Var("kept", "list<record>", "run", Any::array());
  b.Var("variants", "list<record>", "run", Any::array());
  b.Var("recs", "list<record>", "run", Any::array());
  // Each function is built in its own B, which is why entry, try and ret can be used again in
  // several of them. They refer to one another by the names given here: signed calls login and
  // api, login calls open, and open calls api and envelope. A renamed function must be renamed in
  // those calls too.
  b.Func("envelope", {{"status", "number"}, {"body", "text"}}, kAnswer, Envelope);
  b.Func("api", {}, {{"ok", "bool"}, {"message", "text"}, {"v", "text"}}, API);
  b.Func("open", {{"rel", "text"}}, kAnswer, Open);
  b.Func("login", {}, {{"ok", "bool"}, {"message", "text"}}, Login);
  b.Func("signed", {{"rel", "text"}}, kAnswer, Signed);
  // The flows from here on share the single blueprint b, so their node ids must differ from one
  // flow to the next.
  ChannelFlow(b);
  RecordingsFlow(b);
  RecordingFlow(b);
  PairingPage(b);
  PairAction(b);
  CheckPairingAction(b);
  ForgetAction(b);
  CheckFlow(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
