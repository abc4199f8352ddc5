// How media engines run: the confinement step of serve, and the media service process.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/signals.h"
#include "modules/sandbox/landlock.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaservice/mediaservice.h"

namespace quillmere::cmd {

namespace {

// Follows links to an absolute path. realpath allocates its result, so it is copied and freed
// here, and a path that does not exist comes back as an error.
Result<std::string> Resolved(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) return Fail(Error::PathErrno("lstat", p, errno));
  std::string out(r);
  free(r);
  return out;
}

}  // namespace

// Opens one connection and closes it without sending anything, so success says only that something
// listens there at that moment.
Status MediaServiceUp(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path is kept for the terminating zero, which the zeroed addr already supplies.
  // With Linux's 108 bytes, a path of 107 fits and one of 108 fails with ENAMETOOLONG.
  if (socket_path.size() >= sizeof addr.sun_path) return Fail(Error::PathErrno("dial", socket_path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("dial: %w", Error::Errno(errno)));
  // A connection waiting on a full backlog gives up after 3 seconds.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Kept before close, which may itself change errno.
  int e = errno;
  close(fd);
  if (rc != 0) return Fail(Error::PathErrno("dial", socket_path, e));
  return Ok();
}

// Returns nothing to serve: what fails is logged and the server goes on. Configure comes before
// the choice between service and local engines because both follow from it.
void ConfineMedia(const logging::Logger& log, const config::Config& cfg) {
  if (!cfg.isolate_media) {
    log.Warn("media engines not confined: a flaw in a decoder would reach the database and the secrets key");
    return;
  }
  Result<std::string> self = OwnExecutable();
  // A missing executable path and a failed Configure end in the same Status, so one check covers
  // both.
  Status configured = self ? mediaexec::Configure(*self) : Status(Fail(self.error()));
  if (!configured) {
    log.Warn("media engines not confined", logging::Err(configured.error()));
    return;
  }
  // Only a service that answers and that UseService accepts returns early. A failed probe or a
  // refusal falls through to the Landlock report, because engines then run on this machine's own
  // confinement.
  if (!cfg.media_service.empty()) {
    if (Status up = MediaServiceUp(cfg.media_service); !up) {
      log.Error("media service unreachable: engines run here, confined as this machine allows", logging::Err(up.error()));
    } else if (Status used = mediaexec::UseService(cfg.media_service, [log](const Error& e) {
                 log.Warn("media engine runs here, confined, not under the media service", logging::Err(e));
               });
               !used) {
      // Working folders are never opened to every account, which a socket open to all
      // would need.
      log.Error("media service not used: engines run here, confined as this machine allows", logging::Err(used.error()),
                logging::String("socket", cfg.media_service));
    } else {
      log.Info("media engines run under the media service's account", logging::String("socket", cfg.media_service));
      return;
    }
  }
  auto [landlock, reason] = sandbox::Current();
  if (landlock) {
    log.Info("media engines confined");
  } else {
    log.Warn(
        "media engines confined without Landlock: no network, but a flaw in a decoder could read and change the "
        "database and the secrets key",
        logging::String("reason", reason));
  }
}

// Exit status is 2 for bad usage, 1 when set-up or serving fails and 0 when Serve ends without
// error. Unlike in ConfineMedia, a failed Configure stops the process here.
int MediaService(const std::vector<std::string>& args, std::ostream& err) {
  std::string socket, ffmpeg, ffprobe, group, allow;
  FlagSet flags("media-service", err);
  flags.String("socket", &socket, "path of the socket");
  flags.String("ffmpeg", &ffmpeg, "the ffmpeg to start");
  flags.String("ffprobe", &ffprobe, "the ffprobe to start");
  flags.String("group", &group,
               "group, by name or number, that alone may reach the socket (the service's account must be in it); "
               "empty: any local account");
  flags.String("allow", &allow, "accounts that may ask, comma-separated; empty: any");
  // One of the two programs is enough; an empty one is skipped when the programs are collected.
  if (!flags.Parse(args) || socket.empty() || (ffmpeg.empty() && ffprobe.empty())) {
    err << "usage: quillmere media-service -socket PATH -ffmpeg PATH -ffprobe PATH\n";
    return 2;
  }
  logging::Logger log = logging::NewWith(logging::StreamSink(err), "json", nullptr, nullptr);
  // On Linux this turns off core dumps and keeps unprivileged processes, even of the same account,
  // from attaching with ptrace.
  if (prctl(PR_SET_DUMPABLE, 0) != 0) {
    err << "media service: not dumpable: " << Error::Errno(errno).Message() << "\n";
    return 1;
  }
  int gid = -1;
  if (!group.empty()) {
    Result<gid_t> g = mediaservice::GroupOf(group);
    if (!g) {
      err << g.error().Message() << "\n";
      return 1;
    }
    gid = static_cast<int>(*g);
  }
  mediaservice::Options opts;
  for (const std::string& given : {ffmpeg, ffprobe}) {
    if (given.empty()) continue;
    Result<std::string> resolved = Resolved(given);
    if (!resolved) {
      err << resolved.error().Message() << "\n";
      return 1;
    }
    // A link named ffmpeg to a versioned file is found under both names.
    opts.programs[path::Base(*resolved)] = *resolved;
    // With -ffmpeg /usr/bin/ffmpeg linking to /opt/ffmpeg-7, the keys ffmpeg-7 and ffmpeg both
    // lead to /opt/ffmpeg-7. If the last name is no link, both assignments write the same entry.
    opts.programs[path::Base(given)] = *resolved;
  }
  std::vector<std::string> accounts;
  for (std::string_view a : strings::Split(allow, ",")) accounts.emplace_back(a);
  Result<std::vector<uid_t>> uids = mediaservice::UIDsOf(accounts);
  if (!uids) {
    err << uids.error().Message() << "\n";
    return 1;
  }
  opts.allow_uids = *uids;
  // Files created from here on lose the write bit for group and others: a requested 0666 becomes
  // 0644. The mask holds for the whole process, so it is set before Listen.
  umask(022);
  Result<std::string> self = OwnExecutable();
  Status configured = self ? mediaexec::Configure(*self) : Status(Fail(self.error()));
  if (!configured) {
    err << configured.error().Message() << "\n";
    return 1;
  }
  Result<int> listener = mediaservice::Listen(socket, gid);
  if (!listener) {
    err << listener.error().Message() << "\n";
    return 1;
  }
  // Built after set-up: until here SIGTERM ends the process at once, from here it cancels the
  // context given to Serve.
  CommandContext signals;
  if (gid < 0 && opts.allow_uids.empty()) {
    log.Warn("media service: any local account may run engines under this account (give -group or -allow)",
             logging::String("socket", socket));
  }
  log.Info("media service ready", logging::String("socket", socket), logging::Int64("uid", getuid()));
  opts.confine = true;
  opts.log = log;
  Status served = mediaservice::Serve(signals.context(), *listener, opts);
  if (!served) {
    err << served.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillmere::cmd
