// Live TV in the tv_sources, tv_channels and tv_programmes tables. Addresses that can carry
// a subscriber's name and password are kept sealed with the server's box: a source's
// playlist and guide addresses in url_sealed and xmltv_url_sealed (the clear columns keep
// a display form, "https://host/…"), a channel's stream variants sealed in place as the
// JSON string "sealed:<base64>".
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "livetv/livetv.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::secretbox {
class Box;
}
namespace quillmere::dbgen {
struct TvSource;
struct TvChannel;
}

namespace quillmere::livetv::sqlstore {

// The first slice of a guide replacement deletes the source's programmes; each slice of
// this many programmes is one write transaction.
inline constexpr size_t kGuideSlice = 2000;

// The display form of an address: empty stays empty; a URL with a host becomes
// "scheme://host/…"; anything else (a module's address included) "…".
std::string Shown(std::string_view address);

// Reads on the reader pool, writes through the one writer; nothing in memory.
class Store final : public livetv::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  // Sets the box that seals on write and opens on read; returns the store.
  Store& Sealed(std::shared_ptr<const secretbox::Box> box) {
    box_ = std::move(box);
    return *this;
  }

  Result<std::vector<Source>> Sources(const Context& ctx) override;
  Result<std::pair<Source, bool>> GetSource(const Context& ctx, const id::ID& id) override;
  Result<std::pair<Source, bool>> Freebox(const Context& ctx) override;
  Status SaveSource(const Context& ctx, const Source& s) override;
  Status DeleteSource(const Context& ctx, const id::ID& id) override;
  Result<std::vector<Channel>> Channels(const Context& ctx) override;
  Result<std::pair<Channel, bool>> GetChannel(const Context& ctx, const id::ID& id) override;
  Status ReplaceChannels(const Context& ctx, const id::ID& source, const std::vector<Channel>& channels) override;
  Result<std::vector<Programme>> Programmes(const Context& ctx, Time from, Time to) override;
  Result<std::pair<Programme, bool>> GetProgramme(const Context& ctx, const id::ID& id) override;
  Status ReplaceGuide(const Context& ctx, const id::ID& source, const std::vector<Programme>& programmes) override;

  // Seals what an older server stored in clear (once, at start, before the services): the
  // sources saved again and the channels whose variants were clear. The clear values are
  // overwritten in the database file itself, not only replaced in its journal.
  struct SealCounts {
    int sources = 0;
    int channels = 0;
  };
  Result<SealCounts> SealExisting(const Context& ctx);

 private:
  Result<std::string> SealVariants(const id::ID& channel, const std::string& text) const;
  Result<std::string> EncodeVariants(const id::ID& channel, const std::vector<Variant>& variants) const;
  Result<std::vector<Variant>> OpenVariants(const id::ID& channel, const std::string& text) const;
  Result<Source> FromRow(const dbgen::TvSource& row) const;
  Result<Channel> ChannelFromRow(const dbgen::TvChannel& row) const;

  sqlitedb::DB& db_;
  std::shared_ptr<const secretbox::Box> box_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db, std::shared_ptr<const secretbox::Box> box = nullptr);

}  // namespace quillmere::livetv::sqlstore
