// The Android apps carried by this server: their description (version, size, SHA-256) for
// the apps' update check, and the package itself. Packages and their metadata files are
// laid in the clients folder by whoever installed the server.
#include <openssl/evp.h>

#include <mutex>

#include "base/format.h"
#include "base/http/fileserve.h"
#include "storage/root.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// The platform serves as route segment, cache key and part of the download's name; apk and meta
// are file names inside the clients folder.
struct Carried {
  std::string_view platform, apk, meta, name;
};
// The apps this server may carry, in their order.
constexpr Carried kCarried[] = {
    {"android-tv", "android-tv.apk", "android-tv.json", "Android TV"},
    {"android-mobile", "android-mobile.apk", "android-mobile.json", "Android"},
};

// Compared with Is() in NoClient, where it becomes a 404 instead of a logged 500.
const Error kErrNoClient = Error::Fixed("no such app in this server's package");

struct ClientBuild {
  std::string platform;
  int64_t version_code = 0;
  std::string version_name;
  int64_t size_bytes = 0;
  std::string sha256;
  std::string url;

  nlohmann::ordered_json JSON() const {
    return {{"platform", platform}, {"version_code", version_code}, {"version_name", version_name},
            {"size_bytes", size_bytes}, {"sha256", sha256}, {"url", url}};
  }
};

// Answers both routes of each app. Describe decides whether an app can be offered and remembers
// its hash, so a large package is read in full again only after it changes.
class ClientsAPI {
 public:
  ClientsAPI(const AuthAPI& auth, std::string dir) : auth_(auth), dir_(std::move(dir)) {}

  // The description of a carried app; kErrNoClient whenever it cannot be offered.
  Result<ClientBuild> Describe(const Carried& app) {
    Result<storage::Root> root = storage::OpenRoot(dir_);
    if (!root) return Fail(kErrNoClient);
    Result<struct stat> st = root->Stat(app.apk);
    if (!st || !S_ISREG(st->st_mode)) return Fail(kErrNoClient);
    // Taken before the package is read. If the file is replaced during hashing, the stored stamp
    // is the old one and the next request computes again.
    Time stamp = Time(std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec));

    // Held while hashing: concurrent first requests wait for one computation.
    std::lock_guard lk(mu_);
    // The package's size and modification time must both match. The metadata is read again only
    // when one of them differs.
    if (auto it = cached_.find(std::string(app.platform));
        it != cached_.end() && it->second.build.size_bytes == st->st_size && it->second.stamp == stamp) {
      return it->second.build;
    }
    Result<std::string> meta = root->GetFS().ReadFile(app.meta);
    if (!meta) return Fail(kErrNoClient);
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
    // so fails the next test. A missing "elements" becomes null there and fails as well.
    nlohmann::json j = nlohmann::json::parse(*meta, nullptr, false);
    if (!j.is_object() || !j["elements"].is_array() || j["elements"].empty() || !j["elements"][0].is_object()) {
      return Fail(kErrNoClient);
    }
    const nlohmann::json& first = j["elements"][0];
    // Only the first element is used, and its version code must be above zero: 0 or -1 means the
    // app is not offered.
    if (!first["versionCode"].is_number_integer() || first["versionCode"].get<int64_t>() <= 0) {
      return Fail(kErrNoClient);
    }
    ClientBuild b{.platform = std::string(app.platform),
                  .version_code = first["versionCode"].get<int64_t>(),
                  .version_name = first["versionName"].is_string() ? first["versionName"].get<std::string>() : "",
                  .url = "/api/v1/clients/" + std::string(app.platform) + "/apk"};
    Result<storage::File> f = root->Open(app.apk);
    if (!f) return Fail(kErrNoClient);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    for (;;) {
      // A read failure leaves with its own error and nothing cached. NoClient answers it with 500,
      // unless the cause is ENOENT.
      size_t n = TRY(f->Read(buf.data(), buf.size()));
      if (n == 0) break;
      EVP_DigestUpdate(md.get(), buf.data(), n);
      // The size is counted from the bytes hashed, not copied from the earlier Stat, so size and
      // digest describe the same content.
      b.size_bytes += static_cast<int64_t>(n);
    }
    std::vector<uint8_t> sum(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), sum.data(), &len);
    // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes, and the unused tail
    // must go before the hex text is made.
    sum.resize(len);
    b.sha256 = Sprintf("%x", sum);
    cached_[b.platform] = Cached{b, stamp};
    return b;
  }

  void HandleInfo(http::ResponseWriter& w, http::Request& r, const Carried& app) {
    Result<ClientBuild> b = Describe(app);
    if (!b) return NoClient(w, r, app, b.error());
    WriteJSON(w, 200, b->JSON());
  }

  void HandleApk(http::ResponseWriter& w, http::Request& r, const Carried& app) {
    // Describe runs first so that the download obeys the same conditions as the description: a
    // package without usable metadata gives 404 here too.
    if (Result<ClientBuild> b = Describe(app); !b) return NoClient(w, r, app, b.error());
    Result<storage::Root> root = storage::OpenRoot(dir_);
    if (!root) return NoClient(w, r, app, kErrNoClient);
    Result<storage::File> f = root->Open(app.apk);
    if (!f) return NoClient(w, r, app, kErrNoClient);
    // Asked of the open file rather than the path, so size and time belong to the bytes being sent
    // even if the path is replaced meanwhile.
    Result<struct stat> st = f->Stat();
    if (!st) return NoClient(w, r, app, st.error());
    w.Headers().Set("Content-Type", "application/vnd.android.package-archive");
    w.Headers().Set("Content-Disposition", "attachment; filename=\"quillmere-" + std::string(app.platform) + ".apk\"");
    // Shared caches may not store the package; a client may keep its copy but must revalidate it
    // before use.
    w.Headers().Set("Cache-Control", "private, no-cache");
    Time modtime = Time(std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec));
    http::ServeContent(w, r, app.apk, modtime, f->Fd(), st->st_size);
  }

 private:
  void NoClient(http::ResponseWriter& w, const http::Request& r, const Carried& app, const Error& err) {
    // ENOENT covers a file that vanished after the first check; to the caller that is the same as
    // an app not carried. Other errors are logged and reported as 500.
    if (Is(err, kErrNoClient) || ErrnoOf(err) == ENOENT) {
      return WriteProblem(w, r,
                          apierror::New(404, "not_found", "This server carries no " + std::string(app.name) + " app"));
    }
    LogRequestError(r, auth_.Log(), logging::kError, "carried app: request failed", err, 500, "internal");
    WriteProblem(w, r, apierror::New(500, "internal", "The " + std::string(app.name) + " app could not be read"));
  }

  struct Cached {
    ClientBuild build;
    Time stamp;
  };
  const AuthAPI& auth_;
  std::string dir_;
  // Guards cached_. One lock serves both apps, so hashing one package also delays a description of
  // the other.
  std::mutex mu_;
  std::map<std::string, Cached> cached_;
};

}  // namespace

void RegisterClients(http::ServeMux& mux, const AuthAPI& auth, const std::string& dir) {
  // One object stands behind all the routes, so description and download share its cache.
  auto api = std::make_shared<ClientsAPI>(auth, dir);
  for (const Carried& app : kCarried) {
    std::string base = "GET /api/v1/clients/" + std::string(app.platform);
    // Capturing app by reference is sound because kCarried has static storage; a local table would
    // leave the handlers with dangling references.
    mux.Handle(base, auth.Authed([api, &app](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
      api->HandleInfo(w, r, app);
    }));
    mux.Handle(base + "/apk", auth.Authed([api, &app](http::ResponseWriter& w, http::Request& r,
                                                       const identity::Principal&) { api->HandleApk(w, r, app); }));
  }
}

}  // namespace quillmere::httpapi
