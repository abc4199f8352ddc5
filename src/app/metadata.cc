#include "app/metadata.h"

#include "app/jobs.h"
#include "metadata/tmdb/tmdb.h"
#include "modules/service.h"

namespace quillmere::app {

namespace {

// Only TMDB answers a source name until module-served providers exist.
std::shared_ptr<const metadata::Provider> ProviderOf(const std::shared_ptr<metadata::tmdb::Module>& tmdb,
                                                     std::string_view source) {
  if (source != metadata::kTMDBSource || !tmdb) return nullptr;
  return tmdb->Provider();
}

}  // namespace

std::shared_ptr<const metadata::Provider> MetadataParts::Provider(std::string_view source) const {
  return ProviderOf(tmdb, source);
}

metadata::Lookup MetadataParts::Lookup() const {
  return [tmdb = tmdb](std::string_view source) { return ProviderOf(tmdb, source); };
}

bool MetadataParts::SourceEnabled(const Context& ctx) const {
  if (!tmdb || !tmdb->Provider()) return false;
  return mods && mods->Enabled(ctx, metadata::tmdb::kModuleID);
}

std::shared_ptr<MetadataParts> NewMetadata(const Context& ctx, const logging::Logger& log,
                                           std::shared_ptr<jobs::Queue> queue) {
  auto parts = std::make_shared<MetadataParts>();
  Context background = WithoutCancel(ctx);
  logging::Logger mlog = log.With(logging::String("component", "metadata"));
  parts->tmdb = std::make_shared<metadata::tmdb::Module>(metadata::tmdb::Module::Hooks{
      .on_configured = [queue, background, mlog](bool configured) {
        if (!configured || !queue) return;
        if (Status s = EnqueueMatchAll(background, *queue); !s)
          mlog.Warn(background, "metadata: enqueue", logging::Err(s.error()));
      }});
  return parts;
}

}  // namespace quillmere::app
