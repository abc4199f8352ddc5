// Administrator checks and the audit log, playback preferences, the default locale and the
// server name.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "identity/service.h"

namespace quillmere::identity {

Status RequireAdmin(const Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  return Ok();
}

// Guards changes by one administrator to another. Acting on oneself or on an account that is not
// an administrator passes without looking up the owner; otherwise only the owner may go on. The
// store is a parameter so that the check can run inside the caller's transaction.
Status OwnerOnlyForAdmins(const Context& ctx, Store& store, const Principal& p, const Account& target) {
  if (target.id == p.account_id || target.role != kRoleAdmin) return Ok();
  id::ID owner = TRY(store.OwnerAccount(ctx));
  if (p.account_id == owner) return Ok();
  return Fail(kErrForbiddenOwner);
}

// For actions carried out elsewhere that still need an audit entry. The event has a target type
// but no target id, so anything that identifies the object belongs in details.
Status Service::RecordAdminAction(const Context& ctx, const Principal& p, std::string_view action,
                                  std::string_view target_type, const nlohmann::json& details) {
  TRY(RequireAdmin(p));
  return store_->Atomic(ctx, [&](Store& tx) {
    return tx.Audit(ctx, AuditEvent{.at = Clock(), .actor = p.account_id, .action = std::string(action),
                                    .target_type = std::string(target_type), .details = details});
  });
}

// The counterpart without a principal: it checks no role and leaves the actor unset, so the caller
// is responsible for when it is used.
Status Service::RecordSystemAction(const Context& ctx, std::string_view action, std::string_view target_type,
                                   const nlohmann::json& details) {
  return store_->Atomic(ctx, [&](Store& tx) {
    return tx.Audit(ctx, AuditEvent{.at = Clock(), .action = std::string(action),
                                    .target_type = std::string(target_type), .details = details});
  });
}

// Playback preferences.

namespace {

// voice_boost is set to false and not left unset, so Preferences returns a definite value even
// when nothing is stored.
PlaybackPreferences DefaultPreferences() {
  return PlaybackPreferences{.subtitle_mode = "forced_only", .max_quality_local = "original", .voice_boost = false};
}

// Stops at the first problem, so a field gets at most one message. The length is checked first,
// which also keeps the search for duplicates below to ten entries.
void CheckLanguages(Validation& v, const std::string& field, const std::vector<std::string>& tags) {
  if (tags.size() > 10) {
    v.Add(field, "at most 10 languages");
    return;
  }
  std::vector<std::string> seen;
  for (const std::string& tag : tags) {
    if (!ValidLocale(tag)) {
      v.Add(field, "expected language tags such as fr or en");
      return;
    }
    // Duplicates are compared in lower case, so "fr" and "FR" count as the same language; the list
    // itself keeps the spelling it came with.
    std::string lower = strings::ToLower(tag);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
      v.Add(field, "a language appears twice");
      return;
    }
    seen.push_back(lower);
  }
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// An account that has saved nothing gets the defaults, but stored text that is not a JSON object,
// or holds a wrong type, is an error and does not fall back to them.
Result<PlaybackPreferences> Service::Preferences(const Context& ctx, const Principal& p) {
  PlaybackPreferences prefs = DefaultPreferences();
  Result<std::string> stored = store_->GetPreferences(ctx, p.account_id);
  if (!stored) {
    if (IsCode(stored.error(), "not_found")) return prefs;
    return Fail(stored.error());
  }
  // Decoded over the defaults: a key the stored object lacks keeps its default.
  try {
    nlohmann::json j = nlohmann::json::parse(*stored);
    if (!j.is_object()) return Fail(quillmere::Error::New("identity: preferences: not an object"));
    if (j.contains("audio_languages")) j.at("audio_languages").get_to(prefs.audio_languages);
    if (j.contains("subtitle_languages")) j.at("subtitle_languages").get_to(prefs.subtitle_languages);
    if (j.contains("subtitle_mode")) j.at("subtitle_mode").get_to(prefs.subtitle_mode);
    if (j.contains("max_quality_local")) j.at("max_quality_local").get_to(prefs.max_quality_local);
    // A null here is treated like a missing key, because voice_boost is optional. A null under one
    // of the other keys makes the conversion throw and ends in the catch below.
    if (j.contains("voice_boost") && !j.at("voice_boost").is_null()) prefs.voice_boost = j.at("voice_boost").get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("identity: preferences: %s", e.what()));
  }
  return prefs;
}

Status Service::SetPreferences(const Context& ctx, const Principal& p, PlaybackPreferences prefs) {
  if (prefs.subtitle_mode.empty()) prefs.subtitle_mode = "forced_only";
  if (prefs.max_quality_local.empty()) prefs.max_quality_local = "original";
  // An omitted voice_boost keeps the stored choice, so a client that does not send the field does
  // not reset it. An empty mode or quality, by contrast, goes back to a fixed default.
  if (!prefs.voice_boost) prefs.voice_boost = TRY(Preferences(ctx, p)).voice_boost;
  Validation v;
  CheckLanguages(v, "audio_languages", prefs.audio_languages);
  CheckLanguages(v, "subtitle_languages", prefs.subtitle_languages);
  if (!OneOf(prefs.subtitle_mode, {"off", "forced_only", "always", "hearing_impaired"})) {
    v.Add("subtitle_mode", "expected off, forced_only, always or hearing_impaired");
  }
  if (!OneOf(prefs.max_quality_local, {"original", "2160p", "1080p", "720p"})) {
    v.Add("max_quality_local", "expected original, 2160p, 1080p or 720p");
  }
  if (!v.Empty()) return Fail(v.Err());
  // The whole object is written, replacing what was stored, with its keys in the order they are
  // assigned here.
  nlohmann::ordered_json j;
  j["audio_languages"] = prefs.audio_languages;
  j["subtitle_languages"] = prefs.subtitle_languages;
  j["subtitle_mode"] = prefs.subtitle_mode;
  j["max_quality_local"] = prefs.max_quality_local;
  j["voice_boost"] = prefs.voice_boost.value_or(false);
  return store_->PutPreferences(ctx, p.account_id, j.dump(), Clock());
}

// Default locale and server name.

Result<std::string> Service::DefaultLocale(const Context& ctx) {
  Result<std::string> l = store_->GetDefaultLocale(ctx);
  // French is the fallback only while no locale has been saved; other errors reach the caller
  // unchanged.
  if (!l && IsCode(l.error(), "not_found")) return std::string("fr");
  return l;
}

// The locale is checked before the transaction, and the setting and its audit event share one
// timestamp and commit together.
Status Service::SetDefaultLocale(const Context& ctx, const Principal& p, std::string_view locale) {
  TRY(RequireAdmin(p));
  if (!ValidLocale(locale)) {
    Validation v;
    v.Add("default_locale", "expected a language tag such as fr or en");
    return Fail(v.Err());
  }
  Time now = Clock();
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.PutDefaultLocale(ctx, locale, p.account_id, now));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "server.default_locale_updated",
                                    .target_type = "server",
                                    .details = {{"default_locale", std::string(locale)}}});
  });
}

// Returns the trimmed name or a validation error with a single message. Validity as UTF-8 is
// settled before the loop, which relies on it to step from character to character.
Result<std::string> CleanServerName(std::string_view name) {
  std::string_view t = strings::TrimSpace(name);
  std::string message;
  if (t.empty()) {
    message = "must not be empty";
  } else if (!strings::ValidUTF8(t)) {
    message = "must be valid UTF-8";
  } else {
    size_t n = 0;
    bool control = false;
    // Counts code points, not bytes: sixty times "é" is 120 bytes but 60 characters, and passes.
    for (std::string_view rest = t; !rest.empty();) {
      strings::Rune r = strings::DecodeRune(rest);
      // Covers the control ranges U+0000 to U+001F and U+007F to U+009F. Trimming only helps at
      // the ends, so a tab in the middle of a name is still refused.
      control = control || r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F);
      rest.remove_prefix(r.size);
      ++n;
    }
    if (n > 60) {
      message = "at most 60 characters";
    } else if (control) {
      message = "must not contain control characters";
    }
  }
  if (!message.empty()) {
    Validation v;
    v.Add("server_name", message);
    return Fail(v.Err());
  }
  return std::string(t);
}

// An empty string means that no name has been set. It cannot be confused with a chosen name, since
// CleanServerName refuses empty ones.
Result<std::string> Service::ServerName(const Context& ctx) {
  Result<std::string> n = store_->GetServerName(ctx);
  if (!n && IsCode(n.error(), "not_found")) return std::string();
  return n;
}

// Returns the cleaned name, which can differ from the input by its outer spaces, so that the
// caller can show exactly what was stored.
Result<std::string> Service::SetServerName(const Context& ctx, const Principal& p, std::string_view name) {
  TRY(RequireAdmin(p));
  std::string clean = TRY(CleanServerName(name));
  Time now = Clock();
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.PutServerName(ctx, clean, p.account_id, now));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "server.name_updated",
                                    .target_type = "server", .details = {{"name", clean}}});
  }));
  return clean;
}

}  // namespace quillmere::identity
