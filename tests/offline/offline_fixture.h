// The offline service over the small catalogue of CatalogFixture, the real store and job
// queue, a fake catalogue answer (Amélie's file, "amelie.MKV" in a library folder), a fake
// play decision (direct play or not), a clock the test moves and a free-space reading it sets.
#pragma once

#include <filesystem>
#include <fstream>

#include "jobs/queue.h"
#include "offline/offline.h"
#include "offline/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::offline {

// The callbacks given to the service read the members below when they are called, so a test steers
// a running service by setting `direct_`, `free_`, `media_error_` or `now_`.
class OfflineFixture : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), account_.Bytes()));
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), other_account_.Bytes()));
    user_.account_id = account_;
    user_.role = identity::kRoleAdult;
    user_.policy.offline_allowed = true;
    root_ = tmp_.Join("library");
    dir_ = tmp_.Join("cache/offline");
    std::filesystem::create_directories(root_);
    // 11 bytes, matching the `size` given to `media_` below.
    std::ofstream(root_ + "/amelie.MKV") << "matroska...";
    media_ = catalog::Playable{.item_id = Id(kAmelie),
                               .version_id = Id(kAmelieVer),
                               .file_id = Id(kAmelieFile),
                               .source_root = root_,
                               .rel_path = "amelie.MKV",
                               .size = 11,
                               .mtime = 1700000000000,
                               .container = "matroska",
                               .duration = seconds(90)};
    // A 10-bit HDR picture 2160 lines high with six-channel sound, so a spec worked out from it
    // has something to bring down.
    media_.streams = {{.index = 0, .kind = "video", .codec = "hevc", .height = 2160, .bit_depth = 10, .hdr = "hdr10"},
                      {.index = 1, .kind = "audio", .codec = "eac3", .channels = 6, .sample_rate = 48000}};
    jobs::QueueOptions qo;
    // Queue and service share one clock, so Advance moves both together.
    qo.now = [this] { return now_; };
    queue_ = jobs::Queue::New(db(), std::move(qo)).value();
    store_ = sqlstore::New(db());
    // Opts() copies the pointers to the store and the queue, so both have to exist by now.
    svc_ = std::make_shared<Service>(Opts());
  }
  void TearDown() override {
    // The service holds the queue too, so it goes first; both go before the base class takes down
    // the database the queue was opened on.
    svc_.reset();
    queue_.reset();
    CatalogFixture::TearDown();
  }

  Options Opts() {
    Options o;
    o.store = store_;
    // A set `media_error_` wins over everything else. Otherwise any item gets the same file under
    // the asked id, and the asked version is ignored.
    o.media = [this](const Context&, const identity::Principal&, const id::ID& item,
                     const std::optional<id::ID>&) -> Result<catalog::Playable> {
      if (media_error_) return Fail(media_error_);
      catalog::Playable m = media_;
      m.item_id = item;
      return m;
    };
    o.plan = [this](const Context&, const identity::Principal&, const playback::Request& r) -> Result<playback::Plan> {
      // Kept before answering, so a test can check what the service asked the play decision.
      asked_.push_back(r);
      playback::Plan p;
      p.mode = direct_ ? std::string(playback::kDirectPlay) : "transcode";
      return p;
    };
    o.jobs = queue_;
    o.dir = dir_;
    o.can_convert = true;
    o.now = [this] { return now_; };
    o.free_space = [this](std::string_view) { return free_; };
    return o;
  }
  void Advance(Duration d) { now_ += d; }

  id::ID account_ = Id(900), other_account_ = Id(901);
  identity::Principal user_;
  std::string root_, dir_;
  catalog::Playable media_;
  Error media_error_;
  bool direct_ = true;
  std::vector<playback::Request> asked_;
  // Empty until a test sets it, and a conversion goes ahead without a reading.
  std::optional<uint64_t> free_;
  Time now_ = FromUnixMilli(1767225600000);  // 2026-01-01T00:00:00Z
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<Service> svc_;
};

}  // namespace quillmere::offline
