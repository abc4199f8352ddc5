// The rules every account text goes through (e-mails, passwords, display names, colours,
// locales, device descriptions) and the rights of each role. Problems are collected in a
// Validation, so that one "validation_failed" names every bad field of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "identity/errors.h"
#include "identity/identity.h"

namespace quillmere::identity {

// What a new account is made from (first setup, an accepted invitation).
struct NewAccount {
  std::string setup_token;  // first setup only
  std::string server_name;  // first setup only
  std::string email;
  std::string password;
  std::string display_name;
  std::string color;
  std::string locale;
};

// The lower-cased bare address when the trimmed text is exactly one mail address (no display
// name, no angle brackets, no comment), of 1 to 254 bytes.
std::optional<std::string> NormalizeEmail(std::string_view text);

// Each adds its message under its field ("display_name", "color", "locale", or the given
// field for passwords). The display name is checked as given: the caller trims.
void CheckDisplayName(Validation& v, std::string_view name);
void CheckColor(Validation& v, std::string_view color);
void CheckLocale(Validation& v, std::string_view locale);
// Length, difference from the e-mail, and TooCommon.
void CheckPassword(Validation& v, std::string_view field, std::string_view password, std::string_view email);
// A common password, the e-mail's local part with little around it, one character repeated,
// a run of consecutive characters, or a stretch of a keyboard row.
bool TooCommon(std::string_view password, std::string_view email);
// Whether a text is a language tag ("fr", "en-GB", "zh-Hant-TW") of at most 16 bytes.
bool ValidLocale(std::string_view locale);
// Exactly four ASCII digits.
bool ValidQuickCode(std::string_view code);

// Trims the name and the client, names an unnamed device "Appareil", and refuses what the
// device table cannot hold ("validation_failed" on device.name, device.client,
// device.client_version).
Status ValidateDevice(DeviceInfo& d);
// The account a NewAccount makes (new id, trimmed texts, default colour and locale, no
// role), with the device checked in the same report.
Result<Account> ValidateNewAccount(DeviceInfo& d, const NewAccount& a);
// The same report, given to a caller that adds its own fields before failing.
Account CheckNewAccount(Validation& v, DeviceInfo& d, const NewAccount& a);

// The policy of a new account of the role when nobody chose one.
Policy DefaultPolicy(std::string_view role);
// A child account needs an age limit: "validation_failed" on age_limit for a child with
// "none".
Status ChildHasAgeLimit(std::string_view role, const Policy& p);

}  // namespace quillmere::identity
