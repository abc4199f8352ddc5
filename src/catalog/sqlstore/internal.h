// What the methods of the catalogue store share, in whichever file they live: the error
// wrapper, keyset cursors, id-list and optional-filter arguments, row conversion, and the
// search index with its query builders. Not for other packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/artwork.h"
#include "catalog/catalog.h"
#include "catalog/music.h"
#include "dbgen/catalog.h"
#include "dbgen/music.h"
#include "metadata/metadata.h"
#include "platform/id/id.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::catalog::sqlstore {

// "catalog store: <op>: <cause>", the cause still reachable with Is and As; none for none.
quillmere::Error Wrap(std::string_view op, const quillmere::Error& err);

// --- Keyset cursors: where the next page of a listing starts. Opaque to clients, valid
// only for the ordering that made it.
struct Cursor {
  std::string sort;  // the ordering: "added_desc", "title_asc", "year_desc", "list", "history"
  int64_t n = 0;     // the integer sort value of the last row given
  std::string t;     // the text sort value of the last row given
  id::ID after;      // the last row given
};
// Compact JSON {"s","n","t","i"} ("n" left out when 0, "t" when empty; "i" the 16 bytes in
// standard padded base64), as base64url without padding.
std::string EncodeCursor(std::string_view sort, int64_t n, std::string_view t, const id::ID& after);
// None for an empty text (the first page). A text that does not decode, was made for
// another ordering, or whose "i" is not 16 bytes is kErrBadRequest wrapped as
// "%w: cursor" ("invalid query: cursor", 400).
Result<std::optional<Cursor>> DecodeCursor(std::string_view text, std::string_view sort);

// --- Arguments.
// A list of ids as one JSON text parameter: ["<32 lowercase hex digits>", ...]; "[]" for
// none. Statements unpack it with json_each and unhex.
std::string LibsArg(const std::vector<id::ID>& ids);
inline std::string LibsJSON(const std::vector<id::ID>& ids) { return LibsArg(ids); }
// NULL for an empty text, else the text (an optional filter).
sqlitedb::Arg Narg(std::string_view s);
// NULL when absent, else the 16 bytes.
sqlitedb::Arg Nid(const std::optional<id::ID>& id);
// NULL for 0, else the year.
sqlitedb::Arg Nyear(int64_t year);
inline sqlitedb::Bytes IdBytes(const id::ID& id) { return id.Bytes(); }
std::vector<sqlitedb::Bytes> IdsBytes(const std::vector<id::ID>& ids);

// --- Rows.
// A time from nullable Unix milliseconds.
std::optional<Time> MsTime(const std::optional<int64_t>& ms);
// A media_items row as an Item: ids of any length but 16 fail with the identifier's error;
// a genres column that does not decode reads as no genres.
Result<catalog::Item> ToItem(const dbgen::MediaItem& row);
Result<std::vector<catalog::Item>> ToItems(const std::vector<dbgen::MediaItem>& rows);
// An artwork_assets row as an ArtworkRef: ids of any length but 16 fail with the
// identifier's error.
Result<catalog::ArtworkRef> ToArtwork(const dbgen::ArtworkAsset& r);

// The ORDER BY clause of the music album listing for a sort name ("", "recent", "title",
// "artist", "year"); none for another name.
std::optional<std::string_view> AlbumOrder(std::string_view sort);
// A music track row of the reads as a TrackRow: the stream's bit rate, else the file's;
// available when the file is present. Ids of any length but 16 fail.
Result<catalog::TrackRow> TrackRowOf(const dbgen::MusicTrackRow& r);
// The texts of a JSON array of genres; none when it does not decode.
std::vector<std::string> GenresOf(std::string_view json);
// A LIKE pattern (matched with ESCAPE '\\') finding the text anywhere, its "%", "_" and
// backslashes taken literally.
std::string LikeText(std::string_view text);
// Whether a file tag name may be asked for: "^[a-z_]{1,40}$".
bool ValidTagName(std::string_view name);

// --- Shown values.
// Recomputes one item's shown fields from all its values inside the caller's write
// transaction (fallback_title when no value gives a title; "?" when both are empty), then
// rewrites its search rows. Failures come back as they are.
Status ResolveItem(const Context& ctx, sqlitedb::Tx& tx, const id::ID& item_id, std::string_view fallback_title,
                   Time now);

// --- The search index (search_keys, search_words, search_trigrams).
// Rewrites the rows of one work inside the caller's write transaction (resolution is the
// only caller): one row per full-text table under the work's number (rid), words from its
// title, original title, genres, credits and saga, trigrams from its titles. Seasons,
// episodes, albums and tracks are never indexed; an unknown item is sqlitedb::kErrNoRows.
Status IndexItem(const Context& ctx, sqlitedb::Tx& tx, const id::ID& item_id);
// Replaces a work's credits and saga link with the provider's, inside the caller's
// transaction (matching, when a match replaces the work's metadata): credits without
// provider id or name are skipped (positions keep counting them), names and characters cut
// to 300 characters, a person's empty photo path keeps the stored one. The work's search
// row is rewritten by the resolution that follows.
Status ReplaceCredits(const Context& ctx, sqlitedb::Tx& tx, const id::ID& item, std::string_view source,
                      const std::vector<metadata::Credit>& credits,
                      const std::optional<metadata::CollectionRef>& saga);
// The word query of a user's text: its first 12 words (runs of letters and digits), each a
// quoted phrase, the last one a prefix ("l" "été" "85"*); empty when the text has no word.
// Quoted words hold no operator, column filter or quote, so any text is searched literally.
std::string FtsQuery(std::string_view text);
// The trigram query: the trimmed text as one quoted phrase, inner quotes doubled; empty
// under 3 characters.
std::string TrigramQuery(std::string_view text);

}  // namespace quillmere::catalog::sqlstore
