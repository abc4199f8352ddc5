// Flux RSS à l'accueil: the latest entries of one RSS or Atom feed as a row of wide cards on
// the home screen and as a page of the navigation titled by the feed, with a reload button.
// Every showing reads the feed anew; nothing is kept.
#include "blueprint/examples/examples.h"
#include "blueprint/examples/widgets.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;

// fetch_feed: the feed's title and its first `count` entries; fails, in the run's
// language, when the feed answers outside 200 to 299 or is not a feed.
void FetchFeed(B& b) {
  b.N("entry", "function.entry");
  b.N("get", "http.request",
      {{"headers", Any::array({"Accept"})}, {"method", "GET"}, {"setting", "feed_url"}},
      {{"header_1", "application/rss+xml, application/atom+xml, application/xml;q=0.9, */*;q=0.1"}});
  b.N("if_ok", "flow.if", {}, {{"condition", "←get.ok"}});
  b.N("status", "number.format", {{"style", "integer"}}, {{"number", "←get.status"}});
  b.N("why", "text.format", {{"template", B::T("le flux répond {status}", "the feed answers {status}")}},
      {{"status", "←status.text"}});
  b.N("fail", "flow.fail", {}, {{"message", "←why.text"}});
  b.N("feed", "rss.parse", {}, {{"text", "←get.body"}});
  b.N("count", "settings.get", {{"key", "count"}});
  b.N("first", "list.slice", {}, {{"count", "←count.value"}, {"list", "←feed.items"}, {"start", 0}});
  b.N("ret", "function.return", {}, {{"items", "←first.list"}, {"title", "←feed.title"}});
  b.Then({"entry", "get", "if_ok.false", "fail"});
  b.Then({"if_ok.true", "ret"});
}

// article: an entry as the screens show it; undated, it is subtitled by the feed's title.
void Article(B& b) {
  b.N("entry", "function.entry");
  for (const char* field : {"id", "title", "summary"})
    b.N(field, "record.get", {{"field", field}, {"type", "text"}}, {{"record", "←entry.item"}});
  b.N("date", "record.get", {{"field", "published"}, {"type", "date"}}, {{"record", "←entry.item"}});
  b.N("day", "date.format", {{"format", "date"}}, {{"date", "←date.value"}});
  b.N("when", "value.select", {}, {{"condition", "←date.ok"}, {"if_false", "←entry.feed"}, {"if_true", "←day.text"}});
  b.N("ret", "function.return", {},
      {{"id", "←id.value"}, {"summary", "←summary.value"}, {"title", "←title.value"}, {"when", "←when.value"}});
  b.Then({"entry", "ret"});
}

// One entry of the loop `each` gathered into `cards`; ids are the prefix and art, rec, more,
// keep.
void Gather(B& b, const std::string& p, const std::string& each, const std::string& load) {
  b.N(p + "art", "function.call", {{"function", "article"}}, {{"feed", "←" + load + ".title"}, {"item", "←" + each + ".item"}});
  b.N(p + "rec", "record.make", {{"fields", Any::array({"id", "title", "when", "summary"})}},
      {{"id", "←" + p + "art.id"},
       {"summary", "←" + p + "art.summary"},
       {"title", "←" + p + "art.title"},
       {"when", "←" + p + "art.when"}});
  b.N(p + "more", "list.append", {}, {{"item", "←" + p + "rec.record"}, {"list", "←cards.value"}});
  b.N(p + "keep", "var.set", {{"name", "cards"}}, {{"value", "←" + p + "more.list"}});
}

Screen RowScreen() {
  Screen s;
  s.values = {{"articles", "list<record>"}};
  s.blocks = {
      Shown(W("cards_1", "cards", {{"shape", "wide"}},
              {Repeated(W("card_1", "card",
                          {{"id", Bind("article.id")},
                           {"title", Bind("article.title")},
                           {"subtitle", Bind("article.when")},
                           {"action", {{"open_surface", "page"}}}}),
                        "articles", "article")}),
            "articles"),
      Shown(W("empty_1", "empty", {{"title", B::T("Aucun article", "No article")}}), "articles", true),
  };
  return s;
}

Screen PageScreen() {
  Screen s;
  s.values = {{"titre", "text"}, {"articles", "list<record>"}};
  s.title = Raw(Bind("titre"));
  s.blocks = {
      W("actions_1", "actions", {},
        {W("button_1", "button",
           {{"label", B::T("Relire", "Reload")}, {"action", {{"invoke", "reload"}}}, {"icon", "refresh-cw"}})}),
      Shown(W("list_1", "list", {},
              {Repeated(W("row_1", "row",
                          {{"id", Bind("article.id")},
                           {"title", Bind("article.title")},
                           {"detail", Bind("article.summary")},
                           {"value", Bind("article.when")}}),
                        "articles", "article")}),
            "articles"),
      Shown(W("empty_1", "empty", {{"title", B::T("Aucun article", "No article")}}), "articles", true),
  };
  return s;
}

}  // namespace

B RSS() {
  B b;
  b.Var("cards", "list<record>", "run", Any::array());
  b.Func("fetch_feed", {}, {{"title", "text"}, {"items", "list<record>"}}, FetchFeed);
  b.Func("article", {{"item", "record"}, {"feed", "text"}},
         {{"id", "text"}, {"title", "text"}, {"when", "text"}, {"summary", "text"}}, Article);
  b.N("cards", "var.get", {{"name", "cards"}});

  // The home row; a feed that cannot be read is a warning notice, not a failed row.
  b.Screen("row", RowScreen());
  b.N("ev_row", "event.surface_render", {{"surface", "row"}});
  b.N("try", "flow.try");
  b.N("load", "function.call", {{"function", "fetch_feed"}});
  b.N("each", "flow.for_each", {}, {{"list", "←load.items"}});
  Gather(b, "", "each", "load");
  b.N("ret_row", "return.screen", {{"surface", "row"}}, {{"articles", "←cards.value"}});
  b.N("broken", "ui.notice", {}, {{"text", B::T("Le flux ne répond pas.", "The feed does not answer.")}, {"tone", "warning"}});
  b.N("log", "log.write", {{"level", "warn"}}, {{"message", "←try.error"}});
  b.N("ret_broken", "return.page", {}, {{"blocks", "←broken.blocks"}});
  b.Then({"ev_row", "try"});
  b.Then({"try.body", "load", "each"});
  b.Then({"each.body", "art", "keep"});
  b.Then({"each.done", "ret_row"});
  b.Then({"try.catch", "log", "ret_broken"});

  // The page: there a feed that cannot be read fails the showing.
  b.Screen("page", PageScreen());
  b.N("ev_page", "event.surface_render", {{"surface", "page"}});
  b.N("p_load", "function.call", {{"function", "fetch_feed"}});
  b.N("p_each", "flow.for_each", {}, {{"list", "←p_load.items"}});
  Gather(b, "p_", "p_each", "p_load");
  b.N("ret_page", "return.screen", {{"surface", "page"}}, {{"articles", "←cards.value"}, {"titre", "←p_load.title"}});
  b.Then({"ev_page", "p_load", "p_each"});
  b.Then({"p_each.body", "p_art", "p_keep"});
  b.Then({"p_each.done", "ret_page"});

  // The reload button only asks the client to show the page again.
  b.N("on_reload", "event.surface_action", {{"action", "reload"}, {"surface", "page"}});
  b.N("ret_reload", "return.refresh");
  b.Then({"on_reload", "ret_reload"});

  // The check: an address is set, and the feed answers and reads.
  b.N("ev_check", "event.check");
  b.N("url", "settings.get", {{"key", "feed_url"}});
  b.N("no_url", "value.is_empty", {}, {{"value", "←url.value"}});
  b.N("if_url", "flow.if", {}, {{"condition", "←no_url.result"}});
  b.N("setup", "return.check", {{"state", "setup_needed"}}, {{"message", "Réglez l'adresse du flux"}});
  b.N("c_try", "flow.try");
  b.N("c_load", "function.call", {{"function", "fetch_feed"}});
  b.N("c_ok", "return.check", {{"state", "ok"}});
  b.N("c_bad", "return.check", {{"state", "error"}}, {{"message", "←c_try.error"}});
  b.Then({"ev_check", "if_url.true", "setup"});
  b.Then({"if_url.false", "c_try.body", "c_load", "c_ok"});
  b.Then({"c_try.catch", "c_bad"});
  return b;
}

}  // namespace quillmere::blueprint::examples
