// The live TV wiring: its store over the database (sealing with the process's box), the
// sweep that seals what an older server kept in clear, and the service.
#include "base/path.h"
#include "events/bus.h"
#include "identity/sqlstore/sqlstore.h"
#include "livetv/hub.h"
#include "livetv/livetv.h"
#include "livetv/runner.h"
#include "livetv/sqlstore/sqlstore.h"
#include "app/internal.h"
#include "app/jobs.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::app {

std::string ProgrammeImageDir(const std::string& cache_dir) { return path::JoinPath(cache_dir, "tv-images"); }

void LiveTV::Close() {
  if (hub) hub->Close();
}

Result<LiveTV> NewLiveTV(const Context& ctx, const logging::Logger& log, sqlitedb::DB& db,
                         std::shared_ptr<events::Bus> bus, const config::Config& cfg,
                         std::shared_ptr<const secretbox::Box> box, LiveTVSpawner go) {
  LiveTV tv;
  // 1. The secret box is the process's own, loaded by Run before this step.
  // 2. The stream hub on <data>/live with FFmpeg and the machine's encoder; without FFmpeg
  // channels are listed but not played.
  const logging::Logger tv_log = log.With(logging::String("component", "livetv"));
  if (!cfg.ffmpeg_path.empty()) {
    const std::string encoder = livetv::DetectEncoder(ctx, cfg.ffmpeg_path);
    log.Info(ctx, "live tv encoder", logging::String("encoder", encoder));
    tv.hub = TRY(livetv::NewHub(path::JoinPath(cfg.data_dir, "live"),
                                std::make_shared<livetv::FFmpegRunner>(cfg.ffmpeg_path, encoder,
                                                                       buildinfo::Get().version),
                                2, tv_log));
  } else {
    log.Warn(ctx, "ffmpeg not found: live TV can list channels but not play them (set QUILLMERE_FFMPEG_PATH)");
  }
  // 3. The server's name, shown on the box when it is paired.
  std::shared_ptr<identity::sqlstore::Store> ids = identity::sqlstore::New(db);
  const std::string name = ServerName([&]() { return ids->GetServerName(ctx); }, MachineName());
  // 4. Addresses an older server stored in clear are sealed now; a failure only warns.
  std::shared_ptr<livetv::sqlstore::Store> store = livetv::sqlstore::New(db, box);
  Result<livetv::sqlstore::Store::SealCounts> sealed = store->SealExisting(ctx);
  if (!sealed) {
    log.Warn(ctx, "live tv: sealing addresses", logging::Err(sealed.error()));
  } else if (sealed->sources > 0 || sealed->channels > 0) {
    log.Info(ctx, "live tv: addresses sealed", logging::Int("sources", sealed->sources),
             logging::Int("channels", sealed->channels));
  }
  // 5. The service; every other field keeps its default.
  tv.svc = std::make_shared<livetv::Service>(livetv::Config{
      .store = store,
      .box = box,
      .hub = tv.hub,
      .events = bus,
      .server_name = name,
      .app_version = buildinfo::Get().version,
      .programme_image_dir = ProgrammeImageDir(cfg.cache_dir),
      .log = tv_log,
      .go = std::move(go),
  });
  return tv;
}

std::vector<jobs::HandlerSpec> LiveTVHandlers(const HandlerInputs& in) {
  if (!in.livetv) return {};
  return in.livetv->JobHandlers();
}

}  // namespace quillmere::app
