/*
 * Runs engines for callers that connect over a unix socket and tells each one how its engine
 * ended. Listen makes the socket; Serve accepts on it, checks the peer's uid and the number of
 * active runs, and gives each admitted connection its own thread. That thread reads one request
 * with its descriptors and starts the engine, then relies on two helper threads: one relays
 * signals and kills the engine's group if the connection ends first, the other follows the
 * caller's priority. Because a run hangs on its connection, Serve ends the remaining runs by
 * shutting their connections down and joining their threads.
 */
#include "platform/mediaservice/mediaservice.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaexec/mediaexec.h"
#include "platform/mediaexec/service.h"

namespace quillmere::mediaservice {

namespace {

using mediaexec::Outcome;

// Takes the whole text or nothing: "12" gives 12, while "12a" and "-1" give nullopt, after which
// UIDsOf and GroupOf look the text up as a name.
std::optional<unsigned long> Decimal(std::string_view s) {
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Zero seconds means no limit, which is how ServeRun lifts the limit it set for the request.
void SetTimeout(int fd, int option, int secs) {
  timeval tv{secs, 0};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One admitted connection.
struct Run {
  // Guards conn between ServeRun closing it and Serve shutting it down; otherwise the shutdown
  // could hit a descriptor number that had already been reused.
  std::mutex mu;
  int conn = -1;  // -1 once closed
  ucred caller{};
  std::thread thread;
  // Set as the thread's last step, so joining a run marked done does not hold up the accepting
  // loop.
  std::atomic<bool> done{false};
};

void Answer(int conn, const Outcome& o) { (void)mediaexec::WriteMessage(conn, mediaexec::ToJSON(o)); }

// Refuses a caller: the answer gets a second at most. The caller's request is then read
// and dropped until it hangs up (a second at most too): closing with its request unread
// would reset the connection, and the reset can destroy the answer before the caller
// reads it, leaving it with "unreachable" instead of the reason.
void Refuse(int conn, const std::string& why) {
  SetTimeout(conn, SO_SNDTIMEO, 1);
  Answer(conn, Outcome{.exit = 1, .error = why});
  // The caller sees the end of the stream right after the answer, while its own bytes can still be
  // read here.
  shutdown(conn, SHUT_WR);
  // One second and one request's worth in all: a refused caller that keeps writing never
  // holds the accepting loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The largest message and its 4-byte length: 262144 + 4 = 262148 bytes.
  size_t left = mediaexec::kMaxMessage + 4;
  char buf[4096];
  while (left > 0) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{conn, POLLIN, 0};
    // The wait is worked out anew on each turn, so bytes that trickle in do not extend the
    // deadline.
    if (remaining.count() <= 0 || poll(&p, 1, static_cast<int>(remaining.count())) <= 0) break;
    ssize_t n = read(conn, buf, std::min(sizeof buf, left));
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
  }
  close(conn);
}

// Delivers a caller's control signal to the engine.
void Forward(Process& engine, int sig) {
  switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGTERM:
    case SIGCONT:
      (void)engine.Signal(sig);
      break;
    case SIGSTOP:
    // SIGSTOP cannot be caught or ignored, so both stop requests are delivered in that form.
    case SIGTSTP:
      (void)engine.Signal(SIGSTOP);
      break;
    default:
      break;
  }
}

// Runs the engine a request asks for and answers with its outcome, or with why it did not
// start.
void RunEngine(Run& run, const Options& opts, const mediaexec::Message& msg) {
  // Only borrowed: ServeRun closes the connection after this function has joined its helper
  // threads.
  const int conn = run.conn;
  auto refuse = [conn](std::string why) { Answer(conn, Outcome{.exit = 1, .error = std::move(why)}); };
  Result<mediaexec::Request> req = mediaexec::RequestFromJSON(msg.value);
  if (!req) return refuse("bad request");
  auto program = opts.programs.find(req->program);
  // The count must match exactly: extra = 2 needs 6 descriptors. The limit of 4 extra plus the 4
  // fixed ones equals kMaxFiles.
  if (program == opts.programs.end() || req->extra < 0 || req->extra > 4 ||
      msg.fds.size() != static_cast<size_t>(req->extra) + 4) {
    return refuse("unknown program or wrong files");
  }
  const int folder = msg.fds[3];
  struct stat st {};
  if (fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("the folder is not one");

  Command cmd;
  cmd.path = program->second;
  cmd.args = {program->second};
  cmd.args.insert(cmd.args.end(), req->args.begin(), req->args.end());
  if (std::vector<std::string> env = mediaexec::VADriversEnv(cmd.path, req->va_drivers); !env.empty()) cmd.env = env;
  cmd.stdin_fd = msg.fds[0];
  cmd.stdout_fd = msg.fds[1];
  cmd.stderr_fd = msg.fds[2];
  cmd.extra_files.assign(msg.fds.begin() + 4, msg.fds.end());
  // A group of its own lets SignalGroup reach the processes the engine starts as well.
  cmd.own_process_group = true;
  cmd.kill_with_parent = true;
  // The caller sent a descriptor and no path name, so the working folder is named through it:
  // descriptor 7 becomes /proc/self/fd/7.
  if (!opts.confine || !mediaexec::Confine(cmd, false, folder)) cmd.dir = Sprintf("/proc/self/fd/%d", folder);

  std::optional<std::vector<int>> cpus = mediaexec::CallerCPUs(run.caller.pid);
  Result<Process> engine = mediaexec::StartOn(cmd, cpus.value_or(std::vector<int>{}));
  if (!engine) return refuse("start: " + engine.error().Message());

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> killed{false};

  // The caller's signals; a caller that goes away takes the engine's group with it.
  std::thread control([&, proc = *engine]() mutable {
    // Any read error ends the loop just as a hang-up does, and so does a message that carries
    // descriptors, since none are allowed here. Messages without an integer "signal" are ignored.
    for (;;) {
      Result<mediaexec::Message> m = mediaexec::ReadMessage(conn, 0);
      if (!m) break;
      if (auto it = m->value.find("signal"); it != m->value.end() && it->is_number_integer()) {
        Forward(proc, it->get<int>());
      }
    }
    // Also reached after a normal end, when RunEngine shuts the reading side; finished is already
    // true by then and no kill is sent.
    std::lock_guard lock(mu);
    if (!finished && !killed.exchange(true)) (void)proc.SignalGroup(SIGKILL);
  });
  // The engine's priority follows the caller's, only ever lower.
  std::thread priority([&, pid = engine->pid(), caller = run.caller.pid] {
    // The highest nice value set so far. A caller going 5, 10, 3 leaves the engine at 10.
    int applied = 0;
    std::unique_lock lock(mu);
    while (!finished) {
      lock.unlock();
      // -1 is a valid nice value, so only errno tells a failed getpriority from a real result.
      errno = 0;
      int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(caller));
      if (errno == 0 && nice > applied && setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) == 0) {
        applied = nice;
      }
      lock.lock();
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return finished; });
    }
  });

  Result<ExitStatus> ended = engine->Wait();
  {
    // Set under the lock so that the priority thread cannot check the flag, miss the notification
    // and sleep out its second.
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  Outcome out;
  if (!ended) {
    out = {.exit = 1, .error = ended.error().Message()};
  } else if (ended->signal != 0) {
    // A death by signal travels as the signal's number with exit 0; the client turns signal 9 into
    // status 137.
    out = {.exit = 0, .signal = ended->signal};
  } else {
    out = {.exit = ended->code};
  }
  Answer(conn, out);
  // The control reader ends with the connection's reading side.
  shutdown(conn, SHUT_RD);
  // Both threads use this function's locals by reference, so they must end before it returns.
  control.join();
  priority.join();
}

void ServeRun(Run& run, const Options& opts) {
  // The request has to arrive in time, but afterwards the control reader may wait for signals as
  // long as the engine runs, so the limit is lifted again.
  SetTimeout(run.conn, SO_RCVTIMEO, 10);
  Result<mediaexec::Message> msg = mediaexec::ReadMessage(run.conn, mediaexec::kMaxFiles);
  SetTimeout(run.conn, SO_RCVTIMEO, 0);
  if (!msg) {
    Answer(run.conn, Outcome{.exit = 1, .error = "bad request"});
  } else {
    RunEngine(run, opts, *msg);
    // Only the success path closes these, because ReadMessage closes what it received on every
    // error.
    for (int fd : msg->fds) close(fd);
  }
  std::lock_guard lock(run.mu);
  close(run.conn);
  run.conn = -1;
}

}  // namespace

Result<int> Listen(const std::string& socket_path, int gid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the cleared structure supplies.
  if (socket_path.size() >= sizeof addr.sun_path) return Fail(Error::PathErrno("listen", socket_path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // bind fails on a name that exists, so a socket left by an earlier run has to go first; a
  // missing one is fine.
  if (::remove(socket_path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::PathErrno("remove", socket_path, errno));
  }
  TRY(MkdirAll(path::Dir(socket_path), 0755));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("listen: %w", Error::Errno(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    close(fd);
    return Fail(Error::PathErrno("listen", socket_path, e));
  }
  mode_t mode = 0666;
  if (gid >= 0) {
    int rc;
    do {
      rc = chown(socket_path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      close(fd);
      return Fail(Error::PathErrno("chown", socket_path, e));
    }
    mode = 0660;
  }
  // bind creates the socket file subject to the umask, so the mode is set explicitly, after the
  // group it applies to.
  if (chmod(socket_path.c_str(), mode) != 0) {
    int e = errno;
    close(fd);
    return Fail(Error::PathErrno("chmod", socket_path, e));
  }
  return fd;
}

// Blank entries are skipped, numbers are taken without a lookup, and the first name that cannot be
// resolved fails the whole list.
Result<std::vector<uid_t>> UIDsOf(const std::vector<std::string>& names) {
  std::vector<uid_t> out;
  for (const std::string& raw : names) {
    std::string name(strings::TrimSpace(raw));
    if (name.empty()) continue;
    if (auto n = Decimal(name)) {
      out.push_back(static_cast<uid_t>(*n));
      continue;
    }
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // getpwnam_r returns its error code directly; an unknown name is instead a success with a null
    // result.
    if (rc != 0) return Fail(Errorf("user: lookup %s: %w", name, Error::Errno(rc)));
    if (found == nullptr) return Fail(Errorf("user: unknown user %s", name));
    out.push_back(pw.pw_uid);
  }
  return out;
}

Result<gid_t> GroupOf(const std::string& name) {
  if (auto n = Decimal(name)) return static_cast<gid_t>(*n);
  group gr{}, *found = nullptr;
  std::vector<char> buf(16384);
  int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return Fail(Errorf("group: lookup %s: %w", name, Error::Errno(rc)));
  if (found == nullptr) return Fail(Errorf("group: unknown group %s", name));
  return gr.gr_gid;
}

Status Serve(const Context& ctx, int listener, const Options& opts) {
  logging::Logger log = opts.log;
  // Shutting the listener down wakes the blocked accept4 with an error, and ctx.Done() below then
  // tells an ordered stop from a real failure.
  auto stop = ctx.OnDone([listener] { shutdown(listener, SHUT_RDWR); });
  // Each thread keeps a raw pointer to its Run, so the objects must stay at a fixed address until
  // joined.
  std::list<std::unique_ptr<Run>> runs;
  std::atomic<int> active{0};
  auto reap = [&] {
    for (auto it = runs.begin(); it != runs.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = runs.erase(it);
      } else {
        ++it;
      }
    }
  };

  Status result = Ok();
  for (;;) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!ctx.Done()) result = Fail(Errorf("media service: accept: %w", Error::Errno(errno)));
      break;
    }
    reap();
    ucred caller{};
    socklen_t len = sizeof caller;
    bool known = getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &caller, &len) == 0;
    // A peer whose credentials cannot be read is refused even when allow_uids is empty.
    if (!known || (!opts.allow_uids.empty() && std::find(opts.allow_uids.begin(), opts.allow_uids.end(),
                                                         caller.uid) == opts.allow_uids.end())) {
      if (known) log.Warn("media service: refused a caller", logging::Int64("uid", caller.uid));
      Refuse(conn, "not allowed");
      continue;
    }
    // Checked without waiting: a caller beyond the limit is told at once.
    if (active.load() >= kMaxRuns) {
      Refuse(conn, "too many engines at once");
      continue;
    }
    // Only this loop raises the count, so it can only fall between the check and here and the
    // limit holds.
    ++active;
    auto run = std::make_unique<Run>();
    run->conn = conn;
    run->caller = caller;
    Run* r = run.get();
    runs.push_back(std::move(run));
    r->thread = std::thread([r, &opts, &active] {
      ServeRun(*r, opts);
      --active;
      r->done = true;
    });
  }
  // Runs still going lose their caller: their engines' groups are killed.
  for (auto& run : runs) {
    // Shut down, not closed: the run's own thread still owns the descriptor. Its control reader
    // then fails and kills the engine's group, which lets Wait return.
    std::lock_guard lock(run->mu);
    if (run->conn >= 0) shutdown(run->conn, SHUT_RDWR);
  }
  // The threads use active and opts by reference, so none may outlive this call.
  for (auto& run : runs) run->thread.join();
  close(listener);
  return result;
}

}  // namespace quillmere::mediaservice
