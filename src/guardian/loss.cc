// What the loss of one disk would take: files are grouped into copies (same version or same
// verified content), a group is lost with a disk when all its files lie on that disk without
// redundancy, and each work is lost, weakened or protected by the fate of its groups.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "guardian/guardian.h"

namespace quillmere::guardian {

namespace {

// A disjoint-set forest over file positions, with path halving.
class Groups {
 public:
  explicit Groups(size_t n) : parent_(n) {
    for (size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  // The returned root stands for the whole group but may change with a later Join, so ComputeLoss
  // collects members only after all joins are done.
  size_t Find(size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  // Links root to root, so two whole groups merge and not just the two files.
  void Join(size_t a, size_t b) {
    a = Find(a), b = Find(b);
    if (a != b) parent_[b] = a;
  }

 private:
  std::vector<size_t> parent_;
};

// One disk under a source, and whether the source would survive the loss of that disk.
struct Dep {
  id::ID disk;
  bool redundant = false;
};

}  // namespace

nlohmann::ordered_json ToJSON(const LossSummary& s) {
  return {{"files", s.files},           {"bytes", s.bytes},           {"lost", s.lost},
          {"weakened", s.weakened},     {"protected", s.protected_},  {"other_files", s.other_files},
          {"other_bytes", s.other_bytes}, {"lost_bytes", s.lost_bytes}};
}

// Extends the summary object, so the counts and the two work lists share one level. The year is
// left out when unset.
nlohmann::ordered_json ToJSON(const LossDetail& d) {
  nlohmann::ordered_json j = ToJSON(d.summary);
  auto works = [](const std::vector<LossWork>& list) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const LossWork& w : list) {
      nlohmann::ordered_json o;
      o["item_id"] = id::Encode("itm", w.item_id);
      o["title"] = w.title;
      o["kind"] = w.kind;
      if (w.year) o["year"] = *w.year;
      o["lost"] = w.lost;
      o["weakened"] = w.weakened;
      o["on_disk"] = w.on_disk;
      o["bytes"] = w.bytes;
      a.push_back(std::move(o));
    }
    return a;
  };
  j["lost_works"] = works(d.lost_works);
  j["weakened_works"] = works(d.weakened_works);
  return j;
}

// Joins files into copy groups first, then judges the groups for each linked disk. A linked disk
// that holds no files still gets an entry with zero counts.
std::unordered_map<id::ID, LossDetail> ComputeLoss(const std::vector<LossFile>& files,
                                                   const std::vector<SourceLink>& links) {
  std::unordered_map<id::ID, std::vector<Dep>> deps;
  std::vector<id::ID> disks;
  for (const SourceLink& l : links) {
    deps[l.source_id].push_back({l.disk_id, l.redundant});
    if (std::find(disks.begin(), disks.end(), l.disk_id) == disks.end()) disks.push_back(l.disk_id);
  }

  Groups groups(files.size());
  std::unordered_map<id::ID, size_t> first_of_version;
  std::map<Digest, size_t> first_of_digest;
  for (size_t i = 0; i < files.size(); ++i) {
    const LossFile& f = files[i];
    if (f.version_id) {
      // emplace keeps the first position seen, and later files join it. Joins chain across both
      // keys: if files 0 and 2 share a version and 2 and 5 a digest, all three form one group.
      auto [it, fresh] = first_of_version.emplace(*f.version_id, i);
      if (!fresh) groups.Join(it->second, i);
    }
    // An empty digest must not match another, or all files without one would count as copies of
    // each other.
    if (!f.digest.empty()) {
      auto [it, fresh] = first_of_digest.emplace(f.digest, i);
      if (!fresh) groups.Join(it->second, i);
    }
  }
  std::unordered_map<size_t, std::vector<size_t>> members;
  // The distinct groups of each item. One group can appear under several items when their files
  // have equal content.
  std::unordered_map<id::ID, std::vector<size_t>> item_groups;
  for (size_t i = 0; i < files.size(); ++i) {
    size_t g = groups.Find(i);
    members[g].push_back(i);
    if (files[i].item_id) {
      std::vector<size_t>& list = item_groups[*files[i].item_id];
      if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
    }
  }

  // The file's first link to the disk, if any.
  auto link_to = [&](const LossFile& f, const id::ID& disk) -> const Dep* {
    auto it = deps.find(f.source_id);
    if (it == deps.end()) return nullptr;
    for (const Dep& d : it->second) {
      if (d.disk == disk) return &d;
    }
    return nullptr;
  };

  std::unordered_map<id::ID, LossDetail> out;
  for (const id::ID& disk : disks) {
    LossDetail& detail = out[disk];
    LossSummary& sum = detail.summary;
    std::unordered_map<size_t, bool> verdicts;
    // A group is lost only if each member has a link to this disk without redundancy; one file
    // elsewhere saves it. A source spread over two disks without redundancy is therefore lost with
    // either. Verdicts are kept for this disk only.
    auto lost = [&](size_t g) {
      auto it = verdicts.find(g);
      if (it != verdicts.end()) return it->second;
      bool all = true;
      for (size_t m : members[g]) {
        const Dep* d = link_to(files[m], disk);
        if (!d || d->redundant) {
          all = false;
          break;
        }
      }
      verdicts[g] = all;
      return all;
    };
    std::unordered_set<id::ID> items_seen;
    std::map<id::ID, LossWork> works;
    for (size_t i = 0; i < files.size(); ++i) {
      const LossFile& f = files[i];
      const Dep* d = link_to(f, disk);
      if (!d) continue;
      ++sum.files;
      sum.bytes += f.size;
      const bool file_lost = !d->redundant && lost(groups.Find(i));
      if (file_lost) sum.lost_bytes += f.size;
      if (f.item_id) {
        // Items with the same root are gathered into one work; an item without a root is its own.
        const id::ID key = f.root_id.value_or(*f.item_id);
        auto [wit, fresh] = works.try_emplace(key);
        LossWork& w = wit->second;
        if (fresh) {
          w.item_id = key;
          w.title = f.root_title;
          w.kind = f.root_kind;
          w.year = f.root_year;
        }
        w.bytes += f.size;
        // Bytes add up for each file, but an item is judged once per disk: two files of one item
        // give on_disk 1 and the bytes of both.
        if (items_seen.insert(*f.item_id).second) {
          ++w.on_disk;
          bool any_lost = false, any_alive = false;
          // Looks at all groups of the item, also those with no file on this disk. One version
          // only here and another elsewhere make the item weakened, not lost.
          for (size_t g : item_groups[*f.item_id]) {
            if (lost(g)) {
              any_lost = true;
            } else {
              any_alive = true;
            }
          }
          if (!any_alive) {
            ++sum.lost;
            ++w.lost;
          } else if (any_lost) {
            ++sum.weakened;
            ++w.weakened;
          } else {
            ++sum.protected_;
          }
        }
      } else if (file_lost) {
        // Files without an item count here only when lost, while sum.files and sum.bytes include
        // them in any case.
        ++sum.other_files;
        sum.other_bytes += f.size;
      }
    }
    for (auto& [key, w] : works) {
      // A work with both lost and weakened items is listed as lost only; one with neither is in no
      // list and shows only in the counts.
      if (w.lost > 0) {
        detail.lost_works.push_back(std::move(w));
      } else if (w.weakened > 0) {
        detail.weakened_works.push_back(std::move(w));
      }
    }
    auto by_title = [](const LossWork& a, const LossWork& b) {
      if (a.title != b.title) return a.title < b.title;
      // Equal titles are ordered by their encoded id, so the result does not depend on the order
      // of the files.
      return id::Encode("itm", a.item_id) < id::Encode("itm", b.item_id);
    };
    std::sort(detail.lost_works.begin(), detail.lost_works.end(), by_title);
    std::sort(detail.weakened_works.begin(), detail.weakened_works.end(), by_title);
  }
  return out;
}

Result<LossDetail> Service::DiskLoss(const Context& ctx, const id::ID& disk) {
  std::vector<DiskRecord> all = TRY(o_.store->Disks(ctx));
  // Checked against the stored disks because the loss map holds only linked ones: an unknown disk
  // is an error, while a known one without links gives an empty detail below.
  if (std::none_of(all.begin(), all.end(), [&](const DiskRecord& d) { return d.id == disk; })) {
    return Fail(kErrNotFound);
  }
  std::vector<SourceLink> links = TRY(o_.store->Links(ctx));
  std::vector<LossFile> files = TRY(o_.store->LossFiles(ctx));
  std::unordered_map<id::ID, LossDetail> loss = ComputeLoss(files, links);
  auto it = loss.find(disk);
  if (it == loss.end()) return LossDetail{};
  return std::move(it->second);
}

}  // namespace quillmere::guardian
