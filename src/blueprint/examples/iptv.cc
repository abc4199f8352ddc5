// Listes IPTV: the channels of one M3U playlist whose address the administrator gives, with
// the guide the playlist names (or another one), optionally kept to some groups of channels.
// Nothing is kept between runs: every channel list and every check reads the playlist anew.
#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

// read: fetches and reads the playlist. A status other than 200, or a request or a reading
// that fails, comes back as ok false with the French message; never as a failed run.
void ReadPlaylist(build::B& b) {
  b.N("entry", "function.entry");
  b.N("try", "flow.try");
  b.N("get", "http.request", {{"headers", build::Any::array({"Accept"})}, {"method", "GET"}, {"setting", "playlist"}},
      {{"header_1", "*/*"}});
  b.N("is200", "number.compare", {{"op", "eq"}}, {{"a", "←get.status"}, {"b", 200}});
  b.N("if200", "flow.if", {}, {{"condition", "←is200.result"}});
  b.N("code", "number.format", {{"style", "plain"}}, {{"number", "←get.status"}});
  b.N("why", "text.format", {{"template", "la liste M3U répond HTTP {c}"}}, {{"c", "←code.text"}});
  b.N("ret_http", "function.return", {},
      {{"channels", build::Any::array()}, {"guide_url", ""}, {"message", "←why.text"}, {"ok", false}});
  b.N("parse", "m3u.parse", {}, {{"text", "←get.body"}});
  b.N("ret_ok", "function.return", {},
      {{"channels", "←parse.channels"}, {"guide_url", "←parse.guide_url"}, {"message", ""}, {"ok", true}});
  b.N("down", "text.format", {{"template", "la liste M3U ne répond pas : {e}"}}, {{"e", "←try.error"}});
  b.N("ret_down", "function.return", {},
      {{"channels", build::Any::array()}, {"guide_url", ""}, {"message", "←down.text"}, {"ok", false}});
  b.Then({"entry", "try.body", "get", "if200.false", "ret_http"});
  b.Then({"if200.true", "ret_ok"});
  b.Then({"try.catch", "ret_down"});
}

}  // namespace

build::B IPTV() {
  build::B b;
  b.Var("kept", "list<record>", "run", build::Any::array());
  b.Func("read", {}, {{"ok", "bool"}, {"message", "text"}, {"channels", "list<record>"}, {"guide_url", "text"}},
         ReadPlaylist);

  // The channel list. The wanted groups are the setting's pieces between commas, trimmed and
  // in lower case, the empty ones dropped; a channel is kept when its group in lower case
  // (untrimmed) is one of them. No wanted group keeps every channel.
  b.N("ev", "event.tv_channels");
  b.N("read", "function.call", {{"function", "read"}});
  b.N("if_read", "flow.if", {}, {{"condition", "←read.ok"}});
  b.N("failed", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←read.message"}});
  b.N("groups_set", "settings.get", {{"key", "groups"}});
  b.N("groups_all", "text.split", {}, {{"separator", ","}, {"text", "←groups_set.value"}});
  b.Var("trimmed", "list<text>", "run", build::Any::array());
  b.N("groups", "list.filter", {{"op", "not_empty"}, {"type", "text"}}, {{"list", "←groups_trimmed.value"}});
  b.N("groups_trimmed", "var.get", {{"name", "trimmed"}});
  b.N("t_each", "flow.for_each", {{"type", "text"}}, {{"list", "←groups_all.list"}});
  b.N("t_one", "text.transform", {{"op", "trim"}}, {{"text", "←t_each.item"}});
  b.N("t_lower", "text.transform", {{"op", "lower"}}, {{"text", "←t_one.text"}});
  b.N("t_so_far", "var.get", {{"name", "trimmed"}});
  b.N("t_more", "list.append", {{"type", "text"}}, {{"item", "←t_lower.text"}, {"list", "←t_so_far.value"}});
  b.N("t_add", "var.set", {{"name", "trimmed"}}, {{"value", "←t_more.list"}});
  b.N("all", "value.is_empty", {}, {{"value", "←groups.list"}});
  b.N("if_all", "flow.if", {}, {{"condition", "←all.result"}});
  b.N("each", "flow.for_each", {{"type", "record"}}, {{"list", "←read.channels"}});
  b.N("group", "record.get", {{"field", "group"}, {"type", "text"}}, {{"record", "←each.item"}});
  b.N("group_lower", "text.transform", {{"op", "lower"}}, {{"text", "←group.value"}});
  b.N("wanted", "list.contains", {{"type", "text"}}, {{"list", "←groups.list"}, {"value", "←group_lower.text"}});
  b.N("if_wanted", "flow.if", {}, {{"condition", "←wanted.result"}});
  b.N("so_far", "var.get", {{"name", "kept"}});
  b.N("more", "list.append", {{"type", "record"}}, {{"item", "←each.item"}, {"list", "←so_far.value"}});
  b.N("add", "var.set", {{"name", "kept"}}, {{"value", "←more.list"}});
  b.N("kept", "var.get", {{"name", "kept"}});
  // The guide: the setting trimmed when it says something, else the playlist's own.
  b.N("guide_set", "settings.get", {{"key", "guide"}});
  b.N("guide_trim", "text.transform", {{"op", "trim"}}, {{"text", "←guide_set.value"}});
  b.N("guide_none", "value.is_empty", {}, {{"value", "←guide_trim.text"}});
  b.N("guide", "value.select", {{"type", "text"}},
      {{"condition", "←guide_none.result"}, {"if_false", "←guide_trim.text"}, {"if_true", "←read.guide_url"}});
  b.N("ret_all", "return.tv_channels", {}, {{"channels", "←read.channels"}, {"guide_url", "←guide.value"}});
  b.N("ret_some", "return.tv_channels", {}, {{"channels", "←kept.value"}, {"guide_url", "←guide.value"}});
  b.Then({"ev", "read", "if_read.false", "failed"});
  b.Then({"if_read.true", "t_each.body", "t_add"});
  b.Then({"t_each.done", "if_all.true", "ret_all"});
  b.Then({"if_all.false", "each.body", "if_wanted.true", "add"});
  b.Then({"each.done", "ret_some"});

  // The check: the playlist answers and holds at least one readable channel.
  b.N("ev_check", "event.check");
  b.N("c_read", "function.call", {{"function", "read"}});
  b.N("if_c", "flow.if", {}, {{"condition", "←c_read.ok"}});
  b.N("c_bad", "return.check", {{"state", "setup_needed"}}, {{"message", "←c_read.message"}});
  b.N("c_none", "value.is_empty", {}, {{"value", "←c_read.channels"}});
  b.N("if_c_none", "flow.if", {}, {{"condition", "←c_none.result"}});
  b.N("c_empty", "return.check", {{"state", "setup_needed"}},
      {{"message", "la liste ne contient aucune chaîne lisible (flux http ou https)"}});
  b.N("c_ok", "return.check", {{"state", "ok"}});
  b.Then({"ev_check", "c_read", "if_c.false", "c_bad"});
  b.Then({"if_c.true", "if_c_none.true", "c_empty"});
  b.Then({"if_c_none.false", "c_ok"});
  return b;
}

}  // namespace quillmere::blueprint::examples
