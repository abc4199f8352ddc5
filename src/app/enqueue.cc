// The functions that ask for work on a library source or a library: each fixes the job's
// type, priority, attempts, French label, idempotency key (one live job per source or
// library), payload and subject.
#include "app/jobs.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "scanner/watcher.h"

namespace quillmere::app {

namespace {

// Shared by the jobs below except EnqueueMatch, which allows 5.
constexpr int kAttempts = 3;

// The encoded form goes into payloads and subjects, whereas the idempotency keys use the plain
// source.String(). Changing one does not change the other.
std::string SourceID(const id::ID& source) { return id::Encode("src", source); }

// Enqueues and answers the public id of the job (the live one of the same key, if any).
Result<std::string> EnqueueJob(const Context& ctx, jobs::Queue& queue, jobs::EnqueueRequest req) {
  jobs::Enqueued e = TRY(queue.Enqueue(ctx, std::move(req)));
  return id::Encode(jobs::kIDPrefix, e.job.id);
}

// media.analyze, catalog.identify and media.previews: the same payload and subject.
jobs::EnqueueRequest SourceWork(std::string type, int priority, std::string label, std::string key_word,
                                const id::ID& source, const id::ID& library, const std::string& root) {
  // The root is appended to the label, so the label must end with its space: "Analyse des fichiers
  // de " and /media/films give "Analyse des fichiers de /media/films". The root is also passed
  // alone as a parameter. The key word sets apart the jobs of one source, as in "analyze:" and
  // "previews:" before the same identifier.
  return {.type = std::move(type),
          .label = std::move(label) + root,
          .label_params = {{"path", root}},
          .payload = nlohmann::json{{"source_id", SourceID(source)}},
          .priority = priority,
          .max_attempts = kAttempts,
          .idempotency_key = std::move(key_word) + ":" + source.String(),
          .subject = SourceSubject(source, library)};
}

}  // namespace

jobs::Subject SourceSubject(const id::ID& source, const id::ID& library) {
  // The fields are given by position: the subject's kind, its own identifier, then the library it
  // belongs to.
  return {"source", SourceID(source), id::Encode("lib", library)};
}

// The key comes from the caller, unlike in the other functions here. ScanRequester and the watcher
// both build "scan:" plus the source, so their requests for one source share a single live job.
// The full and force flags go into the payload and are not part of that key.
Result<std::string> EnqueueScan(const Context& ctx, jobs::Queue& queue, const id::ID& source, const id::ID& library,
                                const std::string& root, bool full, bool force, const std::string& key,
                                std::optional<Time> start) {
  jobs::EnqueueRequest req{
      .type = "library.scan",
      .label_params = {{"path", root}},
      .payload = nlohmann::json{{"source_id", SourceID(source)}, {"full", full}, {"force", force}},
      .priority = 60,
      .max_attempts = kAttempts,
      .idempotency_key = key,
      .subject = SourceSubject(source, library)};
  // A start time wins over full when the label is chosen: a delayed full scan is labelled as
  // pending, while its payload still says full. Without a start time, run_at keeps its default.
  if (start) {
    req.run_at = *start;
    req.label = "Fichiers tout juste modifiés, nouveau scan à venir : " + root;
    req.label_key = "library.scan.pending";
  } else if (full) {
    req.label = "Scan complet de " + root;
    req.label_key = "library.scan.full";
  } else {
    req.label = "Scan incrémental de " + root;
    req.label_key = "library.scan.incremental";
  }
  return EnqueueJob(ctx, queue, std::move(req));
}

Result<std::string> EnqueueAnalysis(const Context& ctx, jobs::Queue& queue, const id::ID& source,
                                    const id::ID& library, const std::string& root) {
  // Priorities in this group are fixed relative to one another: scan 60, identification 50,
  // analysis 40, matching 30, previews and markers 20. Changing one number alters its place among
  // all of them.
  return EnqueueJob(ctx, queue,
                    SourceWork("media.analyze", 40, "Analyse des fichiers de ", "analyze", source, library, root));
}

Result<std::string> EnqueueIdentify(const Context& ctx, jobs::Queue& queue, const id::ID& source,
                                    const id::ID& library, const std::string& root) {
  return EnqueueJob(
      ctx, queue,
      SourceWork("catalog.identify", 50, "Identification des fichiers de ", "identify", source, library, root));
}

Status EnqueuePreviews(const Context& ctx, jobs::Queue& queue, const id::ID& source, const id::ID& library,
                       const std::string& root) {
  // The job's identifier is dropped; the caller learns only whether the request was accepted.
  TRY(EnqueueJob(ctx, queue,
                 SourceWork("media.previews", 20, "Aperçus des fichiers de ", "previews", source, library, root)));
  return Ok();
}

Status EnqueueMarkers(const Context& ctx, jobs::Queue& queue, const id::ID& library, const std::string& name) {
  std::string lib = id::Encode("lib", library);
  // The subject is the library itself, so the same identifier fills both its own place and the
  // library's. The name serves the label only, and the payload carries just the identifier, so the
  // job does not depend on a name that may change while it waits.
  TRY(EnqueueJob(ctx, queue,
                 {.type = "media.markers",
                  .label = "Génériques de " + name,
                  .label_params = {{"library", name}},
                  .payload = nlohmann::json{{"library_id", lib}},
                  .priority = 20,
                  .max_attempts = kAttempts,
                  .idempotency_key = "markers:" + library.String(),
                  .subject = jobs::Subject{"library", lib, lib}}));
  return Ok();
}

Status EnqueueMatchAll(const Context& ctx, jobs::Queue& queue) {
  // This job belongs to no single library, so it has no payload or subject, and its constant key
  // makes repeated requests meet the same live job.
  TRY(EnqueueJob(ctx, queue,
                 {.type = std::string(kMatchAllType),
                  .label = std::string(kMatchAllLabel),
                  .priority = 30,
                  .max_attempts = kAttempts,
                  .idempotency_key = "now"}));
  return Ok();
}

Status EnqueueMatch(const Context& ctx, jobs::Queue& queue, const id::ID& library, const std::string& name) {
  std::string lib = id::Encode("lib", library);
  TRY(EnqueueJob(ctx, queue,
                 {.type = std::string(kMatchType),
                  .label = "Fiches TMDB de " + name,
                  .label_params = {{"library", name}},
                  .payload = nlohmann::json{{"library_id", lib}},
                  .priority = 30,
                  .max_attempts = 5,
                  .idempotency_key = "match:" + library.String(),
                  .subject = jobs::Subject{"library", lib, lib}}));
  return Ok();
}

ScanRequest ScanRequester(std::shared_ptr<jobs::Queue> queue) {
  // The closure shares ownership of the queue, so it stays usable after the caller has let go of
  // its own pointer.
  return [queue](const Context& ctx, const id::ID& source, const id::ID& library, const std::string& root, bool full,
                 bool force) {
    return EnqueueScan(ctx, *queue, source, library, root, full, force, "scan:" + source.String(), std::nullopt);
  };
}

std::unique_ptr<scanner::Watcher> NewSourceWatcher(std::shared_ptr<library::Service> library,
                                                   std::shared_ptr<jobs::Queue> queue, const logging::Logger& log) {
  scanner::WatcherOptions o;
  // Must be set before the changed hook below, which copies o.log when the lambda is created.
  o.log = log.With(logging::String("component", "scanner"));
  o.sources = [library](const Context& ctx) -> Result<std::vector<scanner::WatchedSource>> {
    std::vector<library::Source> all = TRY(library->Sources(ctx));
    std::vector<scanner::WatchedSource> out;
    for (const library::Source& s : all) {
      // Only online sources on a filesystem whose description begins with "local" are watched; the
      // others are left out of the list. The list is built anew on each call, so a change of state
      // shows the next time it is asked for.
      if (s.state == storage::kStateOnline && s.filesystem.starts_with("local")) out.push_back({s.id, s.root});
    }
    return out;
  };
  o.changed = [library, queue, log = o.log](const Context& ctx, const id::ID& source) {
    // The source is read again for each change, so the scan gets its current root and library. A
    // source that can no longer be read yields an error instead of a job.
    Result<library::Source> s = library->GetSource(ctx, source);
    Result<std::string> job =
        s ? EnqueueScan(ctx, *queue, s->id, s->library_id, s->root, false, false, "scan:" + s->id.String(),
                        std::nullopt)
          : Result<std::string>(Fail(s.error()));
    // The hook has no one to return an error to, so a failure is logged and goes no further. Once
    // the context is done, failures are expected and stay silent.
    if (!job && !ctx.Done()) log.Warn(ctx, "file watching: asking for a scan", logging::Err(job.error()));
  };
  return std::make_unique<scanner::Watcher>(std::move(o));
}

}  // namespace quillmere::app
