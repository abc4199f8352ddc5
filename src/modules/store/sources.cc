// Sources and their offers: reading a repository's signed documents under the
// anti-rollback memory, what each release may do beyond the installed version, the
// administrator's overview and the stop of modules whose signing key was revoked.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "modules/sandbox/landlock.h"
#include "modules/store/internal.h"

namespace quillmere::modules::store {

using nlohmann::ordered_json;

namespace {

using namespace std::chrono_literals;

// Bounds one whole document, since Fetch sets it once around both opening the URL and reading the
// body, not around each read.
constexpr Duration kFetchLimit = 60s;
constexpr size_t kReadChunk = 65536;

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Sequence memory is kept per source and module, so the same id offered by two sources has two
// separate floors.
std::string SeqKey(std::string_view source, std::string_view id) { return std::string(source) + "/" + std::string(id); }

}  // namespace

// Host is left out for raw access, which names none; "why" is written even when empty.
ordered_json UseView::ToJSON() const {
  ordered_json j = ordered_json::object();
  if (!host.empty()) j["host"] = host;
  if (raw) j["raw"] = true;
  j["why"] = why;
  if (!receives.empty()) j["receives"] = receives;
  return j;
}

ordered_json Offer::ToJSON() const {
  ordered_json j = {{"source", source},   {"source_name", source_name}, {"official", official},
                    {"id", id},           {"name", name},               {"description", description},
                    {"category", category}, {"version", version},       {"sequence", sequence},
                    {"size", size}};
  ordered_json net = ordered_json::array();
  for (const UseView& u : network) net.push_back(u.ToJSON());
  j["network"] = std::move(net);
  j["storage"] = storage;
  // Zero stands for no timer, so the field is left out instead of being shown as an interval of 0.
  if (timer_min != 0) j["timer_min"] = timer_min;
  if (!roles.empty()) j["roles"] = roles;
  ordered_json sf = ordered_json::array();
  for (const SurfaceUse& s : surfaces) sf.push_back({{"name", s.name}, {"placement", s.placement}, {"audience", s.audience}});
  j["surfaces"] = std::move(sf);
  j["capabilities_digest"] = capabilities_digest;
  j["added_capabilities"] = added_capabilities;
  if (!installed_version.empty()) j["installed_version"] = installed_version;
  j["update"] = update;
  if (!token.empty()) j["token"] = token;
  return j;
}

// The official source carries no key text from SourceList, so its public_key is missing here;
// error appears only after a failed read.
ordered_json SourceView::ToJSON() const {
  ordered_json j = {{"id", id}, {"name", name}, {"url", url}};
  if (!public_key.empty()) j["public_key"] = public_key;
  j["official"] = official;
  if (!error.empty()) j["error"] = error;
  return j;
}

ordered_json Overview::ToJSON() const {
  ordered_json conf = {{"files", confinement.files}};
  if (!confinement.reason.empty()) conf["reason"] = confinement.reason;
  ordered_json src = ordered_json::array(), off = ordered_json::array();
  for (const SourceView& s : sources) src.push_back(s.ToJSON());
  for (const Offer& o : offers) off.push_back(o.ToJSON());
  // checked_at is null until a Check has run to its end.
  return {{"confinement", std::move(conf)},
          {"sources", std::move(src)},
          {"offers", std::move(off)},
          {"checked_at", checked_at ? ordered_json(FormatRFC3339(*checked_at)) : ordered_json(nullptr)}};
}

// Flattens the four kinds of network access into one list. The configured and public kinds have no
// fixed host, so a reserved constant takes its place, while raw access is marked by its flag
// alone.
std::vector<UseView> Uses(const external::Definition& def) {
  std::vector<UseView> out;
  const external::Capabilities& c = def.capabilities;
  for (const Use& u : c.network_hosts) out.push_back({.host = u.host, .why = u.why, .receives = u.receives});
  if (c.network_raw) out.push_back({.raw = true, .why = c.network_raw->why});
  if (c.network_configured)
    out.push_back({.host = std::string(external::kConfiguredHost), .why = c.network_configured->why,
                   .receives = c.network_configured->receives});
  if (c.network_public)
    out.push_back({.host = std::string(external::kPublicHost), .why = c.network_public->why,
                   .receives = c.network_public->receives});
  return out;
}

// Lists only what the new definition gains over the old one. Dropped capabilities and reworded
// reasons are not reported, so an empty result means no gain among the things compared here, not
// that the definitions are equal.
std::vector<std::string> AddedCapabilities(const external::Definition& o, const external::Definition& n) {
  std::vector<std::string> out;
  const external::Capabilities &oc = o.capabilities, &nc = n.capabilities;
  auto old_host = [&](const std::string& host) -> const Use* {
    for (const Use& u : oc.network_hosts) {
      if (u.host == host) return &u;
    }
    return nullptr;
  };
  // A new host is reported by name alone. What it receives is itemised further down only for hosts
  // both definitions have, so one addition does not show up twice.
  for (const Use& u : nc.network_hosts) {
    if (!old_host(u.host)) out.push_back(u.host);
  }
  if (nc.network_raw && !oc.network_raw) out.push_back("network.raw");
  // Pointing at a different setting counts as a new capability even if the old version had
  // configured access, because the destination then comes from elsewhere.
  if (nc.network_configured && (!oc.network_configured || oc.network_configured->setting != nc.network_configured->setting))
    out.push_back("network.configured");
  for (const Use& u : nc.network_hosts) {
    const Use* was = old_host(u.host);
    if (!was) continue;
    for (const std::string& r : u.receives) {
      if (!Has(was->receives, r)) out.push_back(u.host + " ← " + r);
    }
  }
  // Receives can be compared only while both versions use the same setting; otherwise the whole
  // capability was already reported above.
  if (nc.network_configured && oc.network_configured && oc.network_configured->setting == nc.network_configured->setting) {
    for (const std::string& r : nc.network_configured->receives) {
      if (!Has(oc.network_configured->receives, r)) out.push_back("network.configured ← " + r);
    }
  }
  for (const std::string& role : n.roles) {
    if (!Has(o.roles, role)) out.push_back("role:" + role);
  }
  if (nc.network_public && !oc.network_public) out.push_back("network.public");
  if (nc.network_public && oc.network_public) {
    for (const std::string& r : nc.network_public->receives) {
      if (!Has(oc.network_public->receives, r)) out.push_back("network.public ← " + r);
    }
  }
  for (const external::SurfaceDef& s : n.surfaces) {
    auto was = std::find_if(o.surfaces.begin(), o.surfaces.end(), [&](const auto& x) { return x.name == s.name; });
    if (was == o.surfaces.end()) {
      out.push_back("surface:" + s.name);
    } else if (was->placement != s.placement || was->audience != s.audience) {
      out.push_back("surface:" + s.name + " ← " + s.placement + "/" + s.audience);
    }
  }
  if (nc.storage && !oc.storage) out.push_back("storage");
  // A shorter interval means running more often, so it counts as a gain: going from 60 to 30 is
  // reported, from 30 to 60 is not. An old value of 0 had no timer, so any positive new one is
  // reported.
  if (nc.timer_min > 0 && (oc.timer_min == 0 || oc.timer_min > nc.timer_min)) out.push_back("timer");
  return out;
}

// Keeps the two id spaces apart in both directions: "x.demo" from the official source is refused,
// and so is "demo" from any other source. A module from elsewhere therefore can't take an official
// module's id.
Status CheckID(std::string_view id, std::string_view source) {
  bool outside = id.starts_with("x.");
  if (outside == (source != kSourceOfficial)) return Ok();
  return Fail(Refused(Sprintf("only a module from outside the official repository has an id starting with %q", "x.")));
}

// Id and version are stated both in the release and in the definition inside it, and they must
// match, because later steps use either copy.
Status CheckRelease(const repo::Release& rel, std::string_view source, const external::Definition& def) {
  if (rel.id != def.id || rel.version != def.version) return Fail(Refused("the release and its manifest disagree"));
  return CheckID(rel.id, source);
}

// The official source comes first, and only when both its URL and key are set. Reads st_, so
// callers hold mu_.
std::vector<SourceInfo> Store::SourceList() const {
  std::vector<SourceInfo> out;
  if (!o_.official_url.empty() && o_.official_key)
    out.push_back({.id = std::string(kSourceOfficial), .name = "Quillmere", .url = o_.official_url, .anchor = *o_.official_key});
  if (st_.sources) {
    for (const Source& s : *st_.sources) {
      Result<repo::PublicKey> k = repo::ParseKey(s.public_key);
      // A source whose stored key does not parse is skipped, so it is neither read nor shown in
      // the overview.
      if (!k) continue;
      out.push_back({.id = s.id, .name = s.name, .url = s.url, .key = s.public_key, .anchor = *k});
    }
  }
  return out;
}

// On success the body is still open and the caller must close it; for any status other than 200 it
// is closed here.
Result<outbound::StreamResponse> Store::OpenURL(const Context& ctx, const std::string& url) const {
  outbound::Request req;
  req.url = url;
  outbound::StreamResponse r = TRY(client_->Do(ctx, std::move(req)));
  if (r.status != 200) {
    if (r.body) r.body->Close();
    return Fail(Errorf("%s: status %d", url, r.status));
  }
  return r;
}

// Reads until a chunk of length 0 and closes the body on each way out of the loop.
Result<std::string> Store::Fetch(const Context& ctx, const std::string& url, size_t limit) const {
  auto [c, cancel] = WithTimeout(ctx, kFetchLimit);
  outbound::StreamResponse r = TRY(OpenURL(c, url));
  std::string out;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    Result<size_t> n = r.body->Read(buf);
    if (!n) {
      r.body->Close();
      return Fail(Errorf("%s: %w", url, n.error()));
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
    // Tested after the append, so memory can exceed the limit by at most one chunk of 65536 bytes.
    // A document of exactly the limit is accepted.
    if (out.size() > limit) {
      r.body->Close();
      return Fail(Errorf("%s: too large", url));
    }
  }
  r.body->Close();
  return out;
}

// Needs mu_ held and changes memory only; ReadSource saves the state afterwards.
void Store::RememberRoot(const std::string& source, const repo::Root& root, const std::string& doc) {
  // Equal versions pass too, so the stored document is refreshed. A source not seen before starts
  // at version 0.
  if (root.version >= st_.root_versions[source]) {
    st_.root_versions[source] = root.version;
    st_.roots[source] = doc;
  }
  // Revoked ids are only ever added here. A later root that no longer lists an id does not bring
  // that key back.
  std::vector<std::string>& revoked = st_.revoked[source];
  for (const std::string& id : root.RevokedIDs()) {
    if (!Has(revoked, id)) revoked.push_back(id);
  }
}

// Returns the lowest sequence still acceptable for a module, 0 when nothing is remembered. Needs
// mu_ held.
uint64_t Store::SeqFloor(const std::string& source, const std::string& id) const {
  const std::string k = SeqKey(source, id);
  auto revoked = st_.revoked.find(source);
  auto key = st_.sequence_keys.find(k);
  // A revoked key must not leave a floor that blocks its successor. If revoked key A reached
  // sequence 900 and key B reached 12, the floor drops to 12, the highest value under a key that
  // is not revoked; with no such key it is 0.
  if (revoked != st_.revoked.end() && key != st_.sequence_keys.end() && Has(revoked->second, key->second)) {
    uint64_t floor = 0;
    if (auto by = st_.sequences_by_key.find(k); by != st_.sequences_by_key.end()) {
      for (const auto& [kid, seq] : by->second) {
        if (!Has(revoked->second, kid)) floor = std::max(floor, seq);
      }
    }
    return floor;
  }
  auto it = st_.sequences.find(k);
  return it == st_.sequences.end() ? 0 : it->second;
}

// Records an accepted sequence, both per signing key and as the module's overall value. Needs mu_
// held, and expects a sequence at or above the floor, which MakeOfferItem has tested for the items
// ReadSource passes.
void Store::RaiseSeq(const std::string& source, const std::string& id, uint64_t seq, const std::string& release) {
  const std::string k = SeqKey(source, id);
  const std::string key = EnvelopeKeyID(release);
  if (!key.empty()) {
    uint64_t& v = st_.sequences_by_key[k][key];
    v = std::max(v, seq);
  }
  auto sk = st_.sequence_keys.find(k);
  // The per-key value is stored first, so SeqFloor already counts it when the recorded key is
  // revoked; the record then stays and the floor keeps coming from the per-key values. A record
  // without a key id is rewritten even at an equal sequence, so that it gains one.
  if (SeqFloor(source, id) >= seq && sk != st_.sequence_keys.end() && !sk->second.empty()) return;
  st_.sequences[k] = seq;
  st_.sequence_keys[k] = key;
}

// Turns one release document into an offer, or says why it can't be one. It takes mu_ itself for a
// short look at the memory, so ReadSource calls it unlocked.
Result<OfferItem> Store::MakeOfferItem(const repo::Root& root, const std::string& root_doc, const std::string& release,
                                       const SourceInfo& src) {
  repo::Release rel = TRY(root.OpenRelease(release));
  external::Definition def = TRY(external::ParseDefinitionBytes(rel.definition));
  TRY(CheckRelease(rel, src.id, def));
  auto art = rel.platforms.find(o_.platform);
  if (art == rel.platforms.end()) return Fail(Errorf("%s: %w", rel.id, kErrNoPlatform));
  uint64_t floor = 0;
  bool revoked = false;
  {
    std::lock_guard l(mu_);
    floor = SeqFloor(src.id, rel.id);
    auto r = st_.revoked.find(src.id);
    // Checked against all revocations remembered for the source, not just those in the root at
    // hand.
    revoked = r != st_.revoked.end() && Has(r->second, EnvelopeKeyID(release));
  }
  if (revoked) return Fail(Errorf("%s: %w", rel.id, repo::kErrRevokedKey));
  // Equality passes, because reading an unchanged index again meets the floor its own releases
  // raised: with a floor of 7, sequence 7 is kept and 6 is refused.
  if (rel.sequence < floor) return Fail(Errorf("%s: %w", rel.id, repo::kErrOlder));
  return OfferItem{.def = std::move(def),
                   .seq = rel.sequence,
                   .size = art->second.size,
                   .sha = art->second.sha256,
                   .tree = art->second.tree,
                   .release_doc = release,
                   .root_doc = root_doc};
}

// Goes root, then index, then releases, as each step is opened with what the one before gave. mu_
// is taken only around the state, never during a fetch.
Result<std::vector<OfferItem>> Store::ReadSource(const Context& ctx, const SourceInfo& src) {
  std::string root_doc = TRY(Fetch(ctx, src.url + "/root.json", repo::kMaxRoot));
  uint64_t seen = 0;
  {
    std::lock_guard l(mu_);
    seen = st_.root_versions[src.id];
  }
  repo::Root root = TRY(repo::OpenRoot(root_doc, src.anchor, seen));
  uint64_t floor = 0;
  {
    std::lock_guard l(mu_);
    // Saved before the index is fetched, so a new revocation is kept even if the index then fails
    // to load or open.
    RememberRoot(src.id, root, root_doc);
    TRY(SaveState());
    floor = st_.indexes[src.id];
    const std::string& key = st_.index_keys[src.id];
    // If the root no longer lets the last index's key sign, its version says nothing about the new
    // signer's numbering. After version 40 from a dropped key, a new key may start again at 1.
    if (!key.empty() && !root.SignsIndex(key)) floor = 0;
  }
  std::string index_doc = TRY(Fetch(ctx, src.url + "/index.json", repo::kMaxIndex));
  repo::Index index = TRY(root.OpenIndex(index_doc, floor, o_.now()));
  {
    std::lock_guard l(mu_);
    // Held in memory at this point and written out by the SaveState after the releases.
    st_.indexes[src.id] = index.version;
    st_.index_keys[src.id] = EnvelopeKeyID(index_doc);
  }
  std::vector<OfferItem> kept;
  for (const std::string& release : index.releases) {
    Result<OfferItem> item = MakeOfferItem(root, root_doc, release, src);
    // One unusable release costs only itself; the rest of the index is still offered.
    if (!item) {
      o_.log.Warn("modules: release left out", logging::String("source", src.id), logging::Err(item.error()));
      continue;
    }
    // One offer per module id remains. The higher sequence wins whatever the order, so 4 followed
    // by 6 leaves 6; on a tie the first one stays.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const OfferItem& k) { return k.def.id == item->def.id; });
    if (same == kept.end()) {
      kept.push_back(std::move(*item));
    } else if (item->seq > same->seq) {
      *same = std::move(*item);
    }
  }
  {
    std::lock_guard l(mu_);
    // Only the kept items raise the floors, after the whole index has been gone through, so its
    // releases are not measured against each other's sequences.
    for (const OfferItem& k : kept) RaiseSeq(src.id, k.def.id, k.seq, k.release_doc);
    TRY(SaveState());
  }
  return kept;
}

// Reads st_ and the installed definition on disk, so it runs with mu_ held. The token is not set
// here.
Offer Store::OfferOf(const std::string& source, const std::string& name, const OfferItem& item) const {
  const external::Definition& d = item.def;
  Offer o{.source = source,
          .source_name = name,
          .official = source == kSourceOfficial,
          .id = d.id,
          .name = d.name,
          .description = d.description,
          .category = d.category,
          .version = d.version,
          .sequence = item.seq,
          .size = item.size,
          .network = Uses(d),
          .storage = d.capabilities.storage,
          .timer_min = d.capabilities.timer_min,
          .roles = d.roles,
          .capabilities_digest = CapabilityDigest(d)};
  for (const external::SurfaceDef& s : d.surfaces) o.surfaces.push_back({s.name, s.placement, s.audience});
  if (auto it = st_.installed.find(d.id); it != st_.installed.end()) {
    const store::Install& rec = it->second;
    o.installed_version = rec.current.text;
    // An update needs the same source as well as a higher sequence, as sequences of different
    // sources are not comparable. With sequence 5 installed from one source, 9 from another shows
    // the installed version but no update.
    o.update = rec.source == source && rec.current.sequence < item.seq;
    // If the installed definition can't be read, the offer still appears, with added_capabilities
    // left empty.
    if (Result<external::Definition> old = ReadDefinition(path::JoinPath(ModuleDir(d.id), rec.current.dir)); old)
      o.added_capabilities = AddedCapabilities(*old, d);
  }
  return o;
}

// Needs mu_ held. Shows what the last Check left in offers_ and fetches nothing.
store::Overview Store::OverviewLocked() const {
  store::Overview ov;
  auto [files, reason] = o_.confinement ? o_.confinement() : sandbox::Current();
  ov.confinement = {.files = files, .reason = files ? std::string() : reason};
  ov.checked_at = checked_;
  for (const SourceInfo& s : SourceList()) {
    auto set = offers_.find(s.id);
    ov.sources.push_back({.id = s.id,
                          .name = s.name,
                          .url = s.url,
                          .public_key = s.key,
                          .official = s.id == kSourceOfficial,
                          .error = set == offers_.end() ? std::string() : set->second.err});
    // A source with no entry in offers_ has not been checked yet; it is listed without error or
    // offers. Entries for sources no longer configured are passed over, since the loop follows
    // SourceList.
    if (set == offers_.end()) continue;
    for (const OfferItem& item : set->second.items) ov.offers.push_back(OfferOf(s.id, s.name, item));
  }
  return ov;
}

store::Overview Store::Overview() const {
  std::lock_guard l(mu_);
  return OverviewLocked();
}

// Reads the sources one after another; a failing source is reported in the overview and does not
// fail the call.
Result<store::Overview> Store::Check(const Context& ctx) {
  // Does not wait: if another operation holds op_, the caller gets kErrBusy at once. The lock is
  // kept until the return.
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kErrBusy);
  std::vector<SourceInfo> sources;
  {
    // The list is copied so that the network reads below run without mu_ and Overview stays
    // answerable.
    std::lock_guard l(mu_);
    sources = SourceList();
  }
  for (const SourceInfo& src : sources) {
    OfferSet set;
    Result<std::vector<OfferItem>> items = ReadSource(ctx, src);
    if (items) {
      set.items = std::move(*items);
    } else {
      o_.log.Warn("modules: repository", logging::String("source", src.id), logging::Err(items.error()));
      set.err = items.error().Message();
    }
    {
      std::lock_guard l(mu_);
      // Replaces the whole set, so after a failed read the source's earlier offers are gone and
      // only the error remains.
      offers_[src.id] = std::move(set);
    }
    // Runs after a failed read too, because the root may already have been remembered with new
    // revocations before the failure.
    EnforceRevocations(ctx, src.id);
  }
  std::lock_guard l(mu_);
  checked_ = o_.now();
  return OverviewLocked();
}

// Works in two phases: the affected modules are picked and recorded under mu_, then closed and
// swapped without it. The installed record is not removed.
void Store::EnforceRevocations(const Context& ctx, const std::string& source) {
  std::vector<std::pair<std::string, std::shared_ptr<modules::Module>>> stopped;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, rec] : st_.installed) {
      // Modules installed from a file are passed over, as they belong to no repository's keys.
      if (rec.source != source || rec.source == kSourceFile) continue;
      Result<std::string> tree = SignedTree(rec, rec.current);
      // Only a revoked key stops a module, and only one found in running_; any other error from
      // SignedTree leaves it alone.
      if (tree || !Is(tree.error(), repo::kErrRevokedKey) || !running_.contains(id)) continue;
      AddEvent("module.revoked", rec, {});
      stopped.emplace_back(id, Wrap(id, std::make_shared<Broken>(id, rec.source_name, std::string(kReasonRevoked))));
    }
    if (!stopped.empty()) {
      // A failed save is only logged, so the modules are stopped regardless.
      if (Status s = SaveState(); !s) o_.log.Error("modules: saving state", logging::Err(s.error()));
    }
  }
  for (auto& [id, placeholder] : stopped) {
    o_.log.Warn("modules: stopped, its key is revoked", logging::String("module", id));
    // The running module is closed before the placeholder takes its place in the catalog. The
    // placeholder fails its checks with the revocation reason but can still be purged.
    CloseRunning(id);
    if (catalog_) {
      if (Status s = catalog_->Swap(ctx, placeholder); !s)
        o_.log.Debug("modules: revoked", logging::String("module", id), logging::Err(s.error()));
    }
  }
}

}  // namespace quillmere::modules::store
