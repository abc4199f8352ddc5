// The service's artwork operations: serving an artwork at a width, a provider's image for
// an administrator, local images through the cache, and the tone of cached images.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <openssl/sha.h>

#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "catalog/artwork.h"
#include "catalog/local_artwork.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// At most two tone analyses at once in the process; a third is skipped, not queued.
std::atomic<int> tone_slots{0};
constexpr int kToneSlots = 2;

// Takes a slot if one is free and gives it back on destruction. It does not wait: the caller must
// look at held and give up when it is false.
struct Slot {
  bool held = false;
  Slot() {
    // A failed exchange reloads n, so the limit is tested against the current count before each
    // new try.
    int n = tone_slots.load();
    while (n < kToneSlots)
      if (tone_slots.compare_exchange_weak(n, n + 1)) {
        held = true;
        return;
      }
  }
  ~Slot() {
    if (held) tone_slots.fetch_sub(1);
  }
};

const ArtworkStore* ArtworkStoreOf(const std::shared_ptr<const ReadStore>& s) {
  return dynamic_cast<const ArtworkStore*>(s.get());
}

std::string PreviewDigest(std::string_view text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return Sprintf("%x", std::string_view(reinterpret_cast<const char*>(sum), 16));
}

// The names of the cache folder, sorted; empty when it cannot be read.
std::vector<std::string> CacheNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // AnalyzeCachedArtwork finds names here by binary search, which needs them sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// The whole file; none when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

Result<Image> Service::ArtworkAt(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                                 const id::ID& artwork, int width) const {
  const ArtworkStore* store = ArtworkStoreOf(store_);
  if (!store) return Fail(kErrNotFound);
  ArtworkRef a = TRY(store->ArtworkByID(ctx, artwork));
  // This check comes before the cache is touched, so a person who may not see the item gets no
  // image, not even one already cached.
  TRY(VisibleRoot(ctx, p, a.item_id));
  if (!cache) return Fail(kErrNotFound);
  // The width plays no part for a local image: one copy is kept and served whatever the width.
  if (IsLocal(a)) {
    Image img = TRY(LocalImage(ctx, *cache, a));
    NoteTone(ctx, img.path, a);
    return img;
  }
  // An image asked without a width lies under its hex digits alone; one asked at a width has the
  // size added. A poster at 720 is thus kept with "-w780", apart from the default one, though both
  // are "w780".
  std::string base = path::JoinPath(cache->dir, CacheHex(a.id));
  const std::string default_size = ProviderSize(a.kind, 0);
  std::string size = default_size;
  if (width > 0) {
    size = ProviderSize(a.kind, width);
    base += "-" + size;
  }
  if (std::optional<Image> cached = CachedImage(base)) {
    NoteTone(ctx, cached->path, a);
    return *cached;
  }
  std::shared_ptr<const metadata::Provider> provider = cache->provider ? cache->provider(a.source) : nullptr;
  if (!provider) return Fail(kErrNotFound);
  // Fetch reports a missing image as kErrNotFound, and that answer is final. Other errors earn one
  // more try, unless the default size was the one asked or the request is over.
  Result<Image> got = cache->Fetch(ctx, *provider, a.path, size, base);
  // A provider that lacks a size still gives an image at the default one, kept under the
  // name of the size asked.
  if (!got && size != default_size && !Is(got.error(), kErrNotFound) && !ctx.Done())
    got = cache->Fetch(ctx, *provider, a.path, default_size, base);
  if (!got) return got;
  NoteTone(ctx, got->path, a);
  return got;
}

Result<Image> Service::ProviderImage(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                                     std::string_view provider, std::string_view path, std::string_view kind,
                                     int width) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  std::shared_ptr<const metadata::Provider> source =
      cache && cache->provider ? cache->provider("provider:" + std::string(provider)) : nullptr;
  if (!source) return Fail(kErrModuleDisabled);
  std::string_view k = HasSizeSteps(kind) ? kind : "poster";
  // A width below 360, 0 included, counts as 360, so a poster preview asked without a width is
  // "w500" and not the default "w780".
  std::string size = ProviderSize(k, std::max(width, 360));
  std::string base = path::JoinPath(
      cache->dir, "preview-" + PreviewDigest(std::string(provider) + "|" + std::string(path) + "|" + size));
  if (std::optional<Image> cached = CachedImage(base)) return *cached;
  return cache->Fetch(ctx, *source, path, size, base);
}

Result<Image> Service::LocalImage(const Context& ctx, const ArtworkCache& cache, const ArtworkRef& a) const {
  std::string base = path::JoinPath(cache.dir, CacheHex(a.id) + "-local");
  if (std::optional<Image> cached = CachedImage(base)) return *cached;
  const auto* store = dynamic_cast<const LocalArtworkStore*>(store_.get());
  if (!store) return Fail(kErrNotFound);
  Result<id::ID> source = id::Decode("src", std::string_view(a.source).substr(std::string_view("local:").size()));
  if (!source) return Fail(kErrNotFound);
  // The text before the first colon is dropped and the rest is the path within the source; later
  // colons belong to that path. "x:a/b:c.jpg" gives "a/b:c.jpg".
  size_t colon = a.path.find(':');
  if (colon == std::string::npos) return Fail(kErrNotFound);
  std::string rel = path::Clean(std::string_view(a.path).substr(colon + 1));
  std::string root_path = TRY(store->SourceRoot(ctx, *source));
  Result<storage::Root> root = storage::OpenRoot(root_path);
  if (!root) return Fail(kErrNotFound);
  std::string bytes;
  {
    Result<storage::File> f = root->Open(rel);
    (void)root->Close();
    if (!f) return Fail(kErrNotFound);
    // One byte more than the limit, so that a file too large is noticed below instead of being cut
    // at the limit and kept as part of an image.
    bytes.resize(kMaxLocalImage + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      Result<size_t> n = f->Read(bytes.data() + got, bytes.size() - got);
      if (!n) return Fail(kErrNotFound);
      if (*n == 0) break;
      got += *n;
    }
    bytes.resize(got);
  }
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kMaxLocalImage) return Fail(kErrNotFound);
  std::string type = http::DetectContentType(bytes);
  if (!ImageExtension(type)) return Fail(kErrNotFound);
  return cache.Put(bytes, type, base);
}

// A side task of serving an image: its failures do not reach the caller, and a tone that cannot be
// stored is logged. An image skipped for want of a slot stays without a tone and can be tried
// again later.
void Service::NoteTone(const Context& ctx, const std::string& file, const ArtworkRef& a) const {
  if (a.analyzed) return;
  const ArtworkStore* store = ArtworkStoreOf(store_);
  if (!store) return;
  Slot slot;
  if (!slot.held) return;
  std::optional<std::string> bytes = ReadWhole(file);
  if (!bytes) return;
  ImageTone tone = AnalyzeImage(*bytes);
  // The tone is already worked out here, so it is stored even when the client has gone and its
  // request is cancelled.
  Context keep = WithoutCancel(ctx);
  if (Status s = store->SetArtworkTone(keep, a.id, a.path, tone, Now()); !s)
    log_.Warn(keep, "artwork: tone not kept", logging::Err(s.error()));
}

// Walks the images without a tone in batches of up to 200. The count in images is of those found
// in the cache and handed to NoteTone, which may still skip one when the slots are taken.
Status Service::AnalyzeCachedArtwork(const Context& ctx, const ArtworkCache* cache, int64_t& images) const {
  images = 0;
  const ArtworkStore* store = ArtworkStoreOf(store_);
  if (!cache || !store) return Ok();
  id::ID after;
  while (true) {
    std::vector<ArtworkRef> batch = TRY(store->ArtworkToAnalyze(ctx, after, 200));
    if (batch.empty()) return Ok();
    std::vector<std::string> names = CacheNames(cache->dir);
    for (const ArtworkRef& a : batch) {
      // Moved on before the skip below; otherwise a batch with no cached file would be asked for
      // again without end.
      after = a.id;
      std::string hex = CacheHex(a.id);
      // The first name not below the hex digits is the image's own file if it has one, as its
      // names start with them. With several, "-" sorts before ".", so a sized or local file is
      // read rather than the plain ".jpg".
      auto it = std::lower_bound(names.begin(), names.end(), hex);
      if (it == names.end() || !it->starts_with(hex)) continue;
      NoteTone(ctx, path::JoinPath(cache->dir, *it), a);
      images++;
      TRY(ctx.Sleep(std::chrono::milliseconds(50)));
    }
  }
}

}  // namespace quillmere::catalog
