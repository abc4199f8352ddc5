// The playback and conversion settings, one row of the settings table per key, kept in the
// exact texts other readers of the table expect. Values decode strictly: a stored value of
// another type fails with the key before the decoder's message, until it is written again.
#include <charconv>

#include "base/format.h"
#include "dbgen/settings.h"
#include "playback/sqlstore/sqlstore.h"

namespace quillmere::playback::sqlstore {

namespace {

// Turns typed settings into stored texts and back. A read fetches the text with Setting and passes
// it to Decoded, which keeps a missing key apart from a failed query and an unreadable value. JSON
// values go through ViaJSON, where parsing runs with exceptions off so that bad text becomes an
// error result. Writes end in PutSetting, which stores the text with its time and writer in one
// transaction; clearing the history retention deletes the row instead.
quillmere::Result<nlohmann::json> ParseJSON(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(quillmere::Error::New("invalid JSON"));
  return j;
}

// dump throws when a text is not valid UTF-8. The catch turns that into an error result, so the
// setters stop before writing.
quillmere::Result<std::string> Encode(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("playback store: value not encodable: %s", e.what()));
  }
}

// A decimal integer: an optional sign, then digits, nothing else.
quillmere::Result<int> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // An empty text, a sign alone and "12x" fail here and end as invalid syntax.
  bool only_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  int n = 0;
  if (only_digits) {
    // std::from_chars accepts a minus but not a plus, so "+10" is passed as "10" while "-5" is
    // passed whole. Reading s[0] needs no check, as at least one digit was found.
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
    if (ec == std::errc() && end == body.data() + body.size()) return n;
    // "3000000000" is made of digits but does not fit a 32-bit int, so it gets a message of its
    // own instead of invalid syntax.
    if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing %q: value out of range", s));
  }
  return Fail(Errorf("parsing %q: invalid syntax", s));
}

// A JSON integer that fits an int: 10.0, "10" or true fail.
quillmere::Result<int> JSONInt(const nlohmann::json& j) {
  if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t{INT32_MAX}) return static_cast<int>(j.get<uint64_t>());
  if (j.is_number_integer() && j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= INT32_MAX)
    return static_cast<int>(j.get<int64_t>());
  return Fail(Errorf("cannot read %s as an integer", j.dump()));
}

// The key's stored value through a decoder; none when the key is absent; a decoding failure
// is "<key>: <cause>".
template <class T, class Decode>
quillmere::Result<std::optional<T>> Decoded(const quillmere::Result<std::optional<std::string>>& text,
                                            std::string_view key, Decode decode) {
  // A failed query is passed on as it is, without the key; the key is put before decoding errors,
  // where it tells which row holds the bad value.
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<T>();
  quillmere::Result<T> v = decode(**text);
  if (!v) return Fail(Errorf("%s: %w", key, v.error()));
  return std::optional<T>(std::move(*v));
}

// T is named by the caller and the decoder's type deduced. The decoder is copied into the lambda,
// which is used after this function has returned, and it does not run if parsing fails.
template <class T, class FromJSON>
auto ViaJSON(FromJSON from) {
  return [from](const std::string& text) -> quillmere::Result<T> { return from(TRY(ParseJSON(text))); };
}

}  // namespace

quillmere::Result<std::optional<std::string>> Store::Setting(const Context& ctx, std::string_view key) {
  quillmere::Result<dbgen::Setting> row = dbgen::GetSetting(ctx, db_->Reader(), key);
  if (!row) {
    // A missing row means that the setting was not saved, which callers answer with a default of
    // their own.
    if (Is(row.error(), sqlitedb::kErrNoRows)) return std::optional<std::string>();
    return Fail(row.error());
  }
  return std::optional<std::string>(std::move(row->value));
}

Status Store::PutSetting(const Context& ctx, std::string_view key, std::string value, std::optional<id::ID> writer,
                         Time at) {
  dbgen::UpsertSettingParams p{.key = std::string(key),
                               .value = std::move(value),
                               .updated_at = UnixMilli(at),
                               .updated_by = writer ? std::optional<sqlitedb::Bytes>(writer->Bytes()) : std::nullopt};
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::UpsertSetting(ctx, tx, p); });
}

quillmere::Result<std::optional<int>> Store::HistoryRetention(const Context& ctx) {
  return Decoded<int>(Setting(ctx, kKeyHistoryRetention), kKeyHistoryRetention, ViaJSON<int>(JSONInt));
}

Status Store::SetHistoryRetention(const Context& ctx, std::optional<int> days, const id::ID& writer, Time at) {
  // No days means no row, and HistoryRetention then gives none again. The writer and the time are
  // not recorded in that case.
  if (!days) {
    return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::DeleteSetting(ctx, tx, kKeyHistoryRetention); });
  }
  // Plain digits are valid JSON too, so 30 is stored as 30 and JSONInt reads it back.
  return PutSetting(ctx, kKeyHistoryRetention, std::to_string(*days), writer, at);
}

quillmere::Result<std::optional<transcoding::Policy>> Store::TranscodePolicy(const Context& ctx) {
  return Decoded<transcoding::Policy>(Setting(ctx, kKeyPolicy), kKeyPolicy,
                                      ViaJSON<transcoding::Policy>(transcoding::PolicyFromJSON));
}

Status Store::SetTranscodePolicy(const Context& ctx, const transcoding::Policy& p, const id::ID& writer, Time at) {
  std::string value = TRY(Encode(transcoding::ToJSON(p)));
  // The server's own writes (the zero writer) carry no account.
  return PutSetting(ctx, kKeyPolicy, std::move(value), writer.IsZero() ? std::nullopt : std::optional(writer), at);
}

quillmere::Result<std::optional<transcoding::Placement>> Store::TranscodePlacement(const Context& ctx) {
  return Decoded<transcoding::Placement>(Setting(ctx, kKeyPlacement), kKeyPlacement,
                                         ViaJSON<transcoding::Placement>(transcoding::PlacementFromJSON));
}

// The writer is stored as given; unlike the policy and the bench, this setter has no case for the
// zero id.
Status Store::SetTranscodePlacement(const Context& ctx, const transcoding::Placement& p, const id::ID& writer,
                                    Time at) {
  std::string value = TRY(Encode(transcoding::ToJSON(p)));
  return PutSetting(ctx, kKeyPlacement, std::move(value), writer, at);
}

quillmere::Result<std::optional<transcoding::Bench>> Store::TranscodeBench(const Context& ctx) {
  return Decoded<transcoding::Bench>(Setting(ctx, kKeyBench), kKeyBench,
                                     ViaJSON<transcoding::Bench>(transcoding::BenchFromJSON));
}

Status Store::SetTranscodeBench(const Context& ctx, const transcoding::Bench& b, const id::ID& writer, Time at) {
  std::string value = TRY(Encode(transcoding::ToJSON(b)));
  // As with the policy, a zero writer stands for the server itself and is stored without an
  // account.
  return PutSetting(ctx, kKeyBench, std::move(value), writer.IsZero() ? std::nullopt : std::optional(writer), at);
}

quillmere::Result<std::optional<bool>> Store::TranscodeHybrid(const Context& ctx) {
  return Decoded<bool>(Setting(ctx, kKeyHybrid), kKeyHybrid, ViaJSON<bool>([](const nlohmann::json& j) {
                         // Strict on purpose of type: 1 or the text "true" in quotes fails instead
                         // of being converted.
                         if (!j.is_boolean()) return quillmere::Result<bool>(Fail(Errorf("cannot read %s as a boolean", j.dump())));
                         return quillmere::Result<bool>(j.get<bool>());
                       }));
}

Status Store::SetTranscodeHybrid(const Context& ctx, bool on, const id::ID& writer, Time at) {
  // Both words are valid JSON as they stand, so no encoding step is needed.
  return PutSetting(ctx, kKeyHybrid, on ? "true" : "false", writer, at);
}

quillmere::Result<std::string> Store::WhenTooSlow(const Context& ctx) {
  std::optional<std::string> v =
      TRY(Decoded<std::string>(Setting(ctx, kKeyWhenTooSlow), kKeyWhenTooSlow,
                               ViaJSON<std::string>([](const nlohmann::json& j) -> quillmere::Result<std::string> {
                                 if (!j.is_string()) return Fail(Errorf("cannot read %s as a text", j.dump()));
                                 return j.get<std::string>();
                               })));
  // A missing row becomes an empty text, so callers cannot tell it from a stored empty text.
  return v.value_or(std::string());
}

Status Store::SetWhenTooSlow(const Context& ctx, std::string_view when, const id::ID& writer, Time at) {
  // Encoding adds the quotes that the JSON read needs: never_pause is stored as "never_pause". The
  // value itself is not checked here, so callers must do that first.
  std::string value = TRY(Encode(nlohmann::ordered_json(std::string(when))));
  return PutSetting(ctx, kKeyWhenTooSlow, std::move(value), writer, at);
}

// A stored "+15" is read as 15, which a JSON parser would refuse. The range of 2 to 30 minutes is
// not tested here; the service checks it before saving.
quillmere::Result<std::optional<int>> Store::ReleaseAhead(const Context& ctx) {
  // The stored text is read as a plain decimal integer, not as JSON.
  return Decoded<int>(Setting(ctx, kKeyReleaseAhead), kKeyReleaseAhead,
                      [](const std::string& text) { return ParseDecimal(text); });
}

Status Store::SetReleaseAhead(const Context& ctx, int minutes, const id::ID& writer, Time at) {
  // Written as plain digits, with a minus if negative, which ParseDecimal reads back unchanged.
  return PutSetting(ctx, kKeyReleaseAhead, std::to_string(minutes), writer, at);
}

}  // namespace quillmere::playback::sqlstore
