#include "mediaanalysis/ffprobe/ffprobe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaexec/mediaexec.h"
#include "storage/root.h"

namespace quillmere::mediaanalysis::ffprobe {

namespace {

// How long the output of a killed child is still awaited.
constexpr Duration kDrain = seconds(2);

// Exit statuses that are never ffprobe's own: the launcher could not enter its sandbox
// (78), the media service could not be used (125).
constexpr int kSandboxRefused = 78;
constexpr int kServiceUnusable = 125;

// Appends at most max bytes; the rest is dropped and remembered. A child never blocks or
// fails on its output: the caller decides from truncated.
struct LimitedBuffer {
  size_t max = 0;
  std::string b;
  bool truncated = false;

  void Write(std::string_view p) {
    if (p.empty()) return;
    size_t room = max - std::min(max, b.size());
    if (p.size() > room) truncated = true;
    b.append(p.substr(0, room));
  }
};

// What one run gave.
struct Ran {
  LimitedBuffer out, err;
  ExitStatus status;
  Error start_error;  // the child could not be started
};

// Runs cmd with both streams read into their buffers. When ctx ends, the child's process
// group is killed and its output awaited at most kDrain more.
Ran RunChild(const Context& ctx, Command cmd, size_t out_max, size_t err_max) {
  Ran r;
  r.out.max = out_max;
  r.err.max = err_max;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    r.start_error = Error::Errno(errno);
    for (int fd : {out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
    return r;
  }
  cmd.stdout_fd = out[1];
  cmd.stderr_fd = err[1];
  quillmere::Result<Process> child = ctx.Done() ? quillmere::Result<Process>(Fail(ctx.Err())) : Start(cmd);
  close(out[1]);
  close(err[1]);
  if (!child) {
    close(out[0]);
    close(err[0]);
    r.start_error = child.error();
    return r;
  }
  std::atomic<bool> killed{false};
  {
    auto stop = ctx.OnDone([&] {
      killed = true;
      if (!child->SignalGroup(SIGKILL)) (void)child->Signal(SIGKILL);
    });
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::optional<Time> drain_until;
    char buf[65536];
    while (p[0].fd >= 0 || p[1].fd >= 0) {
      int wait = -1;
      if (killed) {
        if (!drain_until) drain_until = Now() + kDrain;
        wait = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - Now()).count()));
        if (wait == 0) break;
      } else {
        wait = 250;  // looks at the context again now and then
      }
      int n = poll(p, 2, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        ssize_t got = read(p[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          close(p[i].fd);
          p[i].fd = -1;
          continue;
        }
        (i == 0 ? r.out : r.err).Write(std::string_view(buf, static_cast<size_t>(got)));
      }
    }
    for (const pollfd& q : p) {
      if (q.fd >= 0) close(q.fd);
    }
    quillmere::Result<ExitStatus> st = child->Wait();
    if (st) r.status = *st;
  }
  return r;
}

// Whether a failed run says that the engine could not be run at all this time rather than
// anything about the file: a launcher that could not enter its sandbox, a media service
// that could not be used, refused the run or was busy.
bool AttemptFailed(const Ran& r) {
  if (!r.status.Exited()) return false;
  if (r.status.code == kSandboxRefused || r.status.code == kServiceUnusable) return true;
  return r.status.code == 1 && detail::FirstLine(r.err.b).starts_with("media service: ");
}

// The engine to start: a bare program name is looked up in the search path at each probe.
quillmere::Result<std::string> Program(const std::string& path) {
  if (path.empty()) return Fail(kErrUnavailable);
  if (path.find('/') != std::string::npos) return path;
  std::string found = LookPath(path);
  if (found.empty()) return Fail(kErrUnavailable);
  return found;
}

// A confined engine command on the file rel of root, handed over as descriptor 3; the
// file is the caller's to close once the child has ended.
struct Prepared {
  Command cmd;
  storage::File file;
};
quillmere::Result<Prepared> Prepare(const std::string& program, const storage::Root& root, std::string_view rel,
                                    const std::vector<std::string>& args) {
  quillmere::Result<storage::File> file = root.Open(rel);
  if (!file) return Fail(Errorf("ffprobe: open %s: %w", std::string(rel), file.error()));
  Prepared p;
  p.cmd.path = program;
  p.cmd.args = {program};
  p.cmd.args.insert(p.cmd.args.end(), args.begin(), args.end());
  std::vector<std::string> input = mediaexec::InputArgs(program);
  p.cmd.args.insert(p.cmd.args.end(), input.begin(), input.end());
  p.cmd.extra_files = {file->Fd()};
  p.cmd.env = std::vector<std::string>{};
  p.cmd.own_process_group = true;
  p.cmd.kill_with_parent = true;
  mediaexec::Confine(p.cmd);
  p.file = std::move(*file);
  return p;
}

// What a run that could not start, or that the engine could not make, means.
Error EngineFailed(const Ran& r) {
  if (!r.start_error.IsNone()) return Errorf("%w: ffprobe: %w", kErrEngineFailed, r.start_error);
  std::string first = detail::FirstLine(r.err.b);
  if (first.empty()) first = Sprintf("exit status %d", r.status.code);
  return Errorf("%w: %s", kErrEngineFailed, first);
}

// The detail run of one stream: its first frame, its extra data, or both.
quillmere::Result<std::optional<std::string>> Detail(const Context& ctx, const std::string& program,
                                                     const storage::Root& root, std::string_view rel,
                                                     const Stream& s, bool first_frame, bool wpp) {
  std::vector<std::string> args = {"-hide_banner", "-v", "error", "-print_format", "json", "-select_streams",
                                   std::to_string(s.index)};
  if (first_frame) args.insert(args.end(), {"-read_intervals", "%+#1"});
  std::vector<std::string> entries;
  if (wpp) entries.push_back("stream=extradata");
  if (first_frame) {
    entries.push_back(
        "frame=color_primaries,color_transfer,color_space:frame_side_data=side_data_type,max_content,max_luminance");
  }
  args.insert(args.end(), {"-show_entries", strings::Join(entries, ":")});
  if (wpp) args.push_back("-show_data");
  Prepared p = TRY(Prepare(program, root, rel, args));
  auto [run_ctx, cancel] = WithTimeout(ctx, kDetailTimeout);
  // The error output is only looked at to tell a run the engine could not make.
  Ran r = RunChild(run_ctx, std::move(p.cmd), kMaxDetail, kMaxErrors);
  const bool ended = run_ctx.Done();  // its own limit, the probe's, or the caller's
  cancel();
  (void)p.file.Close();
  if (ended) return std::optional<std::string>();
  if (!r.start_error.IsNone() || AttemptFailed(r)) return Fail(EngineFailed(r));
  if (!r.status.Success() || r.out.truncated) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.out.b));
}

}  // namespace

Prober::Prober(std::string path, std::string engine, Duration timeout)
    : path_(std::move(path)), engine_(std::move(engine)), timeout_(timeout) {}

std::shared_ptr<Prober> New(const Context& ctx, const std::string& path, Duration timeout) {
  std::string engine;
  if (!path.empty()) {
    // Direct, with the server's environment: the version decides whether analysis runs.
    Command cmd;
    cmd.path = path.find('/') == std::string::npos ? LookPath(path) : path;
    cmd.args = {path, "-hide_banner", "-version"};
    if (!cmd.path.empty()) {
      if (quillmere::Result<std::string> out = Output(ctx, std::move(cmd)); out) {
        std::string version = detail::VersionOf(out->substr(0, out->find('\n')));
        if (!version.empty()) engine = "ffprobe " + version;
      }
    }
  }
  return std::make_shared<Prober>(path, std::move(engine), timeout);
}

quillmere::Result<Analysis> Prober::Probe(const Context& ctx, const storage::Root& root, std::string_view rel) {
  std::string program = TRY(Program(path_));
  auto [probe_ctx, cancel] = WithTimeout(ctx, timeout_);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } end{cancel};

  Prepared p = TRY(Prepare(program, root, rel,
                           {"-hide_banner", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                            "-show_chapters"}));
  Ran r = RunChild(probe_ctx, std::move(p.cmd), kMaxOutput, kMaxErrors);
  (void)p.file.Close();

  if (!ctx.Done() && probe_ctx.Done()) {
    return Fail(Errorf("ffprobe: timed out after %s", FormatDuration(timeout_)));
  }
  if (ctx.Done()) return Fail(ctx.Err());
  if (!r.start_error.IsNone()) {
    // The program went away since the last look: analysis is off, not a fault of the file.
    if (path_.find('/') == std::string::npos && LookPath(path_).empty()) return Fail(kErrUnavailable);
    return Fail(EngineFailed(r));
  }
  if (!r.status.Success()) {
    if (AttemptFailed(r)) return Fail(EngineFailed(r));
    std::string first = detail::FirstLine(r.err.b);
    if (first.empty()) {
      first = r.status.signal != 0 ? Sprintf("killed by signal %d", r.status.signal)
                                   : Sprintf("exit status %d", r.status.code);
    }
    return Fail(Errorf("%w: %s", kErrUnreadable, first));
  }
  if (r.out.truncated) return Fail(Errorf("%w: ffprobe output too large", kErrUnreadable));
  Analysis a = TRY(Normalize(r.out.b, engine_));
  if (a.streams.empty()) return Fail(Errorf("%w: no stream found", kErrUnreadable));

  // Details: the first frame of high-depth video whose transfer is missing or PQ (colour
  // and peak brightness), the extra data of HEVC (rows decodable in parallel).
  for (Stream& s : a.streams) {
    if (s.kind != kVideo) continue;
    const bool first_frame = s.bit_depth > 8 && (s.color_transfer.empty() || s.color_transfer == "smpte2084");
    const bool wpp = s.codec == "hevc";
    if (!first_frame && !wpp) continue;
    quillmere::Result<std::optional<std::string>> out = Detail(probe_ctx, program, root, rel, s, first_frame, wpp);
    if (!out) {
      if (Is(out.error(), kErrEngineFailed)) return Fail(out.error());
      break;  // the file can no longer be opened: the analysis as it stands
    }
    if (!*out) continue;
    if (first_frame) ApplyFirstFrame(s, **out);
    if (wpp) s.wpp = WPPOfProbe(**out);
  }
  return a;
}

}  // namespace quillmere::mediaanalysis::ffprobe
