#include "platform/logging/level.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "platform/logging/errors.h"

namespace quillmere::logging {
namespace {

// A scheduler whose pending fall-backs the test fires by hand, and a clock it sets.
struct FakeTimers {
  struct Pending {
    quillmere::Duration after;
    std::function<void()> action;
    bool stopped = false;
  };
  std::vector<std::shared_ptr<Pending>> armed;
  quillmere::Time now = FromUnixMilli(1766000000000);

  std::shared_ptr<Level> Make(int base) {
    return std::make_shared<Level>(
        base,
        [this](quillmere::Duration d, std::function<void()> f) {
          auto p = std::make_shared<Pending>(Pending{d, std::move(f)});
          armed.push_back(p);
          return std::function<void()>([p] { p->stopped = true; });
        },
        [this] { return now; });
  }
};

TEST(LevelTest, ParsesTheConfiguredForms) {
  struct Case {
    std::string text;
    int level;
  };
  const Case cases[] = {{"warn+2", 6}, {"WARN", 4}, {"Info", 0}, {"debug-1", -5}, {"error", 8}, {"error+4", 12}};
  for (const Case& tc : cases) {
    Result<int> l = ParseLevel(tc.text);
    ASSERT_TRUE(l) << tc.text;
    EXPECT_EQ(*l, tc.level) << tc.text;
  }
  EXPECT_FALSE(ParseLevel("verbose"));
  EXPECT_FALSE(ParseLevel("warn+"));
  EXPECT_EQ(LevelName(6), "WARN+2");
}

TEST(LevelTest, TemporaryLevelFallsBackAfterItsTime) {
  FakeTimers t;
  auto level = t.Make(kInfo);
  EXPECT_EQ(level->Current(), kInfo);
  EXPECT_EQ(level->Base(), kInfo);
  quillmere::Time until = level->Set(kDebug, std::chrono::minutes(60));
  EXPECT_EQ(until, t.now + std::chrono::minutes(60));
  EXPECT_EQ(level->Current(), kDebug);
  EXPECT_EQ(level->Get().until, until);
  ASSERT_EQ(t.armed.size(), 1u);
  EXPECT_EQ(t.armed[0]->after, std::chrono::minutes(60));
  t.armed[0]->action();
  EXPECT_EQ(level->Current(), kInfo);
  EXPECT_TRUE(IsZero(level->Get().until));
}

TEST(LevelTest, DurationsOutOfRangeBecomeOneDay) {
  for (quillmere::Duration d : {quillmere::Duration(0), quillmere::Duration(-5), quillmere::Duration(std::chrono::hours(48))}) {
    FakeTimers t;
    auto level = t.Make(kInfo);
    EXPECT_EQ(level->Set(kDebug, d), t.now + std::chrono::hours(24));
    EXPECT_EQ(t.armed.back()->after, std::chrono::hours(24));
  }
}

TEST(LevelTest, SettingTheBaseCancelsTheFallBack) {
  FakeTimers t;
  auto level = t.Make(kWarn);
  level->Set(kDebug, std::chrono::minutes(5));
  EXPECT_TRUE(IsZero(level->Set(kWarn, std::chrono::minutes(5))));
  EXPECT_TRUE(t.armed[0]->stopped);
  EXPECT_EQ(t.armed.size(), 1u);
  EXPECT_EQ(level->Current(), kWarn);
  EXPECT_TRUE(IsZero(level->Get().until));
}

TEST(LevelTest, OnlyTheLatestChangesFallBackCounts) {
  FakeTimers t;
  auto level = t.Make(kInfo);
  level->Set(kDebug, std::chrono::minutes(5));
  t.now += std::chrono::minutes(1);
  quillmere::Time second = level->Set(kError, std::chrono::minutes(10));
  ASSERT_EQ(t.armed.size(), 2u);
  EXPECT_TRUE(t.armed[0]->stopped);
  // The first timer had already fired and waited for the lock: it must change nothing.
  t.armed[0]->action();
  EXPECT_EQ(level->Current(), kError);
  EXPECT_EQ(level->Get().until, second);
  t.armed[1]->action();
  EXPECT_EQ(level->Current(), kInfo);
}

TEST(LevelTest, RealTimerFallsBack) {
  auto level = NewLevel(kInfo);
  level->Set(kDebug, std::chrono::milliseconds(1));
  for (int i = 0; i < 20000 && level->Current() != kInfo; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(level->Current(), kInfo);
}

// ---- error details ----

class Named final : public ErrorValue {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string Message() const override { return name_; }
  std::string_view TypeName() const override { return name_; }

 private:
  std::string name_;
};

class NetError final : public ErrorValue, public TimeoutError {
 public:
  explicit NetError(bool timeout) : timeout_(timeout) {}
  std::string Message() const override { return "dial tcp: i/o timeout"; }
  std::string_view TypeName() const override { return "net.OpError"; }
  bool Timeout() const override { return timeout_; }

 private:
  bool timeout_;
};

class Detail final : public ErrorValue, public Detailed {
 public:
  std::string Message() const override { return "detailed"; }
  std::string_view TypeName() const override { return "ffmpeg.RunError"; }
  std::vector<Attr> LogDetail() const override { return {String("stderr", "tail")}; }
};

TEST(ErrorDetailsTest, ErrorTypesWalksTheChain) {
  EXPECT_EQ(ErrorTypes(Error()), "");
  EXPECT_EQ(ErrorTypes(Error::New("plain")), "");
  // A domain error wrapping a plain message wrapping a system error.
  Error chain = Error::Make(Named("identity.Error"), {Errorf("reading: %w", Error::Errno(EIO))});
  EXPECT_EQ(ErrorTypes(chain), "identity.Error > syscall.Errno");
  // A join continues with its last member only.
  EXPECT_EQ(ErrorTypes(JoinErrors(Error::Make(Named("a.A")), Error::Make(Named("b.B")))), "b.B");
  EXPECT_EQ(ErrorTypes(Errorf("x: %w", Error::PathErrno("open", "/x", ENOENT))), "fs.PathError > syscall.Errno");
  // More than 8 named errors stop at 8.
  Error deep = Error::Make(Named("n.E"));
  for (int i = 0; i < 10; ++i) deep = Error::Make(Named("n.E"), {deep});
  std::string types = ErrorTypes(deep);
  int names = 1;
  for (size_t p = types.find(" > "); p != std::string::npos; p = types.find(" > ", p + 1)) ++names;
  EXPECT_EQ(names, 8);
}

TEST(ErrorDetailsTest, ErrorClassRulesInOrder) {
  struct Case {
    const char* name;
    Error err;
    std::string cls;
  };
  auto [expired, cancel] = WithTimeout(Context(), quillmere::Duration(-1));
  const Case cases[] = {
      {"none", Error(), ""},
      {"enospc", Errorf("write: %w", Error::Errno(ENOSPC)), "ENOSPC"},
      {"enoent is in the table", Error::PathErrno("open", "/x", ENOENT), "ENOENT"},
      {"enotempty", Error::PathErrno("rmdir", "/x", ENOTEMPTY), "exist"},
      {"eagain", Error::Errno(EAGAIN), "timeout"},
      {"deadline", Errorf("query: %w", expired.Err()), "deadline_exceeded"},
      {"canceled", Errorf("query: %w", kCanceled), "canceled"},
      {"unexpected eof", Errorf("reading frame: %w", kUnexpectedEOF), "unexpected_eof"},
      {"net timeout", Errorf("fetch: %w", Error::Make(NetError(true))), "timeout"},
      {"net no timeout", Error::Make(NetError(false)), ""},
      {"first errno decides", JoinErrors(Error::Errno(EIO), Error::Errno(ENOSPC)), "EIO"},
      {"plain", Error::New("boom"), ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(ErrorClass(tc.err), tc.cls) << tc.name;
}

TEST(ErrorDetailsTest, FirstErrorAndDetailOfLookAtTopLevelErrors) {
  Error first = Error::New("first");
  Error second = Errorf("wrapped: %w", JoinErrors(Error::New("x"), Error::Make(Detail())));
  std::vector<Attr> attrs = {String("error", "text is not an error"), GroupAttr("g", Err(Error::New("nested"))),
                             Any("a", first), Any("b", second)};
  const Error* e = FirstError(attrs);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->SameAs(first));
  const Detailed* d = DetailOf(attrs);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->LogDetail()[0].key, "stderr");
  EXPECT_EQ(FirstError({Int("n", 1)}), nullptr);
  EXPECT_EQ(DetailOf({Any("a", first)}), nullptr);
}

}  // namespace
}  // namespace quillmere::logging
