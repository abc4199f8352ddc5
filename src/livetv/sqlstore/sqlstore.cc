/*
 * Turns rows of the live TV tables into the service's types and back, sealing addresses on the way
 * in and opening them on the way out. SaveSource and ReplaceChannels seal before they start their
 * transaction, so a value that cannot be sealed stops the call with the database untouched. Reads
 * convert row by row, and one corrupt id fails the whole read, while a sealed value that does not
 * open only reads as empty. Both directions share the box, which is optional: without it values
 * are written in clear. SealExisting later brings such rows to the sealed form.
 */
#include "livetv/sqlstore/sqlstore.h"

#include <algorithm>
#include <span>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "dbgen/livetv.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::livetv::sqlstore {

namespace {

// Marks a sealed variants value. OpenVariants and the kClearVariants query both test for it, so a
// change here must be made in the query's pattern too, and values already stored would no longer
// be recognised.
constexpr std::string_view kSealedPrefix = "sealed:";
constexpr std::string_view kTable = "tv_sources";

// Writes both sealed columns every time, so an address without a sealed value has its old one
// removed rather than left behind.
constexpr std::string_view kUpdateSealed = "UPDATE tv_sources SET url_sealed = ?, xmltv_url_sealed = ? WHERE id = ?";
constexpr std::string_view kUpdateVariants = "UPDATE tv_channels SET variants = ? WHERE id = ?";
// The pattern includes the opening JSON quote, as a sealed value is stored as a JSON string. A
// clear "null" also matches the condition, so channels without variants are sealed and counted as
// well.
constexpr std::string_view kClearVariants =
    "SELECT id, variants FROM tv_channels WHERE variants NOT LIKE '\"sealed:%'";

Result<id::ID> IDOf(const sqlitedb::Bytes& b) {
  Result<id::ID> out = id::FromBytes(std::span<const uint8_t>(b));
  if (!out) return Fail(Errorf("livetv/sqlstore: corrupt id: %v", out.error()));
  return out;
}

// An unset time is stored as 0 and FromMs turns 0 back into an unset time, so the two must change
// together.
int64_t Ms(Time t) { return t == Time{} ? 0 : UnixMilli(t); }
Time FromMs(int64_t ms) { return ms == 0 ? Time{} : FromUnixMilli(ms); }

std::string AsText(const secretbox::Bytes& b) { return std::string(b.begin(), b.end()); }

// The variants' JSON: an array of {"quality","url"} in the channel's order, null for none.
std::string VariantsJSON(const std::vector<Variant>& variants) {
  // ParseVariants reads null back as an empty list, which closes the round trip.
  if (variants.empty()) return "null";
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Variant& v : variants) arr.push_back({{"quality", v.quality}, {"url", v.url}});
  return arr.dump();
}

Result<std::vector<Variant>> ParseVariants(std::string_view text) {
  // With exceptions turned off, bad input gives a discarded value, which the next line turns into
  // an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Errorf("livetv/sqlstore: channel variants: %w", Error::New("not JSON")));
  std::vector<Variant> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(Errorf("livetv/sqlstore: channel variants: %w", Error::New("not an array")));
  for (const nlohmann::json& v : j) {
    // The types are checked first because value() throws when a key holds another type. A missing
    // key is accepted and reads as an empty string, but one element of the wrong shape fails the
    // whole list.
    if (!v.is_object() || (v.contains("quality") && !v["quality"].is_string()) ||
        (v.contains("url") && !v["url"].is_string()))
      return Fail(Errorf("livetv/sqlstore: channel variants: %w", Error::New("not a variant")));
    out.push_back({v.value("quality", ""), v.value("url", "")});
  }
  return out;
}

}  // namespace

std::string Shown(std::string_view address) {
  if (address.empty()) return "";
  // Tested before parsing, so a module's address stays fully hidden even if it would parse as a
  // URL with a host.
  if (address.starts_with(kModulePrefix)) return "…";
  Result<Url> u = ParseURL(address);
  if (!u || !u->has_authority || u->Hostname().empty() || u->scheme.empty()) return "…";
  return u->scheme + "://" + u->host + "/…";
}

std::shared_ptr<Store> New(sqlitedb::DB& db, std::shared_ptr<const secretbox::Box> box) {
  auto s = std::make_shared<Store>(db);
  s->Sealed(std::move(box));
  return s;
}

// Starts from the clear columns, then lets the sealed ones replace url and xmltv_url. The id has
// to be decoded first because it is part of what each sealed value is opened with.
Result<Source> Store::FromRow(const dbgen::TvSource& r) const {
  Source s{.id = TRY(IDOf(r.id)),
           .kind = r.kind,
           .name = r.name,
           .url = r.url,
           .allow_local = r.allow_local,
           .host = r.host,
           .model = r.model,
           .box_uid = r.box_uid,
           .state = r.state,
           .scope = r.scope,
           .epg = r.epg,
           .pvr = r.pvr,
           .xmltv_url = r.xmltv_url,
           .max_streams = static_cast<int>(r.max_streams),
           .app_token_sealed = r.app_token_sealed,
           .last_sync_at = FromMs(r.last_sync_at),
           .last_guide_at = FromMs(r.last_guide_at),
           .last_error = r.last_error,
           .created_at = FromMs(r.created_at),
           .updated_at = FromMs(r.updated_at)};
  // A sealed address replaces the display form; one that does not open (no box, another
  // key) reads as empty rather than failing the whole read.
  auto open = [&](const std::optional<sqlitedb::Bytes>& sealed, std::string_view column, std::string& out) {
    // Without a sealed value the column's own text stands, which is how a row saved without a box
    // keeps its address.
    if (!sealed) return;
    // Cleared before opening is tried, so that on failure the caller gets an empty address and
    // never the display form, which it could mistake for a real one.
    out.clear();
    if (!box_) return;
    Result<secretbox::Bytes> plain = box_->Open(*sealed, secretbox::AD(kTable, column, s.id));
    if (plain) out = AsText(*plain);
  };
  // These column labels must match the ones SaveSource seals with, and they name the clear column,
  // not the sealed one.
  open(r.url_sealed, "url", s.url);
  open(r.xmltv_url_sealed, "xmltv_url", s.xmltv_url);
  return s;
}

Result<std::vector<Source>> Store::Sources(const Context& ctx) {
  std::vector<dbgen::TvSource> rows = TRY(dbgen::ListTVSources(ctx, db_.Reader()));
  std::vector<Source> out;
  out.reserve(rows.size());
  for (const dbgen::TvSource& r : rows) out.push_back(TRY(FromRow(r)));
  return out;
}

// A missing row is not an error: it gives a default Source and false. Other database errors are
// passed on. Freebox, GetChannel and GetProgramme follow the same convention.
Result<std::pair<Source, bool>> Store::GetSource(const Context& ctx, const id::ID& id) {
  Result<dbgen::TvSource> r = dbgen::GetTVSource(ctx, db_.Reader(), id.Bytes());
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return std::pair<Source, bool>{};
    return Fail(r.error());
  }
  return std::pair<Source, bool>{TRY(FromRow(*r)), true};
}

Result<std::pair<Source, bool>> Store::Freebox(const Context& ctx) {
  Result<dbgen::TvSource> r = dbgen::GetFreeboxSource(ctx, db_.Reader());
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return std::pair<Source, bool>{};
    return Fail(r.error());
  }
  return std::pair<Source, bool>{TRY(FromRow(*r)), true};
}

// Stores a source with its sealed addresses. With a box, the clear columns get only the display
// form; without one, they get the addresses themselves and both sealed columns are emptied. An
// empty address has nothing sealed for it, so saving it also removes the value sealed before.
Status Store::SaveSource(const Context& ctx, const Source& s) {
  dbgen::UpsertTVSourceParams p{.id = s.id.Bytes(),
                                .kind = s.kind.empty() ? std::string(kKindFreebox) : s.kind,
                                .name = s.name,
                                .url = s.url,
                                .allow_local = s.allow_local,
                                .host = s.host,
                                .model = s.model,
                                .box_uid = s.box_uid,
                                .state = s.state,
                                .scope = s.scope,
                                .epg = s.epg,
                                .pvr = s.pvr,
                                .xmltv_url = s.xmltv_url,
                                .max_streams = s.max_streams,
                                .app_token_sealed = s.app_token_sealed,
                                .last_sync_at = Ms(s.last_sync_at),
                                .last_guide_at = Ms(s.last_guide_at),
                                // Cut on a character boundary: a split character would leave
                                // invalid text in every view and event that shows it.
                                .last_error = std::string(strings::TruncateUTF8(s.last_error, kMaxLastError)),
                                .created_at = Ms(s.created_at),
                                .updated_at = Ms(s.updated_at)};
  std::optional<sqlitedb::Bytes> url_sealed, xmltv_sealed;
  if (box_) {
    if (!s.url.empty()) {
      url_sealed = TRY(box_->Seal(secretbox::AsBytes(s.url), secretbox::AD(kTable, "url", s.id)));
      // Replaces the clear address copied into the parameters above; without this line it would be
      // written beside its sealed copy.
      p.url = Shown(s.url);
    }
    if (!s.xmltv_url.empty()) {
      xmltv_sealed = TRY(box_->Seal(secretbox::AsBytes(s.xmltv_url), secretbox::AD(kTable, "xmltv_url", s.id)));
      p.xmltv_url = Shown(s.xmltv_url);
    }
  }
  // The upsert does not carry the sealed columns, so a second statement sets them. Both share one
  // transaction, as a row with the display form but no sealed address would have lost the real
  // one.
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(dbgen::UpsertTVSource(ctx, tx, p));
    return sqlitedb::Exec(ctx, tx, kUpdateSealed, {url_sealed, xmltv_sealed, s.id.Bytes()});
  });
}

Status Store::DeleteSource(const Context& ctx, const id::ID& id) {
  return dbgen::DeleteTVSource(ctx, db_.Writer(), id.Bytes());
}

// Uses the box without testing it, so callers must have checked that there is one, as
// EncodeVariants and SealExisting do. The channel's id goes into the seal, so the same id is
// needed to open it.
Result<std::string> Store::SealVariants(const id::ID& channel, const std::string& text) const {
  secretbox::Bytes sealed = TRY(box_->Seal(secretbox::AsBytes(text), secretbox::AD("tv_channels", "variants", channel)));
  // A JSON string, so that the column stays valid JSON.
  return nlohmann::json(std::string(kSealedPrefix) + EncodeBase64(sealed)).dump();
}

Result<std::string> Store::EncodeVariants(const id::ID& channel, const std::vector<Variant>& variants) const {
  std::string text = VariantsJSON(variants);
  // With a box even the "null" of an empty list is sealed; otherwise SealExisting would find that
  // channel again at each run.
  if (!box_) return text;
  return SealVariants(channel, text);
}

// Accepts both stored forms. Clear text that is malformed is an error, and so is opened text that
// is not a variants list, while a sealed value that cannot be decoded or opened gives an empty
// list.
Result<std::vector<Variant>> Store::OpenVariants(const id::ID& channel, const std::string& text) const {
  // Eight is the opening quote plus the seven characters of "sealed:". The length is tested first
  // so that substr(1) cannot throw on an empty text.
  if (text.size() < 8 || !std::string_view(text).substr(1).starts_with(kSealedPrefix) || text[0] != '"')
    return ParseVariants(text);
  // A sealed value that does not open reads as a channel without variants.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_string()) return std::vector<Variant>{};
  std::string inner = j.get<std::string>();
  if (!inner.starts_with(kSealedPrefix)) return std::vector<Variant>{};
  Result<std::vector<uint8_t>> raw = DecodeBase64(std::string_view(inner).substr(kSealedPrefix.size()));
  if (!raw || !box_) return std::vector<Variant>{};
  Result<secretbox::Bytes> plain = box_->Open(*raw, secretbox::AD("tv_channels", "variants", channel));
  if (!plain) return std::vector<Variant>{};
  return ParseVariants(AsText(*plain));
}

Result<Channel> Store::ChannelFromRow(const dbgen::TvChannel& r) const {
  Channel c{.id = TRY(IDOf(r.id)),
            .source_id = TRY(IDOf(r.source_id)),
            .number = r.number,
            .name = r.name,
            .service = r.service,
            .logo = r.logo,
            .group = r.grp,
            .guide_id = r.guide_id,
            .updated_at = FromMs(r.updated_at)};
  // Runs after the id is decoded, because the variants were sealed under that id.
  c.variants = TRY(OpenVariants(c.id, r.variants));
  return c;
}

Result<std::vector<Channel>> Store::Channels(const Context& ctx) {
  std::vector<dbgen::TvChannel> rows = TRY(dbgen::ListTVChannels(ctx, db_.Reader()));
  std::vector<Channel> out;
  out.reserve(rows.size());
  for (const dbgen::TvChannel& r : rows) out.push_back(TRY(ChannelFromRow(r)));
  return out;
}

Result<std::pair<Channel, bool>> Store::GetChannel(const Context& ctx, const id::ID& id) {
  Result<dbgen::TvChannel> r = dbgen::GetTVChannel(ctx, db_.Reader(), id.Bytes());
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return std::pair<Channel, bool>{};
    return Fail(r.error());
  }
  return std::pair<Channel, bool>{TRY(ChannelFromRow(*r)), true};
}

// Makes the source's channels exactly the given list: each one is upserted, then those held before
// but absent from the list are deleted. With A, B and C held and B, C and D given, D is added and
// A deleted. An empty list deletes them all. Rows are filed under the source argument, whatever
// source_id the channels carry.
Status Store::ReplaceChannels(const Context& ctx, const id::ID& source, const std::vector<Channel>& channels) {
  // Sealed before the transaction, so that the writer is held only for the writes.
  std::vector<std::string> encoded;
  encoded.reserve(channels.size());
  for (const Channel& c : channels) encoded.push_back(TRY(EncodeVariants(c.id, c.variants)));
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Read inside the transaction, so the comparison is made against the same state that the
    // writes change.
    std::vector<sqlitedb::Bytes> held = TRY(dbgen::ListTVChannelIDsBySource(ctx, tx, source.Bytes()));
    std::vector<sqlitedb::Bytes> kept;
    kept.reserve(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
      const Channel& c = channels[i];
      TRY(dbgen::UpsertTVChannel(ctx, tx,
                                 {.id = c.id.Bytes(),
                                  .source_id = source.Bytes(),
                                  .number = c.number,
                                  .name = c.name,
                                  .service = c.service,
                                  .variants = encoded[i],
                                  .logo = c.logo,
                                  .grp = c.group,
                                  .guide_id = c.guide_id,
                                  .updated_at = Ms(c.updated_at)}));
      kept.push_back(c.id.Bytes());
    }
    // binary_search below needs sorted ids; unsorted, it could miss a kept channel and delete it.
    std::sort(kept.begin(), kept.end());
    for (const sqlitedb::Bytes& id : held) {
      if (!std::binary_search(kept.begin(), kept.end(), id)) TRY(dbgen::DeleteTVChannel(ctx, tx, id));
    }
    return Ok();
  });
}

namespace {
Result<Programme> ProgrammeFromRow(const dbgen::TvProgramme& r) {
  return Programme{.id = TRY(IDOf(r.id)),
                   .channel_id = TRY(IDOf(r.channel_id)),
                   .start = FromMs(r.start_at),
                   .end = FromMs(r.end_at),
                   .title = r.title,
                   .subtitle = r.subtitle,
                   .description = r.description,
                   .category = r.category,
                   .icon = r.icon};
}
}  // namespace

// The bounds reach the query in milliseconds, and an unset time goes as 0.
Result<std::vector<Programme>> Store::Programmes(const Context& ctx, Time from, Time to) {
  std::vector<dbgen::TvProgramme> rows =
      TRY(dbgen::ListTVProgrammes(ctx, db_.Reader(), {.from_ms = Ms(from), .to_ms = Ms(to)}));
  std::vector<Programme> out;
  out.reserve(rows.size());
  for (const dbgen::TvProgramme& r : rows) out.push_back(TRY(ProgrammeFromRow(r)));
  return out;
}

Result<std::pair<Programme, bool>> Store::GetProgramme(const Context& ctx, const id::ID& id) {
  Result<dbgen::TvProgramme> r = dbgen::GetTVProgramme(ctx, db_.Reader(), id.Bytes());
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return std::pair<Programme, bool>{};
    return Fail(r.error());
  }
  return std::pair<Programme, bool>{TRY(ProgrammeFromRow(*r)), true};
}

// Replaces the guide in slices: 4500 programmes take three transactions, of 2000, 2000 and 500.
// Only the first is atomic with the deletion of the old guide, so a failure in a later slice
// leaves the slices already written, and a reader in between can see a partial guide.
Status Store::ReplaceGuide(const Context& ctx, const id::ID& source, const std::vector<Programme>& programmes) {
  // One transaction per slice keeps the writer free for others between slices; the first
  // always runs, so that an empty guide clears the old one.
  size_t at = 0;
  do {
    const size_t end = std::min(programmes.size(), at + kGuideSlice);
    // Taken before the loop moves on; a deletion in a later slice would remove the programmes just
    // inserted.
    const bool first = at == 0;
    TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      if (first) TRY(dbgen::DeleteTVProgrammesBySource(ctx, tx, source.Bytes()));
      for (size_t i = at; i < end; ++i) {
        const Programme& p = programmes[i];
        TRY(dbgen::InsertTVProgramme(ctx, tx,
                                     {.id = p.id.Bytes(),
                                      .channel_id = p.channel_id.Bytes(),
                                      .start_at = Ms(p.start),
                                      .end_at = Ms(p.end),
                                      .title = p.title,
                                      .subtitle = p.subtitle,
                                      .description = p.description,
                                      .category = p.category,
                                      .icon = p.icon}));
      }
      return Ok();
    }));
    at = end;
  } while (at < programmes.size());
  return Ok();
}

// Can be run again: rows already sealed are skipped, and if none is left in clear no checkpoint is
// made. Each source is saved in its own transaction, so those done before a failure stay sealed
// and the next run continues with the rest.
Result<Store::SealCounts> Store::SealExisting(const Context& ctx) {
  SealCounts counts;
  if (!box_) return counts;
  std::vector<dbgen::TvSource> rows = TRY(dbgen::ListTVSources(ctx, db_.Reader()));

  auto pragma = [&](const Context& c, std::string_view sql) -> Status {
    TRY(sqlitedb::QueryOne<int64_t>(c, db_.Writer(), sql, {}, [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); }));
    return Ok();
  };
  // Comes before any rewrite, and a failure here ends the call with nothing changed.
  TRY(pragma(ctx, "PRAGMA secure_delete = ON"));
  // Every way out turns it off again, whatever became of the caller's context.
  bool touched = false;
  auto finish = [&]() -> void {
    Context bg = WithoutCancel(ctx);
    // The rewritten pages reach the database file only at a checkpoint: until then the file
    // still holds the clear values that secure deletion was asked to overwrite.
    if (touched) (void)pragma(bg, "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)pragma(bg, "PRAGMA secure_delete = OFF");
  };

  for (const dbgen::TvSource& r : rows) {
    // An address needs work only if it is present and has no sealed copy; with one, the clear
    // column holds just the display form.
    const bool clear_url = !r.url.empty() && !r.url_sealed;
    const bool clear_guide = !r.xmltv_url.empty() && !r.xmltv_url_sealed;
    if (!clear_url && !clear_guide) continue;
    // FromRow opens the address that is already sealed and keeps the clear one, so SaveSource can
    // seal both again.
    Result<Source> s = FromRow(r);
    Status saved = s ? SaveSource(ctx, *s) : Status(Fail(s.error()));
    // Set before the result is looked at, so finish runs the checkpoint after a failed save too.
    touched = true;
    if (!saved) {
      finish();
      return Fail(saved.error());
    }
    ++counts.sources;
  }

  using Clear = std::pair<sqlitedb::Bytes, std::string>;
  Result<std::vector<Clear>> clear = sqlitedb::QueryMany<Clear>(
      ctx, db_.Reader(), kClearVariants, {}, [](sqlitedb::Rows& r, Clear& c) { return r.Scan(c.first, c.second); });
  if (!clear) {
    finish();
    return Fail(clear.error());
  }
  if (!clear->empty()) {
    touched = true;
    // All channels go in one transaction: if one fails, none of them is changed.
    Status st = db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      for (const auto& [raw, text] : *clear) {
        // The clear text is sealed byte for byte, as it was stored.
        std::string stored = TRY(SealVariants(TRY(IDOf(raw)), text));
        TRY(sqlitedb::Exec(ctx, tx, kUpdateVariants, {stored, raw}));
      }
      return Ok();
    });
    if (!st) {
      finish();
      return Fail(st.error());
    }
  }
  finish();
  counts.channels = static_cast<int>(clear->size());
  return counts;
}

}  // namespace quillmere::livetv::sqlstore
