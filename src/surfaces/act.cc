// Actions of surfaces (values cleaned, a limit per account, the module's answer checked,
// the module's pages dropped on success) and the images modules ship with their surfaces.
#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/format.h"
#include "surfaces/surfaces.h"

namespace quillmere::surfaces {

using json = nlohmann::json;

namespace {

constexpr size_t kMaxValues = 20;
constexpr size_t kMaxText = 600;
constexpr size_t kMaxFileName = 200;
constexpr size_t kMaxFileBytes = 2097152;
constexpr Duration kActionWindow = std::chrono::seconds(60);

// Built by count because a string made from the literal "\0" would stop at the zero byte and come
// out empty.
std::string Nul() { return std::string(1, '\0'); }

// "^[a-z0-9][a-z0-9._-]{0,63}$"
bool ValidAssetName(std::string_view s) {
  // 64 is the first character plus the 63 that may follow. The first must be a letter or digit, so
  // "logo-2.png" passes while ".png" and ".." do not, and a slash is refused anywhere.
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

// Expects v to be an object, which CleanValues has checked. Decoding only proves the content and
// its size: the result carries the Base64 text as it was received.
Result<json> CleanFile(const std::string& name, const json& v) {
  const Error shape = ValidationError(Sprintf("value %q: a file is {name, data_base64}", name));
  // Exactly two members with both names present leaves no room for an extra key.
  if (v.size() != 2 || !v.contains("name") || !v.contains("data_base64")) return Fail(shape);
  const json& fname = v["name"];
  if (!fname.is_string()) return Fail(shape);
  const std::string& n = fname.get_ref<const std::string&>();
  // The explicit length 3 makes the zero byte one of the refused characters; without it the view
  // would end before that byte.
  if (n.empty() || n.size() > kMaxFileName || n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return Fail(shape);
  const Error size =
      ValidationError(Sprintf("value %q: a file of 1 byte to %d bytes, in base64", name, kMaxFileBytes));
  const json& data = v["data_base64"];
  if (!data.is_string()) return Fail(size);
  const std::string& text = data.get_ref<const std::string&>();
  // Longer than the largest file can be in Base64: refused before it is decoded.
  if (text.empty() || text.size() > (kMaxFileBytes + 2) / 3 * 4) return Fail(size);
  Result<std::vector<uint8_t>> bytes = DecodeBase64(text);
  // The text limit works in whole groups: 2097152 bytes need 699051 groups, or 2796204 characters,
  // which can decode to 2097153 bytes. The decoded size therefore needs its own check.
  if (!bytes || bytes->empty() || bytes->size() > kMaxFileBytes) return Fail(size);
  return json{{"name", n}, {"data_base64", text}};
}

}  // namespace

// Null counts as no values and gives an empty object. The first bad entry refuses the whole set,
// so a caller never gets a partly cleaned object.
Result<json> CleanValues(const json& values) {
  json out = json::object();
  if (values.is_null()) return out;
  if (!values.is_object()) return Fail(ValidationError("values: an object is expected"));
  if (values.size() > kMaxValues) return Fail(ValidationError(Sprintf("at most %d values", kMaxValues)));
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& name = it.key();
    const json& v = it.value();
    if (!ValidName(name)) return Fail(ValidationError(Sprintf("value %q is not valid", name)));
    if (v.is_null() || v.is_boolean()) {
      out[name] = v;
    } else if (v.is_number_integer()) {
      // An unsigned value past the signed range would turn negative in the conversion below:
      // 9223372036854775808 would become -9223372036854775808.
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return Fail(ValidationError(Sprintf("value %q: an integer is expected", name)));
      out[name] = v.get<int64_t>();
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // 2^63 is the first double past the signed range.
      if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return Fail(ValidationError(Sprintf("value %q: an integer is expected", name)));
      // Whole floats become integers, so 3.0 is passed on as 3 while 3.5 was refused above. The
      // range test must come first, since casting a double outside the range is undefined.
      out[name] = static_cast<int64_t>(d);
    } else if (v.is_string()) {
      // Text over the limit is shortened, whereas a file name over its limit is refused.
      out[name] = Cut(v.get_ref<const std::string&>(), kMaxText);
    } else if (v.is_object()) {
      out[name] = TRY(CleanFile(name, v));
    } else {
      return Fail(ValidationError(Sprintf("value %q is not valid", name)));
    }
  }
  return out;
}

// A sliding window per account, oldest time at the front. With the limit reached and the oldest
// action at 0 s, a call at 59 s is refused; at 60 s that entry is dropped and the call passes.
bool Registry::AllowAction(const id::ID& account) {
  std::lock_guard lock(mu_);
  const Time now = o_.now();
  std::deque<Time>& times = actions_[account];
  while (!times.empty() && now - times.front() >= kActionWindow) times.pop_front();
  // A refused call is not recorded, so repeated attempts do not lengthen the wait.
  if (times.size() >= kMaxActions) return false;
  times.push_back(now);
  return true;
}

Result<json> Registry::Act(const Context& ctx, const Ask& ask, const identity::Principal& who, std::string_view action,
                           const json& values) {
  if (!ValidName(action)) return Fail(kErrNotFound);
  Declared d = TRY(Visible(ctx, ask.client, ask.version, ask.module, ask.surface, who));
  json cleaned = TRY(CleanValues(values));
  // Counted after the visibility and value checks, so a malformed request uses up none of the
  // allowance; an action that fails later still does.
  if (!AllowAction(who.account_id)) return Fail(kErrRateLimited);
  Request req = TRY(MakeRequest(ctx, ask, who, d));
  // The app may go away: an action that reached the module completes, and so does its
  // cache invalidation; only the timeout ends it.
  auto [actx, cancel] = WithTimeout(WithoutCancel(ctx), o_.timeout);
  // An Internal provider also receives the principal; any other gets only the request built from
  // it.
  Result<std::string> raw = [&]() -> Result<std::string> {
    if (auto* in = dynamic_cast<Internal*>(d.provider.get())) return in->ActionFor(actx, who, req, action, cleaned);
    return d.provider->Action(actx, req, action, cleaned);
  }();
  if (!raw) {
    // A coded error of the server (a built-in provider's refusal) reaches the app as it is.
    if (As<CodedError>(raw.error()) != nullptr) return Fail(raw.error());
    o_.log.Warn("surface action failed", logging::String("module", d.decl.module),
                logging::String("surface", d.decl.name), logging::String("action", action),
                logging::Err(raw.error()));
    return Fail(kErrModuleFailed);
  }
  Result<json> result = CheckResult(CheckerFor(actx, who, d), *raw);
  if (!result) {
    o_.log.Warn("surface action out of contract", logging::String("module", d.decl.module),
                logging::String("surface", d.decl.name), logging::Err(result.error()));
    return Fail(kErrModuleFailed);
  }
  {
    // The inner block releases mu_ before Changed is called.
    std::lock_guard lock(mu_);
    Forget(d.decl.module + Nul());
  }
  Changed(d.decl.module, d.decl.name);
  return result;
}

// An asset request names no surface, so one surface of the module visible to the account under any
// client name is enough. A bad name, no visible surface, no provider and a missing asset all give
// the same not-found error.
Result<AssetFile> Registry::Asset(const Context& ctx, std::string_view module, std::string_view name,
                                  const identity::Principal& who) {
  if (!ValidAssetName(name)) return Fail(kErrNotFound);
  bool seen = false;
  for (const Declared& d : Decls()) {
    if (d.decl.module != module) continue;
    for (std::string_view client : kClientNames) {
      // Any failure, the store's included, only means this surface does not count.
      if (Visible(ctx, client, kBlockVersion, module, d.decl.name, who)) {
        seen = true;
        break;
      }
    }
    if (seen) break;
  }
  if (!seen) return Fail(kErrNotFound);
  auto providers = All();
  auto p = providers.find(module);
  if (p == providers.end()) return Fail(kErrNotFound);
  // Unlike an action, this read keeps the caller's cancellation and ends when the caller goes
  // away.
  auto [actx, cancel] = WithTimeout(ctx, o_.timeout);
  Result<AssetFile> file = p->second->Asset(actx, name);
  if (!file && Is(file.error(), kErrNoSuchAsset)) return Fail(kErrNotFound);
  return file;
}

}  // namespace quillmere::surfaces
