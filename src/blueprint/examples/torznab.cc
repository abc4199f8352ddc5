// Torznab: role search over the administrator's own Torznab indexers (the feeds of Jackett or
// Prowlarr, for instance), asked one after the other at the addresses of the setting
// indexers. The items that carry a valid magnet link become results, the best seeded first;
// the indexers that failed are named beside them.
#include <string>
#include <string_view>
#include <utility>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// name_of: the host (and port) of an indexer's address, without a user part; "indexeur" for
// a text that is no address.
void NameOf(B& f) {
  f.N("entry", "function.entry");
  f.N("host", "text.regex", {{"op", "find"}, {"pattern", "^[A-Za-z][A-Za-z0-9+.-]*://(?:[^@/?#]*@)?([^/?#]+)"}},
      {{"text", "←entry.address"}});
  // An address without a scheme, such as "localhost:9117", does not match the pattern and takes
  // the fallback name.
  f.N("name", "value.select", {{"type", "text"}},
      {{"condition", "←host.ok"}, {"if_false", "indexeur"}, {"if_true", "←host.found"}});
  f.N("ret", "function.return", {}, {{"name", "←name.value"}});
  f.Then({"entry", "ret"});
}

// is_magnet: a magnet link with a btih hash, 8192 characters at most.
void IsMagnet(B& f) {
  f.N("entry", "function.entry");
  f.N("start", "text.regex", {{"op", "match"}, {"pattern", R"(^magnet:\?)"}}, {{"text", "←entry.text"}});
  f.N("hash", "text.contains", {}, {{"part", "xt=urn:btih:"}, {"text", "←entry.text"}});
  f.N("len", "text.length", {}, {{"text", "←entry.text"}});
  // The limit is inclusive: 8192 characters pass, 8193 do not. An empty text already fails the
  // prefix test, which lets read pass on empty candidates without a test of its own.
  f.N("short", "number.compare", {{"op", "le"}}, {{"a", "←len.length"}, {"b", 8192}});
  f.N("both", "bool.logic", {{"op", "and"}}, {{"a", "←start.result"}, {"b", "←hash.result"}});
  f.N("all", "bool.logic", {{"op", "and"}}, {{"a", "←both.result"}, {"b", "←short.result"}});
  f.N("ret", "function.return", {}, {{"ok", "←all.result"}});
  f.Then({"entry", "ret"});
}

// answer: an indexer's answer as its XML document; another status than 200, a body that is
// not XML or a Torznab error fails with its reason.
void Answer(B& f) {
  f.N("entry", "function.entry");
  f.N("is200", "number.compare", {{"op", "eq"}}, {{"a", "←entry.status"}, {"b", 200}});
  // The status is tested before anything looks at the document, because the cards that use doc are
  // reached only from the true side. An error page is thus reported by its HTTP code and not as
  // bad XML.
  f.N("if200", "flow.if", {}, {{"condition", "←is200.result"}});
  f.N("code", "number.format", {{"style", "integer"}}, {{"number", "←entry.status"}});
  f.N("http", "text.format", {{"template", "réponse HTTP {code}"}}, {{"code", "←code.text"}});
  f.N("bad", "flow.fail", {}, {{"message", "←http.text"}});
  f.N("doc", "xml.parse", {}, {{"text", "←entry.body"}});
  // A Torznab refusal can come with status 200, its root element being error instead of rss.
  // Finding that element is therefore the test, and its description attribute becomes the message.
  f.N("error", "json.get", {{"path", "error"}}, {{"json", "←doc.json"}});
  f.N("if_error", "flow.if", {}, {{"condition", "←error.ok"}});
  f.N("desc", "json.get", {{"path", "error.@description"}}, {{"json", "←doc.json"}});
  f.N("desc_text", "json.text", {}, {{"json", "←desc.json"}});
  f.N("refusal", "text.format", {{"template", "refus : {why}"}}, {{"why", "←desc_text.text"}});
  f.N("refused", "flow.fail", {}, {{"message", "←refusal.text"}});
  f.N("ret", "function.return", {}, {{"doc", "←doc.json"}});
  // Both failures end in flow.fail, so callers must run this function inside a flow.try, as the
  // search and the check do. Only the path through both tests returns a document.
  f.Then({"entry", "if200.false", "bad"});
  f.Then({"if200.true", "if_error.true", "refused"});
  f.Then({"if_error.false", "ret"});
}

// read: the result records of one answer: for each item, the first valid magnet link of its
// magneturl attribute, link, guid and enclosure, its size and its seeders.
void Read(B& f) {
  f.N("entry", "function.entry");
  // The variable out lasts for the whole run, and read is called once per indexer. Without this
  // reset, the second call would return the first indexer's items again along with its own.
  f.N("clear", "var.set", {{"name", "out"}}, {{"value", "←none.list"}});
  f.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←items.list"}});
  f.N("items", "json.items", {}, {{"json", "←items_json.json"}});
  f.N("items_json", "json.get", {{"path", "rss.channel.item"}}, {{"json", "←entry.doc"}});
  // Each pair is a card id and the path it reads within the item. The ids are referred to by name
  // below, as in "size_t.text", so renaming one means changing those references too.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"title", "title"}, {"size_t", "size"}, {"len_t", "enclosure.@length"},
      {"enc_url", "enclosure.@url"}, {"link", "link"}, {"guid", "guid"}};
  for (const auto& [id, path] : fields) JSONField(f, std::string(id), path, "each.item");
  f.N("size_n", "number.parse", {}, {{"text", "←size_t.text"}});
  f.N("len_n", "number.parse", {}, {{"text", "←len_t.text"}});
  // The variables size, magnet and seeders are shared by all items, so each is set anew before the
  // attributes are read. Otherwise an item without a seeders attribute would keep the count of the
  // item before it.
  f.N("set_size", "var.set", {{"name", "size"}}, {{"value", "←base_size.value"}});
  f.N("set_magnet", "var.set", {{"name", "magnet"}}, {{"value", ""}});
  f.N("set_seeders", "var.set", {{"name", "seeders"}}, {{"value", 0}});
  // The item's size element wins unless it is 0, and then the enclosure length is used: a size of
  // 0 with a length of 1500 gives 1500.
  f.N("base_size", "value.select", {{"type", "number"}},
      {{"condition", "←has_size.result"}, {"if_false", "←len_n.number"}, {"if_true", "←size_n.number"}});
  f.N("has_size", "number.compare", {{"op", "ne"}}, {{"a", "←size_n.number"}, {"b", 0}});
  f.N("attr", "flow.for_each", {{"type", "json"}}, {{"list", "←attrs.list"}});
  f.N("attrs", "json.items", {}, {{"json", "←attrs_j.json"}});
  f.N("attrs_j", "json.get", {{"path", "attr"}}, {{"json", "←each.item"}});
  // The outputs are numbered by position in this array: case_1 is magneturl, case_2 seeders,
  // case_3 size. Reordering the names means rewiring the chains below. Attributes with other names
  // lead to no step.
  f.N("which", "flow.switch", {{"cases", Any::array({"magneturl", "seeders", "size"})}}, {{"value", "←name.text"}});
  JSONField(f, "name", "@name", "attr.item");
  JSONField(f, "value", "@value", "attr.item");
  f.N("value_n", "number.parse", {}, {{"text", "←value.text"}});
  f.N("a_magnet", "var.set", {{"name", "magnet"}}, {{"value", "←value.text"}});
  f.N("a_seeders", "var.set", {{"name", "seeders"}}, {{"value", "←value_n.number"}});
  // The size attribute is the last resort, used only while size is still 0. With no size from the
  // item or its enclosure, an attribute of 700 sets 700, and a later size attribute is then
  // ignored.
  f.N("if_no_size", "flow.if", {}, {{"condition", "←no_size.result"}});
  f.N("no_size", "number.compare", {{"op", "eq"}}, {{"a", "←cur_size.value"}, {"b", 0}});
  f.N("cur_size", "var.get", {{"name", "size"}});
  f.N("a_size", "var.set", {{"name", "size"}}, {{"value", "←value_n.number"}});
  // The candidates from the last to the first: each choice falls back on the one after it.
  struct Candidate {
    std::string id, text, fallback;
  };
  // The final choice is p1. If magneturl is empty, link is a web address and guid is a valid
  // magnet, then p3 takes guid, p2 falls back on p3 and p1 on p2, so p1 holds the guid. When none
  // is valid, the empty text of p4 travels up the same way.
  const Candidate candidates[] = {
      {"p4", "enc_url.text", ""}, {"p3", "guid.text", "p4.value"}, {"p2", "link.text", "p3.value"},
      {"p1", "magnet.value", "p2.value"}};
  for (const Candidate& c : candidates)
    f.N(c.id + "_ok", "function.call", {{"function", "is_magnet"}}, {{"text", "←" + c.text}});
  for (const Candidate& c : candidates) {
    f.N(c.id, "value.select", {{"type", "text"}},
        {{"condition", "←" + c.id + "_ok.ok"},
         {"if_false", c.fallback.empty() ? Any("") : Any("←" + c.fallback)},
         {"if_true", "←" + c.text}});
  }
  f.N("magnet", "var.get", {{"name", "magnet"}});
  // At this point p1 is either a valid link or the empty text, so the same test tells the two
  // apart, and an item without a magnet adds no record.
  f.N("valid", "function.call", {{"function", "is_magnet"}}, {{"text", "←p1.value"}});
  f.N("if_valid", "flow.if", {}, {{"condition", "←valid.ok"}});
  f.N("keep", "var.set", {{"name", "out"}}, {{"value", "←more.list"}});
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←result.record"}, {"list", "←out.value"}});
  f.N("out", "var.get", {{"name", "out"}});
  // The field names matter beyond this function: the search removes duplicates by magnet and sorts
  // by seeders.
  f.N("result", "record.make", {{"fields", Any::array({"title", "size", "seeders", "magnet", "source"})}},
      {{"magnet", "←p1.value"},
       {"seeders", "←seeders.value"},
       {"size", "←size.value"},
       {"source", "←entry.source"},
       {"title", "←title.text"}});
  f.N("size", "var.get", {{"name", "size"}});
  f.N("seeders", "var.get", {{"name", "seeders"}});
  f.N("ret", "function.return", {}, {{"results", "←out.value"}});
  f.Then({"entry", "clear", "each.body", "set_size", "set_magnet", "set_seeders", "attr.body", "which.case_1",
          "a_magnet"});
  f.Then({"which.case_2", "a_seeders"});
  f.Then({"which.case_3", "if_no_size.true", "a_size"});
  // The choice of a link waits for attr.done, since magnet, seeders and size have their final
  // values only once all attributes were read. The four checks run before valid because p1 depends
  // on their results.
  f.Then({"attr.done", "p4_ok", "p3_ok", "p2_ok", "p1_ok", "valid", "if_valid.true", "keep"});
  f.Then({"each.done", "ret"});
}

// The request of an indexer: the address of the setting that the loop is on, the path and
// the key as the parameter apikey when it is set.
Values IndexerValues(const std::string& item) { return {{"address", "←" + item}, {"param_1", "←key.value"}}; }
// The search and the check share this configuration and differ only in the query. The name apikey
// goes with param_1 in IndexerValues, so the two must change together.
Values IndexerConfig(std::string_view path) {
  return {{"method", "GET"}, {"path", path}, {"secret_params", Any::array({"apikey"})}, {"setting", "indexers"}};
}

// The main unit: the cards both flows read, the search and the check.
void Flows(B& b) {
  b.N("indexers", "settings.get", {{"key", "indexers"}});
  b.N("key", "settings.get", {{"key", "api_key"}});
  // Addresses are separated by any white space, so spaces and line breaks both work. An empty
  // setting gives an empty list: the search then returns no results, while the check asks for
  // setup.
  b.N("addresses", "text.regex", {{"op", "find_all"}, {"pattern", R"(\S+)"}}, {{"text", "←indexers.value"}});

  b.N("ev_search", "event.search");
  b.N("each", "flow.for_each", {{"type", "text"}}, {{"list", "←addresses.list"}});
  // The name is worked out before the try, so that it is at hand on the catch side when the
  // request fails.
  b.N("name", "function.call", {{"function", "name_of"}}, {{"address", "←each.item"}});
  // The try sits inside the loop, so one failing indexer is added to failed and the next is still
  // asked. Since keep is the last step of the body, a failed indexer adds nothing to found.
  b.N("try", "flow.try");
  Values ask = IndexerValues("each.item");
  ask["q"] = "←ev_search.query";
  b.N("ask", "http.request", IndexerConfig("?t=search&q={q}"), ask);
  b.N("answer", "function.call", {{"function", "answer"}}, {{"body", "←ask.body"}, {"status", "←ask.status"}});
  b.N("read", "function.call", {{"function", "read"}}, {{"doc", "←answer.doc"}, {"source", "←name.name"}});
  b.N("found", "var.get", {{"name", "found"}});
  b.N("all", "list.concat", {{"type", "record"}}, {{"a", "←found.value"}, {"b", "←read.results"}});
  b.N("keep", "var.set", {{"name", "found"}}, {{"value", "←all.list"}});
  b.N("failed", "var.get", {{"name", "failed"}});
  b.N("more_failed", "list.append", {{"type", "text"}}, {{"item", "←name.name"}, {"list", "←failed.value"}});
  b.N("keep_failed", "var.set", {{"name", "failed"}}, {{"value", "←more_failed.list"}});
  // Duplicates go before the sort and the cut, so that one link offered by several indexers does
  // not take up several of the 100 places. The cut must follow the sort to keep the best seeded.
  b.N("unique", "list.unique", {{"field", "magnet"}, {"type", "record"}}, {{"list", "←found.value"}});
  b.N("sorted", "list.sort", {{"field", "seeders"}, {"order", "desc"}, {"type", "record"}},
      {{"list", "←unique.list"}});
  b.N("top", "list.slice", {{"type", "record"}}, {{"count", 100}, {"list", "←sorted.list"}, {"start", 0}});
  b.N("ret", "return.results", {}, {{"failed", "←failed.value"}, {"results", "←top.list"}});
  b.Then({"ev_search", "each.body", "name", "try.body", "ask", "answer", "read", "keep"});
  b.Then({"try.catch", "keep_failed"});
  b.Then({"each.done", "ret"});

  b.N("ev_check", "event.check");
  b.N("none", "value.is_empty", {}, {{"value", "←addresses.list"}});
  b.N("if_none", "flow.if", {}, {{"condition", "←none.result"}});
  b.N("setup", "return.check", {{"state", "setup_needed"}}, {{"message", "Aucun indexeur ajouté."}});
  b.N("c_each", "flow.for_each", {{"type", "text"}}, {{"list", "←addresses.list"}});
  b.N("c_try", "flow.try");
  // The check asks for the capabilities instead of searching. The returned document is not read;
  // what counts is that answer accepts it.
  b.N("caps", "http.request", IndexerConfig("?t=caps"), IndexerValues("c_each.item"));
  b.N("c_answer", "function.call", {{"function", "answer"}}, {{"body", "←caps.body"}, {"status", "←caps.status"}});
  b.N("c_name", "function.call", {{"function", "name_of"}}, {{"address", "←c_each.item"}});
  b.N("c_why", "text.format", {{"template", "{name} : {error}"}}, {{"error", "←c_try.error"}, {"name", "←c_name.name"}});
  // The check stops at the first indexer that fails and reports its name and error. The state ok
  // hangs on c_each.done, so it is given only after every address has answered.
  b.N("c_down", "return.check", {{"state", "setup_needed"}}, {{"message", "←c_why.text"}});
  b.N("c_ok", "return.check", {{"state", "ok"}});
  b.Then({"ev_check", "if_none.true", "setup"});
  b.Then({"if_none.false", "c_each.body", "c_try.body", "caps", "c_answer"});
  b.Then({"c_try.catch", "c_name", "c_down"});
  b.Then({"c_each.done", "c_ok"});
}

}  // namespace

build::B Torznab() {
  B b;
  // These variables live for the whole run and are shared by the functions and the flows. The
  // search gathers into found and failed over all indexers, while the other four are working
  // values that read resets itself.
  b.Var("found", "list<record>", "run", Any::array());
  b.Var("failed", "list<text>", "run", Any::array());
  b.Var("out", "list<record>", "run", Any::array());
  b.Var("magnet", "text", "run", "");
  b.Var("seeders", "number", "run", 0);
  b.Var("size", "number", "run", 0);
  // The names given here are the ones function.call uses, and the inputs and outputs must match
  // the entry references and return values inside each function.
  b.Func("name_of", {{"address", "text"}}, {{"name", "text"}}, NameOf);
  b.Func("is_magnet", {{"text", "text"}}, {{"ok", "bool"}}, IsMagnet);
  b.Func("answer", {{"status", "number"}, {"body", "text"}}, {{"doc", "json"}}, Answer);
  b.Func("read", {{"doc", "json"}, {"source", "text"}}, {{"results", "list<record>"}}, Read);
  Flows(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
