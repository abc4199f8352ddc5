// One-time codes of the second sign-in factor: HOTP and TOTP (HMAC-SHA1, 6 digits, 30-second
// steps) as authenticator apps show them, the provisioning address they read from a QR code,
// and one-use recovery codes. Everything here is a pure function of its arguments (and of the
// random source); the caller keeps the secret, the recovery codes and the last accepted step.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace quillmere::totp {

inline constexpr size_t kSecretSize = 20;
inline constexpr int kDigits = 6;
inline constexpr int64_t kStepSeconds = 30;
inline constexpr std::string_view kIssuer = "Quillmere";

// A new 20-byte secret from the system's secure random source (the process stops rather
// than use a weaker one).
std::vector<uint8_t> NewSecret();
// The secret in base 32 (RFC 4648 alphabet, upper case, no padding), for typing by hand.
std::string Encode(std::span<const uint8_t> secret);
// The time step of t: Unix seconds divided by 30.
int64_t StepAt(Time t);
// The 6-digit code (with leading zeros) of the counter (RFC 4226).
std::string HOTP(std::span<const uint8_t> secret, uint64_t counter);
// Checks a code against the steps around now (one before, the current one, one after) and
// returns the first matching step that is later than last_step, or 0 when the code is
// refused. A code that is not exactly 6 bytes is refused without computing anything; the
// three steps are otherwise always computed and compared in constant time.
int64_t Match(std::span<const uint8_t> secret, std::string_view code, Time now, int64_t last_step);
// The otpauth address of the secret for the account label.
std::string URI(std::string_view account_label, std::span<const uint8_t> secret);

// A new recovery code as shown: 8 lower-case base-32 characters split 4 and 4 by a hyphen.
std::string NewRecoveryCode();
// The 8-character normal form of a typed recovery code (hyphens and spaces removed, lower
// case), or "" when the input cannot be one.
std::string NormalizeRecovery(std::string_view typed);
// The index of the stored normalised code equal to the normalised typed one, or -1. Every
// stored code is compared in full, in constant time, whatever matches.
int MatchRecovery(std::string_view normalized, std::span<const std::string> stored);
// The typed text with surrounding white space trimmed and every space and tab inside removed.
std::string Clean(std::string_view typed);

}  // namespace quillmere::totp
