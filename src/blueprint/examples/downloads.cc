// Routes des téléchargements: the server's own choice of a download's route and file name,
// redone as cards so that an administrator can start from it and change it. The debrid
// service takes torrents and file-hoster links when they are entrusted to it, a torrent
// client the other magnets, and everything else is downloaded directly; the name comes
// from a magnet's dn parameter or from the last segment of a link's path.
#include "blueprint/examples/examples.h"

#include "debrid/debrid.h"

namespace quillmere::blueprint::examples {

std::string HosterPattern() {
  std::string out;
  for (std::string_view marker : debrid::kHosterMarkers) {
    if (!out.empty()) out += '|';
    for (char c : marker) {
      if (c == '.') out += '\\';
      out += c;
    }
  }
  return out;
}

build::B Downloads() {
  build::B b;
  b.N("ev", "event.downloads_route");
  b.N("magnet", "text.equals", {}, {{"a", "←ev.kind"}, {"b", "magnet"}});
  b.N("link", "text.equals", {}, {{"a", "←ev.kind"}, {"b", "url"}});

  // The host: after the scheme and an optional user part, up to the path, query, fragment
  // or port. A magnet has none.
  b.N("host", "text.regex", {{"pattern", "^[A-Za-z][A-Za-z0-9+.-]*://(?:[^@/?#]*@)?([^/?#:]*)"}, {"op", "find"}},
      {{"text", "←ev.source"}});
  b.N("host_lower", "text.transform", {{"op", "lower"}}, {{"text", "←host.found"}});
  b.N("hoster", "text.regex", {{"pattern", HosterPattern()}, {"op", "match"}}, {{"text", "←host_lower.text"}});
  b.N("hoster_any", "bool.logic", {{"op", "or"}}, {{"a", "←hoster.result"}, {"b", "←ev.hoster"}});

  // The route.
  b.N("t1", "bool.logic", {{"op", "and"}}, {{"a", "←magnet.result"}, {"b", "←ev.route_torrents"}});
  b.N("h1", "bool.logic", {{"op", "and"}}, {{"a", "←link.result"}, {"b", "←ev.route_hosters"}});
  b.N("h2", "bool.logic", {{"op", "and"}}, {{"a", "←h1.result"}, {"b", "←hoster_any.result"}});
  b.N("worth", "bool.logic", {{"op", "or"}}, {{"a", "←t1.result"}, {"b", "←h2.result"}});
  b.N("to_debrid", "bool.logic", {{"op", "and"}}, {{"a", "←ev.debrid"}, {"b", "←worth.result"}});
  b.N("to_client", "bool.logic", {{"op", "and"}}, {{"a", "←magnet.result"}, {"b", "←ev.client"}});
  b.N("other", "value.select", {{"type", "text"}},
      {{"condition", "←to_client.result"}, {"if_true", "client"}, {"if_false", "direct"}});
  b.N("route", "value.select", {{"type", "text"}},
      {{"condition", "←to_debrid.result"}, {"if_true", "debrid"}, {"if_false", "←other.value"}});

  // A magnet's name: its first dn parameter, unescaped as a query value and trimmed.
  b.N("dn", "text.regex", {{"pattern", "[?&]dn=([^&#]*)"}, {"op", "find"}}, {{"text", "←ev.source"}});
  b.N("dn_text", "text.transform", {{"op", "unescape_query"}}, {{"text", "←dn.found"}});
  b.N("dn_trim", "text.transform", {{"op", "trim"}}, {{"text", "←dn_text.text"}});

  // A link's name: the last segment of its unescaped path, trailing slashes dropped,
  // unescaped once more (a segment written My%2520Film.mkv is named My Film.mkv, as the
  // server's own choice names it).
  b.N("path", "text.regex", {{"pattern", "^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*([^?#]*)"}, {"op", "find"}},
      {{"text", "←ev.source"}});
  b.N("path_text", "text.transform", {{"op", "unescape_path"}}, {{"text", "←path.found"}});
  b.N("base", "text.regex", {{"pattern", "([^/]*)/*$"}, {"op", "find"}}, {{"text", "←path_text.text"}});
  b.N("base_text", "text.transform", {{"op", "unescape_path"}}, {{"text", "←base.found"}});
  b.N("name", "value.select", {{"type", "text"}},
      {{"condition", "←magnet.result"}, {"if_true", "←dn_trim.text"}, {"if_false", "←base_text.text"}});

  b.N("ret", "return.downloads_route", {}, {{"route", "←route.value"}, {"name", "←name.value"}});
  b.Then({"ev", "ret"});
  return b;
}

}  // namespace quillmere::blueprint::examples
