/*
 * Checks the password hasher from three sides: its text format against the argon2 command line
 * program, its reading of stored hashes, and its limit on derivations running at once. Each test
 * builds its own Hasher and Context, so no state passes between them. Comparisons with the
 * external program are skipped when it is not installed, while the rest still runs. The slot test
 * derives no key: it takes slots directly and watches the number of waiters to know when its
 * threads are queued.
 */
#include "identity/hasher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/strings.h"
#include "identity/errors.h"

namespace quillmere::identity {
namespace {

// What the Debian argon2 program prints for a secret and a salt with the default parameters;
// empty when the program is missing.
std::string ReferenceHash(const std::string& secret, const std::string& salt,
                          const std::string& params = "-t 2 -k 19456 -p 1 -l 32") {
  // printf %s adds no newline, which would otherwise be hashed as part of the secret. Both values
  // sit between single quotes in a shell command, so they must not contain one themselves.
  std::string cmd = "printf %s '" + secret + "' | argon2 '" + salt + "' -id " + params + " -e 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The pipeline's status is that of argon2, its last command; a missing program makes the shell
  // exit with 127, which ends here as the empty string.
  if (pclose(p) != 0) return "";
  return std::string(strings::TrimSpace(out));
}

TEST(HasherTest, MatchesTheReferenceProgram) {
  Context ctx;
  Hasher h;
  std::string salt = "saltysaltysalt16";
  std::string ref = ReferenceHash("correct horse", salt);
  if (ref.empty()) GTEST_SKIP() << "the argon2 program is not installed (scripts/install-deps)";
  // A view of the string's bytes, not a copy. Fixing the salt is what allows a comparison of the
  // whole text, since Hash gives a different result on each call.
  std::span<const uint8_t> salt_bytes(reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  EXPECT_EQ(h.HashWithSalt(ctx, "correct horse", salt_bytes).value(), ref);
  // The opposite direction: a hash written by the program is read by Verify. Its parameters equal
  // the defaults, so no rehash is asked for.
  VerifyResult v = h.Verify(ctx, "correct horse", ReferenceHash("correct horse", "anothersalt")).value();
  EXPECT_TRUE(v.matches);
  EXPECT_FALSE(v.needs_rehash);
  EXPECT_FALSE(h.Verify(ctx, "correct horsf", ref).value().matches);
}

TEST(HasherTest, HashAndVerify) {
  Context ctx;
  Hasher h;
  std::string a = h.Hash(ctx, "secret").value();
  std::string b = h.Hash(ctx, "secret").value();
  EXPECT_NE(a, b);
  std::vector<std::string_view> parts = strings::Split(a, "$");
  // The text starts with a dollar sign, so part 0 is empty; then come the algorithm, version,
  // parameters, salt and key, six in all.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[2], "v=19");
  EXPECT_EQ(parts[3], "m=19456,t=2,p=1");
  detail::PHC phc = detail::ParsePHC(a).value();
  EXPECT_EQ(phc.salt.size(), 16u);
  EXPECT_EQ(phc.key.size(), 32u);

  struct Case {
    const char* name;
    std::string stored;
    std::string secret;
    VerifyResult want;
  };
  Hasher cheap({.memory_kib = 64, .iterations = 1, .parallelism = 1});
  std::string old = cheap.Hash(ctx, "secret").value();
  // A rehash is asked for only along with a match: the old hash gives {true, true} for the right
  // secret but {false, false} for a wrong one.
  for (Case c : {Case{"current parameters", a, "secret", {true, false}},
                 Case{"wrong secret", a, "Secret", {false, false}},
                 Case{"other parameters ask for a rehash", old, "secret", {true, true}},
                 Case{"wrong secret never asks for a rehash", old, "secrets", {false, false}}}) {
    SCOPED_TRACE(c.name);
    VerifyResult got = h.Verify(ctx, c.secret, c.stored).value();
    EXPECT_EQ(got.matches, c.want.matches);
    EXPECT_EQ(got.needs_rehash, c.want.needs_rehash);
  }
  // A stored key of 64 bytes: the derived key takes its length.
  std::string text = ReferenceHash("secret", "sixteenbytesalt!", "-t 1 -k 64 -p 1 -l 64");
  if (!text.empty()) {
    VerifyResult got = h.Verify(ctx, "secret", text).value();
    EXPECT_TRUE(got.matches) << text;
    EXPECT_TRUE(got.needs_rehash);
  }
  h.Burn(ctx);  // costs a verification, answers nothing
}

TEST(HasherTest, MalformedHashes) {
  Context ctx;
  Hasher h;
  const std::string salt = "c2FsdHNhbHRzYWx0";       // 12 bytes
  const std::string key = "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U";  // 32 bytes
  // Apart from the empty text, each entry departs in one place from the hash accepted at the end
  // of the test: algorithm, version, a parameter out of range, a length, or a missing or extra
  // field. For example, m=2097153 is 1 KiB more than 2 GiB.
  std::vector<std::string> bad = {
      "",
      "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=16$m=19456,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=0,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=2097153,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=19456,t=65,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=19456,t=0,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=19456,t=2,p=0$" + salt + "$" + key,
      "$argon2id$v=19$m=19456,t=2,p=256$" + salt + "$" + key,
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbA$" + key,  // 7-byte salt
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$a2V5a2V5a2V5a2V5a2V5",  // 15-byte key
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + key + "=",
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + key + "$extra",
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt,
  };
  for (const std::string& text : bad) {
    Result<VerifyResult> got = h.Verify(ctx, "x", text);
    ASSERT_FALSE(got) << text;
    // Unreadable text is an error of its own, not a plain "does not match".
    EXPECT_TRUE(Is(got.error(), kErrMalformedHash)) << text;
  }
  // The unaltered form parses, which shows that the refusals above come from the altered part and
  // not from the shared salt or key.
  EXPECT_TRUE(detail::ParsePHC("$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + key));
}

TEST(HasherTest, SlotsAndWaiters) {
  Hasher h;
  Context ctx;
  for (int i = 0; i < Hasher::kSlots; ++i) ASSERT_TRUE(h.Acquire(ctx));  // 4 derivations running
  // The contexts are nested: cancel_first ends waiter 0 alone, while cancel_all ends whichever are
  // still queued.
  auto [wctx, cancel_all] = WithCancel(ctx);
  auto [first_ctx, cancel_first] = WithCancel(wctx);
  std::vector<std::thread> waiters;
  // Sized beforehand so that each thread writes its own element without a lock; an element is read
  // only after its thread was joined.
  std::vector<Status> results(Hasher::kMaxWait, Ok());
  for (int i = 0; i < Hasher::kMaxWait; ++i) {
    waiters.emplace_back([&, i] { results[i] = h.Acquire(i == 0 ? first_ctx : wctx); });
  }
  while (h.Waiting() < Hasher::kMaxWait) std::this_thread::yield();

  // The loop above must have seen a full queue first. Otherwise this call would join the queue
  // itself and block, as nothing cancels ctx and the only Release comes later on this same thread.
  Status next = h.Acquire(ctx);  // the 33rd waiter is refused at once
  ASSERT_FALSE(next);
  const Error* e = AsError(next.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "rate_limited");
  EXPECT_EQ(e->retry_after, seconds(5));

  cancel_first();  // a cancelled waiter leaves the queue
  waiters[0].join();
  EXPECT_TRUE(Is(results[0].error(), kCanceled));
  while (h.Waiting() != Hasher::kMaxWait - 1) std::this_thread::yield();

  h.Release();  // one slot frees: one waiter gets it
  while (h.Waiting() != Hasher::kMaxWait - 2) std::this_thread::yield();
  // Cancelling must wait until the count has dropped; done earlier, it could reach all the waiters
  // before the freed slot does, and none would succeed.
  cancel_all();
  for (size_t i = 1; i < waiters.size(); ++i) waiters[i].join();
  int got = 0;
  for (size_t i = 1; i < results.size(); ++i) got += results[i].has_value();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(h.Waiting(), 0);
}

}  // namespace
}  // namespace quillmere::identity
