// The module-served metadata provider: requests to the metadata role methods, and every
// answer checked, cleaned and capped before the catalogue sees it.
#include "metadata/remote/remote.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/http/http.h"
#include "metadata/musicbrainz/musicbrainz.h"
#include "modules/protocol/protocol.h"

namespace quillmere::metadata::remote {

using nlohmann::json;

namespace {

// Each cap counts entries that passed their checks, not entries the module sent: the loops compare
// the size of the output list before reading on, so rejected entries use up no room and anything
// after the cap is ignored.
constexpr size_t kMaxCandidates = 40;
constexpr size_t kMaxImages = 200;
constexpr size_t kMaxGenres = 20;
constexpr size_t kMaxCredits = 60;
constexpr size_t kMaxEpisodes = 500;
constexpr size_t kMaxVideos = 50;
// Measured in bytes on the raw language text, before cleaning. A longer one drops the whole image
// instead of being cut.
constexpr size_t kMaxLanguage = 8;
// 8 MiB (8 * 1024 * 1024), counted on decoded bytes, not on the base64 text.
constexpr size_t kMaxImageBytes = 8388608;
constexpr size_t kMaxReleases = 100;

// The patterns answers must match whole, built once.
const RE2& Pattern(std::string_view which) {
  // Function-local statics are compiled on the first call, and later calls share them. The image
  // path pattern admits one segment only: "/ab_1.jpg" passes, while "/a/b.jpg" and "/../x.jpg"
  // fail, because neither a second slash nor a dot may stand before the extension.
  static const RE2 id("[0-9]{1,12}"), external("[A-Za-z0-9]{1,32}"),
      image_path(R"(/[A-Za-z0-9_\-]+\.(jpg|png|webp))"), image_size(R"(w\d{2,4}|h\d{2,4}|original)"),
      video_key(R"([A-Za-z0-9_\-]{1,32})");
  if (which == "id") return id;
  if (which == "external") return external;
  if (which == "image_path") return image_path;
  if (which == "image_size") return image_size;
  // The fallback for whatever name matched nothing above, so a new pattern needs its own branch or
  // its callers are silently tested against this one.
  return video_key;
}
// FullMatch anchors both ends, so "12ab" is no id although it begins with digits. The empty string
// fails these patterns too, which lets callers treat an empty member and a malformed one alike.
bool Full(std::string_view s, std::string_view which) { return RE2::FullMatch(s, Pattern(which)); }
constexpr std::string_view kID = "id";
constexpr std::string_view kExternalID = "external";
constexpr std::string_view kImagePath = "image_path";
constexpr std::string_view kImageSize = "image_size";
constexpr std::string_view kVideoKey = "video_key";

std::string Text(const json& j, std::string_view key) { return Clean(protocol::StringField(j, key)); }
int NonNegative(const json& j, std::string_view key) {
  // Read as 64 bits and clamped before the narrowing cast: -5 becomes 0 and 3000000000 becomes
  // 2147483647 instead of wrapping to a negative int.
  int64_t v = protocol::IntField(j, key);
  return v < 0 ? 0 : static_cast<int>(std::min<int64_t>(v, INT32_MAX));
}
std::string PathOf(const json& j, std::string_view key) {
  // A bad path is blanked and its record survives, unlike Port, where the path is the point of the
  // record and a bad one drops it.
  std::string p = protocol::StringField(j, key);
  return Full(p, kImagePath) ? p : std::string();
}
const json& ListOf(const json& j, std::string_view key) {
  // Static because the function returns a reference: a local array would be gone before the
  // caller's loop began. Otherwise the result points into j, so j must outlive the iteration.
  static const json empty = json::array();
  const json* v = protocol::Field(j, key);
  return v && v->is_array() ? *v : empty;
}

// An image the module gave, when its kind, path and language are acceptable.
std::optional<metadata::Image> Port(const json& j) {
  if (!j.is_object()) return std::nullopt;
  std::string kind = protocol::StringField(j, "kind");
  std::string path = protocol::StringField(j, "path");
  std::string language = protocol::StringField(j, "language");
  // The kind is compared with a closed set, so a new kind of image has to be added here before
  // PortAll or PortAs can let it through.
  if (kind != "poster" && kind != "backdrop" && kind != "still" && kind != "logo") return std::nullopt;
  if (!Full(path, kImagePath) || language.size() > kMaxLanguage) return std::nullopt;
  return metadata::Image{.kind = kind,
                         .path = path,
                         .language = Clean(language),
                         .width = NonNegative(j, "width"),
                         .height = NonNegative(j, "height")};
}
std::vector<metadata::Image> PortAll(const json& list) {
  std::vector<metadata::Image> out;
  for (const json& j : list) {
    // Tested before Port runs, so nothing past the 200th accepted image is examined.
    if (out.size() == kMaxImages) break;
    if (std::optional<metadata::Image> i = Port(j)) out.push_back(std::move(*i));
  }
  return out;
}
// An image member whose kind is set by the place it stands in.
std::optional<metadata::Image> PortAs(const json& j, std::string_view key, const char* kind) {
  const json* v = protocol::Field(j, key);
  if (!v || !v->is_object()) return std::nullopt;
  // The answer is const, so the kind is written into a copy. Whatever kind the module put there is
  // overwritten, and Port then applies the same path and language checks as for listed images.
  json copy = *v;
  copy["kind"] = kind;
  return Port(copy);
}

}  // namespace

std::string Clean(std::string_view s) { return protocol::TextWithin(s, kMaxText); }

Status Provider::Call(const Context& ctx, std::string_view method, const json& request, json& answer) const {
  return CallModule(call_, limit_, ctx, method, request, answer);
}

Status CallModule(const modules::external::JSONCall& call, Duration limit, const Context& ctx,
                  std::string_view method, const json& request, json& answer) {
  // Only the derived context c carries the limit. The caller's ctx stays separate so that the two
  // ways of ending can be told apart below.
  auto [c, cancel] = WithTimeout(ctx, limit);
  Status s = call(c, method, request, answer);
  if (s) return s;
  // Asks the caller's context, not c, and does so before looking at the error. A caller who
  // cancelled gets that reason back, while a call that merely ran past the limit leaves ctx alive
  // and falls through to the module errors.
  if (ctx.Done()) return Fail(ctx.Err());
  if (const protocol::Error* e = As<protocol::Error>(s.error())) {
    if (e->code == "metadata_not_found") return Fail(kErrNotFound);
    if (e->code == "metadata_unauthorized") return Fail(kErrRefused);
    // The message is the module's own text, so it goes through protocol::Text before it becomes
    // part of an error.
    return Fail(Errorf("%w: %s", kErrUnavailable, protocol::Text(e->message)));
  }
  return Fail(Errorf("%w: the module does not answer", kErrUnavailable));
}

Result<std::vector<Candidate>> Provider::Search(const Context& ctx, std::string_view kind, std::string_view title,
                                                int year) const {
  json req{{"kind", kind}, {"title", title}};
  // Year 0 means no year was given, so the member is left out of the request instead of asking for
  // the year 0.
  if (year != 0) req["year"] = year;
  json a;
  TRY(Call(ctx, "metadata.search", req, a));
  std::vector<Candidate> out;
  for (const json& c : ListOf(a, "candidates")) {
    if (out.size() == kMaxCandidates) break;
    std::string cid = protocol::StringField(c, "id");
    // A candidate is useless without an id that Details would accept, so it is skipped and the
    // rest of the list is still read.
    if (!Full(cid, kID)) continue;
    // The other members are optional and repaired in place: a negative year or popularity becomes
    // 0 and an unacceptable poster path becomes empty.
    out.push_back({.id = cid,
                   .title = Text(c, "title"),
                   .original_title = Text(c, "original_title"),
                   .english_title = Text(c, "english_title"),
                   .year = NonNegative(c, "year"),
                   .popularity = std::max(protocol::RealField(c, "popularity"), 0.0),
                   .overview = Text(c, "overview"),
                   .poster_path = PathOf(c, "poster_path")});
  }
  return out;
}

Result<metadata::Details> Provider::Details(const Context& ctx, std::string_view kind, std::string_view id) const {
  // Refused before the call, so a malformed id costs no request and looks to the caller like an
  // unknown work.
  if (!Full(id, kID)) return Fail(kErrNotFound);
  json a;
  TRY(Call(ctx, "metadata.details", json{{"kind", kind}, {"id", id}}, a));
  std::string got = protocol::StringField(a, "id");
  // Unlike the optional members below, a missing or malformed id fails the whole answer. The
  // record then carries the id the module returned, not the one asked for.
  if (!Full(got, kID)) return Fail(Errorf("%w: the module gave no id", kErrUnavailable));
  metadata::Details d{.id = got,
                      .title = Text(a, "title"),
                      .original_title = Text(a, "original_title"),
                      .year = NonNegative(a, "year"),
                      .overview = Text(a, "overview")};
  d.images = PortAll(ListOf(a, "images"));
  if (const json* age = protocol::Field(a, "age_min"); age && age->is_number_integer()) {
    int64_t v = age->get<int64_t>();
    // Only these five ages are taken over. A 13, say, leaves age_min unset instead of being
    // rounded to a neighbour.
    if (v == 0 || v == 10 || v == 12 || v == 16 || v == 18) d.age_min = static_cast<int>(v);
  }
  for (const json& g : ListOf(a, "genres")) {
    if (d.genres.size() == kMaxGenres) break;
    if (!g.is_string()) continue;
    std::string name = Clean(g.get<std::string>());
    // Tested after cleaning, since a genre made up only of removed characters would otherwise
    // enter the list as an empty name.
    if (!name.empty()) d.genres.push_back(std::move(name));
  }
  if (const json* ids = protocol::Field(a, "ids"); ids && ids->is_object()) {
    // Only these two sources are copied. Other keys in the module's object are ignored, and an
    // absent source reads as empty and fails the pattern.
    for (const char* source : {"imdb", "tvdb"}) {
      std::string v = protocol::StringField(*ids, source);
      if (Full(v, kExternalID)) d.ids[source] = v;
    }
  }
  for (const json& c : ListOf(a, "credits")) {
    if (d.credits.size() == kMaxCredits) break;
    std::string cid = protocol::StringField(c, "id");
    std::string role = protocol::StringField(c, "role");
    // Both id and role must be acceptable, while a bad photo path only empties that field.
    if (!Full(cid, kID) || (role != "actor" && role != "director" && role != "writer" && role != "creator")) continue;
    d.credits.push_back({.id = cid,
                         .name = Text(c, "name"),
                         .role = role,
                         .character = Text(c, "character"),
                         .photo_path = PathOf(c, "photo_path")});
  }
  if (const json* col = protocol::Field(a, "collection"); col && col->is_object()) {
    std::string cid = protocol::StringField(*col, "id");
    // Without a valid id the collection stays unset, and the work itself is still returned.
    if (Full(cid, kID)) {
      d.collection = CollectionRef{.id = cid,
                                   .name = Text(*col, "name"),
                                   .poster_path = PathOf(*col, "poster_path"),
                                   .backdrop_path = PathOf(*col, "backdrop_path")};
    }
  }
  return d;
}

Result<SeasonDetails> Provider::Season(const Context& ctx, std::string_view series_id, int number) const {
  if (!Full(series_id, kID)) return Fail(kErrNotFound);
  json a;
  TRY(Call(ctx, "metadata.season", json{{"series_id", series_id}, {"number", number}}, a));
  // The season number is the caller's. The answer is not asked for one, so it cannot relabel the
  // season.
  SeasonDetails s{.number = number, .title = Text(a, "title"), .overview = Text(a, "overview")};
  // The key and the kind happen to share a name: the first finds the member, the second is forced
  // onto the image.
  s.poster = PortAs(a, "poster", "poster");
  for (const json& e : ListOf(a, "episodes")) {
    if (s.episodes.size() == kMaxEpisodes) break;
    if (!e.is_object()) continue;
    s.episodes.push_back({.number = NonNegative(e, "number"),
                          .title = Text(e, "title"),
                          .overview = Text(e, "overview"),
                          .still = PortAs(e, "still", "still")});
  }
  return s;
}

Result<std::string> Provider::FindByExternal(const Context& ctx, std::string_view kind, std::string_view source,
                                             std::string_view id) const {
  json a;
  TRY(Call(ctx, "metadata.find", json{{"kind", kind}, {"provider", source}, {"id", id}}, a));
  std::string got = protocol::StringField(a, "id");
  // An unusable id counts as nothing found, a successful empty string. Errors from the call itself
  // have already been returned by TRY.
  return Full(got, kID) ? got : std::string();
}

Result<std::vector<metadata::Image>> Provider::Images(const Context& ctx, std::string_view kind,
                                                      std::string_view id) const {
  if (!Full(id, kID)) return Fail(kErrNotFound);
  json a;
  TRY(Call(ctx, "metadata.images", json{{"kind", kind}, {"id", id}}, a));
  return PortAll(ListOf(a, "images"));
}

Result<ImageData> Provider::Image(const Context& ctx, std::string_view path, std::string_view size) const {
  // Both parts are checked before the call. A size is "original", or w or h with two to four
  // digits, such as "w500".
  if (!Full(path, kImagePath) || !Full(size, kImageSize)) return Fail(kErrNotFound);
  json a;
  TRY(Call(ctx, "metadata.image", json{{"path", path}, {"size", size}}, a));
  std::string encoded = protocol::StringField(a, "data");
  // Bounds the text before any decoding work. Base64 spends 4 characters on 3 bytes, so the limit
  // is (8388608 + 2) / 3 * 4 = 2796203 * 4 = 11184812 characters.
  if (encoded.empty() || encoded.size() > (kMaxImageBytes + 2) / 3 * 4)
    return Fail(Errorf("%w: an empty or too large image", kErrUnavailable));
  Result<std::vector<uint8_t>> data = DecodeBase64(encoded);
  if (!data) return Fail(Errorf("%w: the image is not base64", kErrUnavailable));
  // Still needed after the check on the text: 11184812 characters without padding decode to
  // 8388609 bytes, one over the cap.
  if (data->empty() || data->size() > kMaxImageBytes)
    return Fail(Errorf("%w: an empty or too large image", kErrUnavailable));
  std::string bytes(data->begin(), data->end());
  // The type comes from the bytes themselves. A type named by the module is not read, so it cannot
  // pass off other content as a picture.
  std::string type = http::DetectContentType(bytes);
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp")
    return Fail(Errorf("%w: not an image (%s)", kErrUnavailable, type));
  return ImageData{.bytes = std::move(bytes), .content_type = std::move(type)};
}

Result<std::vector<Video>> Provider::Videos(const Context& ctx, std::string_view kind, std::string_view id) const {
  json a;
  TRY(Call(ctx, "metadata.videos", json{{"kind", kind}, {"id", id}}, a));
  std::vector<Video> out;
  for (const json& v : ListOf(a, "videos")) {
    if (out.size() == kMaxVideos) break;
    std::string key = protocol::StringField(v, "key");
    std::string kind_of = protocol::StringField(v, "kind");
    // Entries of another kind are dropped, not renamed. The local is called kind_of because kind
    // is already the work's kind in the request.
    if (!Full(key, kVideoKey) || (kind_of != "trailer" && kind_of != "teaser")) continue;
    out.push_back({.key = key,
                   .kind = kind_of,
                   .name = Text(v, "name"),
                   .language = Text(v, "language"),
                   .official = protocol::BoolField(v, "official")});
  }
  return out;
}

Result<std::vector<MusicRelease>> MusicProvider::Search(const Context& ctx, std::string_view album,
                                                        std::string_view artist) const {
  // Accepts "1999", "1999-05" and "1999-05-01". Something like "1999-5" does not match and leaves
  // the release without a date.
  static const RE2 date(R"(\d{4}(-\d{2}(-\d{2})?)?)");
  json a;
  TRY(CallModule(call_, limit_, ctx, "music.search", json{{"album", album}, {"artist", artist}}, a));
  std::vector<MusicRelease> out;
  for (const json& r : ListOf(a, "releases")) {
    if (out.size() == kMaxReleases) break;
    std::string rid = protocol::StringField(r, "id");
    std::string group = protocol::StringField(r, "group_id");
    // The release id is required. The group id may be absent, but one that is present and
    // malformed drops the release.
    if (!musicbrainz::IsMBID(rid) || (!group.empty() && !musicbrainz::IsMBID(group))) continue;
    std::string when = protocol::StringField(r, "date");
    // The score is clamped to 0 through 100 as a 64-bit value before the cast, so 140 is stored as
    // 100.
    out.push_back({.id = rid,
                   .group_id = group,
                   .title = protocol::Text(protocol::StringField(r, "title")),
                   .artist = protocol::Text(protocol::StringField(r, "artist")),
                   .date = RE2::FullMatch(when, date) ? when : std::string(),
                   .score = static_cast<int>(std::clamp<int64_t>(protocol::IntField(r, "score"), 0, 100)),
                   .tracks = NonNegative(r, "tracks")});
  }
  return out;
}

Result<std::string> MusicProvider::Cover(const Context& ctx, std::string_view kind, std::string_view id) const {
  if (!musicbrainz::IsMBID(id) || (kind != "release" && kind != "release-group")) return Fail(kErrNotFound);
  json a;
  TRY(CallModule(call_, limit_, ctx, "music.cover", json{{"kind", kind}, {"id", id}}, a));
  std::string encoded = protocol::StringField(a, "data");
  Result<std::vector<uint8_t>> data = DecodeBase64(encoded);
  // The order matters: data is dereferenced only once it is known to hold a value. An empty,
  // undecodable or too large cover is reported as not found, where Provider::Image reports
  // kErrUnavailable.
  if (encoded.empty() || !data || data->empty() || static_cast<int64_t>(data->size()) > musicbrainz::kMaxCover)
    return Fail(kErrNotFound);
  std::string bytes(data->begin(), data->end());
  std::string type = http::DetectContentType(bytes);
  // Only bytes that decoded but are no picture end as kErrUnavailable, so the caller can tell them
  // from a missing cover.
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp")
    return Fail(Errorf("%w: not an image (%s)", kErrUnavailable, type));
  return bytes;
}

}  // namespace quillmere::metadata::remote
