// The administrator's error reports: the anonymised report of one recent problem, the
// reports waiting for a decision, the mode and whether sending to the project is allowed,
// decisions recorded, and chosen reports sent.
#include "errorreport/service.h"
#include "platform/logging/recent.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

using ojson = nlohmann::ordered_json;

// The first pending groups in the service's order are shown. This equals kMaxSendIDs, so one send
// request can name a full page of 20.
constexpr size_t kMaxPendingShown = 20;
// Both id limits are also spelled out in the refusal messages of HandleAnswers and HandleSend, so
// change number and text together. Repeated ids count towards them.
constexpr size_t kMaxAnswerIDs = 100;
constexpr size_t kMaxSendIDs = 20;

// An empty mode means "leave it alone", while sending is optional so that false can be told from
// absent. {"sending": false} switches sending and keeps the mode.
struct SettingsBody {
  std::string mode;
  std::optional<bool> sending;
};
QM_JSON_BODY(SettingsBody, mode, sending)

struct AnswersBody {
  std::vector<std::string> group_ids;
  std::string decision;
};
QM_JSON_BODY(AnswersBody, group_ids, decision)

struct SendBody {
  std::vector<std::string> group_ids;
};
QM_JSON_BODY(SendBody, group_ids)

apierror::Problem NotAvailable() {
  return apierror::New(409, "not_available", "This server cannot send reports (QUILLMERE_ERROR_REPORTS_URL=off)");
}
apierror::Problem SendingOff() { return apierror::New(409, "sending_off", "Switch sending to the project on first"); }

// Holds no mutable data of its own: the handlers are const and turn requests into calls on the
// shared service, so one instance serves all the routes. HandleReport alone reads recent_; the
// others work through svc_.
class ReportsAPI {
 public:
  ReportsAPI(const AuthAPI& auth, std::shared_ptr<logging::Recent> recent, std::shared_ptr<errorreport::Service> svc)
      : auth_(auth), recent_(std::move(recent)), svc_(std::move(svc)) {}

  void HandleReport(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    // The kept groups are looked up here, not the pending list, so a group can be previewed
    // without waiting for a decision. One dropped since the client listed it ends in the 404.
    std::optional<logging::Group> g = recent_->Get(r.PathValue("groupId"));
    if (!g) return WriteProblem(w, r, apierror::New(404, "not_found", "This error is no longer kept"));
    WriteJSON(w, 200, errorreport::ToJSON(svc_->Report(r.ctx, *g)));
  }

  void HandlePending(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    auto [reception, enabled] = svc_->Reception();
    ojson pending = ojson::array();
    for (const logging::Group& g : svc_->Pending()) {
      // Checked before the report is built, so groups beyond the cap cost no Report call.
      if (pending.size() >= kMaxPendingShown) break;
      ojson item;
      item["id"] = g.id;
      // The key is left out when empty, so clients must treat component as optional.
      if (!g.component.empty()) item["component"] = g.component;
      item["message"] = g.message;
      item["count"] = g.count;
      item["last_seen"] = FormatRFC3339(g.last_seen);
      item["report"] = errorreport::ToJSON(svc_->Report(r.ctx, g));
      pending.push_back(std::move(item));
    }
    ojson out;
    out["mode"] = svc_->Mode();
    out["sending"] = svc_->Sending();
    out["reception"] = reception;
    out["sending_enabled"] = enabled;
    out["pending"] = std::move(pending);
    WriteJSON(w, 200, out);
  }

  void HandleSettings(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    // Either setting may come alone, but a body with neither is refused before anything changes.
    SettingsBody b;
    if (!DecodeJSON(w, r, b)) return;
    if (!b.sending && b.mode.empty()) return WriteProblem(w, r, BadRequest("mode or sending expected"));
    Status st = Ok();
    if (b.sending) {
      st = svc_->SetSending(*b.sending);
      if (st) auth_.Log().Warn(r.ctx, "error reports: sending to the project switched", logging::Bool("on", *b.sending));
    }
    // The mode is tried only if the sending step succeeded or was not asked for. When both are
    // given and the mode is refused, the client gets an error although sending has already been
    // switched; nothing here takes that back.
    if (st && !b.mode.empty()) st = svc_->SetMode(b.mode);
    if (!st) {
      // Errors of both steps end up in st, so this mapping serves either one. Other errors go to
      // the general writer.
      if (Is(st.error(), errorreport::kErrNotAvailable)) return WriteProblem(w, r, NotAvailable());
      if (Is(st.error(), errorreport::kErrSendingOff)) return WriteProblem(w, r, SendingOff());
      if (Is(st.error(), errorreport::kErrUnknownValue))
        return WriteProblem(w, r, BadRequest("mode must be ask, never or auto"));
      return auth_.WriteError(w, r, st.error());
    }
    WriteJSON(w, 200, Settings());
  }

  void HandleAnswers(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    AnswersBody b;
    if (!DecodeJSON(w, r, b)) return;
    if (b.group_ids.empty() || b.group_ids.size() > kMaxAnswerIDs)
      return WriteProblem(w, r, BadRequest("group_ids: 1 to 100 ids"));
    // "sent" is refused before the service sees it: a client may record only its own decisions,
    // and sending has its own route, HandleSend.
    if (b.decision == "sent") return WriteProblem(w, r, BadRequest("decision must be copied or declined"));
    if (Status st = svc_->Answer(b.group_ids, b.decision); !st) {
      if (Is(st.error(), errorreport::kErrUnknownValue))
        return WriteProblem(w, r, BadRequest("decision must be copied or declined"));
      return auth_.WriteError(w, r, st.error());
    }
    w.WriteHeader(204);
  }

  void HandleSend(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    SendBody b;
    if (!DecodeJSON(w, r, b)) return;
    if (b.group_ids.empty() || b.group_ids.size() > kMaxSendIDs)
      return WriteProblem(w, r, BadRequest("group_ids: 1 to 20 ids"));
    auto [sent, err] = svc_->SendGroups(r.ctx, b.group_ids);
    // These two refusals concern the whole server rather than single groups, so they are tested
    // before the count of sent reports.
    if (err && Is(err, errorreport::kErrNotAvailable)) return WriteProblem(w, r, NotAvailable());
    if (err && Is(err, errorreport::kErrSendingOff)) return WriteProblem(w, r, SendingOff());
    // Partial success is answered as success with the count. If 3 of 5 groups went out before an
    // error, the client gets 200 and {"sent": 3}; only an error with nothing sent reaches the 502
    // below.
    if (!err || sent > 0) return WriteJSON(w, 200, ojson{{"sent", sent}});
    auth_.Log().Warn(r.ctx, "error reports: not sent", logging::Err(err));
    WriteProblem(w, r, apierror::New(502, "report_not_sent", "The project's reception did not take the report"));
  }

 private:
  // The mode in force, and where reports would go.
  ojson Settings() const {
    auto [reception, enabled] = svc_->Reception();
    ojson out;
    out["mode"] = svc_->Mode();
    out["sending_enabled"] = enabled;
    out["reception"] = reception;
    return out;
  }

  // Held by reference, so the AuthAPI must outlive this object.
  const AuthAPI& auth_;
  std::shared_ptr<logging::Recent> recent_;
  std::shared_ptr<errorreport::Service> svc_;
};

}  // namespace

void RegisterReports(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<logging::Recent> recent,
                     std::shared_ptr<errorreport::Service> svc) {
  auto api = std::make_shared<const ReportsAPI>(auth, std::move(recent), std::move(svc));
  MountAdmin(mux, auth, api, "GET /api/v1/admin/errors/{groupId}/report", &ReportsAPI::HandleReport);
  MountAdmin(mux, auth, api, "GET /api/v1/admin/error-reports", &ReportsAPI::HandlePending);
  MountAdmin(mux, auth, api, "PUT /api/v1/admin/error-reports/settings", &ReportsAPI::HandleSettings);
  MountAdmin(mux, auth, api, "POST /api/v1/admin/error-reports/answers", &ReportsAPI::HandleAnswers);
  MountAdmin(mux, auth, api, "POST /api/v1/admin/error-reports/send", &ReportsAPI::HandleSend);
}

}  // namespace quillmere::httpapi
