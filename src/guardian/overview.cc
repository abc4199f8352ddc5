// The administrator's overview of the guardian (checksums, the pass, alerts, recent events,
// every disk with its health, sources, redundancy, loss and alerts) and the problem files.
// Both only read.
#include <algorithm>
#include <map>

#include "guardian/guardian.h"

namespace quillmere::guardian {

// Turns the guardian's stored rows into the views and JSON an administrator reads.
// Service::Overview fetches counts, alerts, events, disks, links and loss files from the store one
// after the other, and joins the last three by disk id; the first store call that fails ends it
// with that error. The ToJSON overloads then shape the result. In an event view, an id or time
// that is not set stays an empty string, and an empty string leaves its key out of the JSON.
EventView ViewOf(const Event& e) {
  EventView v{.id = id::Encode("gev", e.id),
              .kind = e.kind,
              .severity = e.severity,
              .path = e.rel_path,
              .disk_label = e.disk_label,
              .detail = e.detail,
              .at = Stamp(e.at),
              .acknowledged = e.acknowledged_at.has_value()};
  if (e.file_id) v.file_id = id::Encode("fil", *e.file_id);
  if (e.source_id) v.source_id = id::Encode("src", *e.source_id);
  if (e.disk_id) v.disk_id = id::Encode("dsk", *e.disk_id);
  if (e.resolved_at) v.resolved_at = Stamp(*e.resolved_at);
  return v;
}

// The acknowledged key is written even when false, while an event that is still open has no
// resolved_at key at all.
nlohmann::ordered_json ToJSON(const EventView& v) {
  nlohmann::ordered_json j;
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["severity"] = v.severity;
  if (!v.file_id.empty()) j["file_id"] = v.file_id;
  if (!v.source_id.empty()) j["source_id"] = v.source_id;
  if (!v.path.empty()) j["path"] = v.path;
  if (!v.disk_id.empty()) j["disk_id"] = v.disk_id;
  if (!v.disk_label.empty()) j["disk_label"] = v.disk_label;
  if (!v.detail.empty()) j["detail"] = v.detail;
  j["at"] = v.at;
  j["acknowledged"] = v.acknowledged;
  if (!v.resolved_at.empty()) j["resolved_at"] = v.resolved_at;
  return j;
}

nlohmann::ordered_json ToJSON(const guardian::Overview& o) {
  nlohmann::ordered_json j;
  const ChecksumView& c = o.checksums;
  nlohmann::ordered_json cj;
  cj["enabled"] = c.enabled;
  cj["rate_mib"] = c.rate_mib;
  cj["verify_days"] = c.verify_days;
  cj["files"] = c.counts.files;
  cj["bytes"] = c.counts.bytes;
  cj["hashed"] = c.counts.hashed;
  cj["hashed_bytes"] = c.counts.hashed_bytes;
  cj["due"] = c.counts.due;
  cj["due_bytes"] = c.counts.due_bytes;
  cj["mismatch"] = c.counts.mismatch;
  cj["unreadable"] = c.counts.unreadable;
  // No pass time yet means no key, rather than a made-up date.
  if (c.counts.last_pass_at) cj["last_verified_at"] = Stamp(*c.counts.last_pass_at);
  cj["pass"] = ToJSON(c.pass);
  j["checksums"] = std::move(cj);
  // The arrays are created before their loops, so an empty list comes out as [] and not as a
  // missing key.
  j["alerts"] = nlohmann::ordered_json::array();
  for (const EventView& e : o.alerts) j["alerts"].push_back(ToJSON(e));
  j["recent"] = nlohmann::ordered_json::array();
  for (const EventView& e : o.recent) j["recent"].push_back(ToJSON(e));
  j["disks"] = nlohmann::ordered_json::array();
  for (const DiskView& d : o.disks) {
    nlohmann::ordered_json dj;
    dj["id"] = id::Encode("dsk", d.record.id);
    dj["key"] = d.record.key;
    dj["kind"] = d.record.kind;
    dj["label"] = d.record.label;
    dj["state"] = d.present ? "present" : "absent";
    dj["server_data"] = d.record.server_data;
    dj["health"] = ToJSON(d.record.health);
    dj["sources"] = nlohmann::ordered_json::array();
    for (const id::ID& s : d.sources) dj["sources"].push_back(id::Encode("src", s));
    dj["redundant"] = d.redundant;
    dj["last_seen_at"] = Stamp(d.record.last_seen);
    dj["loss"] = ToJSON(d.loss);
    dj["alerts"] = d.alerts;
    j["disks"].push_back(std::move(dj));
  }
  if (!o.smart_dir.empty()) j["smart_dir"] = o.smart_dir;
  return j;
}

nlohmann::ordered_json ToJSON(const ProblemFileView& p) {
  nlohmann::ordered_json j;
  j["file_id"] = id::Encode("fil", p.file.file_id);
  j["source_id"] = id::Encode("src", p.file.source_id);
  j["path"] = p.file.rel_path;
  j["size_bytes"] = p.file.size;
  j["state"] = p.file.state;
  if (!p.file.detail.empty()) j["detail"] = p.file.detail;
  j["verified_at"] = Stamp(p.file.verified_at);
  return j;
}

Result<guardian::Overview> Service::Overview(const Context& ctx) {
  guardian::Overview o;
  o.checksums.counts = TRY(o_.store->Counts(ctx, NowMs()));
  // Pass() copies the state under the service's lock; a running pass goes on changing the
  // original, so this copy and the counts read just before need not agree exactly.
  o.checksums.pass = Pass();
  o.checksums.enabled = Enabled();
  o.checksums.rate_mib = o_.rate_mib;
  // Whole days, rounded down twice: 36 hours give 1, and anything under 24 hours gives 0.
  o.checksums.verify_days = std::chrono::duration_cast<hours>(o_.verify_every).count() / 24;

  std::vector<Event> alerts = TRY(o_.store->Alerts(ctx, 200));
  // Most severe first, newest first within a severity; an unknown severity counts as critical.
  auto rank = [](const Event& e) {
    // SeverityRank gives 3 to a text it does not know, which would sort it last; mapped to 0, it
    // stands among the critical ones.
    int r = SeverityRank(e.severity);
    return r > 2 ? 0 : r;
  };
  // Only the severity is compared, so the order within one severity is the store's own, which the
  // stable sort keeps.
  std::stable_sort(alerts.begin(), alerts.end(), [&](const Event& a, const Event& b) { return rank(a) < rank(b); });
  std::map<id::ID, int64_t> disk_alerts;
  for (const Event& e : alerts) {
    o.alerts.push_back(ViewOf(e));
    // Tallied from the list above, so a disk's number agrees with the alerts shown; an event
    // without a disk id counts for no disk.
    if (e.disk_id) ++disk_alerts[*e.disk_id];
  }
  std::vector<Event> recent = TRY(o_.store->RecentEvents(ctx, 30));
  for (const Event& e : recent) o.recent.push_back(ViewOf(e));

  std::vector<DiskRecord> disks = TRY(o_.store->Disks(ctx));
  std::vector<SourceLink> links = TRY(o_.store->Links(ctx));
  std::vector<LossFile> files = TRY(o_.store->LossFiles(ctx));
  std::unordered_map<id::ID, LossDetail> loss = ComputeLoss(files, links);
  // A disk is present when its last_seen equals the newest of all the disks. With last_seen at
  // 10:00, 10:00 and 09:00, the first two are present and the third is absent, so disks seen
  // together must carry the same time.
  Time latest{};
  for (const DiskRecord& d : disks) latest = std::max(latest, d.last_seen);
  for (DiskRecord& d : disks) {
    DiskView v;
    v.present = !(d.last_seen < latest);
    v.alerts = disk_alerts.count(d.id) ? disk_alerts[d.id] : 0;
    bool any = false, all = true;
    for (const SourceLink& l : links) {
      if (l.disk_id != d.id) continue;
      v.sources.push_back(l.source_id);
      any = true;
      all = all && l.redundant;
    }
    // Every link of the disk must be redundant, and there must be at least one: links of true and
    // false give false, and a disk without links gives false although all is still true.
    v.redundant = any && all;
    if (auto it = loss.find(d.id); it != loss.end()) v.loss = it->second.summary;
    // Moved last, because the lines above still read d.id.
    v.record = std::move(d);
    o.disks.push_back(std::move(v));
  }
  o.smart_dir = o_.smart_dir;
  return o;
}

Result<std::vector<ProblemFileView>> Service::ProblemFiles(const Context& ctx) {
  std::vector<ProblemFile> files = TRY(o_.store->ProblemFiles(ctx, 500));
  std::vector<ProblemFileView> out;
  out.reserve(files.size());
  // Rows keep the store's order; ids are encoded only later, in ToJSON.
  for (ProblemFile& f : files) out.push_back({std::move(f)});
  return out;
}

}  // namespace quillmere::guardian
