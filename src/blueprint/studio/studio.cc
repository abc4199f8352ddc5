/*
 * Keeps module drafts and their images as files under one folder, checking ids, names, sizes and
 * counts before anything is written. Put compacts and stamps a draft, Get and List parse it back
 * through Read, and Delete takes it away with its image and trial folders. Ids and image names
 * become parts of paths, so the methods that open, write or remove files match them against a
 * strict pattern first. The mutex mu_ covers the draft operations and the write in PutAsset; it is
 * not recursive, so Read leaves locking to its callers and PutAsset calls Get before it locks.
 */
#include "blueprint/studio/studio.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/jsoncursor.h"
#include "base/path.h"
#include "blueprint/graph.h"
#include "storage/root.h"

namespace quillmere::blueprint::studio {

const Error kErrNoSuchDraft = Error::Fixed("studio: no such draft");
const Error kErrNoSuchImage = Error::Fixed("studio: no such image");

namespace {

namespace fs = std::filesystem;

Error Coded(std::string code, int status, std::string msg) {
  return NewCodedError("studio.Error", std::move(code), status, std::move(msg));
}

Error BadID() { return Coded("blueprint_invalid", 422, "a module made here has an id starting with x., in lower case"); }

// The whole of a small file; none when it is missing.
Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::PathErrno("open", path, errno));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail(Error::PathErrno("read", path, EIO));
  return std::optional<std::string>(s.str());
}

// Entries of a folder; none when it is missing.
Result<std::vector<fs::directory_entry>> Entries(const std::string& dir) {
  // The error_code overload keeps a missing folder from throwing. Before the first save there is
  // no folder, and the limits in Put and PutAsset then count zero entries.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::directory_entry>{};
    return Fail(Error::PathErrno("open", dir, ec.value()));
  }
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::PathErrno("readdir", dir, ec.value()));
    out.push_back(*it);
  }
  return out;
}

// A JSON text no deeper than the graph reader's bound, written compact; none when it is not
// exactly one such value.
std::optional<std::string> Compact(std::string_view raw) {
  // The depth is checked on the raw text, before a value is built from it.
  if (!OneValueProblem(raw, "not JSON", kMaxDepth).empty()) return std::nullopt;
  try {
    // Parsing can still refuse what the first check lets through, such as a number too large for a
    // double; hence the catch. Object keys come out sorted, not in the order they were written,
    // and bytes that are not UTF-8 are replaced instead of throwing.
    return nlohmann::json::parse(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool IsImageType(std::string_view type) { return type == "image/png" || type == "image/jpeg" || type == "image/webp"; }

}  // namespace

nlohmann::ordered_json Draft::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  // An empty text goes out as null. Parsing into ordered_json keeps the keys in the order of the
  // stored text, and the last argument turns exceptions off.
  j["manifest"] = nlohmann::ordered_json::parse(manifest.empty() ? "null" : manifest, nullptr, false);
  j["graph"] = nlohmann::ordered_json::parse(graph.empty() ? "null" : graph, nullptr, false);
  j["updated_at"] = FormatRFC3339(updated_at);
  return j;
}

nlohmann::ordered_json Summary::ToJSON() const {
  return nlohmann::ordered_json{{"id", id}, {"name", name}, {"updated_at", FormatRFC3339(updated_at)}};
}

bool IsDraftID(std::string_view id) {
  // No slash can match and no two dots can stand together, so an id cannot climb out of its
  // folder: "x.notes.v2" passes, "x..a" and "X.notes" do not. Length is not bounded here; Put adds
  // that limit.
  static const RE2 kID(R"(^x\.[a-z0-9_]+(\.[a-z0-9_]+)*$)");
  return RE2::FullMatch(id, kID);
}

bool IsImageName(std::string_view name) {
  // The only dot is the one before the extension, and the part in front of it has 1 to 64
  // characters, the first a letter or digit: "logo-2.png" passes, ".png" and "a.b.png" do not.
  static const RE2 kName(R"(^[a-z0-9][a-z0-9_-]{0,63}\.(png|jpg|jpeg|webp)$)");
  return RE2::FullMatch(name, kName);
}

Studio::Studio(std::string dir, std::function<Time()> now) : Studio(std::move(dir), Options{.now = std::move(now)}) {}

Studio::Studio(std::string dir, Options o)
    : dir_(std::move(dir)), now_(std::move(o.now)), declared_client_(std::move(o.declared_client)) {
  // Both functions are called later without a test for empty, so the defaults are filled in here.
  if (!now_) now_ = [] { return Now(); };
  if (!declared_client_) declared_client_ = outbound::New;
}

// The id is joined as it stands, so it has to pass IsDraftID before the path is used.
std::string Studio::FilesDir(std::string_view id) const { return path::JoinPath(dir_, "files", std::string(id)); }
std::string Studio::TrialsDir(std::string_view id) const { return path::JoinPath(dir_, "trials", std::string(id)); }
std::string Studio::AssetsDir(std::string_view id) const { return path::JoinPath(FilesDir(id), "assets"); }

Result<Draft> Studio::Read(std::string_view id) const {
  const std::string file = path::JoinPath(dir_, "drafts", std::string(id) + ".json");
  // The caller holds mu_ and has checked the id, which goes straight into the file name.
  std::optional<std::string> bytes = TRY(ReadWhole(file));
  if (!bytes) return Fail(kErrNoSuchDraft);
  if (!OneValueProblem(*bytes, "not JSON", kMaxDepth).empty()) return Fail(Error::New("studio: a draft that is not JSON"));
  nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return Fail(Error::New("studio: a draft that is not a JSON object"));
  Draft d;
  // The id comes from the file name; an "id" key inside the file is ignored like other unknown
  // keys.
  d.id = std::string(id);
  for (auto& [key, value] : j.items()) {
    // The case numbers are positions in the list of names. A key that is absent leaves its field
    // empty, or the time at its default.
    switch (MatchKey(key, {"manifest", "graph", "updated_at"})) {
      case 0: d.manifest = value.dump(); break;
      case 1: d.graph = value.dump(); break;
      case 2: {
        if (!value.is_string()) return Fail(Error::New("studio: updated_at is not a time"));
        d.updated_at = TRY(ParseRFC3339(value.get<std::string>()));
        break;
      }
      default: break;  // unknown keys are ignored
    }
  }
  return d;
}

Result<Draft> Studio::Get(std::string_view id) {
  if (!IsDraftID(id)) return Fail(kErrNoSuchDraft);
  std::lock_guard lock(mu_);
  return Read(id);
}

Result<std::vector<Summary>> Studio::List() {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  for (const fs::directory_entry& e : TRY(Entries(path::JoinPath(dir_, "drafts")))) {
    const std::string name = e.path().filename().string();
    // Six is ".json" plus at least one character of id. Files with other names, or whose stem is
    // not a draft id, are passed over without an error.
    if (name.size() < 6 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!IsDraftID(id)) continue;
    Result<Draft> d = Read(id);
    if (!d) continue;  // a draft that cannot be read is left out
    Summary s{.id = id, .name = "", .updated_at = d->updated_at};
    // A manifest that is not an object, or whose name is not a string, still gives a line in the
    // list, with an empty name.
    nlohmann::json manifest = nlohmann::json::parse(d->manifest, nullptr, false);
    if (manifest.is_object()) {
      auto it = manifest.find("name");
      if (it != manifest.end() && it->is_string()) s.name = it->get<std::string>();
    }
    out.push_back(std::move(s));
  }
  std::ranges::sort(out, [](const Summary& a, const Summary& b) { return a.updated_at > b.updated_at; });
  return out;
}

Result<Draft> Studio::Put(Draft d) {
  if (!IsDraftID(d.id) || d.id.size() > kMaxIDBytes) return Fail(BadID());
  // Both texts are compacted before the size is measured, so spaces and line breaks do not count
  // against the limit.
  std::optional<std::string> manifest = Compact(d.manifest);
  std::optional<std::string> graph = Compact(d.graph);
  if (!manifest || !graph) return Fail(Coded("blueprint_invalid", 422, "the manifest and the graph are JSON"));
  d.manifest = std::move(*manifest);
  d.graph = std::move(*graph);
  d.updated_at = now_();
  // The manifest and graph are already valid JSON and are joined in as they are; the id and the
  // time go through the JSON writer to be quoted.
  const std::string bytes = R"({"id":)" + nlohmann::json(d.id).dump() + R"(,"manifest":)" + d.manifest +
                            R"(,"graph":)" + d.graph + R"(,"updated_at":)" +
                            nlohmann::json(FormatRFC3339(d.updated_at)).dump() + "}";
  // The limit applies to the whole file, wrapper included, not to the manifest or graph alone.
  if (bytes.size() > kMaxDraftBytes) return Fail(Coded("too_large", 413, Sprintf("a draft of %d bytes at most", kMaxDraftBytes)));

  std::lock_guard lock(mu_);
  const std::string drafts = path::JoinPath(dir_, "drafts");
  const std::string file = path::JoinPath(drafts, d.id + ".json");
  struct stat st;
  // Only a new id is held to the count: with 200 entries in the folder a 201st draft is refused,
  // while saving over an existing one still works. The lock spans the count and the write, so two
  // new drafts cannot both take the last place.
  if (::stat(file.c_str(), &st) != 0) {
    if (TRY(Entries(drafts)).size() >= static_cast<size_t>(kMaxDrafts))
      return Fail(Coded("too_many", 409, Sprintf("%d drafts at most", kMaxDrafts)));
  }
  TRY(MkdirAll(drafts, 0700));
  TRY(WriteFileAtomic(file, bytes, 0600));
  return d;
}

Status Studio::Delete(std::string_view id) {
  if (!IsDraftID(id)) return Fail(kErrNoSuchDraft);
  std::lock_guard lock(mu_);
  const std::string file = path::JoinPath(dir_, "drafts", std::string(id) + ".json");
  // Removing the draft file comes first because it tells whether the draft exists; for an unknown
  // id neither folder below is touched.
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return Fail(kErrNoSuchDraft);
    return Fail(Error::PathErrno("remove", file, errno));
  }
  for (const std::string& dir : {FilesDir(id), TrialsDir(id)}) {
    std::error_code ec;
    // A folder that was never made is not an error for remove_all, so a draft without images or
    // trials deletes normally.
    fs::remove_all(dir, ec);
    if (ec) return Fail(Error::PathErrno("remove", dir, ec.value()));
  }
  return Ok();
}

Result<std::vector<Asset>> Studio::Assets(std::string_view id) {
  if (!IsDraftID(id)) return Fail(kErrNoSuchDraft);
  std::vector<Asset> out;
  for (const fs::directory_entry& e : TRY(Entries(AssetsDir(id)))) {
    std::error_code ec;
    const std::string name = e.path().filename().string();
    // The regular-file test follows links, so links need a test of their own to be left out.
    if (!e.is_regular_file(ec) || e.is_symlink(ec) || !IsImageName(name)) continue;
    out.push_back(Asset{name, static_cast<int64_t>(e.file_size(ec))});
  }
  std::ranges::sort(out, {}, &Asset::name);
  return out;
}

Status Studio::PutAsset(std::string_view id, std::string_view name,
                        const std::function<Result<std::string>(size_t max)>& read) {
  if (!IsDraftID(id)) return Fail(kErrNoSuchDraft);
  if (!IsImageName(name))
    return Fail(Coded("blueprint_invalid", 422, "an image is named in lower case and ends in .png, .jpg or .webp"));
  // Images are stored only for a draft that exists and can be read. Get takes and releases mu_
  // itself, so this must come before the lock below.
  TRY(Get(id));
  // One byte more than the limit is asked for, so that 524289 bytes received means too large while
  // exactly 524288 is accepted.
  std::string bytes = TRY(read(kMaxImageBytes + 1));
  if (bytes.size() > kMaxImageBytes)
    return Fail(Coded("too_large", 413, Sprintf("an image of %d bytes at most", kMaxImageBytes)));
  // The bytes decide, not the extension. GetAsset sniffs the type again in the same way, so the
  // name does not set the type it returns.
  if (!IsImageType(http::DetectContentType(bytes)))
    return Fail(Coded("blueprint_invalid", 422, "only PNG, JPEG and WebP images, by their content"));

  std::lock_guard lock(mu_);
  const std::string dir = AssetsDir(id);
  const std::string file = path::JoinPath(dir, std::string(name));
  struct stat st;
  // As with drafts, replacing an existing image skips the count. Using lstat makes a link under
  // this name count as existing even when its target is gone.
  if (::lstat(file.c_str(), &st) != 0) {
    if (TRY(Entries(dir)).size() >= static_cast<size_t>(kMaxImages))
      return Fail(Coded("too_many", 409, Sprintf("%d images at most", kMaxImages)));
  }
  TRY(MkdirAll(dir, 0700));
  return WriteFileAtomic(file, bytes, 0600);
}

Result<std::pair<std::string, std::string>> Studio::GetAsset(std::string_view id, std::string_view name) {
  if (!IsDraftID(id) || !IsImageName(name)) return Fail(kErrNoSuchImage);
  // Opened inside the folder: no name and no link leads out of it.
  Result<storage::Root> root = storage::OpenRoot(AssetsDir(id));
  if (!root) return Fail(kErrNoSuchImage);
  Result<storage::File> f = root->Open(name);
  if (!f) {
    (void)root->Close();
    return Fail(kErrNoSuchImage);
  }
  // The spare byte shows a file over the limit without reading the rest of it.
  std::string bytes(kMaxImageBytes + 1, '\0');
  size_t got = 0;
  // One read may return less than was asked for, so reading goes on until the end of the file or a
  // full buffer.
  while (got < bytes.size()) {
    Result<size_t> n = f->Read(bytes.data() + got, bytes.size() - got);
    if (!n) {
      (void)root->Close();
      return Fail(kErrNoSuchImage);
    }
    if (*n == 0) break;
    got += *n;
  }
  (void)root->Close();
  // Like the other failures here, a file over the limit is answered as an unknown image.
  if (got > kMaxImageBytes) return Fail(kErrNoSuchImage);
  bytes.resize(got);
  std::string type = http::DetectContentType(bytes);
  return std::pair{std::move(bytes), std::move(type)};
}

Status Studio::DeleteAsset(std::string_view id, std::string_view name) {
  if (!IsDraftID(id) || !IsImageName(name)) return Fail(kErrNoSuchImage);
  const std::string file = path::JoinPath(AssetsDir(id), std::string(name));
  // This removes the name itself; if it is a link, its target stays.
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return Fail(kErrNoSuchImage);
    return Fail(Error::PathErrno("remove", file, errno));
  }
  return Ok();
}

}  // namespace quillmere::blueprint::studio
