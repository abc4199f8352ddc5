// The handlers of the account group that live beside auth.cc: the caller's own account
// (me.cc), account administration (accounts.cc), invitations (invitations.cc), pairing and
// password resets (pairing.cc), the second factor and sign-in links (secondfactor.cc). RegisterAuth
// registers them in the group's order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/time.h"
#include "identity/identity.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {

// What a client says of itself when it signs in.
struct DeviceJSON {
  std::string name;
  std::string client;
  std::string client_version;

  identity::DeviceInfo Info() const { return {name, client, client_version}; }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DeviceJSON, name, client, client_version)

// The request that creates an account and signs its device in (an accepted invitation).
struct NewAccountBody {
  std::string email;
  std::string password;
  std::string display_name;
  std::string color;
  std::string locale;
  DeviceJSON device;
  std::string session_mode;
};
QM_JSON_BODY(NewAccountBody, email, password, display_name, color, locale, device, session_mode)

// An account's rights as a request sends them. live_tv_allowed and offline_allowed may be
// absent: the handler fills them before the conversion.
struct PolicyBody {
  bool all_libraries = false;
  std::vector<std::string> library_ids;
  std::string age_limit;
  bool remote_access = false;
  std::string remote_max_quality;
  bool quick_code_allowed = false;
  bool quick_code_remote = false;
  int64_t private_quota_bytes = 0;
  bool downloads_allowed = false;
  std::optional<bool> live_tv_allowed;
  std::optional<bool> offline_allowed;

  // The policy; nothing when a library id is not a "lib_" public id. An absent flag is false.
  std::optional<identity::Policy> ToPolicy() const;
};
QM_JSON_BODY(PolicyBody, all_libraries, library_ids, age_limit, remote_access, remote_max_quality,
             quick_code_allowed, quick_code_remote, private_quota_bytes, downloads_allowed, live_tv_allowed,
             offline_allowed)

using Principal = identity::Principal;

// The RFC 3339 text of a time cut to the second, as the answers of pairings, links and
// reset codes show their expiries.
inline std::string TimeToSecond(Time t) { return FormatRFC3339(Time(seconds(UnixSeconds(t)))); }

// The caller's own account.
void HandleMe(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandlePatchMe(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleConfirmPassword(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandlePassword(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleGetPreferences(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandlePutPreferences(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleSetQuickCode(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleClearQuickCode(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleMyDevices(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleRevokeMyDevice(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);

// Account administration and the server's settings.
void HandleDefaultLocale(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleServerName(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleListAccounts(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandlePatchAccount(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleDeleteAccount(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleGetPolicy(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandlePutPolicy(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);

// Invitations: administered by administrators, looked up and accepted without sign-in.
void HandleListInvitations(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleCreateInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleRevokeInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleLookupInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);
void HandleAcceptInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);

// Pairing and password resets (pairing.cc).
void HandleStartPairing(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);
void HandlePollPairing(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);
void HandleApprovePairing(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleCreatePasswordReset(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleLookupPasswordReset(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);
void HandleRedeemPasswordReset(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);

// Sign-in links (secondfactor.cc).
void HandleCreateSignInLink(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleSignInLinkState(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleRedeemSignInLink(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);
// The addresses on which another device of the home reaches this server: "http://", each
// private IPv4 address of an interface that is up and not loopback, and the port of the
// local address the request arrived on; empty when that address has no port or the
// interfaces cannot be listed.
std::vector<std::string> LanURLs(std::string_view local_addr, const std::vector<net::InterfaceAddr>& interfaces);
std::vector<std::string> LanURLs(const http::Request& r);

// The second factor (secondfactor.cc).
void HandleCompleteSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r);
void HandleStartSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleConfirmSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleRecoveryCodes(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleDisableSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);
void HandleDisableSecondFactorOf(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p);

}  // namespace quillmere::httpapi
