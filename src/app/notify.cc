// The notification inbox of the api role: its store, the guardian's open alerts and the
// update status as its sources, and the push through the relay when one is configured.
#include "app/internal.h"
#include "federation/service.h"
#include "guardian/guardian.h"
#include "notify/notify.h"
#include "notify/push.h"
#include "notify/sqlstore/sqlstore.h"
#include "updates/service.h"

namespace quillmere::app {

Result<std::shared_ptr<notify::Service>> NewNotify(const NotifyInputs& in) {
  notify::Options o;
  o.store = notify::sqlstore::New(*in.db);
  o.bus = in.bus;
  o.logger = in.log.With(logging::String("component", "notify"));
  o.go = in.go;
  if (!in.cfg.push_relay.empty()) {
    // The box is required only when a relay is configured; without a relay a missing box goes
    // unnoticed and the inbox is built without push.
    if (!in.box) return Fail(Error::New("push: the secret box is missing"));
    o.targets = notify::sqlstore::NewTargets(*in.db, in.box);
    // The pusher takes the targets and the logger from the options, so both must be set before
    // this line.
    o.pusher = notify::NewPusher(in.cfg.push_relay, in.key, o.targets, o.logger);
    in.log.Info("push through the relay", logging::String("relay", in.cfg.push_relay));
  }
  if (in.guardian) {
    // The function holds the guardian itself and asks it anew on each call. A failed overview is
    // returned as an error, not as an empty list, which would read as no open alerts.
    o.guardian = [g = in.guardian](const Context& c) -> Result<std::vector<notify::Alert>> {
      guardian::Overview ov = TRY(g->Overview(c));
      std::vector<notify::Alert> out;
      out.reserve(ov.alerts.size());
      for (const guardian::EventView& e : ov.alerts) out.push_back({.id = e.id, .kind = e.kind, .severity = e.severity});
      return out;
    };
  }
  if (in.updates) {
    o.update = [u = in.updates] {
      updates::Status st = u->Status();
      // With no latest release known the version is the empty string, and the state is still
      // reported.
      return std::make_pair(st.state, st.latest ? st.latest->version : std::string());
    };
  }
  return std::make_shared<notify::Service>(std::move(o));
}

std::function<void(const Context&, const federation::Copy&, const std::string&)> CopyNotifier(
    std::shared_ptr<notify::Service> svc, const logging::Logger& log) {
  return [svc, log](const Context& ctx, const federation::Copy& copy, const std::string& code) {
    notify::Notification n;
    n.account = copy.account_id;
    n.params["name"] = copy.title;
    const std::string key = "federation-copy:" + copy.id.String();
    // An empty code means the copy succeeded. The outcome is part of the key, so one copy has two
    // distinct keys: copy 7 would give "federation-copy:7:done" and "federation-copy:7:failed".
    if (code.empty()) {
      n.kind = "download.done";
      n.key = key + ":done";
    } else {
      n.kind = "download.failed";
      n.params["code"] = code;
      n.key = key + ":failed";
    }
    // A notification that cannot be stored is only logged; the copy's own outcome is not touched.
    if (Status s = svc->Add(ctx, std::move(n)); !s) log.Warn(ctx, "federation: copy not notified", logging::Err(s.error()));
  };
}

}  // namespace quillmere::app
