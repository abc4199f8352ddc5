// The reconciliation plan: known rows against a fresh listing.
#include <map>
#include <unordered_map>

#include "scanner/scanner.h"

namespace quillmere::scanner {

nlohmann::ordered_json Counters::ToJSON() const {
  return {{"Seen", seen},   {"New", new_files}, {"Changed", changed}, {"Moved", moved},
          {"Missing", missing}, {"Deleted", deleted}, {"Settling", settling}};
}

PlanResult Plan(const std::vector<Known>& known, const std::vector<Seen>& listed, Time now, bool full, bool force,
                const Rules& rules, const FingerprintFunc& fingerprint) {
  PlanResult out;
  Counters& c = out.counters;
  auto fp = [&](const Seen& s) -> std::optional<Fingerprint> {
    Result<Fingerprint> f = fingerprint ? fingerprint(s) : Result<Fingerprint>(Fail(Error::New("no fingerprint")));
    if (!f) return std::nullopt;
    return *f;
  };
  auto ms = [](Time t) { return UnixMilli(t); };

  // 1. Rows by path; the live ones.
  std::unordered_map<std::string_view, size_t> by_path;
  by_path.reserve(known.size());
  int64_t live = 0;
  for (size_t i = 0; i < known.size(); ++i) {
    by_path.emplace(known[i].rel_path, i);
    if (known[i].presence == kPresent || known[i].presence == kSettling) ++live;
  }
  c.seen = static_cast<int64_t>(listed.size());

  // 2. Nothing listed where files were: an unmounted disk or share, not a mass deletion.
  if (!force && listed.empty() && live >= 1) {
    return PlanResult{.abort = std::string(kAbortEmptyRoot)};
  }

  // 3. Listed files with a row at their path.
  std::vector<Op> updates, arrivals, marks;
  std::vector<bool> listed_row(known.size(), false);
  std::vector<const Seen*> fresh;
  for (const Seen& s : listed) {
    auto it = by_path.find(s.rel_path);
    if (it == by_path.end()) {
      fresh.push_back(&s);
      continue;
    }
    const Known& k = known[it->second];
    listed_row[it->second] = true;
    const bool changed = s.size != k.size || ms(s.mtime) != ms(k.mtime);
    const bool settling = k.presence == kSettling;
    // A file dated in the future (a wrong camera or NAS clock) would never grow old enough:
    // unchanged since its row, it counts as settled.
    const bool young = now - s.mtime < rules.settle && !(s.mtime > now && !changed);
    Op update{.kind = OpKind::kUpdate, .id = k.id, .rel_path = s.rel_path, .size = s.size, .mtime = s.mtime};
    if (young && (!settling || changed)) {  // K1
      update.presence = std::string(kSettling);
      update.content_changed = changed;
      updates.push_back(std::move(update));
      ++c.settling;
    } else if (young) {  // K2
      ++c.settling;
    } else if (changed || settling || !k.fingerprint) {  // K3
      update.presence = std::string(kPresent);
      update.fingerprint = fp(s);
      update.content_changed = changed || settling;
      updates.push_back(std::move(update));
      if (changed) ++c.changed;
    } else if (k.presence == kMissing) {  // K4
      update.presence = std::string(kPresent);
      update.fingerprint = k.fingerprint;
      updates.push_back(std::move(update));
    }  // K5: nothing.
  }

  // 4. Vanished rows; those with a fingerprint may have moved, grouped by size.
  std::vector<size_t> vanished;
  std::multimap<int64_t, size_t> candidates;
  for (size_t i = 0; i < known.size(); ++i) {
    if (listed_row[i]) continue;
    vanished.push_back(i);
    if (known[i].fingerprint) candidates.emplace(known[i].size, i);
  }
  std::vector<bool> claimed(known.size(), false);

  // 5. New files, in listing order.
  for (const Seen* s : fresh) {
    Op insert{.kind = OpKind::kInsert, .id = id::New(), .rel_path = s->rel_path, .size = s->size, .mtime = s->mtime};
    if (now - s->mtime < rules.settle) {  // N1
      insert.presence = std::string(kSettling);
      arrivals.push_back(std::move(insert));
      ++c.settling;
      continue;
    }
    std::optional<Fingerprint> f = fp(*s);
    if (f) {
      // N2: exactly one unclaimed row of that size and fingerprint.
      std::optional<size_t> match;
      int matches = 0;
      auto [lo, hi] = candidates.equal_range(s->size);
      for (auto it = lo; it != hi; ++it) {
        if (claimed[it->second] || known[it->second].fingerprint != f) continue;
        ++matches;
        match = it->second;
      }
      if (matches == 1) {
        claimed[*match] = true;
        arrivals.push_back(Op{.kind = OpKind::kMove,
                              .id = known[*match].id,
                              .rel_path = s->rel_path,
                              .size = s->size,
                              .mtime = s->mtime,
                              .fingerprint = f,
                              .presence = std::string(kPresent)});
        ++c.moved;
        continue;
      }
    }
    // N3.
    insert.presence = std::string(kPresent);
    insert.fingerprint = f;
    insert.content_changed = true;
    arrivals.push_back(std::move(insert));
    ++c.new_files;
  }

  // 6. Vanished rows that did not move.
  int64_t newly_vanished = 0;
  for (size_t i : vanished) {
    if (claimed[i]) continue;
    const Known& k = known[i];
    ++c.missing;
    if (k.presence != kMissing) {  // V1
      marks.push_back(Op{.kind = OpKind::kMarkMissing, .id = k.id});
      ++newly_vanished;
    } else if (full && k.missed_scans + 1 >= rules.delete_after_scans &&
               now - k.presence_since >= rules.delete_after) {  // V2
      marks.push_back(Op{.kind = OpKind::kMarkDeleted, .id = k.id});
      ++c.deleted;
    } else if (full) {  // V3
      marks.push_back(Op{.kind = OpKind::kMarkMissing, .id = k.id});
    }  // V4: an incremental scan leaves missing rows as they are.
  }

  // 7. Most files gone at once: a failing disk or share, not a clean-up.
  if (!force && newly_vanished >= rules.mass_missing_min &&
      static_cast<double>(newly_vanished) > static_cast<double>(live) * rules.mass_missing_ratio) {
    out.abort = std::string(kAbortMassDisappearance);
    return out;
  }

  // 8.
  out.ops.reserve(updates.size() + arrivals.size() + marks.size());
  for (auto* run : {&updates, &arrivals, &marks}) {
    for (Op& op : *run) out.ops.push_back(std::move(op));
  }
  return out;
}

}  // namespace quillmere::scanner
