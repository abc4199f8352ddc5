// Small images made in memory for the artwork tests and benchmarks: PNG through libpng's
// simplified writer, JPEG through libjpeg, from a pixel function.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace quillmere::testing {

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};
using PixelFunc = std::function<RGBA(int x, int y)>;

// Calls px row by row from the top and packs four bytes per pixel without row padding, the layout
// both encoders below rely on. With w = 3, pixel (2, 1) starts at (1 * 3 + 2) * 4 = 20.
inline std::vector<uint8_t> Raster(int w, int h, const PixelFunc& px) {
  std::vector<uint8_t> buf(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      RGBA c = px(x, y);
      uint8_t* p = &buf[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  return buf;
}

inline std::string PNG(int w, int h, const PixelFunc& px) {
  std::vector<uint8_t> buf = Raster(w, h, px);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer makes libpng only report the size needed; the second call writes the image. A
  // row stride of 0 means tightly packed rows. Either failure gives an empty string.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, buf.data(), 0, nullptr)) return "";
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, buf.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

inline std::string JPEG(int w, int h, const PixelFunc& px, int quality = 95) {
  std::vector<uint8_t> rgba = Raster(w, h, px);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on the input colour space, so that is set first; they also reset the
  // quality, so that is set after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgba[static_cast<size_t>(c.next_scanline) * w * 4];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // mem and size are final only after jpeg_finish_compress. The buffer was allocated by
  // jpeg_mem_dest and is not released by jpeg_destroy_compress, so it is copied and then freed
  // here.
  std::string out(reinterpret_cast<char*>(mem), size);
  std::free(mem);
  return out;
}

inline PixelFunc Solid(RGBA c) {
  return [c](int, int) { return c; };
}

}  // namespace quillmere::testing
