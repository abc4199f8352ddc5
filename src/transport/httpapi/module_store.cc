// The module store's routes, for administrators: the store page, a check of the sources,
// installs from a source or from an uploaded file, added sources, and the rollback of an
// installed module. Installs, failed updates, rollbacks and changes of sources are audited;
// the events the store noted on its own go to the audit log after each check and install.
#include <re2/re2.h>

#include <streambuf>

#include "identity/service.h"
#include "modules/service.h"
#include "modules/store/store.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

using namespace std::chrono_literals;

// Bounds a check that is detached from its request and so no longer ends when the client leaves.
constexpr Duration kCheckLimit = 5min;

// What an install from a source needs: which source, module and sequence, plus the capabilities
// digest and the accepted risk, both of which go to the store unexamined.
struct InstallBody {
  std::string source;
  std::string module;
  uint64_t sequence = 0;
  std::string capabilities_digest;
  // Starts as false, so the risk counts as accepted only when the body says so.
  bool accept_risk = false;
};
QM_JSON_BODY(InstallBody, source, module, sequence, capabilities_digest, accept_risk)

struct FileInstallBody {
  std::string capabilities_digest;
  bool accept_risk = false;
};
QM_JSON_BODY(FileInstallBody, capabilities_digest, accept_risk)

struct SourceBody {
  std::string name;
  std::string url;
  std::string public_key;
  bool accept_risk = false;
};
QM_JSON_BODY(SourceBody, name, url, public_key, accept_risk)

// The request body as a stream for the store, each read waiting at most the idle limit
// for the client's next bytes.
class BodyStream final : public std::streambuf {
 public:
  explicit BodyStream(http::BodyReader* body) : body_(body) {}

 protected:
  // The stream calls this when its get area is used up. It refills the buffer with one Read and
  // returns the first new character without consuming it. A missing body, a failed read and a read
  // of 0 bytes all end the stream.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!body_) return traits_type::eof();
    Result<size_t> n = body_->Read(buf_);
    if (!n || *n == 0) return traits_type::eof();
    // The get area covers just the bytes received: after a read of 100 bytes the next 100
    // characters come from buf_ and the one after them causes another Read.
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    // The conversion keeps a byte of 0xFF apart from the end of the stream: it becomes 255, while
    // eof is -1. A plain char could be taken for eof in binary files.
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Not owned: the request's body must outlive this stream.
  http::BodyReader* body_;
  std::array<char, 65536> buf_{};
};

// What the handlers below share. Each handler holds the Group through a shared pointer, which
// keeps both services alive as long as the routes; auth is a plain pointer and must outlive them
// by itself.
struct Group {
  const AuthAPI* auth;
  std::shared_ptr<modules::Service> svc;
  std::shared_ptr<modules::store::Store> store;

  // By the time this is called the action has already taken place, so a failed recording is logged
  // and does not turn the answer into an error.
  void Audit(const Context& ctx, const identity::Principal& p, std::string_view action, const nlohmann::json& d) const {
    if (Status s = auth->Identity()->RecordAdminAction(ctx, p, action, "module", d); !s)
      auth->Log().Error(ctx, "modules: audit", logging::String("action", std::string(action)), logging::Err(s.error()));
  }
  // Lets the store pass its noted events one by one to the callback, which writes them to the
  // audit log. A failure is logged, as in Audit, and the caller goes on.
  void WriteEvents(const Context& ctx) const {
    Status s = modules::store::WriteModuleEvents(
        ctx, *store, [ids = auth->Identity()](const Context& c, std::string_view action, const nlohmann::json& d) {
          // Recorded as an action of the system, with no principal, because no administrator asked
          // for these events directly.
          return ids->RecordSystemAction(c, action, "module", d);
        });
    if (!s) auth->Log().Error(ctx, "modules: audit", logging::Err(s.error()));
  }
  // Ends an install: the store's own events first, then the audit record and the answer.
  void Installed(http::ResponseWriter& w, const http::Request& r, const Context& ctx, const identity::Principal& p,
                 const std::string& id, nlohmann::json details, const Status& st) const {
    // The details arrive by value with what the handler knew, such as risk_accepted, and are
    // completed here.
    details["module"] = id;
    // Written before the outcome is looked at, so the events of a failed install reach the log as
    // well.
    WriteEvents(ctx);
    if (!st) {
      // An update that was rolled back is the one failure recorded here; other errors are only
      // answered. Version and reason come from the error itself, source and official from the
      // module as it stands now.
      if (const modules::store::RolledBack* rb = As<modules::store::RolledBack>(st.error())) {
        details["version"] = rb->version;
        details["reason"] = rb->reason;
        // A failed lookup merely leaves source and official out: the record is written regardless,
        // and the client still gets the install's own error.
        if (Result<modules::View> v = svc->Get(ctx, id); v && v->installation) {
          details["source"] = v->installation->source;
          details["official"] = v->installation->official;
        }
        Audit(ctx, p, "module.update_failed", details);
      }
      return auth->WriteError(w, r, st.error());
    }
    // Read after the install, so the audit record and the answer both describe the module as it is
    // now and not as the request named it.
    Result<modules::View> v = svc->Get(ctx, id);
    if (!v) return auth->WriteError(w, r, v.error());
    // Without an installation the three keys are left out of the record.
    if (v->installation) {
      details["version"] = v->installation->version;
      details["source"] = v->installation->source;
      details["official"] = v->installation->official;
    }
    Audit(ctx, p, "module.installed", details);
    WriteJSON(w, 200, v->ToJSON());
  }
};

void NotFound(http::ResponseWriter& w, const http::Request& r, std::string_view title) {
  WriteProblem(w, r, apierror::New(404, "not_found", title));
}

}  // namespace

void RegisterModuleStore(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<modules::Service> svc,
                         std::shared_ptr<modules::store::Store> store) {
  // The handlers share this one Group. auth goes in by address, so it must live as long as the
  // mux.
  auto g = std::make_shared<const Group>(Group{&auth, std::move(svc), std::move(store)});
  // Authed is the outer layer and AdminOnly the inner one: the principal has to be established
  // before its role can be tested. The handlers below therefore do not test the role again.
  auto admin = [&auth](AuthedHandler h) { return auth.Authed(auth.AdminOnly(std::move(h))); };

  mux.Handle("GET /api/v1/admin/module-store",
             admin([g](http::ResponseWriter& w, http::Request&, const identity::Principal&) {
               // Answers from what the store holds; asking the sources is the business of the
               // check route.
               WriteJSON(w, 200, g->store->Overview().ToJSON());
             }));
  mux.Handle("POST /api/v1/admin/module-store/check",
             admin([g](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // The request's cancellation is taken off first and the limit put on afterwards, so
               // a check goes on when the client leaves but ends after five minutes at the latest.
               auto [ctx, cancel] = WithTimeout(WithoutCancel(r.ctx), kCheckLimit);
               Result<modules::store::Overview> ov = g->store->Check(ctx);
               // Comes before the error check: events noted during a failed check are recorded
               // too.
               g->WriteEvents(ctx);
               if (!ov) return g->auth->WriteError(w, r, ov.error());
               WriteJSON(w, 200, ov->ToJSON());
             }));
  mux.Handle("POST /api/v1/admin/module-store/install",
             admin([g](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               InstallBody b;
               if (!DecodeJSON(w, r, b)) return;
               // Detached so that a client that disconnects does not stop an install halfway; the
               // same context carries the audit records in Installed.
               Context ctx = WithoutCancel(r.ctx);
               Status st = g->store->Install(ctx, b.source, b.module, b.sequence, b.accept_risk, b.capabilities_digest);
               g->Installed(w, r, ctx, p, b.module, {{"risk_accepted", b.accept_risk}}, st);
             }));
  mux.Handle("POST /api/v1/admin/module-store/files",
             admin([g](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // An exact comparison: a value with parameters, such as "application/octet-stream;
               // charset=binary", is refused as well.
               if (r.header.Get("Content-Type") != "application/octet-stream") {
                 apierror::Problem pr = apierror::New(400, "bad_request", "Bad request");
                 pr.detail = "Content-Type: application/octet-stream expected";
                 return WriteProblem(w, r, pr);
               }
               // Needed before the first read, which happens inside StageFile through the stream.
               IdleBody(r);
               // The buffer and the stream live in this handler only, so StageFile has to be done
               // with them when it returns.
               BodyStream buf(r.body.get());
               std::istream in(&buf);
               // Stages the file and answers with the offer; nothing is installed until the client
               // calls the install route below, so the administrator can see the offer first.
               Result<modules::store::Offer> offer = g->store->StageFile(in);
               if (!offer) return g->auth->WriteError(w, r, offer.error());
               WriteJSON(w, 200, offer->ToJSON());
             }));
  mux.Handle("POST /api/v1/admin/module-store/files/{token}/install",
             admin([g](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               // Exactly 16 lowercase hex digits. Any other token gets the 404 before the body is
               // read or the store is asked.
               static const RE2 kToken("^[0-9a-f]{16}$");
               std::string token = r.PathValue("token");
               if (!RE2::FullMatch(token, kToken)) return NotFound(w, r, "Resource not found");
               FileInstallBody b;
               if (!DecodeJSON(w, r, b)) return;
               Context ctx = WithoutCancel(r.ctx);
               std::string id;
               // The request names only a token, so the store reports through id which module the
               // file contained.
               Status st = g->store->InstallFile(ctx, token, b.capabilities_digest, b.accept_risk, &id);
               // Without an id, Installed would have no module to look up or to name in the
               // record.
               if (id.empty()) return g->auth->WriteError(w, r, st.error());
               // from_file tells these records apart from installs out of a source.
               g->Installed(w, r, ctx, p, id, {{"risk_accepted", b.accept_risk}, {"from_file", true}}, st);
             }));
  mux.Handle("POST /api/v1/admin/module-store/sources",
             admin([g](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               SourceBody b;
               if (!DecodeJSON(w, r, b)) return;
               // Refused before the store is called, so nothing is added without the accepted
               // risk.
               if (!b.accept_risk) return g->auth->WriteError(w, r, modules::store::kErrRiskNotAccepted);
               Result<modules::store::Source> src = g->store->AddSource(b.name, b.url, b.public_key);
               if (!src) return g->auth->WriteError(w, r, src.error());
               // The record names the source by id, name and url; the public key appears only in
               // the answer.
               g->Audit(WithoutCancel(r.ctx), p, "module.source_added",
                        {{"source", src->id}, {"name", src->name}, {"url", src->url}});
               WriteJSON(w, 201, nlohmann::ordered_json{{"id", src->id}, {"name", src->name}, {"url", src->url},
                                                        {"public_key", src->public_key}});
             }));
  mux.Handle("DELETE /api/v1/admin/module-store/sources/{sourceId}",
             admin([g](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               // "src_" and exactly 16 lowercase hex digits: src_0123456789abcdef passes, the same
               // id in capitals or one digit short gets the 404.
               static const RE2 kSource("^src_[0-9a-f]{16}$");
               std::string id = r.PathValue("sourceId");
               if (!RE2::FullMatch(id, kSource)) return NotFound(w, r, "not found");
               // The record is written only after the removal succeeded; a failed one is answered
               // and leaves no trace in the audit log here.
               if (Status st = g->store->RemoveSource(id); !st) return g->auth->WriteError(w, r, st.error());
               g->Audit(WithoutCancel(r.ctx), p, "module.source_removed", {{"source", id}});
               w.WriteHeader(204);
             }));
  mux.Handle("POST /api/v1/admin/modules/{moduleId}/rollback",
             admin([g](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               // ModuleID answers the 404 itself when it returns nothing. It turns down core
               // modules too, so they cannot be rolled back by this route.
               std::optional<std::string> id = ModuleID(w, r, *g->svc);
               if (!id) return;
               Context ctx = WithoutCancel(r.ctx);
               if (Status st = g->store->Rollback(ctx, *id); !st) return g->auth->WriteError(w, r, st.error());
               // Read after the rollback, so the version in the record is the one now in place,
               // not the one given up.
               Result<modules::View> v = g->svc->Get(ctx, *id);
               if (!v) return g->auth->WriteError(w, r, v.error());
               nlohmann::json details = {{"module", *id}};
               if (v->installation) {
                 details["version"] = v->installation->version;
                 details["source"] = v->installation->source;
                 details["official"] = v->installation->official;
               }
               g->Audit(ctx, p, "module.rolled_back", details);
               WriteJSON(w, 200, v->ToJSON());
             }));
}

}  // namespace quillmere::httpapi
