// Inside the logging package: the line writers and the wrapping handler of the server's
// logger. Other packages use logger.h.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/logger.h"

namespace quillmere::logging::detail {

// What every line writer derived from one logger shares: the sink, its lock, the level.
struct Output {
  Sink sink;
  bool json = true;
  std::shared_ptr<Level> level;
  std::mutex mu;
};

// Writes records as JSON or text lines. Attributes attached with WithAttrs are rendered
// once, when attached.
class LineHandler final : public Handler, public std::enable_shared_from_this<LineHandler> {
 public:
  explicit LineHandler(std::shared_ptr<Output> out) : out_(std::move(out)) { segments_.push_back({}); }

  bool Enabled(const Context*, int level) const override { return level >= out_->level->Current(); }
  Status Handle(const Context*, const Record& r) const override { return Write(r, {}); }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  // Writes the record with extra attributes after its own.
  Status Write(const Record& r, const std::vector<Attr>& extras) const;
  std::shared_ptr<const LineHandler> AttrsAdded(const std::vector<Attr>& attrs) const;
  std::shared_ptr<const LineHandler> GroupOpened(std::string_view name) const;

 private:
  // One open group (the first segment is the root): its name and the rendered attributes
  // attached inside it (JSON members without braces, or text pairs each after a space).
  struct Segment {
    std::string name;
    std::string rendered;
  };
  std::string Prefix() const;  // text keys: the open groups' names, each followed by "."

  std::shared_ptr<Output> out_;
  std::vector<Segment> segments_;
};

// The program's wrapping handler: context attributes, trace identifiers, source and error
// details for warnings and errors, and the recent-problems collector.
class WrapHandler final : public Handler, public std::enable_shared_from_this<WrapHandler> {
 public:
  WrapHandler(std::shared_ptr<const LineHandler> next, std::shared_ptr<Recent> recent, std::shared_ptr<Level> level)
      : next_(std::move(next)), recent_(std::move(recent)), level_(std::move(level)) {}

  bool Enabled(const Context* ctx, int level) const override;
  Status Handle(const Context* ctx, const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  const std::shared_ptr<Recent>& recent() const { return recent_; }
  const std::shared_ptr<Level>& level() const { return level_; }

 private:
  std::shared_ptr<const LineHandler> next_;
  std::shared_ptr<Recent> recent_;
  std::shared_ptr<Level> level_;
  std::vector<Attr> attrs_;  // keys already prefixed with the group path
  std::string prefix_;       // "db.pool." after the groups db and pool
};

// The source group of a caller position: function, file (folder and name), line.
Attr SourceAttr(const char* function, const char* file, uint32_t line);
// The function name of a compiler-written signature: no return type, no parameters.
std::string FunctionName(std::string_view signature);
// The path cut to its folder and name ("jobs/runner.cc").
std::string_view ShortFile(std::string_view path);

// Line rendering, shared with the tests.
void AppendJSONString(std::string& out, std::string_view s);
bool NeedsQuoting(std::string_view s);
void AppendTextString(std::string& out, std::string_view s);

}  // namespace quillmere::logging::detail
