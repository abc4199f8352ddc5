/*
 * Turns log calls into JSON or text lines and enriches them on the way. Logger::Emit builds a
 * Record and passes it to WrapHandler, which adds context attributes, trace ids and, from warnings
 * up, the source and error details. It offers such records to the collector and then, if the level
 * allows, has LineHandler render and write the line. Adding attributes or opening a group makes a
 * changed copy of a handler, and the copies share one output, its lock and the level.
 */
#include "platform/logging/handler.h"

#include <atomic>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/url.h"
#include "platform/logging/errors.h"
#include "platform/logging/recent.h"

namespace quillmere::logging {

namespace {
std::atomic<TraceLookup> g_trace_lookup{nullptr};
}  // namespace

void SetTraceLookup(TraceLookup lookup) { g_trace_lookup.store(lookup); }

namespace detail {

namespace {

// Text that may hold an address with credentials is masked on its way out.
std::string_view Masked(std::string_view s, std::string& storage) {
  // The result points into s or into storage, so both must outlive its use; text without "://" is
  // not copied.
  if (s.find("://") == std::string_view::npos) return s;
  storage = MaskURLSecrets(s);
  return storage;
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars has room and needs
  // no error check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The JSON of a value other than a group.
void AppendJSONValue(std::string& out, const Value& v) {
  std::string storage;
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendJSONString(out, Masked(v.String(), storage));
      return;
    case Value::Kind::kInt64:
      AppendInt(out, v.Int64());
      return;
    case Value::Kind::kUint64:
      AppendUint(out, v.Uint64());
      return;
    case Value::Kind::kFloat64:
      // JSON has no NaN or infinity; written bare, they would make the whole line invalid, so they
      // become strings.
      if (std::isnan(v.Float64()) || std::isinf(v.Float64())) {
        AppendJSONString(out, v.Text());
      } else {
        out += v.Text();
      }
      return;
    case Value::Kind::kBool:
      out += v.Bool() ? "true" : "false";
      return;
    case Value::Kind::kDuration:
      AppendInt(out, v.Duration().count());
      return;
    case Value::Kind::kTime:
      AppendJSONString(out, FormatRFC3339Local(v.Time()));
      return;
    case Value::Kind::kAny:
      if (const Error* e = v.AsError(); e && !e->IsNone()) {
        AppendJSONString(out, Masked(e->Message(), storage));
      } else if (const nlohmann::json* j = v.AsJSON()) {
        // Invalid UTF-8 is replaced here, where the default error handler would throw out of a log
        // call.
        std::string dumped = j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += Masked(dumped, storage);
      } else {
        out += "null";
      }
      return;
    case Value::Kind::kGroup:
    case Value::Kind::kDeferred:
      break;
  }
  out += "null";
}

// Appends one attribute as a JSON member (after a comma when body is not empty).
void AppendJSONMember(std::string& body, const Attr& a) {
  // Resolved before the other tests, so that a deferred value yielding a group or an empty value
  // is treated like a direct one.
  if (a.value.kind() == Value::Kind::kDeferred) {
    AppendJSONMember(body, Attr{a.key, a.value.Resolve()});
    return;
  }
  const Value& v = a.value;
  if (v.kind() == Value::Kind::kGroup) {
    // Members are rendered apart first, so that an empty group leaves neither a key nor a comma.
    // With body "a":1, a group g holding b=2 gives "a":1,"g":{"b":2}, and one with an empty key
    // gives "a":1,"b":2.
    std::string members;
    for (const Attr& m : v.Group()) AppendJSONMember(members, m);
    if (members.empty()) return;
    if (!body.empty()) body += ',';
    if (a.key.empty()) {
      body += members;
      return;
    }
    AppendJSONString(body, a.key);
    body += ":{";
    body += members;
    body += '}';
    return;
  }
  if (a.key.empty() && v.kind() == Value::Kind::kAny && !v.AsError() && !v.AsJSON()) return;
  if (!body.empty()) body += ',';
  AppendJSONString(body, a.key);
  body += ':';
  AppendJSONValue(body, v);
}

void AppendTextValue(std::string& out, const Value& v) {
  std::string storage;
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendTextString(out, Masked(v.String(), storage));
      return;
    case Value::Kind::kTime:
      out += FormatRFC3339LocalMillis(v.Time());
      return;
    case Value::Kind::kAny: {
      std::string text = v.Text();
      AppendTextString(out, Masked(text, storage));
      return;
    }
    default: {
      std::string text = v.Text();
      AppendTextString(out, text);
      return;
    }
  }
}

// Appends one attribute as text pairs, each after a space.
void AppendTextPair(std::string& body, const std::string& prefix, const Attr& a) {
  if (a.value.kind() == Value::Kind::kDeferred) {
    AppendTextPair(body, prefix, Attr{a.key, a.value.Resolve()});
    return;
  }
  const Value& v = a.value;
  if (v.kind() == Value::Kind::kGroup) {
    // Groups are flattened into dotted keys: g holding a=1 and a group h with b=2 gives " g.a=1
    // g.h.b=2". An empty key adds no level.
    std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const Attr& m : v.Group()) AppendTextPair(body, inner, m);
    return;
  }
  if (a.key.empty() && v.kind() == Value::Kind::kAny && !v.AsError() && !v.AsJSON()) return;
  body += ' ';
  if (prefix.empty()) {
    AppendTextString(body, a.key);
  } else {
    AppendTextString(body, prefix + a.key);
  }
  body += '=';
  AppendTextValue(body, v);
}

const char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    strings::Rune r = strings::DecodeRune(s.substr(i));
    // Size 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text takes 3 bytes and is
    // copied below like other characters.
    if (r.rune == strings::kRuneError && r.size == 1) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  out += '"';
}

// An empty string is quoted so that the pair reads key="". Spaces, control characters, "=" and
// quotes would blur where a pair ends, while a backslash alone, as in a\b, needs no quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    strings::Rune r = strings::DecodeRune(s.substr(i));
    if (r.rune == strings::kRuneError || strings::IsSpace(r.rune) || !strings::IsPrint(r.rune)) return true;
    i += r.size;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

// Keeps the last folder and the name: "/srv/src/jobs/run.cc" gives "jobs/run.cc". The result is a
// view into path. A last slash at 0 returns early, as last - 1 would wrap round and the second
// search would find the same slash again.
std::string_view ShortFile(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t before = path.rfind('/', last - 1);
  if (before == std::string_view::npos) return path;
  return path.substr(before + 1);
}

// Cuts a compiler's function signature down to the qualified name. "void app::Run<int>(const T&)
// [with T = int]" first loses the " [with " part, then everything from the "(", and last the "void
// " before the name, which leaves "app::Run<int>".
std::string FunctionName(std::string_view sig) {
  if (size_t with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The parameter list: the first "(" outside template arguments ("operator()" is a name).
  int angle = 0;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      // The 8 letters of "operator" stand before this "(". Skipping its ")" as well lets the loop
      // reach the "(" of the parameters.
      if (i >= 8 && sig.substr(i - 8, 10) == "operator()") {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, open);
  // The return type: everything up to the last space outside template arguments.
  angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ' ' && angle == 0) start = i + 1;
  }
  name = name.substr(start);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name);
}

Attr SourceAttr(const char* function, const char* file, uint32_t line) {
  return GroupAttr("source", String("function", FunctionName(function ? function : "")),
               String("file", ShortFile(file ? file : "")), Int("line", line));
}

// ---- LineHandler ----

std::string LineHandler::Prefix() const {
  // Segment 0 is the top level and adds nothing to the prefix; open groups jobs and run give
  // "jobs.run.".
  std::string p;
  for (size_t i = 1; i < segments_.size(); ++i) p += segments_[i].name + ".";
  return p;
}

// Renders the attributes once, into the innermost group of a copy, and later records reuse that
// text. A deferred value given here is therefore resolved now and not again for each record.
std::shared_ptr<const LineHandler> LineHandler::AttrsAdded(const std::vector<Attr>& attrs) const {
  auto h = std::make_shared<LineHandler>(*this);
  std::string& rendered = h->segments_.back().rendered;
  if (out_->json) {
    for (const Attr& a : attrs) AppendJSONMember(rendered, a);
  } else {
    std::string prefix = Prefix();
    for (const Attr& a : attrs) AppendTextPair(rendered, prefix, a);
  }
  return h;
}

std::shared_ptr<const LineHandler> LineHandler::GroupOpened(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto h = std::make_shared<LineHandler>(*this);
  h->segments_.push_back({std::string(name), ""});
  return h;
}

std::shared_ptr<const Handler> LineHandler::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs.empty()) return shared_from_this();
  return AttrsAdded(attrs);
}

std::shared_ptr<const Handler> LineHandler::WithGroup(std::string_view name) const { return GroupOpened(name); }

Status LineHandler::Write(const Record& r, const std::vector<Attr>& extras) const {
  std::string line;
  line.reserve(256);
  std::string storage;
  if (out_->json) {
    line += "{\"time\":";
    AppendJSONString(line, FormatRFC3339Local(r.time));
    line += ",\"level\":";
    AppendJSONString(line, LevelName(r.level));
    line += ",\"msg\":";
    AppendJSONString(line, Masked(r.message, storage));
    // Built from the innermost open group outwards, so that a group left without members
    // is left out.
    std::string body;
    for (const Attr& a : r.attrs) AppendJSONMember(body, a);
    for (const Attr& a : extras) AppendJSONMember(body, a);
    // Counts down from the innermost group to segment 1. With "a":1 at the top, an open group g
    // holding "b":2 and a record with c=3, body goes from "c":3 to "g":{"b":2,"c":3}, and the line
    // ends in "a":1,"g":{"b":2,"c":3}}. Extras land in the innermost group too.
    for (size_t i = segments_.size(); i-- > 1;) {
      const Segment& seg = segments_[i];
      std::string inner = seg.rendered;
      if (!body.empty()) {
        if (!inner.empty()) inner += ',';
        inner += body;
      }
      body.clear();
      if (!inner.empty()) {
        AppendJSONString(body, seg.name);
        body += ":{";
        body += inner;
        body += '}';
      }
    }
    const std::string& root = segments_[0].rendered;
    if (!root.empty()) {
      line += ',';
      line += root;
    }
    if (!body.empty()) {
      line += ',';
      line += body;
    }
    line += "}\n";
  } else {
    line += "time=";
    line += FormatRFC3339LocalMillis(r.time);
    line += " level=";
    AppendTextString(line, LevelName(r.level));
    line += " msg=";
    AppendTextString(line, Masked(r.message, storage));
    // These parts were rendered with their own prefixes and leading spaces, so joining them is
    // enough.
    for (const Segment& seg : segments_) line += seg.rendered;
    std::string prefix = Prefix();
    for (const Attr& a : r.attrs) AppendTextPair(line, prefix, a);
    for (const Attr& a : extras) AppendTextPair(line, prefix, a);
    line += '\n';
  }
  // Only the sink call is under the lock, and it gets a whole line at once, so loggers sharing
  // this output do not mix their lines.
  std::unique_lock lock(out_->mu);
  return out_->sink(line);
}

// ---- WrapHandler ----

bool WrapHandler::Enabled(const Context*, int level) const {
  // A collector makes warnings wanted even below the level: with the level at error, Handle
  // collects a warning but does not write it.
  return level >= level_->Current() || (recent_ && level >= kWarn);
}

std::shared_ptr<const Handler> WrapHandler::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs.empty()) return shared_from_this();
  auto h = std::make_shared<WrapHandler>(*this);
  // Must run before the loop, which prefixes the keys and moves the attributes out; next_ does its
  // own nesting and needs the bare keys.
  h->next_ = next_->AttrsAdded(attrs);
  for (Attr& a : attrs) {
    a.key = prefix_ + a.key;
    h->attrs_.push_back(std::move(a));
  }
  return h;
}

std::shared_ptr<const Handler> WrapHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto h = std::make_shared<WrapHandler>(*this);
  // Both steps belong together: next_ nests the written line, while prefix_ marks the keys kept in
  // attrs_, where id under jobs becomes "jobs.id".
  h->next_ = next_->GroupOpened(name);
  h->prefix_ = prefix_ + std::string(name) + ".";
  return h;
}

Status WrapHandler::Handle(const Context* ctx, const Record& r) const {
  std::vector<Attr> extras;
  if (ctx != nullptr) extras.reserve(Attrs(*ctx).size() + 2);
  auto present = [&](std::string_view key) {
    // Keys are compared only at the top level; with a group open the answer is false and extras
    // are added unchecked.
    if (!prefix_.empty()) return false;
    for (const Attr& a : attrs_) {
      if (a.key == key) return true;
    }
    for (const Attr& a : extras) {
      if (a.key == key) return true;
    }
    for (const Attr& a : r.attrs) {
      if (a.key == key) return true;
    }
    return false;
  };
  if (ctx != nullptr) {
    for (const Attr& a : Attrs(*ctx)) {
      // At the top level a key set on the logger or the record wins over the context's, and of two
      // equal context keys the first stays.
      if (!present(a.key)) extras.push_back(a);
    }
    if (TraceLookup lookup = g_trace_lookup.load(); lookup != nullptr) {
      TraceIDs ids = lookup(*ctx);
      if (!ids.trace_id.empty() && !ids.span_id.empty()) {
        extras.push_back(String("trace_id", ids.trace_id));
        extras.push_back(String("span_id", ids.span_id));
      }
    }
  }
  if (r.level >= kWarn) {
    if (r.file != nullptr && !present("source")) extras.push_back(SourceAttr(r.function, r.file, r.line));
    if (const Detailed* d = DetailOf(r.attrs); d != nullptr && !present("error_detail")) {
      extras.push_back(GroupAttr("error_detail", d->LogDetail()));
    }
    if (const Error* e = FirstError(r.attrs)) {
      std::string types = ErrorTypes(*e);
      if (!types.empty() && !present("error_types")) extras.push_back(String("error_types", types));
      std::string cls = ErrorClass(*e);
      if (!cls.empty() && !present("error_class")) extras.push_back(String("error_class", cls));
    }
    if (recent_) recent_->Add(attrs_, prefix_, r, extras);
  }
  if (r.level < level_->Current()) return Ok();
  return next_->Write(r, extras);
}

}  // namespace detail

// ---- Logger ----

Logger Logger::WithAttrs(std::vector<Attr> attrs) const {
  if (!h_ || attrs.empty()) return *this;
  return Logger(h_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!h_ || name.empty()) return *this;
  return Logger(h_->WithGroup(name));
}

// The logger must have a handler, as h_ is used without a test. The status of Handle is discarded,
// so a failing sink does not reach the code that logs.
void Logger::Emit(const Context* ctx, int level, const Msg& msg, std::vector<Attr> attrs) const {
  Record r;
  r.time = Now();
  r.level = level;
  r.message = std::string(msg.text);
  r.file = msg.where.file_name();
  r.function = msg.where.function_name();
  r.line = msg.where.line();
  r.attrs = std::move(attrs);
  (void)h_->Handle(ctx, r);
}

Logger NewWith(Sink writer, std::string_view format, std::shared_ptr<Level> level, std::shared_ptr<Recent> collector) {
  if (!level) level = NewLevel(kInfo);
  auto out = std::make_shared<detail::Output>();
  out->sink = std::move(writer);
  // Any format other than "text", an empty one included, means JSON.
  out->json = format != "text";
  out->level = level;
  auto line = std::make_shared<detail::LineHandler>(out);
  return Logger(std::make_shared<detail::WrapHandler>(line, std::move(collector), std::move(level)));
}

// Gives null for a logger without a handler or with one of another type, since dynamic_cast passes
// a null pointer through.
std::shared_ptr<Recent> RecentOf(const Logger& logger) {
  auto* h = dynamic_cast<const detail::WrapHandler*>(logger.handler().get());
  return h ? h->recent() : nullptr;
}

// Returns the live level and not a copy: the handler asks it for each record, so a change also
// reaches loggers derived from this one.
std::shared_ptr<Level> LevelOf(const Logger& logger) {
  auto* h = dynamic_cast<const detail::WrapHandler*>(logger.handler().get());
  return h ? h->level() : nullptr;
}

}  // namespace quillmere::logging
