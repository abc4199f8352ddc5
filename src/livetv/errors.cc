/*
 * Defines the errors that live TV answers with, each a stable code, an HTTP status, a French
 * message for the viewer and sometimes a wait. Reword and WithFields do not alter a base error:
 * they wrap it in a new one, so callers can still test for the base. FieldsOf and MessageOf go the
 * other way and take the hints or the words out of such a chain.
 */
#include <cmath>

#include "livetv/livetv.h"

namespace quillmere::livetv {

namespace {

// The wait is in whole seconds, and 0 means that none is suggested.
Error Base(std::string code, int status, std::string message, int64_t retry_s = 0) {
  return NewCodedError(std::string(kErrorType), std::move(code), status, std::move(message), retry_s);
}

// The hints of refused input fields, carried beside the coded error they explain.
class FieldHints final : public ErrorValue {
 public:
  // The message is that of the coded error it wraps, so the outer error reads the same as the one
  // inside. The map goes from field name to hint.
  FieldHints(std::string message, std::map<std::string, std::string> fields)
      : message_(std::move(message)), fields_(std::move(fields)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "livetv.Fields"; }
  const std::map<std::string, std::string>& Fields() const { return fields_; }

 private:
  std::string message_;
  std::map<std::string, std::string> fields_;
};

// Whole seconds, rounded up: a client told to wait 1.2 s must not come back after 1 s.
int64_t CeilSeconds(Duration d) {
  // A wait already over gives 0, not a negative number.
  if (d <= Duration::zero()) return 0;
  return std::chrono::ceil<seconds>(d).count();
}

}  // namespace

// The code, not the status, tells these errors apart: 403 alone serves a missing role, remote
// viewing, a disabled module and several refusals by the box.
const Error kErrForbidden = Base("forbidden", 403, "réservé aux administrateurs");
const Error kErrNotFound = Base("not_found", 404, "introuvable");
const Error kErrRemoteAccessDenied =
    Base("remote_access_denied", 403, "ce compte ne peut pas regarder la TV hors du réseau de la maison");
// The 30 is the suggested wait in seconds; Reword can replace it when a better estimate is known.
const Error kErrTunerBusy = Base("tv_tuner_busy", 503,
                                 "toutes les chaînes simultanées de la Freebox sont déjà regardées ; réessayez quand "
                                 "une se libère",
                                 30);
const Error kErrStreamFailed =
    Base("tv_stream_failed", 502, "la chaîne n'a pas pu être lue (absente du multiposte, ou flux indisponible)");
// Shares its status with kErrStreamFailed; the separate code lets a client point to the firewall
// instead of the channel.
const Error kErrStreamNoData = Base("tv_stream_no_data", 502,
                                    "la Freebox n'envoie aucune image : le pare-feu de la machine du serveur bloque "
                                    "probablement la réception (UDP) pour ffmpeg");
const Error kErrModuleDisabled = Base("module_disabled", 403, "ce module de TV est désactivé");
const Error kErrUnavailable =
    Base("tv_unavailable", 503, "la lecture TV n'est pas disponible sur ce serveur (FFmpeg introuvable)");
// Suggests a retry after 10 seconds, as a box that is silent now may answer soon.
const Error kErrFreeboxUnreachable =
    Base("freebox_unreachable", 502, "la Freebox ne répond pas sur le réseau du serveur", 10);
const Error kErrFreeboxNotPaired = Base("freebox_not_paired", 409, "le serveur n'est pas associé à une Freebox");
const Error kErrFreeboxPairingPending =
    Base("freebox_pairing_pending", 409, "une demande d'association attend déjà sa validation sur la Freebox");
const Error kErrFreeboxPairingDenied =
    Base("freebox_pairing_denied", 403, "l'association a été refusée sur la Freebox");
const Error kErrFreeboxAppsDenied = Base("freebox_apps_denied", 403,
                                         "la Freebox refuse les nouvelles applications ; autorisez-les dans Freebox "
                                         "OS (Paramètres > Gestion des accès)");
const Error kErrFreeboxInsufficientRights = Base("freebox_insufficient_rights", 403,
                                                 "Quillmere n'a pas ce droit sur la Freebox ; accordez-le dans "
                                                 "Freebox OS (Gestion des accès > Applications)");
const Error kErrFreeboxTokenUnreadable = Base("freebox_token_unreadable", 409,
                                              "le jeton de la Freebox n'est plus lisible (clé du serveur changée) ; "
                                              "associez de nouveau le serveur");
const Error kErrValidationFailed = Base("validation_failed", 422, "données invalides");
const Error kErrGuideUnavailable = Base("tv_guide_unavailable", 502, "le guide XMLTV n'a pas pu être lu");
const Error kErrPlaylistUnavailable = Base("tv_playlist_unavailable", 502, "la liste M3U n'a pas pu être lue");

// The list is kept by hand and names each error defined above, so a new one must be added here
// too. It is built at the first call and lives until the program ends; a call from another file's
// static initialiser could come before the errors themselves exist.
const std::vector<Error>& BaseErrors() {
  static const std::vector<Error> all = {
      kErrForbidden,          kErrNotFound,           kErrRemoteAccessDenied,    kErrTunerBusy,
      kErrStreamFailed,       kErrStreamNoData,       kErrModuleDisabled,        kErrUnavailable,
      kErrFreeboxUnreachable, kErrFreeboxNotPaired,   kErrFreeboxPairingPending, kErrFreeboxPairingDenied,
      kErrFreeboxAppsDenied,  kErrFreeboxInsufficientRights, kErrFreeboxTokenUnreadable, kErrValidationFailed,
      kErrGuideUnavailable,   kErrPlaylistUnavailable};
  return all;
}

// A copy is a coded error of its own (the new message and wait) wrapping the base, so that
// the HTTP edge answers the copy's words while Is still finds the base.
Error Reword(const Error& base, std::string message, std::optional<Duration> retry) {
  const CodedError* b = As<CodedError>(base);
  // An error without a code cannot be reworded and is returned as it came, the new message
  // dropped.
  if (!b) return base;
  // Without a new wait the base's is kept: kErrTunerBusy reworded alone still says 30, while a
  // retry of 4.2 s makes it 5. An explicit zero removes the wait.
  const int64_t wait = retry ? CeilSeconds(*retry) : b->RetryAfterSeconds();
  return Error::Make(DomainError(std::string(kErrorType), std::string(b->ErrorCode()), b->HTTPStatus(),
                                 std::move(message), wait),
                     {base});
}

// An empty message keeps the base's own words. Otherwise the chain has three links: the hints, the
// reworded error and the base.
Error WithFields(const Error& base, std::map<std::string, std::string> fields, std::string message) {
  Error coded = message.empty() ? base : Reword(base, std::move(message));
  return Error::Make(FieldHints(coded.Message(), std::move(fields)), {coded});
}

// Returns a copy, so the result may outlive the error. An empty map can mean no hints at all or an
// empty set of them.
std::map<std::string, std::string> FieldsOf(const Error& err) {
  const FieldHints* f = As<FieldHints>(err);
  return f ? f->Fields() : std::map<std::string, std::string>{};
}

// Gives an empty string when the chain holds no live TV error, so callers need words of their own
// for that case.
std::string MessageOf(const Error& err) {
  std::string out;
  error_detail::Walk(err, [&](const Error& e) {
    const auto* d = dynamic_cast<const DomainError*>(e.Value());
    // Both tests matter: field hints are not a DomainError and are passed over in favour of the
    // coded error they carry, and a domain error of another type must not lend its words to live
    // TV.
    if (d && d->TypeName() == kErrorType) {
      out = d->Message();
      return true;
    }
    return false;
  });
  return out;
}

}  // namespace quillmere::livetv
