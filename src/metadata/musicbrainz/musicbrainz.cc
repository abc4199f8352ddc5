// The MusicBrainz client (release search, Cover Art Archive front covers) and its core module.
#include "metadata/musicbrainz/musicbrainz.h"

#include <re2/re2.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::metadata::musicbrainz {

namespace {

using nlohmann::json;

// An address that does not parse gives an empty host instead of an error.
std::string HostOf(std::string_view base) {
  Result<Url> u = ParseURL(base);
  return u ? strings::ToLower(u->host) : std::string();
}

// Puts a backslash before each special character, the backslash itself included: AC/DC becomes
// AC\/DC. An unescaped quotation mark would end the phrase QueryOf builds. The special characters
// are all ASCII, so the bytes of accented letters pass unchanged.
std::string Escaped(std::string_view text) {
  static constexpr std::string_view kSpecial = "+-&|!(){}[]^\"~*?:\\/";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A missing key, a null or another type reads as empty; the type is tested first because get would
// throw on a mismatch.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Accepts JSON integers only: "12" in quotation marks or 12.5 reads as 0, like a missing key.
int Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? static_cast<int>(it->get<int64_t>()) : 0;
}

}  // namespace

std::string_view DefaultAPIBase() { return QM_MUSICBRAINZ_API_BASE; }
std::string_view DefaultCoverBase() { return QM_COVER_ART_BASE; }
std::string APIHost() { return HostOf(DefaultAPIBase()); }
std::string CoverHost() { return HostOf(DefaultCoverBase()); }

// FullMatch needs the whole text to fit, so nothing may precede or follow the id. Cover relies on
// this before it puts the id into a path. The pattern is compiled once, at the first call.
bool IsMBID(std::string_view id) {
  static const RE2 re("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return RE2::FullMatch(id, re);
}

// Album "Back in Black" by "AC/DC" gives release:"Back in Black" AND artist:"AC\/DC". Trimming
// only decides whether the artist counts as blank; the text itself goes in untrimmed.
std::string QueryOf(std::string_view album, std::string_view artist) {
  std::string q = "release:\"" + Escaped(album) + "\"";
  if (!strings::TrimSpace(artist).empty()) q += " AND artist:\"" + Escaped(artist) + "\"";
  return q;
}

// The addresses are settled before the clients, because the web service's client is limited to the
// host of api_base. A client passed in the options is kept as it is, with its own limits and
// User-Agent.
Client::Client(Options o) : o_(std::move(o)) {
  if (o_.api_base.empty()) o_.api_base = std::string(DefaultAPIBase());
  if (o_.cover_base.empty()) o_.cover_base = std::string(DefaultCoverBase());
  if (!o_.http) {
    o_.http = outbound::New(
        {.hosts = {HostOf(o_.api_base)}, .timeout = seconds(30), .min_interval = kMinInterval, .user_agent = o_.agent});
  }
  // Any host is allowed because covers are kept on another site than the one asked. The body limit
  // is 16777217 bytes, one over kMaxCover, so a cover of exactly the maximum stays under it.
  if (!o_.files) {
    o_.files = outbound::New(
        {.any_host = true, .timeout = seconds(60), .max_body = kMaxCover + 1, .user_agent = o_.agent});
  }
}

std::shared_ptr<Client> New(Options o) { return std::make_shared<Client>(std::move(o)); }

Result<std::vector<MusicRelease>> Client::Search(const Context& ctx, std::string_view album,
                                                 std::string_view artist) const {
  std::string url = o_.api_base + "/release/?" +
                    outbound::EncodeForm({{"fmt", "json"}, {"limit", "25"}, {"query", QueryOf(album, artist)}});
  http::Header h;
  h.Set("Accept", "application/json");
  Result<outbound::Response> resp = o_.http->Get(ctx, url, h);
  if (!resp) return Fail(Errorf("%w: %v", kErrUnavailable, resp.error()));
  // Has to come before the general status test, or a 503 would lose the kErrUnavailable by which
  // callers recognise an outage.
  if (resp->status == 429 || resp->status >= 500) return Fail(Errorf("%w: HTTP %d", kErrUnavailable, resp->status));
  if (resp->status != 200) return Fail(Errorf("musicbrainz: HTTP %d", resp->status));
  // With exceptions off, a malformed body gives a discarded value, caught by the next test.
  json j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Fail(Errorf("musicbrainz: %w", Error::New("the answer is not a JSON object")));
  std::vector<MusicRelease> out;
  auto releases = j.find("releases");
  // An object without a list of releases counts as nothing found, not as a failure.
  if (releases == j.end() || !releases->is_array()) return out;
  for (const json& r : *releases) {
    if (!r.is_object()) continue;
    // Fields absent from the answer become empty or 0, which MusicRelease reads as unknown; the
    // release is still listed.
    MusicRelease m{.id = Str(r, "id"), .title = Str(r, "title"), .date = Str(r, "date"), .score = Int(r, "score"),
                   .tracks = Int(r, "track-count")};
    if (auto g = r.find("release-group"); g != r.end() && g->is_object()) m.group_id = Str(*g, "id");
    // Credited names are joined by one space, so "A" and "B" give "A B"; a credit without a name
    // is passed over and adds no space.
    if (auto credits = r.find("artist-credit"); credits != r.end() && credits->is_array()) {
      for (const json& c : *credits) {
        if (!c.is_object()) continue;
        std::string name = Str(c, "name");
        if (name.empty()) continue;
        m.artist += (m.artist.empty() ? "" : " ") + name;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> Client::Cover(const Context& ctx, std::string_view kind, std::string_view id) const {
  // Refused before any request is made, since both values become part of the address.
  if (!IsMBID(id) || (kind != "release" && kind != "release-group")) return Fail(kErrNotFound);
  std::string url = o_.cover_base + "/" + std::string(kind) + "/" + std::string(id) + "/front-500";
  Result<outbound::Response> resp = o_.files->Get(ctx, url);
  if (!resp) {
    // A picture over the body limit is too large to be a cover: as if there were none.
    if (Is(resp.error(), outbound::kErrResponseTooLarge)) return Fail(kErrNotFound);
    return Fail(Errorf("%w: %v", kErrUnavailable, resp.error()));
  }
  if (resp->status == 400 || resp->status == 404) return Fail(kErrNotFound);
  // Other statuses say nothing about whether a cover exists, so they count as an outage, not as
  // kErrNotFound.
  if (resp->status != 200) return Fail(Errorf("%w: cover: HTTP %d", kErrUnavailable, resp->status));
  // Catches the one size that the default client's limit lets through above kMaxCover.
  if (static_cast<int64_t>(resp->body.size()) > kMaxCover) return Fail(kErrNotFound);
  return std::move(resp->body);
}

// Version "1.4" with contact " me" and a line break gives "Quillmere/1.4 ( me )"; a blank contact
// gives "Quillmere/1.4".
std::string AgentOf(std::string_view version, std::string_view contact) {
  std::string agent = "Quillmere/" + std::string(version);
  // A pasted line break would make every request's header invalid: control characters
  // become spaces before the contact joins the header.
  std::string clean(contact);
  // Without the cast, where char is signed, the bytes of accented letters would be negative and be
  // turned into spaces too.
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // Trimmed after the replacement, so a contact made only of line breaks counts as blank.
  std::string_view trimmed = strings::TrimSpace(clean);
  if (!trimmed.empty()) agent += " ( " + std::string(trimmed) + " )";
  return agent;
}

// The hosts shown come from the built-in addresses, and the setting's key must stay the one
// Configure looks up.
modules::Manifest Module::Manifest() const {
  return modules::Manifest{
      .id = std::string(kModuleID),
      .name = "MusicBrainz (musique)",
      .description =
          "Retrouve les albums dont les fichiers ne disent pas tout : une pochette quand le dossier et les fichiers "
          "n'en ont pas, une année quand les étiquettes n'en donnent pas. Gratuit, sans clé. Ce que disent vos "
          "fichiers reste prioritaire, et la musique de « Ma bibliothèque » n'est jamais envoyée.",
      .category = "music",
      .support = "experimental",
      .network = {{.host = APIHost(), .why = "Le titre de l'album et le nom de son artiste, un album par seconde au plus"},
                  {.host = CoverHost(),
                   .why = "Les pochettes trouvées, demandées à l'archive des pochettes puis au site d'archives où elles "
                          "sont conservées"}},
      .storage = {"CACHE_DIR/covers (pochettes, régénérables)"},
      .settings = {{.key = "contact",
                    .label = "Contact (facultatif)",
                    .help = "MusicBrainz demande à ses clients comment les joindre en cas de problème. Une adresse ou "
                            "un site, transmis à chaque demande.",
                    .type = std::string(modules::kTypeText)}},
      .core = true,
  };
}

// Builds a new client each time and never alters the one in place, so a search already running
// keeps its own. When disabled, the empty pointer is stored.
void Module::Configure(const Context&, bool enabled, const modules::Values& settings) {
  std::shared_ptr<const Client> client;
  if (enabled) {
    std::string contact;
    if (auto it = settings.find("contact"); it != settings.end() && it->second.is_string())
      contact = it->second.get<std::string>();
    Options o{.agent = AgentOf(version_, contact)};
    // Runs before New, so an address or client it sets takes the place of the default.
    if (adjust_) o = adjust_(std::move(o));
    client = New(std::move(o));
  }
  {
    // The lock covers only the exchange of the pointer; building the client stays outside, so
    // Source is not held up.
    std::unique_lock lock(mu_);
    client_ = client;
  }
  // Called after the lock is released: a callback that calls Source would otherwise block on the
  // same mutex.
  if (configured_) configured_(client != nullptr);
}

// Returns a shared pointer, so the caller's client outlives a later Configure; readers do not
// block each other.
std::shared_ptr<const Client> Module::Source() const {
  std::shared_lock lock(mu_);
  return client_;
}

}  // namespace quillmere::metadata::musicbrainz
