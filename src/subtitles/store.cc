// The saved-subtitle folders: one per media file under the data folder, written only by
// this store, named by the file's id (never by anything a request says). Numbers only grow
// (".next"), so a removed file's track id never comes back for another file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "subtitles/subtitles.h"

namespace quillmere::subtitles {

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;
constexpr size_t kMaxOrigin = 200;
// These three names start with a dot, so none can match SavedName: ".next" holds the number for
// the next save, ".from-7" the origin of file 7, and ".tmp-" begins a file still being written.
constexpr std::string_view kNext = ".next";
constexpr std::string_view kFromPrefix = ".from-";
constexpr std::string_view kTmpPrefix = ".tmp-";

// Splits a saved name into number, language, optional mark and extension: "12.eng.sdh.srt" gives
// "12", "eng", ".sdh" and "srt". Save must build names of this form, or Saved would not list them.
const RE2& SavedName() {
  static const RE2 re(R"(^([0-9]{1,4})\.([a-z]{3})(\.sdh)?\.(srt|vtt)$)");
  return re;
}

// The regular files of a folder in ascending byte order of their names; none when it
// cannot be read. Links, pipes, sockets, devices and folders are left out.
std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  int fd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Examined without following links, so a link to a regular file is left out as well. An entry
    // that vanished since it was listed is skipped too.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A small file of the folder, read without following a link; none when it cannot be read
// or is larger than limit.
std::optional<std::string> ReadSmall(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting when the name is a pipe; the check on the descriptor
  // then refuses anything but a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Cuts the buffer to what was really read, in case the file became shorter after its size was
    // taken.
    data.resize(got);
    out = std::move(data);
  }
  ::close(fd);
  return out;
}

// Writes data to a new file (refusing an existing name) and closes it.
Status WriteNew(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Error::PathErrno("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Error::PathErrno("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some filesystems report a failed write only at close, so its result counts as part of writing.
  if (::close(fd) != 0) return Fail(Error::PathErrno("close", path, errno));
  return Ok();
}

// The number of a saved name (the part before its first dot).
std::string NumberPart(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

// "vtt" or "srt" for valid subtitle text, none otherwise.
std::optional<std::string> KindOf(std::string_view bytes) {
  if (!strings::ValidUTF8(bytes)) return std::nullopt;
  // Besides valid UTF-8, only tab, line feed and carriage return are accepted below 32, which
  // turns away most binary data. The arrow looked for next stands in the timing lines of both
  // formats.
  for (unsigned char c : bytes)
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  if (bytes.find("-->") == std::string_view::npos) return std::nullopt;
  // Blank space before the signature is tolerated. Text without the signature is taken as srt.
  size_t start = bytes.find_first_not_of(" \r\n\t");
  if (start != std::string_view::npos && bytes.substr(start).starts_with("WEBVTT")) return "vtt";
  return "srt";
}

// A name no other save of the folder takes.
std::string TempName() {
  std::array<uint8_t, 8> b{};
  MustRandomBytes(b, "subtitles: ");
  std::string out(kTmpPrefix);
  for (uint8_t x : b) out += Sprintf("%02x", static_cast<int>(x));
  return out;
}

// Accepts lowercase only; a capital gives -1, so FolderID refuses the name.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The id a folder is named after, when its name is exactly an id's hyphenated form.
std::optional<id::ID> FolderID(std::string_view name) {
  std::string hex;
  for (char c : name)
    if (c != '-') hex += c;
  if (hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a7" is 10 * 16 + 7 = 167.
    b[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  id::ID out(b);
  // The hyphens were dropped wherever they stood, so the id is written out again and compared.
  // This refuses names with the right digits but missing or misplaced hyphens.
  if (out.String() != name) return std::nullopt;
  return out;
}

}  // namespace

// Derives a stable index from the name with the 32-bit FNV-1a hash, reduced to the range reserved
// for saved files. The index of a file thus depends on its name and not on its place in the list,
// except where two names collide. The unsigned arithmetic wraps on purpose.
int64_t IndexOf(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return catalog::kSavedIndexFirst + static_cast<int64_t>(h % static_cast<uint32_t>(catalog::kSavedIndexCount));
}

std::shared_ptr<Store> NewStore(std::string dir) { return std::make_shared<Store>(std::move(dir)); }

std::string Store::FileDir(const id::ID& file) const { return path::JoinPath(dir_, file.String()); }

// Lists the saved files from the folder itself, with no other record to keep in step. It takes no
// lock, so Save and Remove can call it while holding mu_. A missing folder gives an empty list.
std::vector<catalog::Sidecar> Store::Saved(const id::ID& file) const {
  const std::string folder = FileDir(file);
  std::vector<catalog::Sidecar> out;
  std::set<int64_t> taken;
  for (const std::string& name : RegularFiles(folder)) {
    std::string number, language, sdh, ext;
    if (!RE2::FullMatch(name, SavedName(), &number, &language, &sdh, &ext)) continue;
    int64_t index = IndexOf(name);
    // Two names may hash to one index; the later one moves to the next free index, going back to
    // the first after the last. Names are visited in byte order, so the same set of files gets the
    // same indexes each time.
    while (taken.contains(index)) {
      index++;
      if (index >= catalog::kSavedIndexFirst + catalog::kSavedIndexCount) index = catalog::kSavedIndexFirst;
    }
    taken.insert(index);
    catalog::Sidecar s;
    s.stream.index = index;
    s.stream.kind = "subtitle";
    s.stream.codec = ext == "vtt" ? "webvtt" : "subrip";
    s.stream.language = language;
    s.stream.title = std::string(kLabel);
    s.stream.subtitle_format = "text";
    s.stream.hearing_impaired = !sdh.empty();
    s.rel_path = name;
    s.root = folder;
    out.push_back(std::move(s));
    if (out.size() == kMaxSaved) break;
  }
  // Within one language the byte order of the names remains, in which "10.eng.srt" comes before
  // "2.eng.srt".
  std::stable_sort(out.begin(), out.end(), [](const catalog::Sidecar& a, const catalog::Sidecar& b) {
    return a.stream.language < b.stream.language;
  });
  return out;
}

// Checks the text first, then under the lock picks a number, writes a temporary file and renames
// it into place. Readers therefore see a saved name only with its whole contents. On success it
// returns the entry as Saved lists it, with its index.
quillmere::Result<catalog::Sidecar> Store::Save(const id::ID& file, std::string_view language, bool hearing_impaired,
                                                std::string_view bytes, std::string_view origin) {
  static const RE2 three(R"(^[a-z]{3}$)");
  if (!RE2::FullMatch(language, three)) return Fail(kErrUnknownLanguage);
  if (bytes.size() > kMaxFileBytes) return Fail(kErrTooLarge);
  // The byte order mark goes before anything is examined or compared, so the same text with and
  // without it counts as a duplicate.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::optional<std::string> kind = KindOf(bytes);
  if (!kind) return Fail(kErrNotText);

  // Held to the end: the choice of the number, the duplicate test and the count are valid only
  // while no other save or removal changes the folder.
  std::lock_guard lock(mu_);
  const std::string folder = FileDir(file);
  TRY(MkdirAll(folder, kDirMode));
  if (DIR* d = ::opendir(folder.c_str())) {
    ::closedir(d);
  } else {
    return Fail(Error::PathErrno("open", folder, errno));
  }
  int64_t number = 1;
  // The stored number remembers files since removed, which the names alone cannot show. A folder
  // without it starts from 1.
  if (std::optional<std::string> next = ReadSmall(path::JoinPath(folder, kNext), 64)) {
    std::string_view t = strings::TrimSpace(*next);
    number = 0;
    int64_t n = 0;
    bool digits = !t.empty() && t.size() <= 18;
    for (char c : t) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + (c - '0');
    }
    if (digits) number = n;
  }
  int64_t count = 0;
  for (const std::string& name : RegularFiles(folder)) {
    std::string num;
    if (!RE2::PartialMatch(name, SavedName(), &num)) continue;
    count++;
    std::optional<std::string> held = ReadSmall(path::JoinPath(folder, name), kMaxFileBytes);
    // Contents are compared whatever the language or mark, so the same text cannot be saved again
    // under another language.
    if (held && *held == bytes) return Fail(kErrDuplicate);
    // The number must lie above every existing name too: with 4 in ".next" and files 1 and 6
    // present, the new file gets 7 and ".next" becomes 8. The pattern allows at most four digits,
    // so the conversion cannot overflow.
    number = std::max<int64_t>(number, std::stoll(num) + 1);
  }
  if (count >= static_cast<int64_t>(kMaxSaved) || number > kMaxNumber) return Fail(kErrFull);

  std::string name = Sprintf("%d.%s%s.%s", number, language, hearing_impaired ? ".sdh" : "", *kind);
  std::string tmp = path::JoinPath(folder, TempName());
  Status written = WriteNew(tmp, bytes);
  // Written before the rename: if the process stops in between, a number is skipped, whereas the
  // other order could let a number be used twice.
  if (written) written = WriteFileAtomic(path::JoinPath(folder, kNext), std::to_string(number + 1), kFileMode);
  if (written && ::rename(tmp.c_str(), path::JoinPath(folder, name).c_str()) != 0)
    written = Fail(Error::PathErrno("rename", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(written.error());
  }
  // The origin is only a note for recognising the result later. If it cannot be written the
  // subtitle remains saved, but Origins will not report it.
  if (!origin.empty()) {
    (void)WriteFileAtomic(path::JoinPath(folder, std::string(kFromPrefix) + std::to_string(number)), origin,
                          kFileMode);
  }
  // Listing again is what yields the index, since a collision with another name may have moved it
  // from IndexOf(name).
  for (catalog::Sidecar& s : Saved(file))
    if (s.rel_path == name) return std::move(s);
  return Fail(Error::New("subtitles: saved file not found"));
}

// Finds the file by its index in a fresh listing, so only a name that Saved accepts can be
// deleted. The subtitle goes first and its origin note after; a failure on the note is ignored, as
// Origins looks only at notes of files still listed.
quillmere::Status Store::Remove(int64_t index, const id::ID& file) {
  std::lock_guard lock(mu_);
  for (const catalog::Sidecar& s : Saved(file)) {
    if (s.stream.index != index) continue;
    std::string p = path::JoinPath(s.root, s.rel_path);
    if (::unlink(p.c_str()) != 0) return Fail(Error::PathErrno("remove", p, errno));
    std::string from = path::JoinPath(s.root, std::string(kFromPrefix) + NumberPart(s.rel_path));
    ::unlink(from.c_str());
    return Ok();
  }
  return Fail(kErrNotFound);
}

// Files without a readable note, or with one longer than kMaxOrigin, are passed over, so the set
// may be smaller than the list of saved files.
std::set<std::string> Store::Origins(const id::ID& file) const {
  std::set<std::string> out;
  for (const catalog::Sidecar& s : Saved(file)) {
    std::optional<std::string> o =
        ReadSmall(path::JoinPath(s.root, std::string(kFromPrefix) + NumberPart(s.rel_path)), kMaxOrigin);
    if (o) out.insert(std::move(*o));
  }
  return out;
}

// Removes the whole folder, ".next" and origin notes included. A folder that does not exist is not
// an error, so forgetting a file twice succeeds.
quillmere::Status Store::Forget(const id::ID& file) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::remove_all(FileDir(file), ec);
  if (ec) return Fail(Errorf("subtitles: removing %s: %s", file.String(), ec.message()));
  return Ok();
}

// Returns only folders whose names are ids, so Sweep leaves other things in the data folder alone.
// An unreadable data folder gives an empty list.
std::vector<id::ID> Store::Files() const {
  std::vector<id::ID> out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return out;
  int fd = ::dirfd(d);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (std::optional<id::ID> f = FolderID(n)) out.push_back(*f);
  return out;
}

// Asks gone which of the listed files no longer exist and forgets those. The lock is not held
// during the question; Forget takes it for one folder at a time.
quillmere::Result<int64_t> Store::Sweep(const Context& ctx, const GoneFunc& gone) {
  std::vector<id::ID> files = Files();
  if (files.empty()) return int64_t{0};
  std::vector<id::ID> dead = TRY(gone(ctx, files));
  int64_t n = 0;
  for (const id::ID& f : dead) {
    // Stops at the first failure and puts the number already removed in the message. Those folders
    // stay removed, and a later sweep finds the rest again.
    if (Status s = Forget(f); !s) return Fail(Errorf("subtitles: %d forgotten, then: %w", n, s.error()));
    n++;
  }
  return n;
}

}  // namespace quillmere::subtitles
