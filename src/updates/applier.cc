// The host applier: one root run from the server's request to the result it leaves behind.
#include "updates/applier.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/outbound/outbound.h"
#include "updates/service.h"
#include "updates/sha256.h"

namespace quillmere::updates {

namespace fs = std::filesystem;

namespace {

// Carries one update from the request file to the result file. Main takes the request, verifies
// its manifest and hands over to Install or, for a usable Docker image, to InstallImage. Install
// copies and hashes the download, stops the server, saves the current state, replaces it and waits
// for the new version to answer; a failure after the saving leads to RollBack. What lies in the
// data directory is reached through Root handles, since the server's account can change names
// there at any moment. NewApplier fills in the function members through which commands, health
// checks and account lookups go.
constexpr size_t kCopyBuffer = 1 << 16;

bool NotFound(const Error& e) { return ErrnoOf(e) == ENOENT; }

quillmere::Status FromErrorCode(std::string_view op, const std::string& p, const std::error_code& ec) {
  return Fail(Error::PathErrno(op, p, ec.value()));
}

// Copies everything of in to out.
quillmere::Status Pump(storage::File& in, storage::File& out) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    size_t n = TRY(in.Read(buf.data(), buf.size()));
    if (n == 0) return Ok();
    TRY(out.WriteAll(buf.data(), n));
  }
}

// Closes out after a copy: the copy's error, else the closing error.
quillmere::Status Finish(storage::File& out, const quillmere::Status& copied) {
  // Closed even after a failed copy. The closing error counts too, because a write error may show
  // up no earlier than there.
  quillmere::Status closed = out.Close();
  if (!copied) return copied;
  return closed;
}

quillmere::Result<storage::File> OpenPlain(const std::string& p, int flags, mode_t mode = 0) {
  // O_CLOEXEC keeps the descriptor out of the programs this process starts, such as systemctl or
  // apt-get.
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::PathErrno("open", p, errno));
  return storage::File(fd, p);
}

// Writes everything of in to the file to (created or truncated; the mode applies to a new one).
quillmere::Status WriteFrom(storage::File& in, const std::string& to, mode_t mode) {
  storage::File out = TRY(OpenPlain(to, O_WRONLY | O_CREAT | O_TRUNC, mode));
  return Finish(out, Pump(in, out));
}

// A request, read leniently: key names in any case, unknown keys ignored.
quillmere::Result<Request> ParseRequest(std::string_view bytes) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("updates: the request is not a JSON object"));
  Request r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Points at the field the value goes to. The keys take a detour through a local optional,
    // since r.keys is a plain string in which absent and empty are the same.
    std::optional<std::string>* slot = nullptr;
    std::optional<std::string> keys;
    if (strings::EqualFold(it.key(), "manifest")) slot = &r.manifest;
    else if (strings::EqualFold(it.key(), "signature")) slot = &r.signature;
    else if (strings::EqualFold(it.key(), "keys")) slot = &keys;
    else continue;
    // Null counts as a missing key, so a null manifest makes Main treat the request as one that
    // brings keys alone.
    if (it.value().is_null()) {
      *slot = std::nullopt;
    } else if (it.value().is_string()) {
      // Byte strings travel as base64: "aGk=" becomes the two bytes "hi".
      quillmere::Result<std::vector<uint8_t>> b = DecodeBase64(it.value().get<std::string>());
      if (!b) return Fail(Errorf("updates: request %s: %w", it.key(), b.error()));
      *slot = std::string(b->begin(), b->end());
    } else {
      return Fail(Errorf("updates: request %s is not a byte string", it.key()));
    }
    if (slot == &keys) r.keys = keys.value_or("");
  }
  return r;
}

}  // namespace

// The engine's path in the program's own folder: "/opt/q/server" gives "/opt/q/quillmere-engine".
// An empty program gives an empty path, which the other methods read as no engine.
std::string EngineBeside(std::string_view program) {
  if (program.empty()) return "";
  return path::JoinPath(path::Dir(program), "quillmere-engine");
}

std::string LastLine(std::string_view output) {
  // Trimmed first, or output ending in a newline would give an empty last line: "a\nb\n" gives
  // "b". The cut at 300 bytes keeps error messages short.
  std::string_view s = strings::TrimSpace(output);
  size_t nl = s.rfind('\n');
  if (nl != std::string_view::npos) s = s.substr(nl + 1);
  return std::string(s.substr(0, 300));
}

quillmere::Result<std::string> HealthURL(std::string_view listen_addr) {
  net::HostPort hp = TRY_WRAP(net::SplitHostPort(listen_addr), "server not healthy: %w");
  std::string host = hp.host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + net::JoinHostPort(host, hp.port) + "/api/v1/server/info";
}

quillmere::Result<Account> ServerAccount() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r("quillmere", &pw, buf.data(), buf.size(), &found);
  // A missing account is no error for getpwnam_r: it returns 0 and leaves found null, so both are
  // checked. The strings of pw point into buf, but just the two numbers leave this function.
  if (rc != 0 || found == nullptr) return Fail(Error::New("updates: no system account \"quillmere\""));
  return Account{pw.pw_uid, pw.pw_gid};
}

// Runs the program with "version" for at most 30 seconds and expects a JSON object such as
// {"version":"1.2.3"} on its output. This asks the file on disk, not the running server.
quillmere::Result<std::string> BinaryVersion(const Context& ctx, const std::string& program) {
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  Command cmd{.path = program, .args = {program, "version"}};
  std::string out = TRY(Output(c, cmd));
  cancel();
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Errorf("%s version: %w", program, Error::New("not a JSON object")));
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return Fail(Errorf("%s version: %w", program, Error::New("no version")));
  return v->get<std::string>();
}

quillmere::Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  storage::File in = TRY(OpenPlain(from, O_RDONLY));
  return WriteFrom(in, to, mode);
}

quillmere::Status CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a link in place of the folder is refused as if nothing
  // were there.
  if (!fs::is_directory(fs::symlink_status(from, ec))) return Fail(Error::PathErrno("walk", from, ENOENT));
  TRY(MkdirAll(to, 0755));
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
  if (ec) return FromErrorCode("walk", from, ec);
  // A failing increment turns the iterator into the end one and leaves the loop; the check after
  // the loop is what reports that error.
  for (; it != end; it.increment(ec)) {
    if (ec) return FromErrorCode("walk", from, ec);
    fs::file_status st = it->symlink_status(ec);
    if (ec) return FromErrorCode("walk", it->path().string(), ec);
    // Lexically: the walk gives paths below from, and nothing is resolved again.
    std::string target = path::JoinPath(to, it->path().lexically_relative(from).string());
    // Links and special files match neither branch and are left out of the copy.
    if (fs::is_directory(st)) {
      TRY(MkdirAll(target, 0755));
    } else if (fs::is_regular_file(st)) {
      // Modes are reduced to two: a file that anyone may execute is created with 0755, any other
      // with 0644. So 0700 becomes 0755 and 0640 becomes 0644.
      bool exec = (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
                  fs::perms::none;
      TRY(CopyFile(it->path().string(), target, exec ? 0755 : 0644));
    }
  }
  if (ec) return FromErrorCode("walk", from, ec);
  return Ok();
}

quillmere::Status InstallExecutable(const std::string& from, const std::string& to) {
  // Written beside the target, so that the rename stays within one file system and swaps the file
  // in one step. A program still running keeps its old file, where opening it for writing would
  // fail.
  std::string tmp = to + ".previous";
  TRY(CopyFile(from, tmp, 0755));
  // The mode given at creation is cut by the umask and ignored for a leftover file, hence the
  // explicit chmod.
  if (::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::PathErrno("install", to, err));
  }
  return Ok();
}

Applier NewApplier(const std::string& data_dir, const std::string& version, std::vector<Key> keys,
                   const std::string& executable, const std::string& http_addr) {
  Applier a;
  a.work = std::string(kWorkDir);
  a.state = std::string(kStateFile);
  a.data_dir = data_dir;
  a.version = version;
  a.keys = std::move(keys);
  a.layout = LayoutOf(executable);
  // A layout missing from the table leaves these paths empty, and with them the engine's.
  if (auto it = Layouts().find(a.layout); it != Layouts().end()) {
    a.binary = it->second.binary;
    a.web = it->second.web;
    a.ffmpeg = it->second.ffmpeg;
  }
  a.engine = EngineBeside(a.binary);
  a.run = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) -> quillmere::Status {
    Command cmd;
    // A bare name is looked up, a name with a slash is used as it stands.
    cmd.path = program.find('/') == std::string::npos ? LookPath(program) : program;
    if (cmd.path.empty()) return Fail(Errorf("%s: %w: %s", program, Error::New("executable file not found"), ""));
    cmd.args = {program};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Added to the inherited environment so that package scripts run by apt-get ask no questions,
    // as nobody is there to answer.
    env.emplace_back("DEBIAN_FRONTEND=noninteractive");
    cmd.env = env;
    quillmere::Result<Collected> c = Collect(ctx, cmd, 1 << 20, true);
    if (!c) return Fail(Errorf("%s: %w: %s", program, c.error(), ""));
    if (c->status.Success()) return Ok();
    Error e = c->status.signal != 0 ? Errorf("killed by signal %d", c->status.signal)
                                    : Errorf("exit status %d", c->status.code);
    return Fail(Errorf("%s: %w: %s", program, e, LastLine(c->out)));
  };
  a.healthy = [http_addr](const Context& ctx, const std::string& want) -> quillmere::Status {
    std::string url = TRY(HealthURL(http_addr));
    // A fresh Applier lends its default health_limit. The function thus doesn't refer to the local
    // one being returned, and a limit changed on that one later has no effect here.
    Applier limits;
    return limits.WaitHealthyURL(ctx, url, want);
  };
  a.owner = ServerAccount;
  // The path is copied for the lambda, which outlives this function's local variables.
  std::string binary = a.binary;
  a.installed = [binary](const Context& ctx) { return BinaryVersion(ctx, binary); };
  return a;
}

std::string Applier::Saved(std::string_view name) const { return path::JoinPath(work, "previous/" + std::string(name)); }

// Opens the updates folder through the data directory's handle and returns both handles, the data
// directory's first.
quillmere::Result<std::pair<storage::Root, storage::Root>> Applier::OpenDir() const {
  storage::Root data = TRY(storage::OpenRoot(data_dir));
  storage::Root updates = TRY(data.OpenDir("updates"));
  return std::pair<storage::Root, storage::Root>(std::move(data), std::move(updates));
}

// Opens a name as a plain file or refuses it; the stat returned is that of the opened file.
// Callers tell a missing file from other failures with NotFound.
quillmere::Result<std::pair<storage::File, struct stat>> Applier::OpenRegular(const storage::Root& root, std::string_view name) {
  struct stat st = TRY(root.Lstat(name));
  Error not_plain = Errorf("updates: %s is not a plain file", name);
  // Checked before opening, since opening a device or a pipe can itself have effects.
  if (!S_ISREG(st.st_mode)) return Fail(not_plain);
  // The name may change after the Lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK keeps
  // a pipe without a writer from blocking the open.
  int fd = storage::internal::OpenBeneath(root.Fd(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // The result carries the errno as a negative number; ELOOP is what O_NOFOLLOW gives for a
    // link.
    if (-fd == ELOOP) return Fail(not_plain);
    return Fail(Error::PathErrno("open", path::JoinPath(root.Path(), name), -fd));
  }
  storage::File f(fd, path::JoinPath(root.Path(), name));
  quillmere::Result<struct stat> opened = f.Stat();
  // Looks at the descriptor itself, which can no longer be swapped, and so settles what the check
  // by name left open.
  if (!opened || !S_ISREG(opened->st_mode)) return Fail(not_plain);
  return std::pair<storage::File, struct stat>(std::move(f), *opened);
}

quillmere::Result<Request> Applier::TakeRequest() const {
  auto [data, dir] = TRY(OpenDir());
  quillmere::Result<std::pair<storage::File, struct stat>> opened = OpenRegular(dir, kRequestFile);
  if (!opened) {
    // Something that can't be opened as a plain file is cleared away, or the next run would
    // stumble over it again. The error is still returned.
    if (!NotFound(opened.error())) (void)dir.Remove(kRequestFile);
    return Fail(opened.error());
  }
  storage::File& f = opened->first;
  std::string bytes;
  std::vector<char> buf(kCopyBuffer);
  quillmere::Status read = Ok();
  // Reads to the end or to kMaxRequest bytes, whichever comes first, so an oversized file can't
  // fill the memory.
  while (static_cast<int64_t>(bytes.size()) < kMaxRequest) {
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(kMaxRequest) - bytes.size());
    quillmere::Result<size_t> n = f.Read(buf.data(), want);
    if (!n) {
      read = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    bytes.append(buf.data(), *n);
  }
  (void)f.Close();
  // Removed before it is parsed or acted upon, so a bad request isn't met again by the next run.
  // If the removal fails, the request isn't carried out.
  quillmere::Status removed = dir.Remove(kRequestFile);
  if (!read) return Fail(read.error());
  if (!removed) return Fail(removed.error());
  return ParseRequest(bytes);
}

// Copies the download into dest while hashing the very bytes it writes. The caller then works on
// that copy, so a later change to the download has no effect.
quillmere::Status Applier::TakeArtifact(const Artifact& artifact, const std::string& dest) const {
  auto [data, dir] = TRY(OpenDir());
  auto [in, st] = TRY(OpenRegular(dir, kDownloadFile));
  // A cheap check before anything is copied; the hash below decides.
  if (st.st_size != artifact.size) return Fail(Error::New("updates: the download is not the announced file"));
  storage::File out = TRY(OpenPlain(dest, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  Sha256 sum;
  // One byte more than announced: for a size of 100 up to 101 are read, so a file that grew after
  // the stat gives a different hash, while the copy stays bounded.
  int64_t left = artifact.size + 1;
  std::vector<char> buf(kCopyBuffer);
  quillmere::Status copied = Ok();
  while (left > 0) {
    quillmere::Result<size_t> n = in.Read(buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
    if (!n) {
      copied = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    sum.Add(std::string_view(buf.data(), *n));
    left -= static_cast<int64_t>(*n);
    if (quillmere::Status w = out.WriteAll(buf.data(), *n); !w) {
      copied = w;
      break;
    }
  }
  TRY(Finish(out, copied));
  if (sum.Hex() != artifact.sha256) return Fail(Error::New("updates: the download does not match the signed release"));
  return Ok();
}

// A stop function, if set, comes before the layout's own way. Docker holds the server through
// Hold, the other layouts stop the systemd unit; Start mirrors this with Lift.
quillmere::Status Applier::Stop(const Context& ctx) const {
  if (stop) return stop(ctx);
  if (layout == "docker") return Hold(ctx);
  return run(ctx, "systemctl", {"stop", "quillmere.service"});
}

quillmere::Status Applier::Start(const Context& ctx) const {
  if (start) return start(ctx);
  if (layout == "docker") return Lift();
  return run(ctx, "systemctl", {"start", "quillmere.service"});
}

// Expects the server to be stopped, or the files could change while they are copied one after the
// other.
quillmere::Status Applier::SaveDB() const {
  std::string db = Saved("db");
  TRY(MkdirAll(db, 0700));
  storage::Root data = TRY(storage::OpenRoot(data_dir));
  for (std::string_view name : kDatabaseFiles) {
    quillmere::Result<std::pair<storage::File, struct stat>> f = OpenRegular(data, name);
    if (!f) {
      // A missing file is simply not saved; RestoreDB reads that gap as a file that didn't exist.
      if (NotFound(f.error())) continue;
      return Fail(f.error());
    }
    TRY(WriteFrom(f->first, path::JoinPath(db, std::string(name)), 0600));
  }
  return Ok();
}

quillmere::Status Applier::SaveCurrent() const {
  TRY(MkdirAll(Saved("db"), 0700));
  if (layout == "docker") {
    TRY(SaveApp());
    return SaveDB();
  }
  TRY(CopyFile(binary, Saved("quillmere"), 0755));
  if (!engine.empty()) {
    struct stat st {};
    // An engine that isn't there is no error. RestoreEngine later takes the missing copy to mean
    // that the old version had none.
    if (::lstat(engine.c_str(), &st) == 0 && S_ISREG(st.st_mode)) TRY(CopyFile(engine, Saved("quillmere-engine"), 0755));
  }
  TRY(CopyTree(web, Saved("web")));
  std::error_code ec;
  // ffmpeg is optional, unlike web, whose absence makes the save fail.
  if (!ffmpeg.empty() && fs::exists(ffmpeg, ec)) TRY(CopyTree(ffmpeg, Saved("ffmpeg")));
  return SaveDB();
}

quillmere::Status Applier::RestoreEngine() const {
  if (engine.empty()) return Ok();
  struct stat st {};
  // A failure other than ENOENT doesn't prove that no copy was saved, so the install is tried and
  // reports it, and the engine isn't deleted by mistake.
  if (::lstat(Saved("quillmere-engine").c_str(), &st) == 0 || errno != ENOENT)
    return InstallExecutable(Saved("quillmere-engine"), engine);
  // Nothing was saved, so an engine found now came with the new release and has to go.
  if (::unlink(engine.c_str()) != 0 && errno != ENOENT) return Fail(Error::PathErrno("remove", engine, errno));
  return Ok();
}

quillmere::Status Applier::RestoreDB() const {
  storage::Root data = TRY(storage::OpenRoot(data_dir));
  Account acct{};
  bool chown = false;
  if (owner) {
    // Looked up before the first file is removed: without the account the restore fails with the
    // database still untouched.
    acct = TRY(owner());
    chown = true;
  }
  for (std::string_view name : kDatabaseFiles) {
    // Removed even if no copy was saved, or a file written by the new version would stay beside
    // the older database.
    if (quillmere::Status r = data.Remove(name); !r && !NotFound(r.error())) return r;
    quillmere::Result<storage::File> in = OpenPlain(path::JoinPath(Saved("db"), std::string(name)), O_RDONLY);
    if (!in) {
      if (NotFound(in.error())) continue;
      return Fail(in.error());
    }
    // Exclusive creation fails if the name has come back since the removal, so nothing put there
    // is written into.
    storage::File out = TRY(data.CreateExclusive(name, 0600));
    // The owner is given through the open file: the data directory is the server's, and a
    // name there could be swapped for a link to another file before a chown by name.
    if (chown && ::fchown(out.Fd(), acct.uid, acct.gid) != 0) {
      quillmere::Status failed = Fail(Error::PathErrno("chown", out.Name(), errno));
      (void)out.Close();
      return failed;
    }
    quillmere::Status copied = Pump(*in, out);
    (void)in->Close();
    TRY(Finish(out, copied));
  }
  return Ok();
}

// Writes under a temporary name and renames at the end, so a reader finds a whole result or none
// of this one.
quillmere::Status Applier::WriteResult(const Result& r) const {
  std::string body = r.ToJSON().dump();
  auto [data, dir] = TRY(OpenDir());
  std::string tmp = std::string(kResultFile) + ".tmp";
  (void)dir.Remove(tmp);
  storage::File f = TRY(dir.CreateExclusive(tmp, 0640));
  quillmere::Status written = f.WriteAll(body.data(), body.size());
  // Runs between the writing and the change of owner, with the path of the temporary file.
  if (written && after_result_write) after_result_write(path::JoinPath(dir.Path(), tmp));
  // Given to the server's account through the descriptor, never by name: the folder is the
  // server's, and the name may meanwhile lead to another file.
  if (written && owner) {
    quillmere::Result<Account> acct = owner();
    if (!acct) written = Fail(acct.error());
    else if (::fchown(f.Fd(), acct->uid, acct->gid) != 0) written = Fail(Error::PathErrno("chown", f.Name(), errno));
  }
  // A failed write, change of owner or close ends here without the rename. The temporary file left
  // behind is removed at the start of the next call.
  TRY(Finish(f, written));
  return dir.Rename(tmp, kResultFile);
}

// Unpacks a gzipped tar into dir, dropping the first element of each name: "./rel-1.2/web/a.js"
// ends up as "web/a.js". An error ends the unpacking and leaves what was already written.
quillmere::Status Applier::ExtractTar(const std::string& archive_path, const std::string& dir) const {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kCopyBuffer) != ARCHIVE_OK)
    return Fail(Errorf("updates: %s", archive_error_string(a.get())));
  TRY(MkdirAll(dir, 0700));
  storage::Root root = TRY(storage::OpenRoot(dir));
  int64_t total = 0;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    // A warning still delivers a usable entry, so unpacking goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Errorf("updates: %s", archive_error_string(a.get())));
    const char* raw = archive_entry_pathname(e);
    std::string whole = raw ? raw : "";
    std::string n = whole;
    mode_t type = archive_entry_filetype(e);
    bool plain = type == AE_IFREG && archive_entry_hardlink(e) == nullptr && archive_entry_symlink(e) == nullptr;
    // Symbolic links, hard links and devices end the whole unpacking, as a release is made of
    // files and folders alone.
    if (!plain && type != AE_IFDIR) return Fail(Errorf("updates: archive holds %q, neither a file nor a folder", whole));
    // An absolute name would lose its first element here and land inside: it is refused.
    if (n.starts_with("/")) return Fail(Errorf("updates: archive holds %q, a name outside the release", whole));
    if (n.size() >= 2 && n.starts_with("./")) n = n.substr(2);
    size_t slash = n.find('/');
    // Without a slash nothing is left once the first element is dropped, as with the top folder
    // itself.
    if (slash == std::string::npos) continue;
    std::string rel = n.substr(slash + 1);
    if (rel.ends_with("/")) rel.pop_back();
    if (rel.empty()) continue;
    if (type == AE_IFDIR) {
      TRY(root.MkdirAll(rel, 0755));
      continue;
    }
    int64_t size = archive_entry_size(e);
    total += size;
    // Adds up the sizes the headers announce and stops before the entry that passes the limit is
    // written.
    if (total > max_unpacked) return Fail(Error::New("updates: archive too large"));
    // An archive need not list a folder before the files in it, so the parents are made here.
    if (size_t s = rel.rfind('/'); s != std::string::npos) TRY(root.MkdirAll(rel.substr(0, s), 0755));
    // The mask keeps the nine permission bits and drops setuid, setgid and sticky.
    storage::File out = TRY(root.Create(rel, archive_entry_perm(e) & 0777));
    int64_t left = size;
    quillmere::Status copied = Ok();
    while (left > 0) {
      la_ssize_t got = archive_read_data(a.get(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (got < 0) {
        copied = Fail(Errorf("updates: %s", archive_error_string(a.get())));
        break;
      }
      // The data ended before the announced size; without this check the loop would not end.
      if (got == 0) {
        copied = Fail(Error::New("updates: the archive ends inside a file"));
        break;
      }
      if (quillmere::Status w = out.WriteAll(buf.data(), static_cast<size_t>(got)); !w) {
        copied = w;
        break;
      }
      left -= got;
    }
    TRY(Finish(out, copied));
  }
}

// Asks once a second until the server answers in the wanted version or the time is up. The error
// then carries the reason of the latest try.
quillmere::Status Applier::WaitHealthyURL(const Context& ctx, const std::string& url, const std::string& want) const {
  auto [c, cancel] = WithTimeout(ctx, health_limit);
  outbound::Options o;
  o.allow_http = true;
  o.allow_private = true;
  o.max_body = kMaxHealthBody;
  o.timeout = health_limit;
  // The client may reach the one address it checks and nothing else.
  quillmere::Result<Url> u = ParseURL(url);
  if (u) o.hosts = {u->host};
  outbound::Client client = outbound::New(o);
  Error last = Error::New("no answer");
  for (;;) {
    quillmere::Result<outbound::Response> r = client.Get(c, url, {});
    if (r) {
      nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
      std::string got;
      if (j.is_object() && j.contains("version") && j["version"].is_string()) got = j["version"].get<std::string>();
      // An answer alone isn't enough: the version must match, or an old server still running would
      // pass for the new one.
      if (j.is_object() && got == want) {
        cancel();
        return Ok();
      }
      last = j.is_object() ? Errorf("answers in version %s", got) : Error::New("the answer is not a JSON object");
    } else {
      last = r.error();
    }
    if (c.Sleep(std::chrono::seconds(1))) continue;
    cancel();
    return Fail(Errorf("server not healthy: %w", last));
  }
}

quillmere::Status Applier::Replace(const Context& ctx, const std::string& release_file) {
  if (layout == "deb") {
    // apt-get takes an absolute path for a local file, where a bare name would be looked up as a
    // package.
    std::string abs = fs::absolute(release_file).string();
    // --force-confold keeps configuration files that were changed on this host and spares the
    // question about them.
    return run(ctx, "apt-get", {"install", "-y", "--reinstall", "-o", "Dpkg::Options::=--force-confold", abs});
  }
  std::string unpacked = path::JoinPath(work, "release");
  TRY(ExtractTar(release_file, unpacked));
  if (layout == "docker") {
    TRY(InstallApp(unpacked));
    // Docker is started here. For the other layouts Install goes straight on to the health check,
    // so the package or install.sh has to bring the server up.
    return Start(ctx);
  }
  if (layout != "tar") return Fail(Errorf("updates: layout %q cannot be installed here", layout));
  TRY(run(ctx, "sh", {path::JoinPath(unpacked, "install.sh")}));
  struct stat st {};
  // The release has no engine, so the one left from the old version is removed and doesn't stay
  // beside a newer server.
  if (!engine.empty() && ::lstat(path::JoinPath(unpacked, "quillmere-engine").c_str(), &st) != 0) {
    if (::unlink(engine.c_str()) != 0 && errno != ENOENT) return Fail(Error::PathErrno("remove", engine, errno));
  }
  return Ok();
}

// Goes back to what SaveCurrent put aside: stop, program files, database, start. The order
// matters, since the failed version may still be running and must not write to the database being
// restored.
quillmere::Status Applier::RollBack(const Context& ctx) {
  TRY(Stop(ctx));
  if (layout == "docker") {
    TRY(RestoreApp());
  } else {
    TRY(InstallExecutable(Saved("quillmere"), binary));
    TRY(RestoreEngine());
    std::error_code ec;
    // Emptied first, because CopyTree adds and overwrites but deletes nothing; files new in the
    // failed release would remain.
    fs::remove_all(web, ec);
    if (ec) return FromErrorCode("remove", web, ec);
    TRY(CopyTree(Saved("web"), web));
    if (!ffmpeg.empty()) {
      fs::remove_all(ffmpeg, ec);
      if (ec) return FromErrorCode("remove", ffmpeg, ec);
      // Without a saved copy the folder stays removed, as the old version had none.
      if (fs::exists(Saved("ffmpeg"), ec)) TRY(CopyTree(Saved("ffmpeg"), ffmpeg));
    }
  }
  TRY(RestoreDB());
  TRY(Start(ctx));
  // The rollback succeeds once the old version answers again.
  return healthy(ctx, version);
}

quillmere::Status Applier::Install(const Context& ctx, Result& result, const Manifest& m) {
  // Docker installs the tar release too: on amd64 its name is "tar-amd64", while a deb layout
  // looks for "deb-amd64".
  std::string name = (layout == "docker" ? std::string("tar") : layout) + "-" + arch;
  auto art = m.artifacts.find(name);
  if (art == m.artifacts.end()) return Fail(kErrNoArtifact);
  installing = m.version;
  std::error_code ec;
  // Clears copies left by an earlier run. RollBack reads a missing copy as a file that didn't
  // exist, so a stale one would bring back the wrong state.
  fs::remove_all(work, ec);
  if (ec) return FromErrorCode("remove", work, ec);
  TRY(MkdirAll(work, 0700));
  std::string release_file = path::JoinPath(work, layout == "deb" ? "release.deb" : "release.tar.gz");
  // Done while the server still runs, so a wrong or damaged download causes no downtime.
  TRY(TakeArtifact(art->second, release_file));
  TRY(Stop(ctx));
  // Nothing has been replaced yet, so starting the server again is enough and no rollback is
  // needed.
  if (quillmere::Status saved = SaveCurrent(); !saved) {
    (void)Start(ctx);
    return Fail(Errorf("updates: nothing changed, the copy of the current state failed: %w", saved.error()));
  }
  quillmere::Status done = Replace(ctx, release_file);
  // Asks the new program for its version before waiting on the server, which catches an installer
  // that reports success but leaves the old file in place.
  if (done && installed && layout != "docker") {
    quillmere::Result<std::string> v = installed(ctx);
    if (!v) done = Fail(Errorf("updates: the new server does not run: %w", v.error()));
    else if (*v != m.version) done = Fail(Errorf("updates: %s still in place after installing %s", *v, m.version));
  }
  if (done) done = healthy(ctx, m.version);
  if (done) return Ok();
  // The rollback must not die with the run: a cancelled install would otherwise leave the
  // server stopped and half-installed. It gets its own limit instead.
  auto [back_ctx, cancel] = WithTimeout(WithoutCancel(ctx), health_limit + std::chrono::minutes(2));
  // The time limit leaves two minutes for restoring files on top of the full wait for the old
  // version's health.
  quillmere::Status back = RollBack(back_ctx);
  cancel();
  if (back) {
    // A successful rollback is still a failed update: the result carries the install's error with
    // rolled_back set.
    result.rolled_back = true;
    return done;
  }
  return Fail(Errorf("%w; going back also failed: %v", done.error(), back.error()));
}

// Returns success without writing a result if there is no request or if it brings keys alone.
// Otherwise each outcome passes through finish, which writes the result.
quillmere::Status Applier::Main(const Context& ctx) {
  if (layout.empty()) return Fail(Error::New("updates: this installation is not one this service can replace"));
  Trust trust{.keys = keys, .root = root, .state = state};
  quillmere::Result<Request> req = TakeRequest();
  if (!req && NotFound(req.error())) return Ok();
  // Without a manifest there is nothing to install; keys that came along are still resolved, so
  // that the trust state can take them in.
  if (req && (!req->manifest || req->manifest->empty())) {
    if (req->keys.empty()) return Ok();
    quillmere::Result<std::vector<Key>> resolved = trust.Resolve(req->keys);
    if (!resolved) return Fail(resolved.error());
    return Ok();
  }
  Result result;
  result.from = version;
  auto finish = [&](quillmere::Status outcome) -> quillmere::Status {
    if (outcome) result.ok = true;
    else result.error = outcome.error().Message();
    result.finished_at = now();
    // A result that can't be written is reported on stderr and doesn't change the outcome of the
    // run.
    if (quillmere::Status w = WriteResult(result); !w) std::fprintf(stderr, "updates: result: %s\n", w.error().Message().c_str());
    return outcome;
  };
  if (!req) return finish(Fail(req.error()));
  Manifest m;
  // All checks come before anything on the host is replaced: the keys are resolved, the signature
  // is verified with them, and then version and age of the manifest are judged.
  quillmere::Status checked = [&]() -> quillmere::Status {
    std::vector<Key> resolved = TRY(trust.Resolve(req->keys));
    m = TRY(Verify(*req->manifest, req->signature.value_or(""), resolved));
    if (!Newer(m.version, version)) return Fail(Errorf("updates: version %s is not newer than %s", m.version, version));
    return m.Fresh(now());
  }();
  if (!checked) return finish(checked);
  result.to = m.version;
  // An image for this processor goes to the Docker Engine when the agent's last probe found
  // it usable (the same test by which the server did not download an archive).
  auto image = m.images.find(arch);
  // All four conditions must hold for the image path; if one fails, Install works from the
  // downloaded archive.
  quillmere::Status installed_ok =
      image != m.images.end() && layout == "docker" && docker && ImagesByAgent(path::JoinPath(data_dir, "updates"))
          ? InstallImage(ctx, image->second.ref, image->second.digest, result, m)
          : Install(ctx, result, m);
  // The download goes after a success and after a failure alike, so it isn't left for a later
  // request.
  if (quillmere::Result<std::pair<storage::Root, storage::Root>> dirs = OpenDir(); dirs) (void)dirs->second.Remove(kDownloadFile);
  std::error_code ec;
  // The saved copies lie in this folder too; by now a rollback that needed them has ended.
  fs::remove_all(work, ec);
  return finish(installed_ok);
}

}  // namespace quillmere::updates
