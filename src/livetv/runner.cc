/*
 * Turns a live address into HLS files by running FFmpeg as a child process, and finds out which
 * H.264 encoder the machine can really use. An http(s) source is fetched by the server and piped
 * to FFmpeg, which copies its video; an rtsp source is opened by FFmpeg itself and re-encoded. The
 * name returned by detection is the one the argument builder later takes apart. Threads around
 * each child drain its errors, feed its input and await its end; the waiting one joins the others,
 * settles the final error and only then signals completion.
 */
#include "livetv/runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/url.h"

namespace quillmere::livetv {

namespace {

// Applies to each probe separately, so a driver that hangs counts as a failure and the next
// encoder is tried.
constexpr Duration kProbeLimit = seconds(10);
constexpr Duration kKillAfter = seconds(5);
constexpr size_t kStderrTail = 4096;
constexpr std::string_view kTestPicture = "color=black:s=640x360:r=25";

// The demuxers FFmpeg may use on a piped input.
constexpr std::string_view kPipeFormats =
    "matroska,mov,avi,mpegts,mpegtsraw,mpeg,mpegvideo,asf,flv,ogg,nut,mxf,dv,rm,ivf,obu,av1,h264,hevc,vvc,m4v,vc1,"
    "mp3,flac,wav,w64,aac,ac3,eac3,dts,dtshd,truehd,mlp,aiff,ape,wv,dsf,tta,mpc,mpc8,amr,amrnb,amrwb,au,caf,xwma,"
    "opus,image2,jpeg_pipe,png_pipe,webp_pipe,bmp_pipe,gif,gif_pipe,tiff_pipe,srt,ass,webvtt,microdvd,subviewer,"
    "subviewer1,sami,mpl2,pjs,realtext,stl,jacosub,vplayer,lrc,sup,scc";

// Encodes five frames, 0.2 s at 25 frames per second, and throws the result away. Success shows
// that the encoder opens on this hardware, which its mere presence in the FFmpeg build would not.
bool Probe(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = ffmpeg;
  cmd.args = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.insert(cmd.args.end(), {"-frames:v", "5", "-f", "null", "-"});
  auto [pctx, cancel] = WithTimeout(ctx, kProbeLimit);
  Result<Collected> got = Collect(pctx, std::move(cmd), 1 << 16);
  cancel();
  return got && got->status.Success();
}

// Without /dev/dri the error code is set and the loop has nothing to visit, giving an empty list.
// Directory order is unspecified; sorting makes detection try renderD128 before renderD129 each
// time.
std::vector<std::string> RenderDevices() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("renderD")) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A signal is reported first, because a killed process has no exit code of its own.
Error ExitError(const ExitStatus& st) {
  if (st.signal != 0) return Errorf("signal: killed by signal %d", st.signal);
  return Errorf("exit status %d", st.code);
}

// A write may take only part of the data: if 4 of 10 bytes go through, the loop continues with the
// other 6. The pipe is blocking, so a slow FFmpeg holds the feeder back here.
Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Two contexts run in opposite directions: ctx_ carries the request to stop towards the child,
// done_ tells the outside that the child has ended.
class FFmpegProcess final : public StreamProcess {
 public:
  FFmpegProcess() {
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    auto [done, close_done] = WithCancel(Context());
    done_ = done;
    close_done_ = close_done;
  }
  ~FFmpegProcess() override {
    Stop();
    if (waiter_.joinable()) waiter_.join();
  }
  Context Done() const override { return done_; }
  // Waiting on done_ first is what allows err_ to be read without a lock: the waiter writes it
  // before closing done_ and not afterwards.
  Error Err() override {
    done_.Wait();
    return err_;
  }
  void Stop() override {
    cancel_();
    done_.Wait();
  }

  Context ctx_;
  CancelFunc cancel_;
  Context done_;
  CancelFunc close_done_;
  Error err_;
  std::thread waiter_;
};

}  // namespace

void RingBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  // Only the newest max_ bytes stay. With a maximum of 4096, 4000 bytes held and 200 added, the
  // oldest 104 are dropped.
  if (buf_.size() > max_) buf_ = buf_.substr(buf_.size() - max_);
}

std::string RingBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

// Tries hardware encoders in a fixed order and takes the first that works; libx264 is the fallback
// and is not probed. A VAAPI result carries its device, as in "h264_vaapi:/dev/dri/renderD128",
// for EncodeArgs to split again.
std::string DetectEncoder(const Context& ctx, const std::string& ffmpeg) {
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", std::string(kTestPicture)};
  // FFmpeg applies options to the file that follows them, so device options go ahead of the test
  // picture and encoder options after it.
  auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), picture.begin(), picture.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  if (Probe(ctx, ffmpeg, with({}, {"-c:v", "h264_nvenc"}))) return "h264_nvenc";
  for (const std::string& dev : RenderDevices()) {
    if (Probe(ctx, ffmpeg,
              with({"-init_hw_device", "vaapi=va:" + dev, "-filter_hw_device", "va"},
                   {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi"})))
      return "h264_vaapi:" + dev;
  }
  if (Probe(ctx, ffmpeg, with({}, {"-vf", "format=nv12", "-c:v", "h264_v4l2m2m"}))) return "h264_v4l2m2m";
  for (const char* enc : {"h264_qsv", "h264_amf"}) {
    if (Probe(ctx, ffmpeg, with({}, {"-c:v", enc}))) return enc;
  }
  return "libx264";
}

// The first list goes before the input and sets up decoding, the second goes after it and sets up
// encoding. An unknown name ends in the libx264 settings.
std::pair<std::vector<std::string>, std::vector<std::string>> EncodeArgs(std::string_view encoder) {
  if (encoder.starts_with("h264_vaapi:")) {
    const std::string dev(encoder.substr(std::string_view("h264_vaapi:").size()));
    // Decoded frames stay in the device's memory, which is why the filter is the VAAPI
    // deinterlacer and no upload step is needed, unlike in the probe.
    return {{"-init_hw_device", "vaapi=va:" + dev, "-hwaccel", "vaapi", "-hwaccel_device", "va",
             "-hwaccel_output_format", "vaapi"},
            {"-vf", "deinterlace_vaapi=rate=frame:auto=1", "-g", "50", "-c:v", "h264_vaapi", "-rc_mode", "VBR",
             "-b:v", "6M", "-maxrate", "10M", "-bufsize", "20M"}};
  }
  if (encoder == "h264_v4l2m2m") {
    // The input is decoded by an H.264 decoder too, so this path expects H.264 video. The scaling
    // makes pixels square and the width even: 720 wide at 12:11 is 785.45, which becomes 784.
    // dump_extra repeats the codec headers at keyframes so that a player can join at any of them.
    return {{"-c:v", "h264_v4l2m2m", "-num_capture_buffers", "16"},
            {"-vf", "bwdif=mode=send_frame:deint=interlaced,scale_g2d=w=trunc(iw*sar/2)*2:h=ih:format=nv12,setsar=1",
             "-g", "50", "-c:v", "h264_v4l2m2m", "-num_capture_buffers", "16", "-b:v", "8M", "-maxrate", "8M",
             "-bufsize", "16M", "-bsf:v", "dump_extra=freq=keyframe"}};
  }
  if (encoder == "h264_qsv" || encoder == "h264_amf") {
    return {{},
            {"-vf", "bwdif=mode=send_frame:deint=interlaced", "-pix_fmt", "yuv420p", "-g", "50", "-c:v",
             std::string(encoder), "-b:v", "6M", "-maxrate", "10M", "-bufsize", "20M"}};
  }
  if (encoder == "h264_nvenc") {
    // A bitrate of 0 leaves the rate to the quality target, with maxrate as the ceiling.
    return {{},
            {"-vf", "bwdif=mode=send_frame:deint=interlaced", "-pix_fmt", "yuv420p", "-g", "50", "-c:v", "h264_nvenc",
             "-preset", "p4", "-tune", "ll", "-rc", "vbr", "-cq", "23", "-b:v", "0", "-maxrate", "10M", "-bufsize",
             "20M", "-forced-idr", "1"}};
  }
  // No keyframe is added at scene cuts, so they fall every 50 frames: at 25 frames per second that
  // is 2 s, the segment length asked for in FFmpegArgs.
  return {{},
          {"-vf", "bwdif=mode=send_frame:deint=interlaced", "-pix_fmt", "yuv420p", "-g", "50", "-c:v", "libx264",
           "-preset", "veryfast", "-tune", "zerolatency", "-crf", "23", "-maxrate", "8M", "-bufsize", "16M",
           "-sc_threshold", "0"}};
}

Result<std::vector<std::string>> FFmpegArgs(const StreamSpec& spec) {
  const Error invalid = Error::New("livetv: invalid input URL");
  // FFmpeg would take an argument with a leading dash for an option.
  if (spec.input_url.starts_with("-")) return Fail(invalid);
  Result<Url> u = ParseURL(spec.input_url);
  if (!u) return Fail(invalid);
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  std::vector<std::string> video;
  if (u->scheme == "http" || u->scheme == "https") {
    // Only the pipe protocol is allowed, so whatever the stream contains cannot make FFmpeg open
    // another address or a local file.
    args.insert(args.end(), {"-fflags", "+genpts+discardcorrupt", "-protocol_whitelist", "pipe", "-format_whitelist",
                             std::string(kPipeFormats), "-i", "pipe:0"});
    video = {"-c:v", "copy"};
  } else if (u->scheme == "rtsp") {
    auto [before, after] = EncodeArgs(spec.encoder);
    // These options and the encoder's first list have to stand before -i to affect the input.
    args.insert(args.end(), {"-protocol_whitelist", "rtsp,rtp,udp,tcp", "-buffer_size", "4M"});
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), {"-fflags", "+genpts+discardcorrupt", "-i", spec.input_url});
    video = std::move(after);
  } else {
    return Fail(Error::New("livetv: input must be rtsp, http or https"));
  }
  // The question marks make both tracks optional, so a radio channel without video still starts.
  args.insert(args.end(), {"-map", "0:v:0?", "-map", "0:a:0?"});
  args.insert(args.end(), video.begin(), video.end());
  // Ninety segments of about 2 s give a window of some three minutes, and older files are deleted.
  // Copied video can only be split at its own keyframes, so its segments may last longer. The file
  // names are relative and land in the child's working directory.
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2", "-f", "hls", "-hls_time", "2", "-hls_list_size",
                           "90", "-hls_flags", "delete_segments+independent_segments+omit_endlist",
                           "-hls_segment_filename", "seg%d.ts", "index.m3u8"});
  return args;
}

FFmpegRunner::FFmpegRunner(std::string path, std::string encoder, std::string app_version, FeedLimits limits)
    : path_(std::move(path)), encoder_(std::move(encoder)), app_version_(std::move(app_version)),
      limits_(std::move(limits)) {}

Result<std::shared_ptr<StreamProcess>> FFmpegRunner::Start(const Context& ctx, const StreamSpec& in) {
  if (path_.empty() || path_[0] != '/') return Fail(kErrUnavailable);
  StreamSpec spec = in;
  // The runner's encoder replaces whatever the caller put in the spec, and must be set before the
  // arguments are built.
  spec.encoder = encoder_;
  // An rtsp address of the box by its well-known name goes to the box's own address when
  // the gateway answers as one; other inputs pass unchanged.
  spec.input_url = freebox::LocalBoxInput(ctx, spec.input_url, find_box_);
  std::vector<std::string> args = TRY(FFmpegArgs(spec));
  // Dereferencing is fine here: FFmpegArgs has already parsed this same address and returned early
  // if it could not.
  const bool rtsp = ParseURL(spec.input_url)->scheme == "rtsp";

  auto proc = std::make_shared<FFmpegProcess>();
  // -1 marks a descriptor that was never opened; for rtsp the input pair stays that way.
  int in_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (!rtsp && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    proc->cancel_();
    return Fail(Errorf("livetv: pipe: %w", Error::Errno(errno)));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Error e = Error::Errno(errno);
    close_all();
    proc->cancel_();
    return Fail(Errorf("livetv: pipe: %w", e));
  }
  Command cmd;
  cmd.path = path_;
  cmd.args = {path_};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = spec.dir;
  cmd.env = std::vector<std::string>{};
  cmd.stdin_fd = rtsp ? Command::kDevNull : in_pipe[0];
  cmd.stderr_fd = err_pipe[1];
  Service::SetProcAttr(cmd, rtsp);
  // The qualification is needed: inside this method a plain Start would name the member function.
  Result<Process> started = quillmere::Start(cmd);
  if (!started) {
    close_all();
    proc->cancel_();
    return Fail(Errorf("livetv: start ffmpeg: %w", started.error()));
  }
  // The child now has its own copies of its pipe ends, so the server closes its own. Kept open,
  // the error pipe would never reach its end for the drain, and writes to a dead FFmpeg would not
  // fail with EPIPE.
  Process child = *started;
  ::close(err_pipe[1]);
  if (!rtsp) ::close(in_pipe[0]);

  // Standard error, kept for the process's error.
  auto tail = std::make_shared<RingBuffer>(kStderrTail);
  // Reading goes on to the end even though only the tail is kept, because a full pipe would block
  // FFmpeg. The thread owns the descriptor and closes it.
  std::thread drain([fd = err_pipe[0], tail] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      tail->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  });

  // The source, fetched inside the server and written into FFmpeg's input.
  auto feed_err = std::make_shared<Error>();
  std::thread feeder;
  if (!rtsp) {
    Feeder f(StreamHTTPClient(spec.allow_local, app_version_), limits_);
    // The thread owns the write end; closing it is how FFmpeg learns that the source is over.
    // feed_err needs no lock, as the waiter reads it only after joining this thread.
    feeder = std::thread([f = std::move(f), ctx = proc->ctx_, url = spec.input_url, fd = in_pipe[1], feed_err] {
      // A write into a pipe FFmpeg closed answers EPIPE here instead of a SIGPIPE that would
      // end the server; a signal left pending goes with this thread.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      Status st = f.Run(ctx, url, [fd](std::string_view data) { return WriteAllFd(fd, data); });
      ::close(fd);
      if (!st) *feed_err = st.error();
    });
  }

  // Stopping: SIGTERM to the process group, SIGKILL 5 s later if it is still there.
  FFmpegProcess* p = proc.get();
  // Holds a plain pointer, since a shared one would make the process own itself through its
  // thread. It stays valid because the destructor joins the waiter.
  proc->waiter_ = std::thread([p, child, drain = std::move(drain), feeder = std::move(feeder), feed_err,
                               tail]() mutable {
    Timer kill;
    DoneRegistration reg = p->ctx_.OnDone([&child, &kill] {
      (void)child.SignalGroup(SIGTERM);
      kill = AfterFunc(kKillAfter, [child]() mutable { (void)child.SignalGroup(SIGKILL); });
    });
    Result<ExitStatus> st = child.WaitKillingGroup();
    // The registration goes before the timer: the other way round, a stop arriving in between
    // could still arm the kill.
    reg.Stop();
    kill.Stop();
    // Has to be read before the cancel below, after which every ending would look like a requested
    // stop.
    const bool stopped = p->ctx_.Done();
    // When FFmpeg ends by itself the feeder may still be fetching; cancelling makes it return so
    // that the join can finish.
    p->cancel_();
    if (feeder.joinable()) feeder.join();
    drain.join();
    // A requested stop leaves no error. Otherwise a failed wait or a bad exit comes first, and the
    // feed error counts only when FFmpeg ended well. A closed pipe or a cancellation there merely
    // follows from FFmpeg's own end.
    if (!stopped) {
      if (!st) {
        p->err_ = Errorf("ffmpeg: %w", st.error());
      } else if (!st->Success()) {
        p->err_ = Errorf("ffmpeg: %w: %s", ExitError(*st), strings::TrimSpace(tail->String()));
      } else if (*feed_err && !As<PipeError>(*feed_err) && !Is(*feed_err, kCanceled)) {
        p->err_ = *feed_err;
      }
    }
    // Comes last, since it releases those waiting in Err and Stop.
    p->close_done_();
  });
  return std::static_pointer_cast<StreamProcess>(proc);
}

}  // namespace quillmere::livetv
