// The matching jobs: one library's films and series matched against TMDB (metadata.match),
// the daily full pass that asks for every film and series library (metadata.match_all), and
// the follow-up of an identification run.
#include "app/jobs.h"
#include "app/metadata.h"
#include "catalog/match.h"
#include "catalog/service.h"
#include "catalog/trailers.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "metadata/metadata.h"
#include "metadata/tmdb/tmdb.h"

namespace quillmere::app {

namespace {

// Both AfterIdentify and the full pass filter with this, so neither asks for the match of a
// library of another kind.
bool MatchedKind(std::string_view kind) { return kind == library::kKindMovies || kind == library::kKindSeries; }

// The payload's library id (prefix "lib"); anything else is a permanent bad_payload.
Result<id::ID> PayloadLibrary(const jobs::Lease& lease) {
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object,
  // so it leaves by the same check as a valid array or number.
  nlohmann::json p = nlohmann::json::parse(lease.payload, nullptr, false);
  if (!p.is_object()) return Fail(jobs::Permanent("bad_payload", Error::New("payload: not a JSON object")));
  auto it = p.find("library_id");
  // The type must be checked before get<std::string>(), which throws on a number or null.
  if (it == p.end() || !it->is_string())
    return Fail(jobs::Permanent("bad_payload", Error::New("payload: library_id is not a text")));
  Result<id::ID> lib = id::Decode("lib", it->get<std::string>());
  if (!lib) return Fail(jobs::Permanent("bad_payload", lib.error()));
  return *lib;
}

}  // namespace

// Returns nothing, so the match that calls it still answers its counters whatever happens here.
void SyncVideos(const Context& ctx, const MetadataParts& parts, const id::ID& library, const logging::Logger& log) {
  // TMDB's client when it allows videos; none when TMDB has a client that does not; else
  // the module-served provider when its module allows them.
  std::shared_ptr<const metadata::Provider> provider;
  if (parts.tmdb && parts.tmdb->Provider()) {
    if (!parts.tmdb->VideosAllowed()) return;
    provider = parts.tmdb->Provider();
  } else if (parts.graph) {
    // Permission and provider come from one Get() result, so the flag tested belongs to the
    // provider used.
    MetadataGraph::Current c = parts.graph->Get();
    if (!c.videos) return;
    provider = c.provider;
  }
  if (!provider || !parts.matcher) return;
  // Video support is optional for both provider and store: a pointer cast gives null where it is
  // missing, and the sync is skipped. The raw pointers own nothing; the local provider keeps its
  // object alive during the call.
  const auto* videos = dynamic_cast<const metadata::VideoProvider*>(provider.get());
  const auto* store = dynamic_cast<const catalog::TrailerStore*>(parts.matcher->store.get());
  if (videos == nullptr || store == nullptr) return;
  int64_t asked = 0;
  Status s = parts.matcher->SyncVideos(ctx, *videos, *store, library, asked);
  // An error after ctx has ended comes with the stop, so it is not logged as a provider failure.
  if (!s && !ctx.Done()) log.Warn(ctx, "trailers: provider failed", logging::Err(s.error()));
}

void AfterIdentify(const Context& ctx, const std::shared_ptr<MetadataParts>& metadata, jobs::Queue& queue,
                   const id::ID& library, std::string_view kind, const std::string& name) {
  // Without a TMDB provider the job could only end in module_disabled, so none is enqueued.
  if (!metadata || !MatchedKind(kind) || !metadata->Provider(metadata::kTMDBSource)) return;
  (void)EnqueueMatch(ctx, queue, library, name);
}

std::vector<jobs::HandlerSpec> MatchHandlers(const HandlerInputs& in) {
  // The handlers below use these pointers without testing them again. An empty list leaves both
  // job types out of the table.
  if (!in.metadata || !in.metadata->matcher || !in.library || !in.queue) return {};
  auto parts = in.metadata;
  auto libraries = in.library;
  auto queue = in.queue;
  auto changed = in.catalog_changed;

  logging::Logger log = parts->matcher->log;
  jobs::Handler match = [parts, changed, log](const Context& ctx, const jobs::Lease& lease,
                                              const jobs::Progress&) -> Result<std::string> {
    id::ID library = TRY(PayloadLibrary(lease));
    // Looked up on each run, not at registration, so a provider that appears or goes later is
    // noticed.
    std::shared_ptr<const metadata::Provider> provider = parts->Provider(metadata::kTMDBSource);
    if (!provider || !parts->SourceEnabled(ctx)) {
      return Fail(jobs::Permanent("module_disabled", Error::New("the TMDB module is disabled or not working")));
    }
    catalog::MatchRun run = parts->matcher->MatchLibrary(ctx, *provider, nullptr, library);
    if (run.error) {
      if (Is(run.error, metadata::kErrRefused)) return Fail(jobs::Permanent("unauthorized", run.error));
      return Fail(run.error);
    }
    // An empty std::function throws when called, hence the test. The announcement comes before the
    // videos, so the apps do not wait for them.
    if (changed) changed(library);
    SyncVideos(ctx, *parts, library, log);
    return catalog::ToJSON(run.counters).dump();
  };

  jobs::Handler match_all = [parts, libraries, queue](const Context& ctx, const jobs::Lease&,
                                                       const jobs::Progress&) -> Result<std::string> {
    if (!parts->Provider(metadata::kTMDBSource)) return nlohmann::ordered_json{{"libraries", 0}}.dump();
    std::vector<library::Library> all = TRY(libraries->All(ctx));
    int64_t n = 0;
    for (const library::Library& l : all) {
      if (!MatchedKind(l.kind)) continue;
      // A match already live counts too: three film or series libraries and one music library give
      // 3, even if one was still waiting. A failed enqueue ends the pass before the purge.
      TRY(EnqueueMatch(ctx, *queue, l.id, l.name));
      n++;
    }
    // The matches were only enqueued, so what they leave unreferenced may wait for a later pass.
    TRY(parts->matcher->PurgeUnused(ctx));
    return nlohmann::ordered_json{{"libraries", n}}.dump();
  };

  return {{.type = std::string(kMatchType), .handler = match, .timeout = hours(6), .local_only = true},
          {.type = std::string(kMatchAllType), .handler = match_all, .timeout = minutes(5), .local_only = true}};
}

void RunMusicBrainz(const Context& ctx, const MetadataParts& parts, library::Service& libraries,
                    const catalog::Service& catalog, const logging::Logger& log, Duration every) {
  // The wait comes first, so nothing runs at start until a wake or a full period. Each continue
  // below returns to that wait, which keeps the loop from spinning.
  while (!ctx.Done()) {
    (void)parts.brainz_wake->Wait(ctx, every);
    if (ctx.Done()) return;
    std::shared_ptr<const metadata::MusicSource> source = parts.MusicSource();
    if (!source) continue;
    Result<std::vector<library::Library>> all = libraries.All(ctx);
    if (!all) {
      if (!ctx.Done()) log.Warn(ctx, "musicbrainz: libraries", logging::Err(all.error()));
      continue;
    }
    log.Debug(ctx, "musicbrainz: pass", logging::String("source", source->Name()));
    for (const library::Library& l : *all) {
      if (l.kind != library::kKindMusic) continue;
      catalog::Service::EnrichOutcome run = catalog.EnrichMusic(ctx, *source, l.id);
      // Tested before the error: a pass that handled 40 items and then failed still announces its
      // library.
      if (run.handled > 0) libraries.CatalogChanged(l.id);
      if (run.error) {
        if (!ctx.Done()) log.Info(ctx, "musicbrainz: pass stopped, the rest waits", logging::Err(run.error));
        // Leaves only the loop over libraries; the outer loop waits for the next round.
        break;
      }
    }
  }
}

}  // namespace quillmere::app
