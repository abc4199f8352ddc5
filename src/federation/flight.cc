/*
 * Limits what a linked server is sent while the sending runs: it cancels answers whose owner's
 * rights changed, counts stream places and slows bytes to the link's rate. Reserve and Transfer
 * take places in the Inflight book and hand back a function that returns them; Paced puts a writer
 * over the pacer that the link's answers share. WatchRights compares the rights texts given to Add
 * with the present ones at each tick. An answer can be cut only between Add and Done, and a place
 * stays taken until its function runs.
 */
#include "federation/flight.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "federation/peer.h"
#include "federation/service.h"

namespace quillmere::federation {

// The book of answers.

uint64_t Inflight::Add(const id::ID& link, CancelFunc cancel, std::string rights) {
  std::lock_guard lock(mu_);
  // One counter serves all links and the first number is 1, so Done can't hit another answer's
  // entry.
  uint64_t n = ++next_;
  cancels_[link].emplace(n, Under{.cancel = std::move(cancel), .rights = std::move(rights)});
  return n;
}

// An entry already taken by Cut or CutUnlike is simply not found, so an answer may call this
// however it ended.
void Inflight::Done(const id::ID& link, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = cancels_.find(link);
  if (it == cancels_.end()) return;
  it->second.erase(n);
  if (it->second.empty()) cancels_.erase(it);
}

std::vector<id::ID> Inflight::Watched() const {
  std::lock_guard lock(mu_);
  std::vector<id::ID> out;
  for (const auto& [link, entries] : cancels_) {
    // Links whose answers all have an empty text are left out, which spares CheckRights a store
    // lookup for them.
    if (std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.second.rights.empty(); }))
      out.push_back(link);
  }
  return out;
}

int Inflight::CutUnlike(const id::ID& link, std::string_view rights) {
  // The functions are collected under the lock and run after it: a cancel that led straight to
  // Done would otherwise lock mu_ twice and hang.
  std::vector<CancelFunc> cut;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(link);
    if (it == cancels_.end()) return 0;
    // The link's entry stays even when emptied: Done removes it when the answers end.
    std::erase_if(it->second, [&](auto& e) {
      if (e.second.rights.empty() || e.second.rights == rights) return false;
      cut.push_back(std::move(e.second.cancel));
      return true;
    });
  }
  for (CancelFunc& f : cut) f();
  return static_cast<int>(cut.size());
}

int Inflight::Cut(const id::ID& link) {
  std::unordered_map<uint64_t, Under> taken;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(link);
    if (it == cancels_.end()) return 0;
    taken = std::move(it->second);
    cancels_.erase(it);
  }
  for (auto& [n, u] : taken) u.cancel();
  return static_cast<int>(taken.size());
}

namespace {
void Bump(std::unordered_map<id::ID, int>& m, const id::ID& link, int delta) {
  int v = (m.contains(link) ? m[link] : 0) + delta;
  // A count that falls to zero loses its entry, so a missing link means zero and a surplus
  // decrement can't go negative.
  if (v <= 0) {
    m.erase(link);
  } else {
    m[link] = v;
  }
}
}  // namespace

void Inflight::Count(Counter c, const id::ID& link, int delta) {
  std::lock_guard lock(mu_);
  Bump(c == Counter::kTransfers ? transfers_ : starting_, link, delta);
}

int Inflight::TakePlace(const id::ID& link, int sessions, int max) {
  std::lock_guard lock(mu_);
  auto of = [&](const std::unordered_map<id::ID, int>& m) {
    auto it = m.find(link);
    return it == m.end() ? 0 : it->second;
  };
  int total = sessions + of(transfers_) + of(starting_);
  // With max 3, one session and one transfer, total is 2: the place is taken and 2 returned. The
  // next call counts 3 and gets -1.
  if (total >= max) return -1;
  Bump(starting_, link, 1);
  return total;
}

// Pacing.

void Pacer::SetRate(double bytes_per_second) {
  std::lock_guard lock(mu_);
  rate_ = bytes_per_second;
}

bool Pacer::Wait(const Context& ctx, size_t n) {
  Duration delay{};
  {
    std::lock_guard lock(mu_);
    const Time now = clock_();
    // Limits the credit of an idle link. At 1,000,000 bytes per second a 32 KiB chunk takes 32.768
    // ms, so after a pause seven chunks pass at once (229.376 ms) and an eighth at the same moment
    // waits 12.144 ms.
    if (next_ < now - kPacerBank) next_ = now - kPacerBank;
    // The rate must be above zero; Pacers::Get makes pacers only for caps of at least 1.
    next_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) / rate_ * 1e9));
    delay = next_ - now;
  }
  if (delay <= Duration::zero()) return true;
  // Sleeps without the lock so that other answers can book meanwhile. A slot stays booked even
  // when ctx ends the wait.
  return sleep_(ctx, delay);
}

std::shared_ptr<Pacer> Pacers::Get(const id::ID& link, int max_mbps) {
  std::lock_guard lock(mu_);
  if (max_mbps < 1) {
    pacers_.erase(link);
    return nullptr;
  }
  // Megabits per second become bytes per second: a cap of 8 gives 1,000,000.
  const double rate = static_cast<double>(max_mbps) * 1'000'000 * 0.125;
  std::shared_ptr<Pacer>& p = pacers_[link];
  if (!p) {
    p = std::make_shared<Pacer>(rate, clock_, sleep_);
  } else {
    // Changes the shared pacer in place, so running answers follow the new cap from their next
    // chunk.
    p->SetRate(rate);
  }
  return p;
}

// Writers.

Status CutWriter::Write(std::string_view data) {
  if (ctx_.Done()) return Fail(ctx_.Err());
  return w_.Write(data);
}

Result<int64_t> CutWriter::SendFile(int fd, int64_t offset, int64_t count) {
  // Slices of 1 MiB keep the transport's direct copy while a cut still lands soon.
  constexpr int64_t kSlice = 1 << 20;
  int64_t done = 0;
  while (done < count) {
    // A cut returns an error even after some slices went out; their byte count is not reported.
    if (ctx_.Done()) return Fail(ctx_.Err());
    int64_t n = TRY(w_.SendFile(fd, offset + done, std::min(kSlice, count - done)));
    // Nothing more to send ends the loop early, so the result can be less than count.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

Status PacedWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // 70,000 bytes go out as 32,768, 32,768 and 4,464, each booked separately so that answers of
    // one link take turns.
    std::string_view chunk = data.substr(0, kPacedChunk);
    if (!pacer_->Wait(ctx_, chunk.size())) return Fail(ctx_.Done() ? ctx_.Err() : kCanceled);
    TRY(w_.Write(chunk));
    data.remove_prefix(chunk.size());
  }
  return Ok();
}

// Rights.

bool Lowered(const std::vector<Grant>& before, const std::vector<Grant>& after) {
  auto find = [](const std::vector<Grant>& in, const Grant& g) {
    return std::find_if(in.begin(), in.end(),
                        [&](const Grant& o) { return o.scope == g.scope && o.target == g.target; });
  };
  for (const Grant& old : before) {
    auto it = find(after, old);
    if (it == after.end() || it->level.Rank() < old.level.Rank()) return true;
  }
  for (const Grant& g : after) {
    // The library's grant is not looked up: a new item grant below copy counts as lowering even if
    // it took nothing away.
    if (g.scope == kScopeItem && g.level.Rank() < kLevelCopy.Rank() && find(before, g) == before.end()) return true;
  }
  return false;
}

std::string RightsText(const identity::Principal& owner, const std::vector<id::ID>* visible) {
  const identity::Policy& pol = owner.policy;
  bool full_copy = owner.role == identity::kRoleAdmin ||
                   (pol.offline_allowed && (pol.remote_max_quality.empty() || pol.remote_max_quality == "original"));
  std::string out = owner.role + "|" + pol.age_limit + "|" + (full_copy ? "true" : "false");
  // An empty list still adds a bar, so seeing no library differs from the list not being given.
  if (visible) {
    std::vector<std::string> ids;
    ids.reserve(visible->size());
    for (const id::ID& l : *visible) ids.push_back(l.String());
    // Without sorting, the same libraries in another order would read as changed rights and cut
    // answers.
    std::sort(ids.begin(), ids.end());
    out += "|" + strings::Join(ids, ",");
  }
  return out;
}

// On the service: stream places, paced answers and the rights watcher.

void Service::AddPeerSession(const id::ID& session, const id::ID& link, const id::ID& account) {
  std::lock_guard lock(mu_);
  // Reserve removes the entry once playback no longer knows the session.
  sessions_[session] = PeerSession{.link = link, .account = account};
}

StreamPlace Service::Reserve(const Context& ctx, const PeerCall& call) {
  const id::ID link = call.link.id;
  std::vector<id::ID> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, s] : sessions_)
      if (s.link == link) ids.push_back(sid);
  }
  // The playback service is asked with no lock held; a session it no longer knows has ended.
  int sessions = 0;
  for (const id::ID& sid : ids) {
    // Without a playback service no session counts, and the link's entries are dropped.
    if (o_.playback && o_.playback->SessionState(ctx, call.owner, sid)) {
      ++sessions;
      continue;
    }
    std::lock_guard lock(mu_);
    sessions_.erase(sid);
  }
  int in_use = flight_.TakePlace(link, sessions, call.link.max_streams);
  if (in_use < 0) return StreamPlace{};
  // Copies of the function share this flag; a second call would otherwise give back a place held
  // by another answer.
  auto once = std::make_shared<std::once_flag>();
  auto release = [self = shared_from_this(), link, once] {
    std::call_once(*once, [&] { self->flight_.Count(Inflight::Counter::kStarting, link, -1); });
  };
  return StreamPlace{.ok = true, .in_use = in_use, .release = std::move(release)};
}

std::function<void()> Service::Transfer(const Context& ctx, const PeerCall& call) {
  StreamPlace place = Reserve(ctx, call);
  // The empty function means no place was free, so callers must test it before calling.
  if (!place.ok) return nullptr;
  const id::ID link = call.link.id;
  // Counted as a transfer before the starting place is released: for a moment it counts twice, but
  // in the other order another call could take the place in between.
  flight_.Count(Inflight::Counter::kTransfers, link, 1);
  place.release();  // the place now counts as a transfer
  auto once = std::make_shared<std::once_flag>();
  return [self = shared_from_this(), link, once] {
    std::call_once(*once, [&] { self->flight_.Count(Inflight::Counter::kTransfers, link, -1); });
  };
}

PacedAnswer Service::Paced(http::ResponseWriter& w, const http::Request& r, const Link& link) {
  std::shared_ptr<Pacer> pacer = pacers_->Get(link.id, link.max_mbps);
  if (!pacer) return PacedAnswer(w, nullptr);
  return PacedAnswer(w, std::make_unique<PacedWriter>(w, std::move(pacer), r.ctx));
}

int Service::CheckRights(const Context& ctx) {
  int total = 0;
  for (const id::ID& link_id : flight_.Watched()) {
    Result<Link> link = store_->Link(ctx, link_id);
    if (!link) {
      // Only a link known to be gone is cut here; after other store errors its answers run on
      // until a later check.
      if (Is(link.error(), kErrNotFound)) total += flight_.Cut(link_id);
      continue;
    }
    Result<Rights> rights = OwnerRights(ctx, *link);
    if (!rights) continue;
    // "-" differs from every registered text: an owner who lost the rights cuts them all.
    int cut = flight_.CutUnlike(link_id, rights->owner ? rights->text : "-");
    if (cut > 0) {
      log_.Info(ctx, "federation: the rights of a link's owner changed, what was being sent stops",
                logging::String("peer", federation::Fingerprint(link->peer_key)), logging::Int("answers", cut));
    }
    total += cut;
  }
  return total;
}

// Blocks until ctx ends, and sleeps before the first check. A change of rights therefore takes
// effect at the next tick, not at once.
void Service::WatchRights(const Context& ctx) {
  while (o_.sleep(ctx, kRightsTick)) (void)CheckRights(ctx);
}

}  // namespace quillmere::federation
