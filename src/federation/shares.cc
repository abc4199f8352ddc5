// The holding side of sharing: what a link shares, the level of one title on it, and the
// catalogue served to the linked server as signed pages kept per link, rebuilt when the
// catalogue, the shares or the server's name move.
#include <openssl/evp.h>

#include <algorithm>

#include "base/strings.h"
#include "federation/peer.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

// How long a kept export goes on serving pages after the first without asking the store for a new
// fingerprint.
constexpr Duration kCompareEvery = std::chrono::seconds(300);
// The greatest age at which an export is still served; past it the pages are built again even if
// the fingerprint matches.
constexpr Duration kRebuildEvery = std::chrono::seconds(1800);
constexpr int64_t kNoCeiling = catalog::kNoAgeLimit;

// The entity tag of a set of pages: the first 12 bytes of the SHA-256 of all of them.
std::string TagOf(const std::vector<std::string>& pages) {
  std::array<uint8_t, 32> d{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  for (const std::string& p : pages) EVP_DigestUpdate(c, p.data(), p.size());
  EVP_DigestFinal_ex(c, d.data(), nullptr);
  EVP_MD_CTX_free(c);
  // The double quotes are part of the tag, which is thus 26 characters long: 24 hexadecimal digits
  // and two quotes. Both If-None-Match and the tag parameter are compared with this quoted form.
  std::string out = "\"";
  for (size_t i = 0; i < 12; ++i) out += Sprintf("%02x", d[i]);
  return out + "\"";
}

// A page number as the query gives it: a whole number, nothing else.
std::optional<int64_t> PageNumber(std::string_view v) {
  // Nine digits at most keep n under 1,000,000,000, so the sum below cannot overflow. Leading
  // zeros pass: "007" is page 7.
  if (v.empty() || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Every call reads the owner's libraries and the link's grants again, so a change of rights counts
// from the next request. Levels are lowered in grants itself as well as in the two maps, so the
// export and LevelOf work from the same levels.
Result<Service::Shares> Service::SharedOf(const Context& ctx, const PeerCall& call) {
  Shares s;
  s.visible = TRY(o_.visible(ctx, call.owner));
  s.grants = TRY(store_->Grants(ctx, call.link.id));
  const identity::Policy& pol = call.owner.policy;
  const bool full_copy = call.owner.role == identity::kRoleAdmin ||
                         (pol.offline_allowed && (pol.remote_max_quality.empty() || pol.remote_max_quality == "original"));
  for (Grant& g : s.grants) {
    // An owner who may not keep original copies shares no copies either.
    if (!full_copy && g.level == kLevelCopy) g.level = kLevelPlay;
    (g.scope == kScopeLibrary ? s.libraries : s.titles)[g.target] = g.level;
  }
  // The catalogue's own reading of the limit: an unknown text is the strictest, never none.
  const int64_t limit = catalog::AgeLimitValue(pol.age_limit);
  // Capped at kNoCeiling, so a ceiling below that value means there is a limit to apply.
  s.ceiling = std::min(limit, kNoCeiling);
  return s;
}

// Decides one title by refusals first (federated, library not visible, age), then by grants.
// Without a grant on the title or its library the level is kLevelNone.
Result<Level> Service::LevelOf(const Context& ctx, const PeerCall& call, const id::ID& title) {
  federation::Place place = TRY(store_->Place(ctx, title));
  Shares s = TRY(SharedOf(ctx, call));
  if (place.federated) return kLevelNone;  // what came through a link is never shared on
  if (std::find(s.visible.begin(), s.visible.end(), place.library_id) == s.visible.end()) return kLevelNone;
  // Age and title grants are kept on the root, so an item below it is judged by its root's values;
  // a title that is its own root saves the second lookup.
  federation::Place root = place.root_id == place.item_id ? place : TRY(store_->Place(ctx, place.root_id));
  // Under a ceiling, a root without an age is refused too. With a ceiling of 12, a root at 12
  // passes, while one at 16 or with no age does not.
  if (s.ceiling < kNoCeiling && (!root.age_min || *root.age_min > s.ceiling)) return kLevelNone;
  // The title's own grant wins over the library's, even when it is lower: play on the title and
  // copy on its library gives play.
  if (auto t = s.titles.find(root.item_id); t != s.titles.end()) return t->second;
  if (auto l = s.libraries.find(place.library_id); l != s.libraries.end()) return l->second;
  return kLevelNone;
}

void Service::ForgetLink(const id::ID& link) {
  std::lock_guard lock(mu_);
  exports_.erase(link);
  wholes_.erase(link);
  rates_.erase(link);
  etags_.erase(link);
  revived_.erase(link);
}

// Picks or builds the link's export, then answers with one page or the joined whole. An export is
// not changed once it is in exports_, only replaced, so the lock is needed just to fetch or swap
// the pointer, and a request goes on reading its own export after another has replaced it.
void Service::HandleCatalog(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  Result<Shares> shares = SharedOf(r.ctx, call);
  if (!shares) return WritePeerError(w, shares.error());
  std::vector<id::ID> visible = shares->visible;
  // Sorted so that the same libraries in another order give the same scope text and do not force a
  // rebuild.
  std::sort(visible.begin(), visible.end());
  std::string scope = id::HexList(visible) + "|" + std::to_string(shares->ceiling);
  for (const Grant& g : shares->grants) scope += "|" + g.scope + ":" + g.target.String() + ":" + g.level.String();
  const std::string name = Name(r.ctx);
  const std::vector<std::pair<std::string, std::string>> params = r.url.QueryParams();
  const bool has_page = std::any_of(params.begin(), params.end(), [](const auto& kv) { return kv.first == "page"; });
  const std::string page_value = r.url.Query("page");

  std::shared_ptr<const Export> kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = exports_.find(call.link.id); it != exports_.end()) kept = it->second;
  }
  if (kept && kept->scope != scope) kept.reset();  // other shares: built anew
  const Time now = o_.now();
  std::string fingerprint = kept ? kept->fingerprint : "";
  // The first page and the whole catalogue always ask the store. A later page asks only when the
  // last check is over 300 s old: page 3 asked for 200 s after it is served from the kept export.
  if (!kept || !has_page || page_value == "0" || now - kept->checked > kCompareEvery) {
    Result<std::string> f = store_->Fingerprint(r.ctx, shares->visible, shares->grants, shares->ceiling);
    if (!f) return WritePeerError(w, f.error());
    fingerprint = std::move(*f);
    if (kept && fingerprint == kept->fingerprint) {
      // Other requests may be reading the kept export, so the new check time goes into a copy. The
      // build time stays as it was, so checks do not put off the 1800 s rebuild.
      auto checked = std::make_shared<Export>(*kept);
      checked->checked = now;
      kept = checked;
      std::lock_guard lock(mu_);
      exports_[call.link.id] = kept;
    }
  }
  // When the store was not asked, fingerprint is still the kept one, and only a new name or the
  // export's age can cause a rebuild here.
  if (!kept || fingerprint != kept->fingerprint || name != kept->name || now - kept->at > kRebuildEvery) {
    Result<Catalog> c = store_->Export(r.ctx, shares->visible, shares->grants, shares->ceiling);
    if (!c) return WritePeerError(w, c.error());
    WithPreviews(*c);
    std::vector<std::vector<CatalogItem>> pages = CutPages(WorkOrder(c->items));
    auto built = std::make_shared<Export>();
    // One object serves for all pages: libraries, name and the page count stay set while items and
    // page change in each round.
    Catalog page{.version = kCatalogVersion, .libraries = std::move(c->libraries), .name = name};
    page.pages = static_cast<int64_t>(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      page.items = std::move(pages[i]);
      page.page = static_cast<int64_t>(i);
      // Text that is not valid UTF-8 gets replacement characters; the default handler would throw.
      built->pages.push_back(ToJSON(page).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    built->etag = TagOf(built->pages);
    built->at = built->checked = now;
    built->fingerprint = std::move(fingerprint);
    built->name = name;
    built->scope = scope;
    kept = built;
    std::lock_guard lock(mu_);
    exports_[call.link.id] = kept;
  }

  w.Headers().Set("ETag", kept->etag);
  const bool unchanged = r.header.Get("If-None-Match") == kept->etag;
  if (has_page) {
    std::optional<int64_t> n = PageNumber(page_value);
    if (!n || *n >= static_cast<int64_t>(kept->pages.size())) return WritePeerError(w, kErrNotFound);
    // A later page must name the tag of the export it continues. If a rebuild gave another tag
    // meanwhile, the reader is told so and does not mix pages of two builds.
    if (*n > 0 && r.url.Query("tag") != kept->etag) return WritePeerError(w, kErrCatalogChanged);
    if (*n == 0 && unchanged) return AnswerBytes(w, call.nonce, 304, "");
    return AnswerBytes(w, call.nonce, 200, kept->pages[static_cast<size_t>(*n)]);
  }
  // The whole catalogue: the pages joined once per tag.
  if (unchanged) return AnswerBytes(w, call.nonce, 304, "");
  {
    std::lock_guard lock(mu_);
    if (auto it = wholes_.find(call.link.id); it != wholes_.end() && it->second.etag == kept->etag) {
      std::string body = it->second.body;
      return AnswerBytes(w, call.nonce, 200, body);
    }
  }
  nlohmann::ordered_json whole;
  for (const std::string& p : kept->pages) {
    // Parsing without exceptions: a bad page gives a discarded value, tested on the next line.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(p, nullptr, false);
    if (j.is_discarded()) return WritePeerError(w, Internal());
    // The first page becomes the base and brings the libraries and the name; from the other pages
    // only the items are taken.
    if (whole.is_null()) {
      whole = std::move(j);
      continue;
    }
    for (auto& item : j["items"]) whole["items"].push_back(std::move(item));
  }
  // Both numbers are overwritten, since the base still carries the page count of the paged form.
  whole["page"] = 0;
  whole["pages"] = 0;
  std::string body = whole.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  {
    std::lock_guard lock(mu_);
    // One joined body is held per link, so a new tag replaces the body of the old one.
    wholes_[call.link.id] = Whole{.etag = kept->etag, .body = body};
  }
  AnswerBytes(w, call.nonce, 200, body);
}

}  // namespace quillmere::federation
