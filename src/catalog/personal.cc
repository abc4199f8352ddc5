// The caller's personal views: its list of works kept for later, the resume row and the
// watch history. Each is read within the caller's rights at every call, so a work that leaves
// them (or whose files are all gone) drops out of the views while its rows stay.
#include <algorithm>
#include <unordered_map>

#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// The resume row's size: 20 when none is asked, never more than 50.
constexpr int64_t kContinueDefault = 20, kContinueMax = 50;
// The resume rows read at once (the store's limit).
constexpr int64_t kResumeRows = 200;

bool Finished(const PersonalRow& r) { return r.completed; }

nlohmann::ordered_json Nullable(const std::string& s) {
  return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

// The keys that name an item's root work, for items with a parent.
void PutParent(nlohmann::ordered_json& j, const std::optional<id::ID>& parent_id, const std::string& parent_title,
               const std::optional<int64_t>& season) {
  if (parent_id) j["parent_id"] = id::Encode("itm", *parent_id);
  if (!parent_title.empty()) j["parent_title"] = parent_title;
  if (season) j["season_number"] = *season;
}

}  // namespace

// --- Views.

nlohmann::ordered_json ToJSON(const ResumeEntry& e) {
  nlohmann::ordered_json j{{"item", ToJSON(e.item)}};
  PutParent(j, e.parent_id, e.parent_title, e.season_number);
  j["position_ms"] = e.position_ms;
  j["duration_ms"] = e.duration_ms;
  j["updated_at"] = FormatRFC3339(e.updated_at);
  j["up_next"] = e.up_next;
  if (e.is_private) j["private"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<ResumeEntry>& entries) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const ResumeEntry& e : entries) j.push_back(ToJSON(e));
  return j;
}

nlohmann::ordered_json ToJSON(const HistoryEntry& e) {
  nlohmann::ordered_json j{{"id", id::Encode("hst", e.id)}, {"item", ToJSON(e.item)}};
  PutParent(j, e.parent_id, e.parent_title, e.season_number);
  j["watched_at"] = FormatRFC3339(e.watched_at);
  return j;
}

nlohmann::ordered_json ToJSON(const HistoryPage& p) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const HistoryEntry& e : p.items) items.push_back(ToJSON(e));
  return nlohmann::ordered_json{{"items", std::move(items)}, {"next_cursor", Nullable(p.next_cursor)}};
}

// --- Rights.

Result<std::optional<Query>> Service::Rights(const Context& ctx, const identity::Principal& p, std::string cursor,
                                             int64_t limit) const {
  // 1. The caller's own private library stays: these views are the caller's own.
  std::vector<id::ID> visible = TRY(visible_(ctx, p));
  // 4.
  if (visible.empty()) return std::optional<Query>();
  Query q;
  q.libraries = std::move(visible);
  // 2. The one conversion: an unknown stored limit is the strictest, never "no limit".
  q.age_limit = AgeLimitValue(p.policy.age_limit);
  // 3.
  q.limit = limit >= 1 && limit <= 200 ? limit : 50;
  q.cursor = std::move(cursor);
  return std::optional<Query>(std::move(q));
}

Result<std::vector<Summary>> Service::SummariesOf(const Context& ctx, const identity::Principal& p,
                                                  const std::vector<PersonalRow>& rows) const {
  std::vector<Item> items;
  items.reserve(rows.size());
  for (const PersonalRow& r : rows) items.push_back(r.item);
  return Summaries(ctx, items, p);
}

// --- The list.

Status Service::AddToList(const Context& ctx, const identity::Principal& p, const id::ID& item) const {
  // 1.
  Rooted r = TRY(VisibleRoot(ctx, p, item));
  // 2. Only works go in a list: never a season, an episode, a track or an album.
  if (r.item.parent_id || r.item.kind == Kind::kAlbum) return Fail(kErrNotListable);
  // 3.
  return store_->AddToList(ctx, p.account_id, item, now_());
}

Status Service::RemoveFromList(const Context& ctx, const identity::Principal& p, const id::ID& item) const {
  return store_->RemoveFromList(ctx, p.account_id, item);
}

Result<Page> Service::MyList(const Context& ctx, const identity::Principal& p, const std::string& cursor,
                             int64_t limit) const {
  // 1.
  std::optional<Query> q = TRY(Rights(ctx, p, cursor, limit));
  Page page;
  if (!q) return page;
  // 2 and 3.
  ItemPage listed = TRY(store_->ListOf(ctx, p.account_id, *q));
  // 4.
  page.items = TRY(Summaries(ctx, listed.items, p));
  page.next_cursor = std::move(listed.next_cursor);
  return page;
}

// --- The resume row.

Result<std::optional<PersonalRow>> Service::NextOf(const Context& ctx, const identity::Principal& p,
                                                   const std::vector<PersonalRow>& rows) const {
  const PersonalRow& newest = rows.front();
  // 1. Resume where the account stopped.
  if (!Finished(newest)) return std::optional<PersonalRow>(newest);
  // 2. A finished episode: the next one, proposed from the time of the finished one.
  if (newest.item.kind == Kind::kEpisode && newest.season && newest.item.index) {
    std::optional<PersonalRow> next =
        TRY(store_->NextEpisode(ctx, p.account_id, newest.item.root_id, newest.season, newest.item.index));
    if (next) {
      next->root_title = newest.root_title;
      next->at = newest.at;
      next->up_next = true;
      return next;
    }
  }
  // 3. Something older of the work left half-seen.
  auto older = std::find_if(rows.begin() + 1, rows.end(), [](const PersonalRow& r) { return !Finished(r); });
  if (older != rows.end()) return std::optional<PersonalRow>(*older);
  // 4. Nothing left to go on with.
  return std::optional<PersonalRow>();
}

Result<std::vector<ResumeEntry>> Service::Continue(const Context& ctx, const identity::Principal& p,
                                                   int64_t count) const {
  std::vector<ResumeEntry> out;
  // 1.
  std::optional<Query> q = TRY(Rights(ctx, p, "", kResumeRows));
  if (!q) return out;
  // 2.
  std::vector<PersonalRow> rows = TRY(store_->ResumePoints(ctx, p.account_id, *q));
  // 3. Rows by work, the works in the order of their latest activity.
  std::vector<id::ID> order;
  std::unordered_map<id::ID, std::vector<PersonalRow>> groups;
  for (PersonalRow& r : rows) {
    auto [g, fresh] = groups.try_emplace(r.item.root_id);
    if (fresh) order.push_back(r.item.root_id);
    g->second.push_back(std::move(r));
  }
  // 4.
  const size_t wanted = static_cast<size_t>(count < 1 ? kContinueDefault : std::min(count, kContinueMax));
  // 5.
  std::vector<PersonalRow> chosen;
  for (const id::ID& root : order) {
    if (chosen.size() >= wanted) break;
    std::optional<PersonalRow> c = TRY(NextOf(ctx, p, groups[root]));
    if (c) chosen.push_back(std::move(*c));
  }
  // 6.
  std::vector<Summary> summaries = TRY(SummariesOf(ctx, p, chosen));
  // 7.
  std::optional<id::ID> own = private_of_ ? private_of_(ctx, p) : std::nullopt;
  // 8.
  out.reserve(chosen.size());
  for (size_t i = 0; i < chosen.size(); i++) {
    const PersonalRow& r = chosen[i];
    ResumeEntry e;
    e.item = std::move(summaries[i]);
    e.position_ms = r.position_ms;
    e.updated_at = r.at;
    e.duration_ms = r.duration_ms != 0 ? r.duration_ms : e.item.duration_ms;
    e.up_next = r.up_next;
    e.is_private = own && r.item.library_id == *own;
    if (r.item.parent_id) {
      e.parent_id = r.item.root_id;
      e.parent_title = r.root_title;
      e.season_number = r.season;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::optional<PersonalRow>> Service::NextEpisodeOf(const Context& ctx, const identity::Principal& p,
                                                          const id::ID& root) const {
  // 1.
  std::optional<Query> q = TRY(Rights(ctx, p, "", kResumeRows));
  if (!q) return std::optional<PersonalRow>();
  // 2.
  std::vector<PersonalRow> rows = TRY(store_->ResumePoints(ctx, p.account_id, *q));
  std::erase_if(rows, [&](const PersonalRow& r) { return r.item.root_id != root; });
  // 3.
  if (!rows.empty()) return NextOf(ctx, p, rows);
  // 4. Never started (or started long ago): the first unfinished episode from season 1,
  // else from the specials.
  std::optional<PersonalRow> first = TRY(store_->NextEpisode(ctx, p.account_id, root, 1, 0));
  if (first) return first;
  return store_->NextEpisode(ctx, p.account_id, root, -1, 0);
}

// --- The history.

Result<HistoryPage> Service::History(const Context& ctx, const identity::Principal& p, const std::string& cursor,
                                     int64_t limit) const {
  HistoryPage page;
  // 1.
  std::optional<Query> q = TRY(Rights(ctx, p, cursor, limit));
  if (!q) return page;
  // 2 and 3.
  PersonalPage rows = TRY(store_->HistoryOf(ctx, p.account_id, *q));
  std::vector<Summary> summaries = TRY(SummariesOf(ctx, p, rows.rows));
  // 4.
  page.items.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); i++) {
    const PersonalRow& r = rows.rows[i];
    HistoryEntry e{.id = r.entry_id, .item = std::move(summaries[i]), .watched_at = r.at};
    if (r.item.parent_id) {
      e.parent_id = r.item.root_id;
      e.parent_title = r.root_title;
      e.season_number = r.season;
    }
    page.items.push_back(std::move(e));
  }
  page.next_cursor = std::move(rows.next_cursor);
  return page;
}

Status Service::RemoveFromHistory(const Context& ctx, const identity::Principal& p, const id::ID& entry) const {
  return store_->RemoveFromHistory(ctx, p.account_id, entry);
}

Status Service::ClearHistory(const Context& ctx, const identity::Principal& p) const {
  return store_->ClearHistory(ctx, p.account_id);
}

}  // namespace quillmere::catalog
