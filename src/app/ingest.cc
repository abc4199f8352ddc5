// The media-ingestion job handlers: each decodes its payload, finds its source, runs its
// service and decides what comes next. They live here because they join services of
// several subsystems.
#include <nlohmann/json.hpp>

#include "app/jobs.h"
#include "base/format.h"
#include "catalog/identify.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/libraries.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::app {

namespace {

// A job's source with its library.
struct JobSource {
  id::ID source;
  id::ID library;
  std::string kind;  // the library's kind
  std::string root;
  std::string state;
};

// The payload's source id (prefix "src"); a payload that does not decode is a permanent
// bad_payload.
Result<id::ID> PayloadSource(const jobs::Lease& lease) {
  nlohmann::json p = nlohmann::json::parse(lease.payload, nullptr, false);
  if (!p.is_object()) return Fail(jobs::Permanent("bad_payload", Error::New("payload: not a JSON object")));
  auto it = p.find("source_id");
  if (it == p.end() || !it->is_string())
    return Fail(jobs::Permanent("bad_payload", Error::New("payload: source_id: a text is required")));
  Result<id::ID> source = id::Decode("src", it->get<std::string>());
  if (!source) return Fail(jobs::Permanent("bad_payload", source.error()));
  return *source;
}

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
                   .root = s->root_path,
                   .state = s->state};
}

}  // namespace

std::vector<jobs::HandlerSpec> IdentifyHandlers(const HandlerInputs& in) {
  if (!in.identifier || !in.catalog || in.db == nullptr) return {};
  auto identifier = in.identifier;
  auto store = in.catalog;
  sqlitedb::DB* db = in.db;
  auto changed = in.catalog_changed;
  jobs::Handler identify = [identifier, store, db, changed](const Context& ctx, const jobs::Lease& lease,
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
    // Matching of the library after new links joins here with the metadata parts.
    return counters.ToJSON().dump();
  };
  return {{.type = "catalog.identify", .handler = identify, .timeout = hours(6), .local_only = true}};
}

}  // namespace quillmere::app
