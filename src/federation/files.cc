// Whole files between linked servers: the holding side serves a file, with ranges, to a
// linked server whose link shares its title at copy; the requesting side reads such a file
// through a seekable reader that asks for one range from each new position to the end.
#include <sys/stat.h>

#include "base/http/fileserve.h"
#include "federation/peer.h"
#include "federation/service.h"
#include "storage/root.h"

namespace quillmere::federation {

namespace {

constexpr std::string_view kFilesPath = "/api/v1/federation/peer/files/";

// A file of the holding server read with ranged requests over the link. Nothing is sent
// before the first read (or OpenAt); a sequential read holds one answer open.
class RemoteFile final : public http::ReadSeeker, public playback::RemoteBody {
 public:
  RemoteFile(Context ctx, std::shared_ptr<Service> s, Link link, std::string path, int64_t size)
      : ctx_(std::move(ctx)), s_(std::move(s)), link_(std::move(link)), path_(std::move(path)), size_(size) {}
  ~RemoteFile() override { CloseBody(); }

  Status OpenAt(int64_t at) override {
    if (at < 0) return Fail(Error::New("federation: negative position"));
    off_ = at;
    if (off_ >= size_ || (body_ && body_off_ == off_)) return Ok();
    return Ask();
  }

  Result<size_t> Read(void* buf, size_t n) override {
    if (off_ >= size_ || n == 0) return size_t{0};
    if (!body_ || body_off_ != off_) TRY(Ask());
    Result<size_t> got = body_->Read(std::span<char>(static_cast<char*>(buf), n));
    if (!got) {
      CloseBody();
      return Fail(got.error());
    }
    off_ += static_cast<int64_t>(*got);
    body_off_ += static_cast<int64_t>(*got);
    if (*got == 0 && off_ < size_) {
      CloseBody();
      return Fail(Error::New("federation: unexpected end of the linked server's file"));
    }
    return *got;
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t to = offset;
    if (whence == SEEK_CUR) to += off_;
    if (whence == SEEK_END) to += size_;
    if (to < 0) return Fail(Error::New("federation: negative position"));
    off_ = to;
    return off_;
  }

 private:
  // One range from the position to the end.
  Status Ask() {
    CloseBody();
    http::Header range;
    range.Set("Range", "bytes=" + std::to_string(off_) + "-");
    outbound::StreamResponse resp = TRY(s_->Stream(ctx_, "GET", path_, range, link_));
    // Only the asked range is read on: a 206 must say it begins where it was asked (an
    // answer from elsewhere would hand wrong bytes to the player or the copy).
    const std::string expected = "bytes " + std::to_string(off_) + "-";
    const bool ranged = resp.status == 206 && resp.header.Get("Content-Range").starts_with(expected);
    if (!ranged && !(resp.status == 200 && off_ == 0)) {
      if (resp.body) resp.body->Close();
      return Fail(kErrPeerRefused);
    }
    body_ = std::move(resp.body);
    body_off_ = off_;
    return Ok();
  }
  void CloseBody() {
    if (body_) body_->Close();
    body_.reset();
  }

  Context ctx_;
  std::shared_ptr<Service> s_;
  Link link_;
  std::string path_;
  int64_t size_ = 0;
  int64_t off_ = 0;
  std::unique_ptr<outbound::Body> body_;
  int64_t body_off_ = 0;
};

}  // namespace

std::unique_ptr<http::ReadSeeker> Service::RemoteReader(const Context& ctx, const Link& link, std::string path,
                                                        int64_t size) {
  return std::make_unique<RemoteFile>(ctx, shared_from_this(), link, std::move(path), size);
}

Result<LinkedState> Service::LinkedFile(const Context& ctx, const id::ID& file) {
  Result<Remote> remote = store_->RemoteOf(ctx, "file", file);
  if (!remote) {
    if (Is(remote.error(), kErrNotFound)) return LinkedState{};
    return Fail(remote.error());
  }
  Result<Level> level = store_->LevelOfFile(ctx, file);
  if (!level) return Fail(level.error());
  Result<federation::Link> link = store_->Link(ctx, remote->link_id);
  if (!link || link->state != kStateActive) return LinkedState{.linked = true};
  return LinkedState{.linked = true, .level = *level};
}

Result<std::unique_ptr<http::ReadSeeker>> Service::OpenLinkedFile(const Context& ctx, const id::ID& file,
                                                                  int64_t size) {
  Remote remote = TRY(store_->RemoteOf(ctx, "file", file));
  Result<federation::Link> link = store_->Link(ctx, remote.link_id);
  if (!link || link->state != kStateActive) return Fail(kErrNotFound);
  return RemoteReader(ctx, *link, std::string(kFilesPath) + id::Encode("fil", remote.remote_id), size);
}

void Service::InTransfer(http::ResponseWriter& w, const http::Request& r, PeerCall& call,
                         const std::function<void()>& route) {
  std::function<void()> done = Transfer(r.ctx, call);
  if (!done) return WritePeerError(w, kErrTooManyStreams);
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } release{std::move(done)};
  route();
}

void Service::HandleFileWhole(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  InTransfer(w, r, call, [&] { FileWhole(w, r, call); });
}

void Service::FileWhole(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  Result<id::ID> file = id::Decode("fil", r.PathValue("file"));
  if (!file) return WritePeerError(w, kErrNotFound);
  Result<FileState> state = store_->FileStateOf(r.ctx, *file);
  if (!state) return WritePeerError(w, kErrNotFound);
  Result<Level> level = LevelOf(r.ctx, call, state->item_id);
  if (!level) return WritePeerError(w, level.error());
  if (*level == kLevelNone) return WritePeerError(w, kErrNotShared);
  if (!level->AtLeast(kLevelCopy)) return WritePeerError(w, kErrCopyDenied);
  Result<SourceFile> src = store_->FileSource(r.ctx, *file);
  if (!src) return WritePeerError(w, kErrNotFound);
  ServeSource(w, r, call, *src);
}

void Service::ServeSource(http::ResponseWriter& w, http::Request& r, PeerCall& call, const SourceFile& src) {
  Result<storage::Root> root = storage::OpenRoot(src.root);
  if (!root) return WritePeerError(w, StorageOffline());
  Result<storage::File> f = root->Open(src.rel_path);
  if (!f) return WritePeerError(w, kErrNotFound);
  struct stat st{};
  if (fstat(f->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return WritePeerError(w, kErrNotFound);
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Cache-Control", "no-store");
  PacedAnswer paced = Paced(w, r, call.link);
  const Time modtime = FromUnixMilli(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  http::ServeContent(paced.writer(), r, "", modtime, f->Fd(), st.st_size);
}

}  // namespace quillmere::federation
