// MusicBrainz (albums): the server's built-in MusicBrainz source redone as cards. A search
// asks MusicBrainz for the releases of an album and its artist, at most 25, one request per
// search and the searches of an engine 1.1 s apart; a cover comes from the Cover Art
// Archive, which sends it on to the Internet Archive's machines (hence a public request).
#include <string>
#include <string_view>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

using build::Any;
using build::B;

// phrase: a text as one quoted phrase of MusicBrainz's search syntax, a backslash before each
// of its special characters.
void Phrase(B& f) {
  f.N("entry", "function.entry");
  // The backslash is in the class too, and one pass handles the whole text, so an added backslash
  // is not escaped again: AC/DC becomes AC\/DC.
  f.N("esc", "text.regex", {{"op", "replace"}, {"pattern", R"([+\-&|!(){}\[\]^"~*?:\\/])"}},
      {{"replacement", R"(\$0)"}, {"text", "←entry.text"}});
  // The enclosing quotes are added after the escaping. Added before it, they would be escaped as
  // well and no longer delimit the phrase.
  f.N("q", "text.format", {{"template", R"("{t}")"}}, {{"t", "←esc.text"}});
  f.N("ret", "function.return", {}, {{"phrase", "←q.text"}});
  // esc and q have no execution link: ret reaches them through its value links.
  f.Then({"entry", "ret"});
}

// The members of a release read as texts into its record: record field, then path.
constexpr std::pair<std::string_view, std::string_view> kReleaseTexts[] = {
    {"id", "id"}, {"group_id", "release-group.id"}, {"title", "title"}, {"date", "date"}};
// The members read as numbers.
constexpr std::pair<std::string_view, std::string_view> kReleaseNumbers[] = {{"score", "score"},
                                                                            {"tracks", "track-count"}};

// The search: the album and its artist as phrases, one request, each release as a record
// whose artist is its credited names joined by a blank.
void Search(B& b) {
  b.N("ev_search", "event.music_search");
  b.N("album", "function.call", {{"function", "phrase"}}, {{"text", "←ev_search.album"}});
  b.N("artist", "function.call", {{"function", "phrase"}}, {{"text", "←ev_search.artist"}});
  // Comes before the try, so the wait is over when the request starts, and the catch covers only
  // the request and what follows it.
  b.N("pace", "function.call", {{"function", "pace"}});
  b.N("try", "flow.try");
  // For the album Blue Hour by Some Band the query reads release:"Blue Hour" AND artist:"Some
  // Band". The quotes come from phrase, not from this template.
  b.N("query", "text.format", {{"template", "release:{a} AND artist:{b}"}},
      {{"a", "←album.phrase"}, {"b", "←artist.phrase"}});
  b.N("ask", "http.request",
      {{"headers", Any::array({"Accept"})},
       {"method", "GET"},
       {"url", "https://" + std::string(kMusicBrainzHost) + "/ws/2/release/?fmt=json&limit=25&query={q}"}},
      {{"header_1", "application/json"}, {"q", "←query.text"}});
  // Only 200 goes on to the reading; a 503, for instance, ends as an unavailable refusal that
  // names the code.
  b.N("is200", "number.compare", {{"op", "eq"}}, {{"a", "←ask.status"}, {"b", 200}});
  b.N("if200", "flow.if", {}, {{"condition", "←is200.result"}});
  b.N("code", "number.format", {{"style", "plain"}}, {{"number", "←ask.status"}});
  b.N("why", "text.format", {{"template", "MusicBrainz a répondu HTTP {c}"}}, {{"c", "←code.text"}});
  b.N("failed", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←why.text"}});
  // Empties the result list before the loop over the releases starts to append to it.
  b.N("clear", "var.set", {{"name", "list"}}, {{"value", "←none.list"}});
  b.N("none", "list.make", {{"count", 0}, {"type", "record"}});
  // These three cards are pulled by the loop's list input. The loop sits in the try body, so a
  // failure to read the answer ends in the catch.
  b.N("doc", "json.parse", {}, {{"text", "←ask.body"}});
  b.N("releases_j", "json.get", {{"path", "releases"}}, {{"json", "←doc.json"}});
  b.N("releases", "json.items", {}, {{"json", "←releases_j.json"}});
  b.N("each", "flow.for_each", {{"type", "json"}}, {{"list", "←releases.list"}});
  // Must run for each release, or names would pile up: after a release by A and B, one by C alone
  // would be credited to "A B C". The value ←names.list is the card names, an empty list, and not
  // the variable of the same name.
  b.N("n_clear", "var.set", {{"name", "names"}}, {{"value", "←names.list"}});
  b.N("names", "list.make", {{"count", 0}, {"type", "text"}});
  b.N("credits_j", "json.get", {{"path", "artist-credit"}}, {{"json", "←each.item"}});
  b.N("credits", "json.items", {}, {{"json", "←credits_j.json"}});
  b.N("n_each", "flow.for_each", {{"type", "json"}}, {{"list", "←credits.list"}});
  b.N("n_j", "json.get", {{"path", "name"}}, {{"json", "←n_each.item"}});
  b.N("n", "json.text", {}, {{"json", "←n_j.json"}});
  // Appending takes three cards: read the variable, make the longer list, store it back. Without
  // n_add the longer list would be lost.
  b.N("n_so_far", "var.get", {{"name", "names"}});
  b.N("n_more", "list.append", {{"type", "text"}}, {{"item", "←n.text"}, {"list", "←n_so_far.value"}});
  b.N("n_add", "var.set", {{"name", "names"}}, {{"value", "←n_more.list"}});
  b.N("so_far", "var.get", {{"name", "list"}});
  // rec is described further down; links go by card id, so the order of the N calls does not
  // matter here.
  b.N("more", "list.append", {{"type", "record"}}, {{"item", "←rec.record"}, {"list", "←so_far.value"}});
  b.N("add", "var.set", {{"name", "list"}}, {{"value", "←more.list"}});
  build::Values fields;
  for (const auto& [field, path] : kReleaseTexts) {
    // For group_id this makes the cards r_group_id_j, which follows the path release-group.id, and
    // r_group_id, which turns it into text. The r_ prefix keeps them apart from the graph's other
    // ids.
    const std::string id = "r_" + std::string(field);
    b.N(id + "_j", "json.get", {{"path", path}}, {{"json", "←each.item"}});
    b.N(id, "json.text", {}, {{"json", "←" + id + "_j.json"}});
    fields[std::string(field)] = "←" + id + ".text";
  }
  for (const auto& [field, path] : kReleaseNumbers) {
    const std::string id = "r_" + std::string(field);
    b.N(id + "_j", "json.get", {{"path", path}}, {{"json", "←each.item"}});
    // One card more than for the texts: the member is read as text, then parsed, so the record
    // gets a number in score and tracks.
    b.N(id + "_t", "json.text", {}, {{"json", "←" + id + "_j.json"}});
    b.N(id, "number.parse", {}, {{"text", "←" + id + "_t.text"}});
    fields[std::string(field)] = "←" + id + ".number";
  }
  b.N("all_names", "var.get", {{"name", "names"}});
  // Reads the variable names once the inner loop has filled it: the credits A and B give "A B".
  b.N("r_artist", "text.join", {}, {{"list", "←all_names.value"}, {"separator", " "}});
  fields["artist"] = "←r_artist.text";
  // The names listed here must match the keys gathered in fields: four texts, two numbers and the
  // artist. A member added to one of the tables above has to be added to this list as well.
  b.N("rec", "record.make",
      {{"fields", Any::array({"id", "group_id", "title", "artist", "date", "score", "tracks"})}}, fields);
  b.N("found", "var.get", {{"name", "list"}});
  b.N("ret", "return.music_releases", {}, {{"releases", "←found.value"}});
  b.N("down_why", "text.format", {{"template", "MusicBrainz injoignable : {e}"}}, {{"e", "←try.error"}});
  b.N("down", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←down_why.text"}});
  b.Then({"ev_search", "album", "artist", "pace", "try.body", "ask", "if200.false", "failed"});
  // The outer loop's body clears the names, then enters the inner loop, whose body is n_add alone.
  b.Then({"if200.true", "clear", "each.body", "n_clear", "n_each.body", "n_add"});
  // The release is added when the inner loop is done, not inside it; otherwise it would be added
  // once per credited name, with the names still incomplete.
  b.Then({"n_each.done", "add"});
  b.Then({"each.done", "ret"});
  b.Then({"try.catch", "down"});
}

// The cover: the front of a release or release group, asked only for a well-formed id.
void Cover(B& b) {
  b.N("ev_cover", "event.music_cover");
  // The anchors make the whole id match, in lower case only, since it goes into the address as it
  // stands. An id in capitals is refused without a request.
  b.N("id_ok", "text.regex",
      {{"op", "match"}, {"pattern", "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"}},
      {{"text", "←ev_cover.id"}});
  // The kind becomes the first part of the address's path, so only the two words the archive's
  // path takes are let through.
  b.N("kind_ok", "text.regex", {{"op", "match"}, {"pattern", "^(release|release-group)$"}},
      {{"text", "←ev_cover.kind"}});
  b.N("both_ok", "bool.logic", {{"op", "and"}}, {{"a", "←id_ok.result"}, {"b", "←kind_ok.result"}});
  b.N("if_ok", "flow.if", {}, {{"condition", "←both_ok.result"}});
  b.N("unknown", "return.refusal", {{"kind", "not_found"}}, {{"message", "pas de pochette"}});
  // Both flows live in one graph and share its ids, hence the c_ prefix: the search already has a
  // card named try.
  b.N("c_try", "flow.try");
  b.N("c_url", "text.format", {{"template", "https://" + std::string(kCoverArtHost) + "/{k}/{i}/front-500"}},
      {{"i", "←ev_cover.id"}, {"k", "←ev_cover.kind"}});
  // Unlike the search's request, this one takes its whole address as a value, made by c_url from
  // the checked kind and id.
  b.N("c_ask", "http.public", {{"method", "GET"}}, {{"url", "←c_url.text"}});
  b.N("c_code", "number.format", {{"style", "plain"}}, {{"number", "←c_ask.status"}});
  // The cases are texts, which is why the status is formatted first. The links below name them by
  // position, so case_1 is 200, case_2 is 404 and case_3 is 400; reordering the list means
  // changing the links.
  b.N("c_which", "flow.switch", {{"cases", Any::array({"200", "404", "400"})}}, {{"value", "←c_code.text"}});
  b.N("c_ret", "return.music_cover", {}, {{"data", "←c_ask.body"}});
  b.N("c_none", "return.refusal", {{"kind", "not_found"}}, {{"message", "pas de pochette"}});
  b.N("c_other_why", "text.format", {{"template", "la pochette a répondu HTTP {c}"}}, {{"c", "←c_code.text"}});
  b.N("c_other", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←c_other_why.text"}});
  b.N("c_down_why", "text.format", {{"template", "pochette injoignable : {e}"}}, {{"e", "←c_try.error"}});
  b.N("c_down", "return.refusal", {{"kind", "unavailable"}}, {{"message", "←c_down_why.text"}});
  b.Then({"ev_cover", "if_ok.false", "unknown"});
  b.Then({"if_ok.true", "c_try.body", "c_ask", "c_which.case_1", "c_ret"});
  b.Then({"c_which.case_2", "c_none"});
  // A 400 is answered like a 404, as a cover that does not exist; other codes such as 503 go to
  // the default and are reported as unavailable.
  b.Then({"c_which.case_3", "c_none"});
  b.Then({"c_which.default", "c_other"});
  b.Then({"c_try.catch", "c_down"});
}

}  // namespace

// The variables and functions declared here are those the cards name as plain text: "list",
// "names", "phrase" and "pace" must stay the same in Search.
build::B MusicBrainz() {
  B b;
  // The only variable here with the scope "session" and without a starting value; the cards of
  // Search and Cover do not use it.
  b.Var("last", "date", "session");
  b.Var("list", "list<record>", "run", Any::array());
  b.Var("names", "list<text>", "run", Any::array());
  b.Func("phrase", {{"text", "text"}}, {{"phrase", "text"}}, Phrase);
  // The pause is given in milliseconds, 1100 for 1.1 s. Only the search calls pace, so covers are
  // not held back by it.
  b.Func("pace", {}, {}, [](B& f) { PaceBody(f, 1100); });
  Search(b);
  Cover(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
