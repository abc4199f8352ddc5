/*
 * Checks one-time codes, their matching, the enrolment text forms and recovery codes against
 * published values, an external tool and hand-written tables. The counter-based code is the base:
 * a time is turned into a 30-second step, the step is the counter, and matching returns the
 * accepted step, or 0 for no match. That returned step goes back in as the last argument of the
 * next match, which is how replay is refused. Tests on the fixed secret use fixed times, so their
 * results don't depend on the clock.
 */
#include "platform/totp/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"

namespace quillmere::totp {
namespace {

// The secret of the RFC 4226 and RFC 6238 test values.
const std::string kRFCSecretText = "12345678901234567890";
// The span borrows the bytes of the constant above and owns nothing; the constant lives as long as
// the program, so the view stays valid.
std::span<const uint8_t> RFCSecret() {
  return {reinterpret_cast<const uint8_t*>(kRFCSecretText.data()), kRFCSecretText.size()};
}

Time At(int64_t unix_seconds) { return Time(seconds(unix_seconds)); }

TEST(TotpHOTP, AgreesWithRFC4226) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t c = 0; c < 10; ++c) EXPECT_EQ(HOTP(RFCSecret(), c), want[c]) << c;
}

// RFC 6238 Appendix B (SHA-1), cut to 6 digits; two of them begin with zeros.
TEST(TotpTOTP, AgreesWithRFC6238) {
  struct Case {
    int64_t t;
    const char* code;
  };
  // The second and third times lie on either side of a step boundary: 1111111110 = 37037037 x 30,
  // so 1111111109 falls in step 37037036 and 1111111111 in step 37037037.
  for (Case c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                 Case{1234567890, "005924"}, Case{2000000000, "279037"}}) {
    int64_t step = StepAt(At(c.t));
    EXPECT_EQ(step, c.t / 30);
    EXPECT_EQ(HOTP(RFCSecret(), static_cast<uint64_t>(step)), c.code) << c.t;
    EXPECT_EQ(Match(RFCSecret(), c.code, At(c.t), 0), step) << c.t;
  }
  // The last value's time (the year 2603) is beyond the clock's range; its step is not.
  EXPECT_EQ(HOTP(RFCSecret(), 20000000000 / 30), "353130");
}

// Returns the command's standard output without trailing newlines and spaces, so it compares
// directly with a bare code. If the pipe can't be opened the result is empty, which makes the
// caller's comparison fail.
std::string Output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[128];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An authenticator app's arithmetic, as oathtool does it, from the text form we show.
TEST(TotpTOTP, AgreesWithOathtool) {
  if (std::system("oathtool --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "oathtool is not installed (Debian oathtool)";
  }
  int64_t now = UnixSeconds(Now());
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> secret = NewSecret();
    std::string text = Encode(secret);
    // The middle time lies 977 whole steps ahead of now; the last is fixed and gives a code with a
    // leading zero for the RFC secret.
    for (int64_t t : {now, now + 30 * 977, int64_t{1111111109}}) {
      std::string theirs = Output(Sprintf("oathtool --totp -b -N @%d %s", t, text));
      EXPECT_EQ(HOTP(secret, static_cast<uint64_t>(StepAt(At(t)))), theirs) << text << " @" << t;
      EXPECT_EQ(Match(secret, theirs, At(t), 0), StepAt(At(t)));
    }
    // Without -b oathtool reads the key as hex, so this checks the raw secret bytes apart from the
    // Base32 text.
    std::string hex;
    for (uint8_t b : secret) hex += Sprintf("%02x", b);
    EXPECT_EQ(HOTP(secret, 123456789), Output(Sprintf("oathtool -c 123456789 %s", hex)));
  }
}

TEST(TotpMatch, WindowOfOneStepEitherSide) {
  Time now = At(1700000000);
  int64_t s = StepAt(now);
  for (int64_t d = -3; d <= 3; ++d) {
    std::string code = HOTP(RFCSecret(), static_cast<uint64_t>(s + d));
    // Offsets -1, 0 and 1 must return the step the code belongs to, not the current step; the
    // others return 0.
    int64_t want = (d >= -1 && d <= 1) ? s + d : 0;
    EXPECT_EQ(Match(RFCSecret(), code, now, 0), want) << "offset " << d;
  }
}

TEST(TotpMatch, SameStepIsNeverAcceptedTwice) {
  Time now = At(1700000000);
  int64_t s = StepAt(now);
  auto code = [&](int64_t step) { return HOTP(RFCSecret(), static_cast<uint64_t>(step)); };
  // The code of step s accepted once: s becomes the last step.
  ASSERT_EQ(Match(RFCSecret(), code(s), now, 0), s);
  EXPECT_EQ(Match(RFCSecret(), code(s), now, s), 0) << "replay of the same code";
  // Step s - 1 is still inside the window, but it isn't above the last accepted step s, so it is
  // refused.
  EXPECT_EQ(Match(RFCSecret(), code(s - 1), now, s), 0) << "an earlier code after a later one";
  EXPECT_EQ(Match(RFCSecret(), code(s + 1), now, s), s + 1);
  EXPECT_EQ(Match(RFCSecret(), code(s + 1), now, s + 1), 0);
}

TEST(TotpMatch, TypedFormsAndWrongLengths) {
  Time now = At(1111111109);
  int64_t s = StepAt(now);
  struct Case {
    const char* typed;
    int64_t want;
  };
  // Clean removes the white space first; Match then refuses five or seven digits, an empty string
  // and letters with 0.
  for (Case c : {Case{"081804", s}, Case{"081 804", s}, Case{" 081804\t", s}, Case{"08 18\t04", s},
                 Case{"08180", 0}, Case{"0818044", 0}, Case{"", 0}, Case{"081805", 0}, Case{"abcdef", 0}}) {
    EXPECT_EQ(Match(RFCSecret(), Clean(c.typed), now, 0), c.want) << '"' << c.typed << '"';
  }
  EXPECT_EQ(Clean("  12 34\t56 \n"), "123456");
}

TEST(TotpEncode, Base32WithoutPadding) {
  EXPECT_EQ(Encode(RFCSecret()), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  std::string foobar = "foobar";
  // Six bytes are 48 bits, which take ten characters of five bits; padded Base32 would add six
  // equals signs.
  EXPECT_EQ(Encode({reinterpret_cast<const uint8_t*>(foobar.data()), foobar.size()}), "MZXW6YTBOI");
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> s = NewSecret();
    ASSERT_EQ(s.size(), 20u);
    std::string text = Encode(s);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_TRUE(std::regex_match(text, std::regex("[A-Z2-7]{32}"))) << text;
  }
}

TEST(TotpURI, LabelAndParameters) {
  std::string b32 = Encode(RFCSecret());
  struct Case {
    const char* label;
    const char* path;
  };
  // The label is escaped byte by byte in UTF-8, so é becomes %C3%A9, while characters such as @,
  // +, =, & and : stay as they are.
  for (Case c : {Case{"alice", "Quillmere:alice"}, Case{"Alice Martin", "Quillmere:Alice%20Martin"},
                 Case{"a/b", "Quillmere:a%2Fb"}, Case{"bob@example.org", "Quillmere:bob@example.org"},
                 Case{"x;y,z?", "Quillmere:x%3By%2Cz%3F"}, Case{"élo", "Quillmere:%C3%A9lo"},
                 Case{"a+b=c&d$e:f~g", "Quillmere:a+b=c&d$e:f~g"}}) {
    EXPECT_EQ(URI(c.label, RFCSecret()), std::string("otpauth://totp/") + c.path + "?issuer=Quillmere&secret=" + b32)
        << c.label;
  }
}

TEST(TotpRecovery, ShownFormAndNormalForm) {
  std::regex shown("[a-z2-7]{4}-[a-z2-7]{4}");
  for (int i = 0; i < 50; ++i) {
    std::string code = NewRecoveryCode();
    ASSERT_TRUE(std::regex_match(code, shown)) << code;
    // Skips the hyphen at index 4, leaving the eight characters of the normal form.
    std::string norm = code.substr(0, 4) + code.substr(5);
    std::string upper = code;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string spaced = code;
    spaced[4] = ' ';
    EXPECT_EQ(NormalizeRecovery(code), norm);
    EXPECT_EQ(NormalizeRecovery(upper), norm);
    EXPECT_EQ(NormalizeRecovery(spaced), norm);
    EXPECT_EQ(NormalizeRecovery(" " + norm + " "), norm);
  }
  // Once the hyphens are dropped these have 7, 9, 3, 0, 0 and 7 characters; anything but eight
  // normalizes to the empty string.
  for (const char* bad : {"abcd-efg", "abcd-efghi", "abc", "", "----", "ab-cd-ef-g"}) {
    EXPECT_EQ(NormalizeRecovery(bad), "") << bad;
  }
  EXPECT_EQ(NormalizeRecovery("ab-cd-ef-gh"), "abcdefgh");
}

TEST(TotpRecovery, MatchFindsTheStoredCode) {
  std::vector<std::string> stored = {"aaaabbbb", "ccccdddd", "eeeeffff"};
  // The result is the index in the stored list, or -1; an empty or partial code must not match by
  // prefix.
  EXPECT_EQ(MatchRecovery("ccccdddd", stored), 1);
  EXPECT_EQ(MatchRecovery("eeeeffff", stored), 2);
  EXPECT_EQ(MatchRecovery("ccccddde", stored), -1);
  EXPECT_EQ(MatchRecovery("", stored), -1);
  EXPECT_EQ(MatchRecovery("cccc", stored), -1);
  EXPECT_EQ(MatchRecovery("aaaabbbb", {}), -1);
}

}  // namespace
}  // namespace quillmere::totp
