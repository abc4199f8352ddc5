// The one error record of accounts and sign-in, and its fixed values.
//
// An identity error carries a code, a message for people, the fields of a refused request
// and how long to wait before trying again. Errors match by code: compare with IsCode or
// Matches, never with Is (the same code may come with another message). The HTTP edge gives
// each code its status.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quillmere::identity {

class Error final : public ErrorValue {
 public:
  Error(std::string code, std::string message) : code(std::move(code)), message(std::move(message)) {}

  std::string code;                           // machine-readable ("not_found")
  std::string message;                        // for people, English
  std::map<std::string, std::string> fields;  // field -> text, for "validation_failed"
  Duration retry_after{};                     // for "rate_limited"

  // Code, ": " and message.
  std::string Message() const override { return code + ": " + message; }
  std::string_view TypeName() const override { return "identity.Error"; }
};

// An identity error with that code and message.
quillmere::Error NewError(std::string code, std::string message);
// The identity error along err's chain, or null.
const Error* AsError(const quillmere::Error& err);
// Whether err holds an identity error with that code.
bool IsCode(const quillmere::Error& err, std::string_view code);
// Whether err holds an identity error with the code of target (itself an identity error).
bool Matches(const quillmere::Error& err, const quillmere::Error& target);

// "rate_limited" with the wait before the next try.
quillmere::Error RateLimited(Duration wait);

// Messages of one request's refused fields; Err gives "validation_failed" naming them all.
class Validation {
 public:
  // A later message for the same field replaces the earlier one.
  void Add(std::string field, std::string message) { fields_[std::move(field)] = std::move(message); }
  bool Empty() const { return fields_.empty(); }
  // None when no field was refused.
  quillmere::Error Err() const;

 private:
  std::map<std::string, std::string> fields_;
};

// The error that ends a password sign-in of an account with a second factor: the challenge
// to complete with a code. It wraps "second_factor_required" (IsCode holds) and its text is
// that error's message.
class SecondFactorChallenge final : public ErrorValue {
 public:
  SecondFactorChallenge(std::string token, Time expires_at) : token(std::move(token)), expires_at(expires_at) {}

  std::string token;  // 43 characters, given once
  Time expires_at;

  std::string Message() const override;
  std::string_view TypeName() const override { return "identity.SecondFactorChallenge"; }
};
// The challenge along err's chain, or null.
const SecondFactorChallenge* AsChallenge(const quillmere::Error& err);

// The fixed errors (code: message). A code with two messages has two values.
extern const quillmere::Error kErrUnauthenticated;         // unauthenticated: authentication required
extern const quillmere::Error kErrSessionExpired;          // session_expired
extern const quillmere::Error kErrSessionLocked;           // session_locked
extern const quillmere::Error kErrInvalidCredentials;      // invalid_credentials: wrong email or password
extern const quillmere::Error kErrForbidden;               // forbidden: not allowed
extern const quillmere::Error kErrForbiddenOwner;          // forbidden: only the server's owner ...
extern const quillmere::Error kErrForbiddenQuickUnlocked;  // forbidden: enter your password first ...
extern const quillmere::Error kErrSecondFactorUnreadable;  // second_factor_unreadable
extern const quillmere::Error kErrNotFound;                // not_found: not found
extern const quillmere::Error kErrSetupDone;               // setup_done
extern const quillmere::Error kErrSetupTokenInvalid;       // setup_token_invalid
extern const quillmere::Error kErrEmailTaken;              // email_taken
extern const quillmere::Error kErrInvitationExpired;       // invitation_expired
extern const quillmere::Error kErrConfirmationRequired;    // confirmation_required
extern const quillmere::Error kErrCannotDeleteSelf;        // cannot_delete_self
extern const quillmere::Error kErrLastAdmin;               // last_admin
extern const quillmere::Error kErrRemoteAccessDenied;      // remote_access_denied
extern const quillmere::Error kErrQuickCodeNotAllowed;     // quick_code_not_allowed
extern const quillmere::Error kErrQuickCodeLocked;         // quick_code_locked: too many wrong quick codes
extern const quillmere::Error kErrQuickCodeExpired;        // quick_code_locked: not entered for 90 days
extern const quillmere::Error kErrDeviceUnknown;           // device_unknown
extern const quillmere::Error kErrRateLimited;             // rate_limited (no wait)
extern const quillmere::Error kErrPasswordResetInvalid;    // password_reset_invalid
extern const quillmere::Error kErrSecondFactorRequired;    // second_factor_required
extern const quillmere::Error kErrSecondFactorInvalid;     // second_factor_invalid
extern const quillmere::Error kErrSecondFactorExpired;     // second_factor_expired
extern const quillmere::Error kErrSecondFactorEnabled;     // second_factor_enabled
extern const quillmere::Error kErrSecondFactorNotEnabled;  // second_factor_not_enabled
extern const quillmere::Error kErrSignInLinkExpired;       // sign_in_link_expired
extern const quillmere::Error kErrSignInLinkUsed;          // sign_in_link_used

}  // namespace quillmere::identity
