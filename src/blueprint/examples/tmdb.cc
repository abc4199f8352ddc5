// TMDB (films et séries): the server's built-in TMDB source redone as cards. Every call to
// TMDB's API goes through the function get, which sends the administrator's key as the
// api_key parameter (a v3 key) or as a Bearer token (any other key), spaces the requests of
// an engine by pace, and turns the answer into ok, kind, message and the parsed document; the
// module check asks /configuration with it. The other functions only read the documents
// handed to them: certifications, images, credits, and French labels of genres and roles.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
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

// base is taken by value, so the caller's map stays as it was, and a key of more replaces the same
// key of base. SearchFlow relies on this: it adds a different language to the same asked values
// for its two calls of search_in.
Values With(Values base, const Values& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// first: a, or b when a is the empty text.
void First(B& f) {
  // The arrow texts name the output of another card, and those links carry the data; Then lists
  // only the steps of control. That is why empty and pick are missing from the last line: ret
  // reaches them through its arrow. The functions below are built the same way.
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
  // The pattern allows one slash, at the start, and one dot, before the extension. So /abc_1.jpg
  // passes, while /a/b.jpg, abc.jpg and /abc.jpeg give the empty text. The empty text is also what
  // callers use for a work without that picture.
  f.N("ok", "text.regex", {{"op", "match"}, {"pattern", kImagePath}}, {{"text", "←entry.path"}});
  f.N("pick", "value.select", {{"type", "text"}},
      {{"condition", "←ok.result"}, {"if_false", ""}, {"if_true", "←entry.path"}});
  f.N("ret", "function.return", {}, {{"path", "←pick.value"}});
  f.Then({"entry", "ret"});
}

// year: the year of a TMDB date when it begins with four digits, else 0.
void Year(B& f) {
  f.N("entry", "function.entry");
  // For 2021-05-04 the slice is 2021, both tests hold and pick gives 2021. An empty date leaves a
  // slice shorter than four and gives 0. search_in and without_empty both read 0 as no year known,
  // so the fallback must stay 0.
  f.N("head", "text.slice", {}, {{"count", 4}, {"start", 0}, {"text", "←entry.date"}});
  f.N("len", "text.length", {}, {{"text", "←head.text"}});
  f.N("four", "number.compare", {{"op", "eq"}}, {{"a", "←len.length"}, {"b", 4}});
  f.N("digits", "text.regex", {{"op", "match"}, {"pattern", "^[0-9]{4}$"}}, {{"text", "←head.text"}});
  // Both tests look at the slice and not at the whole date, so what follows the fourth character
  // has no effect: 1999 alone and 1999-12-31 give the same year.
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
  // This takes what stands before the first dash: fr-CA gives fr, and a setting without a dash is
  // taken whole. The image choice uses this short form, while the requests send the full language
  // value.
  f.N("lang", "text.regex", {{"op", "find"}, {"pattern", "^[^-]*"}}, {{"text", "←language.value"}});
  // Only a dash and exactly two letters at the end count as a country. pt-br matches and is raised
  // to BR, the spelling cert compares with; es-419 or a plain fr does not match, so country falls
  // back to US.
  f.N("cc", "text.regex", {{"op", "find"}, {"pattern", "^[^-]*-([A-Za-z]{2})$"}}, {{"text", "←language.value"}});
  f.N("cc_up", "text.transform", {{"op", "upper"}}, {{"text", "←cc.found"}});
  f.N("country", "value.select", {{"type", "text"}},
      {{"condition", "←cc.ok"}, {"if_false", "US"}, {"if_true", "←cc_up.text"}});
  // This is a test of the beginning, so fr, fr-FR and fr-CA all count as French. The result only
  // steers the labels made by genre and role; the texts that come from TMDB depend on the language
  // sent in the request.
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
  // Exactly 32 lower-case hexadecimal characters make a v3 key. v4 is simply the opposite result,
  // and the two secret.if cards take one condition each, so a key goes out either as the parameter
  // or in the header and not in both. A new kind of key must keep the conditions exclusive.
  f.N("v3", "secret.matches", {{"pattern", "[0-9a-f]{32}"}}, {{"secret", "←key.value"}});
  f.N("v4", "bool.not", {}, {{"a", "←v3.result"}});
  f.N("param", "secret.if", {}, {{"condition", "←v3.result"}, {"secret", "←key.value"}});
  f.N("bearer", "secret.format", {{"template", "Bearer {k}"}}, {{"k", "←key.value"}});
  f.N("auth", "secret.if", {}, {{"condition", "←v4.result"}, {"secret", "←bearer.secret"}});
  f.N("pace", "function.call", {{"function", "pace"}});
  f.N("try", "flow.try");
  // The lists of names pair up with the numbered inputs: Accept with header_1, Authorization with
  // header_2, api_key with param_1. Reordering a list without its inputs would send a value under
  // the wrong name. The plus in {+path} leaves slashes, question marks and ampersands alone,
  // because callers hand over a path that already has its query; they must therefore escape the
  // values in it themselves.
  f.N("ask", "http.request",
      {{"headers", Any::array({"Accept", "Authorization"})},
       {"method", "GET"},
       {"secret_params", Any::array({"api_key"})},
       {"url", "https://" + std::string(kTMDBAPIHost) + "/3{+path}"}},
      {{"header_1", "application/json"},
       {"header_2", "←auth.secret"},
       {"param_1", "←param.secret"},
       {"path", "←entry.path"}});
  // The position in cases decides the output: 401 is case_1, 404 is case_2 and 200 is case_3. A
  // status inserted in the middle shifts the later ones, so the Then lines at the end have to move
  // with it. The cases are texts, which is why the status is formatted first.
  f.N("which", "flow.switch", {{"cases", Any::array({"401", "404", "200"})}}, {{"value", "←code.text"}});
  f.N("code", "number.format", {{"style", "plain"}}, {{"number", "←ask.status"}});
  // The failing returns still fill doc, with an empty object, so the four outputs declared for get
  // have a value on this path too. Callers test ok before they read doc. The kind unauthorized is
  // the one CheckFlow compares with to tell a refused key from other failures.
  f.N("ret_401", "function.return", {},
      {{"doc", Any::object()}, {"kind", "unauthorized"}, {"message", "TMDB refuse la clé API"}, {"ok", false}});
  f.N("ret_404", "function.return", {},
      {{"doc", Any::object()}, {"kind", "not_found"}, {"message", "TMDB ne connaît pas cette fiche"}, {"ok", false}});
  f.N("other", "text.format", {{"template", "TMDB a répondu HTTP {c}"}}, {{"c", "←code.text"}});
  // Any status other than 401, 404 and 200 ends here as unavailable, with its number in the
  // message: a 429 gives TMDB a répondu HTTP 429. No retry is made.
  f.N("ret_other", "function.return", {},
      {{"doc", Any::object()}, {"kind", "unavailable"}, {"message", "←other.text"}, {"ok", false}});
  f.N("doc", "json.parse", {}, {{"text", "←ask.body"}});
  f.N("ret_ok", "function.return", {}, With(success, {{"doc", "←doc.json"}}));
  f.N("down", "text.format", {{"template", "TMDB injoignable : {e}"}}, {{"e", "←try.error"}});
  f.N("ret_down", "function.return", {},
      {{"doc", Any::object()}, {"kind", "unavailable"}, {"message", "←down.text"}, {"ok", false}});
  // pace stands before try.body, so waiting for a turn is not part of what the catch branch turns
  // into TMDB injoignable. Only the request and the handling of its answer are inside the try.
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
  // Only the exact kind series leads to the series search; another value is searched as a film.
  // The year parameter below follows the same test, because the two searches name it differently.
  f.N("path", "value.select", {{"type", "text"}},
      {{"condition", "←series.result"}, {"if_false", "/search/movie"}, {"if_true", "/search/tv"}});
  f.N("year_key", "value.select", {{"type", "text"}},
      {{"condition", "←series.result"}, {"if_false", "year"}, {"if_true", "first_air_date_year"}});
  // Title and language are escaped here since get passes the path on as it is. A title with an
  // ampersand would otherwise end the query parameter early and start another one.
  f.N("q_title", "text.transform", {{"op", "url"}}, {{"text", "←entry.title"}});
  f.N("q_lang", "text.transform", {{"op", "url"}}, {{"text", "←entry.language"}});
  f.N("has_year", "number.compare", {{"op", "gt"}}, {{"a", "←entry.year"}, {"b", 0}});
  f.N("year_t", "number.format", {{"style", "plain"}}, {{"number", "←entry.year"}});
  // For a film of 1979 this gives &year=1979, for a series &first_air_date_year=1979. The
  // ampersand is part of the piece, so that a year of 0 can drop the whole parameter and leave
  // nothing behind in the address.
  f.N("year_p", "text.format", {{"template", "&{k}={y}"}}, {{"k", "←year_key.value"}, {"y", "←year_t.text"}});
  f.N("year_q", "value.select", {{"type", "text"}},
      {{"condition", "←has_year.result"}, {"if_false", ""}, {"if_true", "←year_p.text"}});
  // A film search for Alien, 1979, in fr-FR becomes
  // /search/movie?include_adult=false&language=fr-FR&query=Alien&year=1979.
  f.N("url", "text.format", {{"template", "{p}?include_adult=false&language={l}&query={t}{y}"}},
      {{"l", "←q_lang.text"}, {"p", "←path.value"}, {"t", "←q_title.text"}, {"y", "←year_q.value"}});
  f.N("get", "function.call", {{"function", "get"}}, {{"path", "←url.text"}});
  f.N("if_got", "flow.if", {}, {{"condition", "←get.ok"}});
  f.N("ret_fail", "function.return", {},
      {{"candidates", Any::array()}, {"kind", "←get.kind"}, {"message", "←get.message"}, {"ok", false}});
  f.N("results_j", "json.get", {{"path", "results"}}, {{"json", "←get.doc"}});
  f.N("results", "json.items", {}, {{"json", "←results_j.json"}});
  f.N("twenty", "list.slice", {{"type", "json"}}, {{"count", 20}, {"list", "←results.list"}, {"start", 0}});
  // The run variable list outlives one call, and SearchFlow may call this function twice in a run.
  // Without this reset the second call would return the results of the first one as well.
  f.N("clear", "var.set", {{"name", "list"}}, {{"value", "←none.list"}});
  f.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←twenty.list"}});
  // This makes two cards for each member: c_title_j finds the value and c_title turns it into
  // text. The arrows below spell these ids out, so renaming a member in the table also means
  // changing the arrows that use it. Members of films and of series are read from the same entry,
  // without looking at the kind.
  for (std::string_view member : kResultMembers) {
    const std::string id = "c_" + std::string(member);
    f.N(id + "_j", "json.get", {{"path", member}}, {{"json", "←each.item"}});
    f.N(id, "json.text", {}, {{"json", "←" + id + "_j.json"}});
  }
  // Films carry title, original_title and release_date, series carry name, original_name and
  // first_air_date. Calling first on each pair takes the one that is filled, so the record has the
  // same fields for both kinds.
  f.N("t", "function.call", {{"function", "first"}}, {{"a", "←c_title.text"}, {"b", "←c_name.text"}});
  f.N("o", "function.call", {{"function", "first"}},
      {{"a", "←c_original_title.text"}, {"b", "←c_original_name.text"}});
  f.N("d", "function.call", {{"function", "first"}},
      {{"a", "←c_release_date.text"}, {"b", "←c_first_air_date.text"}});
  f.N("y", "function.call", {{"function", "year"}}, {{"date", "←d.text"}});
  f.N("p", "function.call", {{"function", "valid"}}, {{"path", "←c_poster_path.text"}});
  f.N("pop", "number.parse", {}, {{"text", "←c_popularity.text"}});
  // english_title starts empty because a single search cannot know it; SearchFlow fills it when it
  // merges in the English results. The id is kept as text, and that merge compares ids in this
  // form.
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
  // A list grows in three steps here and elsewhere: read the variable, append to the value, store
  // the new list. Appending alone does not change the variable, so without the last step the next
  // round of the loop would read the old list.
  f.N("so_far", "var.get", {{"name", "list"}});
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←rec.record"}, {"list", "←so_far.value"}});
  f.N("add", "var.set", {{"name", "list"}}, {{"value", "←more.list"}});
  f.N("all", "var.get", {{"name", "list"}});
  f.N("ret", "function.return", {}, With(success, {{"candidates", "←all.value"}}));
  f.Then({"entry", "get", "if_got.false", "ret_fail"});
  // Cards that call a function have to stand in a line of control, unlike the value cards. Their
  // order counts: y reads the date chosen by d, and add comes last because its record uses the
  // results of all five calls.
  f.Then({"if_got.true", "clear", "each.body", "t", "o", "d", "y", "p", "add"});
  f.Then({"each.done", "ret"});
}

// without_empty: the candidates that have a year, a poster or a summary, or all of them when
// none has.
void WithoutEmpty(B& f) {
  f.N("entry", "function.entry");
  // The function works in extra and not in list, because on its second use in SearchFlow list
  // holds the merged candidates it is given. The reset drops whatever an earlier function of the
  // run left in extra.
  f.N("clear", "var.set", {{"name", "extra"}}, {{"value", "←none.list"}});
  f.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("each", "flow.for_each", {{"type", "record"}}, {{"list", "←entry.list"}});
  f.N("y", "record.get", {{"field", "year"}, {"type", "number"}}, {{"record", "←each.item"}});
  f.N("p", "record.get", {{"field", "poster_path"}, {"type", "text"}}, {{"record", "←each.item"}});
  f.N("o", "record.get", {{"field", "overview"}, {"type", "text"}}, {{"record", "←each.item"}});
  // This relies on a year of 0 counting as empty, which is the value year gives for a date it
  // cannot use.
  f.N("y0", "value.is_empty", {}, {{"value", "←y.value"}});
  f.N("p0", "value.is_empty", {}, {{"value", "←p.value"}});
  f.N("o0", "value.is_empty", {}, {{"value", "←o.value"}});
  f.N("a", "bool.logic", {{"op", "and"}}, {{"a", "←y0.result"}, {"b", "←p0.result"}});
  // A candidate is dropped only when year, poster and summary are missing together. One with year
  // 0 and no poster but with a summary stays. Only the false side of if_bare is wired, so a bare
  // candidate simply ends its round of the loop.
  f.N("bare", "bool.logic", {{"op", "and"}}, {{"a", "←a.result"}, {"b", "←o0.result"}});
  f.N("if_bare", "flow.if", {}, {{"condition", "←bare.result"}});
  f.N("so_far", "var.get", {{"name", "extra"}});
  f.N("more", "list.append", {{"type", "record"}}, {{"item", "←each.item"}, {"list", "←so_far.value"}});
  f.N("add", "var.set", {{"name", "extra"}}, {{"value", "←more.list"}});
  f.N("kept", "var.get", {{"name", "extra"}});
  f.N("nothing", "value.is_empty", {}, {{"value", "←kept.value"}});
  // When the filter leaves nothing, the list comes back as it was given, so a search whose results
  // are all bare still offers them to the user instead of looking like a search without results.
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
  // DetailsFlow calls this function three times in a run, for three countries, and they share the
  // variable text. Without the reset, a country without a rating would return the one found for
  // the country before.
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
  // The loop does not stop at a hit, and each match overwrites the one before. Two entries for FR
  // rated 12 and then 16 therefore give 16, and an empty rating after them leaves 16 in place.
  f.N("tv_take", "bool.logic", {{"op", "and"}}, {{"a", "←tv_here.result"}, {"b", "←tv_given.result"}});
  f.N("if_tv", "flow.if", {}, {{"condition", "←tv_take.result"}});
  f.N("tv_keep", "var.set", {{"name", "text"}}, {{"value", "←tv_r.text"}});
  f.N("got", "var.get", {{"name", "text"}});
  // The name reads the other way round from the value: have is true while text is still empty. So
  // the false side of if_have returns the series rating, and the true side goes on to the releases
  // of a film.
  f.N("have", "value.is_empty", {}, {{"value", "←got.value"}});
  f.N("if_have", "flow.if", {}, {{"condition", "←have.result"}});
  f.N("ret_tv", "function.return", {}, {{"cert", "←got.value"}});
  // DetailsFlow asks TMDB for content_ratings or release_dates depending on the kind of work. This
  // function is not told the kind; it looks at the series block first and turns to this one when
  // no rating came out of it.
  f.N("rd_j", "json.get", {{"path", "release_dates.results"}}, {{"json", "←entry.doc"}});
  f.N("rd", "json.items", {}, {{"json", "←rd_j.json"}});
  f.N("rd_each", "flow.for_each", {{"type", "json"}}, {{"list", "←rd.list"}});
  f.N("rd_cc_j", "json.get", {{"path", "iso_3166_1"}}, {{"json", "←rd_each.item"}});
  f.N("rd_cc", "json.text", {}, {{"json", "←rd_cc_j.json"}});
  f.N("rd_here", "text.equals", {}, {{"a", "←rd_cc.text"}, {"b", "←entry.country"}});
  f.N("if_rd_here", "flow.if", {}, {{"condition", "←rd_here.result"}});
  // Film data is nested one level deeper than series data: a country holds a list of releases, and
  // each release has its own certification. Hence the second loop, which is entered only for the
  // wanted country.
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
  // A release counts only while text is empty and its own certification is not. With the
  // certifications empty, 12 and 16, the first is skipped, 12 is stored, and 16 finds text already
  // filled. This is the opposite of the series loop above, where the last one wins.
  f.N("d_take", "bool.logic", {{"op", "and"}}, {{"a", "←d_none_yet.result"}, {"b", "←d_given.result"}});
  f.N("if_d", "flow.if", {}, {{"condition", "←d_take.result"}});
  f.N("d_keep", "var.set", {{"name", "text"}}, {{"value", "←d_c.text"}});
  f.N("final", "var.get", {{"name", "text"}});
  f.N("ret", "function.return", {}, {{"cert", "←final.value"}});
  f.Then({"entry", "clear", "tv_each.body", "if_tv.true", "tv_keep"});
  f.Then({"tv_each.done", "if_have.false", "ret_tv"});
  // The inner loop has no line for its done output: when the releases of a country are through,
  // the outer loop goes on with the next country. The function returns only from rd_each.done.
  f.Then({"if_have.true", "rd_each.body", "if_rd_here.true", "d_each.body", "if_d.true", "d_keep"});
  f.Then({"rd_each.done", "ret"});
}

// The head of pick and group: the run variable extra emptied, then a loop over the image
// list whose entry has its path read and matched.
void ImageLoop(B& f) {
  // This only declares cards; the function that calls it must wire entry, clear and each.body
  // itself. The ids used here, such as all, p and ok, are taken in that function, and an id added
  // there must not repeat one of them.
  f.N("entry", "function.entry");
  f.N("all", "json.items", {}, {{"json", "←entry.list"}});
  // pick and group both run several times in one run, once for each kind of image. Emptying extra
  // first keeps the posters of one call out of the backdrops of the next.
  f.N("clear", "var.set", {{"name", "extra"}}, {{"value", "←none.list"}});
  f.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  f.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←all.list"}});
  f.N("p_j", "json.get", {{"path", "file_path"}}, {{"json", "←each.item"}});
  f.N("p", "json.text", {}, {{"json", "←p_j.json"}});
  f.N("ok", "text.regex", {{"op", "match"}, {"pattern", kImagePath}}, {{"text", "←p.text"}});
}

// The language and size of the entry the image loop walks.
void ImageFields(B& f) {
  // These cards read each.item, so they make sense only in a function that has also called
  // ImageLoop. pick uses l_j.ok as well, to tell an image that has no language from one that has.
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
  // The arrows point at cards made by ImageLoop and ImageFields, so both must have been called in
  // the same function. kind is the exception: it comes from the caller's input, since an entry of
  // TMDB's image lists is read here without one.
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
  // The extra field null marks an image for which no language was found. It lets the filter below
  // pick those images out directly, by comparing with true, and does not depend on what text a
  // missing language turns into.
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
  // by_lang is true when no language was asked for, so the true side of the next choice is the
  // list of images without language and the false side is the list in the wanted language.
  // DetailsFlow leaves lang empty for backdrops.
  f.N("by_lang", "value.is_empty", {}, {{"value", "←entry.lang"}});
  f.N("wanted", "value.select", {{"type", "list<record>"}},
      {{"condition", "←by_lang.result"}, {"if_false", "←wanted_lang.list"}, {"if_true", "←wanted_null.list"}});
  // kept follows the order of TMDB's list, so index 0 is the first matching image there. When
  // nothing matches, found.ok is false and the fallbacks further down are tried.
  f.N("found", "list.get", {{"type", "record"}}, {{"index", 0}, {"list", "←wanted.value"}});
  f.N("one", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←found.item"}});
  f.N("ret_found", "function.return", {}, {{"images", "←one.list"}});
  f.N("own_ok", "text.regex", {{"op", "match"}, {"pattern", kImagePath}}, {{"text", "←entry.own"}});
  f.N("if_own", "flow.if", {}, {{"condition", "←own_ok.result"}});
  // The work's own path comes without language or size, so this record has only two fields.
  // DetailsFlow passes an empty own path for logos; it fails the pattern, and the choice moves on
  // to the next step.
  f.N("own", "record.make", {{"fields", Any::array({"kind", "path"})}},
      {{"kind", "←entry.kind"}, {"path", "←entry.own"}});
  f.N("own_list", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←own.record"}});
  f.N("ret_own", "function.return", {}, {{"images", "←own_list.list"}});
  f.N("logo", "text.equals", {}, {{"a", "←entry.kind"}, {"b", "logo"}});
  f.N("any", "list.get", {{"type", "record"}}, {{"index", 0}, {"list", "←kept.value"}});
  f.N("not_logo", "bool.not", {}, {{"a", "←logo.result"}});
  // A poster or backdrop in another language is accepted as a last resort, a logo is not. For a
  // logo this is false even when images were kept, and the function returns an empty list.
  f.N("take_first", "bool.logic", {{"op", "and"}}, {{"a", "←any.ok"}, {"b", "←not_logo.result"}});
  f.N("if_first", "flow.if", {}, {{"condition", "←take_first.result"}});
  f.N("first_list", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←any.item"}});
  f.N("ret_first", "function.return", {}, {{"images", "←first_list.list"}});
  f.N("ret_none", "function.return", {}, {{"images", Any::array()}});
  f.N("if_found", "flow.if", {}, {{"condition", "←found.ok"}});
  f.Then({"entry", "clear", "each.body", "if_ok.true", "add"});
  // These lines set the order of preference, whatever the order of the cards above. Given posters
  // in en and de with fr wanted, if_found is false; a valid own path is then returned, and without
  // one the en poster, being first in kept.
  f.Then({"each.done", "if_found.true", "ret_found"});
  f.Then({"if_found.false", "if_own.true", "ret_own"});
  f.Then({"if_own.false", "if_first.true", "ret_first"});
  f.Then({"if_first.false", "ret_none"});
}

// group: the first 40 images of a kind with a valid path, in TMDB's order.
void Group(B& f) {
  ImageLoop(f);
  f.N("so_far", "var.get", {{"name", "extra"}});
  // The count is taken before the append, so an image is accepted at counts 0 to 39, which makes
  // 40. Entries with an unusable path do not use up a place. The loop still walks the rest of the
  // list, adding nothing.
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
  // An unusable photo path becomes the empty text and the credit is kept, so a person without a
  // picture still appears in the list.
  f.N("valid", "function.call", {{"function", "valid"}}, {{"path", "←photo.text"}});
  // role and character are not read from the person entry but given by the caller, which has
  // already sorted the crew by job and translated the character's notes. That lets one function
  // serve creators, directors, writers and actors.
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
  // This loop and the next one must walk the same table in the same order. The position of a name
  // in cases decides which case output fires, and the second loop numbers its returns from 1 to
  // match: the first genre leaves by case_1 and ends in ret_1.
  for (const auto& [name, label] : metadata::tmdb::kFrenchGenres) cases.push_back(Any(name));
  f.N("which", "flow.switch", {{"cases", cases}}, {{"value", "←entry.name"}});
  int n = 0;
  for (const auto& [name, label] : metadata::tmdb::kFrenchGenres) {
    const std::string k = std::to_string(++n);
    f.N("ret_" + k, "function.return", {}, {{"name", label}});
    f.Then({"which.case_" + k, "ret_" + k});
  }
  f.N("ret_other", "function.return", {}, {{"name", "←entry.name"}});
  // Outside French the name goes back untouched, without reaching the switch. In French, a name
  // the table does not list takes the default output and also comes back as it is.
  f.Then({"entry", "if_fr.false", "ret_same"});
  f.Then({"if_fr.true", "which.default", "ret_other"});
}

// role: the notes of a character in French when the language is French, as the built-in
// TMDB source writes them.
void Role(B& f) {
  f.N("entry", "function.entry");
  // text holds the source of the next replacement and moves along the chain: r1 reads the
  // character, r2 reads r1.text, r3 reads r2.text. One character can thus have several notes
  // translated, and a later rule sees what the earlier ones wrote.
  std::string text = "←entry.character";
  int n = 0;
  for (const auto& [old, fr] : metadata::tmdb::kFrenchRoleNotes) {
    const std::string id = "r" + std::to_string(++n);
    f.N(id, "text.replace", {}, {{"new", fr}, {"old", old}, {"text", text}});
    text = "←" + id + ".text";
  }
  // The end of the chain is written out as r3, so this arrow goes with a table of exactly three
  // notes. When kFrenchRoleNotes grows or shrinks, it must name the last card of the new chain.
  f.N("pick", "value.select", {{"type", "text"}},
      {{"condition", "←entry.french"}, {"if_false", "←entry.character"}, {"if_true", "←r3.text"}});
  f.N("ret", "function.return", {}, {{"character", "←pick.value"}});
  f.Then({"entry", "ret"});
}

// The card patterns of the main unit. A failed call of get or search_in: its kind and
// message, unchanged, as the flow's refusal.
void Refusal(B& b, const std::string& id, const std::string& source) {
  // source must be a call whose function returns kind and message, as get and search_in do. The
  // card is only declared here; the flow has to wire it to the false side of its test of ok.
  b.N(id, "return.refusal", {}, {{"kind", "←" + source + ".kind"}, {"message", "←" + source + ".message"}});
}

// One member of the details document as text.
void DetailsField(B& b, const std::string& id, std::string_view path) { JSONField(b, id, path, "d_get.doc"); }

// The credit a call of credit made, appended to the run variable list.
void CreditAppend(B& b, const std::string& prefix, const std::string& source) {
  // This works on the shared variable list, so the flow must empty it before the first credit. The
  // last card, the prefix followed by _add, is the one to put in the line of control; the other
  // two are reached through its arrows.
  b.N(prefix + "_so_far", "var.get", {{"name", "list"}});
  b.N(prefix + "_more", "list.append", {{"type", "record"}},
      {{"item", "←" + source + ".credit"}, {"list", "←" + prefix + "_so_far.value"}});
  b.N(prefix + "_add", "var.set", {{"name", "list"}}, {{"value", "←" + prefix + "_more.list"}});
}

// Empties the run variable name (a list of type) with a var.set id and its list.make.
void ClearList(B& b, const std::string& id, const std::string& name, const std::string& type) {
  // A new empty list is made for the variable, and the type must be the one the variable was
  // declared with: text for genres, record for list and extra. Only the card named id goes into
  // the line of control.
  b.N(id, "var.set", {{"name", name}}, {{"value", "←" + id + "_none.list"}});
  b.N(id + "_none", "list.make", {{"count", 0}, {"type", type}});
}

// Appends the value at item to the run variable name (a list of type): prefix_so_far,
// prefix_more, prefix_add.
void Append(B& b, const std::string& prefix, const std::string& name, const std::string& type, const std::string& item) {
  // The caller wires only the card ending in _add, at the end of the loop body. item is a complete
  // arrow text, such as ←m_pick.value, and not just a card name like the source of CreditAppend.
  b.N(prefix + "_so_far", "var.get", {{"name", name}});
  b.N(prefix + "_more", "list.append", {{"type", type}}, {{"item", item}, {"list", "←" + prefix + "_so_far.value"}});
  b.N(prefix + "_add", "var.set", {{"name", name}}, {{"value", "←" + prefix + "_more.list"}});
}

// A TMDB id of 1 to 18 digits, else the refusal not_found with message: the cards id_digits,
// if_id_digits and unknown.
void Digits(B& b, const std::string& prefix, const std::string& source, const std::string& unknown,
            std::string_view message) {
  // The id goes into the request path without being escaped, so this test has to come before the
  // request. 603 passes; tt0133093, an empty id or one with a slash is refused with not_found, and
  // TMDB is not asked.
  b.N(prefix + "_digits", "text.regex", {{"op", "match"}, {"pattern", "^[0-9]{1,18}$"}}, {{"text", "←" + source}});
  b.N("if_" + prefix + "_digits", "flow.if", {}, {{"condition", "←" + prefix + "_digits.result"}});
  b.N(unknown, "return.refusal", {{"kind", "not_found"}}, {{"message", message}});
}

// The base of a work's path: /tv/ for a series, else /movie/ (cards prefix_series and
// prefix_base).
void Base(B& b, const std::string& prefix, const std::string& kind) {
  // kind is the name of a card output without the arrow, which is added here. Only the exact text
  // series gives /tv/. prefix_series is used on its own too: DetailsFlow chooses its extra blocks
  // by it.
  b.N(prefix + "_series", "text.equals", {}, {{"a", "←" + kind}, {"b", "series"}});
  b.N(prefix + "_base", "value.select", {{"type", "text"}},
      {{"condition", "←" + prefix + "_series.result"}, {"if_false", "/movie/"}, {"if_true", "/tv/"}});
}

// The image languages asked: the setting's language, English and none, query-escaped.
void ImageLanguages(B& b, const std::string& prefix) {
  // The flow must already have a card named prefix_lang that calls language. For French the text
  // is fr,en,null, sent as fr%2Cen%2Cnull. null asks for the images without language, which pick
  // looks for when it chooses a backdrop.
  b.N(prefix + "_il_t", "text.format", {{"template", "{l},en,null"}}, {{"l", "←" + prefix + "_lang.lang"}});
  b.N(prefix + "_il", "text.transform", {{"op", "url"}}, {{"text", "←" + prefix + "_il_t.text"}});
}

// The search: the setting's language first; when that is not English and no candidate's
// title is the one searched, English too, the two lists merged.
void SearchFlow(B& b) {
  b.N("ev_search", "event.metadata_search");
  b.N("s_lang", "function.call", {{"function", "language"}});
  // These values are shared by both searches, which then differ in nothing but the language. That
  // makes it possible to match their results by id.
  const Values asked = {{"kind", "←ev_search.kind"}, {"title", "←ev_search.title"}, {"year", "←ev_search.year"}};
  b.N("s1", "function.call", {{"function", "search_in"}}, With(asked, {{"language", "←s_lang.language"}}));
  b.N("if_s1", "flow.if", {}, {{"condition", "←s1.ok"}});
  Refusal(b, "s1_failed", "s1");
  b.N("wanted", "text.title_key", {}, {{"title", "←ev_search.title"}});
  // The flag is lowered before the loop and raised by any candidate that matches; the loop has no
  // step that lowers it again, so one match is enough wherever it stands in the list.
  b.N("no_match", "var.set", {{"name", "flag"}}, {{"value", false}});
  b.N("s_each", "flow.for_each", {{"type", "record"}}, {{"list", "←s1.candidates"}});
  b.N("s_t", "record.get", {{"field", "title"}, {"type", "text"}}, {{"record", "←s_each.item"}});
  b.N("s_o", "record.get", {{"field", "original_title"}, {"type", "text"}}, {{"record", "←s_each.item"}});
  b.N("s_t_key", "text.title_key", {}, {{"title", "←s_t.value"}});
  b.N("s_o_key", "text.title_key", {}, {{"title", "←s_o.value"}});
  // Titles are compared by their keys, and both the translated and the original title may match.
  // Searching The Matrix in French succeeds through the original title even though the French one
  // is Matrix, so no second request is made.
  b.N("s_t_eq", "text.equals", {}, {{"a", "←s_t_key.key"}, {"b", "←wanted.key"}});
  b.N("s_o_eq", "text.equals", {}, {{"a", "←s_o_key.key"}, {"b", "←wanted.key"}});
  b.N("s_either", "bool.logic", {{"op", "or"}}, {{"a", "←s_t_eq.result"}, {"b", "←s_o_eq.result"}});
  b.N("if_match", "flow.if", {}, {{"condition", "←s_either.result"}});
  b.N("matched", "var.set", {{"name", "flag"}}, {{"value", true}});
  b.N("s_en", "text.regex", {{"op", "match"}, {"pattern", "^en"}}, {{"text", "←s_lang.language"}});
  b.N("s_flag", "var.get", {{"name", "flag"}});
  // The second search is skipped when the setting is already English or a title matched. Spirited
  // Away with a French setting matches neither Le Voyage de Chihiro nor the Japanese original, so
  // there the English search runs.
  b.N("s_enough", "bool.logic", {{"op", "or"}}, {{"a", "←s_en.result"}, {"b", "←s_flag.value"}});
  b.N("if_enough", "flow.if", {}, {{"condition", "←s_enough.result"}});
  b.N("w1", "function.call", {{"function", "without_empty"}}, {{"list", "←s1.candidates"}});
  b.N("s_ret1", "return.metadata_candidates", {}, {{"candidates", "←w1.list"}});
  b.N("s2", "function.call", {{"function", "search_in"}}, With(asked, {{"language", "en-US"}}));
  // A failure of the second search ends the flow with its refusal, even though the first one
  // already has candidates in hand.
  b.N("if_s2", "flow.if", {}, {{"condition", "←s2.ok"}});
  Refusal(b, "s2_failed", "s2");
  // The second call of search_in left its own results in list. Without this reset they would come
  // first in the merged list, and then be added again by the loops below.
  ClearList(b, "m_clear", "list", "record");
  // The first pass keeps the candidates of the first search in their order and adds the English
  // title where the second search has the same id. With ids 1 and 2 first and then 2 and 3, it
  // yields 1 unchanged and 2 with english_title set.
  b.N("m_each", "flow.for_each", {{"type", "record"}}, {{"list", "←s1.candidates"}});
  b.N("m_id", "record.get", {{"field", "id"}, {"type", "text"}}, {{"record", "←m_each.item"}});
  b.N("m_same", "list.filter", {{"field", "id"}, {"op", "eq"}, {"type", "record"}},
      {{"list", "←s2.candidates"}, {"value", "←m_id.value"}});
  b.N("m_first", "list.get", {{"type", "record"}}, {{"index", 0}, {"list", "←m_same.list"}});
  b.N("m_en", "record.get", {{"field", "title"}, {"type", "text"}}, {{"record", "←m_first.item"}});
  b.N("m_set", "record.set", {{"field", "english_title"}}, {{"record", "←m_each.item"}, {"value", "←m_en.value"}});
  // A candidate the English search did not return has no m_first, so the record from the loop is
  // taken as it is and not the one m_set would build from a missing title.
  b.N("m_pick", "value.select", {{"type", "record"}},
      {{"condition", "←m_first.ok"}, {"if_false", "←m_each.item"}, {"if_true", "←m_set.record"}});
  Append(b, "m", "list", "record", "←m_pick.value");
  // The second pass adds what only the English search found, after the others; in the example
  // above that is id 3. x_same is filtered from s1.candidates and not from list, which changes
  // while the loop runs.
  b.N("x_each", "flow.for_each", {{"type", "record"}}, {{"list", "←s2.candidates"}});
  b.N("x_id", "record.get", {{"field", "id"}, {"type", "text"}}, {{"record", "←x_each.item"}});
  b.N("x_same", "list.filter", {{"field", "id"}, {"op", "eq"}, {"type", "record"}},
      {{"list", "←s1.candidates"}, {"value", "←x_id.value"}});
  b.N("x_new", "value.is_empty", {}, {{"value", "←x_same.list"}});
  b.N("if_x_new", "flow.if", {}, {{"condition", "←x_new.result"}});
  b.N("x_en", "record.get", {{"field", "title"}, {"type", "text"}}, {{"record", "←x_each.item"}});
  b.N("x_orig", "record.get", {{"field", "original_title"}, {"type", "text"}}, {{"record", "←x_each.item"}});
  // The title of these records is English, not in the setting's language. It is moved to
  // english_title, and the original title is shown instead, or the English one when there is no
  // original.
  b.N("x_title", "function.call", {{"function", "first"}}, {{"a", "←x_orig.value"}, {"b", "←x_en.value"}});
  b.N("x_set_en", "record.set", {{"field", "english_title"}}, {{"record", "←x_each.item"}, {"value", "←x_en.value"}});
  // This builds on x_set_en.record, so the appended record has both changes. Starting again from
  // x_each.item would lose english_title.
  b.N("x_set_title", "record.set", {{"field", "title"}}, {{"record", "←x_set_en.record"}, {"value", "←x_title.text"}});
  Append(b, "x", "list", "record", "←x_set_title.record");
  b.N("merged", "var.get", {{"name", "list"}});
  b.N("w2", "function.call", {{"function", "without_empty"}}, {{"list", "←merged.value"}});
  b.N("s_ret2", "return.metadata_candidates", {}, {{"candidates", "←w2.list"}});
  b.Then({"ev_search", "s_lang", "s1", "if_s1.false", "s1_failed"});
  b.Then({"if_s1.true", "no_match", "s_each.body", "if_match.true", "matched"});
  b.Then({"s_each.done", "if_enough.true", "w1", "s_ret1"});
  b.Then({"if_enough.false", "s2", "if_s2.false", "s2_failed"});
  b.Then({"if_s2.true", "m_clear", "m_each.body", "m_add"});
  b.Then({"m_each.done", "x_each.body", "if_x_new.true", "x_title", "x_add"});
  b.Then({"x_each.done", "w2", "s_ret2"});
}

// The members of the details document read as texts, each as w_ and the member.
constexpr std::string_view kDetailsMembers[] = {"id",          "title",          "name",     "original_title",
                                                "original_name", "release_date", "first_air_date", "overview",
                                                "poster_path", "backdrop_path"};

// The details: one request for the whole record, then its titles, year, minimum age,
// genres, external ids, images, people and collection.
void DetailsFlow(B& b) {
  b.N("ev_details", "event.metadata_details");
  Digits(b, "d", "ev_details.id", "d_unknown", "TMDB ne connaît pas cette fiche");
  b.N("d_lang", "function.call", {{"function", "language"}});
  Base(b, "d", "ev_details.kind");
  // The commas are written as %2C because get does not escape the path. The blocks named here are
  // the ones read further down: cert needs content_ratings for a series and release_dates for a
  // film, and the ids, images and people come from the other three.
  b.N("d_append", "value.select", {{"type", "text"}},
      {{"condition", "←d_series.result"},
       {"if_false", "release_dates%2Cexternal_ids%2Cimages%2Ccredits"},
       {"if_true", "content_ratings%2Cexternal_ids%2Cimages%2Ccredits"}});
  ImageLanguages(b, "d");
  b.N("d_l", "text.transform", {{"op", "url"}}, {{"text", "←d_lang.language"}});
  b.N("d_url", "text.format",
      {{"template", "{b}{id}?append_to_response={a}&include_image_language={il}&language={l}"}},
      {{"a", "←d_append.value"}, {"b", "←d_base.value"}, {"id", "←ev_details.id"}, {"il", "←d_il.text"}, {"l", "←d_l.text"}});
  b.N("d_get", "function.call", {{"function", "get"}}, {{"path", "←d_url.text"}});
  b.N("if_d_get", "flow.if", {}, {{"condition", "←d_get.ok"}});
  Refusal(b, "d_failed", "d_get");
  // Each member becomes a card such as w_title, next to short names like w_t that hold the value
  // chosen between two members. For nested members, which the table does not cover, the two lines
  // below give a dotted path.
  for (std::string_view m : kDetailsMembers) DetailsField(b, "w_" + std::string(m), m);
  DetailsField(b, "w_imdb", "external_ids.imdb_id");
  DetailsField(b, "w_tvdb", "external_ids.tvdb_id");
  b.N("w_t", "function.call", {{"function", "first"}}, {{"a", "←w_title.text"}, {"b", "←w_name.text"}});
  b.N("w_o", "function.call", {{"function", "first"}}, {{"a", "←w_original_title.text"}, {"b", "←w_original_name.text"}});
  b.N("w_d", "function.call", {{"function", "first"}}, {{"a", "←w_release_date.text"}, {"b", "←w_first_air_date.text"}});
  b.N("w_y", "function.call", {{"function", "year"}}, {{"date", "←w_d.text"}});

  // The minimum age: the setting's country, then France, then the United States.
  const std::string countries[] = {"←d_lang.country", "FR", "US"};
  for (int i = 1; i <= 3; i++) {
    const std::string age = "age" + Itoa(i);
    // cert is called for the three countries whatever the first one gives; the choice between the
    // results is made afterwards by the selects. With a setting of fr-FR the first two calls ask
    // for the same country.
    b.N(age + "_cert", "function.call", {{"function", "cert"}},
        {{"country", countries[i - 1]}, {"doc", "←d_get.doc"}});
    b.N(age, "text.age_min", {}, {{"rating", "←" + age + "_cert.cert"}});
  }
  // The choice is nested from the last country to the first. If the setting's country has no
  // usable rating, France gives 12 and the United States 13, then a3 is 13, a23 is 12 and age is
  // 12. Without any usable rating the result is -1, which keeps an unknown age apart from an age
  // of 0.
  b.N("a3", "value.select", {{"type", "number"}},
      {{"condition", "←age3.ok"}, {"if_false", -1}, {"if_true", "←age3.age"}});
  b.N("a23", "value.select", {{"type", "number"}},
      {{"condition", "←age2.ok"}, {"if_false", "←a3.value"}, {"if_true", "←age2.age"}});
  b.N("age", "value.select", {{"type", "number"}},
      {{"condition", "←age1.ok"}, {"if_false", "←a23.value"}, {"if_true", "←age1.age"}});

  // Genres need a variable of their own, because the shared list holds records and these are
  // texts.
  b.Var("genres", "list<text>", "run", Any::array());
  ClearList(b, "g_clear", "genres", "text");
  b.N("g_j", "json.get", {{"path", "genres"}}, {{"json", "←d_get.doc"}});
  b.N("g_items", "json.items", {}, {{"json", "←g_j.json"}});
  b.N("g_each", "flow.for_each", {{"type", "json"}}, {{"list", "←g_items.list"}});
  JSONField(b, "g_name", "name", "g_each.item");
  b.N("g_local", "function.call", {{"function", "genre"}}, {{"french", "←d_lang.french"}, {"name", "←g_name.text"}});
  Append(b, "g", "genres", "text", "←g_local.name");

  struct Image {
    std::string id, kind, own, member, lang;
  };
  // own is tried by pick when no image has the wanted language. Backdrops leave lang empty, which
  // asks for an image without language; logos leave own empty, since the details give no single
  // logo path for the work.
  const Image images[] = {{"i_poster", "poster", "←w_poster_path.text", "images.posters", "←d_lang.lang"},
                          {"i_backdrop", "backdrop", "←w_backdrop_path.text", "images.backdrops", ""},
                          {"i_logo", "logo", "", "images.logos", "←d_lang.lang"}};
  for (const Image& im : images) {
    b.N(im.id + "_j", "json.get", {{"path", im.member}}, {{"json", "←d_get.doc"}});
    b.N(im.id, "function.call", {{"function", "pick"}},
        {{"kind", im.kind}, {"lang", im.lang}, {"list", "←" + im.id + "_j.json"}, {"own", im.own}});
  }
  // Each call of pick returns a list with one image or none, so joining them needs no test for a
  // missing kind. The result has at most three images, in the order poster, backdrop, logo.
  b.N("i_12", "list.concat", {{"type", "record"}}, {{"a", "←i_poster.images"}, {"b", "←i_backdrop.images"}});
  b.N("images", "list.concat", {{"type", "record"}}, {{"a", "←i_12.list"}, {"b", "←i_logo.images"}});

  // Credits: creators, the first five directors and writers of the crew, the first 20 actors.
  ClearList(b, "c_clear", "list", "record");
  b.N("cr_j", "json.get", {{"path", "created_by"}}, {{"json", "←d_get.doc"}});
  b.N("cr_items", "json.items", {}, {{"json", "←cr_j.json"}});
  b.N("cr_each", "flow.for_each", {{"type", "json"}}, {{"list", "←cr_items.list"}});
  b.N("cr_credit", "function.call", {{"function", "credit"}},
      {{"character", ""}, {"person", "←cr_each.item"}, {"role", "creator"}});
  CreditAppend(b, "cr", "cr_credit");
  // The counters limit directors and writers separately, so many writers cannot push out the
  // directors. They are set to 0 before the crew loop, and the two chains below read and raise
  // them.
  b.N("dir_zero", "var.set", {{"name", "n1"}}, {{"value", 0}});
  b.N("wr_zero", "var.set", {{"name", "n2"}}, {{"value", 0}});
  b.N("crew_j", "json.get", {{"path", "credits.crew"}}, {{"json", "←d_get.doc"}});
  b.N("crew", "json.items", {}, {{"json", "←crew_j.json"}});
  b.N("crew_each", "flow.for_each", {{"type", "json"}}, {{"list", "←crew.list"}});
  JSONField(b, "job", "job", "crew_each.item");
  // Director is case_1, Screenplay case_2 and Writer case_3; the last two lead to the same test,
  // so they share one counter and the role writer. Other jobs have no line of control and are
  // passed over.
  b.N("crew_which", "flow.switch", {{"cases", Any::array({"Director", "Screenplay", "Writer"})}},
      {{"value", "←job.text"}});
  for (const auto& [prefix, counter, role] : {std::tuple<std::string, std::string, std::string>{"dir", "n1", "director"},
                                             {"wr", "n2", "writer"}}) {
    b.N(prefix + "_n", "var.get", {{"name", counter}});
    // The counter is tested before it is raised: values 0 to 4 let an entry in, which makes five,
    // and at 5 the false side of the test leads nowhere. People are taken in the order of TMDB's
    // crew list, directors and writers mixed.
    b.N(prefix + "_room", "number.compare", {{"op", "lt"}}, {{"a", "←" + prefix + "_n.value"}, {"b", 5}});
    b.N("if_" + prefix, "flow.if", {}, {{"condition", "←" + prefix + "_room.result"}});
    b.N(prefix + "_inc", "number.math", {{"op", "add"}}, {{"a", "←" + prefix + "_n.value"}, {"b", 1}});
    b.N(prefix + "_count", "var.set", {{"name", counter}}, {{"value", "←" + prefix + "_inc.result"}});
    b.N(prefix + "_credit", "function.call", {{"function", "credit"}},
        {{"character", ""}, {"person", "←crew_each.item"}, {"role", role}});
    CreditAppend(b, prefix, prefix + "_credit");
  }
  b.N("cast_j", "json.get", {{"path", "credits.cast"}}, {{"json", "←d_get.doc"}});
  b.N("cast", "json.items", {}, {{"json", "←cast_j.json"}});
  // The cut is made before the loop, so only these 20 entries have their character translated and
  // a credit built.
  b.N("cast20", "list.slice", {{"type", "json"}}, {{"count", 20}, {"list", "←cast.list"}, {"start", 0}});
  b.N("cast_each", "flow.for_each", {{"type", "json"}}, {{"list", "←cast20.list"}});
  JSONField(b, "ch", "character", "cast_each.item");
  b.N("character_local", "function.call", {{"function", "role"}},
      {{"character", "←ch.text"}, {"french", "←d_lang.french"}});
  b.N("act_credit", "function.call", {{"function", "credit"}},
      {{"character", "←character_local.character"}, {"person", "←cast_each.item"}, {"role", "actor"}});
  CreditAppend(b, "act", "act_credit");

  // The collection, and the external ids.
  DetailsField(b, "saga_id", "belongs_to_collection.id");
  DetailsField(b, "saga_name", "belongs_to_collection.name");
  DetailsField(b, "saga_poster", "belongs_to_collection.poster_path");
  DetailsField(b, "saga_backdrop", "belongs_to_collection.backdrop_path");
  // An id kept only when it is a number above 0: id_n, id_pos, then id_t (written out) and id.
  auto positive = [&](const std::string& id, const std::string& text) {
    // The number is parsed and written out again, so the id comes out in plain form, and 0 becomes
    // the empty text. Four cards are made from one name; the last, called id itself, holds the
    // result that the records below read.
    b.N(id + "_n", "number.parse", {}, {{"text", "←" + text}});
    b.N(id + "_pos", "number.compare", {{"op", "gt"}}, {{"a", "←" + id + "_n.number"}, {"b", 0}});
    b.N(id + "_t", "number.format", {{"style", "plain"}}, {{"number", "←" + id + "_n.number"}});
    b.N(id, "value.select", {{"type", "text"}},
        {{"condition", "←" + id + "_pos.result"}, {"if_false", ""}, {"if_true", "←" + id + "_t.text"}});
  };
  positive("saga", "saga_id.text");
  b.N("saga_p", "function.call", {{"function", "valid"}}, {{"path", "←saga_poster.text"}});
  b.N("saga_b", "function.call", {{"function", "valid"}}, {{"path", "←saga_backdrop.text"}});
  // The record is built for every work, also for one outside a collection. The empty id is then
  // what tells that there is none, which is why saga goes through positive first.
  b.N("collection", "record.make", {{"fields", Any::array({"id", "name", "poster_path", "backdrop_path"})}},
      {{"backdrop_path", "←saga_b.path"}, {"id", "←saga.value"}, {"name", "←saga_name.text"}, {"poster_path", "←saga_p.path"}});
  positive("tvdb", "w_tvdb.text");
  // Only the TVDB id is treated as a number. An IMDb id has letters in front, as in tt0133093, so
  // it is passed on as text.
  b.N("ids", "record.make", {{"fields", Any::array({"imdb", "tvdb"})}}, {{"imdb", "←w_imdb.text"}, {"tvdb", "←tvdb.value"}});
  b.N("d_genres", "var.get", {{"name", "genres"}});
  b.N("d_credits", "var.get", {{"name", "list"}});
  b.N("d_ret", "return.metadata_details", {},
      {{"age_min", "←age.value"},
       {"collection", "←collection.record"},
       {"credits", "←d_credits.value"},
       {"genres", "←d_genres.value"},
       {"id", "←w_id.text"},
       {"ids", "←ids.record"},
       {"images", "←images.list"},
       {"original_title", "←w_o.text"},
       {"overview", "←w_overview.text"},
       {"title", "←w_t.text"},
       {"year", "←w_y.year"}});
  b.Then({"ev_details", "if_d_digits.false", "d_unknown"});
  b.Then({"if_d_digits.true", "d_lang", "d_get", "if_d_get.false", "d_failed"});
  // w_d must come before w_y, which reads its date. The three cert calls follow each other because
  // they use the same run variable, and each result is taken from the call's own output, not from
  // that variable.
  b.Then({"if_d_get.true", "w_t", "w_o", "w_d", "w_y", "age1_cert", "age2_cert", "age3_cert", "g_clear", "g_each.body",
          "g_local", "g_add"});
  // The images are chosen before list is emptied for the credits, but the two do not disturb each
  // other: pick gathers in extra. From c_clear on, the creators, crew and cast loops add to the
  // same list, so their order here is the order of the credits.
  b.Then({"g_each.done", "i_poster", "i_backdrop", "i_logo", "c_clear", "cr_each.body", "cr_credit", "cr_add"});
  b.Then({"cr_each.done", "dir_zero", "wr_zero", "crew_each.body", "crew_which.case_1", "if_dir.true", "dir_count",
          "dir_credit", "dir_add"});
  b.Then({"crew_which.case_2", "if_wr.true", "wr_count", "wr_credit", "wr_add"});
  // This joins the third case to the test already wired for the second, so the steps after if_wr
  // are written only once.
  b.Then({"crew_which.case_3", "if_wr"});
  b.Then({"crew_each.done", "cast_each.body", "character_local", "act_credit", "act_add"});
  b.Then({"cast_each.done", "saga_p", "saga_b", "d_ret"});
}

// A season: its title, overview, poster and episodes.
void SeasonFlow(B& b) {
  b.N("ev_season", "event.metadata_season");
  // The id tested is that of the series, not of the season; the season is addressed by its number
  // within the series. Series 1399 and season 1 in French give /tv/1399/season/1?language=fr-FR.
  Digits(b, "se", "ev_season.series_id", "se_unknown", "TMDB ne connaît pas cette série");
  b.N("se_lang", "function.call", {{"function", "language"}});
  b.N("se_n", "number.format", {{"style", "plain"}}, {{"number", "←ev_season.number"}});
  b.N("se_l", "text.transform", {{"op", "url"}}, {{"text", "←se_lang.language"}});
  b.N("se_url", "text.format", {{"template", "/tv/{id}/season/{n}?language={l}"}},
      {{"id", "←ev_season.series_id"}, {"l", "←se_l.text"}, {"n", "←se_n.text"}});
  b.N("se_get", "function.call", {{"function", "get"}}, {{"path", "←se_url.text"}});
  b.N("if_se_get", "flow.if", {}, {{"condition", "←se_get.ok"}});
  Refusal(b, "se_failed", "se_get");
  JSONField(b, "se_name", "name", "se_get.doc");
  JSONField(b, "se_overview", "overview", "se_get.doc");
  JSONField(b, "se_poster", "poster_path", "se_get.doc");
  // The picture is handed on as a record with only its path, taken as TMDB sent it. ImageFlow
  // tests the path against the pattern when the picture itself is asked for.
  b.N("se_poster_r", "record.make", {{"fields", Any::array({"path"})}}, {{"path", "←se_poster.text"}});
  ClearList(b, "se_clear", "list", "record");
  b.N("ep_j", "json.get", {{"path", "episodes"}}, {{"json", "←se_get.doc"}});
  b.N("ep_items", "json.items", {}, {{"json", "←ep_j.json"}});
  b.N("ep_each", "flow.for_each", {{"type", "json"}}, {{"list", "←ep_items.list"}});
  JSONField(b, "ep_number_t", "episode_number", "ep_each.item");
  JSONField(b, "ep_name", "name", "ep_each.item");
  JSONField(b, "ep_overview", "overview", "ep_each.item");
  JSONField(b, "ep_still", "still_path", "ep_each.item");
  // JSONField gives texts, so the episode number is turned back into a number for the record. The
  // episodes are appended in the order of TMDB's list and are not sorted here.
  b.N("ep_number", "number.parse", {}, {{"text", "←ep_number_t.text"}});
  b.N("ep_still_r", "record.make", {{"fields", Any::array({"path"})}}, {{"path", "←ep_still.text"}});
  b.N("ep_rec", "record.make", {{"fields", Any::array({"number", "title", "overview", "still"})}},
      {{"number", "←ep_number.number"}, {"overview", "←ep_overview.text"}, {"still", "←ep_still_r.record"},
       {"title", "←ep_name.text"}});
  Append(b, "ep", "list", "record", "←ep_rec.record");
  b.N("se_episodes", "var.get", {{"name", "list"}});
  b.N("se_ret", "return.metadata_season", {},
      {{"episodes", "←se_episodes.value"}, {"overview", "←se_overview.text"}, {"poster", "←se_poster_r.record"},
       {"title", "←se_name.text"}});
  b.Then({"ev_season", "if_se_digits.false", "se_unknown"});
  b.Then({"if_se_digits.true", "se_lang", "se_get", "if_se_get.false", "se_failed"});
  b.Then({"if_se_get.true", "se_clear", "ep_each.body", "ep_add"});
  b.Then({"ep_each.done", "se_ret"});
}

// A TMDB id from an IMDb or TVDB id, or "".
void FindFlow(B& b) {
  b.N("ev_find", "event.metadata_find");
  // The provider is translated into TMDB's own name for the source and kept in the variable text.
  // Both branches then meet at the same test, and the address reads the variable without knowing
  // which one ran. Another provider gets the empty answer at once.
  b.N("f_source", "flow.switch", {{"cases", Any::array({"imdb", "tvdb"})}}, {{"value", "←ev_find.provider"}});
  b.N("f_imdb", "var.set", {{"name", "text"}}, {{"value", "imdb_id"}});
  b.N("f_tvdb", "var.set", {{"name", "text"}}, {{"value", "tvdb_id"}});
  b.N("f_none", "return.metadata_found", {}, {{"id", ""}});
  // An id with a slash, question mark or hash cannot be one of these ids, and would change the
  // path or start a query. It is answered like an unknown one, with an empty id and no request.
  b.N("f_bad", "text.regex", {{"op", "match"}, {"pattern", "[/?#]"}}, {{"text", "←ev_find.id"}});
  b.N("if_f_bad", "flow.if", {}, {{"condition", "←f_bad.result"}});
  b.N("f_q", "text.transform", {{"op", "url"}}, {{"text", "←ev_find.id"}});
  b.N("f_s", "var.get", {{"name", "text"}});
  // For the IMDb id tt0133093 this gives /find/tt0133093?external_source=imdb_id.
  b.N("f_url", "text.format", {{"template", "/find/{id}?external_source={s}"}}, {{"id", "←f_q.text"}, {"s", "←f_s.value"}});
  b.N("f_get", "function.call", {{"function", "get"}}, {{"path", "←f_url.text"}});
  b.N("if_f_get", "flow.if", {}, {{"condition", "←f_get.ok"}});
  Refusal(b, "f_failed", "f_get");
  // Only the first result of each kind is read. JSONField also makes a card with _j after the
  // name, and its ok output is used below to tell whether there was a result at all.
  JSONField(b, "f_tv", "tv_results.0.id", "f_get.doc");
  JSONField(b, "f_movie", "movie_results.0.id", "f_get.doc");
  b.N("f_is_series", "text.equals", {}, {{"a", "←ev_find.kind"}, {"b", "series"}});
  b.N("f_is_movie", "text.equals", {}, {{"a", "←ev_find.kind"}, {"b", "movie"}});
  // A result counts only when it is of the kind asked for: an id that TMDB knows as a film gives
  // nothing for a series. A kind that is neither series nor movie makes both tests false, and the
  // flow returns the empty id without a refusal.
  b.N("f_series_ok", "bool.logic", {{"op", "and"}}, {{"a", "←f_is_series.result"}, {"b", "←f_tv_j.ok"}});
  b.N("f_movie_ok", "bool.logic", {{"op", "and"}}, {{"a", "←f_is_movie.result"}, {"b", "←f_movie_j.ok"}});
  b.N("f_m", "value.select", {{"type", "text"}},
      {{"condition", "←f_movie_ok.result"}, {"if_false", ""}, {"if_true", "←f_movie.text"}});
  b.N("f_id", "value.select", {{"type", "text"}},
      {{"condition", "←f_series_ok.result"}, {"if_false", "←f_m.value"}, {"if_true", "←f_tv.text"}});
  b.N("f_ret", "return.metadata_found", {}, {{"id", "←f_id.value"}});
  b.Then({"ev_find", "f_source.case_1", "f_imdb", "if_f_bad.true", "f_none"});
  b.Then({"f_source.case_2", "f_tvdb", "if_f_bad"});
  b.Then({"f_source.default", "f_none"});
  b.Then({"if_f_bad.false", "f_get", "if_f_get.false", "f_failed"});
  b.Then({"if_f_get.true", "f_ret"});
}

// Every poster, backdrop and logo a work could show: 40 of each at most. The function group
// is declared on the way, after the refusal.
void ImagesFlow(B& b) {
  b.N("ev_images", "event.metadata_images");
  Digits(b, "im", "ev_images.id", "im_unknown", "TMDB ne connaît pas cette fiche");
  b.N("im_lang", "function.call", {{"function", "language"}});
  Base(b, "im", "ev_images.kind");
  ImageLanguages(b, "im");
  b.N("im_url", "text.format", {{"template", "{b}{id}/images?include_image_language={il}"}},
      {{"b", "←im_base.value"}, {"id", "←ev_images.id"}, {"il", "←im_il.text"}});
  b.N("im_get", "function.call", {{"function", "get"}}, {{"path", "←im_url.text"}});
  b.N("if_im_get", "flow.if", {}, {{"condition", "←im_get.ok"}});
  Refusal(b, "im_failed", "im_get");
  // The inputs declared here are the entry outputs Group reads, kind and list. The calls in the
  // loop below must fill the same names.
  b.Func("group", {{"kind", "text"}, {"list", "json"}}, {{"images", "list<record>"}}, Group);
  for (const auto& [id, kind, member] : {std::tuple<std::string, std::string, std::string>{"im_p", "poster", "posters"},
                                        {"im_b", "backdrop", "backdrops"},
                                        {"im_l", "logo", "logos"}}) {
    // The members stand at the top of this document, unlike in DetailsFlow, where the same lists
    // are found under images.
    b.N(id + "_j", "json.get", {{"path", member}}, {{"json", "←im_get.doc"}});
    b.N(id, "function.call", {{"function", "group"}}, {{"kind", kind}, {"list", "←" + id + "_j.json"}});
  }
  b.N("im_pb", "list.concat", {{"type", "record"}}, {{"a", "←im_p.images"}, {"b", "←im_b.images"}});
  b.N("im_all", "list.concat", {{"type", "record"}}, {{"a", "←im_pb.list"}, {"b", "←im_l.images"}});
  b.N("im_ret", "return.metadata_images", {}, {{"images", "←im_all.list"}});
  b.Then({"ev_images", "if_im_digits.false", "im_unknown"});
  b.Then({"if_im_digits.true", "im_lang", "im_get", "if_im_get.false", "im_failed"});
  b.Then({"if_im_get.true", "im_p", "im_b", "im_l", "im_ret"});
}

// The bytes of one image from TMDB's image service, asked without the key and only for a
// TMDB path and size.
void ImageFlow(B& b) {
  b.N("ev_image", "event.metadata_image");
  // Both values end up in the address below, the path without escaping, so both must pass before
  // the request. The size is w or h with two to four digits, or original: w500 passes, while w5
  // and 500 are refused with image inconnue.
  b.N("ig_path_ok", "text.regex", {{"op", "match"}, {"pattern", kImagePath}}, {{"text", "←ev_image.path"}});
  b.N("ig_size_ok", "text.regex", {{"op", "match"}, {"pattern", R"(^(w\d{2,4}|h\d{2,4}|original)$)"}},
      {{"text", "←ev_image.size"}});
  b.N("ig_ok", "bool.logic", {{"op", "and"}}, {{"a", "←ig_path_ok.result"}, {"b", "←ig_size_ok.result"}});
  b.N("if_ig_ok", "flow.if", {}, {{"condition", "←ig_ok.result"}});
  b.N("ig_unknown", "return.refusal", {{"kind", "not_found"}}, {{"message", "image inconnue"}});
  b.N("ig_pace", "function.call", {{"function", "pace"}});
  b.N("ig_try", "flow.try");
  // Unlike the request in get, this one names no headers and no secret parameters, so the
  // administrator's key is not sent to the image host. It still takes its turn through pace,
  // before the try.
  b.N("ig_ask", "http.request",
      {{"method", "GET"}, {"url", "https://" + std::string(kTMDBImageHost) + "/t/p/{size}{+path}"}},
      {{"path", "←ev_image.path"}, {"size", "←ev_image.size"}});
  b.N("ig_code", "number.format", {{"style", "plain"}}, {{"number", "←ig_ask.status"}});
  b.N("ig_which", "flow.switch", {{"cases", Any::array({"404", "200"})}}, {{"value", "←ig_code.text"}});
  b.N("ig_404", "return.refusal", {{"kind", "not_found"}}, {{"message", "image inconnue"}});
  // The headers are converted to a JSON document so that JSONField can read the content type from
  // them like any other member.
  b.N("ig_h", "convert.to", {{"to", "json"}}, {{"value", "←ig_ask.headers"}});
  JSONField(b, "ig_ct", "content-type", "ig_h.value");
  // A 200 alone is not enough: the declared type must be exactly one of these three. A text/html
  // answer leaves by if_ig_is.false with its type in the message, and so does image/gif. The type
  // that passed is returned together with the bytes.
  b.N("ig_is", "text.regex", {{"op", "match"}, {"pattern", "^image/(jpeg|png|webp)$"}}, {{"text", "←ig_ct.text"}});
  b.N("if_ig_is", "flow.if", {}, {{"condition", "←ig_is.result"}});
  b.N("ig_ret", "return.metadata_image", {}, {{"content_type", "←ig_ct.text"}, {"data", "←ig_ask.body"}});
  b.N("ig_not_t", "text.format", {{"template", "pas une image ({c})"}}, {{"c", "←ig_ct.text"}});
  b.N("ig_not", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←ig_not_t.text"}});
  b.N("ig_other_t", "text.format", {{"template", "l'image a répondu HTTP {c}"}}, {{"c", "←ig_code.text"}});
  b.N("ig_other", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←ig_other_t.text"}});
  b.N("ig_down_t", "text.format", {{"template", "TMDB injoignable : {e}"}}, {{"e", "←ig_try.error"}});
  b.N("ig_down", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←ig_down_t.text"}});
  b.Then({"ev_image", "if_ig_ok.false", "ig_unknown"});
  // Here case_1 is 404 and case_2 is 200, an order that differs from the one in get. Other
  // statuses take the default output, and a failed request goes to the catch branch below.
  b.Then({"if_ig_ok.true", "ig_pace", "ig_try.body", "ig_ask", "ig_which.case_1", "ig_404"});
  b.Then({"ig_which.case_2", "if_ig_is.true", "ig_ret"});
  b.Then({"if_ig_is.false", "ig_not"});
  b.Then({"ig_which.default", "ig_other"});
  b.Then({"ig_try.catch", "ig_down"});
}

// The YouTube trailers and teasers: the setting's language, then English; in each, official
// trailers, official teasers, trailers, teasers.
void VideosFlow(B& b) {
  b.N("ev_videos", "event.metadata_videos");
  b.N("v_lang", "function.call", {{"function", "language"}});
  Base(b, "v", "ev_videos.kind");
  // This flow escapes the id and does not use Digits, so there is no refusal before the request;
  // an id TMDB does not know comes back as the not_found of get.
  b.N("v_id", "text.transform", {{"op", "url"}}, {{"text", "←ev_videos.id"}});
  // Only the exact value en-US shortens the list to one language, which avoids making the same
  // request twice. A setting of en-GB still asks for en-GB and then for en-US.
  b.N("v_us", "text.equals", {}, {{"a", "←v_lang.language"}, {"b", "en-US"}});
  b.N("v_one", "list.make", {{"count", 1}, {"type", "text"}}, {{"item_1", "←v_lang.language"}});
  b.N("v_two", "list.make", {{"count", 2}, {"type", "text"}}, {{"item_1", "←v_lang.language"}, {"item_2", "en-US"}});
  b.N("v_langs", "value.select", {{"type", "list<text>"}},
      {{"condition", "←v_us.result"}, {"if_false", "←v_two.list"}, {"if_true", "←v_one.list"}});
  ClearList(b, "v_clear", "list", "record");
  b.N("v_lang_each", "flow.for_each", {{"type", "text"}}, {{"list", "←v_langs.value"}});
  b.N("v_l", "text.transform", {{"op", "url"}}, {{"text", "←v_lang_each.item"}});
  b.N("v_url", "text.format", {{"template", "{b}{id}/videos?language={l}"}},
      {{"b", "←v_base.value"}, {"id", "←v_id.text"}, {"l", "←v_l.text"}});
  b.N("v_get", "function.call", {{"function", "get"}}, {{"path", "←v_url.text"}});
  b.N("if_v_get", "flow.if", {}, {{"condition", "←v_get.ok"}});
  Refusal(b, "v_failed", "v_get");
  // extra collects the videos of one language and is emptied in each round of the outer loop.
  // Without this, those of the first language would be joined to list a second time with those of
  // English.
  ClearList(b, "v_x_clear", "extra", "record");
  b.N("v_j", "json.get", {{"path", "results"}}, {{"json", "←v_get.doc"}});
  b.N("v_items", "json.items", {}, {{"json", "←v_j.json"}});
  b.N("v_each", "flow.for_each", {{"type", "json"}}, {{"list", "←v_items.list"}});
  for (const auto& [id, path] : {std::pair<std::string, std::string>{"v_site", "site"}, {"v_type", "type"},
                                {"v_key", "key"}, {"v_name", "name"}, {"v_language", "iso_639_1"},
                                {"v_official_t", "official"}})
    JSONField(b, id, path, "v_each.item");
  b.N("v_yt", "text.equals", {}, {{"a", "←v_site.text"}, {"b", "YouTube"}});
  b.N("v_trailer", "text.equals", {}, {{"a", "←v_type.text"}, {"b", "Trailer"}});
  b.N("v_teaser", "text.equals", {}, {{"a", "←v_type.text"}, {"b", "Teaser"}});
  b.N("v_kind_ok", "bool.logic", {{"op", "or"}}, {{"a", "←v_trailer.result"}, {"b", "←v_teaser.result"}});
  b.N("v_take", "bool.logic", {{"op", "and"}}, {{"a", "←v_yt.result"}, {"b", "←v_kind_ok.result"}});
  b.N("if_v_take", "flow.if", {}, {{"condition", "←v_take.result"}});
  // The official mark is read as text like the other members, so it is compared with the word
  // true. An entry without the mark counts as not official.
  b.N("v_official", "text.equals", {}, {{"a", "←v_official_t.text"}, {"b", "true"}});
  b.N("v_kind", "value.select", {{"type", "text"}},
      {{"condition", "←v_trailer.result"}, {"if_false", "teaser"}, {"if_true", "trailer"}});
  // The rank adds two parts: 0 or 2 for official or not, and 0 or 1 for trailer or teaser. That
  // gives official trailer 0, official teaser 1, trailer 2, teaser 3. The first part has to
  // outweigh the second, or an unofficial trailer would tie with an official teaser.
  b.N("v_r1", "value.select", {{"type", "number"}}, {{"condition", "←v_official.result"}, {"if_false", 2}, {"if_true", 0}});
  b.N("v_r2", "value.select", {{"type", "number"}}, {{"condition", "←v_trailer.result"}, {"if_false", 1}, {"if_true", 0}});
  b.N("v_rank", "number.math", {{"op", "add"}}, {{"a", "←v_r1.value"}, {"b", "←v_r2.value"}});
  b.N("v_rec", "record.make", {{"fields", Any::array({"key", "kind", "name", "language", "official", "rank"})}},
      {{"key", "←v_key.text"}, {"kind", "←v_kind.value"}, {"language", "←v_language.text"},
       {"name", "←v_name.text"}, {"official", "←v_official.result"}, {"rank", "←v_rank.result"}});
  Append(b, "v_x", "extra", "record", "←v_rec.record");
  b.N("v_found", "var.get", {{"name", "extra"}});
  // The sort is done within one language and the result is then joined to the end of list. So a
  // plain teaser in the setting's language comes before an official English trailer.
  b.N("v_sorted", "list.sort", {{"field", "rank"}, {"order", "asc"}, {"type", "record"}}, {{"list", "←v_found.value"}});
  b.N("v_all", "var.get", {{"name", "list"}});
  b.N("v_joined", "list.concat", {{"type", "record"}}, {{"a", "←v_all.value"}, {"b", "←v_sorted.list"}});
  b.N("v_keep", "var.set", {{"name", "list"}}, {{"value", "←v_joined.list"}});
  b.N("v_videos", "var.get", {{"name", "list"}});
  b.N("v_ret", "return.metadata_videos", {}, {{"videos", "←v_videos.value"}});
  // A failed request in either round ends the flow with the refusal, also when the first language
  // has already given videos.
  b.Then({"ev_videos", "v_lang", "v_clear", "v_lang_each.body", "v_get", "if_v_get.false", "v_failed"});
  b.Then({"if_v_get.true", "v_x_clear", "v_each.body", "if_v_take.true", "v_x_add"});
  // v_keep ends one round of the language loop, after the videos of that language have been gone
  // through; it has to come after the inner loop, because it sorts what that loop collected.
  b.Then({"v_each.done", "v_keep"});
  b.Then({"v_lang_each.done", "v_ret"});
}

// The module check: a request for TMDB's configuration, which only a working key gets.
void CheckFlow(B& b) {
  b.N("ev_check", "event.check");
  b.N("ck_get", "function.call", {{"function", "get"}}, {{"path", "/configuration"}});
  b.N("if_ck", "flow.if", {}, {{"condition", "←ck_get.ok"}});
  b.N("ck_ok", "return.check", {{"state", "ok"}});
  // get gives the kind unauthorized only for a 401, so the administrator is told that the key is
  // wrong just in that case. Other failures, such as a 500 or no connection, show the message of
  // get instead.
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

// Builds the whole module: first the variables, then the functions, then one flow for each event.
// The functions and flows share the run variables, so a function that calls others must know which
// variables they overwrite. search_in and cert, for example, leave their last value in list and
// text.
build::B TMDB() {
  B b;
  b.Var("last", "date", "session");
  // list holds the result a flow is building, while extra is the working list of without_empty,
  // pick and group, and of a single language in VideosFlow. Keeping them apart lets a flow call
  // these functions without losing what it has gathered.
  b.Var("list", "list<record>", "run", Any::array());
  b.Var("extra", "list<record>", "run", Any::array());
  // text serves cert as the rating found so far and FindFlow as the name of the source; flag, n1
  // and n2 belong to the title match and the two crew counters.
  b.Var("text", "text", "run", "");
  b.Var("flag", "bool", "run", false);
  b.Var("n1", "number", "run", 0);
  b.Var("n2", "number", "run", 0);

  const Values success = SuccessValues();
  // The first list names the inputs, which the body reads as outputs of entry, and the second
  // names the outputs, which its function.return cards must fill. Changing a name here means
  // changing the body and the calls too.
  b.Func("first", {{"a", "text"}, {"b", "text"}}, {{"text", "text"}}, First);
  b.Func("valid", {{"path", "text"}}, {{"path", "text"}}, Valid);
  b.Func("year", {{"date", "text"}}, {{"year", "number"}}, Year);
  b.Func("language", {}, {{"language", "text"}, {"lang", "text"}, {"country", "text"}, {"french", "bool"}},
         Language);
  b.Func("pace", {}, {}, [](B& f) { PaceBody(f, 250); });
  // get and search_in are wrapped in a lambda because their builders take a second argument, the
  // shared values of a successful return. The other builders take only the body to fill and are
  // passed directly.
  b.Func("get", {{"path", "text"}}, {{"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"doc", "json"}},
         [&](B& f) { Get(f, success); });
  b.Func("search_in", {{"kind", "text"}, {"title", "text"}, {"year", "number"}, {"language", "text"}},
         {{"ok", "bool"}, {"kind", "text"}, {"message", "text"}, {"candidates", "list<record>"}},
         [&](B& f) { SearchIn(f, success); });
  b.Func("without_empty", {{"list", "list<record>"}}, {{"list", "list<record>"}}, WithoutEmpty);

  SearchFlow(b);
  // These functions are used by DetailsFlow only, so they are declared just before it, after the
  // search flow, which does not need them.
  b.Func("cert", {{"doc", "json"}, {"country", "text"}}, {{"cert", "text"}}, Cert);
  b.Func("pick", {{"kind", "text"}, {"own", "text"}, {"list", "json"}, {"lang", "text"}},
         {{"images", "list<record>"}}, Pick);
  b.Func("credit", {{"person", "json"}, {"role", "text"}, {"character", "text"}}, {{"credit", "record"}}, Credit);
  b.Func("genre", {{"name", "text"}, {"french", "bool"}}, {{"name", "text"}}, Genre);
  b.Func("role", {{"character", "text"}, {"french", "bool"}}, {{"character", "text"}}, Role);

  DetailsFlow(b);
  SeasonFlow(b);
  FindFlow(b);
  ImagesFlow(b);
  ImageFlow(b);
  VideosFlow(b);
  CheckFlow(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
