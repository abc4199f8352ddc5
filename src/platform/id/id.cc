/*
 * Identifiers start with their time, highest byte first, so comparing bytes orders them by
 * millisecond; within one millisecond the random bits decide. Encode and Decode pass the 16 bytes
 * through one 128-bit integer, cut into groups of five bits for the text.
 */
#include "platform/id/id.h"

#include "base/random.h"

namespace quillmere::id {

const Error kErrMalformed = Error::Fixed("id: malformed identifier");

namespace {
// The characters ascend in ASCII, so encoded texts with the same prefix sort like their
// identifiers. I, L, O and U are absent, and Decode rejects them.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Value of a base32 character (ASCII letters folded to upper case), or -1.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kAlphabet[i]);
    t[c] = static_cast<int8_t>(i);
    if (c >= 'A' && c <= 'Z') t[static_cast<unsigned char>(c - 'A' + 'a')] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();
}  // namespace

ID NewAt(Time t) {
  std::array<uint8_t, 16> b{};
  // The random bytes must come before the version and variant bits, which overwrite six of them
  // and leave 74 random.
  MustRandomBytes(std::span(b).subspan(6), "id: ");
  auto ms = static_cast<uint64_t>(UnixMilli(t)) & 0xFFFFFFFFFFFFULL;
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  // The high four bits become the version, 7, and the low four stay random: 0xC5 becomes 0x75.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return ID(b);
}

ID New() { return NewAt(Now()); }

Result<ID> FromBytes(std::span<const uint8_t> b) {
  // Only the length is checked, not the version or variant bits.
  if (b.size() != 16) return Fail(Errorf("id: expected 16 bytes, got %d", b.size()));
  std::array<uint8_t, 16> a;
  std::copy(b.begin(), b.end(), a.begin());
  return ID(a);
}

Result<ID> FromBytes(std::string_view b) {
  return FromBytes(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

Time ID::GetTime() const {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | b_[static_cast<size_t>(i)];
  return FromUnixMilli(static_cast<int64_t>(ms));
}

std::string ID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // The string is already filled with hyphens, so a separator is just skipped.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[b_[i] >> 4];
    out[pos++] = kHex[b_[i] & 15];
  }
  return out;
}

std::string HexList(const std::vector<ID>& ids) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // Each identifier takes 32 digits, two quotes and at most one comma; the 2 is for the brackets.
  out.reserve(2 + ids.size() * 35);
  for (size_t k = 0; k < ids.size(); k++) {
    if (k > 0) out += ',';
    out += '"';
    for (uint8_t b : ids[k].Raw()) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string Encode(std::string_view prefix, const ID& id) {
  const auto& b = id.Raw();
  unsigned __int128 v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  char body[26];
  // Filled from the last character backwards. 26 characters hold 130 bits, two more than needed,
  // so the first one is always 0 to 7.
  for (int i = 25; i >= 0; --i) {
    body[i] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  std::string out;
  out.reserve(prefix.size() + 27);
  out.append(prefix);
  out += '_';
  out.append(body, 26);
  return out;
}

Result<ID> Decode(std::string_view prefix, std::string_view text) {
  // The text is split at its first underscore, so a prefix that contains one never matches here.
  size_t us = text.find('_');
  if (us == std::string_view::npos) return Fail(kErrMalformed);
  if (text.substr(0, us) != prefix) return Fail(kErrMalformed);
  std::string_view body = text.substr(us + 1);
  if (body.size() != 26) return Fail(kErrMalformed);
  unsigned __int128 v = 0;
  for (size_t i = 0; i < 26; ++i) {
    int8_t d = kDecode[static_cast<unsigned char>(body[i])];
    if (d < 0) return Fail(kErrMalformed);
    // A first value above 7 would shift bits out of the 128, and different texts would give the
    // same identifier.
    if (i == 0 && d > 7) return Fail(kErrMalformed);
    v = (v << 5) | static_cast<unsigned>(d);
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return ID(b);
}

}  // namespace quillmere::id
