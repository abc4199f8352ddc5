// Subtitles found through the subtitles module and saved for a media file. A household
// member allowed to download searches a title's file in chosen languages (Service::Search),
// saves a result (Service::Save) and removes it again (Service::Remove). Saved files live in
// the data folder, one folder per media file (Store); the catalogue lists them among the
// file's external tracks (Store::Saved, given to catalog::Service::SetSavedSubtitles), and
// playback serves them like any subtitle file beside the video.
//
// The module program is reached only through Remote (subtitles.search, subtitles.fetch,
// 45 s a call), whose answers are untrusted: ids, texts, lists and file sizes are checked
// and cut. Module wraps the installed module program so that, while it is enabled, it is
// the service's provider.
//
// Inside this namespace Result is the search result: write quillmere::Result<T>.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/detail.h"
#include "catalog/playable.h"
#include "catalog/sidecars.h"
#include "identity/identity.h"
#include "modules/external/module.h"
#include "modules/modules.h"
#include "platform/id/id.h"

namespace quillmere::subtitles {

// The module that normally serves subtitles, and the role any other module declares.
inline constexpr std::string_view kModuleID = "subtitles.opensubtitles";
inline constexpr std::string_view kRole = "subtitles";
// What a saved file's origin begins with, followed by the search result's id.
inline constexpr std::string_view kOriginPrefix = "subtitles.opensubtitles:";
// The label of saved tracks.
inline constexpr std::string_view kLabel = "OpenSubtitles";
// Largest subtitle file kept, and the most saved files of one media file.
inline constexpr size_t kMaxFileBytes = 2097152;
inline constexpr size_t kMaxSaved = 32;
// Numbers of saved files run from 1 to this, never reused in a folder.
inline constexpr int64_t kMaxNumber = 9999;
// The limit of one module call.
inline constexpr Duration kCallLimit = seconds(45);

// --- Errors (code, status, message), matched with Is.
extern const quillmere::Error kErrForbidden;        // forbidden 403
extern const quillmere::Error kErrNoModule;         // subtitles_unavailable 409 "no subtitle module is enabled"
extern const quillmere::Error kErrLanguages;        // validation_failed 422 "languages: one or more two-letter codes"
extern const quillmere::Error kErrSaveRequest;      // validation_failed 422 "result_id and a known language are required"
extern const quillmere::Error kErrUnknownLanguage;  // validation_failed 422 "unknown language"
extern const quillmere::Error kErrDuplicate;        // subtitles_duplicate 409
extern const quillmere::Error kErrTooLarge;         // subtitles_not_text 422 "the subtitle file is too large"
extern const quillmere::Error kErrNotText;          // subtitles_not_text 422 "the file received is not a subtitle file"
extern const quillmere::Error kErrFull;             // subtitles_full 409
extern const quillmere::Error kErrNotFound;         // not_found 404 "no such saved subtitle"
extern const quillmere::Error kErrBadFile;          // subtitles_failed 502: empty or too large
extern const quillmere::Error kErrNoAnswer;         // subtitles_unavailable 502: the module did not answer

// --- Wire records.

// What the outside service still allows.
struct Quota {
  int64_t remaining = 0;
  std::string reset_at;  // RFC 3339 in UTC; empty when unknown
};
// The quota kept: none when absent or remaining is outside 0..100000; reset_at written
// again in UTC, empty when it does not parse.
std::optional<Quota> Clean(const std::optional<Quota>& q);

// The parameters of subtitles.search.
struct Query {
  std::string kind = "movie";  // "movie" or "episode"
  std::string title;
  int64_t year = 0;
  std::string imdb_id, tmdb_id;
  std::string parent_imdb_id, parent_tmdb_id;
  int64_t season = 0, episode = 0;
  std::vector<std::string> languages;
  std::string moviehash;
  std::string file_name;
};
// Empty texts and zero numbers left out; "languages" always present.
nlohmann::json ToJSON(const Query& q);

// One search result.
struct Result {
  std::string id;
  std::string language;
  std::string release;
  int64_t downloads = 0;
  bool hearing_impaired = false;
  bool hash_match = false;
  bool machine_made = false;
  double fps = 0;
  bool saved = false;  // set by the server: already saved for this file
};

struct Answer {
  std::vector<Result> results;
  std::string credit;
  std::optional<Quota> quota;
};
// {"results", "credit"?, "quota"?}
nlohmann::ordered_json ToJSON(const Answer& a);

// A fetched file.
struct File {
  std::string name;
  std::string data;
  std::optional<Quota> quota;
};

// The answer of a save: the new track, its keys at the top, and the module's quota.
struct Added {
  catalog::TrackSummary track;
  std::optional<Quota> quota;
};
nlohmann::ordered_json ToJSON(const Added& a);

// --- The provider: the enabled module's two methods.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual quillmere::Result<Answer> Search(const Context& ctx, const Query& q) const = 0;
  virtual quillmere::Result<File> Fetch(const Context& ctx, std::string_view result_id) const = 0;
};

// A module program's call: params sent as JSON, the JSON result decoded into result, a
// refusal returned as a protocol Error.
using CallFunc = modules::external::JSONCall;

// The provider over a module program's calls. Every call is bounded by limit (45 s); the
// caller's end passes through as its own error; the module's refusals become this
// package's codes (subtitles_refused, _busy, _login, _quota with their waits, _failed) and
// anything else "subtitles_unavailable" (502).
class Remote final : public Provider {
 public:
  explicit Remote(CallFunc call, Duration limit = kCallLimit) : call_(std::move(call)), limit_(limit) {}
  // At most 60 results with distinct ids of 1 to 64 bytes and languages of at most 8
  // bytes; texts cleaned; the credit cleaned; the quota cleaned.
  quillmere::Result<Answer> Search(const Context& ctx, const Query& q) const override;
  // 1 byte to 2 MiB of data, else kErrBadFile; the name cleaned, the quota cleaned.
  quillmere::Result<File> Fetch(const Context& ctx, std::string_view result_id) const override;

 private:
  quillmere::Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
                         nlohmann::json& result) const;
  CallFunc call_;
  Duration limit_;
};

// --- The folder store: <dir>/<file id, hyphenated>/ holding "<n>.<lang>[.sdh].<srt|vtt>"
// files, ".from-<n>" origins, ".next" and ".tmp-*" saves under way.
class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  // The saved subtitles of a file as sidecars, by language (stable), at most 32; never an
  // error (an unreadable folder lists nothing).
  std::vector<catalog::Sidecar> Saved(const id::ID& file) const;
  // Keeps the bytes (2 MiB at most, a leading byte-order mark dropped, valid UTF-8 text
  // with "-->") under the next number, with its origin when given; the new sidecar.
  quillmere::Result<catalog::Sidecar> Save(const id::ID& file, std::string_view language, bool hearing_impaired,
                                           std::string_view bytes, std::string_view origin);
  // Deletes the saved file of that stream index and its origin; kErrNotFound without one.
  quillmere::Status Remove(int64_t index, const id::ID& file);
  // The origins of the file's saved subtitles.
  std::set<std::string> Origins(const id::ID& file) const;
  // Removes the file's folder with its contents.
  quillmere::Status Forget(const id::ID& file);
  // The files that have a folder.
  std::vector<id::ID> Files() const;
  // Asks gone about every file with a folder (nothing when there is none) and forgets
  // those it returns; the number forgotten.
  using GoneFunc = std::function<quillmere::Result<std::vector<id::ID>>(const Context&, const std::vector<id::ID>&)>;
  quillmere::Result<int64_t> Sweep(const Context& ctx, const GoneFunc& gone);

 private:
  std::string FileDir(const id::ID& file) const;
  std::string dir_;
  std::mutex mu_;  // one save, removal or forgetting at a time
};
std::shared_ptr<Store> NewStore(std::string dir);

// The saved pattern's parts of a name, and the stream index a name takes in a listing
// (900000 and the 32-bit FNV-1a hash of the name modulo 90000; the listing takes the next
// free one on a collision).
int64_t IndexOf(std::string_view name);

// The OpenSubtitles hash of a file inside its source folder: its size plus every 64-bit
// little-endian word of its first and last 64 KiB, as 16 hexadecimal digits. A file under
// 64 KiB has none ("subtitles: file too small for a hash").
quillmere::Result<std::string> MovieHash(const std::string& root, std::string_view rel_path);

// --- The service.
using TargetFunc = std::function<quillmere::Result<catalog::SubtitleTarget>(
    const Context&, const identity::Principal&, const id::ID& item, const std::optional<id::ID>& version)>;

class Module;

class Service {
 public:
  explicit Service(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  // The catalogue's subtitle target (set once while the api role is built).
  void SetCatalog(TargetFunc f) { target_ = std::move(f); }
  const std::shared_ptr<Store>& store() const { return store_; }

  // Administrators and accounts allowed to download.
  static bool May(const identity::Principal& p);
  // The results for the file of the item's version in the languages (two letters, or two
  // letters, "-" and two), each marked saved when it is.
  quillmere::Result<Answer> Search(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                   const std::optional<id::ID>& version, const std::vector<std::string>& languages);
  quillmere::Result<Added> Save(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                const std::optional<id::ID>& version, std::string_view result_id,
                                std::string_view language, bool hearing_impaired);
  // Needs no module: saved files can be removed while it is off.
  quillmere::Status Remove(const Context& ctx, const identity::Principal& p, const id::ID& item,
                           const std::optional<id::ID>& version, std::string_view track_id);

  // The module's side: the provider it gives while enabled, cleared when it goes.
  void Attach(std::shared_ptr<const Provider> provider, const Module* owner);
  void Detach(const Module* owner);

 private:
  quillmere::Result<std::shared_ptr<const Provider>> Current() const;
  quillmere::Result<catalog::SubtitleTarget> Target(const Context& ctx, const identity::Principal& p,
                                                    const id::ID& item, const std::optional<id::ID>& version) const;

  std::shared_ptr<Store> store_;
  TargetFunc target_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Provider> provider_;
  const Module* owner_ = nullptr;
};
std::shared_ptr<Service> NewService(std::shared_ptr<Store> store);

// The cleaned languages of a search: trimmed, lower-cased, "xx" or "xx-yy", no repeat, the
// first five, sorted.
std::vector<std::string> CleanLanguages(const std::vector<std::string>& tags);

// --- The installed subtitles module bound to the service: while enabled, a Remote over
// its program's calls is the service's provider.
class Module final : public modules::Module, public modules::Noticer, public modules::Purger {
 public:
  Module(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : program_(std::move(program)), s_(std::move(s)) {}
  modules::Manifest Manifest() const override { return program_->Manifest(); }
  quillmere::Status Check(const Context& ctx) override { return program_->Check(ctx); }
  std::string Unavailable() const override { return program_->Unavailable(); }
  std::vector<modules::Notice> Notices() const override { return program_->Notices(); }
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  quillmere::Status Purge(const Context& ctx) override;
  void Close();
  quillmere::Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
                         protocol::Answer* answer = nullptr) {
    return program_->Call(ctx, method, params, answer);
  }

 private:
  std::shared_ptr<modules::external::Program> program_;
  std::shared_ptr<Service> s_;
};

}  // namespace quillmere::subtitles
