// qBittorrent: role transfer through the household's own qBittorrent, reached by its WebUI
// API at the address of the setting url. A magnet is handed over and followed until its
// finished files can be taken from the client's download folder; the sign-in cookie lives in
// the engine's memory and is renewed when qBittorrent answers 401 or 403.
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// Returned with kind refused by Login and by the request functions when Base reports that no
// address is left.
const std::string kUnset = "Adresse de qBittorrent non réglée.";
// Shared by the two catch returns of Status, one for the torrent list and one for the file list.
const std::string kUnreadable = "réponse illisible de qBittorrent";

// base: the address of the setting url without blanks around it nor trailing slashes, and
// whether anything is left of it.
void Base(B& f) {
  // Nodes are linked in two ways: a value such as "←url.value" takes another node's output, while
  // Then lists the order in which steps run. Here only entry and ret are steps; the others are
  // reached backwards through the links of ret.
  f.N("entry", "function.entry");
  f.N("url", "settings.get", {{"key", "url"}});
  f.N("trim", "text.transform", {{"op", "trim"}}, {{"text", "←url.value"}});
  f.N("strip", "text.regex", {{"op", "replace"}, {"pattern", "/+$"}}, {{"replacement", ""}, {"text", "←trim.text"}});
  // The test is made on the stripped text, so a setting holding only blanks or only "/" counts as
  // not set.
  f.N("empty", "value.is_empty", {}, {{"value", "←strip.text"}});
  f.N("set", "bool.not", {}, {{"a", "←empty.result"}});
  f.N("ret", "function.return", {}, {{"set", "←set.result"}, {"url", "←strip.text"}});
  f.Then({"entry", "ret"});
}

// login: signs in with the settings' user name and password; a 200 or 204 that does not say
// "Fails." keeps the answer's cookie pair (empty without one).
void Login(B& f) {
  f.N("entry", "function.entry");
  f.N("base", "function.call", {{"function", "base"}});
  f.N("if_set", "flow.if", {}, {{"condition", "←base.set"}});
  f.N("ret_unset", "function.return", {}, {{"kind", "refused"}, {"message", kUnset}, {"ok", false}});
  // The request runs under this try, so one that raises an error, for instance because nothing
  // listens at the address, ends in ret_down as unavailable instead of breaking off the caller.
  f.N("try", "flow.try");
  f.N("post", "http.request",
      {{"headers", Any::array({"Content-Type", "Referer"})},
       {"method", "POST"},
       {"path", "/api/v2/auth/login"},
       {"setting", "url"}},
      {{"body", "←form.secret"}, {"header_1", "application/x-www-form-urlencoded"}, {"header_2", "←base.url"}});
  f.N("user", "settings.get", {{"key", "username"}});
  // User name and password are each URL-encoded before they enter the form; a password "a&b" goes
  // out as "a%26b", where a bare "&" would end the field early.
  f.N("user_url", "text.transform", {{"op", "url"}}, {{"text", "←user.value"}});
  f.N("password", "settings.get", {{"key", "password"}});
  // The password passes through secret nodes only, and the finished form reaches the body pin as a
  // secret too, so it never becomes an ordinary text value in this function.
  f.N("password_url", "secret.encode", {{"op", "url"}}, {{"secret", "←password.value"}});
  f.N("form", "secret.format", {{"template", "password={p}&username={u}"}},
      {{"p", "←password_url.secret"}, {"u", "←user_url.text"}});
  // 403 is tested ahead of the general success test, so that a blocked address gets its own
  // message and is not reported as a wrong user name or password.
  f.N("is403", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 403}});
  f.N("if403", "flow.if", {}, {{"condition", "←is403.result"}});
  f.N("ret_blocked", "function.return", {},
      {{"kind", "refused"}, {"message", "qBittorrent a bloqué cette adresse après trop d'essais."}, {"ok", false}});
  f.N("is200", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 200}});
  f.N("is204", "number.compare", {{"op", "eq"}}, {{"a", "←post.status"}, {"b", 204}});
  f.N("good_status", "bool.logic", {{"op", "or"}}, {{"a", "←is200.result"}, {"b", "←is204.result"}});
  // The status alone does not prove a sign-in: a 200 with the body "Fails." must count as refused.
  // Trimming lets "Fails." followed by a line break match as well.
  f.N("said", "text.transform", {{"op", "trim"}}, {{"text", "←post.body"}});
  f.N("fails", "text.equals", {}, {{"a", "←said.text"}, {"b", "Fails."}});
  f.N("not_fails", "bool.not", {}, {{"a", "←fails.result"}});
  // Status 200 with "Ok." gives true and true, so signed; 200 with "Fails." gives true and false,
  // so refused. Another status such as 500 is also reported as refused, whatever its body.
  f.N("signed", "bool.logic", {{"op", "and"}}, {{"a", "←good_status.result"}, {"b", "←not_fails.result"}});
  f.N("if_signed", "flow.if", {}, {{"condition", "←signed.result"}});
  f.N("ret_refused", "function.return", {},
      {{"kind", "refused"}, {"message", "qBittorrent refuse cet identifiant ou ce mot de passe."}, {"ok", false}});
  // Stores the pair in the variable that the request functions read for their Cookie header. It
  // runs before ret_ok, so a caller that sees ok can send its request with the new cookie at once.
  f.N("keep", "var.set", {{"name", "cookie"}}, {{"value", "←pair_trim.text"}});
  f.N("ret_ok", "function.return", {}, {{"kind", ""}, {"message", ""}, {"ok", true}});
  // The answer's headers become JSON so that set-cookie can be picked out by its name.
  f.N("headers", "convert.to", {{"to", "json"}}, {{"value", "←post.headers"}});
  f.N("set_cookie_j", "json.get", {{"path", "set-cookie"}}, {{"json", "←headers.value"}});
  f.N("set_cookie", "json.text", {}, {{"json", "←set_cookie_j.json"}});
  // Keeps what stands before the first semicolon, since the attributes after it are not sent back:
  // "SID=abc; HttpOnly; path=/" gives "SID=abc".
  f.N("pair", "text.regex", {{"op", "find"}, {"pattern", "^[^;]*"}}, {{"text", "←set_cookie.text"}});
  f.N("pair_trim", "text.transform", {{"op", "trim"}}, {{"text", "←pair.found"}});
  f.N("down", "text.format", {{"template", "qBittorrent est injoignable : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {}, {{"kind", "unavailable"}, {"message", "←down.text"}, {"ok", false}});
  f.Then({"entry", "base", "if_set.false", "ret_unset"});
  f.Then({"if_set.true", "try.body", "post", "if403.true", "ret_blocked"});
  f.Then({"if403.false", "if_signed.false", "ret_refused"});
  f.Then({"if_signed.true", "keep", "ret_ok"});
  f.Then({"try.catch", "ret_down"});
}

// The five outputs of a request function.
const std::vector<Param> kAnswer = {
    {"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"status", "number"}, {"body", "text"}};

// One request of the WebUI API as the request-function routine takes it.
struct Request {
  // The callers fill these fields by position, so a change of their order must be carried into
  // QBittorrent() as well.
  std::string name;
  std::vector<Param> inputs;
  std::string method, path;
  std::string body;  // the value of the body pin; empty: no form body
  Values values;     // more values of both request cards
};

// A request function: one request with the sign-in cookie; a 401 or 403 signs in once and
// sends it again, every answer comes back whatever its status, and a request that gets no
// answer is unavailable.
void RequestBody(B& f, const Request& r) {
  // Builds one request card and the card reading its cookie, with ids made from id: "first" gives
  // first and first_cookie. The ids must differ because both attempts live in the same function.
  auto pair = [&](const std::string& id) {
    // Each attempt has its own read of the variable. The second must not link to the first one's
    // value, which was read before the sign-in replaced the cookie.
    f.N(id + "_cookie", "var.get", {{"name", "cookie"}});
    Any headers = Any::array({"Referer", "Cookie"});
    Values values = {{"header_1", "←base.url"}, {"header_2", "←" + id + "_cookie.value"}};
    if (!r.body.empty()) {
      // The header_N pins follow the position in this list, so Content-Type has to come third for
      // header_3 to carry its value.
      headers.push_back("Content-Type");
      values["header_3"] = "application/x-www-form-urlencoded";
      values["body"] = r.body;
    }
    // Applied last, so an entry of r.values with the same key would replace a header or body set
    // above. The present callers only add ref, which fills {ref} in the path.
    for (const auto& [k, v] : r.values) values[k] = v;
    f.N(id, "http.request", {{"headers", headers}, {"method", r.method}, {"path", r.path}, {"setting", "url"}}, values);
  };
  f.N("entry", "function.entry");
  // The address is used here for the check and for the Referer header; the request card itself
  // finds the address through the setting. qBittorrent's cross-site protection compares the
  // Referer with the host it is reached at.
  f.N("base", "function.call", {{"function", "base"}});
  f.N("if_set", "flow.if", {}, {{"condition", "←base.set"}});
  f.N("ret_unset", "function.return", {},
      {{"body", ""}, {"kind", "refused"}, {"message", kUnset}, {"ok", false}, {"status", 0}});
  // Both attempts and the sign-in between them hang from this try, so an error raised in either
  // request ends in ret_down. Login reports its own failures through its outputs.
  f.N("try", "flow.try");
  pair("first");
  // An empty or outdated cookie shows itself here. In a new session the cookie is empty, so a
  // first answer of 403 leads to a sign-in and then to the second request.
  f.N("is401", "number.compare", {{"op", "eq"}}, {{"a", "←first.status"}, {"b", 401}});
  f.N("is403", "number.compare", {{"op", "eq"}}, {{"a", "←first.status"}, {"b", 403}});
  f.N("expired", "bool.logic", {{"op", "or"}}, {{"a", "←is401.result"}, {"b", "←is403.result"}});
  f.N("if_expired", "flow.if", {}, {{"condition", "←expired.result"}});
  // The ok output says that an answer arrived, not that it was a good one: a 404 returns ok true
  // with status 404. Callers must therefore test status as well.
  f.N("ret_first", "function.return", {},
      {{"body", "←first.body"}, {"kind", ""}, {"message", ""}, {"ok", true}, {"status", "←first.status"}});
  f.N("login", "function.call", {{"function", "login"}});
  f.N("if_login", "flow.if", {}, {{"condition", "←login.ok"}});
  // Kind and message of the failed sign-in are passed on unchanged, so the caller can still tell
  // refused from unavailable. Status 0 marks that there is no HTTP status to report.
  f.N("ret_login", "function.return", {},
      {{"body", ""}, {"kind", "←login.kind"}, {"message", "←login.message"}, {"ok", false}, {"status", 0}});
  pair("second");
  // The second answer is returned without another look at 401 or 403, which limits a call to one
  // sign-in and rules out a loop. A repeated 403 reaches the caller as ok with status 403.
  f.N("ret_second", "function.return", {},
      {{"body", "←second.body"}, {"kind", ""}, {"message", ""}, {"ok", true}, {"status", "←second.status"}});
  f.N("down", "text.format", {{"template", "qBittorrent est injoignable : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {},
      {{"body", ""}, {"kind", "unavailable"}, {"message", "←down.text"}, {"ok", false}, {"status", 0}});
  f.Then({"entry", "base", "if_set.false", "ret_unset"});
  f.Then({"if_set.true", "try.body", "first", "if_expired.false", "ret_first"});
  f.Then({"if_expired.true", "login", "if_login.false", "ret_login"});
  f.Then({"if_login.true", "second", "ret_second"});
  f.Then({"try.catch", "ret_down"});
}

// The request-function routine: declares the function with its body.
void RequestFunction(B& b, const Request& r) {
  // The lambda holds r by reference and the callers pass a temporary, so it is valid only while
  // this call lasts and must not be kept for later.
  b.Func(r.name, r.inputs, kAnswer, [&](B& f) { RequestBody(f, r); });
}

// The outputs of status.
const std::vector<Param> kStatus = {
    {"ok", "bool"},       {"kind", "text"},     {"message", "text"}, {"missing", "bool"},
    {"name", "text"},     {"size", "number"},   {"ratio", "number"}, {"peers", "number"},
    {"rate", "number"},   {"done", "bool"},     {"files", "list<record>"}};

// A failed return of status: its kind and message (links or literals), the neutral state.
Values StatusFailure(const Any& kind, const Any& message) {
  // Sets all eleven outputs of kStatus, so an output added there needs a neutral value here and
  // one in the successful returns.
  return {{"done", false},  {"files", Any::array()}, {"kind", kind}, {"message", message}, {"missing", false},
          {"name", ""},     {"ok", false},           {"peers", 0},   {"rate", 0},          {"ratio", 0},
          {"size", 0}};
}

// The torrent's state as far as it is read, without done and files.
Values TorrentState() {
  // The links name cards that Status creates (name, seeds, rate, progress, size), so these values
  // fit only inside that function. The caller still has to set done and files.
  return {{"kind", ""},           {"message", ""},          {"missing", false},        {"name", "←name.text"},
          {"ok", true},           {"peers", "←seeds.number"}, {"rate", "←rate.number"}, {"ratio", "←progress.number"},
          {"size", "←size.number"}};
}

// A member of a JSON value read as a number: id_t_j, id_t and id.
void NumberField(B& f, const std::string& id, std::string_view key, const std::string& source) {
  // The member is first read as text and then parsed: id "size" with key "total_size" makes
  // size_t, whose text feeds the number card size.
  JSONField(f, id + "_t", key, source);
  f.N(id, "number.parse", {}, {{"text", "←" + id + "_t.text"}});
}

// An answer of a request function whose status is not 200: prefix_is200, prefix_if200,
// prefix_code, prefix_why and prefix_ret.
void NotOK(B& f, const std::string& prefix, const std::string& call) {
  // The prefix keeps the ids apart, as Status uses this twice, with "i" and "f". Only the cards
  // are made here; the caller must wire the false branch of prefix_if200 to prefix_ret and go on
  // from the true one.
  f.N(prefix + "_is200", "number.compare", {{"op", "eq"}}, {{"a", "←" + call + ".status"}, {"b", 200}});
  f.N(prefix + "_if200", "flow.if", {}, {{"condition", "←" + prefix + "_is200.result"}});
  f.N(prefix + "_code", "number.format", {{"style", "plain"}}, {{"number", "←" + call + ".status"}});
  f.N(prefix + "_why", "text.format", {{"template", "qBittorrent a répondu HTTP {code}."}},
      {{"code", "←" + prefix + "_code.text"}});
  // Takes its values from StatusFailure, so this routine fits only a function with the outputs of
  // status.
  f.N(prefix + "_ret", "function.return", {}, StatusFailure("unavailable", "←" + prefix + "_why.text"));
}

// status: how the torrent of ref stands (unknown, in error, still busy, or finished with the
// files wholly on disk that are to be downloaded).
void Status(B& f) {
  f.N("entry", "function.entry");
  f.N("info", "function.call", {{"function", "info"}}, {{"ref", "←entry.ref"}});
  f.N("if_info", "flow.if", {}, {{"condition", "←info.ok"}});
  f.N("ret_info", "function.return", {}, StatusFailure("←info.kind", "←info.message"));
  NotOK(f, "i", "info");
  // Reading the list runs under this try, so a body that is not JSON ends in the unreadable
  // return. The later call of files_of hangs from the same body.
  f.N("try", "flow.try");
  f.N("list_j", "json.parse", {}, {{"text", "←info.body"}});
  f.N("list", "json.items", {}, {{"json", "←list_j.json"}});
  f.N("none", "value.is_empty", {}, {{"value", "←list.list"}});
  f.N("if_none", "flow.if", {}, {{"condition", "←none.result"}});
  // An empty list is a valid answer: qBittorrent does not know the torrent. The neutral values are
  // reused, but ok and missing become true, so callers hand it on as a state and not as a failure.
  Values missing = StatusFailure("", "");
  missing["ok"] = true;
  missing["missing"] = true;
  f.N("ret_missing", "function.return", {}, missing);
  // The first item is enough because the request filters by a single hash; if_none has already
  // turned away the empty list.
  f.N("t", "list.get", {{"type", "json"}}, {{"index", 0}, {"list", "←list.list"}});
  JSONField(f, "name", "name", "t.item");
  JSONField(f, "state", "state", "t.item");
  NumberField(f, "size", "total_size", "t.item");
  NumberField(f, "progress", "progress", "t.item");
  NumberField(f, "rate", "dlspeed", "t.item");
  NumberField(f, "seeds", "num_seeds", "t.item");
  // Errors are tested before progress. A torrent in state "error" at progress 0.4 would otherwise
  // be taken for one still busy, and the caller would go on waiting.
  f.N("is_error", "text.equals", {}, {{"a", "←state.text"}, {"b", "error"}});
  f.N("is_missing_files", "text.equals", {}, {{"a", "←state.text"}, {"b", "missingFiles"}});
  f.N("bad", "bool.logic", {{"op", "or"}}, {{"a", "←is_error.result"}, {"b", "←is_missing_files.result"}});
  f.N("if_bad", "flow.if", {}, {{"condition", "←bad.result"}});
  f.N("bad_why", "text.format", {{"template", "qBittorrent signale une erreur sur ce torrent ({s})."}},
      {{"s", "←state.text"}});
  f.N("ret_bad", "function.return", {}, StatusFailure("refused", "←bad_why.text"));
  // Progress is a fraction, so 0.999 is still pending and 1 is complete. The two state tests below
  // add torrents that are complete but whose files are being moved or checked.
  f.N("c_progress", "number.compare", {{"op", "lt"}}, {{"a", "←progress.number"}, {"b", 1}});
  f.N("c_moving", "text.equals", {}, {{"a", "←state.text"}, {"b", "moving"}});
  f.N("p1", "bool.logic", {{"op", "or"}}, {{"a", "←c_progress.result"}, {"b", "←c_moving.result"}});
  // The anchored prefix covers the whole family of checking states, such as "checkingUP" and
  // "checkingDL", without listing them.
  f.N("c_checking", "text.regex", {{"op", "match"}, {"pattern", "^checking"}}, {{"text", "←state.text"}});
  f.N("pending", "bool.logic", {{"op", "or"}}, {{"a", "←p1.result"}, {"b", "←c_checking.result"}});
  f.N("if_pending", "flow.if", {}, {{"condition", "←pending.result"}});
  // A pending torrent returns its real name, size and progress, but an empty file list, since its
  // files may not be taken yet.
  Values pending = TorrentState();
  pending["done"] = false;
  pending["files"] = Any::array();
  f.N("ret_pending", "function.return", {}, pending);
  // The file list is requested only for a torrent that is neither in error nor pending, which
  // saves the second request while a download is being followed.
  f.N("files_of", "function.call", {{"function", "files_of"}}, {{"ref", "←entry.ref"}});
  f.N("if_files", "flow.if", {}, {{"condition", "←files_of.ok"}});
  f.N("ret_files", "function.return", {}, StatusFailure("←files_of.kind", "←files_of.message"));
  NotOK(f, "f", "files_of");
  // Empties the variable before the loop, which only ever appends to it. Without this, entries
  // left by an earlier call would be returned again with this torrent's files.
  f.N("clear", "var.set", {{"name", "files"}}, {{"value", "←no_files.list"}});
  f.N("no_files", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("f_try", "flow.try");
  f.N("f_list_j", "json.parse", {}, {{"text", "←files_of.body"}});
  f.N("f_list", "json.items", {}, {{"json", "←f_list_j.json"}});
  f.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←f_list.list"}});
  NumberField(f, "f_priority", "priority", "each.item");
  NumberField(f, "f_progress", "progress", "each.item");
  NumberField(f, "f_size", "size", "each.item");
  JSONField(f, "f_name", "name", "each.item");
  // Priority 0 marks a file that is not to be downloaded. Priority 0 at progress 1 is left out,
  // priority 1 at progress 1 is kept, and priority 7 at progress 0.98 is left out.
  f.N("kept", "number.compare", {{"op", "ne"}}, {{"a", "←f_priority.number"}, {"b", 0}});
  f.N("whole", "number.compare", {{"op", "ge"}}, {{"a", "←f_progress.number"}, {"b", 1}});
  f.N("on_disk", "bool.logic", {{"op", "and"}}, {{"a", "←kept.result"}, {"b", "←whole.result"}});
  f.N("if_on_disk", "flow.if", {}, {{"condition", "←on_disk.result"}});
  // Reads backwards through its links: file makes the record, so_far gives the present list, more
  // joins the two, and this card stores the result for the next round.
  f.N("add", "var.set", {{"name", "files"}}, {{"value", "←more.list"}});
  f.N("so_far", "var.get", {{"name", "files"}});
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←file.record"}, {"list", "←so_far.value"}});
  f.N("file", "record.make", {{"fields", Any::array({"path", "size"})}},
      {{"path", "←f_name.text"}, {"size", "←f_size.number"}});
  Values done = TorrentState();
  done["done"] = true;
  // Linked to a read of the variable that is used on the loop's done branch, so it holds the files
  // of every round.
  done["files"] = "←all.value";
  f.N("ret_done", "function.return", {}, done);
  f.N("all", "var.get", {{"name", "files"}});
  // Belongs to the inner try: if the file list cannot be read, the files gathered so far are
  // dropped and the neutral state is returned.
  f.N("f_unreadable", "function.return", {}, StatusFailure("unavailable", kUnreadable));
  f.N("unreadable", "function.return", {}, StatusFailure("unavailable", kUnreadable));
  f.Then({"entry", "info", "if_info.false", "ret_info"});
  f.Then({"if_info.true", "i_if200.false", "i_ret"});
  f.Then({"i_if200.true", "try.body", "if_none.true", "ret_missing"});
  f.Then({"if_none.false", "if_bad.true", "ret_bad"});
  f.Then({"if_bad.false", "if_pending.true", "ret_pending"});
  f.Then({"if_pending.false", "files_of", "if_files.false", "ret_files"});
  f.Then({"if_files.true", "f_if200.false", "f_ret"});
  // The clearing stands ahead of the loop, and the false branch of if_on_disk is left unwired, so
  // a file that fails the test adds nothing.
  f.Then({"f_if200.true", "clear", "f_try.body", "each.body", "if_on_disk.true", "add"});
  f.Then({"each.done", "ret_done"});
  f.Then({"f_try.catch", "f_unreadable"});
  f.Then({"try.catch", "unreadable"});
}

// The eight state fields of a transfer, from the outputs of a call of status.
Values Transfer(const std::string& call, const Any& ref) {
  // Copies the state fields as links to the call's outputs, for example size as "←a_status.size".
  // The outputs ok, kind and message are left out, so the flow must deal with them before it
  // returns a transfer.
  Values v = {{"ref", ref}};
  for (std::string_view field : {"name", "size", "ratio", "peers", "rate", "missing", "done", "files"})
    v[std::string(field)] = "←" + call + "." + std::string(field);
  return v;
}

// transfer.add: the magnet's info-hash as the reference, the magnet handed to qBittorrent,
// and the torrent's state at once.
void AddFlow(B& b) {
  b.N("ev_add", "event.transfer_add");
  // The hash is needed before anything is sent: it is the only reference by which the torrent can
  // be found again, so a magnet without one is refused and never reaches qBittorrent.
  b.N("hash", "text.magnet_hash", {}, {{"magnet", "←ev_add.magnet"}});
  b.N("if_hash", "flow.if", {}, {{"condition", "←hash.ok"}});
  b.N("no_hash", "return.refusal", {{"kind", "refused"}}, {{"message", "ce lien magnet n'a pas d'empreinte btih"}});
  b.N("a_add", "function.call", {{"function", "add"}}, {{"form", "←form.text"}});
  b.N("form", "text.format", {{"template", "urls={m}"}}, {{"m", "←magnet_url.text"}});
  // A magnet contains "&" and "=" itself; unencoded, everything after its first "&" would be read
  // as further form fields and not as part of urls.
  b.N("magnet_url", "text.transform", {{"op", "url"}}, {{"text", "←ev_add.magnet"}});
  b.N("if_added", "flow.if", {}, {{"condition", "←a_add.ok"}});
  b.N("a_failed", "return.refusal", {}, {{"kind", "←a_add.kind"}, {"message", "←a_add.message"}});
  // The request function returns ok for any HTTP answer, so an error status must be caught here:
  // 415 becomes a refusal, 200 goes on to the status call.
  b.N("a_400", "number.compare", {{"op", "ge"}}, {{"a", "←a_add.status"}, {"b", 400}});
  b.N("if_a_400", "flow.if", {}, {{"condition", "←a_400.result"}});
  b.N("a_not", "return.refusal", {{"kind", "refused"}}, {{"message", "←a_why.text"}});
  b.N("a_why", "text.format", {{"template", "qBittorrent n'accepte pas ce torrent (HTTP {code})."}},
      {{"code", "←a_code.text"}});
  b.N("a_code", "number.format", {{"style", "plain"}}, {{"number", "←a_add.status"}});
  b.N("a_status", "function.call", {{"function", "status"}}, {{"ref", "←hash.hash"}});
  // By now qBittorrent has taken the magnet, so a status of kind refused, such as a torrent in
  // error, still returns the transfer with its hash and neutral values. Only other failures, such
  // as unavailable, end in a refusal.
  b.N("a_refused", "text.equals", {}, {{"a", "←a_status.kind"}, {"b", "refused"}});
  b.N("a_ok_or_refused", "bool.logic", {{"op", "or"}}, {{"a", "←a_status.ok"}, {"b", "←a_refused.result"}});
  b.N("if_a_status", "flow.if", {}, {{"condition", "←a_ok_or_refused.result"}});
  b.N("a_status_failed", "return.refusal", {}, {{"kind", "←a_status.kind"}, {"message", "←a_status.message"}});
  b.N("a_ret", "return.transfer", {}, Transfer("a_status", "←hash.hash"));
  b.Then({"ev_add", "if_hash.false", "no_hash"});
  b.Then({"if_hash.true", "a_add", "if_added.false", "a_failed"});
  b.Then({"if_added.true", "if_a_400.true", "a_not"});
  b.Then({"if_a_400.false", "a_status", "if_a_status.false", "a_status_failed"});
  b.Then({"if_a_status.true", "a_ret"});
}

// transfer.status: the torrent of the server's reference.
void StatusFlow(B& b) {
  b.N("ev_status", "event.transfer_status");
  b.N("s_status", "function.call", {{"function", "status"}}, {{"ref", "←ev_status.ref"}});
  // Stricter than the add flow: a torrent in error is answered with a refusal here. One that
  // qBittorrent does not know passes, because status reports it with ok and missing both true.
  b.N("if_s_ok", "flow.if", {}, {{"condition", "←s_status.ok"}});
  b.N("s_failed", "return.refusal", {}, {{"kind", "←s_status.kind"}, {"message", "←s_status.message"}});
  b.N("s_ret", "return.transfer", {}, Transfer("s_status", "←ev_status.ref"));
  b.Then({"ev_status", "s_status", "if_s_ok.false", "s_failed"});
  b.Then({"if_s_ok.true", "s_ret"});
}

// The module check: a sign-in.
void CheckFlow(B& b) {
  b.N("ev_check", "event.check");
  // Calls login directly and not through a request function, so the user name and password are
  // tried even while a kept cookie would still work. A success also renews that cookie.
  b.N("c_login", "function.call", {{"function", "login"}});
  b.N("if_c_ok", "flow.if", {}, {{"condition", "←c_login.ok"}});
  b.N("c_ok", "return.check", {{"state", "ok"}});
  // Each failure of login, whether no address, a refusal or no connection, leads to this one
  // state; only the message tells them apart.
  b.N("c_setup", "return.check", {{"state", "setup_needed"}}, {{"message", "←c_login.message"}});
  b.Then({"ev_check", "c_login", "if_c_ok.true", "c_ok"});
  b.Then({"if_c_ok.false", "c_setup"});
}

}  // namespace

build::B QBittorrent() {
  B b;
  // Written by login and read by the request functions. It starts empty, so the first request of a
  // session goes out without a sign-in.
  b.Var("cookie", "text", "session", "");
  // Working list of Status alone, which empties it before filling it.
  b.Var("files", "list<record>", "run", Any::array());
  b.Func("base", {}, {{"url", "text"}, {"set", "bool"}}, Base);
  b.Func("login", {}, {{"ok", "bool"}, {"kind", "text"}, {"message", "text"}}, Login);
  // The empty body argument leaves out the form body and its Content-Type; ref enters the path
  // through the values.
  RequestFunction(b, {"info", {{"ref", "text"}}, "GET", "/api/v2/torrents/info?hashes={ref}", "",
                      {{"ref", "←entry.ref"}}});
  RequestFunction(b, {"files_of", {{"ref", "text"}}, "GET", "/api/v2/torrents/files?hash={ref}", "",
                      {{"ref", "←entry.ref"}}});
  // The body is a link to the function's own input, so the caller must pass a form that is already
  // encoded, as AddFlow does.
  RequestFunction(b, {"add", {{"form", "text"}}, "POST", "/api/v2/torrents/add", "←entry.form", {}});
  b.Func("status", {{"ref", "text"}}, kStatus, Status);
  AddFlow(b);
  StatusFlow(b);
  CheckFlow(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
