// Module archives: unpacking under strict limits into a confined folder, packing a module
// folder into the same bytes every time, the tree digest that ties a signed release to the
// files on disk, and the module files administrators upload.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "modules/repo/repo.h"
#include "storage/root.h"

namespace quillmere::modules::repo {

// Wrapped with %w wherever content is refused, so callers can tell a refusal from a plain open or
// read failure.
const Error kErrRefused = Error::Fixed("repo: refused archive");

namespace {

namespace fs = std::filesystem;
constexpr size_t kDigestBuffer = 262144;
constexpr size_t kCopyBuffer = 65536;

// The detail is formatted first and then passed as an argument to %s, so a percent sign inside an
// entry name is not read as a format a second time.
template <class... A>
std::unexpected<Error> Refuse(std::string_view format, const A&... args) {
  return Fail(Errorf("%w: %s", kErrRefused, Sprintf(format, args...)));
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

std::string ArchiveError(struct archive* a) {
  // libarchive returns null when it has recorded no message.
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// Reads an archive from a std::istream.
struct StreamSource {
  // Not owned; the stream must outlive the archive handle that reads through this struct.
  std::istream* in;
  size_t pending = 0;  // bytes read ahead into buf (the gzip magic was looked at there)
  char buf[kCopyBuffer];
};

// Read callback for libarchive. The bytes read ahead are handed out once, because pending is
// zeroed as it is returned; after that each call refills the same buffer. The block stays valid
// until the next call, and a count of 0 ends the stream.
la_ssize_t ReadStream(struct archive*, void* data, const void** out) {
  auto* s = static_cast<StreamSource*>(data);
  if (s->pending > 0) {
    *out = s->buf;
    return static_cast<la_ssize_t>(std::exchange(s->pending, 0));
  }
  s->in->read(s->buf, sizeof s->buf);
  *out = s->buf;
  // A read that meets the end of the stream sets its fail bit, yet gcount still gives the bytes
  // that arrived, so the last short block is not lost.
  return static_cast<la_ssize_t>(s->in->gcount());
}

// Write callback for libarchive; -1 makes the archive call in progress fail, which Pack then
// reports.
la_ssize_t WriteStream(struct archive*, void* data, const void* buf, size_t n) {
  auto* out = static_cast<std::ostream*>(data);
  out->write(static_cast<const char*>(buf), static_cast<std::streamsize>(n));
  return out->good() ? static_cast<la_ssize_t>(n) : -1;
}

// Lower-case hexadecimal.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Incremental SHA-256. Hex finalizes the context, so it is called once, after the last Add.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(md_.get(), p, n); }
  void Add(std::string_view s) { Add(s.data(), s.size()); }
  std::string Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), sum, &len);
    // Qualified because the member Hex hides the free function of the same name.
    return repo::Hex(sum, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

// Hashes a whole file through buf; its digest and size.
Result<std::pair<std::string, int64_t>> HashFile(const std::string& path, std::vector<char>& buf) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", path, errno));
  Sha256 h;
  // Counts the bytes actually hashed instead of asking for the file size, so digest and size
  // describe the same content.
  int64_t size = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      close(fd);
      return Fail(Error::PathErrno("read", path, err));
    }
    if (n == 0) break;
    h.Add(buf.data(), static_cast<size_t>(n));
    size += n;
  }
  close(fd);
  return std::pair{h.Hex(), size};
}

// The regular files under folder, relative, sorted; a folder entry that is neither a folder
// nor a regular file is given to other.
Result<std::vector<std::string>> Files(const std::string& folder,
                                       const std::function<Status(const fs::directory_entry&, const std::string&)>& other) {
  std::vector<std::string> out;
  std::error_code ec;
  // With no options set, the walk does not descend into symbolic links to folders.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return Fail(Error::PathErrno("open", folder, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::PathErrno("read", folder, ec.value()));
    std::error_code st_ec;
    // Looks at the entry itself and not at a link's target, so a symbolic link goes to other even
    // when it points to a regular file.
    fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) return Fail(Error::PathErrno("lstat", it->path().string(), st_ec.value()));
    // Folders are not listed, so an empty one shows up neither in the tree digest nor in a packed
    // archive.
    if (fs::is_directory(st)) continue;
    std::string rel = fs::relative(it->path(), folder).generic_string();
    if (!fs::is_regular_file(st)) {
      TRY(other(*it, rel));
      continue;
    }
    out.push_back(std::move(rel));
  }
  // On an error increment turns the iterator into the end iterator, which stops the loop before
  // the check inside it runs; the failure is caught here.
  if (ec) return Fail(Error::PathErrno("read", folder, ec.value()));
  // The walk order depends on the file system. Sorting makes the digest and the packed bytes
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Copies at most kMaxArchive + 1 bytes of a source into a new temporary file of dir.
Result<std::string> CopyToTemp(const std::function<Result<size_t>(char*, size_t)>& read_some, const std::string& dir) {
  std::string tmpl = path::JoinPath(dir, "archive-XXXXXX");
  // Replaces the X characters in tmpl, which from here on holds the real path.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::PathErrno("create", tmpl, errno));
  // Used while fd is still open. The Error argument is built before the call, so errno is read
  // before close and unlink can change it.
  auto fail = [&](Error e) -> Result<std::string> {
    close(fd);
    unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  fchmod(fd, 0600);
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = read_some(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // Checked before the block is written, so the file never grows beyond kMaxArchive.
    if (total > kMaxArchive) return fail(Errorf("%w: %s", kErrRefused, Sprintf("the archive is larger than %d bytes", kMaxArchive)));
    // write may take fewer bytes than offered; the loop goes on from where it stopped.
    size_t done = 0;
    while (done < *n) {
      ssize_t w = write(fd, buf.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::PathErrno("write", tmpl, errno));
      }
      done += static_cast<size_t>(w);
    }
  }
  // A write error may surface only at close. The fail helper is not used here because it would
  // close the descriptor a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return Fail(Error::PathErrno("close", tmpl, err));
  }
  // The caller now owns the file and has to delete it.
  return tmpl;
}

}  // namespace

// Accepts only the layout of a module: two named files at the top and anything below bin/ or
// assets/. Unpack and Pack share this rule, so what one writes the other takes by name.
bool ValidEntry(std::string_view p) {
  if (p.empty() || p.size() > 255 || p.front() == '/') return false;
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return false;
  // Clean form: no empty, "." or ".." element and no trailing slash.
  size_t start = 0;
  // The bound is inclusive so that a trailing slash yields one more, empty element: for "bin/" the
  // second round starts at 4, equal to the size, and is refused. For "bin/a" start becomes 6 after
  // the last element and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view el = p.substr(start, end - start);
    if (el.empty() || el == "." || el == "..") return false;
    start = end + 1;
  }
  return p == "manifest.json" || p == "graph.json" || (p.starts_with("bin/") && p.size() > 4) ||
         (p.starts_with("assets/") && p.size() > 7);
}

// Unpacks entry by entry and stops at the first one that breaks a rule. Files written before that
// stay in dest, since nothing here deletes them, so a failed call leaves cleaning up to the
// caller.
Status Unpack(std::istream& in, const std::string& dest) {
  // Declared before the archive handle and so destroyed after it; libarchive keeps the raw
  // pointer. It is on the heap because it contains a 64 KiB buffer.
  auto src = std::make_unique<StreamSource>();
  src->in = &in;
  in.read(src->buf, sizeof src->buf);
  // The bytes consumed for the magic check are kept as pending, so ReadStream can deliver them
  // first and the input need not be seekable.
  src->pending = static_cast<size_t>(in.gcount());
  if (src->pending < 2 || static_cast<unsigned char>(src->buf[0]) != 0x1f ||
      static_cast<unsigned char>(src->buf[1]) != 0x8b)
    return Refuse("not a gzip file");
  storage::Root root = TRY(storage::OpenRoot(dest));
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The magic was checked above: a failure to open is a broken stream (a gzip header cut
  // short, a tar that does not follow it).
  if (archive_read_open(a.get(), src.get(), nullptr, ReadStream, nullptr) != ARCHIVE_OK)
    return Refuse("broken: %s", ArchiveError(a.get()));
  // libarchive reads a stream as uncompressed when no filter recognizes its header, so two
  // matching magic bytes alone do not prove that gzip is in use.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Refuse("not a gzip file");
  std::set<std::string> seen;
  int entries = 0;
  int64_t total = 0;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Result codes become more negative with severity: a warning passes, anything worse is
    // refused.
    if (rc < ARCHIVE_WARN) return Refuse("broken: %s", ArchiveError(a.get()));
    // Counts folder entries too, which kMaxFiles does not, so an archive made of endless folders
    // also comes to a stop.
    if (++entries > kMaxEntries) return Refuse("more than %d entries", kMaxEntries);
    const char* raw = archive_entry_pathname(e);
    // The stored name is kept for messages, while name loses one trailing slash, as tar writes
    // folders that way. A missing name becomes empty and fails ValidEntry.
    std::string stored = raw != nullptr ? raw : "";
    std::string name = stored;
    if (name.ends_with("/")) name.pop_back();
    mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      // Folder entries are checked but not created; folders appear on disk only when a file needs
      // them. "bin" and "assets" are named here because ValidEntry wants something below them.
      if (name == "bin" || name == "assets" || ValidEntry(name)) continue;
      return Refuse("path %q", stored);
    }
    // A hard link can carry the regular file type, so its link target is tested separately.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) return Refuse("%q is not a plain file", stored);
    if (!ValidEntry(name)) return Refuse("path %q", stored);
    // Refuses a second entry of the same name before anything is created for it.
    if (!seen.insert(name).second) return Refuse("%q appears twice", stored);
    if (std::ssize(seen) > kMaxFiles) return Refuse("more than %d files", kMaxFiles);
    int64_t size = archive_entry_size(e);
    // Written as a subtraction so that a huge declared size cannot overflow the sum. With a limit
    // of 100 and a total of 10, a size of 90 passes and 91 is refused. The total never exceeds the
    // limit, so the right side is never negative.
    if (size < 0 || size > kMaxUnpacked - total) return Refuse("more than %d bytes once unpacked", kMaxUnpacked);
    total += size;
    if (size_t slash = name.rfind('/'); slash != std::string::npos) TRY(root.MkdirAll(name.substr(0, slash), 0755));
    // The mode follows from the path; the one stored in the archive is ignored.
    storage::File f = TRY(root.CreateExclusive(name, name.starts_with("bin/") ? 0755 : 0644));
    int64_t left = size;
    while (left > 0) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (n < 0) return Refuse("%q: %s", stored, ArchiveError(a.get()));
      // The data ended before the size declared in the header was reached.
      if (n == 0) return Refuse("%q: %s", stored, "unexpected EOF");
      if (Status w = f.WriteAll(buf.data(), static_cast<size_t>(n)); !w) return Refuse("%q: %v", stored, w.error());
      left -= n;
    }
    if (Status c = f.Close(); !c) return Refuse("%q: %v", stored, c.error());
  }
  // Tested after the last entry, because the manifest may stand anywhere in the archive.
  if (!seen.contains("manifest.json")) return Refuse("no %s", "manifest.json");
  return Ok();
}

// Repeatable output rests on the sorted paths, on fixed modes and on setting no time or owner on
// an entry. Adding any value taken from the local disk to the header would break that.
Status Pack(const std::string& folder, std::ostream& out) {
  std::vector<std::string> paths = TRY(Files(folder, [](const fs::directory_entry&, const std::string& rel) -> Status {
    return Refuse("%q cannot be part of a module", rel);
  }));
  // All names are checked before the archive is opened, so a bad name leaves out untouched. A
  // newline is refused too, as it ends a record in TreeDigest.
  for (const std::string& p : paths) {
    if (!ValidEntry(p) || p.find('\n') != std::string::npos) return Refuse("%q cannot be part of a module", p);
  }
  if (std::find(paths.begin(), paths.end(), "manifest.json") == paths.end()) return Refuse("no %s", "manifest.json");
  ArchivePtr a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  // No time in the gzip header: packing twice gives the same bytes.
  archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_per_block(a.get(), 4096);
  if (archive_write_open(a.get(), &out, nullptr, WriteStream, nullptr) != ARCHIVE_OK)
    return Fail(Errorf("repo: pack: %s", ArchiveError(a.get())));
  std::vector<char> buf(kCopyBuffer);
  for (const std::string& p : paths) {
    std::string full = path::JoinPath(folder, p);
    // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link after Files
    // listed it.
    int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Error::PathErrno("open", full, errno));
    struct stat st {};
    // Taken from the open descriptor, so the size belongs to the very file that is read below.
    fstat(fd, &st);
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), p.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), p == "manifest.json" ? 0644 : 0755);
    archive_entry_set_size(e.get(), st.st_size);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
      close(fd);
      return Fail(Errorf("repo: pack %s: %s", p, ArchiveError(a.get())));
    }
    int64_t left = st.st_size;
    // The header has already promised st_size bytes. A file that has grown is cut at that size,
    // and one that has shrunk is an error.
    while (left > 0) {
      ssize_t n = read(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An early end of file sets no errno, so EIO stands in for it.
        int err = n < 0 ? errno : EIO;
        close(fd);
        return Fail(Error::PathErrno("read", full, err));
      }
      if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) < 0) {
        close(fd);
        return Fail(Errorf("repo: pack %s: %s", p, ArchiveError(a.get())));
      }
      left -= n;
    }
    close(fd);
  }
  // Closing writes the end of the tar and the rest of the gzip stream. Its errors have to be read
  // here, as the deleter of the handle discards its result.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(Errorf("repo: pack: %s", ArchiveError(a.get())));
  out.flush();
  if (!out) return Fail(Error::New("repo: pack: the output failed"));
  return Ok();
}

// Hashes one record per file in sorted order: path, NUL, size in decimal, NUL, hex digest,
// newline. A 3-byte file bin/a gives "bin/a", NUL, "3", NUL, 64 hex characters and a newline.
// Modes, times and empty folders do not count. Any change to this form changes every digest,
// including those in releases already signed.
Result<std::string> TreeDigest(const std::string& folder) {
  std::vector<std::string> paths = TRY(Files(folder, [](const fs::directory_entry& e, const std::string&) -> Status {
    return Fail(Errorf("repo: %s is not a plain file", e.path().filename().string()));
  }));
  // One buffer serves all files in turn.
  std::vector<char> buf(kDigestBuffer);
  Sha256 tree;
  for (const std::string& p : paths) {
    auto [sum, size] = TRY(HashFile(path::JoinPath(folder, p), buf));
    tree.Add(p);
    // The length is explicit because the string_view overload would take "\0" for an empty text
    // and add nothing.
    tree.Add("\0", 1);
    tree.Add(std::to_string(size));
    tree.Add("\0", 1);
    tree.Add(sum);
    tree.Add("\n");
  }
  return tree.Hex();
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Add(data);
  return h.Hex();
}

Result<std::pair<std::string, int64_t>> FileDigest(const std::string& path) {
  std::vector<char> buf(kDigestBuffer);
  return HashFile(path, buf);
}

// Accepts two forms. A file that starts with the gzip magic is a bare archive and is marked
// unsigned_file; anything else must be a tar of exactly three parts, in any order. No signature is
// checked here. On success the caller owns the temporary file at archive_path.
Result<Bundle> ReadBundle(const std::string& path, const std::string& tmp_dir) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", path, errno));
  // Declared before the archive handle, so the descriptor is closed only after libarchive has let
  // go of it.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  unsigned char magic[2];
  // pread leaves the file offset at 0, so both the plain copy and the tar reader start at the
  // first byte.
  ssize_t got = pread(fd, magic, 2, 0);
  if (got < 0) return Fail(Error::PathErrno("read", path, errno));
  if (got < 2) return Refuse("too short");
  auto from_fd = [fd](char* p, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = read(fd, p, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(Error::Errno(errno));
    }
  };
  if (magic[0] == 0x1f && magic[1] == 0x8b) {
    Bundle b;
    b.archive_path = TRY(CopyToTemp(from_fd, tmp_dir));
    b.unsigned_file = true;
    return b;
  }
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  Bundle b;
  // Removes the copied archive if a later part fails. When CopyToTemp itself fails, it has deleted
  // its file and archive_path is still empty.
  auto fail = [&](Error e) -> Result<Bundle> {
    if (!b.archive_path.empty()) unlink(b.archive_path.c_str());
    return Fail(std::move(e));
  };
  auto refuse = [&](std::string why) { return fail(Errorf("%w: %s", kErrRefused, why)); };
  if (archive_read_open_fd(a.get(), fd, kCopyBuffer) != ARCHIVE_OK)
    return refuse(Sprintf("not a module file: %s", ArchiveError(a.get())));
  bool has_root = false, has_release = false, has_archive = false;
  auto part = [&](std::string& out, size_t cap) -> Status {
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return Fail(Errorf("%w: %s", kErrRefused, Sprintf("not a module file: %s", ArchiveError(a.get()))));
      if (n == 0) return Ok();
      out.append(buf.data(), static_cast<size_t>(n));
      // Checked after each block, so a part exceeds its cap in memory by at most one buffer.
      if (out.size() > cap) return Fail(Errorf("%w: %s", kErrRefused, "a part is too large"));
    }
  };
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return refuse(Sprintf("not a module file: %s", ArchiveError(a.get())));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr)
      return refuse(Sprintf("%q is not a plain file", name));
    Status st = Ok();
    // The flag is part of the condition: a second root.json matches no branch and is refused as an
    // unexpected part. The other two parts work the same way.
    if (name == "root.json" && !has_root) {
      has_root = true;
      st = part(b.root, kMaxBundleRoot);
    } else if (name == "release.json" && !has_release) {
      has_release = true;
      st = part(b.release, kMaxBundleRelease);
    } else if (name == "module.tar.gz" && !has_archive) {
      has_archive = true;
      // Going through CopyToTemp gives the embedded archive the same size limit as a bare one.
      // archive_read_data returns 0 at the end of this entry, not of the whole tar, and that ends
      // the copy.
      Result<std::string> copied = CopyToTemp(
          [&](char* p, size_t n) -> Result<size_t> {
            la_ssize_t r = archive_read_data(a.get(), p, n);
            if (r < 0) return Fail(Errorf("%w: %s", kErrRefused, Sprintf("not a module file: %s", ArchiveError(a.get()))));
            return static_cast<size_t>(r);
          },
          tmp_dir);
      if (copied) b.archive_path = *copied;
      else st = Fail(copied.error());
    } else {
      return refuse(Sprintf("unexpected part %q", name));
    }
    if (!st) return fail(st.error());
  }
  // Goes through fail, so an archive copied without its companions is deleted again.
  if (!has_root || !has_release || !has_archive) return refuse("a part is missing");
  return b;
}

}  // namespace quillmere::modules::repo
