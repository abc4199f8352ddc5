/*
 * Turns a caller into what it may read. Scoped completes a browse query with libraries, hidden
 * twins and the age ceiling, while VisibleRoot and AdminItem check one item that was named by id.
 * All three start from the visible_ hook and pass its errors on; the private library, change and
 * origin hooks are optional, and without them their step is skipped or finds nothing.
 */
#include "catalog/service.h"

#include <algorithm>

#include "base/format.h"

namespace quillmere::catalog {

// The comparison is exact, so "None" or "12 " also falls through to 0.
int64_t AgeLimitValue(std::string_view age_limit) {
  if (age_limit == "none") return kNoAgeLimit;
  if (age_limit == "10") return 10;
  if (age_limit == "12") return 12;
  if (age_limit == "16") return 16;
  // "all", and any text no policy should hold: the strictest ceiling.
  return 0;
}

bool PassesAge(const std::optional<int64_t>& age_min, int64_t ceiling) {
  if (ceiling >= kNoAgeLimit) return true;
  // Under a ceiling of 12, a work of age 12 passes, and 16 or an unknown age does not.
  return age_min && *age_min <= ceiling;
}

nlohmann::ordered_json ToJSON(const Origin& o) {
  nlohmann::ordered_json j{{"link_id", o.link_id}, {"peer_name", o.peer_name}};
  if (!o.server.empty()) j["server"] = o.server;
  return j;
}

nlohmann::ordered_json ToJSON(const Progress& p) {
  return nlohmann::ordered_json{{"position_ms", p.position_ms}, {"completed", p.completed}};
}

// visible_ is called without a test, so it must hold a function; an empty one would throw at the
// first request.
Service::Service(std::shared_ptr<const ReadStore> store, VisibleFunc visible)
    : store_(std::move(store)), visible_(std::move(visible)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<const ReadStore> store, VisibleFunc visible) {
  return std::make_shared<Service>(std::move(store), std::move(visible));
}

namespace {

bool Contains(const std::vector<id::ID>& ids, const id::ID& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

Result<Query> Service::Scoped(const Context& ctx, const identity::Principal& p, Query q) const {
  // 1.
  std::vector<id::ID> visible = TRY(visible_(ctx, p));
  // 2. The private library never mixes into general browsing: it is read only when asked
  // for by id.
  std::vector<id::ID> libs;
  if (q.libraries.empty()) {
    libs = WithoutOwn(ctx, std::move(visible), p);
  } else {
    // Ids the caller cannot see are dropped without an error, and the order asked for is kept. The
    // list may end up empty.
    for (const id::ID& l : q.libraries)
      if (Contains(visible, l)) libs.push_back(l);
  }
  // 3. Whatever the client sent: the twins of these libraries for the origin asked.
  q.hidden = HiddenTwins(ctx, libs, q.origin);
  // 4.
  if (!q.origin.empty()) {
    // When the origins are unknown the map is empty: "mine" then keeps every library, "shared" or
    // a link's id keeps none.
    std::unordered_map<id::ID, Origin> origins = OriginsOf(ctx);
    std::vector<id::ID> kept;
    for (const id::ID& l : libs) {
      auto o = origins.find(l);
      // A library absent from the map is this server's own. With A absent and B from link "lnk_1",
      // "mine" keeps A, while "shared" and "lnk_1" keep B.
      bool keep = q.origin == "mine"     ? o == origins.end()
                  : q.origin == "shared" ? o != origins.end()
                                         : o != origins.end() && o->second.link_id == q.origin;
      if (keep) kept.push_back(l);
    }
    libs = std::move(kept);
  }
  // 5 to 7.
  if (!q.kind.empty() && q.kind != "movie" && q.kind != "series" && q.kind != "personal_video")
    return Fail(Errorf("%w: kind", kErrBadRequest));
  if (!q.quality.empty() && q.quality != "2160p" && q.quality != "hdr")
    return Fail(Errorf("%w: quality", kErrBadRequest));
  // Bounds are compared only when both are set: 1990 with no upper bound passes, 2000 to 1990 is
  // refused.
  if (q.year_min > 0 && q.year_max > 0 && q.year_max < q.year_min)
    return Fail(Errorf("%w: year_min after year_max", kErrBadRequest));
  // 8. Whatever the client sent.
  q.age_limit = AgeLimitValue(p.policy.age_limit);
  // From here an empty list means nothing to read, no longer "all", so callers must test it before
  // reading, as Collections does.
  q.libraries = std::move(libs);
  return q;
}

Result<Service::Rooted> Service::VisibleRoot(const Context& ctx, const identity::Principal& p,
                                             const id::ID& id) const {
  Item item = TRY(store_->Item(ctx, id));
  // A top-level work is its own root, which saves the second read.
  Item root = item.id == item.root_id ? item : TRY(store_->Item(ctx, item.root_id));
  std::vector<id::ID> visible = TRY(visible_(ctx, p));
  // An episode takes its series' age: only the root's rating counts.
  if (!Contains(visible, root.library_id) || !PassesAge(root.age_min, AgeLimitValue(p.policy.age_limit)))
    return Fail(kErrNotFound);
  return Rooted{std::move(item), std::move(root)};
}

Result<Item> Service::AdminItem(const Context& ctx, const identity::Principal& p, const id::ID& id) const {
  Item item = TRY(store_->Item(ctx, id));
  std::vector<id::ID> visible = TRY(visible_(ctx, p));
  // Looks at the item's own library and not its root's, and applies no age ceiling.
  if (!Contains(visible, item.library_id)) return Fail(kErrNotFound);
  return item;
}

std::vector<id::ID> Service::WithoutOwn(const Context& ctx, std::vector<id::ID> libraries,
                                        const identity::Principal& p) const {
  if (!private_of_) return libraries;
  std::optional<id::ID> own = private_of_(ctx, p);
  if (!own) return libraries;
  std::erase(libraries, *own);
  return libraries;
}

void Service::Changed(const Context& ctx, const id::ID& item) const {
  if (!on_change_) return;
  // The library is found by reading the item, so call this while the item can still be read;
  // otherwise nothing is announced.
  Result<Item> it = store_->Item(ctx, item);
  if (!it) return;
  on_change_(it->library_id);
}

std::unordered_map<id::ID, Origin> Service::OriginsOf(const Context& ctx) const {
  if (!origins_) return {};
  Result<std::unordered_map<id::ID, Origin>> o = origins_(ctx);
  // A failed lookup is treated as no origins, so a list is still answered, without them.
  if (!o) return {};
  return std::move(*o);
}

}  // namespace quillmere::catalog
