// A module program as the surface provider of its module: its manifest's surfaces declared
// to the registry, renders and actions forwarded to the program within 2 s and a size
// limit, and the images of its assets folder served without ever leaving that folder.
#include <algorithm>

#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "modules/external/module.h"
#include "storage/root.h"

namespace quillmere::modules::external {

namespace {

using namespace std::chrono_literals;

constexpr Duration kSurfaceCall = 2s;
constexpr size_t kMaxRender = 262144;
constexpr size_t kMaxAction = 65536;
constexpr size_t kMaxAsset = 524288;

// "^[a-z0-9][a-z0-9_-]{0,63}\.(png|jpg|jpeg|webp)$"
bool ValidAssetName(std::string_view s) {
  // Splits at the last dot, so "a.b.png" has the stem "a.b", which the loop below refuses for its
  // dot. A slash is refused the same way, so a name cannot point into a sub-folder.
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = s.substr(0, dot), ext = s.substr(dot + 1);
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp") return false;
  if (stem.empty() || stem.size() > 64) return false;
  for (size_t i = 0; i < stem.size(); i++) {
    const char c = stem[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // An underscore or a hyphen may stand anywhere but first: "a-1.png" passes, "-a.png" does not.
    // Capitals are refused in the stem as in the extension.
    if (!plain && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

}  // namespace

std::vector<surfaces::Decl> Module::Surfaces() {
  std::vector<surfaces::Decl> out;
  for (const SurfaceDef& s : def_.surfaces) {
    // Built anew from the manifest on each call, in the manifest's order. A since of 0 or less is
    // declared as 1.
    surfaces::Decl d{.module = def_.id,
                     .name = s.name,
                     .placement = s.placement,
                     .clients = s.clients,
                     .audience = s.audience,
                     .refresh_s = s.refresh_s,
                     .label = s.label,
                     .icon = s.icon,
                     .essential = s.essential,
                     .since = s.since > 0 ? s.since : 1};
    if (!s.custom_icon.empty()) {
      // A custom_icon that the manifest's icons do not hold is no error here: icon_paths is left
      // unset and the surface still has its plain icon.
      if (auto it = def_.icons.find(s.custom_icon); it != def_.icons.end()) d.icon_paths = it->second;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Runs before each surface call, so it first compares round numbers and returns at once when
// nothing new was forgotten. Without a connected program it also returns, leaving forgot_round_
// alone, so a later call tries again.
void Module::ForgetIfNew() {
  if (!o_.forgets || o_.forgets->Round() == forgot_round_.load()) return;
  std::shared_ptr<protocol::Peer> peer;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  if (!peer) return;
  // The task holds its own reference to the peer, taken under the lock, so the peer outlives a
  // stop of the program. The bare this relies on Close joining the module's tasks.
  Go([this, peer] { Forget(peer); });
}

// Turns the host's request into the protocol's, for Render and Action alike. An undeclared surface
// or an empty subject is refused here, before the program hears of it.
Result<protocol::SurfaceRequest> Module::SurfaceCall(const surfaces::Request& req) {
  ForgetIfNew();
  auto declared = std::find_if(def_.surfaces.begin(), def_.surfaces.end(),
                               [&req](const SurfaceDef& s) { return s.name == req.surface; });
  if (declared == def_.surfaces.end())
    return Fail(quillmere::Error::New(Sprintf("external: %s has no surface %q", def_.id, req.surface)));
  if (req.subject.empty()) return Fail(quillmere::Error::New(Sprintf("external: no subject for %s", def_.id)));
  // Copied field by field: a field added to the host's request reaches the program only once it is
  // copied here too.
  protocol::SurfaceRequest out;
  out.surface = req.surface;
  out.params = req.params;
  out.context.item_id = req.context.item_id;
  out.context.position_ms = req.context.position_ms;
  out.locale = req.locale;
  out.audience = req.audience;
  out.subject = req.subject;
  return out;
}

Result<std::string> Module::CallRaw(const Context& ctx, std::string_view method, const nlohmann::json& params,
                                    size_t limit) {
  // The limit covers the wait for the program to be ready as well as the call.
  auto [cctx, cancel] = WithTimeout(ctx, kSurfaceCall);
  protocol::Answer answer;
  TRY(Call(cctx, method, params, &answer));
  // A surface answer must be a JSON object; a missing result, an array or a bare string is an
  // error.
  if (!answer.has_result || !answer.result.is_object())
    return Fail(
        quillmere::Error::New(Sprintf("external: %s answered %s with something else than an object", def_.id, method)));
  // Compact text. With the replace handler, invalid UTF-8 in a string becomes the replacement
  // character; the default handler would throw.
  std::string raw = answer.result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Measures the text as written out again here, not the bytes the program sent; a text of exactly
  // the limit passes.
  if (raw.size() > limit)
    return Fail(quillmere::Error::New(
        Sprintf("external: %s answered %s with %d bytes, %d at most", def_.id, method, raw.size(), limit)));
  return raw;
}

Result<std::string> Module::Render(const Context& ctx, const surfaces::Request& req) {
  protocol::SurfaceRequest call = TRY(SurfaceCall(req));
  return CallRaw(ctx, "surface.render", call.ToJSON(), kMaxRender);
}

Result<std::string> Module::Action(const Context& ctx, const surfaces::Request& req, std::string_view action,
                                   const nlohmann::json& values) {
  // Tested before SurfaceCall, so a bad action name does not even start a relay of forgotten
  // accounts.
  if (!surfaces::ValidName(action)) return Fail(quillmere::Error::New(Sprintf("external: bad action %q", action)));
  protocol::SurfaceActionRequest call{.request = TRY(SurfaceCall(req)), .action = std::string(action)};
  // Values that are not an object, null for instance, are left out rather than refused.
  if (values.is_object()) call.values = values;
  return CallRaw(ctx, "surface.action", call.ToJSON(), kMaxAction);
}

// Checks the name, then the size, then the content. The extension only has to be an allowed one:
// the type served comes from the bytes, so a JPEG named a.png goes out as image/jpeg.
Result<surfaces::AssetFile> Module::Asset(const Context&, std::string_view name) {
  if (!ValidAssetName(name)) return Fail(surfaces::kErrNoSuchAsset);
  // The assets folder of the version, opened as a confined root: no name and no link leads
  // out of it.
  Result<storage::Root> root = storage::OpenRoot(path::JoinPath(path::Dir(exec_dir_), "assets"));
  if (!root) return Fail(surfaces::kErrNoSuchAsset);
  Result<storage::File> f = root->Open(name);
  (void)root->Close();
  if (!f) return Fail(surfaces::kErrNoSuchAsset);
  // The extra byte tells a file of exactly kMaxAsset bytes, which is served, from a longer one,
  // without reading the longer one to its end.
  std::string bytes(kMaxAsset + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    // A read may return less than asked, hence the loop; 0 marks the end. A read error goes back
    // as it is, not as a missing asset.
    size_t n = TRY(f->Read(bytes.data() + got, bytes.size() - got));
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  // An image the module may not serve is, for the app, an image it does not have: the
  // refusal keeps its words and counts as a missing asset.
  if (got > kMaxAsset)
    return Fail(quillmere::Error::Wrap(Sprintf("external: asset %s of %s is over %d bytes", name, def_.id, kMaxAsset),
                                       {surfaces::kErrNoSuchAsset}));
  std::string type = http::DetectContentType(bytes);
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp")
    return Fail(quillmere::Error::Wrap("external: asset " + std::string(name) + " is not a PNG, JPEG or WebP image",
                                       {surfaces::kErrNoSuchAsset}));
  return surfaces::AssetFile{.bytes = std::move(bytes), .content_type = std::move(type)};
}

// Acts only on a change, so repeated calls with the same value add or remove the module once. The
// module must be owned by a shared_ptr, or shared_from_this throws. The host is called under the
// caller's lock, so Add and Remove must not call back into a method that takes it.
void Module::Offer(bool wanted) {
  if (!o_.surfaces || def_.surfaces.empty() || wanted == offered_) return;
  if (wanted) {
    o_.surfaces->Add(shared_from_this());
  } else {
    o_.surfaces->Remove(def_.id);
  }
  offered_ = wanted;
}

}  // namespace quillmere::modules::external
