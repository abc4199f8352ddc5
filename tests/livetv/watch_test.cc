// Watching a channel through the service, with a hub that records what it is asked: the
// stream key, group, maximum and spec handed over (a source's own local-network flag, for
// playlists and module sources alike), the opens of an account per minute, and the stream
// files with their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::livetv {
namespace {

struct Opened {
  std::string key, group;
  int max = 0;
  StreamSpec spec;
};

class OpenHub final : public Hub {
 public:
  explicit OpenHub(std::string file) : file_(std::move(file)) {}
  void SetMax(int) override {}
  Status OpenSpec(const Context&, const std::string& key, const std::string& group, int max,
                  const StreamSpec& spec) override {
    opened.push_back({key, group, max, spec});
    return Ok();
  }
  Result<storage::File> File(const std::string& key, const std::string& name) override {
    files.push_back(key + "/" + name);
    return storage::File(::open(file_.c_str(), O_RDONLY | O_CLOEXEC), name);
  }
  void StopWhere(const std::function<bool(std::string_view)>&) override {}
  void StopKey(const std::string& key) override { stopped.push_back(key); }
  void StopAll() override {}
  int Active() override { return 0; }
  std::vector<Opened> opened;
  std::vector<std::string> files, stopped;

 private:
  std::string file_;
};

identity::Principal Viewer(std::string account = "a", std::string network = "local", std::string cap = "original") {
  identity::Principal p;
  p.account_id = id::ID(std::array<uint8_t, 16>{static_cast<uint8_t>(account[0])});
  p.role = identity::kRoleAdult;
  p.policy.live_tv_allowed = true;
  p.policy.remote_access = true;
  p.policy.remote_max_quality = std::move(cap);
  p.network = std::move(network);
  return p;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_, secretbox::Box::New(std::vector<uint8_t>(32, 1)).value());
    std::ofstream(tmp_.Join("seg")) << "#EXTM3U\n";
    hub_ = std::make_shared<OpenHub>(tmp_.Join("seg"));
    svc_ = std::make_shared<Service>(Config{.store = store_, .hub = hub_, .now = [this] { return now_; }});
    svc_->SetIPTV(true);
  }
  // A source with one channel whose variants are given; its public channel id.
  std::string Channel(std::string url, bool allow_local, int max_streams, std::vector<Variant> variants,
                      std::string state = "active") {
    Source s{.id = id::New(), .kind = "m3u", .name = "Liste", .url = std::move(url), .allow_local = allow_local,
             .state = std::move(state), .max_streams = max_streams, .created_at = FromUnixMilli(1),
             .updated_at = FromUnixMilli(1)};
    EXPECT_TRUE(store_->SaveSource(ctx_, s));
    livetv::Channel c{.id = id::New(), .source_id = s.id, .number = 1, .name = "Une", .variants = std::move(variants)};
    EXPECT_TRUE(store_->ReplaceChannels(ctx_, s.id, {c}));
    sources_[id::Encode("chn", c.id)] = s;
    return id::Encode("chn", c.id);
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<OpenHub> hub_;
  std::shared_ptr<Service> svc_;
  Time now_ = FromUnixMilli(1'800'000'000'000);
  std::map<std::string, Source> sources_;
};

TEST_F(WatchTest, TheSpecCarriesTheSourcesOwnLocalFlag) {
  svc_->BindModule("tv.local", true);
  svc_->BindModule("tv.public", false);
  // Public literal addresses, so that the open-time check needs no name server.
  struct Case {
    std::string url;
    bool allow_local;
  } cases[] = {{"http://list.example/a.m3u", false},
               {"http://list.example/a.m3u", true},
               {"module:tv.public", false},
               {"module:tv.local", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.allow_local ? " local" : " public"));
    hub_->opened.clear();
    std::string id = Channel(c.url, c.allow_local, 3, {{"hd", "http://8.8.8.8/live.ts"}});
    WatchInfo w = svc_->Watch(ctx_, id, Viewer()).value();
    EXPECT_EQ(w.channel_id, id);
    EXPECT_EQ(w.quality, "hd");
    EXPECT_EQ(w.playlist, "/api/v1/tv/streams/" + id + "-hd/index.m3u8");
    ASSERT_EQ(hub_->opened.size(), 1u);
    EXPECT_EQ(hub_->opened[0].key, id + "-hd");
    EXPECT_EQ(hub_->opened[0].group, StreamGroup(sources_[id].id));
    EXPECT_EQ(hub_->opened[0].max, 3);
    EXPECT_EQ(hub_->opened[0].spec.input_url, "http://8.8.8.8/live.ts");
    EXPECT_EQ(hub_->opened[0].spec.allow_local, c.allow_local);
  }
  // A stream on the home network of a list that does not allow it is refused before the hub.
  hub_->opened.clear();
  std::string local = Channel("http://list.example/b.m3u", false, 0, {{"auto", "http://192.168.1.20/live.ts"}});
  Result<WatchInfo> refused = svc_->Watch(ctx_, local, Viewer());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrStreamFailed));
  EXPECT_EQ(MessageOf(refused.error()), "l'adresse de ce flux est refusée (réseau local)");
  EXPECT_TRUE(hub_->opened.empty());
  // A module's source whose module is not bound is not shown.
  svc_->UnbindModule("tv.public");
  std::string unbound = Channel("module:tv.public", false, 0, {{"hd", "http://8.8.8.8/x.ts"}});
  EXPECT_TRUE(Is(svc_->Watch(ctx_, unbound, Viewer()).error(), kErrNotFound));
}

TEST_F(WatchTest, ThirtyOpensAMinutePerAccount) {
  std::string id = Channel("http://list.example/a.m3u", true, 0, {{"auto", "http://10.0.0.9/a.ts"}});
  for (int i = 0; i < 30; i++) ASSERT_TRUE(svc_->Watch(ctx_, id, Viewer("a"))) << i;
  Result<WatchInfo> busy = svc_->Watch(ctx_, id, Viewer("a"));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), kErrTunerBusy));
  EXPECT_EQ(MessageOf(busy.error()), "trop de changements de chaîne en peu de temps : réessayez dans une minute");
  EXPECT_EQ(As<CodedError>(busy.error())->RetryAfterSeconds(), 30);
  EXPECT_TRUE(svc_->Watch(ctx_, id, Viewer("b")));  // another account has its own
  now_ += seconds(59);
  EXPECT_FALSE(svc_->Watch(ctx_, id, Viewer("a")));  // the window does not slide
  now_ += seconds(1);
  EXPECT_TRUE(svc_->Watch(ctx_, id, Viewer("a")));
}

TEST_F(WatchTest, RefusalsBeforeTheHub) {
  std::string id = Channel("http://list.example/a.m3u", true, 0, {{"uhd", "http://10.0.0.9/u.ts"}, {"hd", "http://10.0.0.9/h.ts"}});
  EXPECT_TRUE(Is(svc_->Watch(ctx_, "chn_bad", Viewer()).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->Watch(ctx_, id::Encode("chn", id::New()), Viewer()).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->Watch(ctx_, id, Viewer("a", "remote", "720p")).error(), kErrNotFound));
  EXPECT_EQ(svc_->Watch(ctx_, id, Viewer("a", "remote", "1080p"))->quality, "hd");
  identity::Principal no_right = Viewer();
  no_right.policy.live_tv_allowed = false;
  EXPECT_TRUE(Is(svc_->Watch(ctx_, id, no_right).error(), kErrForbidden));
  Service without(Config{.store = store_});
  without.SetIPTV(true);
  EXPECT_TRUE(Is(without.Watch(ctx_, id, Viewer()).error(), kErrUnavailable));
  EXPECT_TRUE(Is(without.StreamFile(ctx_, id + "-hd", "index.m3u8", Viewer()).error(), kErrNotFound));
}

TEST_F(WatchTest, StreamFiles) {
  std::string id = Channel("http://list.example/a.m3u", true, 0, {{"hd", "http://10.0.0.9/h.ts"}});
  EXPECT_EQ(svc_->StreamFile(ctx_, id + "-hd", "index.m3u8", Viewer()).value().ReadAll().value(), "#EXTM3U\n");
  EXPECT_EQ(hub_->files, std::vector<std::string>{id + "-hd/index.m3u8"});
  std::string lower = id;
  for (size_t i = 4; i < lower.size(); i++) lower[i] = static_cast<char>(std::tolower(lower[i]));
  for (const std::string& key : {lower + "-hd", id + "-HD", id + "-fhd", id, id + "-hd-x", "../" + id + "-hd"})
    EXPECT_TRUE(Is(svc_->StreamFile(ctx_, key, "index.m3u8", Viewer()).error(), kErrNotFound)) << key;
  // A remote caller capped at 720p gets nothing of an -hd stream, even one that runs.
  EXPECT_TRUE(Is(svc_->StreamFile(ctx_, id + "-hd", "index.m3u8", Viewer("a", "remote", "720p")).error(), kErrNotFound));
  EXPECT_EQ(hub_->files.size(), 1u);
  // Once its list is disabled the stream stops and its files are gone.
  Source s = sources_[id];
  s.state = "disabled";
  ASSERT_TRUE(store_->SaveSource(ctx_, s));
  EXPECT_TRUE(Is(svc_->StreamFile(ctx_, id + "-hd", "seg1.ts", Viewer()).error(), kErrNotFound));
  EXPECT_EQ(hub_->stopped, std::vector<std::string>{id + "-hd"});
}

}  // namespace
}  // namespace quillmere::livetv
