// Named queries of live TV: the sources (tv_sources: at most one Freebox, any number of
// IPTV playlists and module sources), the channels each source brings (tv_channels) and
// their programme guide (tv_programmes). The sealed address columns url_sealed and
// xmltv_url_sealed are written by the live TV store's own statements, never here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// One row of tv_sources, every column in table order.
struct TvSource {
  sqlitedb::Bytes id;
  std::string kind;  // "freebox" or "m3u"
  std::string name;
  std::string url;  // the display form once url_sealed holds the address
  bool allow_local = false;
  std::string host;
  std::string model;
  std::string box_uid;
  std::string state;  // "linked", "denied", "active" or "disabled"
  std::string scope;  // "all" or "tnt"
  bool epg = false;
  bool pvr = false;
  std::string xmltv_url;
  int64_t max_streams = 0;
  std::optional<sqlitedb::Bytes> app_token_sealed;
  int64_t last_sync_at = 0;
  int64_t last_guide_at = 0;
  std::string last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<sqlitedb::Bytes> url_sealed;
  std::optional<sqlitedb::Bytes> xmltv_url_sealed;
};
Status ScanTvSource(sqlitedb::Rows& rows, TvSource& s);

// The first twenty fields of TvSource, from id to updated_at.
struct UpsertTVSourceParams {
  sqlitedb::Bytes id;
  std::string kind;
  std::string name;
  std::string url;
  bool allow_local = false;
  std::string host;
  std::string model;
  std::string box_uid;
  std::string state;
  std::string scope;
  bool epg = false;
  bool pvr = false;
  std::string xmltv_url;
  int64_t max_streams = 0;
  std::optional<sqlitedb::Bytes> app_token_sealed;
  int64_t last_sync_at = 0;
  int64_t last_guide_at = 0;
  std::string last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// Every source, by creation time then id.
Result<std::vector<TvSource>> ListTVSources(const Context& ctx, sqlitedb::DBTX& db);
Result<TvSource> GetTVSource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The one source of kind "freebox" (kErrNoRows: no Freebox is set up).
Result<TvSource> GetFreeboxSource(const Context& ctx, sqlitedb::DBTX& db);
// Inserts, or replaces every column but id, kind and created_at (a source's kind and
// creation time never change); the sealed columns are left as they are.
Status UpsertTVSource(const Context& ctx, sqlitedb::DBTX& db, const UpsertTVSourceParams& p);
// Deletes the source; the foreign keys take its channels and their programmes.
Status DeleteTVSource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

// One row of tv_channels, every column in table order.
struct TvChannel {
  sqlitedb::Bytes id;
  sqlitedb::Bytes source_id;
  int64_t number = 0;
  std::string name;
  std::string service;
  std::string variants;  // JSON, maybe a sealed string
  int64_t updated_at = 0;
  std::string logo;
  std::string grp;
  std::string guide_id;
};
Status ScanTvChannel(sqlitedb::Rows& rows, TvChannel& c);

struct UpsertTVChannelParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes source_id;
  int64_t number = 0;
  std::string name;
  std::string service;
  std::string variants;
  std::string logo;
  std::string grp;
  std::string guide_id;
  int64_t updated_at = 0;
};

// Every channel of every source, by number then id.
Result<std::vector<TvChannel>> ListTVChannels(const Context& ctx, sqlitedb::DBTX& db);
Result<TvChannel> GetTVChannel(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The ids of the source's channels, in no set order.
Result<std::vector<sqlitedb::Bytes>> ListTVChannelIDsBySource(const Context& ctx, sqlitedb::DBTX& db,
                                                              const sqlitedb::Bytes& source_id);
// Inserts, or replaces every column but id and source_id (a channel never changes source).
Status UpsertTVChannel(const Context& ctx, sqlitedb::DBTX& db, const UpsertTVChannelParams& p);
// Deletes the channel with its programmes.
Status DeleteTVChannel(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

// One row of tv_programmes, every column in table order.
struct TvProgramme {
  sqlitedb::Bytes id;
  sqlitedb::Bytes channel_id;
  int64_t start_at = 0;
  int64_t end_at = 0;
  std::string title;
  std::string subtitle;
  std::string description;
  std::string category;
  std::string icon;
};
Status ScanTvProgramme(sqlitedb::Rows& rows, TvProgramme& p);
using InsertTVProgrammeParams = TvProgramme;

struct ListTVProgrammesParams {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
};
// The programmes overlapping the window (ending after from, starting before to), by start
// then channel id.
Result<std::vector<TvProgramme>> ListTVProgrammes(const Context& ctx, sqlitedb::DBTX& db,
                                                  const ListTVProgrammesParams& p);
Result<TvProgramme> GetTVProgramme(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// Inserts the programme; an id already present keeps its row and is no error.
Status InsertTVProgramme(const Context& ctx, sqlitedb::DBTX& db, const InsertTVProgrammeParams& p);
// Deletes the programmes of every channel of the source.
Status DeleteTVProgrammesBySource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& source_id);

}  // namespace quillmere::dbgen
