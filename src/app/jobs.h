// The composition root's side of the job queue: the handler table and the local worker,
// the lease reaper, the history retention of the daily maintenance job, and the functions
// that enqueue work on a library source. Not for other packages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "jobs/jobs.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::sqlitedb {
class DB;
}
namespace quillmere::jobs {
class Queue;
}
namespace quillmere::catalog {
class Identifier;
class Service;
}
namespace quillmere::catalog::sqlstore {
class Store;
}
namespace quillmere::library {
class Service;
}
namespace quillmere::mediaanalysis {
class Analyzer;
}
namespace quillmere::mediaanalysis::sqlstore {
class Store;
}
namespace quillmere::scanner {
class Scanner;
class Watcher;
}
namespace quillmere::transcoding {
class PreviewStore;
}
namespace quillmere::guardian {
class Service;
}
namespace quillmere::livetv {
class Service;
}

namespace quillmere::app {

struct MetadataParts;

// The daily job that purges old finished jobs and old history rows.
inline constexpr std::string_view kPurgeJobsType = "maintenance.purge_jobs";
inline constexpr std::string_view kPurgeJobsLabel = "Nettoyage de l'historique des tâches";
inline constexpr Duration kPurgeJobsEvery = hours(24);
// The recurring probe of every library source folder.
inline constexpr std::string_view kProbeSourcesType = "library.probe_sources";
inline constexpr std::string_view kProbeSourcesLabel = "Vérification des sources des bibliothèques";
inline constexpr Duration kProbeSourcesEvery = minutes(2);
// The daily full scan of every online source.
inline constexpr std::string_view kScanAllType = "library.scan_all";
inline constexpr std::string_view kScanAllLabel = "Réconciliation complète des bibliothèques";
inline constexpr Duration kScanAllEvery = hours(24);
// The guardian's checksum pass, every hour while checksums are on (50 minutes of budget).
inline constexpr std::string_view kGuardianChecksumType = "guardian.checksum";
inline constexpr std::string_view kGuardianChecksumLabel = "Sommes de contrôle des fichiers";
inline constexpr Duration kGuardianChecksumEvery = hours(1);
// The guardian's disk probe, every ten minutes.
inline constexpr std::string_view kGuardianDisksType = "guardian.disks";
inline constexpr std::string_view kGuardianDisksLabel = "Santé des disques des bibliothèques";
inline constexpr Duration kGuardianDisksEvery = minutes(10);

// What the handlers of the table need; later job types add their services here.
struct HandlerInputs {
  std::shared_ptr<jobs::Queue> queue;
  sqlitedb::DB* db = nullptr;
  std::shared_ptr<catalog::sqlstore::Store> catalog;
  std::shared_ptr<catalog::Identifier> identifier;
  std::shared_ptr<library::Service> library;
  std::shared_ptr<scanner::Scanner> scanner;
  bool media_analysis = false;  // a scan asks for the analysis of its source
  // The analysis pass and its store; both exist when ffprobe answers its version.
  std::shared_ptr<mediaanalysis::Analyzer> analyzer;
  std::shared_ptr<mediaanalysis::sqlstore::Store> analysis;
  // The metadata parts (providers, matcher); none without the api role.
  std::shared_ptr<MetadataParts> metadata;
  // Tells the apps that a library's catalogue changed (spaced out per library); none until
  // the library service is built.
  std::function<void(const id::ID& library)> catalog_changed;
  // The seek-preview store and the FFmpeg engine's path: both exist only with an engine,
  // and seek previews and season markers run only then.
  std::shared_ptr<transcoding::PreviewStore> previews;
  std::string ffmpeg_path;
  // The cache folder (offline copies are converted into its folder "offline").
  std::string cache_dir;
  // The guardian (checksum passes).
  std::shared_ptr<guardian::Service> guardian;
  // The live TV service; none without the api role.
  std::shared_ptr<livetv::Service> livetv;
  // The process logger; handlers tag it with their component.
  logging::Logger log;
};

// The public id of a payload's key with its prefix ("source_id" and "src"); a payload that
// does not decode is a permanent bad_payload.
Result<id::ID> PayloadID(const jobs::Lease& lease, std::string_view key, std::string_view prefix);

// Every job type this process runs, in registration order, each local-only with its time
// limit.
std::vector<jobs::HandlerSpec> HandlerTable(const HandlerInputs& in);

// catalog.identify (a source's pending files into the catalogue, 6 h), when the identifier
// and the catalogue store exist. The payload is {"source_id": "src_..."}; a source gone or
// offline fails for good (source_gone, source_offline); the result is the run's counters.
std::vector<jobs::HandlerSpec> IdentifyHandlers(const HandlerInputs& in);

// metadata.match (6 h) and metadata.match_all (5 min), when the metadata parts and the
// library service exist. A match's payload is {"library_id": "lib_..."}; it matches the
// library's due films and series against TMDB (module_disabled without TMDB in place,
// unauthorized when TMDB refuses the key), announces the catalogue change and answers the
// counters. The full pass asks for the match of every film and series library, then purges
// the people and sagas nothing refers to ({"libraries": n}; 0 without TMDB).
std::vector<jobs::HandlerSpec> MatchHandlers(const HandlerInputs& in);
// The provider videos of a library's works after its match: TMDB's, while the TMDB module
// allows external videos; a failure is logged "trailers: provider failed" and never fails
// the match.
void SyncVideos(const Context& ctx, const MetadataParts& parts, const id::ID& library, const logging::Logger& log);
// The enrichment loop of the api role: on each wake of parts.brainz_wake (MusicBrainz or a
// music module just configured) or every period, when a music source is in place, one
// EnrichMusic pass per music library in turn, announcing the libraries it changed; a pass
// that fails is logged "musicbrainz: pass stopped, the rest waits" and the other libraries
// wait for the next round.
void RunMusicBrainz(const Context& ctx, const MetadataParts& parts, library::Service& libraries,
                    const catalog::Service& catalog, const logging::Logger& log, Duration every = hours(1));
// The identification run's follow-up: the match of a film or series library, when TMDB is
// in place; nothing otherwise, and an enqueue failure is not reported.
void AfterIdentify(const Context& ctx, const std::shared_ptr<MetadataParts>& metadata, jobs::Queue& queue,
                   const id::ID& library, std::string_view kind, const std::string& name);

// library.probe_sources (1 min), when the library service exists: probes every source
// folder; the result is {"changed": the sources whose state changed}.
std::vector<jobs::HandlerSpec> LibraryHandlers(const HandlerInputs& in);

// library.scan (6 h) and library.scan_all (5 min), when the library service and the scanner
// exist. A scan's payload is {"source_id", "full", "force"}; a source gone or offline, and a
// scan that stopped to protect its library (its reason as the code), fail for good; after a
// scan, a settle scan when files are still being written, the catalogue change, and the
// identification (and analysis) of the source. The daily job enqueues a full scan of every
// online source ({"scans_enqueued": n}).
std::vector<jobs::HandlerSpec> ScanHandlers(const HandlerInputs& in);

// media.analyze (12 h), when the library service and the analyser exist. The payload is
// {"source_id": "src_..."}; a source gone or offline, and ffprobe missing (engine_missing),
// fail for good; a pass the engine could not run is retried with the files still waiting.
// After a pass: the catalogue change when files were analysed, and the identification of a
// music or private library's source (identified from what the analysis read). The result
// is the pass's counters.
std::vector<jobs::HandlerSpec> AnalysisHandlers(const HandlerInputs& in);

// media.previews (24 h), when the library service, the catalogue store and the preview store
// exist. The payload is {"source_id": "src_..."}; a source gone or offline fails for good.
// Makes the sheets of each long enough video of the source not yet settled (tone-mapped
// for HDR, none for Dolby Vision profile 5), while the library allows previews; stops at
// the store's size limit ("no_room", nothing purged); then removes the sheets of files
// that are gone. The result is {"made", "failed", "no_room"?, "skipped"?}.
std::vector<jobs::HandlerSpec> PreviewsHandlers(const HandlerInputs& in);
// media.markers (12 h), when the preview store (so the engine), the catalogue store and the
// library service exist. The payload is {"library_id": "lib_..."}; finds the intro,
// credits and recap of the series library's episodes not yet checked, announces the
// change when it found any, and answers {"markers": n}.
std::vector<jobs::HandlerSpec> MarkersHandlers(const HandlerInputs& in);
// offline.convert (12 h), with an engine and the database: the conversion of an offline
// copy into the offline folder of the cache (offline::Handler over the engine's Convert).
std::vector<jobs::HandlerSpec> OfflineHandlers(const HandlerInputs& in);
// livetv.channels_refresh (5 min) and livetv.epg_refresh (20 min), the live TV service's
// own handlers, when it exists.
std::vector<jobs::HandlerSpec> LiveTVHandlers(const HandlerInputs& in);
// The offline folder: "offline" in the cache folder.
std::string OfflineDir(const std::string& cache_dir);

// guardian.checksum (1 h) and guardian.disks (2 min), when the guardian exists: one pass with
// a budget of 50 minutes and the lease's progress (its counts, zeros while checksums are
// off), and one disk probe ({"disks", "absent", "sources_located"}); errors are retried.
std::vector<jobs::HandlerSpec> GuardianHandlers(const HandlerInputs& in);
// The recurring disk probe, and the checksum pass only while checksums are on.
Status EnsureGuardianJobs(const Context& ctx, jobs::Queue& queue, const guardian::Service& svc);
// The administrators' verify-now request: a disk probe, then a checksum pass, each at priority
// 10, one attempt, under the key "guardian:now" (live ones are returned); the checksum job's
// public id.
using GuardianRequest = std::function<Result<std::string>(const Context& ctx)>;
GuardianRequest GuardianRequester(std::shared_ptr<jobs::Queue> queue);

// The worker role: a runner over the queue with the table until ctx ends ("job runner: %w"
// when the table is refused).
Status RunLocalWorker(const Context& ctx, std::shared_ptr<jobs::Queue> queue, std::vector<jobs::HandlerSpec> table,
                      const logging::Logger& log);

// The reaper role: takes back the jobs of workers that stopped renewing their lease, at
// start and then every period, until ctx ends.
inline constexpr Duration kReaperEvery = seconds(15);
Status RunReaper(const Context& ctx, jobs::Queue& queue, const logging::Logger& log, Duration every = kReaperEvery);

// Deletes history rows older than their rule's age, 2000 rows a statement, in the rules'
// order; the counts by rule name (also those gathered before an error, "purge %s: %w").
struct HistoryPurge {
  std::vector<std::pair<std::string, int64_t>> counts;
  Error error;
};
inline constexpr int64_t kHistoryBatch = 2000;
HistoryPurge PurgeHistory(const Context& ctx, sqlitedb::DB& db, Time now);

// Work on a library source, enqueued with its fixed type, priority, attempts, label, key,
// payload and subject. The ids are public ("job_...") in the answers. A live job of the
// same type and key is returned unchanged.
jobs::Subject SourceSubject(const id::ID& source, const id::ID& library);
// key: "scan:<source>" for requests, "settle:<source>" for the scan after files settle;
// start: a later start (the settle scan), none for now.
Result<std::string> EnqueueScan(const Context& ctx, jobs::Queue& queue, const id::ID& source, const id::ID& library,
                                const std::string& root, bool full, bool force, const std::string& key,
                                std::optional<Time> start);
Result<std::string> EnqueueAnalysis(const Context& ctx, jobs::Queue& queue, const id::ID& source,
                                    const id::ID& library, const std::string& root);
Result<std::string> EnqueueIdentify(const Context& ctx, jobs::Queue& queue, const id::ID& source,
                                    const id::ID& library, const std::string& root);
Status EnqueuePreviews(const Context& ctx, jobs::Queue& queue, const id::ID& source, const id::ID& library,
                       const std::string& root);
Status EnqueueMarkers(const Context& ctx, jobs::Queue& queue, const id::ID& library, const std::string& name);
// The full metadata pass (metadata.match_all: every film and series library matched
// against TMDB), asked for when TMDB becomes usable; "now" is its key, so that a pass
// still waiting is not asked for twice.
inline constexpr std::string_view kMatchAllType = "metadata.match_all";
inline constexpr std::string_view kMatchAllLabel = "Recherche des fiches TMDB";
inline constexpr Duration kMatchAllEvery = hours(24);
Status EnqueueMatchAll(const Context& ctx, jobs::Queue& queue);
// The match of one library (metadata.match, "match:<library>", 5 attempts); a live one is
// returned unchanged.
inline constexpr std::string_view kMatchType = "metadata.match";
Status EnqueueMatch(const Context& ctx, jobs::Queue& queue, const id::ID& library, const std::string& name);
// The scan request the library service is given: "scan:" + the source, now.
using ScanRequest = std::function<Result<std::string>(const Context& ctx, const id::ID& source, const id::ID& library,
                                                      const std::string& root, bool full, bool force)>;
ScanRequest ScanRequester(std::shared_ptr<jobs::Queue> queue);

// The folder watcher of the scanner role: the online sources on local file systems (network
// shares are left to the daily scan), each change answered by an incremental scan of the
// source under its "scan:" key.
std::unique_ptr<scanner::Watcher> NewSourceWatcher(std::shared_ptr<library::Service> library,
                                                   std::shared_ptr<jobs::Queue> queue, const logging::Logger& log);

}  // namespace quillmere::app
