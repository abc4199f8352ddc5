// Module files: staged (read, checked against the known sources, unpacked and verified)
// with a token, then installed by that token once the administrator approved the offer.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "modules/store/internal.h"

namespace quillmere::modules::store {

namespace {

using namespace std::chrono_literals;

constexpr Duration kStagedLife = 1h;

// Removes a file when it goes out of scope.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

}  // namespace

// Copies the upload to a temporary file, has StagePath check and unpack it, and keeps the result
// in staged_ under a random token. op_ is tried only after the copy, so a slow upload does not
// block other operations; mu_ is taken last, because StagePath takes it itself.
Result<Offer> Store::StageFile(std::istream& in) {
  TRY(MkdirAll(StagingDir(), 0700));
  TempFile upload{path::JoinPath(StagingDir(), "upload-XXXXXX")};
  int fd = mkstemp(upload.path.data());
  if (fd < 0) {
    int err = errno;
    std::string p = upload.path;
    // The file was not created, so the path is emptied to keep the destructor from unlinking it;
    // errno was saved first because copying the string may change it.
    upload.path.clear();
    return Fail(quillmere::Error::PathErrno("create", p, err));
  }
  int64_t size = 0;
  Status copied = [&]() -> Status {
    std::vector<char> buf(1 << 18);
    while (size < kMaxUpload) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(buf.size(), kMaxUpload - size)));
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      // write may take only part of the buffer: with n = 100 and 60 written, off becomes 60 and
      // the next call sends the last 40. After EINTR the same offset is tried again.
      for (std::streamsize off = 0; off < n;) {
        ssize_t w = write(fd, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(quillmere::Error::PathErrno("write", upload.path, errno));
        }
        off += w;
      }
      size += n;
    }
    // End of input also stops the loop, with the eof and fail bits set, so only the bad bit tells
    // a read failure.
    if (in.bad()) return Fail(quillmere::Error::New("modules: the file could not be read"));
    return Ok();
  }();
  if (close(fd) != 0 && copied) copied = Fail(quillmere::Error::PathErrno("close", upload.path, errno));
  TRY(copied);
  if (size == 0) return Fail(Refused("empty file"));
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kErrBusy);
  Staged s = TRY(StagePath(upload.path));
  std::string token = RandomName();
  std::lock_guard l(mu_);
  SweepStaged();
  Offer offer = OfferOf(s.source, s.name, OfferItem{.def = s.def, .seq = s.seq, .size = size});
  offer.token = token;
  s.order = ++staged_order_;
  staged_[token] = std::move(s);
  return offer;
}

Result<Staged> Store::StagePath(const std::string& path) {
  Result<repo::Bundle> b = repo::ReadBundle(path, StagingDir());
  if (!b) return Fail(Refused(b.error()));
  TempFile archive{b->archive_path};
  if (b->unsigned_file) {
    Staged s = TRY(Prepare(b->archive_path, "", nullptr));
    // The id is known only once Prepare has returned the definition, so a refused id has to remove
    // the folder that came with it.
    if (Status id = CheckID(s.def.id, kSourceFile); !id) {
      (void)external::RemoveData(s.dir);
      return Fail(id.error());
    }
    s.source = std::string(kSourceFile);
    s.name = std::string(kSourceFileName);
    return s;
  }
  std::vector<SourceInfo> candidates;
  {
    std::lock_guard l(mu_);
    candidates = SourceList();
  }
  bool has_official = !candidates.empty() && candidates[0].id == kSourceOfficial;
  // A file the official repository signed installs also where that repository is not read.
  if (o_.official_key && !has_official)
    candidates.push_back({.id = std::string(kSourceOfficial), .name = "Quillmere", .anchor = *o_.official_key});
  for (const SourceInfo& c : candidates) {
    uint64_t seen = 0;
    {
      std::lock_guard l(mu_);
      auto it = st_.root_versions.find(c.id);
      seen = it == st_.root_versions.end() ? 0 : it->second;
    }
    Result<repo::Root> root = repo::OpenRoot(b->root, c.anchor, seen);
    if (!root) {
      // A bad signature only means another source's key, so the next candidate is tried; any other
      // error ends the search. If the second of three anchors fits, the third is not looked at.
      if (Is(root.error(), repo::kErrBadSignature)) continue;
      return Fail(Refused(root.error()));
    }
    return StageSigned(*b, *root, c);
  }
  return Fail(kErrUnknownKey);
}

// Checks run from the signature inward: release, revoked keys, definition, platform, then the
// archive's digest and size. Prepare gets the archive only after both match what was signed, and
// the signed tree digest goes with it.
Result<Staged> Store::StageSigned(const repo::Bundle& b, const repo::Root& root, const SourceInfo& src) {
  Result<repo::Release> rel = root.OpenRelease(b.release);
  if (!rel) return Fail(Refused(rel.error()));
  {
    std::lock_guard l(mu_);
    auto r = st_.revoked.find(src.id);
    const std::string key = EnvelopeKeyID(b.release);
    if (r != st_.revoked.end() && std::find(r->second.begin(), r->second.end(), key) != r->second.end())
      return Fail(Refused(repo::kErrRevokedKey));
  }
  Result<external::Definition> def = external::ParseDefinitionBytes(rel->definition);
  if (!def) return Fail(Refused(def.error()));
  TRY(CheckRelease(*rel, src.id, *def));
  auto art = rel->platforms.find(o_.platform);
  if (art == rel->platforms.end()) return Fail(kErrNoPlatform);
  auto [sha, size] = TRY(repo::FileDigest(b.archive_path));
  if (sha != art->second.sha256 || size != art->second.size)
    return Fail(Refused("the archive is not the one that was signed"));
  Staged s = TRY(Prepare(b.archive_path, art->second.tree, &*rel));
  s.source = src.id;
  s.name = src.name;
  s.key = src.key;
  s.seq = rel->sequence;
  s.release = b.release;
  s.root = b.root;
  s.root_obj = root;
  s.official = src.id == kSourceOfficial;
  return s;
}

// Expects mu_ to be held. An entry exactly one hour old stays; an older one goes together with its
// folder.
void Store::SweepStaged() {
  Time now = o_.now();
  for (auto it = staged_.begin(); it != staged_.end();) {
    if (now - it->second.at > kStagedLife) {
      (void)external::RemoveData(it->second.dir);
      it = staged_.erase(it);
    } else {
      ++it;
    }
  }
  // Leaves room for the entry StageFile is about to add: with kMaxStaged entries, one pass drops
  // the oldest and the loop ends. Entries with the same time are told apart by order, which grows
  // with each staging.
  while (staged_.size() >= kMaxStaged) {
    auto oldest = staged_.begin();
    for (auto it = staged_.begin(); it != staged_.end(); ++it) {
      if (std::pair(it->second.at, it->second.order) < std::pair(oldest->second.at, oldest->second.order)) oldest = it;
    }
    (void)external::RemoveData(oldest->second.dir);
    staged_.erase(oldest);
  }
}

Status Store::InstallFile(const Context& ctx, const std::string& token, const std::string& digest, bool accept_risk,
                          std::string* id) {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kErrBusy);
  Staged s;
  {
    std::lock_guard l(mu_);
    auto it = staged_.find(token);
    if (it == staged_.end()) return Fail(kErrNotStaged);
    // Copied, not moved: a refusal below leaves the token valid, so the caller can try again, for
    // instance with accept_risk set.
    s = it->second;
  }
  if (id) *id = s.def.id;
  if (CapabilityDigest(s.def) != digest) return Fail(kErrCapabilitiesChanged);
  if (!s.official && !accept_risk) return Fail(kErrRiskNotAccepted);
  TRY(CheckInstallable(s.def.id, s.source, s.seq));
  {
    // From here the token is spent, whatever Apply returns. mu_ is released before Apply, while
    // op_ stays held to the end.
    std::lock_guard l(mu_);
    staged_.erase(token);
  }
  const std::string source = s.source;
  Status applied = Apply(ctx, std::move(s));
  if (source != kSourceFile) EnforceRevocations(ctx, source);
  return applied;
}

}  // namespace quillmere::modules::store
