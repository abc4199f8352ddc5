// Tone mapping on the processor: the engine build's own filter text, and the tone table (a
// 3D lookup table from PQ BT.2020 to SDR BT.709) that the stock lut3d filter applies.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/format.h"
#include "base/path.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {

namespace {

// Points on each axis, giving 49 * 49 * 49 = 117649 table entries. The divisor 48 and the size in
// the table's header text in ToneTable must change with it.
constexpr int kGrid = 49;

// Hable's filmic curve, in units of 100 nits.
double Hable(double x) {
  // The subtracted constant is 0.004 / 0.06, the fraction's value at x = 0, so that black stays at
  // zero.
  return (x * (0.15 * x + 0.05) + 0.004) / (x * (0.15 * x + 0.5) + 0.06) - 0.06666666666666667;
}

void AppendFixed6(std::string& out, double v) {
  char buf[32];
  // to_chars ignores the locale, so the decimal sign is always a point. A failed conversion
  // appends nothing.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

// The first matching case wins: HLG, then Dolby Vision, and only then a peak. A peak of 1000 with
// dynamic set gives "tonemap_quillmere=peak=1000:dynamic=1"; without a peak the option follows "="
// instead of ":".
std::string ToneFilterText(const transcoding::VideoEncode& e) {
  if (e.tone_hlg) return "tonemap_quillmere=trc=hlg";
  if (e.tone_dovi && e.tone_dynamic) return "tonemap_quillmere=trc=dovi:dynamic=1";
  if (e.tone_dovi) return "tonemap_quillmere=trc=dovi";
  std::string out = "tonemap_quillmere";
  if (e.tone_peak_nits > 0) out += "=peak=" + Sprintf("%d", static_cast<int64_t>(std::llround(e.tone_peak_nits)));
  if (e.tone_dynamic) out += e.tone_peak_nits > 0 ? ":dynamic=1" : "=dynamic=1";
  return out;
}

double PQToLinear(double v) {
  const double c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double p = std::pow(v, 0.012683313515655966);
  const double l = std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 6.277394636015326);
  return 100 * l;
}

std::string ToneTable(double peak) {
  const double p = std::min(std::max(peak, 100.0), 10000.0);
  // The curve's value at the peak becomes white: a peak of 1000 nits gives Hable(10), and dividing
  // by it brings that level to 1.
  const double w = Hable(p / 100);
  std::array<double, kGrid> axis;
  for (int i = 0; i < kGrid; ++i) axis[i] = PQToLinear(static_cast<double>(i) / 48);
  std::string out = "LUT_3D_SIZE 49\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n";
  out.reserve(out.size() + size_t{kGrid} * kGrid * kGrid * 24);
  // Red must change fastest and blue slowest, the order in which a .cube file lists its entries.
  for (int b = 0; b < kGrid; ++b) {
    for (int g = 0; g < kGrid; ++g) {
      for (int r = 0; r < kGrid; ++r) {
        const double R = axis[r], G = axis[g], B = axis[b];
        // BT.2020 to BT.709 in linear light. Each row sums to about 1, so greys stay grey; colours
        // outside BT.709 come out negative and are clamped below.
        const double c[3] = {1.660491 * R - 0.587641 * G - 0.07285 * B, -0.12455 * R + 1.1329 * G - 0.008349 * B,
                             -0.018151 * R - 0.100579 * G + 1.11873 * B};
        // One factor, taken from the largest channel, scales all three and so keeps their ratios.
        // The small floor avoids a division by zero for black.
        const double m = std::max({c[0], c[1], c[2], 0.000001});
        const double s = Hable(m) / w / m;
        for (int k = 0; k < 3; ++k) {
          const double v = std::min(std::max(c[k] * s, 0.0), 1.0);
          AppendFixed6(out, std::pow(v, 0.4166666666666667));
          out.push_back(k < 2 ? ' ' : '\n');
        }
      }
    }
  }
  return out;
}

Status WriteToneTable(const std::string& folder, double peak_nits) {
  const std::string file = path::JoinPath(folder, "tone.cube");
  struct stat st {};
  // The peak is not part of the file name, so a folder keeps the table of its first call whatever
  // peak comes later.
  if (lstat(file.c_str(), &st) == 0) return Ok();  // computed once per folder
  // Written under another name and renamed at the end, so tone.cube never appears half written.
  const std::string tmp = file + ".tmp";
  const std::string table = ToneTable(peak_nits);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::PathErrno("open", tmp, errno));
  // Sets the mode regardless of the umask, which open applies.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < table.size()) {
    ssize_t n = write(fd, table.data() + done, table.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      close(fd);
      return Fail(Error::PathErrno("write", tmp, e));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Fail(Error::PathErrno("close", tmp, errno));
  if (rename(tmp.c_str(), file.c_str()) != 0) return Fail(Error::PathErrno("rename", tmp, errno));
  return Ok();
}

// Escapes twice, first for the filter's option value and then for the filter graph around it. The
// path a:b becomes 'a\:b', and a'b becomes 'a\'\''b'.
std::string EscapeFilterPath(std::string_view p) {
  std::string once;
  for (char ch : p) {
    if (ch == '\\') {
      once += "\\\\";
    } else if (ch == ':') {
      once += "\\:";
    } else if (ch == '\'') {
      once += "\\'";
    } else {
      once.push_back(ch);
    }
  }
  std::string out = "'";
  for (char ch : once) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  return out + "'";
}

bool Engine::ToneTableWorks(const Context& ctx) const {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "quillmere-toneXXXXXX").string();
  if (ec || mkdtemp(tmpl.data()) == nullptr) return false;
  const std::string folder = tmpl;
  // Declared once the folder exists, so every return below removes it with its contents.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code e;
      std::filesystem::remove_all(dir, e);
    }
  } remove{folder};
  if (!WriteToneTable(folder, 1000)) return false;
  std::string chain(kToneTableStage);
  // 14 is the length of "file=tone.cube". The stage text must contain exactly that, because
  // replace throws when find returns npos.
  chain.replace(chain.find("file=tone.cube"), 14, "file=" + EscapeFilterPath(path::JoinPath(folder, "tone.cube")));
  // Run in the table's folder: a confined engine reads nothing else of the file system's
  // temporary folders.
  return SelfTestIn(ctx, folder,
                    {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24", "-frames:v", "3", "-vf",
                     "format=yuv420p10le,setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc," +
                         chain},
                    {"-f", "null", "-"})
      .has_value();
}

}  // namespace quillmere::ffmpeg
