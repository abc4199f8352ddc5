// The seek-preview sheet store: one folder per state of a file (its key), made through the
// engine one file at a time under a size budget, a ".failed" mark for files the engine
// judged unreadable, and a purge of the keys of files that are gone.
//
//   auto store = transcoding::NewPreviewStore(engine, {.dir = cache + "/previews"});
//   if (!(*store)->Settled(src)) Status s = (*store)->Generate(ctx, src);
//   std::optional<PreviewLayout> l = (*store)->Layout(file, size, mtime);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "transcoding/transcoding.h"

namespace quillmere::transcoding {

struct PreviewOptions {
  std::string dir;        // required
  int64_t max_total = 0;  // bytes the whole folder may take; 0 or less: 2 GiB
  logging::Logger logger;
};

// "<id hyphenated>-<size hex>-<mtime hex>-v1"; a negative number is "-" and its magnitude.
std::string PreviewKey(const id::ID& file, int64_t size, int64_t mtime);

// The tile height of a video's previews (tiles 320 wide): in proportion, at most 640, even,
// at least 2; 180 when the size is unknown.
int PreviewTileHeight(int width, int height);

class PreviewStore {
 public:
  PreviewStore(std::shared_ptr<const PreviewGenerator> gen, PreviewOptions o);
  PreviewStore(const PreviewStore&) = delete;
  PreviewStore& operator=(const PreviewStore&) = delete;

  const PreviewOptions& Options() const { return o_; }

  // The layout of the sheets made for exactly that state of the file; none when missing,
  // unreadable or without sheets.
  std::optional<PreviewLayout> Layout(const id::ID& file, int64_t size, int64_t mtime) const;
  // The path of sheet n when a layout exists and 1 <= n <= its sheets (the file itself is
  // not checked).
  std::pair<std::string, bool> SheetPath(const id::ID& file, int64_t size, int64_t mtime, int64_t n) const;
  // The same path without any check.
  std::string SheetFile(const id::ID& file, int64_t size, int64_t mtime, int64_t n) const;
  // Nothing left to do: sheets exist, or the file was judged unreadable.
  bool Settled(const PreviewSource& src) const;
  // Makes the file's sheets (one generation or purge at a time in the process; a caller
  // whose context ends while it waits gets the context's error). kErrNoPreviewRoom when the
  // folder is full or the generation outgrows its room; kErrUnreadable (with the ".failed"
  // mark) when the engine judged the file unreadable or made no sheet; any other error
  // leaves nothing behind.
  Status Generate(const Context& ctx, const PreviewSource& src);
  // Removes the sheets and marks of every key not kept (waits for a running generation).
  Status Purge(const std::unordered_set<std::string>& keep);
  // Stores a layout for the key (sheets received from elsewhere are written at SheetFile).
  Status PutLayout(const id::ID& file, int64_t size, int64_t mtime, const PreviewLayout& l);

 private:
  bool Take(const Context* ctx);
  void Give();
  std::string KeyDir(const std::string& key) const;

  std::shared_ptr<const PreviewGenerator> gen_;
  PreviewOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Makes the folder (0700, with its parents) and removes work folders left by an interrupted
// process; "transcoding: %w" when the folder cannot be made or listed.
Result<std::shared_ptr<PreviewStore>> NewPreviewStore(std::shared_ptr<const PreviewGenerator> gen, PreviewOptions o);

}  // namespace quillmere::transcoding
