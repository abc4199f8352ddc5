/*
 * Builds and recognises the errors of accounts and sign-in, and defines their fixed values. Each
 * one is a record with a code, wrapped in the program's general error type so that it can travel
 * through Result and Status. Callers get the record back with AsError, or compare codes with
 * IsCode and Matches; the message plays no part in that. RateLimited and Validation build their
 * errors on demand because these carry data of one request, while the constants at the end are
 * shared and hold only a code and a message.
 */
#include "identity/errors.h"

namespace quillmere::identity {

quillmere::Error NewError(std::string code, std::string message) {
  return quillmere::Error::Make(Error(std::move(code), std::move(message)));
}

const Error* AsError(const quillmere::Error& err) { return As<Error>(err); }

// False when err holds no identity error, so errors from elsewhere can be passed in without a
// check first.
bool IsCode(const quillmere::Error& err, std::string_view code) {
  const Error* e = AsError(err);
  return e != nullptr && e->code == code;
}

// Only the codes are compared: kErrForbiddenOwner matches kErrForbidden. A target that holds no
// identity error matches nothing.
bool Matches(const quillmere::Error& err, const quillmere::Error& target) {
  const Error* t = AsError(target);
  return t != nullptr && IsCode(err, t->code);
}

// Repeats the message of kErrSecondFactorRequired, so change both together. The token is left out,
// which keeps it from being written wherever the error's text goes.
std::string SecondFactorChallenge::Message() const {
  return "this account asks for the code of its authenticator app";
}

// IsCode tells only that a second factor is needed; this gives the token and expiry that the
// client needs to go on.
const SecondFactorChallenge* AsChallenge(const quillmere::Error& err) { return As<SecondFactorChallenge>(err); }

// Built anew for each call, since the wait differs. The constant kErrRateLimited has the same code
// and message but a zero wait.
quillmere::Error RateLimited(Duration wait) {
  Error e("rate_limited", "too many attempts, try again later");
  e.retry_after = wait;
  return quillmere::Error::Make(std::move(e));
}

quillmere::Error Validation::Err() const {
  // An empty error stands for no refusal, so a caller may call Err without asking Empty first.
  if (fields_.empty()) return {};
  std::string msg;
  // The map is sorted by field name, so the text does not depend on the order of the Add calls.
  // Refusing "method" and then "code" gives "code: ...; method: ...".
  for (const auto& [field, text] : fields_) {
    if (!msg.empty()) msg += "; ";
    msg += field + ": " + text;
  }
  Error e("validation_failed", std::move(msg));
  // Copied, so the Validation keeps its fields and Err can be called again. Clients can read the
  // fields one by one instead of splitting the message.
  e.fields = fields_;
  return quillmere::Error::Make(std::move(e));
}

// These values are built at program start, and the order between source files is not fixed. A
// static initialiser in another file must not use them.
const quillmere::Error kErrUnauthenticated = NewError("unauthenticated", "authentication required");
const quillmere::Error kErrSessionExpired = NewError("session_expired", "the session has expired, sign in again");
const quillmere::Error kErrSessionLocked =
    NewError("session_locked", "this account is locked on this device, unlock it first");
// Unlock also gives this for a wrong quick code that is still under the limit, although the text
// speaks of email and password.
const quillmere::Error kErrInvalidCredentials = NewError("invalid_credentials", "wrong email or password");
const quillmere::Error kErrForbidden = NewError("forbidden", "not allowed");
const quillmere::Error kErrForbiddenOwner =
    NewError("forbidden", "only the server's owner, who created it, may change another administrator's account");
const quillmere::Error kErrForbiddenQuickUnlocked =
    NewError("forbidden", "enter your password first: a session opened by quick code cannot do this");
const quillmere::Error kErrSecondFactorUnreadable =
    NewError("second_factor_unreadable",
             "this account's double authentication cannot be read on this server (its secrets key changed): an "
             "administrator can reset it with `quillmere account reset-password`");
// Unlock answers this for an account that is not active as well, so the reply does not reveal that
// the account exists.
const quillmere::Error kErrNotFound = NewError("not_found", "not found");
const quillmere::Error kErrSetupDone = NewError("setup_done", "the server is already set up");
const quillmere::Error kErrSetupTokenInvalid = NewError(
    "setup_token_invalid",
    "wrong or missing setup code: it is in the setup-code file of the server's data folder, and in its logs");
const quillmere::Error kErrEmailTaken = NewError("email_taken", "an account already uses this email");
const quillmere::Error kErrInvitationExpired = NewError("invitation_expired", "this invitation is no longer valid");
const quillmere::Error kErrConfirmationRequired =
    NewError("confirmation_required", "deleting an account needs X-Confirm-Delete with its id");
const quillmere::Error kErrCannotDeleteSelf =
    NewError("cannot_delete_self", "an administrator cannot delete their own account");
const quillmere::Error kErrLastAdmin =
    NewError("last_admin", "the last active administrator cannot be demoted or disabled");
const quillmere::Error kErrRemoteAccessDenied =
    NewError("remote_access_denied", "this account may not be used outside the home network");
// Covers a policy that forbids quick codes, a network where they are not accepted, and a device
// that has none set.
const quillmere::Error kErrQuickCodeNotAllowed =
    NewError("quick_code_not_allowed", "quick code is not available here, use the password");
const quillmere::Error kErrQuickCodeLocked = NewError("quick_code_locked", "too many wrong quick codes, use the password");
// Shares its code with kErrQuickCodeLocked, so IsCode and Matches cannot tell the two apart; only
// the message does. The 90 days in the text must follow kQuickCodeProofLife in devices.cc.
const quillmere::Error kErrQuickCodeExpired = NewError(
    "quick_code_locked", "the password was not entered on this device for 90 days: use it, then set a new quick code");
const quillmere::Error kErrDeviceUnknown = NewError("device_unknown", "unknown device");
const quillmere::Error kErrRateLimited = NewError("rate_limited", "too many attempts, try again later");
const quillmere::Error kErrPasswordResetInvalid =
    NewError("password_reset_invalid", "this code is no longer valid: ask for a new one");
const quillmere::Error kErrSecondFactorRequired =
    NewError("second_factor_required", "this account asks for the code of its authenticator app");
// The challenge is still open after this error, so the client can ask for another code with the
// same token.
const quillmere::Error kErrSecondFactorInvalid = NewError("second_factor_invalid", "this code is wrong or already used");
// One answer for an unknown or expired token, the last allowed wrong code, a password changed
// meanwhile or a factor turned off. The remedy is the same: start again with the password.
const quillmere::Error kErrSecondFactorExpired =
    NewError("second_factor_expired", "too long or too many tries: sign in with the password again");
const quillmere::Error kErrSecondFactorEnabled =
    NewError("second_factor_enabled", "double authentication is already on: turn it off first");
const quillmere::Error kErrSecondFactorNotEnabled =
    NewError("second_factor_not_enabled", "double authentication is not on for this account");
const quillmere::Error kErrSignInLinkExpired = NewError("sign_in_link_expired", "this QR code has expired, show a new one");
const quillmere::Error kErrSignInLinkUsed =
    NewError("sign_in_link_used", "this QR code has already been used, show a new one");

}  // namespace quillmere::identity
