/*
 * Reads HEIF pictures with libheif in a child process and turns that child's output and exit code
 * into results and errors. Runner::Run opens the picture, starts the executable again with the
 * file as an extra descriptor and collects what it prints. In that child, ChildMain checks the
 * width and limits the process, then Child reads, decodes, scales and encodes. Both halves share
 * no memory, only the arguments, descriptor 3, standard output and the exit code, so a change to
 * one half must be matched in the other. Size and Thumbnail are thin callers of Run that differ in
 * the width they pass.
 */
#include "privatespace/heif/heif.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <libheif/heif.h>

#include "base/format.h"
#include "base/process.h"
#include "mediaanalysis/mediaanalysis.h"
#include "platform/mediaexec/confine.h"
#include "storage/root.h"
#include "transcoding/transcoding.h"

namespace quillmere::privatespace::heif {

namespace {

// The exit code for a verdict about the picture. Run turns it into kErrUnreadable, while other
// exit codes and signals say only that the child failed.
constexpr int kUnreadable = 65;
constexpr size_t kMaxOutput = 8 << 20;
constexpr Duration kBound = seconds(30);
constexpr rlim_t kMaxMemory = rlim_t{2} << 30;
// The same 256 MiB as kMaxPhotoBytes in privatespace.h. Raising only that one would let pictures
// be uploaded that ReadInput then rejects.
constexpr int64_t kMaxPictureBytes = int64_t{256} << 20;

// --- JPEG encoding: libjpeg reports errors by longjmp, so nothing between the setjmp and
// the calls has a destructor.
struct JpegError {
  // Must stay the first member: libjpeg knows only the pointer to mgr, and JpegFail casts it back
  // to the whole JpegError to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg does not expect error_exit to return, and its default one ends the process; this one
// jumps back into EncodeJPEG instead.
[[noreturn]] void JpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void JpegQuiet(j_common_ptr) {}

// Interleaved RGB rows into a JPEG in memory (malloc'd, the caller frees); false on failure.
bool EncodeJPEG(const uint8_t* rgb, int stride, int w, int h, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.output_message = JpegQuiet;
  // setjmp gives 0 on the direct call and 1 when JpegFail jumps here, so this branch runs only
  // after a libjpeg error.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows may carry padding, so the start of a row comes from stride and not from three times the
    // width. libjpeg advances next_scanline itself, which ends the loop.
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// write may take only part of the bytes, so the rest is sent again until nothing is left.
bool WriteAll(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(1, b.data(), b.size());
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The picture on descriptor 3, whole (at most the largest photo accepted).
bool ReadInput(std::vector<uint8_t>& data) {
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(3, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before the insert, so data never grows past the limit; exactly 256 MiB still passes.
    if (static_cast<int64_t>(data.size()) + n > kMaxPictureBytes) return false;
    data.insert(data.end(), buf, buf + n);
  }
}

// Once the context exists, each failure leaves through a break to the releases at the end, which
// is why the pointers start as null. rc starts as kUnreadable, so a break that sets nothing blames
// the picture.
int Child(int width) {
  std::vector<uint8_t> data;
  if (!ReadInput(data)) return kUnreadable;
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return 1;
  heif_context_set_max_decoding_threads(ctx, 2);
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_image* scaled = nullptr;
  int rc = kUnreadable;
  do {
    // libheif goes on reading from data, which must stay alive and unchanged until the context is
    // freed.
    if (heif_context_read_from_memory_without_copy(ctx, data.data(), data.size(), nullptr).code != heif_error_Ok) break;
    if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) break;
    // The size as shown: libheif applies the picture's rotation and mirroring.
    const int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
    if (w <= 0 || h <= 0) break;
    // The size is known from the handle, so it is answered without decoding any pixels.
    if (width == 0) {
      rc = WriteAll(Sprintf("%d %d\n", w, h)) ? 0 : 1;
      break;
    }
    if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
        heif_error_Ok) {
      break;
    }
    heif_image* out = image;
    if (width < w) {
      // The height follows in proportion, rounded down and computed in 64 bits: 4000x3000 at width
      // 320 gives 240. A 5000x10 strip would give 0, hence the minimum of 1.
      int th = static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(h) * width / w));
      if (heif_image_scale_image(image, &scaled, width, th, nullptr).code != heif_error_Ok) break;
      out = scaled;
    }
    int stride = 0;
    const uint8_t* rgb = heif_image_get_plane_readonly(out, heif_channel_interleaved, &stride);
    if (!rgb) break;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (!EncodeJPEG(rgb, stride, heif_image_get_width(out, heif_channel_interleaved),
                    heif_image_get_height(out, heif_channel_interleaved), &jpeg, &size)) {
      std::free(jpeg);
      // The picture did decode, so a failed encoding is not counted against it.
      rc = 1;
      break;
    }
    rc = WriteAll(std::string_view(reinterpret_cast<const char*>(jpeg), size)) ? 0 : 1;
    std::free(jpeg);
  } while (false);
  if (scaled) heif_image_release(scaled);
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return rc;
}

}  // namespace

int ChildMain(int argc, char** argv) {
  if (argc != 3) return 2;
  char* end = nullptr;
  long width = std::strtol(argv[2], &end, 10);
  // Trailing characters, as in "320x", and widths above 65536 are refused before anything is read.
  if (!end || *end != '\0' || width < 0 || width > 1 << 16) return 2;
  // Allocations beyond 2 GiB fail (a picture announcing huge sizes), and the decoding yields
  // to the server as the engine's thumbnails do.
  rlimit lim{kMaxMemory, kMaxMemory};
  ::setrlimit(RLIMIT_AS, &lim);
  if (::getpriority(PRIO_PROCESS, 0) < 10) (void)::setpriority(PRIO_PROCESS, 0, 10);
  return Child(static_cast<int>(width));
}

Result<std::string> Runner::Run(const Context& ctx, const std::string& folder, const std::string& name,
                                int width) const {
  if (self_.empty()) return Fail(transcoding::kErrNotStarted);
  storage::Root root = TRY(storage::OpenRoot(folder));
  Result<storage::File> f = root.Open(name);
  (void)root.Close();
  if (!f) return Fail(transcoding::Unopened(f.error()));
  Command cmd;
  cmd.path = self_;
  cmd.args = {self_, std::string(kChildArg), std::to_string(width)};
  // The first extra file is the descriptor 3 that ReadInput reads. f lives until Run returns, so
  // the descriptor is still open when the child starts.
  cmd.extra_files = {f->Fd()};
  cmd.env = std::vector<std::string>{};
  cmd.own_process_group = cmd.kill_with_parent = true;
  // Never the media service, which runs only FFmpeg and ffprobe.
  mediaexec::Confine(cmd, false, -1, /*here=*/true);
  auto [bounded, cancel] = WithTimeout(ctx, kBound);
  Result<Collected> run = Collect(bounded, std::move(cmd), kMaxOutput);
  cancel();
  if (!run) {
    if (ctx.Done()) return Fail(ctx.Err());
    // A picture that keeps the decoder busy past the bound is judged like an engine's.
    if (bounded.Done()) return Fail(Errorf("%w: heif: timed out after 30s", transcoding::kErrUnreadable));
    return Fail(Errorf("%w: heif: %v", transcoding::kErrNotStarted, run.error()));
  }
  if (run->over) return Fail(Errorf("%w: heif: output over 8 MiB", transcoding::kErrUnreadable));
  if (run->status.Success()) return std::move(run->out);
  if (run->status.code == kUnreadable) return Fail(Errorf("%w: heif: the picture cannot be read", transcoding::kErrUnreadable));
  // Asked only after success and kUnreadable, so a finished answer stands even if the caller has
  // given up meanwhile.
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(Errorf("%w: heif: exit status %d, signal %d", transcoding::kErrNotStarted, run->status.code,
                     run->status.signal));
}

Result<std::pair<int64_t, int64_t>> Runner::Size(const Context& ctx, const std::string& folder,
                                                 const std::string& name) const {
  Result<std::string> out = Run(ctx, folder, name, 0);
  if (!out) {
    // FinishPhoto deletes an upload on mediaanalysis::kErrUnreadable. A file that merely could not
    // be opened must therefore become kErrEngineFailed, which keeps the upload.
    if (Is(out.error(), transcoding::kErrUnreadable) && !transcoding::IsUnopened(out.error())) {
      return Fail(Errorf("%w: %v", mediaanalysis::kErrUnreadable, out.error()));
    }
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Errorf("%w: %v", mediaanalysis::kErrEngineFailed, out.error()));
  }
  long long w = 0, h = 0;
  if (std::sscanf(out->c_str(), "%lld %lld", &w, &h) != 2 || w <= 0 || h <= 0) {
    return Fail(Errorf("%w: heif: unexpected answer", mediaanalysis::kErrUnreadable));
  }
  return std::make_pair(static_cast<int64_t>(w), static_cast<int64_t>(h));
}

Result<std::string> Runner::Thumbnail(const Context& ctx, const std::string& folder, const std::string& name,
                                      int width) const {
  // Width 0 would make the child answer the size as text where the caller expects a JPEG.
  if (width < 1) return Fail(Errorf("%w: heif: width below 1", transcoding::kErrUnreadable));
  return Run(ctx, folder, name, width);
}

}  // namespace quillmere::privatespace::heif
