// The media-ingestion job handlers: each decodes its payload, finds its source, runs its
// service and decides what comes next. They live here because they join services of
// several subsystems.
#include <nlohmann/json.hpp>

#include "app/jobs.h"
#include "base/format.h"
#include "catalog/identify.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/libraries.h"
#include "library/library.h"
#include "mediaanalysis/analyzer.h"
#include "mediaanalysis/sqlstore/sqlstore.h"
#include "scanner/scanner.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::app {

namespace {

// A job's source with its library.
struct JobSource {
  id::ID source;
  id::ID library;
  std::string kind;  // the library's kind
  std::string name;  // the library's name
  std::string root;
  std::string state;
};

Result<id::ID> PayloadSource(const jobs::Lease& lease) { return PayloadID(lease, "source_id", "src"); }

// The source and its library as the job sees them; a source that no longer exists is a
// permanent source_gone.
Result<JobSource> FindSource(const Context& ctx, sqlitedb::DB& db, const id::ID& source) {
  const Error gone = Error::New("library not found");
  Result<dbgen::LibrarySource> s = dbgen::GetSource(ctx, db.Reader(), source.Bytes());
  if (!s) {
    if (Is(s.error(), sqlitedb::kErrNoRows)) return Fail(jobs::Permanent("source_gone", gone));
    return Fail(s.error());
  }
  Result<dbgen::Library> l = dbgen::GetLibrary(ctx, db.Reader(), s->library_id);
  if (!l) {
    if (Is(l.error(), sqlitedb::kErrNoRows)) return Fail(jobs::Permanent("source_gone", gone));
    return Fail(l.error());
  }
  return JobSource{.source = source,
                   .library = TRY(id::FromBytes(l->id)),
                   .kind = l->kind,
                   .name = l->name,
                   .root = s->root_path,
                   .state = s->state};
}

// The message of a job failed by a scan that stopped to protect its library.
std::string AbortMessage(std::string_view reason) {
  if (reason == scanner::kAbortEmptyRoot) {
    return "the folder lists no file although files were known: the disk or share is probably not mounted. Nothing "
           "was changed.";
  }
  if (reason == scanner::kAbortMassDisappearance) {
    return "most files vanished at once: check the disk or share. If they were really removed, run a scan with force.";
  }
  return "the scan was aborted";
}

// A boolean of the payload; absent is false.
Result<bool> PayloadFlag(const nlohmann::json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return Fail(jobs::Permanent("bad_payload", Errorf("payload: %s: a boolean is required", std::string(key))));
  }
  return it->get<bool>();
}

}  // namespace

Result<id::ID> PayloadID(const jobs::Lease& lease, std::string_view key, std::string_view prefix) {
  nlohmann::json p = nlohmann::json::parse(lease.payload, nullptr, false);
  if (!p.is_object()) return Fail(jobs::Permanent("bad_payload", Error::New("payload: not a JSON object")));
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) {
    return Fail(jobs::Permanent("bad_payload", Errorf("payload: %s: a text is required", std::string(key))));
  }
  Result<id::ID> v = id::Decode(prefix, it->get<std::string>());
  if (!v) return Fail(jobs::Permanent("bad_payload", v.error()));
  return *v;
}

std::vector<jobs::HandlerSpec> ScanHandlers(const HandlerInputs& in) {
  if (!in.library || !in.scanner || !in.queue) return {};
  auto library = in.library;
  auto scan = in.scanner;
  auto queue = in.queue;
  const bool analysis = in.media_analysis;
  jobs::Handler one = [library, scan, queue, analysis](const Context& ctx, const jobs::Lease& lease,
                                                       const jobs::Progress&) -> Result<std::string> {
    // 1. The payload and its source.
    id::ID source_id = TRY(PayloadSource(lease));
    nlohmann::json p = nlohmann::json::parse(lease.payload, nullptr, false);
    bool full = TRY(PayloadFlag(p, "full"));
    bool force = TRY(PayloadFlag(p, "force"));
    Result<std::pair<library::Library, library::Source>> found = library->LibraryOf(ctx, source_id);
    if (!found) {
      if (library::IsCode(found.error(), "not_found")) return Fail(jobs::Permanent("source_gone", found.error()));
      return Fail(found.error());
    }
    const library::Source& src = found->second;
    // 2. A private library's scan never stops on the protections against an empty folder
    // or a mass disappearance.
    force = force || found->first.kind == library::kKindPrivate;
    // 3 and 4.
    Result<scanner::Run> run = scan->Scan(ctx, full, force, nullptr, src.id, src.root);
    if (!run) {
      if (Is(run.error(), scanner::kErrSourceNotOnline)) return Fail(jobs::Permanent("source_offline", run.error()));
      return Fail(run.error());
    }
    // 5.
    if (run->state == "aborted") {
      return Fail(jobs::Permanent(run->abort_reason, Error::New(AbortMessage(run->abort_reason))));
    }
    // 6. Files still being written: another look once they have had time to settle.
    const scanner::Counters& c = run->counters;
    if (c.settling > 0) {
      (void)EnqueueScan(ctx, *queue, src.id, src.library_id, src.root, false, false, "settle:" + src.id.String(),
                        Now() + scan->GetRules().settle + seconds(30));
    }
    // 7.
    if (c.new_files + c.changed + c.moved + c.missing + c.deleted > 0) library->CatalogChanged(src.library_id);
    // 8. What follows a scan; failures here never fail it.
    (void)EnqueueIdentify(ctx, *queue, src.id, src.library_id, src.root);
    if (analysis) (void)EnqueueAnalysis(ctx, *queue, src.id, src.library_id, src.root);
    // 9.
    return nlohmann::ordered_json{{"run", id::Encode("job", run->id)}, {"counters", c.ToJSON()}, {"errors", run->errors}}
        .dump();
  };
  jobs::Handler all = [library, queue](const Context& ctx, const jobs::Lease&,
                                       const jobs::Progress&) -> Result<std::string> {
    std::vector<library::Source> sources = TRY(library->Sources(ctx));
    int64_t n = 0;
    for (const library::Source& s : sources) {
      if (s.state != storage::kStateOnline) continue;
      TRY(EnqueueScan(ctx, *queue, s.id, s.library_id, s.root, true, false, "scan:" + s.id.String(), std::nullopt));
      ++n;
    }
    return nlohmann::ordered_json{{"scans_enqueued", n}}.dump();
  };
  return {{.type = "library.scan", .handler = one, .timeout = hours(6), .local_only = true},
          {.type = std::string(kScanAllType), .handler = all, .timeout = minutes(5), .local_only = true}};
}

std::vector<jobs::HandlerSpec> AnalysisHandlers(const HandlerInputs& in) {
  if (!in.library || !in.analyzer || !in.analysis || !in.queue) return {};
  auto library = in.library;
  auto analyzer = in.analyzer;
  auto store = in.analysis;
  auto queue = in.queue;
  const bool previews = in.previews != nullptr;
  jobs::Handler analyze = [library, analyzer, store, queue, previews](
                              const Context& ctx, const jobs::Lease& lease,
                              const jobs::Progress& progress) -> Result<std::string> {
    // 1 and 2. The payload, its source and library; an offline source waits for its scan.
    id::ID source_id = TRY(PayloadSource(lease));
    Result<std::pair<library::Library, library::Source>> found = library->LibraryOf(ctx, source_id);
    if (!found) {
      if (library::IsCode(found.error(), "not_found")) return Fail(jobs::Permanent("source_gone", found.error()));
      return Fail(found.error());
    }
    const auto& [lib, src] = *found;
    if (src.state != storage::kStateOnline) {
      return Fail(
          jobs::Permanent("source_offline", Error::New("the source is offline: analysed after the next scan")));
    }
    // 3 and 4. The pass, its progress a fraction of what waited at the start.
    int64_t pending = TRY(store->Pending(ctx, src.id));
    auto report = [&](int64_t handled) {
      if (pending > 0 && progress) {
        progress(std::min(1.0, static_cast<double>(handled) / static_cast<double>(pending)));
      }
    };
    mediaanalysis::Counters counters;
    Status pass = analyzer->AnalyseSource(ctx, src.id, src.root, report, counters);
    // 5. Without ffprobe no retry can help; any other failure leaves the rest waiting.
    if (!pass) {
      if (Is(pass.error(), mediaanalysis::kErrUnavailable)) {
        return Fail(jobs::Permanent("engine_missing", pass.error()));
      }
      return Fail(pass.error());
    }
    // 6.
    if (counters.analysed > 0) library->CatalogChanged(src.library_id);
    // 7. Music and private libraries are identified from what the analysis read; seek
    // previews where the library asks for them, and season markers of a series library,
    // when the engine is there to make them.
    if (lib.kind == library::kKindMusic || lib.kind == library::kKindPrivate) {
      (void)EnqueueIdentify(ctx, *queue, src.id, src.library_id, src.root);
    }
    if (previews && lib.previews_enabled && lib.kind != library::kKindMusic) {
      (void)EnqueuePreviews(ctx, *queue, src.id, src.library_id, src.root);
    }
    if (previews && lib.kind == library::kKindSeries) (void)EnqueueMarkers(ctx, *queue, lib.id, lib.name);
    // 8.
    return counters.ToJSON();
  };
  return {{.type = "media.analyze", .handler = analyze, .timeout = hours(12), .local_only = true}};
}

std::vector<jobs::HandlerSpec> IdentifyHandlers(const HandlerInputs& in) {
  if (!in.identifier || !in.catalog || in.db == nullptr) return {};
  auto identifier = in.identifier;
  auto store = in.catalog;
  sqlitedb::DB* db = in.db;
  auto changed = in.catalog_changed;
  auto queue = in.queue;
  auto metadata = in.metadata;
  jobs::Handler identify = [identifier, store, db, changed, queue, metadata](
                               const Context& ctx, const jobs::Lease& lease,
                               const jobs::Progress& progress) -> Result<std::string> {
    id::ID source_id = TRY(PayloadSource(lease));
    JobSource src = TRY(FindSource(ctx, *db, source_id));
    if (src.state != "online") {
      return Fail(
          jobs::Permanent("source_offline", Error::New("the source is offline: identified after the next scan")));
    }
    int64_t pending = TRY(store->PendingIdentification(ctx, src.source));
    auto report = [&](int64_t done) {
      if (pending > 0 && progress) progress(std::min(1.0, static_cast<double>(done) / static_cast<double>(pending)));
      if (changed) changed(src.library);
    };
    catalog::IdentifyCounters counters;
    TRY(identifier->IdentifySource(ctx, report, src.source, src.library, src.kind, src.root, counters));
    if ((counters.linked > 0 || counters.artwork > 0) && changed) changed(src.library);
    if (counters.linked > 0 && queue) AfterIdentify(ctx, metadata, *queue, src.library, src.kind, src.name);
    return counters.ToJSON().dump();
  };
  return {{.type = "catalog.identify", .handler = identify, .timeout = hours(6), .local_only = true}};
}

}  // namespace quillmere::app
