/*
 * Fills the argument structures of module-exec and media-run from their command lines and decides
 * whether a policy's folders are acceptable. Parsing does not validate: Enter calls Validate
 * before it acts on the policy. The checks here compare cleaned path text and never touch the
 * disk, so links and handed descriptors are dealt with when the sandbox is entered.
 */
#include "modules/sandbox/policy.h"

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"

namespace quillmere::sandbox {

namespace {

const char kNotAbsolute[] = "exec and data folders must be absolute paths";
const char kOverlap[] = "exec and data folders must not overlap: a module could write what it then runs";

Status CheckGrant(const std::string& p) {
  if (p.empty() || p[0] != '/') return Fail(Errorf("%q is not an absolute path", p));
  // Cleaning first means that a spelling such as /usr/.. is also recognised as the root.
  if (path::Clean(p) == "/") return Fail(Error::New("the root of the file system cannot be granted"));
  return Ok();
}

}  // namespace

bool Within(std::string_view p, std::string_view folder) {
  std::string a = path::Clean(p), b = path::Clean(folder);
  if (a == b) return true;
  // The closing slash makes whole names match: /srv/application is not within /srv/app, but
  // /srv/app/bin is. The root already ends in one and must not get a second.
  a += '/';
  if (b != "/") b += '/';
  return a.starts_with(b);
}

Status Policy::Validate() const {
  if (data_fd > 0 && !data_dir.empty()) {
    return Fail(Error::New("give the data folder by path or by descriptor, not both"));
  }
  if (!exec_dir.starts_with('/')) return Fail(Error::New(kNotAbsolute));
  if (data_fd <= 0 && !data_dir.starts_with('/')) return Fail(Error::New(kNotAbsolute));
  TRY(CheckGrant(exec_dir));
  for (const auto& p : read_only) TRY(CheckGrant(p));
  // data_dir is empty when a descriptor was given; EnterData then does the overlap check itself.
  if (!data_dir.empty()) TRY(CheckGrant(data_dir));
  // Overlap is refused in both directions, whichever folder contains the other.
  if (!data_dir.empty() && (Within(exec_dir, data_dir) || Within(data_dir, exec_dir))) {
    return Fail(Error::New(kOverlap));
  }
  return Ok();
}

Result<ModuleExecArgs> ParseModuleExec(const std::vector<std::string>& args, std::ostream& err) {
  ModuleExecArgs out;
  Policy& p = out.policy;
  FlagSet fs("module-exec", err);
  fs.String("exec-dir", &p.exec_dir, "folder of the module's program");
  fs.String("data", &p.data_dir, "folder of the module's data");
  fs.Int("data-fd", &p.data_fd, "inherited descriptor of the data folder, in place of -data");
  fs.StringList("ro", &p.read_only, "more paths to read (repeatable)");
  fs.StringList("dev", &p.devices, "a device or a folder of them to use (repeatable)");
  fs.Bool("engine", &p.engine, "this is a media engine");
  fs.Bool("net", &p.network, "allow sockets");
  fs.Bool("own-proc", &p.own_proc, "an engine may read and write its own /proc/<pid> (CUDA)");
  fs.Bool("signal-filter", &p.signal_filter, "filter signals with seccomp even if Landlock can scope them");
  fs.Int("landlock-abi", &p.landlock_abi,
         "use at most this version of Landlock, to test older kernels (0: the kernel's)");
  fs.Uint64("mem", &p.memory_mib, "memory the program may write to, in MiB (0: no cap)");
  fs.Uint64("fsize", &p.file_mib, "largest file the program may write, in MiB (0: no cap)");
  TRY(fs.Parse(args));
  // What remains after the flags is the program and its own arguments. It may be empty, which Main
  // must rule out before Enter takes the first element.
  out.program = fs.Args();
  return out;
}

Result<MediaRunArgs> ParseMediaRun(const std::vector<std::string>& args, std::ostream& err) {
  MediaRunArgs out;
  FlagSet fs("media-run", err);
  fs.String("socket", &out.socket, "path of the media service's socket");
  fs.String("program", &out.program, "ffmpeg or ffprobe");
  // A missing socket or program still parses; MediaRun turns it into the usage status.
  TRY(fs.Parse(args));
  out.engine_args = fs.Args();
  return out;
}

}  // namespace quillmere::sandbox
