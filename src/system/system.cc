/*
 * Gathers the facts of the system report and writes them as JSON. MakeReport asks for the build,
 * the processor count, the engine, the folder sizes and the database in turn, and ToJSON then
 * settles which empty values are left out and which become null. The two slow answers are kept in
 * the Service: the engine's for its whole life, the folder sizes for 60 seconds under mu_. Sizes
 * come from a recursive walk that works on open directory descriptors.
 */
#include "system/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "platform/buildinfo/buildinfo.h"

namespace quillmere::system {

namespace {

struct Row {
  const char* id;
  const char* label;
  const char* note;
};

constexpr Row kData{"data", "Base de données et réglages", "À sauvegarder : comptes, catalogue, historique."};
constexpr Row kArtwork{"artwork", "Affiches et images", "Cache, retéléchargé si effacé."};
constexpr Row kSubtitles{"subtitles", "Sous-titres extraits", "Cache, purgé au-delà du quota."};
constexpr Row kTranscode{"transcode", "Conversions en cours",
                         "Vidé au démarrage ; une conversion peut occuper jusqu’à 40 Go."};
constexpr Row kDownloads{"downloads", "Téléchargements en cours",
                         "Fichiers partiels, rangés dans une bibliothèque une fois terminés."};
constexpr int64_t kSubtitlesQuota = int64_t{1} << 30;

// Counts the processors this process may run on, so one pinned to 4 of 16 reports 4. The fallback
// gives the machine's count, or 0 when that is unknown.
int CPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Adds the regular files below the open directory fd (which it closes).
void Walk(int fd, const std::string& dir, const std::vector<std::string>& skip, int64_t& total) {
  // From here the stream owns fd and closedir releases it; only when fdopendir fails must fd be
  // closed by hand.
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Without following links, a link is neither a regular file nor a directory and adds nothing,
    // so a link back to a parent cannot make the walk endless.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      // The path is built as text only to be compared with skip; a relative dir therefore matches
      // only skip entries written relative in the same way.
      std::string child = path::Clean(dir + "/" + std::string(name));
      bool skipped = false;
      for (const std::string& s : skip) skipped = skipped || child == s;
      if (skipped) continue;
      // O_NOFOLLOW makes the open fail if the directory was replaced by a link since fstatat. One
      // descriptor stays open per level of depth.
      int cfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd >= 0) Walk(cfd, child, skip, total);
    }
  }
  closedir(d);
}

}  // namespace

// With an empty commit the separator's leading space is trimmed, leaving "· " and the date; with
// both empty the text is empty.
std::string BuildText(const std::string& commit, const std::string& date) {
  std::string b = commit.substr(0, std::min<size_t>(commit.size(), 7));
  if (!date.empty()) b += " \u00b7 " + date;
  return std::string(strings::TrimSpace(b));
}

int64_t Size(const std::string& dir, const std::vector<std::string>& skip) {
  std::vector<std::string> cleaned;
  for (const std::string& s : skip) {
    if (!s.empty()) cleaned.push_back(path::Clean(s));
  }
  // Unlike the entries below it, dir itself may be a link and is followed. A folder that cannot be
  // opened counts as 0 bytes.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t total = 0;
  Walk(fd, path::Clean(dir), cleaned, total);
  return total;
}

std::string Existing(std::string p) {
  struct stat st;
  // When only /a exists, /a/b/c goes to /a/b and then /a. The loop also ends at a path that is its
  // own parent.
  while (lstat(p.c_str(), &st) != 0) {
    std::string parent = path::Dir(p);
    if (parent == p) break;
    p = parent;
  }
  return p;
}

Service::Service(Options o) : o_(std::move(o)) {
  if (IsZero(o_.started)) o_.started = Now();
}

Engine Service::EngineInfo(const Context& ctx) {
  // Simultaneous first callers wait for one probe; afterwards engine_ is no longer written, so it
  // is read without a lock.
  std::call_once(engine_once_, [&] {
    Engine e{"FFmpeg", "", "missing", ""};
    if (!o_.ffmpeg_path.empty()) {
      e.path = o_.ffmpeg_path;
      // Stays "broken" unless the probe returns a non-empty version, even when no probe function
      // was given.
      e.state = "broken";
      if (o_.engine_version) {
        // A client that goes away must not spoil the answer kept for the whole run.
        Result<std::string> v = o_.engine_version(WithoutCancel(ctx));
        if (v && !v->empty()) {
          e.version = *v;
          e.state = "ok";
        }
      }
    }
    engine_ = e;
  });
  return engine_;
}

std::vector<Storage> Service::Measure() {
  // Held through the whole walk, so a second caller waits and then gets the fresh rows instead of
  // reading the disks again.
  std::lock_guard lock(mu_);
  if (!sizes_.empty() && Now() - sized_at_ < seconds(60)) return sizes_;
  std::string downloads = path::JoinPath(o_.data_dir, "downloads");
  struct Folder {
    Row row;
    std::string dir;
    std::vector<std::string> skip;
  };
  // The data row skips the folders that may lie inside it, so their bytes are not counted twice.
  std::vector<Folder> folders = {
      {kData, o_.data_dir, {o_.cache_dir, o_.transcode_dir, downloads}},
      {kArtwork, path::JoinPath(o_.cache_dir, "artwork"), {}},
      {kSubtitles, path::JoinPath(o_.cache_dir, "subtitles"), {}},
      {kTranscode, o_.transcode_dir, {}},
      {kDownloads, downloads, {}},
  };
  std::vector<Storage> rows;
  for (const Folder& f : folders) {
    Storage s;
    s.id = f.row.id;
    s.label = f.row.label;
    s.note = f.row.note;
    s.used_bytes = Size(f.dir, f.skip);
    Result<std::string> abs = path::Abs(f.dir);
    s.path = abs ? *abs : f.dir;
    struct statvfs vfs;
    // A folder not yet created is measured on the disk of its nearest existing parent. On failure
    // both values stay absent.
    if (statvfs(Existing(s.path).c_str(), &vfs) == 0) {
      // f_bavail leaves out blocks reserved for root, so used and free space need not add up to
      // the total.
      s.free_bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
      s.total_bytes = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    }
    if (s.id == std::string(kSubtitles.id)) s.quota_bytes = kSubtitlesQuota;
    rows.push_back(std::move(s));
  }
  sizes_ = rows;
  // Taken after the walk, so a slow measurement still serves its full 60 seconds.
  sized_at_ = Now();
  return rows;
}

Report Service::MakeReport(const Context& ctx) {
  buildinfo::Info bi = buildinfo::Get();
  Report r;
  r.version = bi.version;
  r.build = BuildText(bi.commit, bi.date);
  r.uptime_ms = std::chrono::duration_cast<milliseconds>(Now() - o_.started).count();
  r.os = "linux";
  r.arch = "amd64";
  r.cpus = CPUs();
  r.toolchain = bi.toolchain;
  r.engine = EngineInfo(ctx);
  r.storage = Measure();
  // Without this function the state keeps its default "ok" and the version stays empty.
  if (o_.db_version) {
    auto [version, err] = o_.db_version(ctx);
    r.database.version = version;
    if (err) r.database.state = "down";
  }
  if (o_.can_encode) r.encoding.software = o_.can_encode() ? "available" : "unavailable";
  else r.encoding.software = "no_engine";
  if (o_.hardware_encoder) r.encoding.hardware = o_.hardware_encoder();
  return r;
}

nlohmann::ordered_json ToJSON(const Report& r) {
  using ojson = nlohmann::ordered_json;
  // The double braces make an object with one key, and ordered_json keeps keys in the order they
  // are added.
  ojson engine = {{"name", r.engine.name}};
  if (!r.engine.version.empty()) engine["version"] = r.engine.version;
  engine["state"] = r.engine.state;
  if (!r.engine.path.empty()) engine["path"] = r.engine.path;
  ojson database = {{"name", r.database.name}};
  if (!r.database.version.empty()) database["version"] = r.database.version;
  database["state"] = r.database.state;
  ojson encoding = {{"software", r.encoding.software}};
  if (!r.encoding.hardware.empty()) encoding["hardware"] = r.encoding.hardware;
  ojson storage = ojson::array();
  for (const Storage& s : r.storage) {
    ojson row = {{"id", s.id}, {"label", s.label}, {"path", s.path}, {"used_bytes", s.used_bytes}};
    if (s.free_bytes) row["free_bytes"] = *s.free_bytes;
    if (s.total_bytes) row["total_bytes"] = *s.total_bytes;
    // An absent quota is written as null, while absent free and total sizes leave their keys out.
    row["quota_bytes"] = s.quota_bytes ? ojson(*s.quota_bytes) : ojson(nullptr);
    if (!s.note.empty()) row["note"] = s.note;
    storage.push_back(std::move(row));
  }
  return ojson{{"version", r.version},     {"build", r.build},       {"uptime_ms", r.uptime_ms},
               {"os", r.os},               {"arch", r.arch},         {"cpus", r.cpus},
               {"toolchain", r.toolchain}, {"engine", engine},       {"database", database},
               {"encoding", encoding},     {"accel", ojson::array()}, {"storage", storage}};
}

}  // namespace quillmere::system
