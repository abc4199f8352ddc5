// The studio: where administrators write described modules on the server itself. A draft is
// a module's manifest and graph kept as one JSON file, with the images its screens show kept
// beside it and the kept values of its trials in a folder of their own:
//
//   <dir>/drafts/<id>.json           one draft (0600, folders 0700)
//   <dir>/files/<id>/assets/<name>   its images
//   <dir>/trials/<id>/               the kept values of its trials
//
// Every operation reads the folder anew; one lock serialises the operations that read or
// change the drafts, so that a draft is never read half-written and the count limits are
// checked and used in one step. Writes go under a temporary name and are renamed into place.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "blueprint/engine/engine.h"
#include "blueprint/studio/trial.h"

namespace quillmere::blueprint::studio {

// The system's error (the graph language has a coded check error of the same name).
using Error = quillmere::Error;

// Fixed errors, recognised with Is: an unknown or malformed draft, an unknown, unreadable or
// malformed image.
extern const Error kErrNoSuchDraft;  // "studio: no such draft"
extern const Error kErrNoSuchImage;  // "studio: no such image"

inline constexpr int kMaxDrafts = 200;
inline constexpr size_t kMaxDraftBytes = 2097152;
inline constexpr size_t kMaxIDBytes = 64;
inline constexpr int kMaxImages = 32;
inline constexpr size_t kMaxImageBytes = 524288;

// One draft: its id (the id of the module it will become), the manifest and the graph as
// the administrator wrote them (raw JSON, written compact), and when it was last saved.
struct Draft {
  std::string id;
  std::string manifest;
  std::string graph;
  Time updated_at{};

  nlohmann::ordered_json ToJSON() const;
};

// One line of the list of drafts.
struct Summary {
  std::string id;
  std::string name;  // the manifest's name; empty when it has none or cannot be read
  Time updated_at{};

  nlohmann::ordered_json ToJSON() const;
};

// One image of a draft.
struct Asset {
  std::string name;
  int64_t size = 0;
};

// Whether a text is a draft id ("x." and dot-separated words of a-z, 0-9, "_"), an image
// name.
bool IsDraftID(std::string_view id);
bool IsImageName(std::string_view name);

class Studio {
 public:
  struct Options {
    std::function<Time()> now;    // stamps drafts; the system clock when absent
    ClientMaker declared_client;  // the client of trials' declared hosts; outbound::New when absent
  };

  // A studio over dir (created as drafts are saved), stamping drafts with now (the system
  // clock when absent).
  explicit Studio(std::string dir, std::function<Time()> now = nullptr);
  Studio(std::string dir, Options o);

  const std::string& Dir() const { return dir_; }
  // The sealer every trial of this studio shares: its key lives in memory only, so what a
  // trial kept sealed opens until the server stops.
  const std::shared_ptr<engine::LocalSealer>& Sealer() const { return sealer_; }
  // What makes the client of a trial's declared hosts (handed to Trial).
  const ClientMaker& DeclaredClient() const { return declared_client_; }
  // The folders of one draft: its files (images under assets/) and its trials.
  std::string FilesDir(std::string_view id) const;
  std::string TrialsDir(std::string_view id) const;

  // Every readable draft, newest first.
  Result<std::vector<Summary>> List();
  Result<Draft> Get(std::string_view id);
  // Saves a draft, creating it when new; the draft as saved, with its new updated_at.
  Result<Draft> Put(Draft d);
  // Removes the draft, its images and its trial folder.
  Status Delete(std::string_view id);

  // The images of a draft by name (empty for a well-formed id without images or draft).
  Result<std::vector<Asset>> Assets(std::string_view id);
  // Stores one image read from `read` (which gives the bytes, at most max + 1 of them).
  Status PutAsset(std::string_view id, std::string_view name,
                  const std::function<Result<std::string>(size_t max)>& read);
  // One image's bytes and the content type sniffed from them.
  Result<std::pair<std::string, std::string>> GetAsset(std::string_view id, std::string_view name);
  Status DeleteAsset(std::string_view id, std::string_view name);

  // A new draft from a built-in starter: "no such example" (422) for an unknown key.
  Result<Draft> Start(std::string_view id, std::string_view name, std::string_view key);
  // A new draft from a manifest, its images and a graph: the manifest takes the draft's id
  // and, when the trimmed name is not empty, that name. "exists" (409) when a draft has the
  // id; the first failure of saving the draft or an image otherwise (the images stored
  // before it stay).
  Result<Draft> StartFrom(std::string_view id, std::string_view name, std::string_view manifest,
                          const std::map<std::string, std::string>& images, std::string_view graph);

 private:
  Result<Draft> Read(std::string_view id) const;
  std::string AssetsDir(std::string_view id) const;

  std::string dir_;
  std::function<Time()> now_;
  ClientMaker declared_client_;
  std::shared_ptr<engine::LocalSealer> sealer_ = engine::NewLocalSealer();
  std::mutex mu_;
};

}  // namespace quillmere::blueprint::studio
