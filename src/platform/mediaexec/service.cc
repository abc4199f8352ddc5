/*
 * Carries engine runs over a Unix stream socket to a media service. Each message is a four-byte
 * length and a JSON text, with open descriptors attached to its first bytes; WriteMessage and
 * ReadMessage move these frames, and the JSON functions convert their contents. RunVia is the
 * client side: it connects, sends one Request with its standard streams, working folder and
 * optional input, forwards signals as further messages while it waits, and turns the Outcome it
 * gets back into an exit status.
 */
#include "platform/mediaexec/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace quillmere::mediaexec {

namespace {

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

// Reads exactly n bytes.
Status ReadFull(int conn, char* buf, size_t n) {
  // recv may return less than asked for, so the loop goes on until n bytes are in; an end of
  // stream before that is an error, never a short result.
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(conn, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Errorf("read: %w", Error::Errno(errno)));
    if (r == 0) return Fail(Error::New("connection closed"));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// A missing or null member yields the fallback; one of the wrong type yields an error instead of
// an exception.
template <typename T>
Result<T> Member(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return Fail(Errorf("member %q has the wrong type", key));
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const Request& r) {
  nlohmann::ordered_json j;
  j["program"] = r.program;
  j["args"] = r.args;
  j["extra"] = r.extra;
  if (!r.va_drivers.empty()) j["va_drivers"] = r.va_drivers;
  return j;
}

Result<Request> RequestFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("a message is a JSON object"));
  Request r;
  r.program = TRY(Member<std::string>(j, "program", ""));
  r.args = TRY(Member<std::vector<std::string>>(j, "args", {}));
  r.extra = TRY(Member<int>(j, "extra", 0));
  r.va_drivers = TRY(Member<std::string>(j, "va_drivers", ""));
  return r;
}

nlohmann::ordered_json ToJSON(const Outcome& o) {
  nlohmann::ordered_json j;
  j["exit"] = o.exit;
  if (o.signal != 0) j["signal"] = o.signal;
  if (!o.error.empty()) j["error"] = o.error;
  return j;
}

Result<Outcome> OutcomeFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("a message is a JSON object"));
  Outcome o;
  o.exit = TRY(Member<int>(j, "exit", 0));
  o.signal = TRY(Member<int>(j, "signal", 0));
  o.error = TRY(Member<std::string>(j, "error", ""));
  return o;
}

// The length is written highest byte first: a payload of 300 bytes starts with 0, 0, 1, 44. Both
// limits are checked before anything is sent, so a refused message leaves the stream intact. The
// caller still owns fds afterwards and has to close them.
Status WriteMessage(int conn, const nlohmann::ordered_json& value, const std::vector<int>& fds) {
  std::string payload = value.dump();
  if (payload.size() > kMaxMessage) return Fail(Error::New("media service: message too large"));
  if (fds.size() > static_cast<size_t>(kMaxFiles)) return Fail(Error::New("media service: too many descriptors"));
  std::string frame(4, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += payload;

  iovec iov{frame.data(), frame.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFiles)];
  if (!fds.empty()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  size_t sent = 0;
  while (sent < frame.size()) {
    // The descriptors go with the first sendmsg only; if it takes just part of the frame, send
    // delivers the rest without attaching them again. MSG_NOSIGNAL turns a closed peer into an
    // EPIPE error instead of a SIGPIPE.
    ssize_t r = sent == 0 ? sendmsg(conn, &msg, MSG_NOSIGNAL)
                          : send(conn, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Errorf("write: %w", Error::Errno(errno)));
    sent += static_cast<size_t>(r);
  }
  return Ok();
}

// On success the descriptors in the message belong to the caller; on failure those received are
// closed here. The first read asks for the four header bytes only, because the descriptors arrive
// with them and the payload's length is not known yet.
Result<Message> ReadMessage(int conn, int max_fds) {
  char header[4];
  iovec iov{header, sizeof header};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for 8 descriptors: more are cut off by the kernel and noticed below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFiles)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail(Errorf("read: %w", Error::Errno(errno)));
  if (got == 0) return Fail(Error::New("connection closed"));

  Message out;
  bool foreign = false;
  // Descriptors are collected before anything is judged: the kernel has already opened them in
  // this process, and fail closes only those in out.fds.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      foreign = true;
      continue;
    }
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out.fds.push_back(fd);
    }
  }
  auto fail = [&](Error e) -> Result<Message> {
    CloseAll(out.fds);
    return Fail(std::move(e));
  };
  if (foreign) return fail(Error::Errno(EINVAL));
  if ((msg.msg_flags & MSG_CTRUNC) != 0 || out.fds.size() > static_cast<size_t>(std::max(max_fds, 0))) {
    return fail(Error::New("media service: too many descriptors"));
  }
  if (got < 4) {
    if (Status s = ReadFull(conn, header + got, static_cast<size_t>(4 - got)); !s) return fail(s.error());
  }
  // The casts through unsigned char matter where char is signed: a byte of 200 would otherwise
  // become -56 and set all the higher bits.
  uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(header[3]));
  // Checked before the payload is allocated, so the received length cannot demand more than
  // kMaxMessage bytes.
  if (n > kMaxMessage) return fail(Error::New("media service: message too large"));
  std::string payload(n, '\0');
  if (Status s = ReadFull(conn, payload.data(), n); !s) return fail(s.error());
  out.value = nlohmann::json::parse(payload, nullptr, false);
  if (out.value.is_discarded()) return fail(Error::New("the message is not JSON"));
  return out;
}

namespace {

// Signals the launcher forwards to the engine.
const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGTSTP, SIGCONT};

}  // namespace

int RunVia(const std::string& socket_path, const std::string& program, const std::vector<std::string>& args,
           std::ostream& err) {
  // Descriptor 3, when open, is the engine's input: looked at before anything here opens
  // a descriptor that could take the number.
  const bool input = fcntl(3, F_GETFD) != -1;
  int conn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (conn < 0) {
    err << Sprintf("media service unreachable: %v\n", Error::Errno(errno));
    return kExitServiceUnusable;
  }
  // The address was zeroed, so a shorter path keeps a closing zero byte; one that fills sun_path
  // would have none.
  if (socket_path.size() >= sizeof addr.sun_path) {
    close(conn);
    err << Sprintf("media service unreachable: %v\n", Error::Errno(ENAMETOOLONG));
    return kExitServiceUnusable;
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int rc;
  do {
    rc = connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    err << Sprintf("media service unreachable: %v\n", Error::PathErrno("dial", socket_path, errno));
    close(conn);
    return kExitServiceUnusable;
  }
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    err << Sprintf("media service: folder: %v\n", Error::Errno(errno));
    close(conn);
    return kExitServiceUnusable;
  }
  // The order matters: standard input, output and error, the folder, then the engine's input if
  // there is one, announced by extra = 1.
  std::vector<int> fds = {0, 1, 2, folder};
  Request req;
  req.program = program;
  req.args = args;
  if (input) {
    fds.push_back(3);
    req.extra = 1;
  }
  if (const char* drivers = getenv("LIBVA_DRIVERS_PATH")) req.va_drivers = drivers;

  // Signals are caught from here on and forwarded to the engine.
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int s : kForwarded) sigaddset(&forwarded, s);
  // Blocked before the request is sent, so that from then on a signal waits in the signalfd
  // instead of acting on this process. SFD_NONBLOCK lets the read loops stop when no signal is
  // left.
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  int sigs = signalfd(-1, &forwarded, SFD_CLOEXEC | SFD_NONBLOCK);
  // Waiting signals are read away before the old mask returns; otherwise a late SIGTERM would be
  // delivered at that moment and could end the process before it reports the status.
  auto finish = [&](int status) {
    if (sigs >= 0) {
      signalfd_siginfo si;
      while (read(sigs, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      }
      close(sigs);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(conn);
    return status;
  };

  Status sent = WriteMessage(conn, ToJSON(req), fds);
  // The sent message holds its own references to the open files, so these copies can go at once.
  close(folder);
  if (input) close(3);
  if (!sent) {
    // The service may have answered why before it closed the connection.
    Error reason = sent.error();
    if (Result<Message> m = ReadMessage(conn, 0)) {
      if (Result<Outcome> o = OutcomeFromJSON(m->value); o && !o->error.empty()) reason = Error::New(o->error);
    }
    err << Sprintf("media service: %v\n", reason);
    return finish(kExitServiceUnusable);
  }

  for (;;) {
    pollfd p[2] = {{conn, POLLIN, 0}, {sigs, POLLIN, 0}};
    int n = poll(p, sigs >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Signals are forwarded before the answer is read when both are ready. Each becomes a message
    // such as {"signal":15}, and a failed write is ignored because the outcome is still read
    // below.
    if (sigs >= 0 && (p[1].revents & POLLIN)) {
      signalfd_siginfo si;
      while (read(sigs, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        nlohmann::ordered_json control;
        control["signal"] = static_cast<int>(si.ssi_signo);
        (void)WriteMessage(conn, control);
      }
    }
    // A hangup ends the wait too; ReadMessage then reports the closed connection as an error.
    if (p[0].revents != 0) break;
  }
  Result<Message> m = ReadMessage(conn, 0);
  Result<Outcome> outcome = m ? OutcomeFromJSON(m->value) : Result<Outcome>(Fail(m.error()));
  if (!outcome) {
    err << Sprintf("media service: %v\n", outcome.error());
    return finish(kExitServiceUnusable);
  }
  if (!outcome->error.empty()) err << "media service: " << outcome->error << "\n";
  err.flush();
  // A signal takes precedence over the exit number, in the manner of a shell: SIGKILL (9) gives
  // 137. An outcome with an error text still ends with the status it carries.
  return finish(outcome->signal != 0 ? 128 + outcome->signal : outcome->exit);
}

}  // namespace quillmere::mediaexec
