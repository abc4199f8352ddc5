// HEVC wavefront parallel processing: whether every picture parameter set of a stream's
// extra data enables entropy coding sync, which lets a decoder work on the rows of one
// picture in parallel. Pure; anything that cannot be read answers false. Every read is
// bounds-checked on unsigned sizes, since the bytes come from the file.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "mediaanalysis/ffprobe/ffprobe.h"

namespace quillmere::mediaanalysis::ffprobe {

namespace detail {

namespace {

constexpr uint8_t kPPS = 34;  // NAL unit type of a picture parameter set

// Reads bits most significant first; past the end it answers 0 and remembers the failure.
class BitReader {
 public:
  explicit BitReader(std::string_view b) : b_(b) {}
  bool Failed() const { return failed_; }

  uint32_t Bit() {
    if (pos_ >= b_.size() * 8) {
      failed_ = true;
      return 0;
    }
    uint32_t v = (static_cast<uint8_t>(b_[pos_ / 8]) >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  uint64_t Bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  // An unsigned exponential-Golomb code: at most 32 leading zeros.
  uint64_t Ue() {
    int zeros = 0;
    while (true) {
      uint32_t b = Bit();
      if (failed_) return 0;
      if (b == 1) break;
      if (++zeros > 32) {
        failed_ = true;
        return 0;
      }
    }
    uint64_t rest = Bits(zeros);
    if (failed_) return 0;
    return (uint64_t{1} << zeros) - 1 + rest;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

bool StartCode(std::string_view d) {
  return (d.size() > 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
         (d.size() > 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

uint16_t BE16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Unhexdump(std::string_view dump) {
  std::string out;
  for (std::string_view line : strings::Split(dump, "\n")) {
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view hex = line.substr(colon + 2);
    if (size_t text = hex.find("  "); text != std::string_view::npos) hex = hex.substr(0, text);
    std::string digits;
    for (char c : hex) {
      if (c != ' ') digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < digits.size(); i += 2) {
      int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> HevcNALs(std::string_view d) {
  std::vector<std::string> nals;
  if (StartCode(d)) {
    // An Annex B byte stream: units between start codes, without the zero bytes that
    // belong to the next start code (or trail the stream).
    size_t from = 0;
    while (from <= d.size()) {
      size_t next = d.find(std::string_view("\0\0\1", 3), from);
      std::string_view piece = d.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
      while (!piece.empty() && piece.back() == 0) piece.remove_suffix(1);
      if (!piece.empty()) nals.emplace_back(piece);
      if (next == std::string_view::npos) break;
      from = next + 3;
    }
    return nals;
  }
  if (d.size() < 23 || d[0] != 1) return nals;
  // An HEVC decoder configuration record: arrays of units, each with its 16-bit length.
  const size_t arrays = static_cast<uint8_t>(d[22]);
  size_t at = 23;
  for (size_t a = 0; a < arrays; ++a) {
    if (d.size() - at < 3) return nals;
    const size_t count = BE16(d, at + 1);
    at += 3;
    for (size_t i = 0; i < count; ++i) {
      if (d.size() - at < 2) return nals;
      const size_t len = BE16(d, at);
      at += 2;
      if (d.size() - at < len) return nals;
      nals.emplace_back(d.substr(at, len));
      at += len;
    }
  }
  return nals;
}

std::string Unescape(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  int zeros = 0;
  for (char c : p) {
    if (c == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

PPS PpsWPP(std::string_view payload) {
  BitReader r(payload);
  r.Ue();      // pps_pic_parameter_set_id
  r.Ue();      // pps_seq_parameter_set_id
  r.Bits(1);   // dependent_slice_segments_enabled_flag
  r.Bits(1);   // output_flag_present_flag
  r.Bits(3);   // num_extra_slice_header_bits
  r.Bits(1);   // sign_data_hiding_enabled_flag
  r.Bits(1);   // cabac_init_present_flag
  r.Ue();      // num_ref_idx_l0_default_active_minus1
  r.Ue();      // num_ref_idx_l1_default_active_minus1
  r.Ue();      // init_qp_minus26 (signed; same length)
  r.Bits(1);   // constrained_intra_pred_flag
  r.Bits(1);   // transform_skip_enabled_flag
  if (r.Bits(1) == 1) r.Ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  r.Ue();      // pps_cb_qp_offset (signed)
  r.Ue();      // pps_cr_qp_offset (signed)
  r.Bits(5);   // slice chroma offsets, weighted pred and bipred, transquant bypass, tiles
  bool sync = r.Bits(1) == 1;  // entropy_coding_sync_enabled_flag
  return {.wpp = sync && !r.Failed(), .ok = !r.Failed()};
}

bool HevcWPP(std::string_view data) {
  bool found = false;
  for (const std::string& nal : HevcNALs(data)) {
    if (nal.size() <= 2 || ((static_cast<uint8_t>(nal[0]) >> 1) & 0x3F) != kPPS) continue;
    found = true;
    PPS p = PpsWPP(Unescape(std::string_view(nal).substr(2)));
    if (!p.ok || !p.wpp) return false;
  }
  return found;
}

}  // namespace detail

bool WPPOfProbe(std::string_view out) {
  nlohmann::json j = nlohmann::json::parse(strings::ToValidUTF8(out), nullptr, false);
  if (!j.is_object()) return false;
  auto streams = j.find("streams");
  if (streams == j.end() || !streams->is_array() || streams->size() != 1) return false;
  const nlohmann::json& s = (*streams)[0];
  if (!s.is_object()) return false;
  auto extradata = s.find("extradata");
  if (extradata == s.end() || !extradata->is_string()) return false;
  std::optional<std::string> bytes = detail::Unhexdump(extradata->get<std::string>());
  return bytes && detail::HevcWPP(*bytes);
}

}  // namespace quillmere::mediaanalysis::ffprobe
