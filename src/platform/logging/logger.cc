/*
 * Provides the sinks that carry finished lines to a descriptor or a stream, and the attribute list
 * that a context carries. With builds a new list from the old one and stores it under a private
 * key, Attrs reads it back, and the correlation identifier is an ordinary entry of that list.
 */
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "platform/logging/logger.h"

namespace quillmere::logging {

Sink FdSink(int fd) {
  return [fd](std::string_view line) -> Status {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno(errno));
      }
      // A write may take only part of the line: after 30 of 100 bytes the loop goes on with the
      // other 70.
      line.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
}

Sink StreamSink(std::ostream& out) {
  return [&out](std::string_view line) -> Status {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    if (!out) return Fail(Error::New("logging: write failed"));
    return Ok();
  };
}

namespace {

using List = std::vector<Attr>;
const ContextKey<List> kCtxKey;

constexpr std::string_view kCorrelationKey = "correlation_id";

}  // namespace

const std::vector<Attr>& Attrs(const Context& ctx) {
  static const List empty;
  const List* list = ctx.Value(kCtxKey);
  return list ? *list : empty;
}

Context With(const Context& ctx, std::vector<Attr> attrs) {
  const List& old = Attrs(ctx);
  List merged = old;
  for (Attr& a : attrs) {
    bool known = false;
    // Keys are compared with the old list only, so two new attributes sharing a key are both
    // added.
    for (const Attr& o : old) {
      if (o.key == a.key) {
        known = true;
        break;
      }
    }
    if (!known) merged.push_back(std::move(a));
  }
  if (merged.size() == old.size()) return ctx;
  return ctx.WithValue(kCtxKey, std::move(merged));
}

Context WithCorrelationID(const Context& ctx, std::string_view id) {
  return With(ctx, String(std::string(kCorrelationKey), id));
}

std::string CorrelationID(const Context& ctx) {
  for (const Attr& a : Attrs(ctx)) {
    if (a.key == kCorrelationKey) return a.value.Resolve().Text();
  }
  return "";
}

}  // namespace quillmere::logging
