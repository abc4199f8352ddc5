/*
 * Creates and checks second-factor codes without keeping any state. NewSecret and URI serve
 * enrolment; Match then runs HOTP for the time steps around now and returns the accepted step,
 * which the caller must store and pass back as last_step so that a code works once. Recovery codes
 * are made by NewRecoveryCode, and typed ones go through NormalizeRecovery before MatchRecovery
 * compares them.
 */
#include "platform/totp/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::totp {

namespace {

// Escapes text as one path segment: as a path, and the comma and the semicolon too (a
// path keeps them, a segment may not), so that only unreserved characters and ":@&=+$"
// stay as they are.
std::string EscapeSegment(std::string_view s) {
  std::string path = PathEscape(s);
  std::string out;
  // This runs after PathEscape, so the percent signs added here are not escaped a second time.
  for (char c : path) {
    if (c == ',') out += "%2C";
    else if (c == ';') out += "%3B";
    else out += c;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> NewSecret() {
  std::vector<uint8_t> s(kSecretSize);
  MustRandomBytes(s, "totp: ");
  return s;
}

std::string Encode(std::span<const uint8_t> secret) { return EncodeBase32(secret); }

int64_t StepAt(Time t) { return UnixSeconds(t) / kStepSeconds; }

std::string HOTP(std::span<const uint8_t> secret, uint64_t counter) {
  std::array<uint8_t, 8> msg;
  // The counter is written big-endian: 1 becomes seven zero bytes followed by 01.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<size_t>(i)] = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // An empty key still needs a valid pointer.
  static constexpr uint8_t kEmpty = 0;
  if (HMAC(EVP_sha1(), secret.empty() ? &kEmpty : secret.data(), static_cast<int>(secret.size()), msg.data(),
           msg.size(), mac.data(), &mac_len) == nullptr ||
      mac_len != 20) {
    // HMAC-SHA1 over a few bytes fails only when the library is broken.
    std::fprintf(stderr, "fatal error: totp: HMAC-SHA1 unavailable\n");
    std::abort();
  }
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 20-byte MAC.
  size_t off = mac[19] & 0x0F;
  // Clearing the top bit leaves a 31-bit number. 1284755224, for example, is reduced below to the
  // code 755224.
  uint32_t v = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
               (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  v %= 1000000;
  std::string code(kDigits, '0');
  for (int i = kDigits - 1; i >= 0; --i) {
    code[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return code;
}

int64_t Match(std::span<const uint8_t> secret, std::string_view code, Time now, int64_t last_step) {
  if (code.size() != static_cast<size_t>(kDigits)) return 0;
  int64_t s = StepAt(now);
  int64_t found = 0;
  // At Unix time 1000 the current step is 33, so the codes of steps 32, 33 and 34 are tried.
  for (int64_t t = s - 1; t <= s + 1; ++t) {
    std::string want = HOTP(secret, static_cast<uint64_t>(t));
    bool equal = CRYPTO_memcmp(want.data(), code.data(), want.size()) == 0;
    // With last_step 33, only step 34 could still be accepted here. The loop goes on after a match
    // to keep the timing even.
    if (equal && t > last_step && found == 0) found = t;
  }
  return found;
}

std::string URI(std::string_view account_label, std::span<const uint8_t> secret) {
  std::string label(kIssuer);
  label += ':';
  label += account_label;
  std::string out = "otpauth://totp/";
  out += EscapeSegment(label);
  out += "?issuer=";
  out += QueryEscape(kIssuer);
  out += "&secret=";
  out += QueryEscape(Encode(secret));
  return out;
}

std::string NewRecoveryCode() {
  // Five bytes are 40 bits, exactly eight base-32 characters, so the split into 4 and 4 comes out
  // even.
  std::array<uint8_t, 5> b;
  MustRandomBytes(b, "totp: ");
  std::string s = strings::ToLower(EncodeBase32(b));
  return s.substr(0, 4) + "-" + s.substr(4);
}

std::string NormalizeRecovery(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    out += c;
  }
  out = strings::ToLower(out);
  // Only the length is checked; a character outside the alphabet simply matches no stored code.
  if (out.size() != 8) return "";
  return out;
}

int MatchRecovery(std::string_view normalized, std::span<const std::string> stored) {
  int found = -1;
  for (size_t i = 0; i < stored.size(); ++i) {
    const std::string& s = stored[i];
    // An empty normal form is refused outright, so it cannot match an empty stored entry.
    bool equal = !normalized.empty() && s.size() == normalized.size() &&
                 CRYPTO_memcmp(s.data(), normalized.data(), s.size()) == 0;
    if (equal && found < 0) found = static_cast<int>(i);
  }
  return found;
}

std::string Clean(std::string_view typed) {
  std::string out;
  for (char c : strings::TrimSpace(typed)) {
    if (c == ' ' || c == '\t') continue;
    out += c;
  }
  return out;
}

}  // namespace quillmere::totp
