// TMDB (films et séries): the server's built-in TMDB source redone as cards. Every call to
// TMDB's API goes through the function get, which sends the administrator's key as the
// api_key parameter (a v3 key) or as a Bearer token (any other key), spaces the requests of
// an engine by pace, and turns the answer into ok, kind, message and the parsed document; the
// module check asks /configuration with it. The other functions only read the documents
// handed to them: certifications, images, credits, and French labels of genres and roles.
#include <string>
#include <string_view>
#include <utility>

#include "blueprint/examples/examples.h"
#include "metadata/tmdb/tmdb.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;
using build::Values;

// The values of a successful return of get and search_in; each adds its own payload.
Values SuccessValues() { return {{"ok", true}, {"kind", ""}, {"message", ""}}; }

Values With(Values base, const Values& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// first: a, or b when a is the empty text.
void First(B& f) {
  f.N("entry", "function.entry");
  f.N("empty", "value.is_empty", {}, {{"value", "←entry.a"}});
  f.N("pick", "value.select", {{"type", "text"}},
      {{"condition", "←empty.result"}, {"if_false", "←entry.a"}, {"if_true", "←entry.b"}});
  f.N("ret", "function.return", {}, {{"text", "←pick.value"}});
  f.Then({"entry", "ret"});
}

// A TMDB image path: one slash, a plain name, and jpg, png or webp.
constexpr std::string_view kImagePath = R"(^/[A-Za-z0-9_\-]+\.(jpg|png|webp)$)";

// valid: a TMDB image path, else the empty text.
void Valid(B& f) {
  f.N("entry", "function.entry");
  f.N("ok", "text.regex", {{"op", "match"}, {"pattern", kImagePath}}, {{"text", "←entry.path"}});
  f.N("pick", "value.select", {{"type", "text"}},
      {{"condition", "←ok.result"}, {"if_false", ""}, {"if_true", "←entry.path"}});
  f.N("ret", "function.return", {}, {{"path", "←pick.value"}});
  f.Then({"entry", "ret"});
}

// year: the year of a TMDB date when it begins with four digits, else 0.
void Year(B& f) {
  f.N("entry", "function.entry");
  f.N("head", "text.slice", {}, {{"count", 4}, {"start", 0}, {"text", "←entry.date"}});
  f.N("len", "text.length", {}, {{"text", "←head.text"}});
  f.N("four", "number.compare", {{"op", "eq"}}, {{"a", "←len.length"}, {"b", 4}});
  f.N("digits", "text.regex", {{"op", "match"}, {"pattern", "^[0-9]{4}$"}}, {{"text", "←head.text"}});
  f.N("both", "bool.logic", {{"op", "and"}}, {{"a", "←four.result"}, {"b", "←digits.result"}});
  f.N("n", "number.parse", {}, {{"text", "←head.text"}});
  f.N("pick", "value.select", {{"type", "number"}},
      {{"condition", "←both.result"}, {"if_false", 0}, {"if_true", "←n.number"}});
  f.N("ret", "function.return", {}, {{"year", "←pick.value"}});
  f.Then({"entry", "ret"});
}

// language: the setting (fr-FR when empty), its language part, its country (US when it has
// none) and whether it is French.
void Language(B& f) {
  f.N("entry", "function.entry");
  f.N("set", "settings.get", {{"key", "language"}});
  f.N("given", "value.is_empty", {}, {{"value", "←set.value"}});
  f.N("language", "value.select", {{"type", "text"}},
      {{"condition", "←given.result"}, {"if_false", "←set.value"}, {"if_true", "fr-FR"}});
  f.N("lang", "text.regex", {{"op", "find"}, {"pattern", "^[^-]*"}}, {{"text", "←language.value"}});
  f.N("cc", "text.regex", {{"op", "find"}, {"pattern", "^[^-]*-([A-Za-z]{2})$"}}, {{"text", "←language.value"}});
  f.N("cc_up", "text.transform", {{"op", "upper"}}, {{"text", "←cc.found"}});
  f.N("country", "value.select", {{"type", "text"}},
      {{"condition", "←cc.ok"}, {"if_false", "US"}, {"if_true", "←cc_up.text"}});
  f.N("french", "text.regex", {{"op", "match"}, {"pattern", "^fr"}}, {{"text", "←language.value"}});
  f.N("ret", "function.return", {},
      {{"country", "←country.value"},
       {"french", "←french.result"},
       {"lang", "←lang.found"},
       {"language", "←language.value"}});
  f.Then({"entry", "ret"});
}

// get: one GET to TMDB's API at /3 and the caller's path, the key as the api_key parameter
// (a v3 key) or as a Bearer token (anything else).
void Get(B& f, const Values& success) {
  f.N("entry", "function.entry");
  f.N("key", "settings.get", {{"key", "api_key"}});
  f.N("v3", "secret.matches", {{"pattern", "[0-9a-f]{32}"}}, {{"secret", "←key.value"}});
  f.N("v4", "bool.not", {}, {{"a", "←v3.result"}});
  f.N("param", "secret.if", {}, {{"condition", "←v3.result"}, {"secret", "←key.value"}});
  f.N("bearer", "secret.format", {{"template", "Bearer {k}"}}, {{"k", "←key.value"}});
  f.N("auth", "secret.if", {}, {{"condition", "←v4.result"}, {"secret", "←bearer.secret"}});
  f.N("pace", "function.call", {{"function", "pace"}});
  f.N("try", "flow.try");
  f.N("ask", "http.request",
      {{"headers", Any::array({"Accept", "Authorization"})},
       {"method", "GET"},
       {"secret_params", Any::array({"api_key"})},
       {"url", "https://" + std::string(kTMDBAPIHost) + "/3{+path}"}},
      {{"header_1", "application/json"},
       {"header_2", "←auth.secret"},
       {"param_1", "←param.secret"},
       {"path", "←entry.path"}});
  f.N("which", "flow.switch", {{"cases", Any::array({"401", "404", "200"})}}, {{"value", "←code.text"}});
  f.N("code", "number.format", {{"style", "plain"}}, {{"number", "←ask.status"}});
  f.N("ret_401", "function.return", {},
      {{"doc", Any::object()}, {"kind", "unauthorized"}, {"message", "TMDB refuse la clé API"}, {"ok", false}});
  f.N("ret_404", "function.return", {},
      {{"doc", Any::object()}, {"kind", "not_found"}, {"message", "TMDB ne connaît pas cette fiche"}, {"ok", false}});
  f.N("other", "text.format", {{"template", "TMDB a répondu HTTP {c}"}}, {{"c", "←code.text"}});
  f.N("ret_other", "function.return", {},
      {{"doc", Any::object()}, {"kind", "unavailable"}, {"message", "←other.text"}, {"ok", false}});
  f.N("doc", "json.parse", {}, {{"text", "←ask.body"}});
  f.N("ret_ok", "function.return", {}, With(success, {{"doc", "←doc.json"}}));
  f.N("down", "text.format", {{"template", "TMDB injoignable : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {},
      {{"doc", Any::object()}, {"kind", "unavailable"}, {"message", "←down.text"}, {"ok", false}});
  f.Then({"entry", "pace", "try.body", "ask", "which.case_1", "ret_401"});
  f.Then({"which.case_2", "ret_404"});
  f.Then({"which.case_3", "ret_ok"});
  f.Then({"which.default", "ret_other"});
  f.Then({"try.catch", "ret_down"});
}

// The members of a search result that search_in reads, in the order it reads them.
constexpr std::string_view kResultMembers[] = {"id",           "title",          "name",       "original_title",
                                               "original_name", "release_date",  "first_air_date",
                                               "popularity",    "overview",      "poster_path"};

// search_in: one search of films or series, the first 20 results as candidate records in
// the run variable list.
void SearchIn(B& f, const Values& success) {
  f.N("entry", "function.entry");
  f.N("series", "text.equals", {}, {{"a", "←entry.kind"}, {"b", "series"}});
  f.N("path", "value.select", {{"type", "text"}},
      {{"condition", "←series.result"}, {"if_false", "/search/movie"}, {"if_true", "/search/tv"}});
  f.N("year_key", "value.select", {{"type", "text"}},
      {{"condition", "←series.result"}, {"if_false", "year"}, {"if_true", "first_air_date_year"}});
  f.N("q_title", "text.transform", {{"op", "url"}}, {{"text", "←entry.title"}});
  f.N("q_lang", "text.transform", {{"op", "url"}}, {{"text", "←entry.language"}});
  f.N("has_year", "number.compare", {{"op", "gt"}}, {{"a", "←entry.year"}, {"b", 0}});
  f.N("year_t", "number.format", {{"style", "plain"}}, {{"number", "←entry.year"}});
  f.N("year_p", "text.format", {{"template", "&{k}={y}"}}, {{"k", "←year_key.value"}, {"y", "←year_t.text"}});
  f.N("year_q", "value.select", {{"type", "text"}},
      {{"condition", "←has_year.result"}, {"if_false", ""}, {"if_true", "←year_p.text"}});
  f.N("url", "text.format", {{"template", "{p}?include_adult=false&language={l}&query={t}{y}"}},
      {{"l", "←q_lang.text"}, {"p", "←path.value"}, {"t", "←q_title.text"}, {"y", "←year_q.value"}});
  f.N("get", "function.call", {{"function", "get"}}, {{"path", "←url.text"}});
  f.N("if_got", "flow.if", {}, {{"condition", "←get.ok"}});
  f.N("ret_fail", "function.return", {},
      {{"candidates", Any::array()}, {"kind", "←get.kind"}, {"message", "←get.message"}, {"ok", false}});
  f.N("results_j", "json.get", {{"path", "results"}}, {{"json", "←get.doc"}});
  f.N("results", "json.items", {}, {{"json", "←results_j.json"}});
  f.N("twenty", "list.slice", {{"type", "json"}}, {{"count", 20}, {"list", "←results.list"}, {"start", 0}});
  f.N("clear", "var.set", {{"name", "list"}}, {{"value", "←none.list"}});
  f.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←twenty.list"}});
  for (std::string_view member : kResultMembers) {
    const std::string id = "c_" + std::string(member);
    f.N(id + "_j", "json.get", {{"path", member}}, {{"json", "←each.item"}});
    f.N(id, "json.text", {}, {{"json", "←" + id + "_j.json"}});
  }
  f.N("t", "function.call", {{"function", "first"}}, {{"a", "←c_title.text"}, {"b", "←c_name.text"}});
  f.N("o", "function.call", {{"function", "first"}},
      {{"a", "←c_original_title.text"}, {"b", "←c_original_name.text"}});
  f.N("d", "function.call", {{"function", "first"}},
      {{"a", "←c_release_date.text"}, {"b", "←c_first_air_date.text"}});
  f.N("y", "function.call", {{"function", "year"}}, {{"date", "←d.text"}});
  f.N("p", "function.call", {{"function", "valid"}}, {{"path", "←c_poster_path.text"}});
  f.N("pop", "number.parse", {}, {{"text", "←c_popularity.text"}});
  f.N("rec", "record.make",
      {{"fields", Any::array({"id", "title", "original_title", "english_title", "year", "popularity", "overview",
                              "poster_path"})}},
      {{"english_title", ""},
       {"id", "←c_id.text"},
       {"original_title", "←o.text"},
       {"overview", "←c_overview.text"},
       {"popularity", "←pop.number"},
       {"poster_path", "←p.path"},
       {"title", "←t.text"},
       {"year", "←y.year"}});
  f.N("so_far", "var.get", {{"name", "list"}});
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←rec.record"}, {"list", "←so_far.value"}});
  f.N("add", "var.set", {{"name", "list"}}, {{"value", "←more.list"}});
  f.N("all", "var.get", {{"name", "list"}});
  f.N("ret", "function.return", {}, With(success, {{"candidates", "←all.value"}}));
  f.Then({"entry", "get", "if_got.false", "ret_fail"});
  f.Then({"if_got.true", "clear", "each.body", "t", "o", "d", "y", "p", "add"});
  f.Then({"each.done", "ret"});
}

// without_empty: the candidates that have a year, a poster or a summary, or all of them when
// none has.
void WithoutEmpty(B& f) {
  f.N("entry", "function.entry");
  f.N("clear", "var.set", {{"name", "extra"}}, {{"value", "←none.list"}});
  f.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("each", "flow.for_each", {{"type", "record"}}, {{"list", "←entry.list"}});
  f.N("y", "record.get", {{"field", "year"}, {"type", "number"}}, {{"record", "←each.item"}});
  f.N("p", "record.get", {{"field", "poster_path"}, {"type", "text"}}, {{"record", "←each.item"}});
  f.N("o", "record.get", {{"field", "overview"}, {"type", "text"}}, {{"record", "←each.item"}});
  f.N("y0", "value.is_empty", {}, {{"value", "←y.value"}});
  f.N("p0", "value.is_empty", {}, {{"value", "←p.value"}});
  f.N("o0", "value.is_empty", {}, {{"value", "←o.value"}});
  f.N("a", "bool.logic", {{"op", "and"}}, {{"a", "←y0.result"}, {"b", "←p0.result"}});
  f.N("bare", "bool.logic", {{"op", "and"}}, {{"a", "←a.result"}, {"b", "←o0.result"}});
  f.N("if_bare", "flow.if", {}, {{"condition", "←bare.result"}});
  f.N("so_far", "var.get", {{"name", "extra"}});
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←each.item"}, {"list", "←so_far.value"}});
  f.N("add", "var.set", {{"name", "extra"}}, {{"value", "←more.list"}});
  f.N("kept", "var.get", {{"name", "extra"}});
  f.N("nothing", "value.is_empty", {}, {{"value", "←kept.value"}});
  f.N("pick", "value.select", {{"type", "list<record>"}},
      {{"condition", "←nothing.result"}, {"if_false", "←kept.value"}, {"if_true", "←entry.list"}});
  f.N("ret", "function.return", {}, {{"list", "←pick.value"}});
  f.Then({"entry", "clear", "each.body", "if_bare.false", "add"});
  f.Then({"each.done", "ret"});
}

// cert: the age certification of a country in a details document: the last non-empty rating
// of a series for it, else the first non-empty certification of a film's releases there.
void Cert(B& f) {
  f.N("entry", "function.entry");
  f.N("clear", "var.set", {{"name", "text"}}, {{"value", ""}});
  f.N("tv_j", "json.get", {{"path", "content_ratings.results"}}, {{"json", "←entry.doc"}});
  f.N("tv", "json.items", {}, {{"json", "←tv_j.json"}});
  f.N("tv_each", "flow.for_each", {{"type", "json"}}, {{"list", "←tv.list"}});
  f.N("tv_cc_j", "json.get", {{"path", "iso_3166_1"}}, {{"json", "←tv_each.item"}});
  f.N("tv_cc", "json.text", {}, {{"json", "←tv_cc_j.json"}});
  f.N("tv_r_j", "json.get", {{"path", "rating"}}, {{"json", "←tv_each.item"}});
  f.N("tv_r", "json.text", {}, {{"json", "←tv_r_j.json"}});
  f.N("tv_here", "text.equals", {}, {{"a", "←tv_cc.text"}, {"b", "←entry.country"}});
  f.N("tv_empty", "value.is_empty", {}, {{"value", "←tv_r.text"}});
  f.N("tv_given", "bool.not", {}, {{"a", "←tv_empty.result"}});
  f.N("tv_take", "bool.logic", {{"op", "and"}}, {{"a", "←tv_here.result"}, {"b", "←tv_given.result"}});
  f.N("if_tv", "flow.if", {}, {{"condition", "←tv_take.result"}});
  f.N("tv_keep", "var.set", {{"name", "text"}}, {{"value", "←tv_r.text"}});
  f.N("got", "var.get", {{"name", "text"}});
  f.N("have", "value.is_empty", {}, {{"value", "←got.value"}});
  f.N("if_have", "flow.if", {}, {{"condition", "←have.result"}});
  f.N("ret_tv", "function.return", {}, {{"cert", "←got.value"}});
  f.N("rd_j", "json.get", {{"path", "release_dates.results"}}, {{"json", "←entry.doc"}});
  f.N("rd", "json.items", {}, {{"json", "←rd_j.json"}});
  f.N("rd_each", "flow.for_each", {{"type", "json"}}, {{"list", "←rd.list"}});
  f.N("rd_cc_j", "json.get", {{"path", "iso_3166_1"}}, {{"json", "←rd_each.item"}});
  f.N("rd_cc", "json.text", {}, {{"json", "←rd_cc_j.json"}});
  f.N("rd_here", "text.equals", {}, {{"a", "←rd_cc.text"}, {"b", "←entry.country"}});
  f.N("if_rd_here", "flow.if", {}, {{"condition", "←rd_here.result"}});
  f.N("dates_j", "json.get", {{"path", "release_dates"}}, {{"json", "←rd_each.item"}});
  f.N("dates", "json.items", {}, {{"json", "←dates_j.json"}});
  f.N("d_each", "flow.for_each", {{"type", "json"}}, {{"list", "←dates.list"}});
  f.N("d_c_j", "json.get", {{"path", "certification"}}, {{"json", "←d_each.item"}});
  f.N("d_c", "json.text", {}, {{"json", "←d_c_j.json"}});
  // Read afresh for every release, so the first certification found stays.
  f.N("d_now", "var.get", {{"name", "text"}});
  f.N("d_none_yet", "value.is_empty", {}, {{"value", "←d_now.value"}});
  f.N("d_empty", "value.is_empty", {}, {{"value", "←d_c.text"}});
  f.N("d_given", "bool.not", {}, {{"a", "←d_empty.result"}});
  f.N("d_take", "bool.logic", {{"op", "and"}}, {{"a", "←d_none_yet.result"}, {"b", "←d_given.result"}});
  f.N("if_d", "flow.if", {}, {{"condition", "←d_take.result"}});
  f.N("d_keep", "var.set", {{"name", "text"}}, {{"value", "←d_c.text"}});
  f.N("final", "var.get", {{"name", "text"}});
  f.N("ret", "function.return", {}, {{"cert", "←final.value"}});
  f.Then({"entry", "clear", "tv_each.body", "if_tv.true", "tv_keep"});
  f.Then({"tv_each.done", "if_have.false", "ret_tv"});
  f.Then({"if_have.true", "rd_each.body", "if_rd_here.true", "d_each.body", "if_d.true", "d_keep"});
  f.Then({"rd_each.done", "ret"});
}

// The head of pick and group: the run variable extra emptied, then a loop over the image
// list whose entry has its path read and matched.
void ImageLoop(B& f) {
  f.N("entry", "function.entry");
  f.N("all", "json.items", {}, {{"json", "←entry.list"}});
  f.N("clear", "var.set", {{"name", "extra"}}, {{"value", "←none.list"}});
  f.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←all.list"}});
  f.N("p_j", "json.get", {{"path", "file_path"}}, {{"json", "←each.item"}});
  f.N("p", "json.text", {}, {{"json", "←p_j.json"}});
  f.N("ok", "text.regex", {{"op", "match"}, {"pattern", kImagePath}}, {{"text", "←p.text"}});
}

// The language and size of the entry the image loop walks.
void ImageFields(B& f) {
  f.N("l_j", "json.get", {{"path", "iso_639_1"}}, {{"json", "←each.item"}});
  f.N("l", "json.text", {}, {{"json", "←l_j.json"}});
  f.N("w_j", "json.get", {{"path", "width"}}, {{"json", "←each.item"}});
  f.N("w_t", "json.text", {}, {{"json", "←w_j.json"}});
  f.N("w", "number.parse", {}, {{"text", "←w_t.text"}});
  f.N("h_j", "json.get", {{"path", "height"}}, {{"json", "←each.item"}});
  f.N("h_t", "json.text", {}, {{"json", "←h_j.json"}});
  f.N("h", "number.parse", {}, {{"text", "←h_t.text"}});
}

// The fields of an image record and their sources.
Values ImageRecord() {
  return {{"height", "←h.number"},
          {"kind", "←entry.kind"},
          {"language", "←l.text"},
          {"path", "←p.text"},
          {"width", "←w.number"}};
}

// pick: the one image of a kind a work shows: the first in the wanted language (without
// language when lang is empty), else the work's own path, else the first of any language
// (never for a logo), else none.
void Pick(B& f) {
  ImageLoop(f);
  f.N("if_ok", "flow.if", {}, {{"condition", "←ok.result"}});
  ImageFields(f);
  f.N("rec", "record.make", {{"fields", Any::array({"kind", "path", "language", "width", "height", "null"})}},
      With(ImageRecord(), {{"null", "←l_none.result"}}));
  f.N("l_none", "bool.not", {}, {{"a", "←l_j.ok"}});
  f.N("so_far", "var.get", {{"name", "extra"}});
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←rec.record"}, {"list", "←so_far.value"}});
  f.N("add", "var.set", {{"name", "extra"}}, {{"value", "←more.list"}});
  f.N("kept", "var.get", {{"name", "extra"}});
  f.N("wanted_lang", "list.filter", {{"field", "language"}, {"op", "eq"}, {"type", "record"}},
      {{"list", "←kept.value"}, {"value", "←entry.lang"}});
  f.N("wanted_null", "list.filter", {{"field", "null"}, {"op", "eq"}, {"type", "record"}},
      {{"list", "←kept.value"}, {"value", true}});
  f.N("by_lang", "value.is_empty", {}, {{"value", "←entry.lang"}});
  f.N("wanted", "value.select", {{"type", "list<record>"}},
      {{"condition", "←by_lang.result"}, {"if_false", "←wanted_lang.list"}, {"if_true", "←wanted_null.list"}});
  f.N("found", "list.get", {{"type", "record"}}, {{"index", 0}, {"list", "←wanted.value"}});
  f.N("one", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←found.item"}});
  f.N("ret_found", "function.return", {}, {{"images", "←one.list"}});
  f.N("own_ok", "text.regex", {{"op", "match"}, {"pattern", kImagePath}}, {{"text", "←entry.own"}});
  f.N("if_own", "flow.if", {}, {{"condition", "←own_ok.result"}});
  f.N("own", "record.make", {{"fields", Any::array({"kind", "path"})}},
      {{"kind", "←entry.kind"}, {"path", "←entry.own"}});
  f.N("own_list", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←own.record"}});
  f.N("ret_own", "function.return", {}, {{"images", "←own_list.list"}});
  f.N("logo", "text.equals", {}, {{"a", "←entry.kind"}, {"b", "logo"}});
  f.N("any", "list.get", {{"type", "record"}}, {{"index", 0}, {"list", "←kept.value"}});
  f.N("not_logo", "bool.not", {}, {{"a", "←logo.result"}});
  f.N("take_first", "bool.logic", {{"op", "and"}}, {{"a", "←any.ok"}, {"b", "←not_logo.result"}});
  f.N("if_first", "flow.if", {}, {{"condition", "←take_first.result"}});
  f.N("first_list", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←any.item"}});
  f.N("ret_first", "function.return", {}, {{"images", "←first_list.list"}});
  f.N("ret_none", "function.return", {}, {{"images", Any::array()}});
  f.N("if_found", "flow.if", {}, {{"condition", "←found.ok"}});
  f.Then({"entry", "clear", "each.body", "if_ok.true", "add"});
  f.Then({"each.done", "if_found.true", "ret_found"});
  f.Then({"if_found.false", "if_own.true", "ret_own"});
  f.Then({"if_own.false", "if_first.true", "ret_first"});
  f.Then({"if_first.false", "ret_none"});
}

// group: the first 40 images of a kind with a valid path, in TMDB's order.
void Group(B& f) {
  ImageLoop(f);
  f.N("so_far", "var.get", {{"name", "extra"}});
  f.N("count", "list.count", {}, {{"list", "←so_far.value"}});
  f.N("room", "number.compare", {{"op", "lt"}}, {{"a", "←count.count"}, {"b", 40}});
  f.N("take", "bool.logic", {{"op", "and"}}, {{"a", "←ok.result"}, {"b", "←room.result"}});
  f.N("if_take", "flow.if", {}, {{"condition", "←take.result"}});
  ImageFields(f);
  f.N("rec", "record.make", {{"fields", Any::array({"kind", "path", "language", "width", "height"})}},
      ImageRecord());
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←rec.record"}, {"list", "←so_far.value"}});
  f.N("add", "var.set", {{"name", "extra"}}, {{"value", "←more.list"}});
  f.N("kept", "var.get", {{"name", "extra"}});
  f.N("ret", "function.return", {}, {{"images", "←kept.value"}});
  f.Then({"entry", "clear", "each.body", "if_take.true", "add"});
  f.Then({"each.done", "ret"});
}

// credit: one credit record of a TMDB person entry, its photo kept only when its path is
// valid.
void Credit(B& f) {
  f.N("entry", "function.entry");
  f.N("id_j", "json.get", {{"path", "id"}}, {{"json", "←entry.person"}});
  f.N("id", "json.text", {}, {{"json", "←id_j.json"}});
  f.N("name_j", "json.get", {{"path", "name"}}, {{"json", "←entry.person"}});
  f.N("name", "json.text", {}, {{"json", "←name_j.json"}});
  f.N("photo_j", "json.get", {{"path", "profile_path"}}, {{"json", "←entry.person"}});
  f.N("photo", "json.text", {}, {{"json", "←photo_j.json"}});
  f.N("valid", "function.call", {{"function", "valid"}}, {{"path", "←photo.text"}});
  f.N("rec", "record.make", {{"fields", Any::array({"id", "name", "role", "character", "photo_path"})}},
      {{"character", "←entry.character"},
       {"id", "←id.text"},
       {"name", "←name.text"},
       {"photo_path", "←valid.path"},
       {"role", "←entry.role"}});
  f.N("ret", "function.return", {}, {{"credit", "←rec.record"}});
  f.Then({"entry", "valid", "ret"});
}

// genre: a genre name in French when the language is French and the name is one the
// built-in TMDB source also puts in French, else as it is.
void Genre(B& f) {
  f.N("entry", "function.entry");
  f.N("if_fr", "flow.if", {}, {{"condition", "←entry.french"}});
  f.N("ret_same", "function.return", {}, {{"name", "←entry.name"}});
  Any cases = Any::array();
  for (const auto& [name, label] : metadata::tmdb::kFrenchGenres) cases.push_back(Any(name));
  f.N("which", "flow.switch", {{"cases", cases}}, {{"value", "←entry.name"}});
  int n = 0;
  for (const auto& [name, label] : metadata::tmdb::kFrenchGenres) {
    const std::string k = std::to_string(++n);
    f.N("ret_" + k, "function.return", {}, {{"name", label}});
    f.Then({"which.case_" + k, "ret_" + k});
  }
  f.N("ret_other", "function.return", {}, {{"name", "←entry.name"}});
  f.Then({"entry", "if_fr.false", "ret_same"});
  f.Then({"if_fr.true", "which.default", "ret_other"});
}

// role: the notes of a character in French when the language is French, as the built-in
// TMDB source writes them.
void Role(B& f) {
  f.N("entry", "function.entry");
  std::string text = "←entry.character";
  int n = 0;
  for (const auto& [old, fr] : metadata::tmdb::kFrenchRoleNotes) {
    const std::string id = "r" + std::to_string(++n);
    f.N(id, "text.replace", {}, {{"new", fr}, {"old", old}, {"text", text}});
    text = "←" + id + ".text";
  }
  f.N("pick", "value.select", {{"type", "text"}},
      {{"condition", "←entry.french"}, {"if_false", "←entry.character"}, {"if_true", "←r3.text"}});
  f.N("ret", "function.return", {}, {{"character", "←pick.value"}});
  f.Then({"entry", "ret"});
}

// The module check: a request for TMDB's configuration, which only a working key gets.
void CheckFlow(B& b) {
  b.N("ev_check", "event.check");
  b.N("ck_get", "function.call", {{"function", "get"}}, {{"path", "/configuration"}});
  b.N("if_ck", "flow.if", {}, {{"condition", "←ck_get.ok"}});
  b.N("ck_ok", "return.check", {{"state", "ok"}});
  b.N("ck_refused", "text.equals", {}, {{"a", "←ck_get.kind"}, {"b", "unauthorized"}});
  b.N("if_refused", "flow.if", {}, {{"condition", "←ck_refused.result"}});
  b.N("ck_bad_key", "return.check", {{"state", "error"}}, {{"message", "Clé API refusée par TMDB"}});
  b.N("ck_down_t", "text.format", {{"template", "TMDB injoignable : {e}"}}, {{"e", "←ck_get.message"}});
  b.N("ck_down", "return.check", {{"state", "error"}}, {{"message", "←ck_down_t.text"}});
  b.Then({"ev_check", "ck_get", "if_ck.true", "ck_ok"});
  b.Then({"if_ck.false", "if_refused.true", "ck_bad_key"});
  b.Then({"if_refused.false", "ck_down"});
}

}  // namespace

build::B TMDB() {
  B b;
  b.Var("last", "date", "session");
  b.Var("list", "list<record>", "run", Any::array());
  b.Var("extra", "list<record>", "run", Any::array());
  b.Var("text", "text", "run", "");
  b.Var("flag", "bool", "run", false);
  b.Var("n1", "number", "run", 0);
  b.Var("n2", "number", "run", 0);

  const Values success = SuccessValues();
  b.Func("first", {{"a", "text"}, {"b", "text"}}, {{"text", "text"}}, First);
  b.Func("valid", {{"path", "text"}}, {{"path", "text"}}, Valid);
  b.Func("year", {{"date", "text"}}, {{"year", "number"}}, Year);
  b.Func("language", {}, {{"language", "text"}, {"lang", "text"}, {"country", "text"}, {"french", "bool"}},
         Language);
  b.Func("pace", {}, {}, [](B& f) { PaceBody(f, 250); });
  b.Func("get", {{"path", "text"}}, {{"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"doc", "json"}},
         [&](B& f) { Get(f, success); });
  b.Func("search_in", {{"kind", "text"}, {"title", "text"}, {"year", "number"}, {"language", "text"}},
         {{"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"candidates", "list<record>"}},
         [&](B& f) { SearchIn(f, success); });
  b.Func("without_empty", {{"list", "list<record>"}}, {{"list", "list<record>"}}, WithoutEmpty);
  b.Func("cert", {{"doc", "json"}, {"country", "text"}}, {{"cert", "text"}}, Cert);
  b.Func("pick", {{"kind", "text"}, {"own", "text"}, {"list", "json"}, {"lang", "text"}},
         {{"images", "list<record>"}}, Pick);
  b.Func("credit", {{"person", "json"}, {"role", "text"}, {"character", "text"}}, {{"credit", "record"}}, Credit);
  b.Func("genre", {{"name", "text"}, {"french", "bool"}}, {{"name", "text"}}, Genre);
  b.Func("role", {{"character", "text"}, {"french", "bool"}}, {{"character", "text"}}, Role);
  b.Func("group", {{"kind", "text"}, {"list", "json"}}, {{"images", "list<record>"}}, Group);

  CheckFlow(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
