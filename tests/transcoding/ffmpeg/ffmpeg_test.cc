/*
 * Checks how the engine's version is read, from fixed text and from real processes, and that a
 * child process ends with its context.
 */
#include "transcoding/ffmpeg/ffmpeg.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quillmere::ffmpeg {
namespace {

TEST(Version, ParsesTheFirstLine) {
  struct Case {
    std::string out;
    std::string want;  // empty: the unexpected-output error
  } cases[] = {
      {"ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024\nbuilt with gcc\n", "5.1.6-0+deb12u1"},
      {"ffmpeg version n7.0", "n7.0"},
      {"ffmpeg ver 5.1\n", ""},
      {"ffmpeg version\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> v = ParseVersion(c.out);
    if (c.want.empty()) {
      // An empty want asks for this particular error, not just any failure.
      EXPECT_TRUE(!v && Is(v.error(), kErrUnexpectedVersion)) << c.out;
    } else {
      EXPECT_EQ(v.value_or(""), c.want) << c.out;
    }
  }
}

TEST(Version, RunsTheEngine) {
  EXPECT_TRUE(Is(Engine{}.Version(Context()).error(), kErrNoPath));
  EXPECT_FALSE(Engine{"/nonexistent/ffmpeg"}.Version(Context()));
  // This one starts but exits with a failure and prints nothing. These checks stand before the
  // skip because they need no ffmpeg.
  EXPECT_FALSE(Engine{"/bin/false"}.Version(Context()));
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  Result<std::string> v = Engine{"/usr/bin/ffmpeg"}.Version(Context());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->empty());
}

TEST(Output, KilledWhenTheContextEnds) {
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(100));
  // The child would sleep for 30 s, so a deadline error after 100 ms shows it was not waited for.
  Result<std::string> out = Output(ctx, "/bin/sleep", {"30"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kDeadlineExceeded));
}

}  // namespace
}  // namespace quillmere::ffmpeg
