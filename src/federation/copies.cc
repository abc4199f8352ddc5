// Copies of titles between linked servers. The holding side answers a signed manifest of a
// title shared at copy and serves each of its files by ranges; the copying side checks the
// manifest and the room, then in a task of its own fetches every file into a staging folder
// of the destination library (resuming a cut transfer, checking SHA-256), places the files
// without ever replacing one, and asks a scan of the new folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/strings.h"
#include "federation/peer.h"
#include "federation/service.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::federation {

namespace {

constexpr std::string_view kCopiesPath = "/api/v1/federation/peer/copies";
// 2 GiB: a title of 10 GiB needs at least 12 GiB free.
constexpr int64_t kKeepFree = int64_t{2} << 30;  // bytes left free beyond a copy
constexpr size_t kMaxCopyFiles = 2000;
constexpr size_t kBuffer = 1 << 20;
constexpr auto kProgressEvery = std::chrono::seconds(2);
constexpr Duration kManifestLimit = std::chrono::seconds(60);
constexpr int kMaxFetchTries = 5;  // retries after the first attempt
constexpr int kMaxDigestTries = 2;
constexpr mode_t kFolderMode = 0750;

// The code of a federation error along the chain, or "" for any other error.
std::string FederationCode(const Error& err) {
  const DomainError* d = As<DomainError>(err);
  if (!d || d->TypeName() != kErrorType) return "";
  return std::string(d->ErrorCode());
}

// 32 lowercase hexadecimal digits.
std::string HexID(const id::ID& id) {
  std::string s = id.String();
  std::erase(s, '-');
  return s;
}

// These two codes mean the other side will not give the title; CopyTitle and RunCopy then record
// the copy as refused rather than failed.
bool Refusal(std::string_view code) { return code == "federation_copy_denied" || code == "not_shared"; }

Error BadManifest() { return Errorf("%w (bad manifest)", kErrPeerRefused); }

// Creates every missing folder of path with the copy's mode.
Status MakeFolders(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), kFolderMode) != 0 && errno != EEXIST) return Fail(Error::PathErrno("mkdir", at.string(), errno));
  }
  return Ok();
}

}  // namespace

// Returns the path unchanged or refuses it; nothing is repaired, so the copying side never places
// a file under a name the manifest did not give. "Season 1/e01.mkv" passes; "a//b", "../x" and
// ".cache/x" do not.
Result<std::string> CleanDest(std::string_view path) {
  const Error bad = Invalid("bad path");
  if (path.empty() || path.size() > 1024 || path.front() == '/') return Fail(bad);
  // The length 3 is given because the set ends in a NUL, which a plain literal would lose.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return Fail(bad);
  // The loop stops once rest is empty and would not see the empty element behind a final slash.
  if (path.back() == '/') return Fail(bad);
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    // An empty element (a doubled slash), "." or ".." and any hidden name all start here.
    if (el.empty() || el.size() > 255 || el.front() == '.') return Fail(bad);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(path);
}

// Makes one path element out of any title: never empty, without a slash and without a leading dot.
// "What? Now..." of 2001 loses the question mark to a space, the double space to one and the dots
// at the end, giving "What Now (2001)".
std::string FolderName(std::string_view title, std::optional<int64_t> year) {
  std::string spaced;
  for (size_t i = 0; i < title.size();) {
    const unsigned char c = static_cast<unsigned char>(title[i]);
    // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(title[i + 1]) <= 0x9F) {
      spaced += ' ';
      i += 2;
      continue;
    }
    // Bytes from 0x80 up, other than that pair, match nothing here and pass as they are, so longer
    // UTF-8 characters stay whole.
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      spaced += ' ';
    } else {
      spaced += static_cast<char>(c);
    }
    ++i;
  }
  std::string collapsed;
  for (char c : spaced) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (space) {
      if (!collapsed.empty() && collapsed.back() == ' ') continue;
      collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  size_t b = collapsed.find_first_not_of(" .");
  std::string name = b == std::string::npos ? "" : collapsed.substr(b, collapsed.find_last_not_of(" .") - b + 1);
  if (name.empty()) name = "Titre";
  // Cut by characters, not bytes, and before the year is added, so the year always survives: a
  // four-digit one gives at most 127 characters.
  if (strings::RuneCount(name) > 120) name = std::string(strings::TruncateRunes(name, 120));
  if (year) name += " (" + std::to_string(*year) + ")";
  return name;
}

// SHA-256 of the file in lowercase hex, read 1 MiB at a time so a large film never sits in memory
// whole. The lowercase matters: FetchFile compares it as text with the sum ManifestFromJSON has
// lowercased.
Result<std::string> FileSum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", path, errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(kBuffer);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      EVP_MD_CTX_free(md);
      ::close(fd);
      return Fail(Error::PathErrno("read", path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

// Empty or zero optional values leave their key out, and ManifestFromJSON reads the missing key
// back as the same value. The "copy" key is written empty and not read there.
nlohmann::ordered_json ManifestToJSON(const CopyManifest& m) {
  nlohmann::ordered_json out = {{"copy", ""}, {"title", m.title}};
  if (!m.label.empty()) out["label"] = m.label;
  if (m.year) out["year"] = *m.year;
  out["kind"] = m.kind;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const CopyFile& f : m.files) {
    nlohmann::ordered_json one = {{"path", f.path}, {"size", f.size}};
    if (f.mtime != 0) one["mtime"] = f.mtime;
    if (!f.sha256.empty()) one["sha256"] = f.sha256;
    files.push_back(std::move(one));
  }
  out["files"] = std::move(files);
  return out;
}

// Checks shapes and types only. Paths, negative sizes, the kind and the number of files are for
// CopyTitle to judge. One malformed entry refuses the whole manifest, since a copy without one of
// its files would look complete.
Result<CopyManifest> ManifestFromJSON(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("files") || !j["files"].is_array()) return Fail(BadManifest());
  auto text = [&](const nlohmann::json& o, const char* key) -> Result<std::string> {
    if (!o.contains(key)) return std::string();
    if (!o[key].is_string()) return Fail(BadManifest());
    return o[key].get<std::string>();
  };
  // Unlike text, number takes null as absent. An absent size is then refused in the loop below,
  // while a year or mtime may be missing.
  auto number = [&](const nlohmann::json& o, const char* key) -> Result<std::optional<int64_t>> {
    if (!o.contains(key) || o[key].is_null()) return std::optional<int64_t>();
    if (!o[key].is_number_integer()) return Fail(BadManifest());
    return std::optional<int64_t>(o[key].get<int64_t>());
  };
  CopyManifest m;
  m.title = TRY(text(j, "title"));
  m.label = TRY(text(j, "label"));
  m.kind = TRY(text(j, "kind"));
  m.year = TRY(number(j, "year"));
  for (const nlohmann::json& f : j["files"]) {
    if (!f.is_object()) return Fail(BadManifest());
    CopyFile one;
    one.path = TRY(text(f, "path"));
    std::optional<int64_t> size = TRY(number(f, "size"));
    if (!size) return Fail(BadManifest());
    one.size = *size;
    one.mtime = TRY(number(f, "mtime")).value_or(0);
    one.sha256 = strings::ToLower(TRY(text(f, "sha256")));
    m.files.push_back(std::move(one));
  }
  return m;
}

// The holding side.

Result<Level> Service::Copyable(const Context& ctx, const PeerCall& call, const id::ID& item) {
  // Asked for the manifest and again for each file, so a share withdrawn during a copy stops it at
  // the next file request.
  Level level = TRY(LevelOf(ctx, call, item));
  if (level == kLevelNone) return Fail(kErrNotShared);
  if (!level.AtLeast(kLevelCopy)) return Fail(kErrCopyDenied);
  return level;
}

void Service::HandleCopyManifest(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  nlohmann::json body = nlohmann::json::parse(call.body, nullptr, false);
  if (!body.is_object() || !body.contains("item") || !body["item"].is_string())
    return WritePeerError(w, Invalid("bad request"));
  const std::string text = body["item"].get<std::string>();
  Result<id::ID> item = id::Decode("itm", text);
  if (!item) return WritePeerError(w, kErrNotFound);
  if (Result<Level> ok = Copyable(r.ctx, call, *item); !ok) return WritePeerError(w, ok.error());
  Result<Store::CopyList> list = store_->CopyFiles(r.ctx, *item);
  if (!list) return WritePeerError(w, list.error());
  log_.Info(r.ctx, "federation: a copy was asked", logging::String("peer", federation::Fingerprint(call.link.peer_key)),
            logging::String("item", Clip(text, 40)), logging::Int("files", static_cast<int64_t>(list->sources.size())));
  Answer(w, call.nonce, ManifestToJSON(list->manifest));
}

void Service::HandleCopyFile(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  InTransfer(w, r, call, [&] { CopyFileAnswer(w, r, call); });
}

void Service::CopyFileAnswer(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  Result<id::ID> item = id::Decode("itm", r.PathValue("item"));
  const std::string n_text = r.PathValue("n");
  // At most nine digits and nothing else, so stoul can neither throw nor overflow: 999999999 fits
  // in 32 bits.
  if (!item || n_text.empty() || n_text.size() > 9 ||
      n_text.find_first_not_of("0123456789") != std::string::npos)
    return WritePeerError(w, kErrNotFound);
  const size_t n = std::stoul(n_text);
  if (Result<Level> ok = Copyable(r.ctx, call, *item); !ok) return WritePeerError(w, ok.error());
  // Read anew for each request: n is the file's place, from 0, in the manifest's list, so both
  // sides rely on CopyFiles keeping its order between calls.
  Result<Store::CopyList> list = store_->CopyFiles(r.ctx, *item);
  if (!list) return WritePeerError(w, list.error());
  if (n >= list->sources.size()) return WritePeerError(w, kErrNotFound);
  ServeSource(w, r, call, list->sources[n]);
}

// The copying side.

Result<Copy> Service::CopyTitle(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                const id::ID& library) {
  // Local rights are settled before the linked server is asked, and the manifest, the kind and the
  // room before the row is stored, so a copy that cannot start leaves no queued row. The transfer
  // itself is RunCopy's, started at the end.
  if (!TRY(Sees(ctx, p, item))) return Fail(kErrNotFound);
  Remote remote = TRY(store_->RemoteOf(ctx, "item", item));
  federation::Link link = TRY(store_->Link(ctx, remote.link_id));
  if (link.state != kStateActive) return Fail(kErrLinkSuspended);
  if (link.account_id != p.account_id && !p.IsAdmin()) {
    std::vector<id::ID> viewers = TRY(store_->Viewers(ctx, link.id));
    if (std::find(viewers.begin(), viewers.end(), p.account_id) == viewers.end()) return Fail(kErrNotFound);
  }
  if (!o_.destination) return Fail(kErrForbidden);
  Destination dest = TRY(o_.destination(ctx, p, library));
  if (!dest.allowed) return Fail(LibraryForbidden());
  const Time now = NowMs();
  Copy copy{.id = id::New(),
            .link_id = link.id,
            .account_id = p.account_id,
            .remote_item = remote.remote_id,
            .library_id = library,
            .state = std::string(kCopyQueued),
            .created_at = now,
            .updated_at = now};
  const nlohmann::json details = {{"link", id::Encode(kLinkPrefix, link.id)}, {"item", id::Encode("itm", item)}};
  nlohmann::json answer;
  auto [c, cancel] = WithTimeout(ctx, kManifestLimit);
  Result<std::string> asked = Call(c, "POST", kCopiesPath, link,
                                   nlohmann::json{{"item", id::Encode("itm", remote.remote_id)}}.dump(), &answer);
  cancel();
  if (!asked) {
    if (Refusal(FederationCode(asked.error()))) {
      Copy refused = copy;
      refused.state = std::string(kCopyRefused);
      // No manifest arrived, so there is no title to store. Only a refusal leaves a row; when the
      // server cannot be reached the error is returned and nothing is kept.
      refused.title = "—";
      refused.error = FederationCode(asked.error());
      (void)store_->CreateCopy(ctx, refused);
      Audit(ctx, p, "federation.copy_refused", details);
    }
    return Fail(asked.error());
  }
  CopyManifest m = TRY(ManifestFromJSON(answer));
  if ((m.kind == "movie" && dest.kind != "movies") || (m.kind == "series" && dest.kind != "series"))
    return Fail(Invalid("this library does not take this kind of title"));
  if (m.files.empty() || m.files.size() > kMaxCopyFiles) return Fail(Invalid("nothing to copy"));
  int64_t total = 0;
  for (const CopyFile& f : m.files) {
    if (!CleanDest(f.path) || f.size < 0) return Fail(BadManifest());
    // Sizes near 2^63 must not wrap around into a small total that passes the room check.
    if (__builtin_add_overflow(total, f.size, &total)) return Fail(BadManifest());
  }
  // o_.free_bytes takes the place of the real measure when set. With no figure at all the room
  // check is skipped and the copy goes ahead.
  std::optional<uint64_t> free = o_.free_bytes ? o_.free_bytes(dest.root) : storage::FreeBytes(dest.root);
  if (free) {
    // Held to the int64_t maximum so that the signed subtraction below works; with 1 GiB free it
    // gives -1 GiB, too little even for a total of 0.
    const int64_t room = *free > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(*free);
    if (room - kKeepFree < total) return Fail(NoRoom());
  }
  copy.bytes_total = total;
  copy.title = m.label.empty() ? Clip(m.title, 200, "?") : Clip(m.label, 200, "?");
  // Stored before the task starts, because RunCopy only updates the row. When Go runs the work in
  // place, the whole copy is finished before this function returns.
  TRY(store_->CreateCopy(ctx, copy));
  Audit(ctx, p, "federation.copy_started", details);
  Go("federation copy", [self = shared_from_this(), link, copy, m = std::move(m), root = dest.root](const Context& c) {
    self->RunCopy(c, link, copy, m, root);
  });
  return copy;
}

Result<std::vector<Copy>> Service::MyCopies(const Context& ctx, const identity::Principal& p) {
  return store_->CopiesOf(ctx, p.account_id);
}

Result<std::vector<Copy>> Service::Copies(const Context& ctx, const identity::Principal& p, const id::ID& link) {
  Result<federation::Link> l = Owned(ctx, p, link);
  if (!l && Is(l.error(), kErrForbidden)) return Fail(kErrNotFound);
  if (!l) return Fail(l.error());
  return store_->Copies(ctx, link);
}

void Service::RunCopy(const Context& ctx, const federation::Link& link, Copy copy, const CopyManifest& m,
                      const std::string& root) {
  // Works in two passes: all files are fetched and checked in staging, and only then is the first
  // one placed, so a failed transfer puts nothing in the title's folder. The row goes from queued
  // to running and ends as done, refused or failed, unless the server stops.
  copy.state = std::string(kCopyRunning);
  copy.updated_at = NowMs();
  (void)store_->UpdateCopy(ctx, copy);
  // Inside the destination's own root, so placing a file is normally a rename within one
  // filesystem rather than a second write. The copy's id keeps two copies apart, and the leading
  // dot cannot clash with a FolderName, which never begins with one.
  const std::filesystem::path staging = std::filesystem::path(root) / ".quillmere" / "federation" / HexID(copy.id);
  const std::string folder = FolderName(m.title, m.year);
  const std::filesystem::path final_dir = std::filesystem::path(root) / folder;
  // A lambda, so that each TRY inside leaves only the work and the clean-up below still runs.
  auto run = [&]() -> Status {
    TRY(MakeFolders(staging));
    for (size_t i = 0; i < m.files.size(); ++i) {
      const std::string clean = TRY(CleanDest(m.files[i].path));
      const std::filesystem::path part = staging / (clean + ".part");
      TRY(MakeFolders(part.parent_path()));
      TRY(FetchFile(ctx, i, part.string(), copy.bytes_done, link, copy, m.files[i]));
      copy.bytes_done += m.files[i].size;
      copy.updated_at = NowMs();
      (void)store_->UpdateCopy(ctx, copy);
    }
    for (const CopyFile& f : m.files) {
      const std::string clean = TRY(CleanDest(f.path));
      const std::filesystem::path part = staging / (clean + ".part");
      const std::filesystem::path target = final_dir / clean;
      TRY(MakeFolders(target.parent_path()));
      // Never over a file that is there, even one that appeared a moment ago.
      if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EINVAL) {  // a filesystem that cannot rename without replacing
          struct stat st{};
          // lstat also finds a symbolic link whose target is gone, which rename would replace.
          if (::lstat(target.c_str(), &st) == 0) {
            err = EEXIST;
          } else if (::rename(part.c_str(), target.c_str()) == 0) {
            err = 0;
          } else {
            err = errno;
          }
        }
        if (err == EEXIST) return Fail(Error::New(clean + " is already in the library"));
        if (err != 0) return Fail(Error::PathErrno("rename", target.string(), err));
      }
      // 0 means the manifest gave no time, and a time in the future is not applied. mtime counts
      // milliseconds: 1500 becomes 1 second and 500,000,000 nanoseconds.
      if (f.mtime > 0 && f.mtime < UnixMilli(o_.now())) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = f.mtime / 1000;
        ts[0].tv_nsec = ts[1].tv_nsec = (f.mtime % 1000) * 1'000'000;
        (void)::utimensat(AT_FDCWD, target.c_str(), ts, 0);
      }
    }
    return Ok();
  };
  Status st = run();
  std::error_code ec;
  if (!st && ctx.Done()) {
    // The server stops: the row stays running and the next start marks it interrupted;
    // the staging folder stays with it.
    log_.Info(Context(), "federation: copy stopped by the server's stop",
              logging::String("copy", id::Encode(kCopyPrefix, copy.id)));
    return;
  }
  // After a success only empty folders are left here; after a failure the fetched parts go too.
  // Using ec keeps a failed removal from throwing.
  std::filesystem::remove_all(staging, ec);
  if (!st) {
    const std::string code = FederationCode(st.error());
    copy.state = std::string(Refusal(code) ? kCopyRefused : kCopyFailed);
    // The code of a federation error when there is one, else the message cut to 200, for instance
    // that a file is already in the library.
    copy.error = !code.empty() ? code : Clip(st.error().Message(), 200, "error");
    copy.updated_at = NowMs();
    (void)store_->UpdateCopy(ctx, copy);
    log_.Info(ctx, "federation: copy stopped", logging::String("copy", id::Encode(kCopyPrefix, copy.id)),
              logging::String("error", copy.error));
    if (o_.copy_done) o_.copy_done(ctx, copy, copy.error);
    return;
  }
  copy.state = std::string(kCopyDone);
  copy.updated_at = NowMs();
  (void)store_->UpdateCopy(ctx, copy);
  // The files are in place and the row is done by now, so a scan that cannot start is only logged.
  if (o_.scan) {
    if (Status scan = o_.scan(ctx, copy.library_id, final_dir.string()); !scan)
      log_.Warn(ctx, "federation: copy arrived, scan not started", logging::Err(scan.error()));
  }
  log_.Info(ctx, "federation: copy done", logging::String("copy", id::Encode(kCopyPrefix, copy.id)),
            logging::Int("bytes", copy.bytes_total));
  std::vector<std::string> paths;
  for (const CopyFile& f : m.files) paths.push_back(folder + "/" + f.path);
  Go("federation progress", [self = shared_from_this(), copy, paths = std::move(paths)](const Context& c) {
    self->CarryProgress(c, copy, paths);
  });
  if (o_.copy_done) o_.copy_done(ctx, copy, "");
}

Status Service::FetchFile(const Context& ctx, size_t index, const std::string& part, int64_t before,
                          const federation::Link& link, Copy& copy, const CopyFile& f) {
  // Each turn starts from the length of the part on disk, which is the only record of progress, so
  // a cut transfer goes on where it stopped. The counter serves both kinds of retry: broken
  // transfers and wrong digests.
  int attempt = 0;
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    struct stat st{};
    int64_t have = ::stat(part.c_str(), &st) == 0 ? st.st_size : 0;
    if (have > f.size) {
      ::unlink(part.c_str());
      have = 0;
    }
    if (f.size == 0) {
      // Nothing to fetch, but the empty file must exist to be checked and placed.
      const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      if (fd < 0) return Fail(Error::PathErrno("open", part, errno));
      ::close(fd);
    }
    if (have < f.size) {
      Status got = FetchFrom(ctx, index, part, have, f.size, before, link, copy);
      if (!got) {
        const std::string code = FederationCode(got.error());
        // Worth another try are an unreachable server and errors without a federation code, such
        // as a failed write. Any other code ends the fetch at once.
        if ((!code.empty() && code != "peer_unreachable") || ctx.Done()) return got;
        if (attempt >= kMaxFetchTries) return got;
        // When only transfers fail, the waits are 5, 10, 15, 20 and 25 seconds, 75 in all, and the
        // sixth attempt is the last. A false return means the context has ended.
        if (!o_.sleep(ctx, std::chrono::seconds(5 * (attempt + 1)))) return Fail(ctx.Err());
        ++attempt;
        continue;
      }
    }
    if (f.sha256.empty()) return Ok();
    const std::string sum = TRY(FileSum(part));
    // On a mismatch the part is deleted: kept, it would already have its full length, nothing
    // would be fetched and the same bytes would fail again.
    if (sum == f.sha256) return Ok();
    ::unlink(part.c_str());
    // If no transfer broke before, the third wrong digest gives up.
    if (attempt >= kMaxDigestTries) return Fail(Error::New("the copy does not match the original (SHA-256)"));
    ++attempt;
  }
}

Status Service::FetchFrom(const Context& ctx, size_t index, const std::string& part, int64_t from, int64_t size,
                          int64_t before, const federation::Link& link, Copy& copy) {
  // Fetches from the given offset to the end. Failures of the connection come back as
  // kErrPeerUnreachable, which FetchFile retries, and what was written stays in the part for the
  // resume.
  http::Header extra;
  if (from > 0) extra.Set("Range", "bytes=" + std::to_string(from) + "-");
  const std::string path = std::string(kCopiesPath) + "/" + id::Encode("itm", copy.remote_item) + "/files/" +
                           std::to_string(index);
  outbound::StreamResponse resp = TRY(Stream(ctx, "GET", path, extra, link));
  // Closes the body on every way out; declared after resp, it is destroyed first, while the body
  // still exists.
  struct Closer {
    outbound::Body* b;
    ~Closer() {
      if (b) b->Close();
    }
  } closer{resp.body.get()};
  bool append = false;
  if (resp.status == 206) {
    // The dash is part of the comparison: from 50 must not accept "bytes 500-999/1000".
    if (!resp.header.Get("Content-Range").starts_with("bytes " + std::to_string(from) + "-"))
      return Fail(Errorf("%w (a range that begins elsewhere)", kErrPeerRefused));
    append = from > 0;
  } else if (resp.status != 200) {
    return Fail(Errorf("%w (status %d)", kErrPeerRefused, resp.status));
  }
  // A 200 brings the whole file even when a range was asked: with 700 bytes on disk the part is
  // truncated and counted from 0, since appending would repeat its beginning.
  if (!append) from = 0;
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0640);
  if (fd < 0) return Fail(Error::PathErrno("open", part, errno));
  std::vector<char> buf(kBuffer);
  auto last = std::chrono::steady_clock::now();
  while (from < size) {
    Result<size_t> n = resp.body ? resp.body->Read(buf) : Result<size_t>(size_t{0});
    if (!n) {
      ::close(fd);
      return Fail(kErrPeerUnreachable);
    }
    if (*n == 0) break;
    // Never writes past the promised size: at 900 of 1000, a read of 300 keeps 100.
    size_t keep = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(*n), size - from));
    for (size_t off = 0; off < keep;) {
      const ssize_t w = ::write(fd, buf.data() + off, keep - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::close(fd);
        return Fail(Error::PathErrno("write", part, err));
      }
      off += static_cast<size_t>(w);
    }
    from += static_cast<int64_t>(keep);
    if (std::chrono::steady_clock::now() - last > kProgressEvery) {
      last = std::chrono::steady_clock::now();
      copy.bytes_done = before + from;
      copy.updated_at = NowMs();
      (void)store_->UpdateCopy(ctx, copy);
    }
  }
  // close can still report a write that failed late; ignoring it would count a damaged part as
  // fetched.
  if (::close(fd) != 0) return Fail(Error::PathErrno("close", part, errno));
  if (from < size) return Fail(kErrPeerUnreachable);
  return Ok();
}

void Service::CarryProgress(const Context& ctx, const Copy& copy, const std::vector<std::string>& paths) {
  // The scan of the new folder runs elsewhere and takes its time: ask every 5 s, 15 minutes
  // at most.
  const Time deadline = o_.now() + std::chrono::minutes(15);
  while (o_.now() < deadline) {
    Result<Carried> carried = store_->CarryProgress(ctx, copy.link_id, copy.remote_item, copy.library_id, paths);
    if (!carried) {
      log_.Warn(ctx, "federation: progress not carried to the copy",
                logging::String("copy", id::Encode(kCopyPrefix, copy.id)), logging::Err(carried.error()));
      return;
    }
    // found ends the wait even when no position was moved; without it the loop asks again, as the
    // scan may not have reached the files yet.
    if (carried->found) {
      if (carried->moved > 0)
        log_.Info(ctx, "federation: progress carried to the copy",
                  logging::String("copy", id::Encode(kCopyPrefix, copy.id)), logging::Int("positions", carried->moved));
      return;
    }
    if (!o_.sleep(ctx, std::chrono::seconds(5))) return;
  }
}

}  // namespace quillmere::federation
