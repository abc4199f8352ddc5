#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::sqlitedb {

namespace {

Status SyncFile(const std::string& p) {
  int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", p, errno));
  Error sync_err = fsync(fd) != 0 ? Error::PathErrno("fsync", p, errno) : Error();
  Error close_err = close(fd) != 0 ? Error::PathErrno("close", p, errno) : Error();
  if (Error e = JoinErrors(sync_err, close_err)) return Fail(e);
  return Ok();
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::PathErrno("mkdir", dir, ENOTDIR));
  }
  TRY(MkdirAll(path::Dir(dir), mode));
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::PathErrno("mkdir", dir, errno));
  return Ok();
}

}  // namespace

Status Backup(const Context& ctx, const std::string& db_path, const std::string& dest) {
  struct stat st;
  if (lstat(dest.c_str(), &st) == 0) return Fail(Errorf("backup: %s already exists", dest));
  TRY_WRAP(MkdirAll(path::Dir(dest), 0700), "backup: %w");
  // The copy holds password hashes and sealed secrets: the file is private from its first
  // moment (VACUUM INTO accepts an empty file), and made exclusively so nothing existing is
  // ever written over.
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Errorf("backup: %s already exists", dest));
    return Fail(Errorf("backup: %w", Error::PathErrno("open", dest, errno)));
  }
  close(fd);
  auto remove_dest = [&] { unlink(dest.c_str()); };
  Result<std::shared_ptr<Pool>> pool = Pool::New(DSN(db_path, false, std::chrono::seconds(30)));
  if (!pool) {
    remove_dest();
    return Fail(Errorf("backup: %w", pool.error()));
  }
  (*pool)->SetMaxOpen(1);
  Result<ExecResult> r = (*pool)->ExecContext(ctx, "VACUUM INTO ?", {dest});
  (void)(*pool)->Close();
  if (!r) {
    remove_dest();
    return Fail(Errorf("backup: vacuum into %s: %w", dest, r.error()));
  }
  TRY_WRAP(SyncFile(dest), "backup: %w");
  if (chmod(dest.c_str(), 0600) != 0) return Fail(Errorf("backup: %w", Error::PathErrno("chmod", dest, errno)));
  TRY_WRAP(Verify(ctx, dest), "backup written but failed verification: %w");
  return Ok();
}

Status Verify(const Context& ctx, const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return Fail(Error::PathErrno("stat", p, errno));
  std::shared_ptr<Pool> pool = TRY(Pool::New(p + "?_query_only=1"));
  pool->SetMaxOpen(1);
  std::vector<std::string> problems;
  {
    Result<Rows> rows = pool->QueryContext(ctx, "PRAGMA integrity_check");
    if (!rows) {
      (void)pool->Close();
      return Fail(Errorf("integrity check: %w", rows.error()));
    }
    while (true) {
      Result<bool> more = rows->Next();
      if (!more) {
        (void)pool->Close();
        return Fail(Errorf("integrity check: %w", more.error()));
      }
      if (!*more) break;
      std::string line;
      if (Status s = rows->Scan(line); !s) {
        (void)pool->Close();
        return s;
      }
      if (line != "ok") problems.push_back(line);
    }
  }
  (void)pool->Close();
  if (problems.empty()) return Ok();
  size_t extra = problems.size() > 5 ? problems.size() - 5 : 0;
  if (extra) {
    problems.resize(5);
    problems.push_back(Sprintf("… %d more", extra));
  }
  return Fail(Errorf("integrity check failed: %s", strings::Join(problems, "; ")));
}

}  // namespace quillmere::sqlitedb
