/*
 * Turns the protocol's records into JSON and back. Writing builds each object directly, with
 * helpers that keep empty maps and lists as {} and []. Reading goes through Reader: chained calls
 * fill the fields of a local record, the first failure is remembered and turns the later steps
 * into no-ops, and Done hands over the finished record or that failure. The lenient field
 * functions share the same key lookup but report nothing: a value of the wrong type becomes the
 * zero value.
 */
#include "base/base64.h"
#include "base/strings.h"
#include "modules/protocol/protocol.h"

namespace quillmere::protocol {

using nlohmann::json;

const json* Field(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  // The loop doesn't stop at the first match, so among several spellings the last in iteration
  // order wins: asked for "id", an object holding "ID" and "Id" gives "Id", as keys are iterated
  // in sorted order.
  const json* found = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (strings::EqualFold(it.key(), key)) found = &*it;
  }
  return found;
}

std::string StringField(const json& j, std::string_view key) {
  const json* v = Field(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntField(const json& j, std::string_view key) {
  const json* v = Field(j, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Casting a double outside int64_t's range is undefined, so the bounds sit a little inside
    // 2^63 (about 9.223e18). NaN fails both comparisons and gives 0 too; 2.9 is truncated to 2.
    return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}

// Integers are accepted as well as reals; beyond 2^53 they may be rounded.
double RealField(const json& j, std::string_view key) {
  const json* v = Field(j, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

bool BoolField(const json& j, std::string_view key) {
  const json* v = Field(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

namespace {

// Reads the fields of one record: an absent key or null leaves the zero value; a value of
// another type is an error naming the key.
class Reader {
 public:
  // Null passes as an empty record: Field finds nothing in it, so the fields keep their defaults.
  // The reader only refers to j, which must outlive the chain.
  explicit Reader(const json& j) : j_(j) {
    if (!j.is_null() && !j.is_object()) err_ = quillmere::Error::New("protocol: an object is expected");
  }

  Reader& Str(std::string_view key, std::string& out) {
    if (const json* v = Get(key)) v->is_string() ? void(out = v->get<std::string>()) : Bad(key);
    return *this;
  }
  // Stricter than IntField: 5.0 is stored as a real and refused, and an unsigned value above
  // INT64_MAX is an error instead of wrapping to a negative number.
  Reader& Int(std::string_view key, int64_t& out) {
    if (const json* v = Get(key)) {
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
        out = v->get<int64_t>();
      } else {
        Bad(key);
      }
    }
    return *this;
  }
  Reader& Bool(std::string_view key, bool& out) {
    if (const json* v = Get(key)) v->is_boolean() ? void(out = v->get<bool>()) : Bad(key);
    return *this;
  }
  // Takes a value of whatever type; only null is treated as absent and leaves out untouched.
  Reader& Raw(std::string_view key, json& out) {
    if (const json* v = Get(key)) out = *v;
    return *this;
  }
  Reader& Object(std::string_view key, json& out) {
    if (const json* v = Get(key)) v->is_object() ? void(out = *v) : Bad(key);
    return *this;
  }
  // The type is qualified because inside this class the plain name Bytes means this method. Text
  // that isn't valid Base64 is reported with the same error as a value that isn't a string.
  Reader& Bytes(std::string_view key, protocol::Bytes& out) {
    if (const json* v = Get(key)) {
      if (!v->is_string()) return Bad(key), *this;
      Result<std::vector<uint8_t>> b = DecodeBase64(v->get_ref<const std::string&>());
      b ? void(out = std::move(*b)) : Bad(key);
    }
    return *this;
  }
  Reader& Strings(std::string_view key, std::vector<std::string>& out) {
    if (const json* v = Get(key)) {
      if (!v->is_array()) return Bad(key), *this;
      out.clear();
      for (const json& e : *v) {
        // One wrong element refuses the whole list. The elements already stored in out do no harm,
        // since Done then returns the error in place of the record.
        if (!e.is_string()) return Bad(key), *this;
        out.push_back(e.get<std::string>());
      }
    }
    return *this;
  }
  Reader& StringMap(std::string_view key, std::map<std::string, std::string>& out) {
    if (const json* v = Get(key)) {
      if (!v->is_object()) return Bad(key), *this;
      out.clear();
      for (auto it = v->begin(); it != v->end(); ++it) {
        // A null value is refused here, although a null for the whole map counts as absent. Keys
        // are kept as spelled, so "A" and "a" stay two entries.
        if (!it->is_string()) return Bad(key), *this;
        out[it.key()] = it->get<std::string>();
      }
    }
    return *this;
  }
  Reader& JSONMap(std::string_view key, std::map<std::string, json>& out) {
    if (const json* v = Get(key)) {
      if (!v->is_object()) return Bad(key), *this;
      out.clear();
      for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = *it;
    }
    return *this;
  }
  Reader& Headers(std::string_view key, HeaderMap& out) {
    if (const json* v = Get(key)) {
      if (!v->is_object()) return Bad(key), *this;
      out.clear();
      for (auto it = v->begin(); it != v->end(); ++it) {
        // The entry is created before the value is looked at, so {"X": null} yields X with no
        // values rather than losing the name.
        std::vector<std::string>& values = out[it.key()];
        if (it->is_null()) continue;
        if (!it->is_array()) return Bad(key), *this;
        for (const json& e : *it) {
          if (!e.is_string()) return Bad(key), *this;
          values.push_back(e.get<std::string>());
        }
      }
    }
    return *this;
  }
  template <class T>
  Reader& Record(std::string_view key, T& out) {
    if (const json* v = Get(key)) {
      Result<T> r = T::FromJSON(*v);
      // The nested record's own error is dropped; the caller learns only the outer key, such as
      // "context".
      r ? void(out = std::move(*r)) : Bad(key);
    }
    return *this;
  }

  template <class T>
  Result<T> Done(T value) {
    if (err_) return Fail(err_);
    return value;
  }

 private:
  const json* Get(std::string_view key) {
    // After a failure each later step sees its key as absent, which keeps the first error and
    // skips the remaining work.
    if (err_) return nullptr;
    const json* v = Field(j_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Bad(std::string_view key) {
    if (!err_) err_ = quillmere::Errorf("protocol: %q has the wrong type", key);
  }

  const json& j_;
  quillmere::Error err_;
};

json StringMapJSON(const std::map<std::string, std::string>& m) {
  // Starts as an object because a default json is null: an empty map must leave as {}.
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json HeadersJSON(const HeaderMap& h) {
  json o = json::object();
  for (const auto& [k, v] : h) o[k] = v;
  return o;
}

json StringsJSON(const std::vector<std::string>& v) { return v.empty() ? json::array() : json(v); }

}  // namespace

json Error::ToJSON() const {
  json j = {{"code", code}, {"message", message}};
  // Leaving out the empty reason and the zero delay loses nothing, as FromJSON gives an absent key
  // those same values.
  if (!reason.empty()) j["reason"] = reason;
  if (retry_after != 0) j["retry_after"] = retry_after;
  return j;
}

Result<Error> Error::FromJSON(const json& j) {
  Error e;
  return Reader(j).Str("code", e.code).Str("message", e.message).Str("reason", e.reason).Int("retry_after", e.retry_after).Done(e);
}

json Hello::ToJSON() const {
  json j = {{"protocol", protocol}, {"module", module}};
  if (!engine.empty()) j["engine"] = engine;
  if (!version.empty()) j["version"] = version;
  if (binary) j["binary"] = true;
  return j;
}

Result<Hello> Hello::FromJSON(const json& j) {
  Hello h;
  return Reader(j)
      .Int("protocol", h.protocol)
      .Str("module", h.module)
      .Str("engine", h.engine)
      .Str("version", h.version)
      .Bool("binary", h.binary)
      .Done(h);
}

json Described::ToJSON() const {
  json s = json::object();
  for (const auto& [k, v] : surfaces) s[k] = v;
  json j = {{"module", module},
            {"version", version},
            {"graph", graph},
            {"settings", StringMapJSON(settings)},
            {"surfaces", std::move(s)}};
  if (!assets.empty()) j["assets"] = assets;
  return j;
}

Result<Described> Described::FromJSON(const json& j) {
  Described d;
  return Reader(j)
      .Str("module", d.module)
      .Str("version", d.version)
      .Raw("graph", d.graph)
      .StringMap("settings", d.settings)
      .JSONMap("surfaces", d.surfaces)
      .Strings("assets", d.assets)
      .Done(d);
}

json Welcome::ToJSON() const {
  json j = {{"protocol", protocol}, {"capabilities", StringsJSON(capabilities)}};
  if (binary) j["binary"] = true;
  if (described) j["described"] = described->ToJSON();
  return j;
}

Result<Welcome> Welcome::FromJSON(const json& j) {
  Welcome w;
  Reader r(j);
  r.Int("protocol", w.protocol).Strings("capabilities", w.capabilities).Bool("binary", w.binary);
  // Record needs an existing object to fill, so the optional is created first, and only when the
  // key holds something: {} gives a Described with zero values, null or no key gives none.
  if (const json* d = Field(j, "described"); d != nullptr && !d->is_null()) {
    w.described.emplace();
    r.Record("described", *w.described);
  }
  return r.Done(w);
}

json Configure::ToJSON() const { return {{"settings", settings.is_null() ? json::object() : settings}}; }

Result<Configure> Configure::FromJSON(const json& j) {
  Configure c;
  // Without the key the member keeps its default {}; an array or a text is refused.
  return Reader(j).Object("settings", c.settings).Done(c);
}

json CheckResult::ToJSON() const {
  json j = {{"state", state}};
  if (!message.empty()) j["message"] = message;
  return j;
}

Result<CheckResult> CheckResult::FromJSON(const json& j) {
  CheckResult c;
  return Reader(j).Str("state", c.state).Str("message", c.message).Done(c);
}

json FetchRequest::ToJSON() const {
  json j = {{"method", method}, {"url", url}};
  if (!headers.empty()) j["headers"] = HeadersJSON(headers);
  // An empty body is left out, so the reader can't tell an empty body from an absent one.
  if (!body.empty()) j["body"] = EncodeBase64(body);
  return j;
}

Result<FetchRequest> FetchRequest::FromJSON(const json& j) {
  FetchRequest f;
  return Reader(j).Str("method", f.method).Str("url", f.url).Headers("headers", f.headers).Bytes("body", f.body).Done(f);
}

json FetchResponse::ToJSON() const {
  json j = {{"status", status}};
  if (!headers.empty()) j["headers"] = HeadersJSON(headers);
  if (!body.empty()) j["body"] = EncodeBase64(body);
  return j;
}

Result<FetchResponse> FetchResponse::FromJSON(const json& j) {
  FetchResponse f;
  return Reader(j).Int("status", f.status).Headers("headers", f.headers).Bytes("body", f.body).Done(f);
}

json LogEntry::ToJSON() const { return {{"level", level}, {"message", message}}; }

Result<LogEntry> LogEntry::FromJSON(const json& j) {
  LogEntry e;
  return Reader(j).Str("level", e.level).Str("message", e.message).Done(e);
}

json Sealed::ToJSON() const { return {{"data", EncodeBase64(data)}}; }

Result<Sealed> Sealed::FromJSON(const json& j) {
  Sealed s;
  return Reader(j).Bytes("data", s.data).Done(s);
}

json SubjectForget::ToJSON() const { return {{"subject", subject}}; }

Result<SubjectForget> SubjectForget::FromJSON(const json& j) {
  SubjectForget s;
  return Reader(j).Str("subject", s.subject).Done(s);
}

json SurfaceContext::ToJSON() const {
  json j = json::object();
  if (!item_id.empty()) j["item_id"] = item_id;
  if (position_ms != 0) j["position_ms"] = position_ms;
  return j;
}

Result<SurfaceContext> SurfaceContext::FromJSON(const json& j) {
  SurfaceContext c;
  return Reader(j).Str("item_id", c.item_id).Int("position_ms", c.position_ms).Done(c);
}

json SurfaceRequest::ToJSON() const {
  json j = {{"surface", surface}};
  if (!params.empty()) j["params"] = StringMapJSON(params);
  // Written even when both of its fields are at zero, in which case it is {}.
  j["context"] = context.ToJSON();
  j["locale"] = locale;
  j["audience"] = audience;
  j["subject"] = subject;
  return j;
}

Result<SurfaceRequest> SurfaceRequest::FromJSON(const json& j) {
  SurfaceRequest s;
  return Reader(j)
      .Str("surface", s.surface)
      .StringMap("params", s.params)
      .Record("context", s.context)
      .Str("locale", s.locale)
      .Str("audience", s.audience)
      .Str("subject", s.subject)
      .Done(s);
}

json SurfaceActionRequest::ToJSON() const {
  json j = request.ToJSON();
  j["action"] = action;
  // Values that are empty or not an object are left out; the reader then restores {}.
  if (values.is_object() && !values.empty()) j["values"] = values;
  return j;
}

Result<SurfaceActionRequest> SurfaceActionRequest::FromJSON(const json& j) {
  SurfaceActionRequest a;
  // Both readers go over the same flat object, each ignoring the other's keys. An error in the
  // request part returns at once, before "action" is read.
  a.request = TRY(SurfaceRequest::FromJSON(j));
  return Reader(j).Str("action", a.action).Object("values", a.values).Done(a);
}

}  // namespace quillmere::protocol
