/*
 * Converts bytes to and from base64, in the standard and URL alphabets, and base32. Both
 * directions shift bits through an accumulator and emit a character or byte once enough have
 * gathered. The decoders are strict: a wrong length, a foreign character or non-zero leftover bits
 * fail the whole input, so two different unpadded texts never decode to the same bytes.
 */
#include "base/base64.h"

namespace quillmere {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::span<const uint8_t> in, const char* t, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs under two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  size_t rest = in.size() - i;
  // One or two bytes remain, with zeros filling the low bits: the byte 0x4D gives indexes 19 and
  // 16, so "TQ==" padded or "TQ" unpadded.
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    if (rest == 2) out += t[(v >> 6) & 63];
    if (pad) out += rest == 2 ? "=" : "==";
  }
  return out;
}

// Decodes characters of one alphabet, without padding.
Result<std::vector<uint8_t>> Decode(std::string_view s, bool url) {
  auto val = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  // A lone last character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return Fail(Error::New("base64: bad length"));
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return Fail(Error::New("base64: bad character"));
    // Old bits fall off the top harmlessly, as fewer than 8 are still pending after each step.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "TR" fails here: R is 17, which leaves 0001 in the four unused bits, where "TQ" leaves zeros.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Error::New("base64: bad trailing bits"));
  return out;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> in) { return Encode(in, kStd, true); }

Result<std::vector<uint8_t>> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Fail(Error::New("base64: bad length"));
  // Strips at most two '='; a third stays in the text and fails in Decode as a bad character.
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  return Decode(s.substr(0, s.size() - pad), false);
}

std::string EncodeBase64URL(std::span<const uint8_t> in) { return Encode(in, kURL, false); }

// Padding is refused here, since '=' is in neither alphabet.
Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view s) { return Decode(s, true); }

std::string EncodeBase32(std::span<const uint8_t> in) {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((in.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  // Leftover bits move to the top of a last group of five: 0xFF gives 31, then 111 becomes 11100,
  // so "74". No padding is added.
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

Result<std::vector<uint8_t>> DecodeBase32(std::string_view s) {
  auto bad = [] { return Fail(Error::New("base32: malformed")); };
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') pad++;
  // Padding is optional, but when present it must complete a group of 8.
  if (pad > 0 && s.size() % 8 != 0) return bad();
  std::string_view body = s.substr(0, s.size() - pad);
  // The characters of a last group of 8 that give whole bytes: 2, 4, 5, 7 (or 8).
  switch (body.size() % 8) {
    case 1:
    case 3:
    case 6:
      return bad();
    default:
      break;
  }
  // Without the test for 8, "========" would pass as an empty body with a full group of padding.
  if (pad > 0 && (pad == 8 || (body.size() % 8) + pad != 8)) return bad();
  std::vector<uint8_t> out;
  out.reserve(body.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<uint32_t>(c - 'A');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<uint32_t>(c - '2' + 26);
    } else {
      return bad();
    }
    // At most 12 bits are pending at once, so 16 are enough to keep.
    acc = ((acc << 5) | v) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad();
  return out;
}

}  // namespace quillmere
