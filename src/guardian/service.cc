// The guardian service outside the passes: options, the busy hook and the pass state, events
// and alerts, accepting a changed content, acknowledging an alert, and the sums listing.
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "guardian/guardian.h"

namespace quillmere::guardian {

Service::Service(Options o) : o_(std::move(o)) {
  if (o_.verify_every <= Duration(0)) o_.verify_every = kDefaultVerifyEvery;
  if (!o_.now) o_.now = [] { return quillmere::Now(); };
  if (!o_.clock) o_.clock = [] { return quillmere::Now(); };
  if (!o_.sleep) o_.sleep = [](const Context& ctx, Duration d) { return ctx.Sleep(d); };
  if (!o_.ctime_of) {
    o_.ctime_of = [](const struct stat& st) {
      return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    };
  }
  if (!o_.read) {
    o_.read = [](int fd, void* buf, size_t n) -> int64_t {
      while (true) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return got;
        if (errno != EINTR) return -errno;
      }
    };
  }
  if (!o_.locate) o_.locate = LocateSystem;
  log_ = o_.logger;
}

std::shared_ptr<Service> New(Options o) { return std::make_shared<Service>(std::move(o)); }

Time Service::NowMs() const { return TruncateToMillis(o_.now()); }

void Service::SetBusy(BusyHook hook) {
  std::lock_guard lock(mu_);
  busy_ = std::move(hook);
}

PassState Service::Pass() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Service::SetState(const std::function<void(PassState&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

bool Service::IsBusy(const Context& ctx) const {
  BusyHook hook;
  {
    std::lock_guard lock(mu_);
    hook = busy_;
  }
  if (!hook) return false;
  // A hook that cannot tell counts as idle: a pass must not stall forever on it.
  Result<bool> busy = hook(ctx);
  return busy && *busy;
}

void Service::Publish() const {
  if (o_.publish) o_.publish();
}

Status Service::AddEvent(const Context& ctx, std::string_view kind, std::string_view severity,
                         const std::optional<id::ID>& file, const std::optional<id::ID>& disk, std::string detail) {
  Time at = NowMs();
  Event e{.id = id::NewAt(at),
          .kind = std::string(kind),
          .severity = std::string(severity),
          .file_id = file,
          .disk_id = disk,
          .detail = std::move(detail),
          .at = at};
  return o_.store->AddEvent(ctx, e);
}

Status Service::Alert(const Context& ctx, std::string_view kind, std::string_view severity,
                      const std::optional<id::ID>& file, const std::optional<id::ID>& disk, std::string detail) {
  // An open event of the kind, acknowledged or not, already says it: one alert per cause.
  std::optional<Event> open = TRY(o_.store->OpenEvent(ctx, kind, file, disk));
  if (open) return Ok();
  TRY(AddEvent(ctx, kind, severity, file, disk, std::move(detail)));
  Publish();
  return Ok();
}

Status Service::ResolveFile(const Context& ctx, const id::ID& file, Time at) {
  TRY(o_.store->Resolve(ctx, FileProblemKinds(), file, std::nullopt, at));
  return Ok();
}

Status Service::Accept(const Context& ctx, const id::ID& file) {
  std::optional<guardian::Checksum> ref = TRY(o_.store->Checksum(ctx, file));
  if (!ref) return Fail(kErrNotFound);
  if (ref->state != kStateMismatch || !ref->seen_digest || ref->seen_digest->empty()) {
    return Fail(kErrNothingToAccept);
  }
  // The seen digest was read twice alike: the file need not be read again.
  Time t = NowMs();
  ref->digest = *ref->seen_digest;
  ref->seen_digest.reset();
  ref->state = std::string(kStateOK);
  ref->detail.clear();
  ref->hashed_at = ref->verified_at = t;
  ref->due_at = t + o_.verify_every;
  TRY(o_.store->SaveChecksum(ctx, *ref));
  TRY(ResolveFile(ctx, file, t));
  TRY(AddEvent(ctx, kKindAccepted, kSeverityInfo, file, std::nullopt, "content accepted by an administrator"));
  Publish();
  return Ok();
}

Status Service::Acknowledge(const Context& ctx, const id::ID& event) {
  bool found = TRY(o_.store->Acknowledge(ctx, event, NowMs()));
  if (!found) return Fail(kErrNotFound);
  Publish();
  return Ok();
}

Status Service::SourceSums(const Context& ctx, const std::function<Status(std::string_view)>& write,
                           const id::ID& source) {
  // The whole list first: an unknown or private source is refused before anything is written.
  std::vector<SumLine> lines = TRY(o_.store->SourceSums(ctx, source));
  for (const SumLine& l : lines) TRY(write(SumsLine(l)));
  return Ok();
}

}  // namespace quillmere::guardian
