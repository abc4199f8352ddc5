// Pictures answered in memory: a thumbnail of a file's first picture, and a music file's
// embedded cover copied as it is.
#include "base/format.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/ffmpeg/oneshot.h"

namespace quillmere::ffmpeg {

namespace {

constexpr size_t kThumbnailMax = 8388608;  // 8 MiB
constexpr size_t kCoverMax = 16777216;     // 16 MiB
constexpr Duration kThumbnailLimit = seconds(30);

// One picture job: every engine failure means the picture cannot be read; a run the
// caller stopped answers the caller's reason instead.
Result<std::string> Picture(const Context& ctx, const std::string& engine, const std::string& root,
                            const std::string& rel, const std::vector<std::string>& before,
                            const std::vector<std::string>& after, size_t limit, std::string_view too_large) {
  Input in = TRY(detail::OneShotCommand(engine, root, rel, before, after));
  detail::Limited out(limit);
  Tail tail;
  detail::Ended ended =
      TRY(detail::RunOneShot(ctx, std::move(in.cmd), [&](std::string_view b) { return out.Write(b); }, tail));
  if (!ended.Success()) {
    if (Error e = ctx.Err(); e) return Fail(e);
    return Fail(MakeFailure(ended.status, ended.wait_error, &ended.args, tail, true));
  }
  if (!out.Within()) return Fail(Errorf("%w: %s", transcoding::kErrUnreadable, std::string(too_large)));
  return std::move(out.Bytes());
}

}  // namespace

Result<std::string> Engine::Thumbnail(const Context& ctx, const std::string& root, const std::string& rel,
                                      int width) const {
  if (path.empty() || width < 1) return Fail(transcoding::kErrNotStarted);
  auto [run_ctx, cancel] = WithTimeout(ctx, kThumbnailLimit);
  Result<std::string> r = Picture(
      run_ctx, path, root, rel,
      {"-nostdin", "-hide_banner", "-loglevel", "error", "-max_alloc", "2147483648", "-threads", "2"},
      {"-map", "0:v:0", "-an", "-sn", "-dn", "-frames:v", "1", "-vf",
       "scale='min(" + std::to_string(width) + ",iw)':-2:flags=lanczos,format=yuvj420p", "-map_metadata", "-1",
       "-map_chapters", "-1", "-c:v", "mjpeg", "-q:v", "4", "-f", "image2pipe", "pipe:1"},
      kThumbnailMax, "thumbnail too large");
  cancel();
  // Past its own time limit the picture counts as unreadable, like any engine failure.
  if (!r && !ctx.Done() && Is(r.error(), kDeadlineExceeded)) {
    return Fail(Errorf("%w: %v", transcoding::kErrUnreadable, r.error()));
  }
  return r;
}

Result<std::string> Engine::ExtractCover(const Context& ctx, const std::string& root, const std::string& rel,
                                         int stream) const {
  if (path.empty()) return Fail(transcoding::kErrNotStarted);
  auto [run_ctx, cancel] = WithCancel(ctx);
  Result<std::string> r = Picture(run_ctx, path, root, rel, {"-nostdin", "-hide_banner", "-loglevel", "error"},
                                  {"-map", "0:" + std::to_string(stream), "-an", "-sn", "-dn", "-c", "copy",
                                   "-frames:v", "1", "-f", "image2pipe", "-"},
                                  kCoverMax, "picture too large");
  cancel();
  return r;
}

}  // namespace quillmere::ffmpeg
