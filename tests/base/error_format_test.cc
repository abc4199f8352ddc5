/*
 * Checks how errors are built, wrapped, joined and searched, and how values are formatted and
 * quoted. Errorf ties the two together: %w puts the inner message into the text and keeps the
 * inner error reachable. Is then finds it by identity, As by type, and ErrnoOf and ErrorCodeOf
 * read the number or code it carries.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace quillmere {
namespace {

const Error kErrSentinel = Error::Fixed("test: sentinel");

// A coded error type with a field of its own, so a test can see that As returns the concrete
// object behind the wraps and not just its text.
struct NotFound final : CodedError {
  std::string what;
  explicit NotFound(std::string w) : what(std::move(w)) {}
  std::string Message() const override { return "not found: " + what; }
  std::string_view TypeName() const override { return "test.NotFound"; }
  std::string_view ErrorCode() const override { return "not_found"; }
  int HTTPStatus() const override { return 404; }
};

TEST(ErrorTest, FixedErrorsAreFoundThroughWrapsByIdentity) {
  Error wrapped = Errorf("outer: %w", Errorf("middle: %w", kErrSentinel));
  EXPECT_EQ(wrapped.Message(), "outer: middle: test: sentinel");
  EXPECT_TRUE(Is(wrapped, kErrSentinel));
  // Same text, different value: not the same condition.
  EXPECT_FALSE(Is(Error::New("test: sentinel"), kErrSentinel));
  EXPECT_FALSE(Is(Error(), kErrSentinel));
}

TEST(ErrorTest, TypedErrorsAndErrnoAreFoundThroughWrapsAndJoins) {
  Error e = Errorf("lookup: %w", Error::Make(NotFound("film")));
  const NotFound* nf = As<NotFound>(e);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->what, "film");
  EXPECT_EQ(e.Message(), "lookup: not found: film");

  // Join puts each message on its own line, and a search goes into every branch: ENOENT is found
  // in the second one, below its wrap.
  Error joined = Join({Error::New("first"), Errorf("second: %w", Error::PathErrno("open", "/x", ENOENT))});
  EXPECT_EQ(joined.Message(), "first\nsecond: open /x: no such file or directory");
  EXPECT_EQ(ErrnoOf(joined), ENOENT);
  EXPECT_EQ(As<NotFound>(joined), nullptr);
  // Joining nothing (or only empty errors) is no error at all.
  EXPECT_TRUE(Join({}).IsNone());
  EXPECT_TRUE(Join({Error(), Error()}).IsNone());
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Errorf("half: %d is odd", n));
  return n / 2;
}

// Halves twice, so that an error can come from either step. 8 gives 4 and then 2. 3 fails in the
// first step, and TRY passes that error on unchanged. 6 gives 3, which fails in the second step,
// where TRY_WRAP adds "quarter: " in front.
Result<int> Quarter(int n) {
  int h = TRY(Half(n));
  int q = TRY_WRAP(Half(h), "quarter: %w");
  return q;
}

TEST(ErrorTest, CodedErrorsKeepTheirCodeStatusAndWaitThroughWraps) {
  const Error fixed = NewCodedError("demo.Error", "not_found", 404, "thing not found");
  Error wrapped = Errorf("demo: reading: %w", fixed);
  EXPECT_TRUE(Is(wrapped, fixed));
  EXPECT_EQ(ErrorCodeOf(wrapped), "not_found");
  const auto* coded = As<CodedError>(wrapped);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->HTTPStatus(), 404);
  EXPECT_EQ(coded->TypeName(), "demo.Error");
  EXPECT_EQ(wrapped.Message(), "demo: reading: thing not found");

  // The last argument is the wait in seconds. The type name is the same as that of fixed, yet Is
  // keeps the two apart.
  Error slow = NewCodedError("demo.Error", "rate_limited", 429, "slow down", 7);
  EXPECT_EQ(As<DomainError>(slow)->RetryAfterSeconds(), 7);
  EXPECT_FALSE(Is(slow, fixed));
  EXPECT_EQ(ErrorCodeOf(Error::New("plain")), "");
}

TEST(ErrorTest, TryReturnsTheErrorAndTryWrapWrapsIt) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(3).error().Message(), "half: 3 is odd");
  EXPECT_EQ(Quarter(6).error().Message(), "quarter: half: 3 is odd");
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  // A width is a minimum: a name of 17 characters gets no padding from %-17s. With %05d the sign
  // counts towards the width, so -42 becomes -0042. For a string %x writes the bytes in hex, "hi"
  // being 68 69.
  const Case cases[] = {
      {Sprintf("%-17s|", "admin_addr"), "admin_addr       |"},
      {Sprintf("%-17s|", "a_key_of_17_chars"), "a_key_of_17_chars|"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %x", 255, 255, std::string("hi")), "ff FF 6869"},
      {Sprintf("%.2f %g", 3.14159, 0.5), "3.14 0.5"},
      {Sprintf("%v", Duration(std::chrono::seconds(90))), "1m30s"},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%t %d%%", true, 7), "true 7%"},
      {Sprintf("%s", std::string_view("view")), "view"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in, want;
  };
  // Control characters, bytes that are not valid UTF-8 and the invisible zero-width space are
  // escaped. Printable text beyond ASCII, as in "été", stays as it is.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnew\nline\r", R"("tab\tnew\nline\r")"},
      {"bell\x07", R"("bell\a")"},
      {"ctl\x01", R"("ctl\x01")"},
      {"bad\xff", R"("bad\xff")"},
      {"été", R"("été")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("%q", "a\"b"), R"("a\"b")");
}

}  // namespace
}  // namespace quillmere
