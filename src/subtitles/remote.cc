// The subtitles module's two methods, and the records that travel with them. What the
// module answers is untrusted: every id, text, list and file is checked or cut here.
#include <algorithm>
#include <set>

#include "base/base64.h"
#include "modules/protocol/protocol.h"
#include "subtitles/subtitles.h"

namespace quillmere::subtitles {

namespace {

constexpr std::string_view kType = "subtitles.Error";
constexpr size_t kMaxResults = 60;
constexpr size_t kMaxResultID = 64;
constexpr size_t kMaxLanguage = 8;
constexpr int64_t kMaxQuota = 100000;
constexpr int64_t kMaxWait = 172800;  // two days

using nlohmann::json;

std::string Str(const json& j, std::string_view key) { return protocol::StringField(j, key); }
int64_t Int(const json& j, std::string_view key) { return protocol::IntField(j, key); }

// Takes the quota as the module sent it, or none when the field is absent or not an object. The
// figures are not checked here, so Search and Fetch pass the result through Clean before handing
// it on.
std::optional<Quota> QuotaOf(const json& j) {
  const json* q = protocol::Field(j, "quota");
  if (!q || !q->is_object()) return std::nullopt;
  return Quota{.remaining = Int(*q, "remaining"), .reset_at = Str(*q, "reset_at")};
}

// A module refusal as this package's error.
quillmere::Error Refusal(const protocol::Error& e) {
  std::string msg = protocol::Text(e.message);
  if (e.code == "subtitles_refused") {
    // The module chooses retry_after, so it is forced into 0 to kMaxWait: 200000 becomes 172800
    // and -5 becomes 0. The busy case raises it further to at least 1, while a quota refusal may
    // carry 0.
    int64_t wait = std::clamp<int64_t>(e.retry_after, 0, kMaxWait);
    if (e.reason == "busy") return NewCodedError(std::string(kType), "subtitles_busy", 429, msg, std::max<int64_t>(wait, 1));
    if (e.reason == "login") return NewCodedError(std::string(kType), "subtitles_login", 422, msg);
    if (e.reason == "quota") return NewCodedError(std::string(kType), "subtitles_quota", 429, msg, wait);
    return NewCodedError(std::string(kType), "subtitles_refused", 422, msg);
  }
  if (e.code == protocol::kUnavailable) return NewCodedError(std::string(kType), "subtitles_failed", 502, msg);
  // Any code other than the two above says nothing a user could act on, so its message is dropped
  // for the fixed error.
  return kErrNoAnswer;
}

}  // namespace

// A remaining count outside 0 to kMaxQuota discards the whole quota: 100000 is kept, 100001 gives
// none. A bad reset_at costs only the time, since the count is still useful without it. A good one
// is parsed and formatted again, so the module's own spelling is never passed on.
std::optional<Quota> Clean(const std::optional<Quota>& q) {
  if (!q || q->remaining < 0 || q->remaining > kMaxQuota) return std::nullopt;
  Quota out{.remaining = q->remaining};
  if (quillmere::Result<Time> t = ParseRFC3339(q->reset_at)) out.reset_at = FormatRFC3339(*t);
  return out;
}

// Zero numbers and empty texts mean "not known" and are left out, which is why Service::Search can
// fill gaps with 0. The kind and the languages are sent in every query.
json ToJSON(const Query& q) {
  json j = json::object();
  j["kind"] = q.kind;
  if (!q.title.empty()) j["title"] = q.title;
  if (q.year != 0) j["year"] = q.year;
  if (!q.imdb_id.empty()) j["imdb_id"] = q.imdb_id;
  if (!q.tmdb_id.empty()) j["tmdb_id"] = q.tmdb_id;
  if (!q.parent_imdb_id.empty()) j["parent_imdb_id"] = q.parent_imdb_id;
  if (!q.parent_tmdb_id.empty()) j["parent_tmdb_id"] = q.parent_tmdb_id;
  if (q.season != 0) j["season"] = q.season;
  if (q.episode != 0) j["episode"] = q.episode;
  j["languages"] = q.languages;
  if (!q.moviehash.empty()) j["moviehash"] = q.moviehash;
  if (!q.file_name.empty()) j["file_name"] = q.file_name;
  return j;
}

namespace {
nlohmann::ordered_json QuotaJSON(const Quota& q) {
  nlohmann::ordered_json j{{"remaining", q.remaining}};
  if (!q.reset_at.empty()) j["reset_at"] = q.reset_at;
  return j;
}
}  // namespace

// Uses ordered_json so that the fields keep the order in which they are added; fps, when known,
// therefore lands between machine_made and saved.
nlohmann::ordered_json ToJSON(const Answer& a) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const Result& r : a.results) {
    nlohmann::ordered_json j{{"id", r.id},
                             {"language", r.language},
                             {"release", r.release},
                             {"downloads", r.downloads},
                             {"hearing_impaired", r.hearing_impaired},
                             {"hash_match", r.hash_match},
                             {"machine_made", r.machine_made}};
    if (r.fps != 0) j["fps"] = r.fps;
    j["saved"] = r.saved;
    results.push_back(std::move(j));
  }
  nlohmann::ordered_json out{{"results", std::move(results)}};
  if (!a.credit.empty()) out["credit"] = a.credit;
  if (a.quota) out["quota"] = QuotaJSON(*a.quota);
  return out;
}

nlohmann::ordered_json ToJSON(const Added& a) {
  nlohmann::ordered_json out = catalog::ToJSON(a.track);
  if (a.quota) out["quota"] = QuotaJSON(*a.quota);
  return out;
}

// Runs one module method under the time limit and turns every failure into an error of this
// package or of the context. Search and Fetch both go through it, so neither sees a raw protocol
// error.
quillmere::Status Remote::Call(const Context& ctx, std::string_view method, const json& params, json& result) const {
  auto [c, cancel] = WithTimeout(ctx, limit_);
  quillmere::Status s = call_(c, method, params, result);
  if (s) return s;
  // The caller's context is tested before the error is examined, because a cancelled request also
  // makes the call fail. It is ctx and not c that counts: running out of limit_ alone is the
  // module's failure, not the caller's.
  if (ctx.Done()) return Fail(ctx.Err());
  if (const protocol::Error* e = As<protocol::Error>(s.error())) return Fail(Refusal(*e));
  return Fail(kErrNoAnswer);
}

quillmere::Result<Answer> Remote::Search(const Context& ctx, const Query& q) const {
  json result;
  TRY(Call(ctx, "subtitles.search", ToJSON(q), result));
  Answer out;
  out.credit = protocol::Text(Str(result, "credit"));
  out.quota = Clean(QuotaOf(result));
  const json* list = protocol::Field(result, "results");
  // A missing or malformed list counts as no results, and the credit and quota already read are
  // still returned.
  if (!list || !list->is_array()) return out;
  std::set<std::string> seen;
  for (const json& r : *list) {
    // Counts kept results, so skipped entries do not use up the limit.
    if (out.results.size() == kMaxResults) break;
    if (!r.is_object()) continue;
    std::string rid = Str(r, "id");
    if (rid.empty() || rid.size() > kMaxResultID || seen.contains(rid)) continue;
    // The id is recorded before the language is checked. The first entry with an id decides: if it
    // is dropped for its language, a later one with the same id is dropped too.
    seen.insert(rid);
    std::string language = protocol::Text(Str(r, "language"));
    if (language.size() > kMaxLanguage) continue;
    out.results.push_back(Result{.id = rid,
                                 .language = std::move(language),
                                 .release = protocol::Text(Str(r, "release")),
                                 .downloads = std::max<int64_t>(Int(r, "downloads"), 0),
                                 .hearing_impaired = protocol::BoolField(r, "hearing_impaired"),
                                 .hash_match = protocol::BoolField(r, "hash_match"),
                                 .machine_made = protocol::BoolField(r, "machine_made"),
                                 .fps = protocol::RealField(r, "fps"),
                                 .saved = false});
  }
  return out;
}

quillmere::Result<File> Remote::Fetch(const Context& ctx, std::string_view result_id) const {
  json result;
  TRY(Call(ctx, "subtitles.fetch", json{{"id", result_id}}, result));
  // Four base64 characters per three bytes: anything longer cannot fit the limit.
  std::string encoded = Str(result, "data");
  // Tested before decoding so that an oversized answer is not decoded at all. With a limit of 10
  // bytes, (10 + 2) / 3 * 4 allows 16 characters. Those can still hold 12 bytes, hence the exact
  // test on the decoded size below.
  if (encoded.empty() || encoded.size() > (kMaxFileBytes + 2) / 3 * 4) return Fail(kErrBadFile);
  quillmere::Result<std::vector<uint8_t>> data = DecodeBase64(encoded);
  if (!data) return Fail(kErrNoAnswer);
  if (data->empty() || data->size() > kMaxFileBytes) return Fail(kErrBadFile);
  return File{.name = protocol::Text(Str(result, "name")),
              .data = std::string(data->begin(), data->end()),
              .quota = Clean(QuotaOf(result))};
}

}  // namespace quillmere::subtitles
