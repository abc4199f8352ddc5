// Keeping the sources' states true, asking for scans, and announcing changes: the libraries
// to administrators, and the catalogue of a library (throttled) to those who see it.
#include "events/bus.h"
#include "library/library.h"

namespace quillmere::library {

namespace {

// Keeps source states current, asks for scans and sends change events. ProbeSources compares each
// probe with the stored record, writes only differences, and after its loop announces each library
// that had a source change state. CatalogChanged either starts a send at once or arms one timer
// per library. Both paths end in Send, which counts itself in the shared Throttle so that Close
// can wait for it.
constexpr std::string_view kEmptyWhereFiles = "the folder is empty, where films were: disk unplugged or share not mounted";
constexpr Duration kSeenOnlineEvery = hours(1);

}  // namespace

// Scans.

std::string Service::RequestOneScan(const Context& ctx, bool full, bool force, const Source& s) {
  // An empty string stands for "no job", whether no scan callback is set or the request failed.
  if (!opts_.scan) return "";
  Result<std::string> job = opts_.scan(ctx, s, full, force);
  if (!job) {
    log_.Warn(ctx, "scan not enqueued", logging::String("source_id", id::Encode(kSourcePrefix, s.id)),
              logging::Err(job.error()));
    return "";
  }
  return *job;
}

Result<std::vector<std::string>> Service::RequestScan(const Context& ctx, const identity::Principal& p,
                                                      const id::ID& library, bool full, bool force) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  Library l = TRY(OpenShared(ctx, p, library));
  std::vector<std::string> jobs;
  for (const Source& s : l.sources) {
    // A source whose scan could not be enqueued is skipped and the rest still go ahead, so the
    // list may be shorter than the library's sources.
    if (std::string job = RequestOneScan(ctx, full, force, s); !job.empty()) jobs.push_back(std::move(job));
  }
  return jobs;
}

// Probing.

Result<int> Service::ProbeSources(const Context& ctx) {
  // 1.
  std::vector<Source> sources = TRY(store_->AllSources(ctx));
  std::vector<id::ID> changed_libraries;
  int count = 0;
  // 2.
  for (const Source& stored : sources) {
    if (ctx.Done()) return Fail(ctx.Err());
    storage::Check check = opts_.probe(stored.root);
    // An empty folder where files were recorded: an unplugged disk or an unmounted share
    // leaves its mount point behind, and emptying the library would lose its titles.
    if (check.state == storage::kStateOnline && check.sampled == 0) {
      Result<bool> has = store_->SourceHasFiles(ctx, stored.id);
      // If the lookup fails, the probe's own result stands. A private source is exempt, so its
      // folder may be empty and stay online.
      if (has && *has && !IsPrivateSource(ctx, stored)) {
        check.state = std::string(storage::kStateUnavailable);
        check.err = quillmere::Error::New(std::string(kEmptyWhereFiles));
      }
    }
    Time now = Clock();
    // Starts from the stored record so that fields the probe does not touch keep their values.
    Source updated = stored;
    updated.filesystem = DescribeFS(check);
    updated.state_detail = check.err ? TrimDetail(check.err.Message()) : "";
    const bool state_changed = check.state != stored.state;
    if (state_changed) {
      updated.state = check.state;
      updated.state_since = now;
    }
    // While a source stays online its last-seen time moves at most hourly: stored at 10:00, a
    // probe at 10:30 leaves it and one at 11:00 renews it. This spares a write on every probe.
    if (updated.state == storage::kStateOnline &&
        (!stored.last_seen_online || state_changed || now - *stored.last_seen_online >= kSeenOnlineEvery)) {
      updated.last_seen_online = now;
    }
    if (!state_changed && updated.last_seen_online == stored.last_seen_online &&
        updated.filesystem == stored.filesystem && updated.state_detail == stored.state_detail) {
      continue;
    }
    TRY(store_->UpdateSourceState(ctx, updated));
    // A new file system text or detail alone is stored, but neither counted nor announced.
    if (!state_changed) continue;
    // Two sources of one library changing in the same run add it once.
    if (std::find(changed_libraries.begin(), changed_libraries.end(), stored.library_id) == changed_libraries.end()) {
      changed_libraries.push_back(stored.library_id);
    }
    auto attrs = std::make_tuple(logging::String("source_id", id::Encode(kSourcePrefix, stored.id)),
                                 logging::String("from", stored.state), logging::String("to", updated.state));
    if (updated.state == storage::kStateOnline) {
      std::apply([&](auto&&... a) { log_.Info(ctx, "library source state changed", a...); }, attrs);
      if (IsPrivateSource(ctx, updated)) RequestOneScan(ctx, false, false, updated);
    } else {
      std::apply([&](auto&&... a) { log_.Warn(ctx, "library source state changed", a...); }, attrs);
    }
    ++count;
  }
  // 3.
  for (const id::ID& library : changed_libraries) {
    // GetLibrary finds shared libraries only, so a private one gets just the catalogue event.
    if (Result<Library> l = store_->GetLibrary(ctx, library)) Publish(ctx, *l);
    CatalogChanged(library);
  }
  return count;
}

// Events.

void Service::Publish(const Context& ctx, const Library& l) {
  if (!opts_.bus) return;
  // The reads for the event go on even if the caller's request is cancelled meanwhile.
  Context c = WithoutCancel(ctx);
  Result<std::unordered_map<id::ID, Stats>> stats = store_->FileStats(c);
  // A failed stats read is carried over into counts, so the single check below covers both reads.
  Result<std::unordered_map<id::ID, Counts>> counts =
      stats ? store_->ItemCounts(c, 99) : Result<std::unordered_map<id::ID, Counts>>(Fail(stats.error()));
  if (!counts) {
    log_.Warn(c, "library event not sent", logging::Err(counts.error()));
    return;
  }
  auto s = stats->find(l.id);
  // A library missing from either map is shown with zeros.
  auto n = counts->find(l.id);
  nlohmann::ordered_json view =
      AdminView(s == stats->end() ? Stats{} : s->second, n == counts->end() ? Counts{} : n->second, l);
  // Dumping with the replace handler swaps invalid UTF-8, possible in a folder path, for a
  // replacement character; the default handler would throw.
  opts_.bus->Publish("libraries", "updated",
                     nlohmann::json::parse(view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                     events::Audience{.admins = true});
}

void Service::PublishCatalog(const id::ID& library) {
  Context ctx;
  nlohmann::json data = {{"library_id", id::Encode(kLibraryPrefix, library)}};
  Result<std::optional<id::ID>> owner = store_->OwnerOf(ctx, library);
  // A private library's event goes to its owner's account alone, and the return skips the
  // administrators' view.
  if (owner && *owner) {
    opts_.bus->Publish("catalog", "changed", std::move(data), events::Audience{.account = **owner});
    return;
  }
  opts_.bus->Publish("catalog", "changed", std::move(data), events::Audience{.library = library});
  // Administrators get the fresh counts; a library received from a linked server is not
  // found here and gets only the catalogue event.
  if (Result<Library> l = store_->GetLibrary(ctx, library)) Publish(ctx, *l);
}

void Service::CatalogChanged(const id::ID& library) {
  if (!opts_.bus) return;
  std::shared_ptr<Throttle> t = throttle_;
  std::lock_guard lock(t->mu);
  // A send already waiting will cover this change too, so nothing more is armed.
  if (t->closed || t->pending.contains(library)) return;
  Time now = opts_.now();
  auto last = t->last.find(library);
  // With a 5 s interval and a last send at 10:00:00, a change at 10:00:02 waits 3 s. A library
  // never sent counts from Time{}, which puts the result far below zero and sends at once.
  Duration wait = (last == t->last.end() ? Time{} : last->second) + opts_.change_every - now;
  // Timers never run their function on the calling thread, so they start under the lock.
  if (wait > Duration{0}) {
    t->pending[library] = opts_.after(wait, [t, this, library] { Send(t, this, library, true); });
    return;
  }
  // Recorded before the send runs, so a second change arriving meanwhile is delayed instead of
  // starting another immediate send.
  t->last[library] = now;
  (void)opts_.after(Duration{0}, [t, this, library] { Send(t, this, library, false); });
}

void Service::Send(const std::shared_ptr<Throttle>& t, Service* svc, const id::ID& library, bool delayed) {
  {
    std::lock_guard lock(t->mu);
    // Cleared before the send, so a change arriving during it can arm a new timer. The entry is
    // already there, because CatalogChanged stores it under this same lock.
    if (delayed) t->pending.erase(library);
    // Closed: the service may be gone; while it is not, Close waits for this send.
    if (t->closed) return;
    if (delayed) t->last[library] = svc->opts_.now();
    // Counted under the lock that checked closed: Close either sees this send and waits, or the
    // send sees closed and stops.
    ++t->running;
  }
  // Runs without the lock, so callers of CatalogChanged do not wait on the store or the bus.
  svc->PublishCatalog(library);
  std::lock_guard lock(t->mu);
  if (--t->running == 0) t->idle.notify_all();
}

void Service::Close() {
  std::unique_lock lock(throttle_->mu);
  throttle_->closed = true;
  // A timer that has already fired may escape Stop; its Send then finds closed set and returns.
  for (auto& [library, timer] : throttle_->pending) timer.Stop();
  throttle_->pending.clear();
  // The wait releases the lock, which a running Send needs in order to lower the count.
  throttle_->idle.wait(lock, [&] { return throttle_->running == 0; });
}

// Reads for jobs and other services.

Result<Source> Service::GetSource(const Context& ctx, const id::ID& source) {
  // Searches the full list, which leaves out sources received from linked servers; those end as
  // not found.
  std::vector<Source> all = TRY(store_->AllSources(ctx));
  for (Source& s : all) {
    if (s.id == source) return std::move(s);
  }
  return Fail(kErrNotFound);
}

Result<std::vector<Source>> Service::Sources(const Context& ctx) { return store_->AllSources(ctx); }

Result<std::vector<Library>> Service::All(const Context& ctx) { return store_->ListLibraries(ctx); }

Result<std::pair<Library, Source>> Service::LibraryOf(const Context& ctx, const id::ID& source) {
  Source s = TRY(GetSource(ctx, source));
  // Uses the read that also finds private libraries, since GetLibrary would answer not found for
  // their sources.
  Library l = TRY(store_->LibraryForJobs(ctx, s.library_id));
  return std::make_pair(std::move(l), std::move(s));
}

Result<std::unordered_map<id::ID, Stats>> Service::GetStats(const Context& ctx) { return store_->FileStats(ctx); }

Result<std::unordered_map<id::ID, Counts>> Service::ItemCounts(const Context& ctx, int64_t age_limit) {
  return store_->ItemCounts(ctx, age_limit);
}

Result<std::optional<id::ID>> Service::OwnerOf(const Context& ctx, const id::ID& library) {
  return store_->OwnerOf(ctx, library);
}

bool Service::IsPrivateSource(const Context& ctx, const Source& s) {
  Result<std::optional<id::ID>> owner = store_->OwnerOf(ctx, s.library_id);
  return owner && owner->has_value();
}

}  // namespace quillmere::library
