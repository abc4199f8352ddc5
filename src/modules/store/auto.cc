// What the store does without an administrator: the daily check and the automatic install of
// official updates that ask for nothing new, and the engine lookup of described modules.
#include <algorithm>

#include "base/path.h"
#include "modules/store/internal.h"

namespace quillmere::modules::store {

namespace {

using namespace std::chrono_literals;

constexpr Duration kTick = 1h;
constexpr Duration kCheckEvery = 24h;
// How long a module is left alone after an automatic install failed without being rolled back.
constexpr Duration kHoldBack = 24h;
constexpr Duration kAutoInstall = 15min;

}  // namespace

// The policy is asked again on each pass, so a change takes effect at the next one. The after
// callback runs only when the pass did something.
void Store::RunAuto(const Context& ctx, const std::function<AutoPolicy()>& policy,
                    const std::function<void(const Context&)>& after) {
  for (;;) {
    AutoPolicy p = policy ? policy() : AutoPolicy{};
    if (AutoOnce(ctx, p.check, p.install) && after) after(ctx);
    // A false from the tick hook, or a true from WaitFor, ends the loop.
    bool ticked = o_.tick ? o_.tick(ctx) : !ctx.WaitFor(kTick);
    if (!ticked || ctx.Done()) return;
  }
}

// Turning the check off turns installing off too. True means that a check succeeded or an install
// was attempted, even one that failed.
bool Store::AutoOnce(const Context& ctx, bool check, bool install) {
  if (!check) return false;
  bool due = false;
  {
    std::lock_guard l(mu_);
    due = !checked_ || o_.now() - *checked_ >= kCheckEvery;
  }
  bool did = false;
  if (due) {
    // A failed check ends the pass, so nothing is installed from offers that could not be
    // refreshed.
    if (!Check(ctx)) return false;
    did = true;
  }
  if (!install) return did;
  for (const Offer& o : Overview().offers) {
    if (!o.official || !o.update || !o.added_capabilities.empty() || !AutoAllowed(o)) continue;
    did = true;
    // An install under way is finished even when the run ends meanwhile (the role waits for
    // this task before the store is closed).
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx), kAutoInstall);
    // The offer's sequence and digest are passed on, so Install refuses if the repository has
    // changed since. Risk acceptance can be false because only official offers get this far.
    Status st = Install(c, o.source, o.id, o.sequence, false, o.capabilities_digest);
    if (st) {
      o_.log.Info("modules: updated", logging::String("module", o.id), logging::String("version", o.version));
      continue;
    }
    // A failure while the run is ending is not held against the module.
    if (ctx.Done()) continue;
    // A version that went back is blocked by its sequence in the saved state; other failures only
    // start a timed wait.
    if (const RolledBack* rb = As<RolledBack>(st.error())) {
      RememberAutoFailure(o.id, o.sequence);
      o_.log.Warn("modules: automatic update went back", logging::String("module", o.id),
                  logging::String("reason", rb->reason));
    } else {
      HoldBack(o.id);
      o_.log.Warn("modules: automatic update", logging::String("module", o.id), logging::Err(st.error()));
    }
  }
  return did;
}

bool Store::AutoAllowed(const Offer& o) const {
  std::lock_guard l(mu_);
  // Only the exact sequence is blocked: after 7 failed, 7 is skipped but 8 may be tried.
  if (auto f = st_.auto_failed.find(o.id); f != st_.auto_failed.end() && f->second == o.sequence) return false;
  if (auto w = auto_wait_.find(o.id); w != auto_wait_.end() && o_.now() < w->second) return false;
  auto rec = st_.installed.find(o.id);
  if (rec == st_.installed.end()) return false;
  // An installed version whose definition cannot be read is not updated automatically.
  return ReadDefinition(path::JoinPath(ModuleDir(o.id), rec->second.current.dir)).has_value();
}

void Store::HoldBack(const std::string& id) {
  std::lock_guard l(mu_);
  auto_wait_[id] = o_.now() + kHoldBack;
}

void Store::RememberAutoFailure(const std::string& id, uint64_t seq) {
  std::lock_guard l(mu_);
  st_.auto_failed[id] = seq;
  if (Status s = SaveState(); !s) o_.log.Warn("modules: saving state", logging::Err(s.error()));
}

std::optional<external::Engine> Store::Engine(const std::string& id, int64_t format) const {
  Version v;
  {
    std::lock_guard l(mu_);
    auto rec = st_.installed.find(id);
    if (rec == st_.installed.end() || rec->second.source != kSourceOfficial) return std::nullopt;
    // Copied so that the definition can be read from disk without holding the lock.
    v = rec->second.current;
  }
  const std::string folder = path::JoinPath(ModuleDir(id), v.dir);
  Result<external::Definition> def = ReadDefinition(folder);
  if (!def || def->kind != external::kKindEngine) return std::nullopt;
  if (std::find(def->formats.begin(), def->formats.end(), format) == def->formats.end()) return std::nullopt;
  // The callback holds a weak pointer, so an engine handed out does not keep the store alive. It
  // also captures the version found here and verifies that one, even if the module is updated
  // later.
  std::weak_ptr<const Store> weak = weak_from_this();
  return external::Engine{.id = def->id,
                          .version = def->version,
                          .exec_dir = path::JoinPath(folder, "bin"),
                          .program = def->program,
                          .formats = def->formats,
                          .verify = [weak, id, v]() -> Status {
                            std::shared_ptr<const Store> self = weak.lock();
                            if (!self) return Fail(quillmere::Error::New(std::string(kReasonGone)));
                            return self->VerifyFiles(id, v);
                          }};
}

}  // namespace quillmere::modules::store
