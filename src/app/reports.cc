// The error-report service of the api role: the logger's collector as its source, the state
// file in the data folder, the announcement on the bus, the environment from the build and
// the system report, and the HTTP sender to the configured reception.
#include "app/internal.h"
#include "base/path.h"
#include "errorreport/service.h"
#include "events/bus.h"
#include "platform/buildinfo/buildinfo.h"
#include "system/system.h"

namespace quillmere::app {

errorreport::Env ReportEnv(const buildinfo::Info& build, const system::Report* report) {
  errorreport::Env env{.version = build.version,
                       .commit = build.commit.substr(0, std::min<size_t>(build.commit.size(), 12)),
                       .os = "linux",
                       .arch = "amd64"};
  if (report) {
    if (report->engine.state == "ok") {
      env.engine = "ffmpeg";
      env.engine_v = report->engine.version;
    }
    env.hardware = report->encoding.hardware;
  }
  return env;
}

std::shared_ptr<errorreport::Service> NewErrorReports(const logging::Logger& log, std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<system::Service> sys, const config::Config& cfg) {
  std::shared_ptr<logging::Recent> recent = logging::RecentOf(log);
  if (!recent) return nullptr;
  const buildinfo::Info build = buildinfo::Get();
  errorreport::Options o;
  o.recent = recent;
  o.state_path = path::JoinPath(cfg.data_dir, "error-reports.json");
  o.version = build.version;
  o.logger = log.With(logging::String("component", "error_reports"));
  if (bus) o.publish = [bus] { bus->Publish("error_report", "pending", nlohmann::json::object(), events::Audience{.admins = true}); };
  o.env = [build, sys](const Context& ctx) {
    if (!sys) return ReportEnv(build, nullptr);
    system::Report r = sys->MakeReport(ctx);
    return ReportEnv(build, &r);
  };
  if (!cfg.error_reports_url.empty()) {
    Result<errorreport::HTTPSender> sender = errorreport::NewHTTPSender(cfg.error_reports_url, build.version, false);
    if (!sender) {
      log.Warn("error reports: reception address refused, reports can only be copied", logging::Err(sender.error()));
    } else {
      o.reception = sender->Host();
      o.send = [s = *sender](const Context& c, const errorreport::Report& r) { return s.Send(c, r); };
    }
  }
  return errorreport::New(std::move(o));
}

}  // namespace quillmere::app
