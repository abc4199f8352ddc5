/*
 * Runs the engine as a child process: builds its command, starts it, follows its progress and
 * messages, ends it and turns a bad end into an error. Engine::Start settles the arguments and the
 * start time, fills a RunState and hands it to a LiveRun, whose waiter thread stays in
 * RunState::Wait until the engine is gone. A stop travels through the context: Stop cancels it,
 * its end runs CancelAction, which signals the engine, and Wait then collects the exit, records
 * the error and closes `done`. Err blocks on `done`, so it reads a settled result.
 */
#include "transcoding/ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <regex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timer.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaexec/mediaexec.h"
#include "storage/root.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/follow.h"

namespace quillmere::ffmpeg {

using transcoding::Spec;
using transcoding::VideoEncode;

const Error kErrNoPath = Error::Fixed("ffmpeg: no path");
const Error kErrUnexpectedVersion = Error::Fixed("ffmpeg: unexpected -version output");

namespace {

// A buffer cut to kTailKeep plus a chunk cut to kTailKeep is 4096 + 4096 = 8192 bytes, so Tail
// stays within kTailMax. Raising kTailKeep alone would break that.
constexpr size_t kTailMax = 8192;
constexpr size_t kTailKeep = 4096;
constexpr Duration kWaitDelay = seconds(3);

// Removes an option and the value behind it, wherever it stands.
void RemoveOption(std::vector<std::string>& args, std::string_view name) {
  // The index stays put after an erase, since the next argument has moved into its place. The min
  // covers an option that stands last with no value behind it.
  for (size_t i = 0; i < args.size();) {
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(std::min(i + 2, args.size())));
    } else {
      ++i;
    }
  }
}

std::string RemoveInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    // Only a decoding error of one byte is dropped. A replacement character that really stands in
    // the text decodes to the same rune but with its full size, and is kept.
    if (!(r.rune == strings::kRuneError && r.size == 1)) out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

// The first letter is lowered, so SIGKILL reads "signal: killed" where the C library says
// "Killed".
std::string SignalText(int sig) {
  std::string name = strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// The smallest multiple of 2 s at or above d.
Duration Ceil2s(Duration d) {
  // Integer rounding up in nanoseconds: 6.7 s becomes 8 s, and 8 s stays 8 s.
  const int64_t step = nanoseconds(seconds(2)).count();
  return Duration{(d.count() + step - 1) / step * step};
}

}  // namespace

// ---- Version and age -------------------------------------------------------------------

Result<std::string> ParseVersion(std::string_view output) {
  std::string_view first = output.substr(0, output.find('\n'));
  std::istringstream in{std::string(first)};
  std::string name, word, version;
  if (in >> name >> word >> version && word == "version") return version;
  return Fail(kErrUnexpectedVersion);
}

// Bounds the engine to 10 s on top of the caller's context, so a binary that hangs cannot hold the
// caller.
Result<std::string> Engine::Version(const Context& ctx) const {
  if (path.empty()) return Fail(kErrNoPath);
  auto [run_ctx, cancel] = WithTimeout(ctx, seconds(10));
  Command cmd;
  cmd.path = path;
  cmd.args = {path, "-hide_banner", "-version"};
  cmd.env = EngineEnvironment();
  Result<std::string> out = quillmere::Output(run_ctx, std::move(cmd));
  cancel();
  if (!out) return Fail(out.error());
  return ParseVersion(*out);
}

// Up to and including 5.0 is too old: "version n5.0.1" gives "5.0" and true, "version 5.1" gives
// "5.1" and false. An engine that fails to run, or whose first line has no such number, gives a
// default Age, so the caller gets no verdict of age from it. There is no time limit here beyond
// the caller's context.
Age TooOld(const Context& ctx, const std::string& engine) {
  Command cmd;
  cmd.path = engine;
  cmd.args = {engine, "-hide_banner", "-version"};
  Result<std::string> out = quillmere::Output(ctx, std::move(cmd));
  if (!out) return {};
  static const std::regex kVersion(R"(version n?(\d+)\.(\d+))");
  std::string first = out->substr(0, out->find('\n'));
  std::smatch m;
  if (!std::regex_search(first, m, kVersion)) return {};
  int major = std::atoi(m[1].str().c_str()), minor = std::atoi(m[2].str().c_str());
  return {m[1].str() + "." + m[2].str(), major < 5 || (major == 5 && minor <= 0)};
}

// The program is put in front of the arguments because the first entry of the list is the
// process's own name; callers pass only the real arguments.
Result<std::string> Output(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = program;
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return quillmere::Output(ctx, std::move(cmd));
}

// ---- Shared pieces of engine processes -------------------------------------------------

std::vector<std::string> EngineEnvironment() { return cards::DriverEnvironment(); }

// Must be applied before the process is started. The group of its own is what lets SignalGroup
// reach the engine's children without touching the server.
void SetProcessOptions(Command& cmd) {
  mediaexec::Confine(cmd);
  cmd.own_process_group = true;
  cmd.kill_with_parent = true;
}

// Lays out the command as engine, `before`, the input's arguments, `after`; since ffmpeg applies
// options to the file named next, `before` acts on the input and `after` on the output. The engine
// gets the input as an open descriptor, either the opened file or the read end fed by a copier
// when the file is still growing.
Result<Input> MakeCommand(const Context& ctx, const std::string& engine, const std::vector<std::string>& before,
                          const Spec& spec, const std::vector<std::string>& after) {
  Input in;
  Result<storage::File> file;
  if (spec.follow) {
    FollowedInput followed = TRY(FollowInput(ctx, spec));
    in.copier = std::move(followed.copier);
    file = std::move(followed.read_end);
  } else {
    storage::Root root = TRY(storage::OpenRoot(spec.root));
    file = root.Open(spec.rel_path);
    (void)root.Close();
    if (!file) return Fail(file.error());
  }
  in.cmd.path = engine;
  in.cmd.args = {engine};
  in.cmd.args.insert(in.cmd.args.end(), before.begin(), before.end());
  std::vector<std::string> input = mediaexec::InputArgs(engine);
  in.cmd.args.insert(in.cmd.args.end(), input.begin(), input.end());
  in.cmd.args.insert(in.cmd.args.end(), after.begin(), after.end());
  // Only the number is passed here; in.file owns the descriptor, so the Input has to live until
  // the process has been started.
  in.cmd.extra_files = {file->Fd()};
  in.file = std::move(*file);
  return in;
}

// When the new chunk would pass the maximum, the buffer is first cut to its last 4096 bytes; a
// chunk longer than that keeps only its own end. Memory thus stays bounded however much the engine
// prints.
void Tail::Write(std::string_view b) {
  std::lock_guard lock(mu_);
  if (b_.size() + b.size() > kTailMax) b_.erase(0, b_.size() - std::min(b_.size(), kTailKeep));
  if (b.size() > kTailKeep) b = b.substr(b.size() - kTailKeep);
  b_.append(b);
}

// Returns at most the last 20 lines within the last 2048 bytes. After the byte cut the first line
// is probably partial and is dropped, unless there is no line break at all. A cut may also split a
// character, hence the removal of invalid UTF-8 at the end.
std::string Tail::Last() const {
  std::lock_guard lock(mu_);
  std::string_view t = strings::TrimSpace(b_);
  if (t.size() > 2048) {
    t = t.substr(t.size() - 2048);
    if (size_t nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
  }
  std::vector<std::string_view> lines = strings::Split(t, "\n");
  if (lines.size() > 20) lines.erase(lines.begin(), lines.end() - 20);
  return RemoveInvalidUTF8(strings::Join(lines, "\n"));
}

// This is the first line still held: once Write has cut the buffer, it is no longer the engine's
// first message and may begin in mid-line.
std::string Tail::First() const {
  std::lock_guard lock(mu_);
  return FirstLine(b_);
}

std::string FirstLine(std::string_view b) {
  std::string_view t = strings::TrimSpace(b);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos && nl > 0) t = t.substr(0, nl);
  return std::string(strings::TruncateUTF8(t, 300));
}

// Replaces the path in each "file:" argument, and wherever that path occurs in the messages, with
// "<input>". For "file:/media/a.mkv" the message "/media/a.mkv: Invalid data" becomes "<input>:
// Invalid data". Descriptor paths under /dev/fd/ name no file of the user and stay. The first
// argument, the program, is not looked at.
std::pair<std::vector<std::string>, std::string> MaskInput(const std::vector<std::string>& args,
                                                           const std::string& messages) {
  std::vector<std::string> out = args;
  std::string msg = messages;
  for (size_t i = 1; i < out.size(); ++i) {
    if (!out[i].starts_with("file:") || out[i].starts_with("file:/dev/fd/")) continue;
    const std::string p = out[i].substr(5);
    // The search goes on 7 characters later, the length of "<input>", so the inserted text is not
    // searched again and the loop ends even for a path such as "input". An empty path is skipped,
    // as it would match everywhere.
    for (size_t at = p.empty() ? std::string::npos : msg.find(p); at != std::string::npos; at = msg.find(p, at + 7)) {
      msg.replace(at, p.size(), "<input>");
    }
    out[i] = "file:<input>";
  }
  return {out, msg};
}

std::string Failure::Message() const {
  return kind.Message() + ": " + (first.empty() ? cause.Message() : first);
}

// A nonzero exit code is logged as a number, with -1 for an end by signal; the cause is logged in
// its place only when there is no such code, as when waiting itself failed.
std::vector<logging::Attr> Failure::LogDetail() const {
  std::vector<logging::Attr> out = {logging::String("engine", "ffmpeg"), logging::String("command", strings::Join(args, " "))};
  if (exit_code != 0) {
    out.push_back(logging::Int("exit_code", exit_code));
  } else if (cause) {
    out.push_back(logging::String("exit", cause.Message()));
  }
  if (!stderr_text.empty()) out.push_back(logging::String("stderr", stderr_text));
  return out;
}

// `status` is how the engine ended, or empty when waiting for it failed, and then wait_error is
// the cause. The kind is a failed conversion unless the caller says the input is unreadable or the
// last messages show it. With null args neither the command nor the messages are kept in the
// detail.
Error MakeFailure(const std::optional<ExitStatus>& status, const Error& wait_error, const std::vector<std::string>* args,
                  const Tail& tail, bool unreadable) {
  Failure f;
  f.kind = transcoding::kErrConversionFailed;
  f.first = tail.First();
  const std::string last = tail.Last();
  if (status) {
    f.cause = status->signal != 0 ? Error::New(SignalText(status->signal))
                                  : Error::New(Sprintf("exit status %d", status->code));
    f.exit_code = status->signal != 0 ? -1 : status->code;
    if (unreadable || last.find("Invalid data") != std::string::npos ||
        last.find("moov atom not found") != std::string::npos) {
      f.kind = transcoding::kErrUnreadable;
    }
  } else {
    f.cause = wait_error;
    // Cleared so that Message shows the wait error instead of an engine line that does not explain
    // it.
    f.first.clear();
  }
  if (args != nullptr) {
    auto [masked, messages] = MaskInput(*args, last);
    if (!masked.empty()) masked[0] = "ffmpeg";
    f.args = std::move(masked);
    f.stderr_text = std::move(messages);
  }
  // Copied out beforehand because f is moved from in the call below.
  Error kind = f.kind, cause = f.cause;
  return Error::Make(std::move(f), {kind, cause});
}

namespace {
// Allocated once and not freed, so it can still be read while the process shuts down. A null
// pointer means no override, which differs from an override with an empty list.
std::atomic<std::shared_ptr<const std::vector<int>>>& FastOverride() {
  static auto* slot = new std::atomic<std::shared_ptr<const std::vector<int>>>();
  return *slot;
}
}  // namespace

void detail::SetFastCPUs(std::vector<int> cpus) {
  FastOverride().store(std::make_shared<const std::vector<int>>(std::move(cpus)));
}

// Counts the live claims and gives fast CPUs only to a light run that starts while no other claim
// is held. Light means no video encode, or one that decodes and encodes on hardware with no
// software tone mapping, deinterlacing or burnt-in subtitles. Other runs get an empty list but
// still count, so each claim must be released.
Claim ClaimCPUs(const Spec& spec) {
  static std::atomic<int> live{0};
  const int before = live.fetch_add(1);
  auto released = std::make_shared<std::atomic<bool>>(false);
  Claim c;
  c.release = [released] {
    // The exchange lets only the first call lower the count. A run releases in Stop and again in
    // Wait, and without it `live` would fall below the real number.
    if (!released->exchange(true)) live.fetch_sub(1);
  };
  const bool light = !spec.encode || (!spec.encode->hardware.empty() && spec.encode->hw_decode &&
                                      !spec.encode->soft_tone_map && !spec.encode->deinterlace &&
                                      !spec.encode->burn_subtitle);
  if (before == 0 && light) {
    std::shared_ptr<const std::vector<int>> fast = FastOverride().load();
    c.cpus = fast ? *fast : mediaexec::FastCPUs();
  }
  return c;
}

// The text goes out in a single append, so a reader does not meet a line put together from several
// writes of ours. A short write is reported as EIO, since errno says nothing then.
Status AppendLine(const std::string& file, std::string_view text) {
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::PathErrno("open", file, errno));
  ssize_t n = write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Fail(Error::PathErrno("write", file, n < 0 ? e : EIO));
  return Ok();
}

// A chunk that would pass the limit is refused whole and nothing of it is stored; reaching the
// limit exactly is allowed. `over_` stays set so that Exceeded can tell this end from others.
Status CappedOutput::Write(std::string_view b) {
  if (buf_.size() + b.size() > max_) {
    over_ = true;
    return Fail(Errorf("engine output past %d bytes", max_));
  }
  buf_.append(b);
  return Ok();
}

// The size limit is tested first, because it is the more exact reason when the context has ended
// too. An empty Error means neither applies; `limit` only serves the message.
Error CappedOutput::Exceeded(const Context& ctx, Duration limit) const {
  if (over_) return Errorf("%w: engine output past %d bytes", transcoding::kErrConversionFailed, max_);
  if (ctx.Done()) return Errorf("%w: engine still running after %s", transcoding::kErrConversionFailed, FormatDuration(limit));
  return Error();
}

// Takes one key=value line: "out_time_us=5200000" stores 5200000000, as pos is in nanoseconds, and
// "speed= 1.5x" stores 1.5. A value that does not parse in full, such as "N/A", or a negative time
// leaves the last good value in place. Other keys are ignored.
void ApplyProgress(std::string_view line, std::atomic<int64_t>& pos, std::atomic<double>& speed) {
  strings::Cut c = strings::CutAt(line, "=");
  if (!c.found) return;
  if (c.before == "out_time_us") {
    int64_t us = 0;
    auto [end, ec] = std::from_chars(c.after.data(), c.after.data() + c.after.size(), us);
    if (ec == std::errc() && end == c.after.data() + c.after.size() && us >= 0) pos = us * 1000;
  } else if (c.before == "speed") {
    std::string_view v = strings::Trim(c.after, " ");
    if (v.ends_with("x")) v.remove_suffix(1);
    double x = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) speed = x;
  }
}

// ---- Live runs ------------------------------------------------------------------------

namespace {

// What the run's waiter, its controls and its cancel action share.
struct RunState {
  Duration start{0};
  Context ctx;
  CancelFunc cancel;
  Context done;
  CancelFunc close_done;
  // `stopped` keeps a wanted end from being reported as a failure, `paused` tracks the signals
  // sent, and `replaced` marks an abandoned run, which is killed without a chance to finish.
  std::atomic<bool> stopped{false}, paused{false}, replaced{false};
  std::optional<Process> proc;
  std::vector<std::string> args;  // as started
  std::atomic<int64_t> pos{0};
  std::atomic<double> speed{0};
  Tail tail;
  Error err;
  std::function<void()> release;
  std::function<void()> stop_read_ahead;
  // File that resize lines are appended to; empty when the run cannot be resized.
  std::string reinit;
  std::mutex resize_mu;
  // Time of the last resize line written, counted from the run's start and guarded by resize_mu.
  Duration resized{0};
  int out = -1, errp = -1;      // read ends of the engine's standard output and error
  int wake[2] = {-1, -1};       // written when the wait delay has passed
  std::jthread copier;          // the growing file's copy, ended by the cancel
  // Guards kill_timer and `ended`, which the cancel action, the timer and the waiter touch from
  // different threads.
  std::mutex kill_mu;
  Timer kill_timer;
  bool ended = false;

  // The end of the context: ask the engine to finish (or kill an abandoned one), and kill
  // it when it has not ended 3 s later.
  void CancelAction(const std::shared_ptr<RunState>& self) {
    if (replaced) {
      (void)proc->SignalGroup(SIGKILL);
    } else {
      (void)proc->Signal(SIGTERM);
    }
    std::lock_guard lock(kill_mu);
    // Wait cancels the context itself once the engine is gone, which also runs this action;
    // `ended` is set by then, so no timer is armed.
    if (ended) return;
    kill_timer = AfterFunc(kWaitDelay, [self] {
      std::lock_guard lock(self->kill_mu);
      if (self->ended) return;
      (void)self->proc->SignalGroup(SIGKILL);
      // Wakes the poll in Wait. The pipes may stay open after the kill if some other process still
      // holds their write ends, and the end of file would then not come.
      char b = 1;
      (void)!write(self->wake[1], &b, 1);
    });
  }

  // Reads progress and messages until both streams end (or the wait delay passed), waits
  // for the engine and finishes the run.
  void Wait() {
    std::string line;
    bool out_open = true, err_open = true;
    char buf[8192];
    while (out_open || err_open) {
      // A stream that has ended is passed as -1, which poll skips. Without that its hang-up would
      // be reported again and again and the loop would spin.
      pollfd p[3] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? errp : -1, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = poll(p, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[2].revents != 0) break;
      if (p[0].revents != 0) {
        ssize_t got = read(out, buf, sizeof buf);
        if (got <= 0 && !(got < 0 && errno == EINTR)) {
          out_open = false;
        } else if (got > 0) {
          for (char ch : std::string_view(buf, static_cast<size_t>(got))) {
            if (ch == '\n') {
              ApplyProgress(strings::TrimRight(line, "\r"), pos, speed);
              line.clear();
            } else if (line.size() < (64 << 10)) {
              line.push_back(ch);
            }
          }
        }
      }
      if (p[1].revents != 0) {
        ssize_t got = read(errp, buf, sizeof buf);
        if (got <= 0 && !(got < 0 && errno == EINTR)) {
          err_open = false;
        } else if (got > 0) {
          tail.Write(std::string_view(buf, static_cast<size_t>(got)));
        }
      }
    }
    // Comes after the reading, because an engine blocked on a full pipe would not exit.
    Result<ExitStatus> st = proc->Wait();
    {
      std::lock_guard lock(kill_mu);
      ended = true;
      kill_timer.Stop();
    }
    stop_read_ahead();
    release();
    // A run that was stopped has no error, whatever its exit status. Otherwise a nonzero exit, a
    // signal or a failed wait is turned into one.
    if (!stopped && !(st && st->Success())) {
      err = MakeFailure(st ? std::optional<ExitStatus>(*st) : std::nullopt, st ? Error() : st.error(), &args, tail,
                        false);
    }
    // The order matters: the cancel is what ends the copier, so a join before it could block for
    // as long as the file grows. `done` closes last, since Err reads `err` without a lock as soon
    // as it is closed.
    cancel();
    if (copier.joinable()) copier.join();
    close_done();
  }

  ~RunState() {
    for (int fd : {out, errp, wake[0], wake[1]}) {
      if (fd >= 0) close(fd);
    }
  }
};

class LiveRun final : public transcoding::Run,
                      public transcoding::Resizer,
                      public transcoding::Pauser,
                      public transcoding::Abandoner {
 public:
  // Both callbacks capture the shared state and not this object, so a late cancel action does not
  // depend on the LiveRun being alive.
  explicit LiveRun(std::shared_ptr<RunState> s) : s_(std::move(s)) {
    cancel_action_ = s_->ctx.OnDone([s = s_] { s->CancelAction(s); });
    waiter_ = std::thread([s = s_] { s->Wait(); });
  }
  // A run nobody holds any more is ended.
  ~LiveRun() override {
    if (!s_->done.Done()) Stop();
    // A std::thread must be joined before it is destroyed. This can block while the engine winds
    // down, up to the wait delay and the kill that follows.
    waiter_.join();
  }

  Context Done() const override { return s_->done; }
  Error Err() const override {
    s_->done.Wait();
    return s_->err;
  }
  Duration Offset() const override { return s_->start; }
  Duration Position() const override { return Duration{s_->pos.load()}; }
  double Speed() const override { return s_->speed.load(); }

  void Stop() override {
    // Set before the cancel, so that Wait already sees it when the engine ends because of it.
    s_->stopped = true;
    s_->release();
    Resume();  // a stopped engine cannot act on SIGTERM
    s_->cancel();
  }
  void Pause() override {
    bool expected = false;
    // The exchange sends one signal per change of state: a second Pause, or a Resume of a run that
    // is not paused, does nothing.
    if (s_->paused.compare_exchange_strong(expected, true)) (void)s_->proc->Signal(SIGTSTP);
  }
  void Resume() override {
    bool expected = true;
    if (s_->paused.compare_exchange_strong(expected, false)) (void)s_->proc->Signal(SIGCONT);
  }
  void Abandon() override {
    // Set before Stop, because CancelAction reads it to choose SIGKILL over SIGTERM.
    s_->replaced = true;
    Stop();
  }

  // Schedules a new size at a 2 s boundary of the output, at least 1.5 s past the reported
  // position: at 5.2 s that is 6.7 s, rounded up to 8 s. A second call right after gets at least 8
  // + 2 = 10 s, so the times in the file keep rising. The result is on the media's clock, the
  // run's start plus that time. If the append fails, `resized` keeps its old value.
  Result<Duration> Resize(int width, int height, int64_t bitrate) override {
    if (s_->reinit.empty()) return Fail(Error::New("ffmpeg: this run was not started to be resized"));
    if (width <= 0 || height <= 0 || bitrate <= 0) {
      return Fail(Errorf("ffmpeg: invalid size %dx%d at %d b/s", width, height, bitrate));
    }
    std::lock_guard lock(s_->resize_mu);
    const Duration p = Duration{s_->pos.load()} + milliseconds(1500);
    Duration t = p <= Duration{0} ? Duration{0} : p <= seconds(1) ? Duration{seconds(1)} : Ceil2s(p);
    if (s_->resized > Duration{0}) t = std::max(t, Ceil2s(s_->resized + seconds(2)));
    TRY(AppendLine(s_->reinit, ReinitLine(t, width, height, bitrate)));
    s_->resized = t;
    return s_->start + t;
  }

 private:
  std::shared_ptr<RunState> s_;
  DoneRegistration cancel_action_;
  std::thread waiter_;
};

}  // namespace

// Prepares everything that can fail before the process exists, then starts it and returns a
// LiveRun. The process works in `folder`, and ending ctx ends the run.
Result<std::shared_ptr<transcoding::Run>> Engine::Start(const Context& ctx, const Spec& spec,
                                                        const std::string& folder) const {
  if (path.empty()) return Fail(transcoding::kErrNotStarted);
  std::vector<std::string> before = Prefix(spec), after = Args(spec);
  Duration start = spec.seek;
  // The two read-rate options are taken out for an engine below 6.1, which would refuse an option
  // it does not know and not start.
  if (!mediaexec::EngineAtLeast(path, 6, 1)) {
    RemoveOption(before, "-readrate");
    RemoveOption(before, "-readrate_initial_burst");
  }
  const bool seek = spec.seek > Duration{0};
  Spec run_spec = spec;
  if (spec.follow && seek) {
    // The growing file is fed from the last cluster at or before the seek point (or from
    // its start when none is found), and the output dropped up to the seek point.
    Splice(*run_spec.follow, spec);
    RemoveOption(before, "-readrate");
    RemoveOption(before, "-readrate_initial_burst");
    // Standing behind the input, -ss drops output instead of seeking: with a seek of 100 s and a
    // feed that begins at 96 s it is "4.000".
    after.insert(after.begin(), {"-ss", Seconds(spec.seek - run_spec.follow->at, 3)});
  }
  // Copied video cannot begin at an arbitrary frame, so the time FirstFrame finds replaces the
  // asked one as the run's start, which Offset reports and Resize adds to. Audio is aligned to it
  // only when it is encoded. If no frame is found, the start stays at the seek point.
  if (!spec.follow && seek && spec.video_index >= 0 && !spec.encode) {
    if (std::optional<Duration> first = FirstFrame(ctx, spec)) {
      start = *first;
      if (spec.audio_index >= 0 && !spec.audio_copy) AlignAudio(before, after, *first);
    }
  }
  if (spec.encode && spec.encode->soft_tone_map && spec.encode->tone_peak_nits > 0 && !spec.encode->tone_filter) {
    if (Status s = WriteToneTable(folder, spec.encode->tone_peak_nits); !s) {
      return Fail(Errorf("%w: %v", transcoding::kErrNotStarted, s.error()));
    }
  }

  auto state = std::make_shared<RunState>();
  std::tie(state->ctx, state->cancel) = WithCancel(ctx);
  std::tie(state->done, state->close_done) = WithCancel(Context());
  state->start = start;
  Result<Input> in = MakeCommand(state->ctx, path, before, run_spec, after);
  if (!in) {
    state->cancel();
    return Fail(Errorf("%w: %v", transcoding::kErrUnreadable, in.error()));
  }
  // An empty function by default, so the error paths and Wait can call it without a test.
  state->stop_read_ahead = [] {};
  if (!spec.follow && read_ahead) state->stop_read_ahead = read_ahead.Follow(spec.root, in->file);
  Command& cmd = in->cmd;
  cmd.dir = folder;
  cmd.env = EngineEnvironment();
  if (spec.encode && spec.encode->hardware == "nvidia") {
    // The kernels compiled by the warm-up spare the engine their compilation.
    std::vector<std::string> cache = cards::SeedCUDACache(folder);
    cmd.env->insert(cmd.env->end(), cache.begin(), cache.end());
  }
  if (spec.encode && (cards::VulkanCardTones(*spec.encode) || cards::VulkanVAAPITones(*spec.encode))) {
    // The shaders compiled during detection spare the engine their compilation.
    cards::SeedMesaCache(folder);
  }
  SetProcessOptions(cmd);

  int out[2], errp[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    Error e = Error::Errno(errno);
    state->stop_read_ahead();
    state->cancel();
    return Fail(Errorf("ffmpeg: pipe: %w", e));
  }
  if (pipe2(errp, O_CLOEXEC) != 0 || pipe2(state->wake, O_CLOEXEC) != 0) {
    Error e = Error::Errno(errno);
    for (int fd : {out[0], out[1], errp[0], errp[1]}) close(fd);
    state->stop_read_ahead();
    state->cancel();
    return Fail(Errorf("ffmpeg: pipe: %w", e));
  }
  state->out = out[0];
  state->errp = errp[0];
  cmd.stdout_fd = out[1];
  cmd.stderr_fd = errp[1];
  if (Resizable(spec)) state->reinit = path::JoinPath(folder, "reinit.txt");
  state->args = cmd.args;

  Claim claim = ClaimCPUs(spec);
  state->release = claim.release;
  Result<Process> proc = mediaexec::StartOn(cmd, claim.cpus);
  // The server's copies of the write ends are closed at once; while one stayed open, Wait would
  // see no end of file after the engine exits.
  close(out[1]);
  close(errp[1]);
  if (!proc) {
    // No LiveRun will clean up here, so the claim, the context and the read-ahead are ended by
    // hand. The cancel also ends a copier before `in` is destroyed on return.
    claim.release();
    state->cancel();
    state->stop_read_ahead();
    return Fail(Errorf("%w: %v", transcoding::kErrNotStarted, proc.error()));
  }
  state->proc = *proc;
  state->copier = std::move(in->copier);
  // The engine holds its own copy of the input now; the server's closes with `in`.
  return std::shared_ptr<transcoding::Run>(std::make_shared<LiveRun>(std::move(state)));
}

// ---- Self-test --------------------------------------------------------------------------

Status Engine::SelfTest(const Context& ctx) const {
  if (path.empty()) return Fail(transcoding::kErrNotStarted);
  (void)mediaexec::EngineAtLeast(path, 6, 0);  // fills the version cache
  Command cmd;
  cmd.path = path;
  cmd.args = {path, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc2=size=320x240:rate=24", "-frames:v", "5"};
  std::vector<std::string> encode = EncodeArgs(VideoEncode{.width = 160, .height = 120, .bitrate = 500000});
  cmd.args.insert(cmd.args.end(), encode.begin(), encode.end());
  cmd.args.insert(cmd.args.end(), {"-f", "null", "-"});
  cmd.env = EngineEnvironment();
  SetProcessOptions(cmd);
  Result<Collected> ran = Collect(ctx, std::move(cmd), 64 << 10, true);
  if (!ran) return Fail(Errorf("%w: libx264: %s", transcoding::kErrConversionFailed, ran.error().Message()));
  if (!ran->status.Success()) {
    return Fail(Errorf("%w: libx264: %s", transcoding::kErrConversionFailed, FirstLine(ran->out)));
  }
  return Ok();
}

}  // namespace quillmere::ffmpeg
