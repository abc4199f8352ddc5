// Housekeeping: the module's check makes the working folder and clears the temporary files no
// download owns; the expiry task forgets failed downloads after 10 minutes and abandoned
// drops after 7 days; an account's deletion removes the files of all its downloads. These
// read every row of the store (its unbounded listing), never just the latest.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "storage/root.h"

namespace quillmere::downloads {

namespace {

constexpr Duration kFailedKept = minutes(10);
constexpr Duration kDropKept = hours(24 * 7);

// The id a temporary file belongs to: its name up to the first ".".
std::string IdOf(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

// A temporary file of a download: "<id>.part" and every "<id>.<…>.part", and a file claimed
// from a module's folder, "<id>.part.<index>".
bool Temporary(std::string_view name) {
  if (name.ends_with(".part")) return true;
  size_t at = name.rfind(".part.");
  if (at == std::string_view::npos || at + 6 == name.size()) return false;
  for (char c : name.substr(at + 6))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Status Service::Check(const Context& ctx) {
  // 1-2.
  if (Status s = MkdirAll(o_.incoming, 0750); !s)
    return Fail(Errorf("dossier d’arrivée %s inutilisable : %w", o_.incoming, s.error()));
  DIR* dir = opendir(o_.incoming.c_str());
  if (!dir) return Fail(Errorf("dossier d’arrivée %s illisible : %w", o_.incoming, Error::Errno(errno)));
  closedir(dir);
  // 3-4. Every row, and the moment the listing began: a file written since belongs to a
  // download that may have started meanwhile, and stays (a file's time is the coarse clock's,
  // a few milliseconds behind: two seconds of margin).
  Time since = quillmere::Now() - seconds(2);
  std::vector<Download> rows = TRY(o_.store->ListAll(ctx, std::nullopt));
  std::set<std::string> known;
  for (const Download& d : rows) known.insert(d.id.String());
  // 5-6.
  DropOrphans(ctx, known, since);
  SweepUploads(rows);
  // 7. The working folder, file by file.
  Result<storage::Root> root = storage::OpenRoot(o_.incoming);
  if (!root) return Ok();
  if (Result<std::vector<storage::DirEntry>> entries = root->GetFS().ReadDir("."); entries) {
    for (const storage::DirEntry& e : *entries) {
      if (!Temporary(e.name) || known.contains(IdOf(e.name))) continue;
      Result<struct stat> st = root->Lstat(e.name);
      if (!st || S_ISDIR(st->st_mode) || ModTime(*st) >= since) continue;
      if (Status s = root->Remove(e.name); !s)
        log_.Warn(ctx, "download: orphan partial file not removed", logging::String("name", e.name),
                  logging::Err(s.error()));
    }
  }
  (void)root->Close();
  return Ok();
}

void Service::RunExpiry(const Context& ctx) {
  Duration every = o_.expiry_tick > Duration::zero() ? o_.expiry_tick : seconds(60);
  while (!ctx.WaitFor(every)) {
    Result<int64_t> n = ForgetFailed(ctx);
    if (!n && !ctx.Done()) log_.Warn(ctx, "download: failed downloads not forgotten", logging::Err(n.error()));
  }
}

Result<int64_t> Service::ForgetFailed(const Context& ctx) {
  if (!IsEnabled()) return int64_t{0};
  std::vector<Download> rows = TRY(o_.store->ListAll(ctx, std::nullopt));
  Time now = now_();
  int64_t n = 0;
  for (const Download& d : rows) {
    bool failed = d.state == kFailed && now - d.finished_at.value_or(d.updated_at) > kFailedKept;
    bool abandoned = d.source_kind == "upload" && d.state == kPaused && d.err_code == "upload_waiting" &&
                     now - d.updated_at > kDropKept;
    if (!failed && !abandoned) continue;
    // On behalf of its owner, so that its files, transfer and arrival go as with any deletion.
    if (Status s = Delete(ctx, identity::Principal{.account_id = d.owner}, d.id); !s) {
      log_.Warn(ctx, "download: failed download not forgotten", logging::Err(s.error()));
      continue;
    }
    ++n;
  }
  return n;
}

Status Service::ForgetAccount(const Context& ctx, const id::ID& account) {
  std::vector<Download> rows = TRY(o_.store->ListAll(ctx, account));
  for (const Download& d : rows) {
    StopEarly(d.id);
    for (const std::string& part : {PartPath(d.id), FindPart(ctx, d)}) {
      if (part.empty()) continue;
      if (unlink(part.c_str()) != 0 && errno != ENOENT) return Fail(Error::PathErrno("remove", part, errno));
    }
    DropStaged(ctx, d);
    DropUploads(ctx, d);
    if (d.route == "direct" && d.source_kind == "magnet" && !d.remote_ref.empty())
      if (std::optional<FetchProgram> p = TorrentProgram()) DropRemote(d, true, RemoteTransfer{*p, &kTorrentWire});
  }
  return Ok();
}

}  // namespace quillmere::downloads
