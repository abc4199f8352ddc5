/*
 * Turns an invitation into the text a person passes on and back again, and brings server addresses
 * to one form. Encode packs the fields into bytes behind the prefix. ParseCode goes the other way:
 * it picks candidates out of pasted text and gives each to ParseOneCode, which checks the layout
 * and runs every address through CleanAddress. Encode makes no such checks, so its addresses must
 * already be in range. Nothing is kept between calls but the compiled pattern.
 */
#include "federation/code.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "base/url.h"
#include "federation/errors.h"

namespace quillmere::federation {

namespace {

// 1 + 16 + 16 + 16 + 1 bytes, so the three fields start at 1, 17 and 33 and the count sits at 49.
constexpr size_t kHeaderBytes = 50;  // version, pin, secret, id, count
constexpr int kMaxCandidates = 4;

const RE2& CodePattern() {
  static const RE2 re("(qml1\\.[A-Za-z0-9_-]{40,1000})");
  return re;
}

std::array<uint8_t, 16> Field(const std::vector<uint8_t>& b, size_t at) {
  std::array<uint8_t, 16> out{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 16, out.begin());
  return out;
}

// The candidates of one text: at most four non-overlapping matches, leftmost first.
std::vector<std::string> Candidates(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string m;
  while (static_cast<int>(out.size()) < kMaxCandidates && RE2::FindAndConsume(&in, CodePattern(), &m))
    out.push_back(m);
  return out;
}

}  // namespace

std::string Code::Encode() const {
  std::vector<uint8_t> b;
  b.reserve(kHeaderBytes + addresses.size() * 40);
  b.push_back(kCodeVersion);
  b.insert(b.end(), pin.begin(), pin.end());
  b.insert(b.end(), secret.begin(), secret.end());
  b.insert(b.end(), invite.begin(), invite.end());
  b.push_back(static_cast<uint8_t>(addresses.size()));
  for (const std::string& a : addresses) {
    // One byte holds each length: 200 fits, while 300 would be written as 44 and throw off
    // everything behind it.
    b.push_back(static_cast<uint8_t>(a.size()));
    b.insert(b.end(), a.begin(), a.end());
  }
  return std::string(kCodePrefix) + EncodeBase64URL(b);
}

Result<Code> ParseOneCode(std::string_view candidate) {
  if (!candidate.starts_with(kCodePrefix)) return Fail(kErrNotCode);
  std::string_view rest = candidate.substr(kCodePrefix.size());
  // No base64 text has a length of 4n+1: such a last character was glued on.
  if (rest.size() % 4 == 1) rest.remove_suffix(1);
  Result<std::vector<uint8_t>> decoded = DecodeBase64URL(rest);
  // A failed decode is tried once more without the incomplete last group: of 70 characters 68 are
  // read.
  if (!decoded) decoded = DecodeBase64URL(rest.substr(0, rest.size() - rest.size() % 4));
  if (!decoded) return Fail(kErrNotCode);
  const std::vector<uint8_t>& b = *decoded;
  if (b.size() < kHeaderBytes || b[0] != kCodeVersion) return Fail(kErrNotCode);
  size_t count = b[49];
  if (count < 1 || count > kMaxCodeAddresses) return Fail(kErrNotCode);
  Code c{.pin = Field(b, 1), .secret = Field(b, 17), .invite = Field(b, 33)};
  size_t at = kHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    if (at >= b.size()) return Fail(kErrNotCode);
    size_t len = b[at++];
    // at never exceeds b.size() here, so the subtraction cannot wrap below zero.
    if (len > b.size() - at) return Fail(kErrNotCode);
    std::string_view raw(reinterpret_cast<const char*>(b.data() + at), len);
    at += len;
    c.addresses.push_back(TRY(CleanAddress(raw)));
  }
  // Bytes behind the last address are ignored.
  return c;
}

Result<Code> ParseCode(std::string_view text) {
  std::vector<std::string_view> words = strings::Fields(text);
  std::string glued = strings::Join(words, "");
  // The text as it stands goes first, because gluing would join the words after a whole code to
  // it.
  for (std::string_view t : {text, std::string_view(glued)}) {
    for (const std::string& cand : Candidates(t)) {
      Result<Code> c = ParseOneCode(cand);
      if (c) return c;
    }
  }
  return Fail(kErrNotCode);
}

Result<std::string> CleanAddress(std::string_view address) {
  Result<Url> u = ParseURL(strings::TrimSpace(address));
  if (!u || (u->scheme != "http" && u->scheme != "https")) return Fail(kErrNotCode);
  if (!u->has_authority || u->host.empty() || u->has_user) return Fail(kErrNotCode);
  // A bare "?" or "#" carries nothing and is dropped; any text there is refused.
  if (!u->raw_query.empty() || !u->fragment.empty()) return Fail(kErrNotCode);
  std::string out = u->scheme + "://" + u->host + u->DecodedPath();
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.size() > kMaxAddressBytes) return Fail(kErrNotCode);
  return out;
}

}  // namespace quillmere::federation
