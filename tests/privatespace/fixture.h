// The private space's service over its real store on a migrated database, with a fake
// library service, a fake prober, and the free space and clock in the test's hands.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "privatespace/privatespace.h"
#include "privatespace/sqlstore/sqlstore.h"
#include "storage/root.h"
#include "storage/storage.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"
#include "testing/eventually.h"

namespace quillmere::privatespace {

// Runs the service under test against fakes that the test steers through plain members. The
// service asks libs_ for the account's library, prober_ for a verdict on a file, and two lambdas
// for free space and time; these read fixture members at call time, so a changed member counts
// from the next call on. Put sends a string body through Append, while HeldBody and LongBody serve
// tests that need a stalled or a very large one. Make can be called again mid-test: it replaces
// svc_ but keeps the store, the fakes and the folder, so earlier uploads are still there.
class FakeLibraries final : public Libraries {
 public:
  // The first call fixes the ids and the root; later calls return the same pair whatever account
  // or root they pass, until DeletePrivate clears made.
  Result<std::pair<library::Library, library::Source>> EnsurePrivate(const Context&, const id::ID& account,
                                                                     const std::string& root) override {
    std::lock_guard lk(mu);
    if (!made) {
      made = true;
      lib = {.id = id::New(), .name = "private:" + account.String(), .kind = "private"};
      src = {.id = id::New(), .library_id = lib.id, .root = root};
    }
    return std::make_pair(lib, src);
  }
  // Only found tells whether the library exists: after DeletePrivate, lib and src still hold their
  // last values.
  Result<library::Service::Private> PrivateOf(const Context&, const id::ID&) override {
    std::lock_guard lk(mu);
    return library::Service::Private{.library = lib, .source = src, .found = made};
  }
  Status DeletePrivate(const Context&, const id::ID&) override {
    std::lock_guard lk(mu);
    ++deleted;
    made = false;
    return Ok();
  }
  void ScanPrivate(const Context&, const library::Source&) override {
    std::lock_guard lk(mu);
    ++scans;
  }
  void CatalogChanged(const id::ID& l) override {
    std::lock_guard lk(mu);
    changed.push_back(l);
  }

  std::mutex mu;
  bool made = false;
  library::Library lib;
  library::Source src;
  int deleted = 0, scans = 0;
  std::vector<id::ID> changed;
};

// Answers what the test sets: an error, or streams of the given kinds.
class FakeProber final : public mediaanalysis::Prober {
 public:
  quillmere::Result<mediaanalysis::Analysis> Probe(const Context&, const storage::Root& root,
                                                   std::string_view rel) override {
    std::lock_guard lk(mu);
    ++calls;
    // EXPECT is needed here, as ASSERT works only in functions returning void.
    EXPECT_TRUE(root.Stat(rel)) << "the partial file is probed inside its folder";
    // A set error wins over kinds; with no error and empty kinds the answer is an analysis without
    // streams.
    if (!err.IsNone()) return Fail(err);
    mediaanalysis::Analysis a;
    for (const std::string& k : kinds) a.streams.push_back({.kind = k, .width = width, .height = height});
    return a;
  }
  std::mutex mu;
  Error err;
  std::vector<std::string> kinds{"video", "audio"};
  int64_t width = 640, height = 480;
  int calls = 0;
};

// A body the test feeds and ends, to hold an append open.
class HeldBody final : public http::BodyReader {
 public:
  // Blocks until bytes or the end arrive, and hands out fed bytes before reporting the end. The
  // test must call End, or the append reading this body never returns.
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !data_.empty() || ended_; });
    if (data_.empty()) return size_t{0};
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_.erase(0, n);
    // Counts reads that delivered bytes; the final empty read is left out.
    reads_++;
    return n;
  }
  void Feed(std::string s) {
    std::lock_guard lk(mu_);
    data_ += s;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  int reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool ended_ = false;
  int reads_ = 0;
};

// n bytes of 'x' made as they are read, never held whole.
class LongBody final : public http::BodyReader {
 public:
  explicit LongBody(int64_t n) : left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The smaller of what is left and what fits: 10 bytes read through a buffer of 4 come as 4, 4,
    // 2 and then 0, the end.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::fill_n(buf.begin(), n, 'x');
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

class ServiceTest : public testing::CatalogFixture {
 protected:
  static constexpr int kOwner = 900, kOther = 901;

  void SetUp() override {
    CatalogFixture::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOwner).Bytes()));
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOther).Bytes()));
    store_ = sqlstore::New(db());
    dir_ = tmp_.Join("private");
    Make();
  }
  // Tune runs after the defaults are set and before the service is built, so it can override each
  // of them. Nothing carries over from an earlier tune: a second Make starts from the defaults
  // again.
  void Make(std::function<void(Options&)> tune = nullptr) {
    Options o{.dir = dir_,
              .prober = prober_,
              .is_media = [](std::string_view n) { return n.ends_with(".mkv") || n.ends_with(".mp3"); },
              .free = [this](std::string_view) -> std::optional<int64_t> {
                std::lock_guard lk(free_mu_);
                // Queued answers are used up one per call, then free_ answers; a free_ of nullopt
                // means the space is unknown.
                if (free_seq_.empty()) return free_;
                int64_t f = free_seq_.front();
                free_seq_.erase(free_seq_.begin());
                return f;
              },
              .now = [this] { return now_.load(); }};
    if (tune) tune(o);
    Result<std::shared_ptr<Service>> s = Service::New(store_, libs_, std::move(o));
    // A failure here leaves Make but not its caller, and svc_ keeps the service it had before.
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = *s;
  }
  // The quota travels with each call, so one account can be tried under several quotas without
  // touching the database.
  identity::Principal Caller(int account = kOwner, int64_t quota = int64_t{1} << 40) {
    identity::Principal p;
    p.account_id = Id(account);
    p.policy.private_quota_bytes = quota;
    return p;
  }
  id::ID Decoded(const UploadState& s) { return id::Decode(kUploadPrefix, s.id).value(); }
  Service::Appended Put(const identity::Principal& p, const UploadState& s, int64_t offset, std::string body) {
    http::StringBody b(std::move(body));
    return svc_->Append(ctx_, p, Decoded(s), offset, b);
  }
  static std::string Code(const Error& e) { return std::string(ErrorCodeOf(e)); }

  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<FakeLibraries> libs_ = std::make_shared<FakeLibraries>();
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  std::string dir_;
  std::mutex free_mu_;
  std::optional<int64_t> free_ = int64_t{1} << 50;
  std::vector<int64_t> free_seq_;
  // Atomic because a test may move the clock while an append runs in another thread.
  std::atomic<Time> now_{FromUnixMilli(1'800'000'000'000)};
  std::shared_ptr<Service> svc_;
};

}  // namespace quillmere::privatespace
