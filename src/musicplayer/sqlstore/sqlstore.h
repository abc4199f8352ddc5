// The music player's four tables: queues (the document and the playing position beside it),
// the account's settings, its likes and refusals, and its plays.
#pragma once

#include <memory>

#include "musicplayer/musicplayer.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::musicplayer::sqlstore {

// Reads on the reader pool; every write one statement on the writer, but AddPlays, one
// transaction. Nothing in memory, no check of callers or versions.
class Store final : public musicplayer::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Result<std::optional<Stored>> Queue(const Context& ctx, const id::ID& account, const id::ID& device) override;
  Status SaveQueue(const Context& ctx, const Stored& s) override;
  Status ReplaceQueue(const Context& ctx, const Stored& s) override;
  Status SavePosition(const Context& ctx, const id::ID& account, const id::ID& device, std::string_view item,
                      int64_t position_ms, Time at) override;
  Result<std::vector<Stored>> Queues(const Context& ctx, const id::ID& account) override;
  Result<std::optional<std::string>> AccountDevice(const Context& ctx, const id::ID& account,
                                                   const id::ID& device) override;
  Result<std::optional<AccountSettings>> Settings(const Context& ctx, const id::ID& account) override;
  Status SaveSettings(const Context& ctx, const id::ID& account, const AccountSettings& s, Time at) override;
  Status SetFeedback(const Context& ctx, const id::ID& account, const Feedback& f) override;
  Status DeleteFeedback(const Context& ctx, const id::ID& account, std::string_view song,
                        std::string_view kind) override;
  Result<std::vector<Feedback>> FeedbackList(const Context& ctx, const id::ID& account, std::string_view kind,
                                             int64_t limit) override;
  Result<std::map<std::string, std::string>> FeedbackOf(const Context& ctx, const id::ID& account,
                                                        const std::vector<std::string>& songs) override;
  Status AddPlays(const Context& ctx, const id::ID& account, const std::vector<Play>& plays) override;
  Result<std::vector<Play>> Plays(const Context& ctx, const id::ID& account, int64_t limit) override;
  Result<std::optional<Time>> FirstPlay(const Context& ctx, const id::ID& account) override;

  // Kept plays: a year, and this many per account.
  static constexpr int64_t kPlaysKept = 5000;
  static constexpr Duration kPlaysFor = hours(24 * 365);

 private:
  sqlitedb::DB& db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::musicplayer::sqlstore
