// The structured logger every service writes through.
//
//   logging::Logger log = logging::NewWith(logging::FdSink(2), cfg.log_format, level, recent);
//   logging::Logger jobs_log = log.With(logging::String("component", "jobs"));
//   jobs_log.Info(ctx, "jobs: lease renewed", logging::String("job_id", id), logging::Int("attempt", n));
//   jobs_log.Error(ctx, "jobs: handler failed", logging::Err(err));
//
// A default-constructed Logger discards everything (tests, optional loggers). Request-scoped
// attributes travel in the Context (With, WithCorrelationID) and are added to every record
// logged with that context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/logging/attr.h"
#include "platform/logging/level.h"

namespace quillmere::logging {

class Recent;

// One log record: its time, level, message, the position of the logging call (none when
// file is null) and its attributes in order.
struct Record {
  quillmere::Time time{};
  int level = kInfo;
  std::string message;
  const char* file = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  std::vector<Attr> attrs;
};

// What a logger hands its records to. Handlers never change once made: WithAttrs and
// WithGroup return new ones.
class Handler {
 public:
  virtual ~Handler() = default;
  // ctx is null when the record is logged without a context.
  virtual bool Enabled(const Context* ctx, int level) const = 0;
  virtual Status Handle(const Context* ctx, const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// The message of a logging call; it also captures the caller's position.
struct Msg {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Msg(const S& s, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

template <class... A>
concept AttrList = (std::convertible_to<A, Attr> && ...);

class Logger {
 public:
  // Discards every record.
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler) : h_(std::move(handler)) {}

  template <class... A>
    requires AttrList<A...>
  void Debug(const Context& ctx, Msg msg, A&&... attrs) const {
    Log(&ctx, kDebug, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires AttrList<A...>
  void Info(const Context& ctx, Msg msg, A&&... attrs) const {
    Log(&ctx, kInfo, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires AttrList<A...>
  void Warn(const Context& ctx, Msg msg, A&&... attrs) const {
    Log(&ctx, kWarn, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires AttrList<A...>
  void Error(const Context& ctx, Msg msg, A&&... attrs) const {
    Log(&ctx, kError, msg, std::forward<A>(attrs)...);
  }
  // The same without an operation context (start-up, shutdown, background loops).
  template <class... A>
    requires AttrList<A...>
  void Debug(Msg msg, A&&... attrs) const {
    Log(nullptr, kDebug, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires AttrList<A...>
  void Info(Msg msg, A&&... attrs) const {
    Log(nullptr, kInfo, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires AttrList<A...>
  void Warn(Msg msg, A&&... attrs) const {
    Log(nullptr, kWarn, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires AttrList<A...>
  void Error(Msg msg, A&&... attrs) const {
    Log(nullptr, kError, msg, std::forward<A>(attrs)...);
  }

  // Any level; ctx may be null.
  template <class... A>
    requires AttrList<A...>
  void Log(const Context* ctx, int level, Msg msg, A&&... attrs) const {
    if (!h_ || !h_->Enabled(ctx, level)) return;
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(attrs)), ...);
    Emit(ctx, level, msg, std::move(list));
  }
  void LogAttrs(const Context* ctx, int level, Msg msg, std::vector<Attr> attrs) const {
    if (!h_ || !h_->Enabled(ctx, level)) return;
    Emit(ctx, level, msg, std::move(attrs));
  }

  bool Enabled(const Context* ctx, int level) const { return h_ && h_->Enabled(ctx, level); }

  // A logger whose records all carry these attributes (inside the groups open now).
  template <class... A>
    requires AttrList<A...>
  Logger With(A&&... attrs) const {
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(attrs)), ...);
    return WithAttrs(std::move(list));
  }
  Logger WithAttrs(std::vector<Attr> attrs) const;
  // A logger whose later attributes nest under the group name.
  Logger WithGroup(std::string_view name) const;

  const std::shared_ptr<const Handler>& handler() const { return h_; }

 private:
  void Emit(const Context* ctx, int level, const Msg& msg, std::vector<Attr> attrs) const;
  std::shared_ptr<const Handler> h_;
};

// A logger that writes nothing.
inline Logger Discard() { return Logger(); }

// Where lines go: each call gets one whole line ending in a newline.
using Sink = std::function<Status(std::string_view line)>;
// Writes each line to a file descriptor with one write (standard error: FdSink(2)).
Sink FdSink(int fd);
// Writes each line to a stream (tests: a std::ostringstream).
Sink StreamSink(std::ostream& out);

// The server's logger: lines to writer, "text" format or JSON for any other value, the
// run-time level (a new one at INFO when null), and the recent-problems collector that
// receives every warning and error (null: none, as for the maintenance commands).
Logger NewWith(Sink writer, std::string_view format, std::shared_ptr<Level> level,
               std::shared_ptr<Recent> collector);

// The collector and the level of a logger made by NewWith (or derived from one), null for
// any other logger.
std::shared_ptr<Recent> RecentOf(const Logger& logger);
std::shared_ptr<Level> LevelOf(const Logger& logger);

// Request-scoped attributes carried by a context. With returns a context whose list is the
// old one followed by attrs, leaving out each attribute whose key the old list already has
// (the first value of a key wins).
Context With(const Context& ctx, std::vector<Attr> attrs);
template <class... A>
  requires AttrList<A...>
Context With(const Context& ctx, A&&... attrs) {
  std::vector<Attr> list;
  list.reserve(sizeof...(A));
  (list.emplace_back(std::forward<A>(attrs)), ...);
  return With(ctx, std::move(list));
}
// Adds correlation_id unless the context already carries one.
Context WithCorrelationID(const Context& ctx, std::string_view id);
// The first correlation_id of the context, "" when none.
std::string CorrelationID(const Context& ctx);
// The context's attribute list (empty when none).
const std::vector<Attr>& Attrs(const Context& ctx);

// The active trace span's identifiers, as tracing keeps them in a context: 32 and 16
// lowercase hexadecimal digits, empty when there is no valid span.
struct TraceIDs {
  std::string trace_id;
  std::string span_id;
};
using TraceLookup = TraceIDs (*)(const Context& ctx);
// Installed once by the telemetry set-up so that records carry trace_id and span_id.
void SetTraceLookup(TraceLookup lookup);

}  // namespace quillmere::logging
