// A seek-preview store in memory for the federation's tests: layouts per key, sheets at
// files of a folder.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "federation/service.h"

namespace quillmere::federation::testkeys {

// Layouts sit in a map under a string made of file, size and mtime, so a file whose size or mtime
// changed misses its old entry. The same string names the folder of its sheets, which this class
// neither writes nor checks for.
class MemoryPreviews final : public Previews {
 public:
  explicit MemoryPreviews(std::string dir) : dir_(std::move(dir)) {}
  std::optional<catalog::PreviewLayout> Layout(const id::ID& file, int64_t size, int64_t mtime) const override {
    std::lock_guard lock(mu_);
    auto it = layouts_.find(Key(file, size, mtime));
    if (it == layouts_.end()) return std::nullopt;
    return it->second;
  }
  // A second put under the same key replaces the layout and still counts in puts.
  Status Put(const id::ID& file, int64_t size, int64_t mtime, const catalog::PreviewLayout& l) override {
    std::lock_guard lock(mu_);
    layouts_[Key(file, size, mtime)] = l;
    ++puts;
    return Ok();
  }
  std::string SheetFile(const id::ID& file, int64_t size, int64_t mtime, int64_t n) const override {
    return dir_ + "/" + Key(file, size, mtime) + "/" + std::to_string(n) + ".jpg";
  }
  static std::string Key(const id::ID& file, int64_t size, int64_t mtime) {
    return file.String() + "-" + std::to_string(size) + "-" + std::to_string(mtime);
  }
  // Atomic because it is public and can be read without mu_ while Put runs.
  std::atomic<int> puts{0};

 private:
  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, catalog::PreviewLayout> layouts_;
};

}  // namespace quillmere::federation::testkeys
