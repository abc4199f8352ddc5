// Extraction of embedded text subtitle streams as WebVTT, for the subtitle cache.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "base/format.h"
#include "base/timer.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {

namespace {

// Output options of one stream: WebVTT without metadata or chapters, every cue written out
// at once (the partial text stays readable), at most 32 MiB.
void SubtitleArgs(std::vector<std::string>& out, int stream, const std::string& name) {
  // These options apply to the next output only, so each call appends one complete group ending in
  // its file name. Calling it again adds another output to the same engine run.
  out.insert(out.end(), {"-map", "0:" + std::to_string(stream), "-c:s", "webvtt", "-map_metadata", "-1",
                         "-map_chapters", "-1", "-flush_packets", "1", "-fs", "33554432", "-y", "-f", "webvtt", name});
}

// Runs one engine over the source with these outputs, in folder.
Status Extract(const Context& parent, const std::string& engine, const transcoding::SubtitleSource& src,
               const std::string& folder, const std::vector<std::string>& outputs) {
  auto [ctx, cancel] = WithCancel(parent);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_run{cancel};
  // Only the source's place is filled in, since MakeCommand needs no encode settings to map
  // subtitle streams.
  transcoding::Spec spec;
  spec.root = src.root;
  spec.rel_path = src.rel_path;
  Result<Input> in = MakeCommand(ctx, engine, {"-nostdin", "-hide_banner", "-loglevel", "error"}, spec, outputs);
  if (!in) return Fail(Errorf("%w: %v", transcoding::kErrUnreadable, in.error()));
  int errp[2];
  // Both ends close on exec, so another process started meanwhile cannot inherit the write end and
  // hold back the end of file that the read loop waits for.
  if (::pipe2(errp, O_CLOEXEC) != 0) return Fail(Errorf("%w: %v", transcoding::kErrConversionFailed, Error::Errno(errno)));
  in->cmd.dir = folder;
  in->cmd.env = EngineEnvironment();
  in->cmd.stderr_fd = errp[1];
  SetProcessOptions(in->cmd);
  std::vector<std::string> args = in->cmd.args;
  Result<Process> proc = Start(in->cmd);
  ::close(errp[1]);
  (void)in->file.Close();
  // Nothing ran, so the failure carries no exit status and an empty tail.
  if (!proc) {
    ::close(errp[0]);
    return Fail(MakeFailure(std::nullopt, proc.error(), &args, Tail(), false));
  }
  // The end of the context asks the engine to finish, and kills it 3 s later.
  std::mutex kill_mu;
  // Guarded by kill_mu. Once it is set, a late cancellation no longer arms a timer that would
  // signal a process group already gone.
  bool ended = false;
  Timer kill;
  auto reg = ctx.OnDone([&] {
    (void)proc->Signal(SIGTERM);
    std::lock_guard g(kill_mu);
    if (ended) return;
    kill = AfterFunc(seconds(3), [p = *proc]() mutable { (void)p.SignalGroup(SIGKILL); });
  });
  Tail tail;
  char buf[4096];
  for (;;) {
    // Reading to the end of file before Wait keeps the engine from blocking on a full pipe.
    ssize_t n = ::read(errp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(errp[0]);
  Result<ExitStatus> st = proc->Wait();
  {
    // Under the lock, either the callback has already armed the timer and Stop cancels it, or the
    // callback comes later, sees ended and returns.
    std::lock_guard g(kill_mu);
    ended = true;
    kill.Stop();
  }
  // A finished run counts as success even when the context ended in the meantime.
  if (st && st->Success()) return Ok();
  if (ctx.Done()) return Fail(parent.Done() ? parent.Err() : ctx.Err());
  return Fail(MakeFailure(st ? std::optional<ExitStatus>(*st) : std::nullopt, st ? Error() : st.error(), &args, tail,
                          false));
}

}  // namespace

Status Engine::ExtractSubtitle(const Context& ctx, const transcoding::SubtitleSource& src, const std::string& folder,
                               const std::string& name) const {
  if (path.empty()) return Fail(transcoding::kErrNotStarted);
  std::vector<std::string> outputs;
  SubtitleArgs(outputs, src.stream, name);
  return Extract(ctx, path, src, folder, outputs);
}

Status Engine::ExtractSubtitles(const Context& ctx, const transcoding::SubtitleSource& src,
                                const std::vector<int>& streams, const std::string& folder,
                                const std::vector<std::string>& names) const {
  // Each stream is paired with the name at the same index, so unequal lengths are refused before
  // anything starts.
  if (path.empty() || streams.empty() || streams.size() != names.size()) return Fail(transcoding::kErrNotStarted);
  std::vector<std::string> outputs;
  for (size_t i = 0; i < streams.size(); ++i) SubtitleArgs(outputs, streams[i], names[i]);
  // One run writes all the outputs, so the source is read once however many streams are asked for.
  return Extract(ctx, path, src, folder, outputs);
}

}  // namespace quillmere::ffmpeg
