// Tone analysis of an image: the dominant colour over a grid of at most 64 × 64 samples, and
// the horizontal point where the detail lies. JPEG (libjpeg-turbo) and PNG (libpng) only.
#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include "catalog/artwork.h"

namespace quillmere::catalog {

namespace {

constexpr int64_t kMaxPixels = 40'000'000;
constexpr int kGrid = 64;

// A decoded image: 8-bit red, green, blue and alpha (not premultiplied), row after row, in a
// buffer of malloc that the holder frees.
struct Pixels {
  unsigned char* rgba = nullptr;
  int64_t width = 0, height = 0;
};

bool SizeAllowed(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

// --- PNG: the simplified API keeps libpng's own error jumps inside libpng.
bool DecodePNG(const unsigned char* data, size_t size, Pixels& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return false;
  if (!SizeAllowed(image.width, image.height)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  auto* buf = static_cast<unsigned char*>(std::malloc(PNG_IMAGE_SIZE(image)));
  if (!buf) {
    png_image_free(&image);
    return false;
  }
  if (!png_image_finish_read(&image, nullptr, buf, 0, nullptr)) {  // frees the image's state
    std::free(buf);
    return false;
  }
  out = Pixels{buf, image.width, image.height};
  return true;
}

// --- JPEG: libjpeg reports errors by longjmp to the setjmp below, so nothing in this
// function or in the frames it jumps over has a destructor; the buffer is malloc'd.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void JpegQuiet(j_common_ptr) {}

bool DecodeJPEG(const unsigned char* data, size_t size, Pixels& out) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  unsigned char* volatile buf = nullptr;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.output_message = JpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::free(buf);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!SizeAllowed(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t w = cinfo.output_width, h = cinfo.output_height;
  buf = static_cast<unsigned char*>(std::malloc(w * h * 4));
  if (!buf) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = buf + static_cast<size_t>(cinfo.output_scanline) * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // libjpeg fills a truncated or damaged stream with grey and only warns: that is a decoding
  // error here, as it is for any strict decoder.
  bool damaged = err.mgr.num_warnings > 0;
  bool adobe = cinfo.saw_Adobe_marker;
  jpeg_destroy_decompress(&cinfo);
  if (damaged) {
    std::free(buf);
    return false;
  }
  if (cmyk) {
    // Adobe's files store the inks inverted.
    for (size_t i = 0; i < w * h; i++) {
      unsigned char* p = buf + i * 4;
      int c = p[0], m = p[1], y = p[2], k = p[3];
      if (!adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = static_cast<unsigned char>(c * k / 255);
      p[1] = static_cast<unsigned char>(m * k / 255);
      p[2] = static_cast<unsigned char>(y * k / 255);
      p[3] = 255;
    }
  }
  out = Pixels{buf, static_cast<int64_t>(w), static_cast<int64_t>(h)};
  return true;
}

struct Bin {
  double weight = 0, r = 0, g = 0, b = 0, n = 0;
};

}  // namespace

ImageTone AnalyzeImage(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  Pixels px;
  bool decoded = false;
  if (bytes.size() >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) decoded = DecodePNG(data, bytes.size(), px);
  else if (bytes.size() >= 3 && std::memcmp(data, "\xFF\xD8\xFF", 3) == 0) decoded = DecodeJPEG(data, bytes.size(), px);
  if (!decoded) return {};
  struct Free {
    unsigned char* p;
    ~Free() { std::free(p); }
  } free_px{px.rgba};

  const int64_t W = px.width, H = px.height;
  const int C = static_cast<int>(std::min<int64_t>(W, kGrid)), R = static_cast<int>(std::min<int64_t>(H, kGrid));
  std::array<double, kGrid * kGrid> lum{};
  auto bins = std::make_unique<std::array<Bin, 4096>>();
  bool any = false;
  for (int i = 0; i < R; i++) {
    int64_t y = H * (2 * i + 1) / (2 * R);
    for (int j = 0; j < C; j++) {
      int64_t x = W * (2 * j + 1) / (2 * C);
      const unsigned char* p = px.rgba + (y * W + x) * 4;
      // As 16-bit premultiplied values, then back to the 0 to 255 scale.
      uint32_t a16 = p[3] * 0x101u;
      double& L = lum[i * kGrid + j];
      if (a16 < 32768) {
        L = -1;
        continue;
      }
      double c[3];
      for (int k = 0; k < 3; k++) {
        uint32_t v16 = p[k] * 0x101u * a16 / 0xffff;
        c[k] = v16 * 255.0 / a16;
      }
      double r = c[0], g = c[1], b = c[2];
      L = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      double mx = std::max({r, g, b}), mn = std::min({r, g, b});
      double w = mx == 0 ? 1 : 1 + 2 * (mx - mn) / mx;
      if (L < 24 || L > 235) w *= 0.25;
      int idx = (static_cast<int>(r) >> 4) * 256 + (static_cast<int>(g) >> 4) * 16 + (static_cast<int>(b) >> 4);
      Bin& bin = (*bins)[idx];
      bin.weight += w;
      bin.r += r;
      bin.g += g;
      bin.b += b;
      bin.n += 1;
      any = true;
    }
  }
  if (!any) return {};
  int best = 0;
  for (int k = 1; k < 4096; k++)
    if ((*bins)[k].weight > (*bins)[best].weight) best = k;
  const Bin& d = (*bins)[best];
  auto mean = [&](double sum) { return static_cast<int>(sum / d.n + 0.5); };
  char color[8];
  std::snprintf(color, sizeof color, "#%02x%02x%02x", mean(d.r), mean(d.g), mean(d.b));

  double S = 0, T = 0;
  for (int i = 0; i + 1 < R; i++) {
    for (int j = 0; j + 1 < C; j++) {
      double l = lum[i * kGrid + j], right = lum[i * kGrid + j + 1], down = lum[(i + 1) * kGrid + j];
      if (l < 0 || right < 0 || down < 0) continue;
      double e = (std::abs(l - right) + std::abs(l - down)) / 510;
      S += e * e;
      T += (j + 0.5) * e * e / (C - 1);
    }
  }
  double focus = 0.5;
  if (S / (static_cast<double>(C) * R) > 0.0001) focus = std::round(std::clamp(T / S, 0.0, 1.0) * 1000) / 1000;
  return ImageTone{.color = color, .focus_x = focus};
}

}  // namespace quillmere::catalog
