// Twins: grouping the copies of one work across libraries, and the small cache of groupings
// per set of libraries, refreshed in the background when stale or older than a minute.
#include "catalog/twins.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

constexpr Duration kTwinsFresh = std::chrono::seconds(60);
// A refresh runs on the service's own context, not on a request's, so this is its only deadline.
constexpr Duration kRefreshLimit = std::chrono::seconds(60);
constexpr size_t kMaxEntries = 32;

// Brings both title forms to one key: "idtitle:movie:heat:1995" becomes "title:movie:heat:1995".
// Other keys pass unchanged.
std::string TitleKey(const std::string& key) {
  if (key.starts_with("idtitle:")) return "title:" + key.substr(8);
  return key;
}

// Union of items into works.
class Works {
 public:
  // Returns the item's root, the one that points to itself. An unseen item is added as its own
  // root, so Join needs no earlier registration.
  id::ID Find(const id::ID& item) {
    auto it = up_.find(item);
    if (it == up_.end()) {
      up_.emplace(item, item);
      return item;
    }
    id::ID root = it->second;
    while (up_.at(root) != root) root = up_.at(root);
    // Shorten the chain walked.
    for (id::ID at = item; at != root;) {
      // The old parent is read before it is overwritten, or the walk would lose the rest of the
      // chain.
      id::ID next = up_.at(at);
      up_[at] = root;
      at = next;
    }
    return root;
  }
  // Links the roots, not the items: moving a alone would leave the rest of its group behind.
  void Join(const id::ID& a, const id::ID& b) {
    id::ID ra = Find(a), rb = Find(b);
    if (ra != rb) up_[ra] = rb;
  }

 private:
  std::unordered_map<id::ID, id::ID> up_;
};

}  // namespace

int TwinRank(std::string_view level) {
  if (level.empty()) return 0;
  if (level == "copy") return 1;
  if (level == "play") return 2;
  if (level == "view") return 3;
  return 4;
}

bool BetterTwin(const Twin& a, const Twin& b) {
  int ra = TwinRank(a.level), rb = TwinRank(b.level);
  if (ra != rb) return ra < rb;
  if (a.level.empty() && b.level.empty()) {
    if (a.episodes != b.episodes) return a.episodes > b.episodes;
    if (a.picture != b.picture) return a.picture > b.picture;
  }
  return a.item_id.String() < b.item_id.String();
}

TwinSet GroupTwins(const std::vector<Twin>& rows) {
  Works works;
  std::unordered_map<id::ID, Twin> kept;
  std::vector<id::ID> order;  // items in first-seen order
  std::unordered_map<std::string, id::ID> first_with_key;
  std::vector<const Twin*> id_titles;
  // 1.
  for (const Twin& r : rows) {
    works.Find(r.item_id);
    // An item comes back once per key; the row with the lowest level rank is kept, the first on a
    // tie.
    auto it = kept.find(r.item_id);
    if (it == kept.end()) {
      kept.emplace(r.item_id, r);
      order.push_back(r.item_id);
    } else if (TwinRank(r.level) < TwinRank(it->second.level)) {
      it->second = r;
    }
    // Title and year alone never join two works that have provider ids, since different films can
    // share both.
    if (r.key.starts_with("idtitle:")) {
      id_titles.push_back(&r);
      continue;
    }
    // Joins run through shared keys: if A and B share "tmdb:603" and B and C share
    // "imdb:tt0133093", all three become one work.
    auto [first, added] = first_with_key.try_emplace(r.key, r.item_id);
    if (!added) works.Join(r.item_id, first->second);
  }
  // 2. The works with provider ids that each title names.
  std::unordered_map<std::string, std::unordered_set<id::ID>> by_title;
  // Must wait until the loop above has made its joins: copies sharing an id then have one root and
  // count once, not as several works of that title.
  for (const Twin* r : id_titles) by_title[TitleKey(r->key)].insert(works.Find(r->item_id));
  // 3. A work without ids joins the one work with ids of its title, never one of several.
  for (const Twin& r : rows) {
    if (!r.key.starts_with("title:")) continue;
    auto it = by_title.find(r.key);
    if (it != by_title.end() && it->second.size() == 1) works.Join(r.item_id, *it->second.begin());
  }
  // 4.
  std::unordered_map<id::ID, std::vector<id::ID>> groups;
  std::vector<id::ID> group_order;
  for (const id::ID& item : order) {
    id::ID root = works.Find(item);
    auto [it, added] = groups.try_emplace(root);
    if (added) group_order.push_back(root);
    it->second.push_back(item);
  }
  // 5.
  TwinSet set;
  for (const id::ID& root : group_order) {
    const std::vector<id::ID>& members = groups[root];
    // A work with a single copy gets no entry in either map, which AlsoOf reads as no other
    // copies.
    if (members.size() < 2) continue;
    const Twin* best = &kept.at(members[0]);
    for (const id::ID& m : members)
      if (BetterTwin(kept.at(m), *best)) best = &kept.at(m);
    for (const id::ID& m : members) {
      const Twin& t = kept.at(m);
      // A best copy with 10 episodes hides one with 8 but not one with 12. Films have 0 on both
      // sides, so every copy but the best is hidden.
      if (t.item_id != best->item_id && best->episodes >= t.episodes) set.hidden.insert(m);
      std::vector<Twin>& others = set.others[m];
      for (const id::ID& o : members)
        if (o != m) others.push_back(kept.at(o));
    }
  }
  return set;
}

nlohmann::ordered_json ToJSON(const Also& a) {
  // The origin is written even when unknown, as null, while an empty level is left out.
  nlohmann::ordered_json j{{"id", a.id}, {"origin", a.origin ? ToJSON(*a.origin) : nlohmann::ordered_json(nullptr)}};
  if (!a.level.empty()) j["level"] = a.level;
  return j;
}

// --- The cache.

struct Service::TwinCache {
  struct Entry {
    Time at{};
    std::shared_ptr<const TwinSet> set;
    bool stale = false;
    // Set while a refresh is under way, so that other readers don't start a second one.
    bool refreshing = false;
  };
  struct Task {
    std::thread thread;
    // Shared with the thread, because the Task itself may move when the vector changes.
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Read and written without mu, so it has to be set before other threads use the service.
  TwinsFunc hook;
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::vector<Task> tasks;  // refreshes, joined when done or when the service ends
  Context root;
  CancelFunc cancel;

  TwinCache() { std::tie(root, cancel) = WithCancel(Context()); }

  // The new Entry also clears stale and refreshing. At 32 entries the one the hash map yields
  // first gives way, not the oldest.
  void Keep(const std::string& key, std::shared_ptr<const TwinSet> set, Time now) {
    std::lock_guard l(mu);
    if (entries.size() >= kMaxEntries) entries.erase(entries.begin());
    entries[key] = Entry{.at = now, .set = std::move(set)};
  }
  // Runs work on a thread of its own; finished ones are joined first.
  void Spawn(std::function<void()> work) {
    std::lock_guard l(mu);
    // Joining under mu can't deadlock here: done is set after work has returned, so the thread no
    // longer needs the lock.
    std::erase_if(tasks, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::thread([work = std::move(work), done] {
                           work();
                           done->store(true);
                         }),
                         done});
  }
  // Cancels first so that refreshes can end early, then joins without mu, because a refresh takes
  // mu to store its result and would otherwise wait forever.
  void Stop() {
    cancel();
    std::vector<Task> running;
    {
      std::lock_guard l(mu);
      running.swap(tasks);
    }
    for (Task& t : running) t.thread.join();
  }
};

std::shared_ptr<Service::TwinCache> Service::NewTwinCache() { return std::make_shared<TwinCache>(); }

// Refreshes use this service through a plain pointer, so they must end before its members are
// destroyed.
Service::~Service() { twins_->Stop(); }

void Service::SetTwins(TwinsFunc f) { twins_->hook = std::move(f); }

void Service::ForgetTwins() const {
  std::lock_guard l(twins_->mu);
  // Entries are marked, not erased, so readers still get the old set at once while a new one is
  // made.
  for (auto& [_, e] : twins_->entries) e.stale = true;
}

std::shared_ptr<const TwinSet> Service::TwinsOf(const Context& ctx, const std::vector<id::ID>& libraries) const {
  // One shared empty set, so callers can use the result without a null test.
  static const auto kNone = std::make_shared<const TwinSet>();
  if (!twins_->hook || libraries.size() < 2) return kNone;
  std::vector<std::string> ids;
  for (const id::ID& l : libraries) ids.push_back(l.String());
  // Sorted so that the same libraries in another order find the same entry.
  std::sort(ids.begin(), ids.end());
  std::string key = strings::Join(ids, ",");
  {
    std::unique_lock l(twins_->mu);
    auto it = twins_->entries.find(key);
    if (it != twins_->entries.end()) {
      TwinCache::Entry& e = it->second;
      std::shared_ptr<const TwinSet> set = e.set;
      if ((e.stale || now_() - e.at > kTwinsFresh) && !e.refreshing) {
        e.refreshing = true;
        // Spawn locks mu itself, and std::mutex can't be locked twice by one thread. The entry
        // must not be touched after this, as it may be replaced; set is already copied.
        l.unlock();
        twins_->Spawn([this, key, libraries] { RefreshTwins(key, libraries); });
      }
      return set;
    }
  }
  // With no entry yet, the caller waits for the hook, outside the lock. A failure is not cached,
  // so the next call tries again.
  Result<std::vector<Twin>> rows = twins_->hook(ctx, libraries);
  if (!rows) return kNone;
  auto set = std::make_shared<const TwinSet>(GroupTwins(WithPicture(ctx, std::move(*rows))));
  twins_->Keep(key, set, now_());
  return set;
}

void Service::RefreshTwins(std::string key, std::vector<id::ID> libraries) const {
  auto [ctx, release] = WithTimeout(twins_->root, kRefreshLimit);
  Result<std::vector<Twin>> rows = twins_->hook(ctx, libraries);
  if (!rows) {
    release();
    std::lock_guard l(twins_->mu);
    // The old set stays in use, and clearing the flag lets a later TwinsOf try again. The entry
    // may have been evicted meanwhile.
    auto it = twins_->entries.find(key);
    if (it != twins_->entries.end()) it->second.refreshing = false;
    return;
  }
  auto set = std::make_shared<const TwinSet>(GroupTwins(WithPicture(ctx, std::move(*rows))));
  release();
  twins_->Keep(key, std::move(set), now_());
}

std::vector<Twin> Service::WithPicture(const Context& ctx, std::vector<Twin> rows) const {
  // 1 and 2. This server's copies that share a key with another of its copies.
  std::unordered_map<std::string, std::unordered_set<id::ID>> by_key;
  // Only copies that could be compared need their files read. TitleKey puts both title forms
  // together, as GroupTwins may join them.
  for (const Twin& r : rows)
    if (r.level.empty()) by_key[TitleKey(r.key)].insert(r.item_id);
  std::unordered_set<id::ID> wanted;
  for (const auto& [_, items] : by_key)
    if (items.size() >= 2) wanted.insert(items.begin(), items.end());
  if (wanted.empty()) return rows;
  // 3.
  Result<std::vector<FileInfo>> files =
      store_->FilesUnder(ctx, std::vector<id::ID>(wanted.begin(), wanted.end()));
  // Without files the pictures stay as they were, and grouping goes on.
  if (!files) return rows;
  std::unordered_map<id::ID, std::vector<FileInfo>> available;
  for (FileInfo& f : *files)
    if (Availability({f}) == "available") available[f.root_id].push_back(std::move(f));
  // 4.
  std::unordered_map<id::ID, int64_t> picture;
  for (const auto& [root, fs] : available) {
    std::vector<Version> versions = Versions(fs);
    // The added 1 keeps a rank of 0 apart from 0 for unknown.
    if (!versions.empty()) picture[root] = Rank(versions.front()) + 1;
  }
  for (Twin& r : rows)
    if (auto it = picture.find(r.item_id); it != picture.end()) r.picture = it->second;
  return rows;
}

std::vector<id::ID> Service::HiddenTwins(const Context& ctx, const std::vector<id::ID>& libraries,
                                         std::string_view origin) const {
  // Any other origin hides nothing.
  if (!origin.empty() && origin != "mine" && origin != "shared") return {};
  std::shared_ptr<const TwinSet> set = TwinsOf(ctx, libraries);
  std::vector<id::ID> out(set->hidden.begin(), set->hidden.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Also> Service::AlsoOf(const Context& ctx, const std::vector<id::ID>& libraries,
                                  const id::ID& item) const {
  std::shared_ptr<const TwinSet> set = TwinsOf(ctx, libraries);
  auto it = set->others.find(item);
  if (it == set->others.end()) return {};
  std::unordered_map<id::ID, Origin> origins = OriginsOf(ctx);
  std::vector<Also> out;
  for (const Twin& t : it->second) {
    Also a{.id = id::Encode(kItemPrefix, t.item_id), .level = t.level};
    // A library missing from origins leaves the origin unset, which ToJSON writes as null.
    if (auto o = origins.find(t.library_id); o != origins.end()) a.origin = o->second;
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const Also& a, const Also& b) { return a.id < b.id; });
  return out;
}

}  // namespace quillmere::catalog
