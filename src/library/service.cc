// Who sees which library, the checks of a proposed folder, and the administrator's
// operations: creation, renaming, the two switches, deletion, adding and removing sources.
#include "base/strings.h"
#include "events/bus.h"
#include "library/library.h"
#include "storage/storage.h"

namespace quillmere::library {

namespace {

// The storage code and detail of a refused path; "invalid_path" and the error's text for
// any other refusal.
std::pair<std::string, std::string> PathRefusal(const quillmere::Error& err) {
  // A PathError carries its own code and detail, and both reach the administrator unchanged;
  // CheckRoot puts them into problem_code and problem.
  if (const storage::PathError* pe = As<storage::PathError>(err)) return {pe->Code(), pe->Detail()};
  return {"invalid_path", err.Message()};
}

// The problem of a probe's state; none for online.
std::pair<std::string, std::string> ProbeProblem(const storage::State& state) {
  // An empty code is how callers recognise a usable folder: Create and AddSource test
  // problem_code.empty().
  if (state == storage::kStateOnline) return {};
  if (state == storage::kStateUnavailable) {
    return {"unavailable", "the folder does not exist or is not reachable (is the disk or share mounted?)"};
  }
  if (state == storage::kStatePermissionDenied) {
    return {"permission_denied", "the server's account cannot read this folder (fix its permissions)"};
  }
  // The fallback for the states not named above, so a state added later is refused as an I/O error
  // until it gets a branch here.
  return {"io_error", "the folder answers with input/output errors"};
}

}  // namespace

// Options left unset get working defaults here, so the other methods can call now and probe
// without testing them first. A bus or a previews hook stays optional and is tested where it is
// used.
Service::Service(std::shared_ptr<Store> store, Options opts) : store_(std::move(store)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Now(); };
  if (!opts_.probe) opts_.probe = [](std::string_view folder) { return storage::Probe(folder); };
  // Zero and negative intervals both become five seconds.
  if (opts_.change_every <= Duration{0}) opts_.change_every = seconds(5);
  if (!opts_.after) opts_.after = [](Duration d, std::function<void()> f) { return AfterFunc(d, std::move(f)); };
  log_ = opts_.log.With(logging::String("component", "library"));
}

Service::~Service() { Close(); }

// The store keeps times as whole milliseconds. Cutting the clock to the same precision makes a
// value returned by Create equal to the one read back later: 10.1239 s becomes 10.123 s in both
// places.
Time Service::Clock() const { return TruncateToMillis(opts_.now()); }

// Who sees what.

bool Service::Visible(const identity::Principal& p, const id::ID& library) const {
  // The answer rests on the policy alone and says nothing about whether the library exists or is
  // private. An administrator gets true even for someone else's private library, which is why Get
  // still goes through OpenShared.
  if (p.IsAdmin() || p.policy.all_libraries) return true;
  for (const id::ID& l : p.policy.library_ids) {
    if (l == library) return true;
  }
  return false;
}

// Passes a library without an owner and the caller's own private one. Another account's private
// library gives the same not-found error as an id that does not exist, so the answer does not
// reveal it.
Status Service::ClosedTo(const Context& ctx, const identity::Principal& p, const id::ID& library) {
  std::optional<id::ID> owner = TRY(store_->OwnerOf(ctx, library));
  if (owner && *owner != p.account_id) return Fail(kErrNotFound);
  return Ok();
}

// The two steps refuse different things: ClosedTo stops other people's private libraries, and
// GetLibrary then refuses the caller's own private library and those received from linked servers.
Result<Library> Service::OpenShared(const Context& ctx, const identity::Principal& p, const id::ID& library) {
  TRY(ClosedTo(ctx, p, library));
  return store_->GetLibrary(ctx, library);
}

Result<std::vector<Library>> Service::List(const Context& ctx, const identity::Principal& p) {
  std::vector<Library> all = TRY(store_->ListLibraries(ctx));
  std::vector<Library> out;
  for (Library& l : all) {
    if (!Visible(p, l.id)) continue;
    // Sources hold folder paths on the server, so they are removed before the library reaches
    // anyone but an administrator. Get does the same.
    if (!p.IsAdmin()) l.sources.clear();
    out.push_back(std::move(l));
  }
  return out;
}

// Builds the list in three steps: the shared libraries the policy allows, the caller's private
// library, then those received over links. Any store failure ends the call, so a partial list is
// not mistaken for the full one.
Result<std::vector<id::ID>> Service::VisibleIDs(const Context& ctx, const identity::Principal& p) {
  std::vector<Library> shared = TRY(List(ctx, p));
  std::vector<id::ID> out;
  for (const Library& l : shared) out.push_back(l.id);
  Result<Library> own = store_->PrivateLibrary(ctx, p.account_id);
  if (own) out.push_back(own->id);
  else if (!IsCode(own.error(), "not_found")) return Fail(own.error());
  // A principal with a peer set stops here, so libraries received from one linked server are not
  // passed on to another.
  if (!p.peer.empty()) return out;
  std::vector<id::ID> received = TRY(store_->FederatedVisible(ctx, p.account_id));
  out.insert(out.end(), received.begin(), received.end());
  return out;
}

// An account without a private library gives a default Private and no error. The found flag is set
// only when the library also has a source, so test it before using source.
Result<Service::Private> Service::PrivateOf(const Context& ctx, const id::ID& account) {
  Result<Library> own = store_->PrivateLibrary(ctx, account);
  if (!own) {
    if (IsCode(own.error(), "not_found")) return Private{};
    return Fail(own.error());
  }
  Private out{.library = std::move(*own)};
  if (!out.library.sources.empty()) {
    out.source = out.library.sources.front();
    out.found = true;
  }
  return out;
}

Result<Library> Service::Get(const Context& ctx, const identity::Principal& p, const id::ID& library) {
  // Not-found instead of forbidden: the caller cannot tell a library closed to them from one that
  // does not exist.
  if (!Visible(p, library)) return Fail(kErrNotFound);
  Library l = TRY(OpenShared(ctx, p, library));
  if (!p.IsAdmin()) l.sources.clear();
  return l;
}

Result<bool> Service::Exist(const Context& ctx, const std::vector<id::ID>& ids) {
  int64_t n = TRY(store_->CountLibraries(ctx, ids));
  // Each id must add one to the count. With three ids and two stored libraries, 2 == 3 is false;
  // an empty list gives 0 == 0 and so true.
  return n == static_cast<int64_t>(ids.size());
}

// Folder checks.

Result<PathCheck> Service::CheckRoot(const Context& ctx, std::string_view path,
                                     const std::vector<std::string>& accepted) {
  // 1. The path rules, against the data folder and the private spaces' folder.
  Result<std::string> norm = storage::NormalizeRoot(path, opts_.data_dir);
  // Both calls start from the path as given, and the second runs only if the first accepted it.
  // The later result replaces the earlier one, so a path must pass both folders' rules.
  if (norm && !opts_.private_dir.empty()) norm = storage::NormalizeRoot(path, opts_.private_dir);
  if (!norm) {
    auto [code, detail] = PathRefusal(norm.error());
    // A refused folder is a normal result with problem_code set, and keeps the path as typed. An
    // error from CheckRoot means the store could not be read.
    return PathCheck{.path = std::string(path), .problem = detail, .problem_code = code};
  }
  PathCheck out{.path = *norm};
  // 2. Existing sources of every library (received ones have none here).
  std::vector<Source> sources = TRY(store_->AllSources(ctx));
  for (const Source& s : sources) {
    if (storage::Overlaps(out.path, s.root)) {
      out.problem_code = "overlaps_source";
      out.problem = "this folder overlaps a source already used by a library";
      return out;
    }
  }
  // 3. Earlier folders of the same request.
  for (const std::string& a : accepted) {
    if (storage::Overlaps(out.path, a)) {
      out.problem_code = "overlaps_request";
      out.problem = "two folders of this request overlap";
      return out;
    }
  }
  // 4. The folder itself.
  out.check = opts_.probe(out.path);
  std::tie(out.problem_code, out.problem) = ProbeProblem(out.check.state);
  return out;
}

Source Service::SourceFromCheck(Time at, const id::ID& library, const PathCheck& check) const {
  Source s{.id = id::New(),
           .library_id = library,
           .root = check.path,
           .state = check.check.state,
           .state_since = at,
           .filesystem = DescribeFS(check.check)};
  // A source that is not online keeps last_seen_online empty, meaning it has not been seen yet.
  if (s.state == storage::kStateOnline) s.last_seen_online = at;
  return s;
}

// A dry run of the check that AddSource makes: nothing is stored, and there are no earlier folders
// to compare with.
Result<PathCheck> Service::TestPath(const Context& ctx, const identity::Principal& p, std::string_view path) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  return CheckRoot(ctx, path, {});
}

// Administration.

Result<Library> Service::Create(const Context& ctx, const identity::Principal& p, std::string_view name,
                                std::string_view kind, const std::vector<std::string>& paths) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  // 1 to 3.
  std::string trimmed(strings::TrimSpace(name));
  // The name is checked and stored in its trimmed form, so surrounding spaces count neither
  // towards the rules nor towards uniqueness.
  TRY(CheckName(trimmed));
  if (!ValidKind(kind)) return Fail(Invalid("kind", "expected movies, series, music or personal"));
  if (paths.empty() || paths.size() > 32) return Fail(Invalid("paths", "1 to 32 folders"));
  // 4.
  Time now = Clock();
  // The id is made before anything is stored because each source built below has to carry it.
  Library l{.id = id::New(), .name = trimmed, .kind = std::string(kind), .created_at = now};
  // 5. Every folder, each against the ones before it.
  std::vector<std::string> accepted;
  for (const std::string& path : paths) {
    PathCheck check = TRY(CheckRoot(ctx, path, accepted));
    if (!check.problem_code.empty()) return Fail(Invalid("paths", path + ": " + check.problem));
    // The normalized path goes into the list, so the third folder is compared with the first two
    // in the same form CheckRoot uses for its own.
    accepted.push_back(check.path);
    l.sources.push_back(SourceFromCheck(now, l.id, check));
  }
  // 6. The library and its sources together, or nothing.
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.CreateLibrary(ctx, l));
    for (const Source& s : l.sources) TRY(tx.CreateSource(ctx, s, now));
    return Ok();
  }));
  // 7.
  Publish(ctx, l);
  // Scans are requested after the transaction has succeeded, so none starts for a library that was
  // rolled back.
  for (const Source& s : l.sources) RequestOneScan(ctx, true, false, s);
  return l;
}

Result<Library> Service::Reread(const Context& ctx, const id::ID& library) {
  Library l = TRY(store_->GetLibrary(ctx, library));
  Publish(ctx, l);
  return l;
}

// The changes below first read the shared library (OpenShared): a private library, even the
// caller's own, or one received from a linked server is refused before anything is stored.

Result<Library> Service::Rename(const Context& ctx, const identity::Principal& p, const id::ID& library,
                                std::string_view name) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  TRY(OpenShared(ctx, p, library));
  std::string trimmed(strings::TrimSpace(name));
  TRY(CheckName(trimmed));
  // The update reports false when no row changed, for instance because the library was deleted
  // after OpenShared read it.
  if (!TRY(store_->RenameLibrary(ctx, library, trimmed, Clock()))) return Fail(kErrNotFound);
  return Reread(ctx, library);
}

Result<Library> Service::SetAcceptsDownloads(const Context& ctx, const identity::Principal& p,
                                             const id::ID& library, bool on) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  TRY(OpenShared(ctx, p, library));
  if (!TRY(store_->SetAcceptsDownloads(ctx, library, on, Clock()))) return Fail(kErrNotFound);
  return Reread(ctx, library);
}

Result<Library> Service::SetPreviewsEnabled(const Context& ctx, const identity::Principal& p,
                                            const id::ID& library, bool on) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  TRY(OpenShared(ctx, p, library));
  if (!TRY(store_->SetPreviewsEnabled(ctx, library, on, Clock()))) return Fail(kErrNotFound);
  Library l = TRY(store_->GetLibrary(ctx, library));
  // Switching on asks for previews of this library's online sources; switching off asks for
  // nothing. The switch is already stored at this point.
  if (on && opts_.previews) {
    std::vector<Source> sources = TRY(store_->AllSources(ctx));
    for (const Source& s : sources) {
      if (s.library_id == library && s.state == storage::kStateOnline) TRY(opts_.previews(ctx, s));
    }
  }
  Publish(ctx, l);
  return l;
}

Status Service::Delete(const Context& ctx, const identity::Principal& p, const id::ID& library,
                       std::string_view confirmation) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  TRY(OpenShared(ctx, p, library));
  const std::string public_id = id::Encode(kLibraryPrefix, library);
  // The caller must repeat the library's public id, in its encoded form with the prefix, before
  // anything is deleted.
  if (confirmation != public_id) return Fail(kErrConfirmationRequired);
  if (!TRY(store_->DeleteLibrary(ctx, library))) return Fail(kErrNotFound);
  log_.Info(ctx, "library deleted", logging::String("library_id", public_id),
            logging::String("by", id::Encode("acc", p.account_id)));
  if (opts_.bus) {
    // The event goes to administrators only and carries just the id, since the library can no
    // longer be read.
    opts_.bus->Publish("libraries", "deleted", nlohmann::json{{"id", public_id}}, events::Audience{.admins = true});
  }
  CatalogChanged(library);
  return Ok();
}

Result<Source> Service::AddSource(const Context& ctx, const identity::Principal& p, const id::ID& library,
                                  std::string_view path) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  TRY(OpenShared(ctx, p, library));
  PathCheck check = TRY(CheckRoot(ctx, path, {}));
  // Here a problem found by CheckRoot becomes an error on the path field, so a source is stored
  // only when its folder was online at the check.
  if (!check.problem_code.empty()) return Fail(Invalid("path", check.problem));
  Time now = Clock();
  Source s = SourceFromCheck(now, library, check);
  TRY(store_->CreateSource(ctx, s, now));
  RequestOneScan(ctx, true, false, s);
  (void)Reread(ctx, library);
  return s;
}

Status Service::RemoveSource(const Context& ctx, const identity::Principal& p, const id::ID& library,
                             const id::ID& source, std::string_view confirmation) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  // ClosedTo lets the caller's own private library through; GetLibrary inside the transaction is
  // what refuses it, and received libraries too.
  TRY(ClosedTo(ctx, p, library));
  if (confirmation != id::Encode(kSourcePrefix, source)) return Fail(kErrConfirmationRequired);
  // The count and the deletion in one transaction: two removals never leave none.
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    Library l = TRY(tx.GetLibrary(ctx, library));
    // With two sources, the first removal leaves one; a second removal then reads a size of 1 and
    // is refused.
    if (l.sources.size() < 2) return Fail(kErrLastSource);
    // The library id goes along with the source id, so a source of another library is reported as
    // not found.
    if (!TRY(tx.DeleteSource(ctx, library, source))) return Fail(kErrNotFound);
    return Ok();
  }));
  (void)Reread(ctx, library);
  CatalogChanged(library);
  return Ok();
}

}  // namespace quillmere::library
