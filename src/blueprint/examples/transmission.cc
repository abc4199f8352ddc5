// Transmission: role transfer through the household's own Transmission daemon, reached by
// its RPC at the address of the setting url with Basic sign-in when a user name is set. The
// daemon's session id lives in the engine's memory: an answer 409 gives a fresh one and the
// request goes once more.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// The outcome of an exchange with the daemon and the arguments of its answer.
const std::vector<Param> kRPC = {{"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"arguments", "json"}};

// The arguments output is filled with an empty object on failure, so a return built here carries
// the same four outputs as a success.
Values RPCFailure(const Any& kind, const Any& message) {
  return {{"arguments", Any::object()}, {"kind", kind}, {"message", message}, {"ok", false}};
}
// The outputs of the call card of finish, as the function's own.
Values Ended(const std::string& call) {
  // Each output is a reference to the card named by call: Ended("end_first") returns
  // "←end_first.ok" and so on. This passes finish's verdict on without judging it again.
  return {{"arguments", "←" + call + ".arguments"},
          {"kind", "←" + call + ".kind"},
          {"message", "←" + call + ".message"},
          {"ok", "←" + call + ".ok"}};
}

// finish: an answer of the daemon judged: a refused sign-in, another status than 200, a body
// that is not JSON, or a result other than "success".
void Finish(B& f) {
  // The checks run from the outside in: status first, then the JSON, then its result. The body is
  // parsed only once the status is known to be 200, so an HTML error page sent with a 500 is
  // reported by its status and not as unreadable.
  f.N("entry", "function.entry");
  f.N("is401", "number.compare", {{"op", "eq"}}, {{"a", "←entry.status"}, {"b", 401}});
  f.N("is403", "number.compare", {{"op", "eq"}}, {{"a", "←entry.status"}, {"b", 403}});
  // Both 401 and 403 give the kind "refused", with a message about the credentials or address.
  // Other statuses besides 200 fall to ret_http as "unavailable".
  f.N("denied", "bool.logic", {{"op", "or"}}, {{"a", "←is401.result"}, {"b", "←is403.result"}});
  f.N("if_denied", "flow.if", {}, {{"condition", "←denied.result"}});
  f.N("ret_denied", "function.return", {},
      RPCFailure("refused", "Transmission refuse cet identifiant ou ce mot de passe, ou cette adresse."));
  f.N("is200", "number.compare", {{"op", "eq"}}, {{"a", "←entry.status"}, {"b", 200}});
  f.N("if200", "flow.if", {}, {{"condition", "←is200.result"}});
  f.N("code", "number.format", {{"style", "plain"}}, {{"number", "←entry.status"}});
  // This is also where a second 409 ends up: rpc hands it here after its one retry, and the
  // message reads "Transmission a répondu HTTP 409."
  f.N("http", "text.format", {{"template", "Transmission a répondu HTTP {code}."}}, {{"code", "←code.text"}});
  f.N("ret_http", "function.return", {}, RPCFailure("unavailable", "←http.text"));
  // The parsing cards are not named in the links below. They are reached through the inputs of
  // if_success, which sits under try.body, so a body that fails to parse leads to try.catch.
  f.N("try", "flow.try");
  f.N("doc", "json.parse", {}, {{"text", "←entry.body"}});
  f.N("result_j", "json.get", {{"path", "result"}}, {{"json", "←doc.json"}});
  f.N("result", "json.text", {}, {{"json", "←result_j.json"}});
  f.N("success", "text.equals", {}, {{"a", "←result.text"}, {"b", "success"}});
  f.N("if_success", "flow.if", {}, {{"condition", "←success.result"}});
  f.N("args", "json.get", {{"path", "arguments"}}, {{"json", "←doc.json"}});
  f.N("ret_ok", "function.return", {}, {{"arguments", "←args.json"}, {"kind", ""}, {"message", ""}, {"ok", true}});
  // The daemon's own result text becomes the message, cut to a count of 200 from the start so that
  // a long answer cannot flood it.
  f.N("short", "text.slice", {}, {{"count", 200}, {"start", 0}, {"text", "←result.text"}});
  f.N("why", "text.format", {{"template", "Transmission refuse : {why}"}}, {{"why", "←short.text"}});
  f.N("ret_refused", "function.return", {}, RPCFailure("refused", "←why.text"));
  f.N("ret_unreadable", "function.return", {}, RPCFailure("unavailable", "réponse illisible de Transmission"));
  // Each list is one path of execution. A name with a dot picks an output of the card, so here
  // entry leads to if_denied, whose true output leads to ret_denied. Cards that only compute
  // values do not appear.
  f.Then({"entry", "if_denied.true", "ret_denied"});
  f.Then({"if_denied.false", "if200.false", "ret_http"});
  f.Then({"if200.true", "try.body", "if_success.true", "ret_ok"});
  f.Then({"if_success.false", "ret_refused"});
  f.Then({"try.catch", "ret_unreadable"});
}

// rpc: one request posted to the daemon's RPC with the session id kept and Basic sign-in
// when a user name is set; a 409 keeps the id it gives and sends the request once more.
void RPC(B& f) {
  f.N("entry", "function.entry");
  f.N("url", "settings.get", {{"key", "url"}});
  // The trimmed text serves only the emptiness test, so an address made of spaces counts as not
  // set. The requests name the setting url itself.
  f.N("url_trim", "text.transform", {{"op", "trim"}}, {{"text", "←url.value"}});
  f.N("no_url", "value.is_empty", {}, {{"value", "←url_trim.text"}});
  f.N("if_url", "flow.if", {}, {{"condition", "←no_url.result"}});
  f.N("ret_no_url", "function.return", {}, RPCFailure("refused", "Adresse de Transmission non réglée."));
  f.N("user", "settings.get", {{"key", "username"}});
  f.N("password", "settings.get", {{"key", "password"}});
  // The password goes through the secret cards from here to the header, and the joined pair, its
  // base64 form and the final header value are read as secret outputs, not as text.
  f.N("pair", "secret.format", {{"template", "{u}:{p}"}}, {{"p", "←password.value"}, {"u", "←user.value"}});
  f.N("b64", "secret.encode", {{"op", "base64"}}, {{"secret", "←pair.secret"}});
  f.N("basic", "secret.format", {{"template", "Basic {b}"}}, {{"b", "←b64.secret"}});
  f.N("no_user", "value.is_empty", {}, {{"value", "←user.value"}});
  f.N("has_user", "bool.not", {}, {{"a", "←no_user.result"}});
  // The condition comes from the user name alone: a password set without a user name does not turn
  // sign-in on.
  f.N("auth", "secret.if", {}, {{"condition", "←has_user.result"}, {"secret", "←basic.secret"}});
  f.N("session", "var.get", {{"name", "session"}});
  f.N("try", "flow.try");
  // The header names are matched by position with header_1, header_2 and header_3 in values.
  // Adding or moving a name here means renumbering the values below.
  const Values config = {{"headers", Any::array({"Content-Type", "X-Transmission-Session-Id", "Authorization"})},
                         {"method", "POST"},
                         {"path", "/transmission/rpc"},
                         {"setting", "url"}};
  const Values values = {{"body", "←entry.body"},
                         {"header_1", "application/json"},
                         {"header_2", "←session.value"},
                         {"header_3", "←auth.secret"}};
  // The first and second requests share the same config and values, so they cannot drift apart.
  // What may differ between them is the session id that the variable holds.
  f.N("first", "http.request", config, values);
  f.N("is409", "number.compare", {{"op", "eq"}}, {{"a", "←first.status"}, {"b", 409}});
  f.N("if409", "flow.if", {}, {{"condition", "←is409.result"}});
  f.N("headers", "convert.to", {{"to", "json"}}, {{"value", "←first.headers"}});
  // The header is looked up in lower case here, although it is sent with capitals above.
  f.N("given_j", "json.get", {{"path", "x-transmission-session-id"}}, {{"json", "←headers.value"}});
  f.N("given", "json.text", {}, {{"json", "←given_j.json"}});
  // The id has to be stored before the second request, because header_2 is read from this
  // variable. Stored there, it also serves later calls of rpc, which then need no 409 of their own
  // while the daemon accepts it.
  f.N("keep", "var.set", {{"name", "session"}}, {{"value", "←given.text"}});
  f.N("second", "http.request", config, values);
  f.N("end_first", "function.call", {{"function", "finish"}}, {{"body", "←first.body"}, {"status", "←first.status"}});
  f.N("ret_first", "function.return", {}, Ended("end_first"));
  // The second answer goes to finish whatever its status, with no further test for 409, so one
  // call of rpc sends two requests at most.
  f.N("end_second", "function.call", {{"function", "finish"}},
      {{"body", "←second.body"}, {"status", "←second.status"}});
  f.N("ret_second", "function.return", {}, Ended("end_second"));
  f.N("why", "text.format", {{"template", "Transmission est injoignable : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {}, RPCFailure("unavailable", "←why.text"));
  f.Then({"entry", "if_url.true", "ret_no_url"});
  // Both requests lie under try.body, so a connection that fails on the retry is reported as
  // unreachable just like one that fails at first. The address check comes before the try and
  // keeps its own message.
  f.Then({"if_url.false", "try.body", "first", "if409.true", "keep", "second", "end_second", "ret_second"});
  f.Then({"if409.false", "end_first", "ret_first"});
  f.Then({"try.catch", "ret_down"});
}

// The outputs of status.
const std::vector<Param> kStatus = {
    {"ok", "bool"},     {"kind", "text"},   {"message", "text"}, {"missing", "bool"},
    {"name", "text"},   {"size", "number"}, {"ratio", "number"}, {"peers", "number"},
    {"rate", "number"}, {"done", "bool"},   {"files", "list<record>"}};

// A return of status without a torrent's state: failed, or (ok) for an unknown torrent.
Values Neutral(bool ok, bool missing, const Any& kind, const Any& message) {
  // All eleven outputs of kStatus are filled here. An unknown torrent is ok with missing true,
  // which lets callers tell it from a failure, where ok is false and kind and message say why.
  return {{"done", false}, {"files", Any::array()}, {"kind", kind}, {"message", message},
          {"missing", missing}, {"name", ""}, {"ok", ok}, {"peers", 0}, {"rate", 0}, {"ratio", 0}, {"size", 0}};
}
// A return of status with the torrent's state.
Values State(bool done, const Any& files) {
  // The references point at cards that Status creates under these names: name, peers, rate, done
  // and size. Mind the two meanings of done: the parameter is the finished flag, while the card
  // done holds percentDone and feeds ratio.
  return {{"done", done},       {"files", files},          {"kind", ""},
          {"message", ""},      {"missing", false},        {"name", "←name.text"},
          {"ok", true},         {"peers", "←peers.number"}, {"rate", "←rate.number"},
          {"ratio", "←done.number"}, {"size", "←size.number"}};
}

// A member of a JSON value read as a number: id_j, id_t and id.
void NumberField(B& f, const std::string& id, std::string_view key, const std::string& source) {
  // For example, the id "size" with the key "sizeWhenDone" and the source "t.item" makes size_j,
  // size_t and size, and the number is then read as "←size.number". The ids must therefore not
  // clash with other cards of the function.
  f.N(id + "_j", "json.get", {{"path", key}}, {{"json", "←" + source}});
  f.N(id + "_t", "json.text", {}, {{"json", "←" + id + "_j.json"}});
  f.N(id, "number.parse", {}, {{"text", "←" + id + "_t.text"}});
}

// The eleven fields asked of a torrent.
constexpr std::string_view kFields[] = {"name",         "sizeWhenDone",     "percentDone", "leftUntilDone",
                                        "metadataPercentComplete", "rateDownload", "peersSendingToUs",
                                        "status",       "error",            "errorString", "files"};

// status: how the torrent of ref stands at the daemon: unknown, in error, still busy, or
// complete with the files wholly on disk.
void Status(B& f) {
  f.N("entry", "function.entry");
  // The request takes a list of ids, so the single reference is wrapped in a list of one.
  f.N("ids", "list.make", {{"count", 1}, {"type", "text"}}, {{"item_1", "←entry.ref"}});
  Values fields;
  int i = 0;
  // The inputs are numbered from 1, since i is raised before use: "name" becomes item_1 and
  // "files" item_11. After the loop i is 11, which is the count the next card needs, so a field
  // added to kFields is counted by itself.
  for (std::string_view field : kFields) fields["item_" + Itoa(++i)] = field;
  f.N("fields", "list.make", {{"count", i}, {"type", "text"}}, fields);
  f.N("args", "record.make", {{"fields", Any::array({"ids", "fields"})}},
      {{"fields", "←fields.list"}, {"ids", "←ids.list"}});
  f.N("req", "record.make", {{"fields", Any::array({"method", "arguments"})}},
      {{"arguments", "←args.record"}, {"method", "torrent-get"}});
  f.N("body", "json.stringify", {}, {{"value", "←req.record"}});
  f.N("call", "function.call", {{"function", "rpc"}}, {{"body", "←body.text"}});
  f.N("if_ok", "flow.if", {}, {{"condition", "←call.ok"}});
  f.N("ret_fail", "function.return", {}, Neutral(false, false, "←call.kind", "←call.message"));
  f.N("torrents_j", "json.get", {{"path", "torrents"}}, {{"json", "←call.arguments"}});
  f.N("torrents", "json.items", {}, {{"json", "←torrents_j.json"}});
  // An empty list means that the daemon does not know the reference. This must be settled before t
  // takes element 0.
  f.N("none", "value.is_empty", {}, {{"value", "←torrents.list"}});
  f.N("if_none", "flow.if", {}, {{"condition", "←none.result"}});
  f.N("ret_missing", "function.return", {}, Neutral(true, true, "", ""));
  f.N("t", "list.get", {{"type", "json"}}, {{"index", 0}, {"list", "←torrents.list"}});
  // The first name of each pair is the card id and the second the daemon's field. State and the
  // comparisons below refer to these ids, so a renamed id must be changed there too.
  const std::pair<std::string_view, std::string_view> numbers[] = {
      {"size", "sizeWhenDone"},          {"done", "percentDone"},  {"left", "leftUntilDone"},
      {"meta", "metadataPercentComplete"}, {"rate", "rateDownload"}, {"peers", "peersSendingToUs"},
      {"state", "status"},               {"error", "error"},
  };
  for (const auto& [id, field] : numbers) NumberField(f, std::string(id), field, "t.item");
  f.N("name_j", "json.get", {{"path", "name"}}, {{"json", "←t.item"}});
  f.N("name", "json.text", {}, {{"json", "←name_j.json"}});
  // Only the error value 3 ends in a refusal. Another value lets the torrent go on to the tests
  // below. This comes before the pending test, so a torrent in error is not reported as merely
  // busy.
  f.N("is_error", "number.compare", {{"op", "eq"}}, {{"a", "←error.number"}, {"b", 3}});
  f.N("if_error", "flow.if", {}, {{"condition", "←is_error.result"}});
  f.N("error_s_j", "json.get", {{"path", "errorString"}}, {{"json", "←t.item"}});
  f.N("error_s", "json.text", {}, {{"json", "←error_s_j.json"}});
  f.N("error_why", "text.format", {{"template", "Transmission signale une erreur sur ce torrent : {e}"}},
      {{"e", "←error_s.text"}});
  f.N("ret_error", "function.return", {}, Neutral(false, false, "refused", "←error_why.text"));
  // One of five conditions is enough to count as pending: metadata incomplete, bytes left, a
  // fraction under 1, or status 1 or 2. With meta 1, left 0 and done 1, a status of 2 still gives
  // pending, while a status of 6 goes on to the file list.
  f.N("c_meta", "number.compare", {{"op", "lt"}}, {{"a", "←meta.number"}, {"b", 1}});
  f.N("c_left", "number.compare", {{"op", "gt"}}, {{"a", "←left.number"}, {"b", 0}});
  f.N("c_done", "number.compare", {{"op", "lt"}}, {{"a", "←done.number"}, {"b", 1}});
  f.N("c_s1", "number.compare", {{"op", "eq"}}, {{"a", "←state.number"}, {"b", 1}});
  f.N("c_s2", "number.compare", {{"op", "eq"}}, {{"a", "←state.number"}, {"b", 2}});
  f.N("o1", "bool.logic", {{"op", "or"}}, {{"a", "←c_meta.result"}, {"b", "←c_left.result"}});
  f.N("o2", "bool.logic", {{"op", "or"}}, {{"a", "←o1.result"}, {"b", "←c_done.result"}});
  f.N("o3", "bool.logic", {{"op", "or"}}, {{"a", "←o2.result"}, {"b", "←c_s1.result"}});
  f.N("pending", "bool.logic", {{"op", "or"}}, {{"a", "←o3.result"}, {"b", "←c_s2.result"}});
  f.N("if_pending", "flow.if", {}, {{"condition", "←pending.result"}});
  // The file list stays empty while the torrent is pending, so a caller does not see files that
  // are still being written.
  f.N("ret_pending", "function.return", {}, State(false, Any::array()));
  // The variable files belongs to the run, not to this call. Without this reset, a second call of
  // status in one run would add its files to those of the first.
  f.N("clear", "var.set", {{"name", "files"}}, {{"value", "←empty.list"}});
  f.N("empty", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("files_j", "json.get", {{"path", "files"}}, {{"json", "←t.item"}});
  f.N("files", "json.items", {}, {{"json", "←files_j.json"}});
  f.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←files.list"}});
  NumberField(f, "f_len", "length", "each.item");
  NumberField(f, "f_got", "bytesCompleted", "each.item");
  // A file counts when the bytes held reach its length. With 300 of 700 bytes it is left out, and
  // an empty file passes because 0 is at least 0.
  f.N("whole", "number.compare", {{"op", "ge"}}, {{"a", "←f_got.number"}, {"b", "←f_len.number"}});
  f.N("if_whole", "flow.if", {}, {{"condition", "←whole.result"}});
  f.N("f_name_j", "json.get", {{"path", "name"}}, {{"json", "←each.item"}});
  f.N("f_name", "json.text", {}, {{"json", "←f_name_j.json"}});
  f.N("file", "record.make", {{"fields", Any::array({"path", "size"})}},
      {{"path", "←f_name.text"}, {"size", "←f_len.number"}});
  f.N("so_far", "var.get", {{"name", "files"}});
  // Each round reads the list so far, appends one record and writes the result back, because the
  // loop has no output that gathers values.
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←file.record"}, {"list", "←so_far.value"}});
  f.N("add", "var.set", {{"name", "files"}}, {{"value", "←more.list"}});
  f.N("all", "var.get", {{"name", "files"}});
  f.N("ret_done", "function.return", {}, State(true, "←all.value"));
  f.Then({"entry", "call", "if_ok.false", "ret_fail"});
  f.Then({"if_ok.true", "if_none.true", "ret_missing"});
  f.Then({"if_none.false", "if_error.true", "ret_error"});
  f.Then({"if_error.false", "if_pending.true", "ret_pending"});
  // if_whole.false is linked to nothing, so a file that is not whole adds nothing and the loop
  // goes on. The list is read for the return only from each.done.
  f.Then({"if_pending.false", "clear", "each.body", "if_whole.true", "add"});
  f.Then({"each.done", "ret_done"});
}

// The eight state fields of a transfer, from the outputs of a call of status.
Values Transfer(const std::string& call, const Any& ref) {
  // ok, kind and message are left out: they tell of the call, not of the transfer. Callers test ok
  // first and return a refusal when it is false.
  Values v = {{"ref", ref}};
  for (std::string_view field : {"name", "size", "ratio", "peers", "rate", "missing", "done", "files"})
    v[std::string(field)] = "←" + call + "." + std::string(field);
  return v;
}

// The three flows: transfer.add (the magnet handed over unchanged, its info-hash as the
// reference), transfer.status and the check (a session-get).
void Flows(B& b) {
  b.N("ev_add", "event.transfer_add");
  // The reference comes from the magnet itself and not from the answer to torrent-add, so it is
  // known before a request is made. A magnet without a usable hash is refused before the daemon is
  // contacted.
  b.N("hash", "text.magnet_hash", {}, {{"magnet", "←ev_add.magnet"}});
  b.N("if_hash", "flow.if", {}, {{"condition", "←hash.ok"}});
  b.N("no_hash", "return.refusal", {{"kind", "refused"}}, {{"message", "ce lien magnet n'a pas d'empreinte btih"}});
  b.N("a_args", "record.make", {{"fields", Any::array({"filename"})}}, {{"filename", "←ev_add.magnet"}});
  b.N("a_req", "record.make", {{"fields", Any::array({"method", "arguments"})}},
      {{"arguments", "←a_args.record"}, {"method", "torrent-add"}});
  b.N("a_body", "json.stringify", {}, {{"value", "←a_req.record"}});
  b.N("a_call", "function.call", {{"function", "rpc"}}, {{"body", "←a_body.text"}});
  b.N("if_added", "flow.if", {}, {{"condition", "←a_call.ok"}});
  // Here the kind is an input, because it is known only when the flow runs. In no_hash it is fixed
  // in the configuration.
  b.N("a_refused", "return.refusal", {}, {{"kind", "←a_call.kind"}, {"message", "←a_call.message"}});
  // The state is asked for right after the add, so that transfer.add returns the same fields as
  // transfer.status. A magnet whose metadata has not fully arrived comes back as pending, with no
  // files.
  b.N("a_status", "function.call", {{"function", "status"}}, {{"ref", "←hash.hash"}});
  b.N("if_a_ok", "flow.if", {}, {{"condition", "←a_status.ok"}});
  b.N("a_failed", "return.refusal", {}, {{"kind", "←a_status.kind"}, {"message", "←a_status.message"}});
  b.N("a_ret", "return.transfer", {}, Transfer("a_status", "←hash.hash"));
  b.N("ev_status", "event.transfer_status");
  b.N("s_status", "function.call", {{"function", "status"}}, {{"ref", "←ev_status.ref"}});
  b.N("if_s_ok", "flow.if", {}, {{"condition", "←s_status.ok"}});
  b.N("s_failed", "return.refusal", {}, {{"kind", "←s_status.kind"}, {"message", "←s_status.message"}});
  b.N("s_ret", "return.transfer", {}, Transfer("s_status", "←ev_status.ref"));
  b.N("ev_check", "event.check");
  // One small field is enough: the version is not read, and only the ok of the call decides. The
  // check thus goes through the address, the sign-in and the session id as the transfers do.
  b.N("c_fields", "list.make", {{"count", 1}, {"type", "text"}}, {{"item_1", "version"}});
  b.N("c_args", "record.make", {{"fields", Any::array({"fields"})}}, {{"fields", "←c_fields.list"}});
  b.N("c_req", "record.make", {{"fields", Any::array({"method", "arguments"})}},
      {{"arguments", "←c_args.record"}, {"method", "session-get"}});
  b.N("c_body", "json.stringify", {}, {{"value", "←c_req.record"}});
  b.N("c_call", "function.call", {{"function", "rpc"}}, {{"body", "←c_body.text"}});
  b.N("if_c_ok", "flow.if", {}, {{"condition", "←c_call.ok"}});
  b.N("c_ok", "return.check", {{"state", "ok"}});
  // A failure of either kind, refused or unavailable, becomes setup_needed, and the message from
  // rpc tells the two apart.
  b.N("c_setup", "return.check", {{"state", "setup_needed"}}, {{"message", "←c_call.message"}});
  b.Then({"ev_add", "if_hash.false", "no_hash"});
  b.Then({"if_hash.true", "a_call", "if_added.false", "a_refused"});
  b.Then({"if_added.true", "a_status", "if_a_ok.false", "a_failed"});
  b.Then({"if_a_ok.true", "a_ret"});
  b.Then({"ev_status", "s_status", "if_s_ok.false", "s_failed"});
  b.Then({"if_s_ok.true", "s_ret"});
  b.Then({"ev_check", "c_call", "if_c_ok.true", "c_ok"});
  b.Then({"if_c_ok.false", "c_setup"});
}

}  // namespace

// The names given to Var and Func are the ones the cards use in their "name" and "function"
// settings, so both sides must change together. The parameter lists must likewise match the inputs
// and outputs those cards use. Calls go one way: the flows call status and rpc, status calls rpc,
// and rpc calls finish.
build::B Transmission() {
  B b;
  b.Var("session", "text", "session", "");
  b.Var("files", "list<record>", "run", Any::array());
  b.Func("finish", {{"status", "number"}, {"body", "text"}}, kRPC, Finish);
  b.Func("rpc", {{"body", "text"}}, kRPC, RPC);
  b.Func("status", {{"ref", "text"}}, kStatus, Status);
  Flows(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
