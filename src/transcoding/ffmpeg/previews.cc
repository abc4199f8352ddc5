// Seek-bar preview sheets: one engine run over a video writes JPEG grids of small pictures
// taken at a fixed interval into a work folder.
#include "base/format.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/ffmpeg/oneshot.h"

namespace quillmere::ffmpeg {

namespace {

// Hable in linear light at 100 nits, to BT.709 limited-range 4:2:0; the scale follows.
constexpr std::string_view kPreviewTone =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,format=gbrp16le,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,";

}  // namespace

// An interval of 10000 ms with 160x90 tiles in a 10x10 grid gives
// "fps=1000/10000,scale=160:90,tile=10x10": one picture every 10 s, 100 to a sheet. The tone
// stage, when asked for, comes before scaling and brings its own trailing comma.
std::string PreviewFilter(const transcoding::PreviewLayout& l, bool tone) {
  return Sprintf("fps=1000/%d,%sscale=%d:%d,tile=%dx%d", l.interval_ms, tone ? std::string(kPreviewTone) : "",
                 l.tile_width, l.tile_height, l.columns, l.rows);
}

// Rounds up to whole sheets and adds a spare: 250 frames on grids of 100 give 349 / 100 + 1 = 4.
// With no frame count or an empty grid the ceiling of 500 is used.
int PreviewSheetsAsked(const transcoding::PreviewLayout& l) {
  const int64_t g = int64_t{l.columns} * l.rows;
  if (l.frames < 1 || g < 1) return 500;
  return static_cast<int>(std::min<int64_t>((l.frames + g - 1) / g + 1, 500));
}

namespace {

// One attempt, with or without the tone stage. Only key frames are decoded, which keeps a pass
// over a whole video cheap. No time limit is set here; the run lasts until the engine ends or the
// caller's context does.
Status PreviewRun(const Context& ctx, const std::string& engine, const transcoding::PreviewSource& src,
                  const transcoding::PreviewLayout& layout, const std::string& folder, bool tone) {
  auto [run_ctx, cancel] = WithCancel(ctx);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  Result<Input> in = detail::OneShotCommand(
      engine, src.root, src.rel_path,
      {"-nostdin", "-hide_banner", "-loglevel", "error", "-max_alloc", "2147483648", "-threads", "2", "-skip_frame",
       "nokey"},
      {"-map", "0:" + std::to_string(src.video_index), "-an", "-sn", "-dn", "-vf", PreviewFilter(layout, tone),
       "-threads", "2", "-fps_mode", "vfr", "-q:v", "6", "-frames:v", std::to_string(PreviewSheetsAsked(layout)),
       "-f", "image2", "sheet%03d.jpg"},
      folder);
  if (!in) return Fail(in.error());
  Tail tail;
  // No sink is needed, because the sheets are written as files in the working folder.
  detail::Ended ended = TRY(detail::RunOneShot(run_ctx, std::move(in->cmd), nullptr, tail));
  if (ended.Success()) return Ok();
  // A run the caller stopped answers the caller's reason, not the engine failure that followed
  // from it.
  if (Error e = ctx.Err(); e) return Fail(e);
  return Fail(MakeFailure(ended.status, ended.wait_error, &ended.args, tail, false));
}

}  // namespace

Status Engine::GeneratePreviews(const Context& ctx, const transcoding::PreviewSource& src,
                                const transcoding::PreviewLayout& layout, const std::string& folder) const {
  if (path.empty()) return Fail(transcoding::kErrNotStarted);
  // Refused before the engine starts, since these values go straight into the filter text; the
  // product is taken in 64 bits so that it cannot overflow.
  if (int64_t{layout.columns} * layout.rows < 1 || layout.tile_width < 1 || layout.tile_height < 1 ||
      layout.interval_ms < 1) {
    return Fail(Errorf("%w: a preview layout needs tiles and an interval", transcoding::kErrConversionFailed));
  }
  Status first = PreviewRun(ctx, path, src, layout, folder, src.tone_map);
  // An HDR picture the tone stage cannot take still gives previews, with washed-out colours.
  if (!first && src.tone_map && !ctx.Done()) return PreviewRun(ctx, path, src, layout, folder, false);
  // Reached on success, when no tone stage was asked for, or when the caller has already stopped,
  // in which case a second run would be pointless.
  return first;
}

}  // namespace quillmere::ffmpeg
