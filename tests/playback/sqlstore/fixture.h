// The playback store over a migrated catalogue: two accounts (Anna signed in on the TV,
// Bruno), a private library of Anna's, and three live sessions: Anna plays Amélie on the TV
// (direct play), Anna plays episode 1x01 with no device (remux), Bruno converts Amélie
// (transcode). Times are milliseconds from kT0.
#pragma once

#include <string>

#include "playback/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::playback::sqlstore {

class PlaybackFixture : public testing::CatalogFixture {
 protected:
  static constexpr int kAnna = 61, kBruno = 62, kTV = 71, kTVSignIn = 72;
  static constexpr int kPrivateLib = 5, kPrivateSrc = 15, kSecret = 29;
  static constexpr int kFilm = 81, kEpisode = 82, kConvert = 83;
  static constexpr int64_t kT0 = 1'700'000'000'000;

  static Time At(int64_t ms_after_t0) { return FromUnixMilli(kT0 + ms_after_t0); }

  void SetUp() override {
    CatalogFixture::SetUp();
    for (int a : {kAnna, kBruno}) ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(a).Bytes()));
    Exec(Sprintf("UPDATE accounts SET display_name = 'Anna' WHERE id = %s", Lit(kAnna)));
    Exec(Sprintf("UPDATE accounts SET display_name = 'Bruno' WHERE id = %s", Lit(kBruno)));
    Exec(Sprintf("INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, last_network) "
                 "VALUES (%s, randomblob(32), 'Salon', 'android-tv', 0, 0, 'local')",
                 Lit(kTV)));
    Exec(Sprintf("INSERT INTO account_sessions (id, token_hash, account_id, device_id, state, created_at, "
                 "last_used_at, idle_expires_at, absolute_expires_at) "
                 "VALUES (%s, randomblob(32), %s, %s, 'active', 0, 0, 0, 0)",
                 Lit(kTVSignIn), Lit(kAnna), Lit(kTV)));
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) "
                 "VALUES (%s, 'Privé', 'private', %s, 1, 1)",
                 Lit(kPrivateLib), Lit(kAnna)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                 "VALUES (%s, %s, '/p', 'online', 1, 1)",
                 Lit(kPrivateSrc), Lit(kPrivateLib)));
    AddWork(kSecret, kPrivateLib, kPrivateSrc, "personal_video", "Anniversaire");

    store_ = New(db());
    ASSERT_TRUE(store_->Create(ctx_, Session(kFilm, kAnna, kAmelie, kDirectPlay, kTV)));
    ASSERT_TRUE(store_->Create(ctx_, Session(kEpisode, kAnna, kEp101, kRemux)));
    ASSERT_TRUE(store_->Create(ctx_, Session(kConvert, kBruno, kAmelie, kTranscode)));
  }

  // A session record of the item's default version and file (Amélie: 41 and 51; the
  // episodes and works added by AddWork/AddChild: id + kVersionOf and id + kFileOf), started
  // at kT0.
  Record Session(int id, int account, int item, std::string_view mode, std::optional<int> device = {},
                 int64_t started = 0) {
    Record r;
    r.id = Id(id);
    r.account_id = Id(account);
    r.item_id = Id(item);
    r.version_id = Id(VersionOf(item));
    r.file_id = Id(FileOf(item));
    if (device) r.device_id = Id(*device);
    r.mode = std::string(mode);
    r.plan.mode = r.mode;
    r.plan.delivery.protocol = mode == kDirectPlay ? "http_range" : "hls_fmp4";
    r.network = "local";
    r.duration_ms = 7'200'000;
    r.started_at = At(started);
    return r;
  }
  static int VersionOf(int item) {
    if (item == kAmelie) return kAmelieVer;
    if (item == kEp101) return kEp101Ver;
    if (item == kEp102) return kEp102Ver;
    return item + kVersionOf;
  }
  static int FileOf(int item) {
    if (item == kAmelie) return kAmelieFile;
    if (item == kEp101) return kEp101File;
    if (item == kEp102) return kEp102File;
    return item + kFileOf;
  }

  Record Get(int id) {
    Result<Record> r = store_->Get(ctx_, Id(id));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Record{};
  }
  // state|position|completed|progress_saved_at|last_activity|ended_at|end_reason, times as
  // milliseconds after kT0.
  std::string Row(int id) {
    return One(Sprintf("SELECT state, position_ms, completed, progress_saved_at - %d * (progress_saved_at > 0), "
                       "last_activity_at - %d, ended_at - %d, end_reason FROM playback_sessions WHERE id = %s",
                       kT0, kT0, kT0, Lit(id)));
  }

  std::shared_ptr<Store> store_;
};

}  // namespace quillmere::playback::sqlstore
