// Mega-Debrid: role debrid through the administrator's premium Mega-Debrid account. The
// account is linked by its login and password (the session token Mega-Debrid gives goes to
// the server, which keeps it sealed), hoster links become direct links, magnets are handed
// over and followed until Mega-Debrid offers the file. The graph keeps nothing itself.
#include <string>
#include <string_view>
#include <utility>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// A failure return of decode: its kind and message, the empty document.
Values Failure(const Any& kind, const Any& message) {
  return {{"doc", Any::object()}, {"kind", kind}, {"message", message}, {"ok", false}};
}

// decode: one answer of Mega-Debrid's API as success with its document, or as the refusal
// its status or its own words call for.
void Decode(B& f) {
  f.N("entry", "function.entry");
  f.N("is5xx", "number.compare", {{"op", "ge"}}, {{"a", "←entry.status"}, {"b", 500}});
  f.N("if5xx", "flow.if", {}, {{"condition", "←is5xx.result"}});
  f.N("code", "number.format", {{"style", "plain"}}, {{"number", "←entry.status"}});
  f.N("down", "text.format", {{"template", "Mega-Debrid ne répond pas (HTTP {code})"}}, {{"code", "←code.text"}});
  f.N("ret_down", "function.return", {}, Failure("unavailable", "←down.text"));
  f.N("try", "flow.try");
  f.N("doc", "json.parse", {}, {{"text", "←entry.body"}});
  JSONField(f, "rc", "response_code", "doc.json");
  f.N("is_ok", "text.equals", {}, {{"a", "←rc.text"}, {"b", "ok"}});
  f.N("if_ok", "flow.if", {}, {{"condition", "←is_ok.result"}});
  f.N("ret_ok", "function.return", {}, {{"doc", "←doc.json"}, {"kind", ""}, {"message", ""}, {"ok", true}});
  f.N("ret_unreadable", "function.return", {}, Failure("unavailable", "réponse illisible de Mega-Debrid"));
  f.N("rt_j", "json.get", {{"path", "response_text"}}, {{"json", "←doc.json"}});
  f.N("rt_raw", "json.text", {}, {{"json", "←rt_j.json"}});
  f.N("rt", "text.transform", {{"op", "trim"}}, {{"text", "←rt_raw.text"}});
  f.N("rt_empty", "value.is_empty", {}, {{"value", "←rt.text"}});
  f.N("text", "value.select", {{"type", "text"}},
      {{"condition", "←rt_empty.result"}, {"if_false", "←rt.text"}, {"if_true", "←rc.text"}});
  f.N("both", "text.format", {{"template", "{t} {c}"}}, {{"c", "←rc.text"}, {"t", "←text.value"}});
  f.N("lower", "text.transform", {{"op", "lower"}}, {{"text", "←both.text"}});
  auto says = [&](const std::string& id, std::string_view part) {
    f.N(id, "text.contains", {}, {{"part", part}, {"text", "←lower.text"}});
  };
  says("says_token", "token");
  says("says_login", "login");
  says("says_password", "password");
  f.N("says_account", "bool.logic", {{"op", "or"}}, {{"a", "←says_login.result"}, {"b", "←says_password.result"}});
  says("says_vip", "vip");
  says("says_premium", "premium");
  f.N("says_paid", "bool.logic", {{"op", "or"}}, {{"a", "←says_vip.result"}, {"b", "←says_premium.result"}});
  f.N("if_token", "flow.if", {}, {{"condition", "←says_token.result"}});
  f.N("if_account", "flow.if", {}, {{"condition", "←says_account.result"}});
  f.N("if_paid", "flow.if", {}, {{"condition", "←says_paid.result"}});
  f.N("ret_token", "function.return", {}, Failure("token_expired", "Session Mega-Debrid expirée : reliez le compte."));
  f.N("ret_account", "function.return", {},
      Failure("bad_credentials", "Identifiant ou mot de passe Mega-Debrid refusé."));
  f.N("ret_paid", "function.return", {}, Failure("not_premium", "Ce compte Mega-Debrid n’est pas premium."));
  f.N("short", "text.slice", {}, {{"count", 200}, {"start", 0}, {"text", "←text.value"}});
  f.N("other", "text.format", {{"template", "Mega-Debrid : {t}"}}, {{"t", "←short.text"}});
  f.N("ret_other", "function.return", {}, Failure("refused", "←other.text"));
  f.Then({"entry", "if5xx.true", "ret_down"});
  f.Then({"if5xx.false", "try.body", "if_ok.true", "ret_ok"});
  f.Then({"if_ok.false", "if_token.true", "ret_token"});
  f.Then({"if_token.false", "if_account.true", "ret_account"});
  f.Then({"if_account.false", "if_paid.true", "ret_paid"});
  f.Then({"if_paid.false", "ret_other"});
  f.Then({"try.catch", "ret_unreadable"});
}

// number: a JSON number or a numeric text as its value; anything else 0.
void Number(B& f) {
  f.N("entry", "function.entry");
  f.N("text", "json.text", {}, {{"json", "←entry.value"}});
  f.N("n", "number.parse", {}, {{"text", "←text.text"}});
  f.N("ret", "function.return", {}, {{"n", "←n.number"}});
  f.Then({"entry", "ret"});
}

// The address of one action of the API.
std::string API(std::string_view query) {
  return "https://" + std::string(kMegaDebridHost) + "/api.php?" + std::string(query);
}

// The frame of a flow, with one letter as the first of its ids: the try around the request
// (the card id of the request is made by the caller, between the try and the decode call),
// the decode call and its success test, the decoded refusal and the outage refusal.
struct Frame {
  std::string p;  // "c", "u", "s" or "t"
  std::string ask() const { return p + "_ask"; }
  std::string decode() const { return p + "_decode"; }
};

void Try(B& b, const Frame& fr) { b.N(fr.p + "_try", "flow.try"); }
void Decoded(B& b, const Frame& fr) {
  b.N(fr.decode(), "function.call", {{"function", "decode"}},
      {{"body", "←" + fr.ask() + ".body"}, {"status", "←" + fr.ask() + ".status"}});
  b.N("if_" + fr.p + "_ok", "flow.if", {}, {{"condition", "←" + fr.decode() + ".ok"}});
  b.N(fr.p + "_refused", "return.refusal", {},
      {{"kind", "←" + fr.decode() + ".kind"}, {"message", "←" + fr.decode() + ".message"}});
}
void Outage(B& b, const Frame& fr) {
  b.N(fr.p + "_down_why", "text.format", {{"template", "Mega-Debrid injoignable : {e}"}},
      {{"e", "←" + fr.p + "_try.error"}});
  b.N(fr.p + "_down", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←" + fr.p + "_down_why.text"}});
}
// The execution links of the frame from the event to the success test, and of the catch.
void FrameLinks(B& b, const Frame& fr, const std::string& event) {
  b.Then({event, fr.p + "_try.body", fr.ask(), fr.decode(), "if_" + fr.p + "_ok.false", fr.p + "_refused"});
  b.Then({fr.p + "_try.catch", fr.p + "_down"});
}
// A form POST of the API with the token as its secret parameter.
void Post(B& b, const Frame& fr, std::string_view action, const std::string& token, const std::string& form) {
  b.N(fr.ask(), "http.request",
      {{"headers", Any::array({"Content-Type"})},
       {"method", "POST"},
       {"secret_params", Any::array({"token"})},
       {"url", API("action=" + std::string(action))}},
      {{"body", "←" + form + ".text"}, {"header_1", "application/x-www-form-urlencoded"}, {"param_1", "←" + token}});
}

// debrid.connect: the account's token, its name and the end of its premium period when known;
// a period already over is refused.
void ConnectFlow(B& b) {
  const Frame fr{"c"};
  b.N("ev_connect", "event.debrid_connect");
  Try(b, fr);
  b.N(fr.ask(), "http.request",
      {{"method", "GET"},
       {"secret_params", Any::array({"password"})},
       {"url", API("action=connectUser&login={login}")}},
      {{"login", "←ev_connect.login"}, {"param_1", "←ev_connect.password"}});
  Decoded(b, fr);
  JSONField(b, "token", "token", "c_decode.doc");
  b.N("no_token", "value.is_empty", {}, {{"value", "←token.text"}});
  b.N("if_no_token", "flow.if", {}, {{"condition", "←no_token.result"}});
  b.N("c_no_token", "return.refusal", {{"kind", "unavailable"}}, {{"message", "Mega-Debrid n’a pas donné de jeton"}});
  b.N("vip_j", "json.get", {{"path", "vip_end"}}, {{"json", "←c_decode.doc"}});
  b.N("vip", "function.call", {{"function", "number"}}, {{"value", "←vip_j.json"}});
  b.N("has_vip", "number.compare", {{"op", "gt"}}, {{"a", "←vip.n"}, {"b", 0}});
  b.N("if_vip", "flow.if", {}, {{"condition", "←has_vip.result"}});
  b.N("now", "date.now");
  b.N("now_s", "convert.to", {{"to", "number"}}, {{"value", "←now.date"}});
  b.N("ended", "number.compare", {{"op", "lt"}}, {{"a", "←vip.n"}, {"b", "←now_s.value"}});
  b.N("if_ended", "flow.if", {}, {{"condition", "←ended.result"}});
  b.N("c_ended", "return.refusal", {{"kind", "not_premium"}},
      {{"message", "L’abonnement premium de ce compte Mega-Debrid a expiré."}});
  b.N("until", "convert.to", {{"to", "date"}}, {{"value", "←vip.n"}});
  b.N("c_account", "return.debrid_account", {},
      {{"name", "←ev_connect.login"}, {"premium_until", "←until.value"}, {"token", "←token.text"}});
  b.N("c_account_plain", "return.debrid_account", {}, {{"name", "←ev_connect.login"}, {"token", "←token.text"}});
  Outage(b, fr);
  FrameLinks(b, fr, "ev_connect");
  b.Then({"if_c_ok.true", "vip", "if_no_token.true", "c_no_token"});
  b.Then({"if_no_token.false", "if_vip.false", "c_account_plain"});
  b.Then({"if_vip.true", "if_ended.true", "c_ended"});
  b.Then({"if_ended.false", "c_account"});
}

// debrid.unlock: a hoster's link as the direct link Mega-Debrid gives.
void UnlockFlow(B& b) {
  const Frame fr{"u"};
  b.N("ev_unlock", "event.debrid_unlock");
  b.N("u_link", "text.transform", {{"op", "url"}}, {{"text", "←ev_unlock.link"}});
  b.N("u_form", "text.format", {{"template", "link={l}"}}, {{"l", "←u_link.text"}});
  Try(b, fr);
  Post(b, fr, "getLink", "ev_unlock.token", "u_form");
  Decoded(b, fr);
  b.N("direct_j", "json.get", {{"path", "debridLink"}}, {{"json", "←u_decode.doc"}});
  b.N("direct_raw", "json.text", {}, {{"json", "←direct_j.json"}});
  b.N("direct_trim", "text.transform", {{"op", "trim"}}, {{"text", "←direct_raw.text"}});
  b.N("direct", "text.regex", {{"op", "replace"}, {"pattern", R"(^"+|"+$)"}},
      {{"replacement", ""}, {"text", "←direct_trim.text"}});
  b.N("is_web", "text.regex", {{"op", "match"}, {"pattern", R"(^https?://[^/?#@\s]+)"}}, {{"text", "←direct.text"}});
  b.N("if_web", "flow.if", {}, {{"condition", "←is_web.result"}});
  b.N("u_no_link", "return.refusal", {{"kind", "refused"}},
      {{"message", "Mega-Debrid n’a pas renvoyé de lien direct"}});
  b.N("u_ret", "return.debrid_link", {}, {{"link", "←direct.text"}});
  Outage(b, fr);
  FrameLinks(b, fr, "ev_unlock");
  b.Then({"if_u_ok.true", "if_web.true", "u_ret"});
  b.Then({"if_web.false", "u_no_link"});
}

// debrid.submit: a magnet handed to Mega-Debrid; its hash is the torrent's reference.
void SubmitFlow(B& b) {
  const Frame fr{"s"};
  b.N("ev_submit", "event.debrid_submit");
  b.N("s_magnet", "text.transform", {{"op", "url"}}, {{"text", "←ev_submit.magnet"}});
  b.N("s_form", "text.format", {{"template", "magnet={m}"}}, {{"m", "←s_magnet.text"}});
  Try(b, fr);
  Post(b, fr, "uploadTorrent", "ev_submit.token", "s_form");
  Decoded(b, fr);
  JSONField(b, "new_hash", "newTorrent.hash", "s_decode.doc");
  b.N("no_hash", "value.is_empty", {}, {{"value", "←new_hash.text"}});
  b.N("if_no_hash", "flow.if", {}, {{"condition", "←no_hash.result"}});
  b.N("s_not", "return.refusal", {{"kind", "refused"}}, {{"message", "Mega-Debrid n’a pas accepté ce torrent"}});
  JSONField(b, "new_name", "newTorrent.name", "s_decode.doc");
  b.N("new_size_j", "json.get", {{"path", "newTorrent.size"}}, {{"json", "←s_decode.doc"}});
  b.N("new_size", "function.call", {{"function", "number"}}, {{"value", "←new_size_j.json"}});
  b.N("s_ret", "return.debrid_torrent", {},
      {{"name", "←new_name.text"}, {"ref", "←new_hash.text"}, {"size", "←new_size.n"}});
  Outage(b, fr);
  FrameLinks(b, fr, "ev_submit");
  b.Then({"if_s_ok.true", "new_size", "if_no_hash.true", "s_not"});
  b.Then({"if_no_hash.false", "s_ret"});
}

// debrid.torrent: how the torrent stands, with the direct link once it is ready.
void FollowFlow(B& b) {
  const Frame fr{"t"};
  b.N("ev_torrent", "event.debrid_torrent");
  b.N("t_hash", "text.transform", {{"op", "url"}}, {{"text", "←ev_torrent.ref"}});
  b.N("t_form", "text.format", {{"template", "hash={h}"}}, {{"h", "←t_hash.text"}});
  Try(b, fr);
  Post(b, fr, "getTorrent", "ev_torrent.token", "t_form");
  Decoded(b, fr);
  JSONField(b, "t_name", "status.name", "t_decode.doc");
  const std::pair<std::string_view, std::string_view> numbers[] = {
      {"t_size", "size"}, {"t_progress", "progress"}, {"t_speed", "speed"}, {"t_peers", "peers"}};
  for (const auto& [id, field] : numbers) {
    const std::string n(id);
    b.N(n + "_j", "json.get", {{"path", "status." + std::string(field)}}, {{"json", "←t_decode.doc"}});
    b.N(n, "function.call", {{"function", "number"}}, {{"value", "←" + n + "_j.json"}});
  }
  b.N("over_one", "number.compare", {{"op", "gt"}}, {{"a", "←t_progress.n"}, {"b", 1}});
  b.N("hundredth", "number.math", {{"op", "div"}}, {{"a", "←t_progress.n"}, {"b", 100}});
  b.N("ratio", "value.select", {{"type", "number"}},
      {{"condition", "←over_one.result"}, {"if_false", "←t_progress.n"}, {"if_true", "←hundredth.result"}});
  b.N("t_link_j", "json.get", {{"path", "status.ub_link"}}, {{"json", "←t_decode.doc"}});
  b.N("t_link_raw", "json.text", {}, {{"json", "←t_link_j.json"}});
  b.N("t_link", "text.transform", {{"op", "trim"}}, {{"text", "←t_link_raw.text"}});
  b.N("ready", "text.regex", {{"op", "match"}, {"pattern", "^https?://"}}, {{"text", "←t_link.text"}});
  b.N("if_ready", "flow.if", {}, {{"condition", "←ready.result"}});
  const Values shown = {
      {"name", "←t_name.text"}, {"peers", "←t_peers.n"}, {"rate", "←t_speed.n"}, {"size", "←t_size.n"}};
  Values ready = shown;
  ready["ratio"] = 1;
  ready["link"] = "←t_link.text";
  b.N("t_ready", "return.debrid_torrent", {}, ready);
  Values going = shown;
  going["ratio"] = "←ratio.value";
  b.N("t_going", "return.debrid_torrent", {}, going);
  Outage(b, fr);
  FrameLinks(b, fr, "ev_torrent");
  b.Then({"if_t_ok.true", "t_size", "t_progress", "t_speed", "t_peers", "if_ready.true", "t_ready"});
  b.Then({"if_ready.false", "t_going"});
}

}  // namespace

build::B MegaDebrid() {
  B b;
  b.Func("decode", {{"status", "number"}, {"body", "text"}},
         {{"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"doc", "json"}}, Decode);
  b.Func("number", {{"value", "json"}}, {{"n", "number"}}, Number);
  ConnectFlow(b);
  UnlockFlow(b);
  SubmitFlow(b);
  FollowFlow(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
