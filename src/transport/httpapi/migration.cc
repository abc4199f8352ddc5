// The watch-state import for administrators: a preview that reports what would happen, and
// the import itself, which is also recorded in the audit log, whether it succeeded or not.
#include "migration/migration.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

struct PathMapBody {
  std::string from;
  std::string to;
  // Body field name for the JSON key "auto", which cannot be a C++ identifier.
  bool is_auto = false;
};
// "auto" is a keyword: the fields are declared by hand.
[[maybe_unused]] std::vector<BodyField> JSONBodyFields(PathMapBody& b) {
  // Each setter holds b by reference, so the returned list can be used only while b is alive.
  return {BodyField{"from", [&b](const nlohmann::json& j) { body_detail::Set(j, b.from); }},
          BodyField{"to", [&b](const nlohmann::json& j) { body_detail::Set(j, b.to); }},
          BodyField{"auto", [&b](const nlohmann::json& j) { body_detail::Set(j, b.is_auto); }}};
}

struct MigrationBody {
  std::string source;
  std::string url;
  std::string api_key;
  std::vector<PathMapBody> path_map;
  std::map<std::string, std::string> users;
};
QM_JSON_BODY(MigrationBody, source, url, api_key, path_map, users)

class MigrationAPI {
 public:
  MigrationAPI(const AuthAPI& auth, std::shared_ptr<migration::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  void Preview(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Handle(w, r, p, true);
  }
  void Import(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Handle(w, r, p, false);
  }

 private:
  // Both routes end up here; dry chooses the service call and whether an audit row is written. The
  // order is role check, decoding, run, audit, answer.
  void Handle(http::ResponseWriter& w, http::Request& r, const identity::Principal& p, bool dry) const {
    // Tested before the body is decoded, so a caller without the role gets the 403 whatever the
    // body holds.
    if (!p.IsAdmin()) return WriteProblem(w, r, apierror::New(403, "forbidden", "administrators only"));
    MigrationBody b;
    if (!DecodeJSON(w, r, b)) return;
    migration::Request req{.kind = b.source, .url = b.url, .api_key = b.api_key, .path_map = {}, .users = b.users};
    // The entry is built by position: from, to, is_auto must stay in the order of the service's
    // fields.
    for (const PathMapBody& e : b.path_map) req.path_map.push_back({e.from, e.to, e.is_auto});

    // Filled by reference and read below even when the run failed, so the audit row carries
    // whatever the service had set by then.
    migration::Report report;
    Status run = dry ? svc_->Preview(r.ctx, req, report) : svc_->Import(r.ctx, req, report);
    // This stands before the error check so that a failed import is recorded too, with failed set
    // to true. The details leave out the url and the api_key. The result of the recording is
    // discarded: it does not change the answer.
    if (!dry) {
      // Recorded even when the client has gone away meanwhile: rows may have been written.
      nlohmann::json details{{"source", req.kind},
                             {"server", report.source.name},
                             {"version", report.source.version},
                             {"progress", report.written.progress},
                             {"history", report.written.history},
                             {"list", report.written.list},
                             {"failed", !run.has_value()}};
      (void)auth_.Identity()->RecordAdminAction(WithoutCancel(r.ctx), p, "migration.imported", "server", details);
    }
    // On failure the client gets the error and not the report. If the service had set history to
    // 40 before failing, the 40 shows up in the audit row alone.
    if (!run) return auth_.WriteError(w, r, run.error());
    WriteJSON(w, 200, report.ToJSON());
  }

  // Held by reference, so the AuthAPI must outlive the routes.
  const AuthAPI& auth_;
  std::shared_ptr<migration::Service> svc_;
};

}  // namespace

void RegisterMigration(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<migration::Service> svc) {
  // One const object serves both routes; it keeps nothing between requests.
  auto api = std::make_shared<const MigrationAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "POST /api/v1/admin/migration/preview", &MigrationAPI::Preview);
  MountAuthed(mux, auth, api, "POST /api/v1/admin/migration/import", &MigrationAPI::Import);
}

}  // namespace quillmere::httpapi
