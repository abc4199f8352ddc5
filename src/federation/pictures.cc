// The pictures of linked titles: their artwork and their seek-preview sheets stay on the
// server that holds the title. The receiving side fetches a poster through the artwork
// cache's provider named "federation" and a missing sheet when the catalogue asks for it;
// the holding side answers both on peer routes, under the owner's view of the title.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "federation/peer.h"
#include "federation/remote.h"
#include "federation/service.h"
#include "metadata/metadata.h"

namespace quillmere::federation {

namespace {

// Bounds a poster on both sides: what FetchPicture reads and what HandleArtwork sends.
constexpr size_t kMaxPicture = 16 << 20;
constexpr int64_t kMaxSheet = 8 << 20;
constexpr Duration kPictureLimit = std::chrono::seconds(30);

// A whole decimal number, nothing else; none otherwise.
std::optional<int64_t> Decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits int64_t, so the loop needs no overflow check.
  // Leading zeros are accepted: "007" gives 7. Signs and spaces are refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A regular file open for reading, closed with the value.
struct OpenFile {
  int fd = -1;
  int64_t size = 0;
  OpenFile(int f, int64_t n) : fd(f), size(n) {}
  // The source is left with fd -1, so its destructor does not close the descriptor that has moved
  // on.
  OpenFile(OpenFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  OpenFile(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The type and size are taken from the open descriptor, not from the path, so they belong to the
// file that will be sent even if the path is replaced meanwhile. A directory can be opened for
// reading too, hence the test for a regular file.
std::optional<OpenFile> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return std::optional<OpenFile>(std::in_place, fd, static_cast<int64_t>(st.st_size));
}

class ArtworkProviderImpl final : public metadata::Provider {
 public:
  // The weak pointer lets the artwork cache keep this provider without keeping the service alive.
  // Once the service is gone, Image answers not found.
  explicit ArtworkProviderImpl(std::weak_ptr<Service> s) : s_(std::move(s)) {}
  std::string Name() const override { return "federation"; }
  Result<std::vector<metadata::Candidate>> Search(const Context&, std::string_view, std::string_view,
                                                  int) const override {
    return Fail(kErrImagesOnly);
  }
  Result<metadata::Details> Details(const Context&, std::string_view, std::string_view) const override {
    return Fail(kErrImagesOnly);
  }
  Result<metadata::SeasonDetails> Season(const Context&, std::string_view, int) const override {
    return Fail(kErrImagesOnly);
  }
  Result<std::string> FindByExternal(const Context&, std::string_view, std::string_view,
                                     std::string_view) const override {
    return Fail(kErrImagesOnly);
  }
  Result<std::vector<metadata::Image>> Images(const Context&, std::string_view, std::string_view) const override {
    return Fail(kErrImagesOnly);
  }
  Result<metadata::ImageData> Image(const Context& ctx, std::string_view path, std::string_view size) const override {
    std::shared_ptr<Service> s = s_.lock();
    if (!s) return Fail(metadata::kErrNotFound);
    return s->FetchPicture(ctx, path, size);
  }

 private:
  std::weak_ptr<Service> s_;
};

}  // namespace

// Rounds a width up to one of four steps, so that few different sizes are asked of the other
// server: "w500" gives 720, "1440" stays 1440, and "w2000" gives 2880. A size that is no number,
// such as "original", gives none, and FetchPicture then sends no width.
std::optional<int> PictureWidth(std::string_view size) {
  if (!size.empty() && size.front() == 'w') size.remove_prefix(1);
  std::optional<int64_t> w = Decimal(size);
  if (!w) return std::nullopt;
  if (*w <= 360) return 360;
  if (*w <= 720) return 720;
  if (*w <= 1440) return 1440;
  return 2880;
}

// Limits what KeepPreviews accepts from a linked server before the layout is stored. Each field is
// tested alone; how they fit together is not compared.
bool AcceptableLayout(const catalog::PreviewLayout& l) {
  return l.interval_ms >= 1000 && l.tile_width >= 1 && l.tile_width <= 640 && l.tile_height >= 1 &&
         l.tile_height <= 1280 && l.columns >= 1 && l.columns <= 32 && l.rows >= 1 && l.rows <= 32 && l.frames >= 1 &&
         l.frames <= 100000 && l.sheets >= 1 && l.sheets <= 2000;
}

// All seven keys must be present as whole numbers, or there is no layout at all. The names have to
// match those LayoutToJSON writes, because one server writes them and the other reads them.
std::optional<catalog::PreviewLayout> LayoutFromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  catalog::PreviewLayout l;
  const std::pair<const char*, int64_t*> wide[] = {{"interval_ms", &l.interval_ms}};
  for (auto [key, field] : wide) {
    std::optional<int64_t> v = WholeNumber(j, key);
    if (!v) return std::nullopt;
    *field = *v;
  }
  const std::pair<const char*, int*> narrow[] = {{"tile_width", &l.tile_width}, {"tile_height", &l.tile_height},
                                                 {"columns", &l.columns},       {"rows", &l.rows},
                                                 {"frames", &l.frames},         {"sheets", &l.sheets}};
  for (auto [key, field] : narrow) {
    std::optional<int64_t> v = WholeNumber(j, key);
    // The range is tested while the value is still 64 bits wide: 4294967297 would otherwise shrink
    // to 1 in the cast and pass as a good value.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    *field = static_cast<int>(*v);
  }
  return l;
}

nlohmann::ordered_json LayoutToJSON(const catalog::PreviewLayout& l) {
  return {{"interval_ms", l.interval_ms}, {"tile_width", l.tile_width}, {"tile_height", l.tile_height},
          {"columns", l.columns},         {"rows", l.rows},             {"frames", l.frames},
          {"sheets", l.sheets}};
}

std::shared_ptr<const metadata::Provider> Service::ArtworkProvider() {
  // weak_from_this gives an empty pointer unless a shared_ptr already owns the service, so this
  // must not be called from its constructor.
  return std::make_shared<ArtworkProviderImpl>(weak_from_this());
}

void Service::SetArtworkFetch(ArtworkFetch f) { o_.artwork_fetch = std::move(f); }

void Service::SetPreviews(std::shared_ptr<federation::Previews> p) { previews_ = std::move(p); }

// The reference is "link/art", both parts read by HexID, with or without a leading slash. A
// malformed reference, or a link that cannot be read or is not active, gives not found without a
// call to the other server.
Result<metadata::ImageData> Service::FetchPicture(const Context& ctx, std::string_view ref, std::string_view size) {
  if (!ref.empty() && ref.front() == '/') ref.remove_prefix(1);
  std::vector<std::string_view> parts = strings::Split(ref, "/");
  if (parts.size() != 2) return Fail(metadata::kErrNotFound);
  std::optional<id::ID> link_id = HexID(parts[0]), art = HexID(parts[1]);
  if (!link_id || !art) return Fail(metadata::kErrNotFound);
  Result<Link> link = store_->Link(ctx, *link_id);
  if (!link || link->state != kStateActive) return Fail(metadata::kErrNotFound);
  std::string path = std::string(kPeerPrefix) + "artwork/" + id::Encode("art", *art);
  if (std::optional<int> w = PictureWidth(size)) path += "?w=" + std::to_string(*w);
  // The limit of 30 s covers the body as well as the headers, because the same context stays in
  // force until cancel() after the read loop.
  auto [c, cancel] = WithTimeout(ctx, kPictureLimit);
  Result<outbound::StreamResponse> resp = Stream(c, "GET", path, {}, *link);
  if (!resp) {
    cancel();
    if (Is(resp.error(), kErrNotFound) || Is(resp.error(), kErrNotShared)) return Fail(metadata::kErrNotFound);
    return Fail(resp.error());
  }
  std::string bytes;
  char buf[32 << 10];
  Error read_err;
  // Each read is cut to the room that is left, so bytes never holds more than 16 MiB.
  while (bytes.size() < kMaxPicture) {
    Result<size_t> n = resp->body->Read(std::span(buf, std::min(sizeof buf, kMaxPicture - bytes.size())));
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  resp->body->Close();
  cancel();
  // Tested before the status: a body broken off halfway is reported as the read error and not
  // passed on as a picture.
  if (read_err) return Fail(read_err);
  if (resp->status != 200) return Fail(metadata::kErrNotFound);
  // The holding server's type is not trusted: the bytes say what they are.
  std::string type = http::DetectContentType(bytes);
  return metadata::ImageData{.bytes = std::move(bytes), .content_type = std::move(type)};
}

void Service::HandleArtwork(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  Result<id::ID> art = id::Decode("art", r.PathValue("art"));
  if (!art) return WritePeerError(w, kErrNotFound);
  Result<id::ID> item = store_->ArtworkItem(r.ctx, *art);
  if (!item) return WritePeerError(w, item.error());
  // The right to see a picture comes from the item it belongs to, so the item is looked up first
  // and the owner's level on it decides.
  Result<Level> level = LevelOf(r.ctx, call, *item);
  if (!level) return WritePeerError(w, level.error());
  if (!level->AtLeast(kLevelView)) return WritePeerError(w, kErrNotShared);
  // A missing, malformed or too large "w" leaves 0, and the request goes on with that instead of
  // being refused.
  int width = 0;
  if (std::optional<int64_t> v = Decimal(r.url.Query("w")); v && *v <= INT32_MAX) width = static_cast<int>(*v);
  if (!o_.artwork_fetch) return WritePeerError(w, kErrNotFound);
  Result<catalog::Image> img = o_.artwork_fetch(r.ctx, call.owner, *art, width);
  if (!img) return WritePeerError(w, img.error());
  std::optional<OpenFile> f = OpenRegular(img->path);
  if (!f) return WritePeerError(w, kErrNotFound);
  const int fd = f->fd;
  // The same count goes into Content-Length and SendFile, so the announced length matches the part
  // that is asked for.
  const int64_t n = std::min<int64_t>(f->size, static_cast<int64_t>(kMaxPicture));
  w.Headers().Set("Content-Type", img->content_type);
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Length", std::to_string(n));
  w.WriteHeader(200);
  (void)w.SendFile(fd, 0, n);
}

// Runs on the holding side, over the catalogue it is about to give. Layouts are looked up by file,
// size and modification time, so one made for an earlier state of the file is not announced.
void Service::WithPreviews(Catalog& c) const {
  if (!previews_) return;
  for (CatalogItem& item : c.items) {
    for (nlohmann::ordered_json& f : item.files) {
      if (!f.is_object() || !f.contains("id") || !f["id"].is_string()) continue;
      Result<id::ID> file = id::Decode("fil", f["id"].get<std::string>());
      if (!file) continue;
      std::optional<int64_t> size = WholeNumber(f, "size"), mtime = WholeNumber(f, "mtime");
      if (!size || !mtime) continue;
      if (std::optional<catalog::PreviewLayout> l = previews_->Layout(*file, *size, *mtime)) {
        f["previews"] = LayoutToJSON(*l);
      } else {
        // Takes away an entry the record may already carry, since no sheets answer to the file as
        // it is now.
        f.erase("previews");
      }
    }
  }
}

// Runs on the receiving side, over a page from the linked server. A file entry that is incomplete,
// out of bounds or without a local counterpart is skipped, and the rest of the page is still used.
// The layout is stored under the local file's id, with the size and time the other server gave.
void Service::KeepPreviews(const Context& ctx, const Link& link, const Catalog& page) {
  if (!previews_) return;
  for (const CatalogItem& item : page.items) {
    for (const nlohmann::ordered_json& f : item.files) {
      if (!f.is_object() || !f.contains("previews") || !f.contains("id") || !f["id"].is_string()) continue;
      std::optional<catalog::PreviewLayout> l = LayoutFromJSON(f["previews"]);
      if (!l || !AcceptableLayout(*l)) continue;
      std::optional<int64_t> size = WholeNumber(f, "size"), mtime = WholeNumber(f, "mtime");
      if (!size || !mtime) continue;
      Result<id::ID> remote = id::Decode("fil", f["id"].get<std::string>());
      if (!remote) continue;
      Result<id::ID> local = store_->LocalOf(ctx, link.id, "file", *remote);
      if (!local) continue;
      // A layout kept for the key is never replaced: its sheets may already lie on disk.
      if (previews_->Layout(*local, *size, *mtime)) continue;
      (void)previews_->Put(*local, *size, *mtime, *l);
    }
  }
}

// False means that there is nothing to fetch here: no preview store, or no remote counterpart
// found for the file. True means the sheet now lies at SheetFile's path. An error means that the
// fetch or the write failed, and no file is left under the final name by this call.
Result<bool> Service::FetchPreviewSheet(const Context& ctx, const id::ID& file, int64_t size, int64_t mtime,
                                        int64_t n) {
  if (!previews_) return false;
  Result<Remote> remote = store_->RemoteOf(ctx, "file", file);
  if (!remote) return false;
  Result<Link> link = store_->Link(ctx, remote->link_id);
  if (!link || link->state != kStateActive) return Fail(kErrNotFound);
  const std::string path = std::string(kPeerPrefix) + "files/" + id::Encode("fil", remote->remote_id) + "/previews/" +
                           std::to_string(n);
  outbound::StreamResponse resp = TRY(Stream(ctx, "GET", path, {}, *link));
  struct BodyCloser {
    outbound::Body& b;
    ~BodyCloser() { b.Close(); }
  } closer{*resp.body};
  if (resp.status != 200) return Fail(kErrNotFound);
  const std::string target = previews_->SheetFile(file, size, mtime, n);
  const std::string dir = path::Dir(target);
  TRY(MkdirAll(dir, 0750));
  // Written under a random name in the target's own directory, so that the rename below stays
  // within one file system and a reader never meets a half-written sheet.
  std::string tmp = path::JoinPath(dir, ".sheet-" + MustRandomHex(8, "federation: preview sheet name"));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("federation: preview sheet: %w", Error::Errno(errno)));
  Error outcome;
  int64_t copied = 0;
  char buf[32 << 10];
  while (copied <= kMaxSheet) {
    // One byte more than the cap may be read, to tell a full sheet from one too long: 8,388,608
    // bytes pass, and 8,388,609 end the loop and are refused below. As copied is at most kMaxSheet
    // here, at least one byte is asked for.
    Result<size_t> got = resp.body->Read(std::span(buf, std::min<size_t>(sizeof buf, kMaxSheet + 1 - copied)));
    if (!got) {
      outcome = got.error();
      break;
    }
    if (*got == 0) break;
    size_t off = 0;
    // write may take only part of the buffer, so it goes on from off. The break on an error leaves
    // this loop only; the test of outcome after it leaves the outer one.
    while (off < *got) {
      ssize_t wr = ::write(fd, buf + off, *got - off);
      if (wr < 0) {
        if (errno == EINTR) continue;
        outcome = Errorf("federation: preview sheet: %w", Error::Errno(errno));
        break;
      }
      off += static_cast<size_t>(wr);
    }
    if (outcome) break;
    copied += static_cast<int64_t>(*got);
  }
  // A write error may show only at close, so its result counts, but an earlier error is kept as
  // the cause.
  if (::close(fd) != 0 && !outcome) outcome = Errorf("federation: preview sheet: %w", Error::Errno(errno));
  if (!outcome && (copied == 0 || copied > kMaxSheet)) outcome = kErrPeerRefused;
  if (outcome) {
    ::unlink(tmp.c_str());
    return Fail(outcome);
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = Errorf("federation: preview sheet: %w", Error::Errno(errno));
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return true;
}

// Refusals here share one answer, kErrNotFound, so the other server cannot tell an absent file
// from one it may not play. A sheet asks for kLevelPlay, where a poster needs only kLevelView.
void Service::HandlePreviewSheet(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  Result<id::ID> file = id::Decode("fil", r.PathValue("file"));
  std::optional<int64_t> n = Decimal(r.PathValue("n"));
  if (!file || !n || *n < 1 || !previews_) return WritePeerError(w, kErrNotFound);
  Result<FileState> state = store_->FileStateOf(r.ctx, *file);
  if (!state) return WritePeerError(w, kErrNotFound);
  Result<Level> level = LevelOf(r.ctx, call, state->item_id);
  if (!level || !level->AtLeast(kLevelPlay)) return WritePeerError(w, kErrNotFound);
  std::optional<catalog::PreviewLayout> l = previews_->Layout(*file, state->size, state->mtime);
  // Sheets are numbered from 1: with l->sheets = 3, the numbers 1 to 3 pass and 4 is refused, as 0
  // was above.
  if (!l || l->sheets < *n) return WritePeerError(w, kErrNotFound);
  const std::string sheet = previews_->SheetFile(*file, state->size, state->mtime, *n);
  std::optional<OpenFile> f = OpenRegular(sheet);
  if (!f) return WritePeerError(w, kErrNotFound);
  const int fd = f->fd;
  const int64_t count = std::min<int64_t>(f->size, kMaxSheet);
  w.Headers().Set("Content-Type", "image/jpeg");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Length", std::to_string(count));
  // The sheet goes out through the writer Paced returns for this link, whereas HandleArtwork sends
  // a poster straight to w. The descriptor belongs to f, which closes it only when the method
  // returns, after SendFile.
  PacedAnswer paced = Paced(w, r, call.link);
  paced.writer().WriteHeader(200);
  (void)paced.writer().SendFile(fd, 0, count);
}

}  // namespace quillmere::federation
