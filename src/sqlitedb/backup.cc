#include "sqlitedb/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::sqlitedb {

namespace {

// How long the copy waits for the server's connections when SQLite makes it wait.
constexpr Duration kBackupBusyTimeout = std::chrono::seconds(30);
// Problems named one by one in a failed verification; the rest are counted.
constexpr size_t kShownProblems = 5;

// The file and its descriptor, closed with the scope unless taken.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Take() { return std::exchange(fd, -1); }
};

Status WriteAll(int fd, const char* data, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathErrno("write", name, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Status CopyBytes(int in, int out, const std::string& source, const std::string& dest) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathErrno("read", source, errno));
    }
    if (r == 0) return Ok();
    TRY(WriteAll(out, buf.data(), static_cast<size_t>(r), dest));
  }
}

}  // namespace

std::string BackupStamp(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

namespace detail {

Status SyncFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", p, errno));
  Error sync_err = ::fsync(fd) != 0 ? Error::PathErrno("sync", p, errno) : Error();
  Error close_err = ::close(fd) != 0 ? Error::PathErrno("close", p, errno) : Error();
  if (Error e = JoinErrors(sync_err, close_err)) return Fail(e);
  return Ok();
}

Status CopyFile(const std::string& source, const std::string& dest) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(Error::PathErrno("open", source, errno));
  // Never written over, and private from its first moment: it holds the database.
  Fd out{::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) return Fail(Error::PathErrno("open", dest, errno));
  Error err = ErrorOf(CopyBytes(in.fd, out.fd, source, dest));
  if (!err && ::fsync(out.fd) != 0) err = Error::PathErrno("sync", dest, errno);
  if (::close(out.Take()) != 0) err = JoinErrors(err, Error::PathErrno("close", dest, errno));
  if (err) return Fail(err);
  return Ok();
}

}  // namespace detail

Status Backup(const Context& ctx, const std::string& db_path, const std::string& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return Fail(Errorf("backup: %s already exists", dest));
  // Opening a missing database would create an empty one in its place.
  if (::stat(db_path.c_str(), &st) != 0) return Fail(Errorf("backup: %w", Error::PathErrno("stat", db_path, errno)));
  TRY_WRAP(MkdirAll(path::Dir(dest), 0700), "backup: %w");
  // The copy holds password hashes and sealed secrets: the file exists empty with mode 0600
  // before a byte is written into it (SQLite accepts an empty file as the copy's target).
  {
    Fd created{::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (created.fd < 0) {
      if (errno == EEXIST) return Fail(Errorf("backup: %s already exists", dest));
      return Fail(Errorf("backup: %w", Error::PathErrno("open", dest, errno)));
    }
  }
  auto remove_dest = [&] { (void)::unlink(dest.c_str()); };

  Result<std::shared_ptr<Pool>> pool = Pool::New(DSN(db_path, false, kBackupBusyTimeout));
  if (!pool) {
    remove_dest();
    return Fail(Errorf("backup: %w", pool.error()));
  }
  (*pool)->SetMaxOpen(1);
  // A compacted copy of the database as it stands at one moment; the server keeps writing.
  Result<ExecResult> copied = (*pool)->ExecContext(ctx, "VACUUM INTO ?", {dest});
  (void)(*pool)->Close();
  if (!copied) {
    remove_dest();
    return Fail(Errorf("backup: vacuum into %s: %w", dest, copied.error()));
  }
  TRY_WRAP(detail::SyncFile(dest), "backup: %w");
  if (::chmod(dest.c_str(), 0600) != 0) return Fail(Errorf("backup: %w", Error::PathErrno("chmod", dest, errno)));
  TRY_WRAP(Verify(ctx, dest), "backup written but failed verification: %w");
  return Ok();
}

Status Verify(const Context& ctx, const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::PathErrno("stat", p, errno));
  std::shared_ptr<Pool> pool = TRY(Pool::New(p + "?_query_only=1"));
  pool->SetMaxOpen(1);
  std::vector<std::string> problems;
  Error err;
  {
    Result<Rows> rows = pool->QueryContext(ctx, "PRAGMA integrity_check");
    if (!rows) {
      err = Errorf("integrity check: %w", rows.error());
    } else {
      for (;;) {
        Result<bool> more = rows->Next();
        if (!more) {
          err = Errorf("integrity check: %w", more.error());
          break;
        }
        if (!*more) break;
        std::string line;
        if (Status s = rows->Scan(line); !s) {
          err = s.error();
          break;
        }
        if (line != "ok") problems.push_back(std::move(line));
      }
      (void)rows->Close();
    }
  }
  (void)pool->Close();
  if (err) return Fail(err);
  if (problems.empty()) return Ok();
  if (problems.size() > kShownProblems) {
    size_t more = problems.size() - kShownProblems;
    problems.resize(kShownProblems);
    problems.push_back(Sprintf("… %d more", more));
  }
  return Fail(Errorf("integrity check failed: %s", strings::Join(problems, "; ")));
}

namespace detail {

RestoreResult RestoreWith(const Context& ctx, const std::string& backup_path, const std::string& db_path,
                          const RestoreOps& ops) {
  auto rename = [&](const std::string& from, const std::string& to) {
    return ops.rename ? ops.rename(from, to) : ::rename(from.c_str(), to.c_str());
  };
  RestoreResult res;
  if (Status v = Verify(ctx, backup_path); !v) {
    res.error = Errorf("restore: backup is not usable: %w", v.error());
    return res;
  }
  const std::string suffix = ".before-restore-" + BackupStamp(ops.now());
  const std::string restoring = db_path + ".restoring";

  // The copy is complete, on the disk and checked before anything of the current database
  // moves, so the data directory always holds a database.
  if (Status c = CopyFile(backup_path, restoring); !c) {
    (void)::unlink(restoring.c_str());
    res.error = Errorf("restore: %w", c.error());
    return res;
  }
  if (Status v = Verify(ctx, restoring); !v) {
    (void)::unlink(restoring.c_str());
    res.error = Errorf("restore: copy of the backup failed verification: %w", v.error());
    return res;
  }

  std::vector<std::string> moved;  // original names, in the order of res.kept
  // On a failure the kept files go back to their names; those that cannot stay listed.
  auto undo = [&](Error cause) {
    (void)::unlink(restoring.c_str());
    std::vector<std::string> still_kept;
    std::vector<Error> errs = {cause};
    for (size_t i = 0; i < moved.size(); i++) {
      if (rename(res.kept[i], moved[i]) != 0) {
        Error e = Error::PathErrno("rename", res.kept[i], errno);
        errs.push_back(Errorf("restore: put back %s: %w", moved[i], e));
        still_kept.push_back(res.kept[i]);
      }
    }
    res.kept = std::move(still_kept);
    res.error = errs.size() == 1 ? cause : Join(std::move(errs));
    return res;
  };

  for (const std::string& name : {db_path, db_path + "-wal", db_path + "-shm"}) {
    const std::string kept = name + suffix;
    if (rename(name, kept) != 0) {
      if (errno == ENOENT) continue;  // not there: nothing to keep
      Error e = Error::PathErrno("rename", name, errno);
      return undo(Errorf("restore: keep %s: %w", name, e));
    }
    moved.push_back(name);
    res.kept.push_back(kept);
  }
  if (rename(restoring, db_path) != 0) {
    Error e = Error::PathErrno("rename", restoring, errno);
    return undo(Errorf("restore: %w", e));
  }
  if (Status s = SyncDir(path::Dir(db_path)); !s) res.error = Errorf("restore: %w", s.error());
  return res;
}

}  // namespace detail

RestoreResult Restore(const Context& ctx, const std::string& backup_path, const std::string& db_path) {
  return detail::RestoreWith(ctx, backup_path, db_path, detail::RestoreOps{});
}

}  // namespace quillmere::sqlitedb
