// The HEVC wavefront check over hand-made picture parameter sets, in decoder configuration
// records and Annex B byte streams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "mediaanalysis/ffprobe/ffprobe.h"

namespace quillmere::mediaanalysis::ffprobe {
namespace {

using namespace detail;

// Writes bits most significant first.
class BitWriter {
 public:
  void Put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  void Ue(uint64_t v) {
    uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Put(0, len);
    Put(x, len + 1);
  }
  // The bytes, closed by the stop bit and zero padding.
  std::string Bytes() const {
    std::vector<bool> b = bits_;
    b.push_back(true);
    while (b.size() % 8) b.push_back(false);
    std::string out;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t c = 0;
      for (size_t j = 0; j < 8; ++j) c = static_cast<uint8_t>(c << 1 | b[i + j]);
      out.push_back(static_cast<char>(c));
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// A picture parameter set's payload up to and including its entropy_coding_sync flag.
// big makes num_ref_idx_l0 a long code, whose leading zero bytes need emulation prevention.
std::string PPSPayload(bool wpp, bool cu_qp_delta = true, bool big = false) {
  BitWriter w;
  w.Ue(0);                       // pps id
  w.Ue(0);                       // sps id
  w.Put(0b0010010, 7);           // dependent slices .. cabac init
  w.Ue(big ? (1u << 22) : 2);    // num_ref_idx_l0_default_active_minus1
  w.Ue(0);                       // l1
  w.Ue(5);                       // init_qp_minus26
  w.Put(0, 1);                   // constrained intra
  w.Put(1, 1);                   // transform skip
  w.Put(cu_qp_delta, 1);         // cu_qp_delta_enabled_flag
  if (cu_qp_delta) w.Ue(1);      // diff_cu_qp_delta_depth
  w.Ue(3);                       // cb offset
  w.Ue(4);                       // cr offset
  w.Put(0b10100, 5);             // chroma offsets, weighted, bipred, bypass, tiles
  w.Put(wpp, 1);                 // entropy_coding_sync_enabled_flag
  w.Put(0b1101, 4);              // what follows
  return w.Bytes();
}

// Adds emulation prevention bytes as an encoder does.
std::string Escape(std::string_view p) {
  std::string out;
  int zeros = 0;
  for (char c : p) {
    if (zeros >= 2 && static_cast<uint8_t>(c) <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

std::string NAL(int type, std::string_view payload) {
  std::string n;
  n.push_back(static_cast<char>(type << 1));
  n.push_back(1);
  return n + Escape(payload);
}
std::string PPS(bool wpp, bool cu_qp_delta = true, bool big = false) { return NAL(34, PPSPayload(wpp, cu_qp_delta, big)); }
const std::string kVPS = NAL(32, std::string("\x0c\x01\xff\xff", 4));
const std::string kSPS = NAL(33, std::string("\x01\x01\x60\x90", 4));

// An HEVC decoder configuration record with one array per unit.
std::string HvcC(const std::vector<std::string>& units) {
  std::string r(22, '\0');
  r[0] = 1;
  r.push_back(static_cast<char>(units.size()));
  for (const std::string& u : units) {
    r.push_back(static_cast<char>(0x80 | ((static_cast<uint8_t>(u[0]) >> 1) & 0x3F)));
    r += std::string("\x00\x01", 2);
    r.push_back(static_cast<char>(u.size() >> 8));
    r.push_back(static_cast<char>(u.size() & 0xFF));
    r += u;
  }
  return r;
}

std::string AnnexB(const std::vector<std::string>& units, bool four_byte) {
  std::string r;
  for (const std::string& u : units) r += (four_byte ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3)) + u;
  return r;
}

TEST(WPP, ParameterSets) {
  std::string cut = PPS(true);
  cut.resize(5);  // ends before the flag
  std::string truncated_record = HvcC({kVPS, PPS(true)}) + std::string("\x22\x00\x05\x00\x40", 5);
  truncated_record[22] = 3;  // a third array whose units are not all there
  struct Case {
    std::string name, data;
    bool want;
  } cases[] = {
      {"one set with the flag", HvcC({kVPS, kSPS, PPS(true)}), true},
      {"one set without the flag", HvcC({kVPS, kSPS, PPS(false)}), false},
      {"two sets, one without", HvcC({PPS(true), PPS(false)}), false},
      {"two sets with", HvcC({PPS(true), PPS(true, false)}), true},
      {"no cu_qp_delta depth to skip", HvcC({PPS(true, false)}), true},
      {"a set cut short before the flag", HvcC({cut}), false},
      {"no picture parameter set", HvcC({kVPS, kSPS}), false},
      {"units read before a truncated array count", truncated_record, true},
      {"a record shorter than its header", HvcC({PPS(true)}).substr(0, 22), false},
      {"a record of another version", "\x02" + HvcC({PPS(true)}).substr(1), false},
      {"Annex B, 4-byte start codes", AnnexB({kVPS, kSPS, PPS(true)}, true), true},
      {"Annex B, 3-byte start codes", AnnexB({kVPS, PPS(true)}, false), true},
      {"Annex B without the flag", AnnexB({PPS(false)}, true), false},
      {"emulation prevention before the flag", HvcC({PPS(true, true, true)}), true},
      {"emulation prevention, flag off", HvcC({PPS(false, true, true)}), false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HevcWPP(c.data), c.want) << c.name;
}

TEST(WPP, EmulationPreventionMovesTheFlag) {
  // The long code puts two zero bytes before the flag: read without removing the 0x03,
  // the flag would be read a byte off.
  std::string raw = PPSPayload(true, true, true);
  std::string escaped = Escape(raw);
  ASSERT_NE(raw, escaped);
  EXPECT_EQ(Unescape(escaped), raw);
  EXPECT_TRUE(PpsWPP(raw).wpp);
  EXPECT_EQ(Unescape(std::string("\0\0\3\0\0\3\3", 7)), std::string("\0\0\0\0\3", 5));
}

TEST(WPP, AnnexBUnitsLoseTheZerosOfTheNextStartCode) {
  std::vector<std::string> nals = HevcNALs(AnnexB({kVPS, kSPS, PPS(true)}, true) + std::string("\0\0", 2));
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(nals[0], kVPS);
  EXPECT_EQ(nals[1], kSPS);
  EXPECT_EQ(nals[2], PPS(true));
}

TEST(WPP, ExpGolombLimits) {
  BitWriter w;
  w.Put(0, 33);  // a 33rd leading zero
  w.Put(1, 1);
  EXPECT_FALSE(PpsWPP(w.Bytes()).ok);
  EXPECT_FALSE(PpsWPP("").ok);
  BitWriter ok;
  ok.Put(0, 32);  // 32 leading zeros are read
  ok.Put(1, 1);
  ok.Put(0, 32);
  EXPECT_FALSE(PpsWPP(ok.Bytes()).ok);  // but the set ends long before its flag
}

TEST(WPP, HexDumpAndProbeOutput) {
  std::string units = HvcC({kVPS, PPS(true)});
  // ffprobe's form: offset, colon, space, groups of four digits, two spaces, the text.
  std::string dump = "\n";
  for (size_t at = 0; at < units.size(); at += 16) {
    std::string hex;
    for (size_t i = at; i < std::min(units.size(), at + 16); ++i) {
      hex += Sprintf("%02x", static_cast<uint8_t>(units[i]));
      if (i % 2 == 1) hex += " ";
    }
    dump += Sprintf("%08x: %-40s ................\n", static_cast<unsigned>(at), hex);
  }
  ASSERT_EQ(Unhexdump(dump), units);
  EXPECT_EQ(Unhexdump("00000000: 0102 ABcd  ..\nno colon here\n"), std::string("\x01\x02\xab\xcd", 4));
  EXPECT_EQ(Unhexdump("00000000: 01zz  ..\n"), std::nullopt);
  EXPECT_EQ(Unhexdump("00000000: 012  ..\n"), std::nullopt);
  EXPECT_EQ(Unhexdump("\n"), std::nullopt);

  nlohmann::json out = {{"programs", nlohmann::json::array()}, {"streams", {{{"extradata", dump}}}}};
  EXPECT_TRUE(WPPOfProbe(out.dump()));
  out["streams"].push_back({{"extradata", dump}});
  EXPECT_FALSE(WPPOfProbe(out.dump()));  // exactly one stream
  EXPECT_FALSE(WPPOfProbe(R"({"streams": []})"));
  EXPECT_FALSE(WPPOfProbe(R"({"streams": [{"extradata": 5}]})"));
  EXPECT_FALSE(WPPOfProbe("garbage"));
}

}  // namespace
}  // namespace quillmere::mediaanalysis::ffprobe
