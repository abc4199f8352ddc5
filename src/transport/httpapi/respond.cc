/*
 * Turns what handlers produce into HTTP answers, and JSON request bodies into values. Body reading
 * runs through ReadOneValue, which bounds and parses the text, and then field by field through the
 * setters the caller supplies. A reader that returns false or nullopt has dealt with the response
 * itself, so the caller must return without writing. Failures from the domain go to
 * WriteDomainError, which picks status and body by the kind of error and logs those the server has
 * to answer for. The remaining helpers shorten routes, methods, paths and values to forms fit for
 * logs.
 */
#include <map>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/jsoncursor.h"
#include "identity/errors.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {

std::string CorrelationID(const Context& ctx) { return logging::CorrelationID(ctx); }

// Indent -1 gives compact output on one line. With the replace handler, invalid UTF-8 in a string
// becomes the replacement character; the library's default would throw in the middle of answering.
std::string MarshalJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(MarshalJSON(value) + "\n");
}

// The overload for plain json, whose object keys come out sorted; ordered_json keeps the order in
// which the handler inserted them.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void WriteProblem(http::ResponseWriter& w, const http::Request& r, apierror::Problem p) {
  apierror::Write(w, CorrelationID(r.ctx), std::move(p));
}

apierror::Problem BadRequest(std::string_view detail) {
  apierror::Problem p = apierror::New(400, "bad_request", "Bad request");
  p.detail = std::string(detail);
  return p;
}

// "GET /api/v1/remote/devices" becomes "/api/v1/remote/devices". A pattern without a method is
// returned whole, and an empty one, where no route matched, gets a fixed word.
std::string RouteOf(std::string_view pattern) {
  if (pattern.empty()) return "unmatched";
  size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos) return std::string(pattern);
  return std::string(pattern.substr(sp + 1));
}

// Maps a method chosen by the client onto a closed set of values. The comparison is
// case-sensitive, so "get" gives "_OTHER".
std::string NormalizeMethod(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view m : kKnown)
    if (m == method) return std::string(method);
  return "_OTHER";
}

bool IsHealthPath(std::string_view path) { return path == "/livez" || path == "/readyz"; }

// Replaces the path segment after each "/media/s/" with an ellipsis: "/media/s/abc/x" becomes
// "/media/s/…/x". An empty segment gets no ellipsis.
std::string LoggedPath(std::string_view path) {
  static constexpr std::string_view kMedia = "/media/s/";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = path.find(kMedia, from)) != std::string_view::npos;) {
    size_t seg = at + kMedia.size();
    size_t end = path.find('/', seg);
    if (end == std::string_view::npos) end = path.size();
    out.append(path.substr(from, seg - from));
    if (end > seg) out += "…";
    // Resumes at the slash that ends the segment, not after it, because that slash may begin
    // another "/media/s/".
    from = end;
  }
  out.append(path.substr(from));
  return out;
}

// n counts bytes, and the ellipsis comes on top of it, so a shortened result can be longer than n.
std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(strings::TruncateUTF8(s, n)) + "…";
}

}  // namespace quillmere::httpapi

namespace quillmere::httpapi {

namespace {

// The identifiers of the matched pattern's wildcards named id, ...Id or ...ID.
std::vector<logging::Attr> RouteIDs(const http::Request& r) {
  std::vector<logging::Attr> out;
  std::string_view p = r.pattern;
  size_t pos = 0;
  while ((pos = p.find('{', pos)) != std::string_view::npos) {
    size_t end = p.find('}', pos);
    if (end == std::string_view::npos) break;
    std::string_view name = p.substr(pos + 1, end - pos - 1);
    // Moved on before the checks below, so that their continue cannot find the same brace again.
    pos = end + 1;
    // A wildcard for the rest of the path is written {name...}; its value is looked up under the
    // bare name.
    if (name.ends_with("...")) name.remove_suffix(3);
    if (name != "id" && !name.ends_with("Id") && !name.ends_with("ID")) continue;
    std::string value = r.PathValue(name);
    if (value.empty()) continue;
    out.push_back(logging::String("route." + std::string(name), Truncate(value, 64)));
  }
  return out;
}

}  // namespace

int IdentityStatus(std::string_view code) {
  // The transparent comparator std::less<> allows a lookup by string_view without building a
  // string. A code with no entry is answered with 400, so a new code that needs another status
  // must be added here.
  static const std::map<std::string, int, std::less<>> kTable = {
      {"unauthenticated", 401}, {"session_expired", 401}, {"session_locked", 401},
      {"invalid_credentials", 401}, {"forbidden", 403}, {"confirmation_required", 428},
      {"cannot_delete_self", 409}, {"remote_access_denied", 403}, {"quick_code_not_allowed", 403},
      {"not_found", 404}, {"device_unknown", 404}, {"setup_done", 409},
      {"setup_token_invalid", 403}, {"email_taken", 409}, {"last_admin", 409},
      {"invitation_expired", 410}, {"sign_in_link_expired", 410}, {"sign_in_link_used", 410},
      {"password_reset_invalid", 410}, {"quick_code_locked", 423}, {"second_factor_required", 401},
      {"second_factor_invalid", 401}, {"second_factor_expired", 401}, {"second_factor_enabled", 409},
      {"second_factor_not_enabled", 409}, {"second_factor_unreadable", 409}, {"rate_limited", 429},
      {"validation_failed", 422},
  };
  auto it = kTable.find(code);
  return it == kTable.end() ? 400 : it->second;
}

void LogRequestError(const http::Request& r, const logging::Logger& log, int level, std::string_view msg,
                     const Error& err, int status, std::string_view code, std::source_location loc) {
  // Tested first so that a disabled level costs no attribute building.
  if (!log.Enabled(&r.ctx, level)) return;
  std::vector<logging::Attr> attrs = {
      logging::String("method", r.method),
      logging::String("route", RouteOf(r.pattern)),
      logging::Int("status", status),
      logging::String("code", code),
  };
  for (logging::Attr& a : RouteIDs(r)) attrs.push_back(std::move(a));
  attrs.push_back(logging::Err(err));
  log.LogAttrs(&r.ctx, level, logging::Msg(msg, loc), std::move(attrs));
}

// Tries the kinds of error in turn, and the first match answers. An error no branch recognises is
// logged in full, while the client learns only that it was internal.
void WriteDomainError(http::ResponseWriter& w, const http::Request& r, const logging::Logger& log, const Error& err,
                      std::source_location loc) {
  // The challenge carries a token and an expiry that the client needs to continue signing in, so
  // it gets its own answer with both as extra members.
  if (const identity::SecondFactorChallenge* c = identity::AsChallenge(err)) {
    apierror::Problem p = apierror::New(401, "second_factor_required", c->Message());
    p.extra = {{"challenge", c->token}, {"expires_at", FormatRFC3339(c->expires_at)}};
    WriteProblem(w, r, std::move(p));
    return;
  }
  if (const CodedError* coded = As<CodedError>(err)) {
    int64_t retry = coded->RetryAfterSeconds();
    if (retry > 0) w.Headers().Set("Retry-After", std::to_string(retry));
    int status = coded->HTTPStatus();
    if (status >= 500) LogRequestError(r, log, logging::kWarn, "request failed", err, status, coded->ErrorCode(), loc);
    WriteProblem(w, r, apierror::New(status, coded->ErrorCode(), coded->Message()));
    return;
  }
  if (const identity::Error* e = identity::AsError(err)) {
    if (e->retry_after > Duration::zero()) {
      // Rounded up, so the client is not told to return too early: 1.2 seconds becomes 2, and 0.3
      // becomes 1 rather than 0.
      int64_t secs = std::chrono::ceil<seconds>(e->retry_after).count();
      w.Headers().Set("Retry-After", std::to_string(secs));
    }
    apierror::Problem p = apierror::New(IdentityStatus(e->code), e->code, e->message);
    p.errors = e->fields;
    WriteProblem(w, r, std::move(p));
    return;
  }
  if (Is(err, kCanceled)) return;  // the client went away: nobody to answer
  LogRequestError(r, log, logging::kError, "request failed", err, 500, "internal", loc);
  WriteProblem(w, r, apierror::New(500, "internal", "Internal server error"));
}

std::optional<id::ID> PathID(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                             std::string_view prefix) {
  // An id that does not decode under the expected prefix gets a 404, like a resource that does not
  // exist, not a 400.
  Result<id::ID> v = id::Decode(prefix, r.PathValue(name));
  if (!v) {
    WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
    return std::nullopt;
  }
  return *v;
}

std::string JSONErrorDetail(const Error& err) {
  // Matched by kind for a fixed text; other messages are cut to 200 bytes, since they can contain
  // text from the body.
  if (Is(err, http::kErrBodyTooLarge)) return "body too large";
  return std::string(strings::TruncateUTF8(err.Message(), 200));
}

namespace {

// The reader's message without its library prefix ("[json.exception.parse_error.101] ")
// and without the text it last read: a body carries passwords and keys, and a string left
// open or holding a raw control character would be quoted back from its first byte.
std::string ReaderMessage(const nlohmann::json::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    size_t close = m.find("] ");
    if (close != std::string_view::npos) m = m.substr(close + 2);
  }
  // Everything from this marker on is dropped, including what the library says it expected.
  if (size_t read = m.find("; last read: "); read != std::string_view::npos) m = m.substr(0, read);
  return std::string(m);
}

// Reads the whole body within limit and parses exactly one value of any type. A max_depth of 0
// skips the nesting check. False means a problem was written, except after cancellation, when
// nothing is.
bool ReadOneValue(http::ResponseWriter& w, http::Request& r, nlohmann::json& out, size_t limit = kMaxJSONBody,
                  int max_depth = 0) {
  Result<std::string> body = r.ReadBody(limit);
  if (!body) {
    if (Is(body.error(), kCanceled)) return false;
    WriteProblem(w, r, BadRequest("invalid JSON body: " + JSONErrorDetail(body.error())));
    return false;
  }
  // A body nested past the bound is refused before anything is built: building, writing
  // and freeing a value recurse once per level.
  if (max_depth > 0) {
    std::string problem = OneValueProblem(*body, "", max_depth);
    // Only the nesting verdict counts here; other problems are left to the parser below. The test
    // relies on the opening words of OneValueProblem's message.
    if (problem.starts_with("nested deeper")) {
      WriteProblem(w, r, BadRequest("invalid JSON body: " + problem));
      return false;
    }
  }
  // Extraction from a stream stops after one value, which lets the loop below judge the rest: "{}"
  // and a newline pass, "{}{}" is refused.
  std::istringstream in(*body);
  try {
    in >> out;
  } catch (const nlohmann::json::exception& e) {
    WriteProblem(w, r, BadRequest("invalid JSON body: " + JSONErrorDetail(Error::New(ReaderMessage(e)))));
    return false;
  }
  for (char c; in.get(c);) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    WriteProblem(w, r, BadRequest("a single JSON object is expected"));
    return false;
  }
  return true;
}

}  // namespace

bool DecodeJSON(http::ResponseWriter& w, http::Request& r, nlohmann::json& dest, size_t limit) {
  return ReadOneValue(w, r, dest, limit);
}

namespace {

// The field of a key: the exact name first, then ignoring case.
const BodyField* FieldOf(const std::vector<BodyField>& fields, std::string_view key) {
  // Two passes let an exact name win whatever the order of the fields. The pointer returned points
  // into the caller's vector.
  for (const BodyField& f : fields)
    if (f.name == key) return &f;
  for (const BodyField& f : fields)
    if (strings::EqualFold(f.name, key)) return &f;
  return nullptr;
}

}  // namespace

// Reports failure by throwing the library's type_error, unlike DecodeJSONFields, which writes the
// answer. Thrown from within a field's setter there, it is caught and becomes a 400 naming the
// outer field.
void body_detail::SetFields(const nlohmann::json& j, const std::vector<BodyField>& fields) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", nullptr);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const BodyField* field = FieldOf(fields, it.key());
    if (field == nullptr) throw nlohmann::json::type_error::create(302, "unknown field " + it.key(), nullptr);
    field->set(it.value());
  }
}

// Setters run as the keys are visited, so on false some targets may already be changed and must be
// discarded. Fields missing from the body are not touched, so they keep their defaults.
bool DecodeJSONFields(http::ResponseWriter& w, http::Request& r, std::vector<BodyField> fields, size_t limit,
                      int max_depth) {
  nlohmann::json j;
  if (!ReadOneValue(w, r, j, limit, max_depth)) return false;
  auto fail = [&](std::string msg) {
    WriteProblem(w, r, BadRequest("invalid JSON body: " + JSONErrorDetail(Error::New(std::move(msg)))));
    return false;
  };
  if (!j.is_object()) return fail(Sprintf("json: cannot unmarshal %s into an object", j.type_name()));
  // Keys are visited in sorted order, capitals first. If a body has both "Mode" and "mode" for one
  // field, "mode" is set last.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const BodyField* field = FieldOf(fields, it.key());
    if (field == nullptr) return fail(Sprintf("json: unknown field %q", it.key()));
    try {
      field->set(it.value());
    } catch (const nlohmann::json::exception&) {
      // Names the type received and the declared field name, not the exception's own text.
      return fail(Sprintf("json: cannot unmarshal %s into field %q", it.value().type_name(), field->name));
    }
  }
  return true;
}

}  // namespace quillmere::httpapi
