// The network family: the request to a host written in the card or to an address the
// administrator set, the request to any public address, and the readers of the documents
// such requests fetch.
#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "blueprint/network.h"
#include "blueprint/patterns.h"
#include "blueprint/registry.h"

namespace quillmere::blueprint {
namespace {

// Used for refusals of an address or a host; refused headers and parameters are plain errors made
// with Errorf.
std::unexpected<quillmere::Error> HostFault(std::string msg) {
  return Fail(quillmere::Error::Make(HostError(std::move(msg))));
}

// Header names no request may set itself: they belong to the connection.
bool RefusedHeader(std::string_view name, bool public_request) {
  static constexpr std::array<std::string_view, 7> kRefused{"host",    "connection", "content-length",
                                                            "transfer-encoding", "upgrade", "te", "trailer"};
  // The refused names are written in lower case, so the comparison needs this copy: "Host" is
  // refused like "host". The pattern is matched against the name as it was given.
  std::string lower = strings::ToLower(name);
  if (!RE2::FullMatch(name, FixedPatterns().header)) return true;
  if (std::ranges::find(kRefused, lower) != kRefused.end() || lower.starts_with("proxy-")) return true;
  // Authorization depends on the caller: RequestPins accepts it, and feeds it from a secret input,
  // while PublicPins refuses it.
  return public_request && lower == "authorization";
}

// A host no template can produce by itself: the address shape check writes the pieces
// after it and reads the address back.
constexpr std::string_view kSampleHost = "sample.invalid";

}  // namespace

// Walks the template from one "{" to the next, adding the literal before it and then the
// placeholder. "/a/{id}?q={+x}" gives the literal "/a/", the placeholder id, the literal "?q=" and
// the raw placeholder x; of the four, x alone is marked as query.
Result<std::vector<URLPart>> ParseURLParts(std::string_view tmpl) {
  std::vector<URLPart> parts;
  bool query = false;
  size_t at = 0;
  while (at < tmpl.size()) {
    size_t open = tmpl.find('{', at);
    std::string_view literal = tmpl.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at);
    // The literal is empty when two placeholders touch or when the template starts with one; no
    // part is added for it.
    if (!literal.empty()) {
      if (literal.find_first_of(" \t\r\n#}") != std::string_view::npos)
        return HostFault("the address has a space, a # or a stray brace");
      parts.push_back(URLPart{.literal = std::string(literal), .query = query});
      // Updated after the push, so the literal that holds the "?" is itself not marked as query;
      // the parts after it are.
      query = query || literal.find('?') != std::string_view::npos;
    }
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) return HostFault("a brace without its pair");
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    // The size test keeps a lone "+" as the name, so "{+}" goes to the name pattern with its plus
    // instead of as an empty name.
    bool raw = name.size() > 1 && name.front() == '+';
    if (raw) name.remove_prefix(1);
    if (!RE2::FullMatch(name, FixedPatterns().name))
      return HostFault(Sprintf("placeholder {%s}: a name in lower case", name));
    parts.push_back(URLPart{.placeholder = std::string(name), .query = query, .raw = raw});
    // Continues after the closing brace. A "}" met later in a literal therefore has no opening
    // brace, and the loop advances on every turn.
    at = close + 1;
  }
  return parts;
}

Status ValidHost(std::string_view host) {
  if (host.size() > 253 || !RE2::FullMatch(host, FixedPatterns().host))
    return HostFault(Sprintf("host %q: a plain name in lower case, without port", host));
  // Read as the system's resolver reads it: 127.1 and 0x7f.1 are addresses too.
  in_addr addr{};
  // Copied into a string because inet_aton needs a terminating null, which a view does not
  // promise. A result other than 0 means the text was read as an address.
  if (inet_aton(std::string(host).c_str(), &addr) != 0)
    return HostFault(Sprintf("host %q is an address, a name is expected", host));
  // The suffixes keep their dot, so "mylocalhost" does not match here while "a.localhost" does.
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host.ends_with(".internal"))
    return HostFault(Sprintf("host %q is not public: use an address set by the administrator", host));
  return Ok();
}

namespace detail {
namespace {

// Reads the configuration, splits the address according to where its host comes from, tries its
// shape on a sample, then derives the pins. The compiled request reaches nc.extra at the very end,
// so a refused card leaves nothing there.
Result<Pins> RequestPins(NodeCheck& nc) {
  HTTPRequest req;
  req.method = nc.cfg.Str("method");
  req.headers = nc.cfg.List("headers");
  req.secret_params = nc.cfg.List("secret_params");
  std::string url = nc.cfg.Str("url"), setting = nc.cfg.Str("setting"), path = nc.cfg.Str("path");
  // A written address excludes the setting and the path alike. A setting may stand without a path,
  // which then gives no parts.
  if (!url.empty()) {
    if (!setting.empty() || !path.empty())
      return HostFault("either an address with its host, or a setting and a path, not both");
    size_t sep = url.find("://");
    // The comparison is exact, so "HTTPS" in capitals is refused too.
    if (sep == std::string::npos || url.substr(0, sep) != "https")
      return HostFault("the address starts with https://; plain http only reaches an address the administrator set");
    std::string_view rest = std::string_view(url).substr(sep + 3);
    // Stopping at "{" as well puts a placeholder written right after the host into the template,
    // where the sample check below deals with it.
    size_t end = rest.find_first_of("/?{");
    std::string_view host = rest.substr(0, end);
    // The test on npos is needed: substr throws when its start lies past the end. An address that
    // is just a host has an empty template.
    std::string_view tmpl = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (host.find_first_of("{}") != std::string_view::npos)
      return HostFault("the host must be written out: a {hole} cannot choose it");
    if (host.find_first_of(":@") != std::string_view::npos)
      return HostFault("no port or user in the address: port 443 only");
    TRY(ValidHost(host));
    req.scheme = "https";
    req.host = std::string(host);
    req.parts = TRY(ParseURLParts(tmpl));
  } else if (!setting.empty()) {
    // The start is imposed so that the path cannot run on from the last characters of the
    // setting's address.
    if (!path.empty() && !path.starts_with("/") && !path.starts_with("?")) return HostFault("the path starts with / or ?");
    req.parts = TRY(ParseURLParts(path));
    req.setting = setting;
  } else {
    return HostFault("an address (url), or a setting holding one, is required");
  }

  std::string sample = "https://" + std::string(kSampleHost);
  for (const URLPart& p : req.parts) sample += !p.placeholder.empty() ? (p.raw ? "/x" : "x") : p.literal;
  Result<Url> parsed = ParseURL(sample);
  if (!parsed || parsed->host != kSampleHost || parsed->has_user) return HostFault("this is not an address");

  Pins pins;
  for (const URLPart& p : req.parts) {
    if (p.placeholder.empty()) continue;
    // A placeholder used twice, as in "/{id}?ref={id}", gets one input, which serves both places.
    bool seen = std::ranges::any_of(pins.inputs, [&](const Pin& in) { return in.name == p.placeholder; });
    if (!seen) pins.inputs.push_back({p.placeholder, kText});
  }
  for (size_t k = 0; k < req.headers.size(); k++) {
    if (RefusedHeader(req.headers[k], false)) return Fail(Errorf("header %q is refused", req.headers[k]));
    // Numbered from 1 in the order of the configuration: headers[0] is fed by header_1. Reordering
    // the list changes which header an existing link feeds. These inputs are required, unlike the
    // param_ inputs below.
    pins.inputs.push_back({Sprintf("header_%d", k + 1), kSecret});
  }
  for (size_t k = 0; k < req.secret_params.size(); k++) {
    if (!RE2::FullMatch(req.secret_params[k], FixedPatterns().secret_param))
      return Fail(Errorf("parameter %q is refused", req.secret_params[k]));
    pins.inputs.push_back({Sprintf("param_%d", k + 1), kSecret, true});
  }
  // A host written in the card gets no such input, so a value cannot replace it.
  if (!req.setting.empty()) {
    req.chosen = true;
    pins.inputs.push_back({"address", kText, true});
  }
  // GET and HEAD get no body input. The type is kSecret, like that of the headers, because a body
  // may carry a secret.
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")
    pins.inputs.push_back({"body", kSecret, true});
  pins.outputs = {{"status", kNumber}, {"ok", kBool}, {"body", kText}, {"headers", kRecord}};
  pins.exec_outs = {"then"};
  // Must stay after the last use of req, which is moved from here. The pins hold their own copies
  // of the names.
  nc.extra = std::move(req);
  return pins;
}

// The address is known when the card runs, so nothing is compiled into nc.extra. Headers are
// optional texts here, where http.request has required secrets.
Result<Pins> PublicPins(NodeCheck& nc) {
  Pins pins;
  pins.inputs.push_back({"url", kText});
  std::vector<std::string> headers = nc.cfg.List("headers");
  for (size_t k = 0; k < headers.size(); k++) {
    if (RefusedHeader(headers[k], true)) return Fail(Errorf("header %q is refused", headers[k]));
    pins.inputs.push_back({Sprintf("header_%d", k + 1), kText, true});
  }
  // The same outputs as http.request, so the cards that read an answer can be linked to either.
  pins.outputs = {{"status", kNumber}, {"ok", kBool}, {"body", kText}, {"headers", kRecord}};
  pins.exec_outs = {"then"};
  return pins;
}

ConfigField Methods(std::vector<std::string> methods) {
  return ConfigField{.name = "method", .kind = std::string(kFieldEnum), .required = true,
                     .enum_values = std::move(methods)};
}

ConfigField Names(std::string name, int64_t max) {
  return ConfigField{.name = std::move(name), .kind = std::string(kFieldTexts), .min = 0, .max = max};
}

}  // namespace

void AddNetwork(Registry& r) {
  Card request = NewCard("http.request", "network", L("Requête HTTP", "HTTP request"),
                         L("L'hôte est écrit dans l'adresse, ou c'est l'adresse réglée par l'administrateur. Les "
                           "{trous} ne vont qu'après l'hôte. Un secret ne peut aller que dans un en-tête ou le corps.",
                           "The host is written in the address, or is the address the administrator set."));
  // Only the method is required: whether url or setting must be filled depends on both, which a
  // single field cannot express, so RequestPins decides.
  request.config = {Methods({"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}),
                    ConfigField{.name = "url", .kind = std::string(kFieldText)},
                    ConfigField{.name = "setting", .kind = std::string(kFieldName)},
                    ConfigField{.name = "path", .kind = std::string(kFieldText)},
                    Names("headers", 16),
                    Names("secret_params", 4)};
  request.pins = RequestPins;
  r.Add(std::move(request));

  Card open = NewCard("http.public", "network",
                      L("Requête vers une adresse publique", "Request to a public address"),
                      L("Une adresse https donnée par une valeur, sur n'importe quel hôte public d'Internet : jamais "
                        "le réseau local ni ce serveur, et aucun secret n'y va. Les redirections sont suivies entre "
                        "hôtes publics. Le module le déclare (network_public) et l'administrateur l'accepte.",
                        "An https address given by a value, on any public host: never the local network nor this "
                        "server, and no secret goes there."));
  // Neither method has a body input in http.request, and PublicPins offers none.
  open.config = {Methods({"GET", "HEAD"}), Names("headers", 8)};
  open.pins = PublicPins;
  r.Add(std::move(open));

  // Registers the card itself. The readers share one text input and have no pins function; being
  // pure, they work on a text already fetched, such as the "body" output of a request.
  auto reader = [&](std::string kind, I18n label, std::vector<Pin> outputs, I18n help) {
    Card c = NewCard(std::move(kind), "network", std::move(label), std::move(help));
    c.pure = true;
    c.inputs = {{"text", kText}};
    c.outputs = std::move(outputs);
    r.Add(std::move(c));
  };
  reader("xml.parse", L("Lire du XML", "Read XML"), {{"json", kJSON}},
         L("Donne un document JSON : un élément est un objet, ses attributs « @nom », son texte « #text ».",
           "Gives a JSON document."));
  reader("m3u.parse", L("Lire une liste M3U", "Read an M3U playlist"),
         {{"channels", ListOf(kRecord)}, {"guide_url", kText}, {"skipped", kNumber}},
         L("Une liste IPTV (compressée en gzip ou non), lue comme les listes de la TV en direct : chaque chaîne "
           "(name, number, guide_id, logo, group, url), les flux http ou https seulement ; guide_url, le guide "
           "qu'elle nomme ; skipped, les entrées écartées.",
           "An IPTV playlist, read as Live TV reads playlists."));
  reader("rss.parse", L("Lire un flux RSS ou Atom", "Read an RSS or Atom feed"),
         {{"title", kText}, {"items", ListOf(kRecord)}},
         L("Chaque article : title, link, summary (texte sans balises), published (date), id.",
           "Each entry: title, link, summary, published, id."));
}

}  // namespace detail
}  // namespace quillmere::blueprint
