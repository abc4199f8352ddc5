/*
 * Checks two things against a real directory and real child processes: values sealed under a key
 * with associated data, and the key file that supplies that key. The box tests work in memory with
 * fixed keys, apart from one that passes values to and from Python through the shell. The key file
 * tests each start from a new temporary directory and look at the key returned, the file's bytes,
 * its mode and the names left beside it. Where creators must race, or system calls must fail, the
 * loading runs in forked children that report back as text, so the parent only compares strings.
 */
#include "platform/secretbox/secretbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/tempdir.h"

namespace quillmere::secretbox {
namespace {

namespace fs = std::filesystem;

using quillmere::testing::TempDir;

// A key of one repeated byte: different fills give different keys, so Key(7) and Key(8) can stand
// for the right and the wrong one.
Bytes Key(uint8_t fill) { return Bytes(kKeySize, fill); }

// For keys of the accepted length only, since the result is dereferenced either way. Refusals are
// tested on Box::New directly.
std::shared_ptr<const Box> MustBox(const Bytes& key) {
  auto b = Box::New(key);
  EXPECT_TRUE(b) << b.error().Message();
  return *b;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += Sprintf("%02x", c);
  return s;
}

// Reads two digits at a time, so "01ff" gives the bytes 1 and 255. Comparing i + 1 with the size,
// rather than i with size - 1, keeps an empty string from wrapping around; a last unpaired digit
// is dropped.
Bytes Unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// The stream is a temporary that is flushed and closed at the end of its statement, before the
// mode is set. Setting the mode afterwards makes it exact whatever the umask, and lets even a 0400
// file get its content first.
void WriteFile(const std::string& path, std::span<const uint8_t> b, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty, which then differs from any 32-byte key it is
// compared with.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names in dir other than the key files themselves: temporary files left behind.
std::vector<std::string> Leftovers(const std::string& dir, std::string_view keep) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

TEST(SecretboxBox, SealsAndOpensWithTheSameAssociatedData) {
  auto box = MustBox(Key(7));
  Bytes ad = AD("second_factors", "secret_sealed", Bytes(16, 0xAB));
  for (size_t n : {0, 1, 200, 4096}) {
    Bytes plain(n);
    // The cast keeps the low eight bits: byte 9 is 279 - 256 = 23. The pattern has no long runs of
    // equal bytes, so shifted or swapped output would show.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31);
    auto a = box->Seal(plain, ad);
    auto b = box->Seal(plain, ad);
    ASSERT_TRUE(a && b);
    // The 29 extra bytes are one version byte, a 12-byte nonce and a 16-byte tag, so 200 bytes
    // become 229 and an empty value is still 29 long.
    EXPECT_EQ(a->size(), n + 29);
    EXPECT_EQ((*a)[0], 0x01);
    EXPECT_NE(*a, *b) << "two sealings must use two nonces";
    auto oa = box->Open(*a, ad);
    auto ob = box->Open(*b, ad);
    ASSERT_TRUE(oa && ob);
    EXPECT_EQ(*oa, plain);
    EXPECT_EQ(*ob, plain);
  }
}

TEST(SecretboxBox, EveryFailureToOpenIsTheOneError) {
  auto box = MustBox(Key(7));
  auto other = MustBox(Key(8));
  Bytes row(16, 0x11);
  Bytes ad = AD("downloads", "source_sealed", row);
  auto sealed = box->Seal(AsBytes("magnet:?xt=urn:btih:abc"), ad);
  ASSERT_TRUE(sealed);

  // Differs from row in a single bit of its last byte, 0x11 against 0x10, so the whole row key has
  // to count.
  Bytes other_row = row;
  other_row[15] ^= 1;
  struct Case {
    const char* name;
    Bytes value;
    Bytes ad;
    const Box* box;
  };
  // Flips bits in a copy, leaving the sealed value intact for the other cases.
  auto with = [&](size_t i, uint8_t x) {
    Bytes v = *sealed;
    v[i] ^= x;
    return v;
  };
  // The offsets follow the sealed layout: version at 0, nonce at 1 to 12, ciphertext from 13, tag
  // in the last 16 bytes. The version case works because 0x01 ^ 0x03 is 0x02. 28 bytes is one
  // short of the smallest possible value, while the cut tag leaves 51 of 52 bytes, long enough
  // that only authentication can reject it. The box pointers are borrowed from box and other,
  // which outlive the list.
  std::vector<Case> cases = {
      {"28 bytes", Bytes(28, 1), ad, box.get()},
      {"empty", Bytes(), ad, box.get()},
      {"version 0x02", with(0, 0x03), ad, box.get()},
      {"another row", *sealed, AD("downloads", "source_sealed", other_row), box.get()},
      {"another column", *sealed, AD("downloads", "token_sealed", row), box.get()},
      {"no associated data", *sealed, Bytes(), box.get()},
      {"another key", *sealed, ad, other.get()},
      {"altered nonce", with(1, 0x80), ad, box.get()},
      {"altered ciphertext", with(14, 0x01), ad, box.get()},
      {"altered tag", with(sealed->size() - 1, 0x01), ad, box.get()},
      {"cut tag", Bytes(sealed->begin(), sealed->end() - 1), ad, box.get()},
  };
  for (const Case& c : cases) {
    auto r = c.box->Open(c.value, c.ad);
    // The error and its text are the same in every case, so a caller cannot tell a wrong key from
    // a moved or altered value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrUnreadable)) << c.name;
    EXPECT_EQ(r.error().Message(), "secretbox: secret unreadable with the current key; it must be provided again");
  }
}

TEST(SecretboxBox, NewRefusesKeysOfOtherLengths) {
  // 16 bytes would be a valid AES-128 key but is refused as well; 31 and 33 sit on either side of
  // the one accepted length.
  for (size_t n : {0, 16, 31, 33, 64}) {
    auto b = Box::New(Bytes(n, 1));
    ASSERT_FALSE(b) << n;
    EXPECT_EQ(b.error().Message(), Sprintf("secretbox: key must be 32 bytes, got %d", n));
  }
}

TEST(SecretboxBox, AssociatedDataIsTableColumnAndRowKey) {
  Bytes id(16);
  for (int i = 0; i < 16; ++i) id[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  Bytes ad = AD("second_factors", "secret_sealed", id);
  // 14 letters, a slash, 13 letters and a slash make 29 bytes, followed by the 16 raw bytes of the
  // row key.
  ASSERT_EQ(ad.size(), 29u + 16u);
  EXPECT_EQ(std::string(ad.begin(), ad.begin() + 29), "second_factors/secret_sealed/");
  EXPECT_EQ(Bytes(ad.begin() + 29, ad.end()), id);
  // An id value and its raw bytes must give the same associated data, or values sealed through one
  // overload would not open through the other. The variable id does not hide the namespace here,
  // because lookup before :: ignores variables.
  EXPECT_EQ(AD("second_factors", "secret_sealed", id::FromBytes(std::span<const uint8_t>(id)).value()), ad);
  // A text row key is appended as it stands, with no length or closing slash.
  Bytes named = AD("debrid_accounts", "token_sealed", "megadebrid");
  EXPECT_EQ(std::string(named.begin(), named.end()), "debrid_accounts/token_sealed/megadebrid");
}

// The sealed format is read by another implementation: Python's cryptography package opens
// our values and we open its values, given only the key file and the associated data.
// Keys derived for other purposes are HMAC-SHA256 of their label under the secrets key
// (values from Python's hmac module), one per label.
TEST(SecretboxBox, DerivedKeysAreHMACOfTheirLabel) {
  // The expected values below belong to exactly this key, the bytes 0 to 31.
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  auto box = Box::New(key);
  ASSERT_TRUE(box.has_value());
  auto hex = [](const std::array<uint8_t, 32>& k) {
    std::string out;
    for (uint8_t b : k) out += Sprintf("%02x", b);
    return out;
  };
  // The label goes into the HMAC whole, so changing any character of it, the final 1 included,
  // gives an unrelated key and makes whatever depends on the old one useless.
  EXPECT_EQ(hex((*box)->DeriveKey("quillmere playback tokens 1")),
            "8876e31d9678741e2417693701d8e2a8ad20844b2338438701ed064a1f9d1089");
  EXPECT_EQ(hex((*box)->DeriveKey("other")), "cb58d869828e0e55637d8adf34e91ca5d1ef130074bdf4e040f812bb96f05d5e");
}

TEST(SecretboxBox, InteroperatesWithAnIndependentAESGCM) {
  // A non-zero status covers both a missing interpreter and a failed import.
  if (std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with the cryptography package is not installed (Debian python3-cryptography)";
  }
  TempDir dir;
  // The key goes through the file because the script reads quillmere.key itself; this also shows
  // that the file holds the bare key bytes with no encoding.
  auto kf = LoadOrCreateKey(dir.path());
  ASSERT_TRUE(kf) << kf.error().Message();
  auto box = MustBox(kf->key);
  Bytes ad = AD("push_targets", "key_sealed", Bytes(16, 0x5A));
  std::string plain = "device key: \x01\x02 and some text";
  auto sealed = box->Seal(AsBytes(plain), ad);
  ASSERT_TRUE(sealed);

  std::string script = dir.Join("gcm.py");
  std::ofstream(script) << R"(import sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
ad = bytes.fromhex(sys.argv[3])
g = AESGCM(key)
if sys.argv[2] == 'open':
    v = bytes.fromhex(sys.argv[4])
    assert v[0] == 1 and len(v) >= 29
    print(g.decrypt(v[1:13], v[13:], ad).hex())
else:
    nonce = os.urandom(12)
    print((b'\x01' + nonce + g.encrypt(nonce, bytes.fromhex(sys.argv[4]), ad)).hex())
)";
  // Runs the script with the key path, the operation, the associated data and the value, the last
  // two in hex so that control bytes survive the command line. Nothing is quoted, so the paths
  // must be free of spaces, and value must not be empty or the script would lack its fourth
  // argument.
  auto run = [&](const std::string& op, std::span<const uint8_t> value) {
    std::string cmd = Sprintf("python3 %s %s/quillmere.key %s %s %s", script, dir.path(), op, Hex(ad), Hex(value));
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // The script ends with a non-zero status on a failed assertion or a tag that does not verify,
    // so a zero status means that Python accepted the value.
    int st = p ? ::pclose(p) : -1;
    EXPECT_EQ(st, 0) << cmd;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return Unhex(out);
  };

  Bytes opened_by_python = run("open", *sealed);
  EXPECT_EQ(std::string(opened_by_python.begin(), opened_by_python.end()), plain);

  std::string theirs = "sealed elsewhere";
  Bytes sealed_by_python = run("seal", AsBytes(theirs));
  ASSERT_EQ(sealed_by_python.size(), theirs.size() + 29);
  auto opened = box->Open(sealed_by_python, ad);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), theirs);
}

TEST(SecretboxKeyFile, CreatesOnceWithMode0600AndReadsItBack) {
  TempDir dir;
  auto first = LoadOrCreateKey(dir.path());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->key.size(), 32u);
  EXPECT_FALSE(first->warning);
  std::string path = dir.Join("quillmere.key");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u) << "the temporary name must be gone";
  EXPECT_EQ(ReadFile(path), first->key);

  auto second = LoadOrCreateKey(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, first->key);
  struct stat st2 {};
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  // The same inode shows that the file was not replaced, and the unchanged modification time that
  // it was not rewritten in place.
  EXPECT_EQ(st2.st_ino, st.st_ino);
  EXPECT_EQ(st2.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_TRUE(Leftovers(dir.path(), "quillmere.key").empty());

  // Another name and size in the same directory is another file.
  auto seed = LoadOrCreateFile(dir.path(), "push-install.key", 32);
  ASSERT_TRUE(seed);
  EXPECT_NE(seed->key, first->key);
}

TEST(SecretboxKeyFile, WrongSizeIsRefusedAndLeftAlone) {
  // An empty file counts as a damaged key, not as a missing one, so no new key takes its place.
  // The size of 5000 checks that the message gives the full length even far beyond 32.
  for (size_t n : {0, 31, 33, 5000}) {
    TempDir dir;
    std::string path = dir.Join("quillmere.key");
    Bytes content(n, 0x42);
    WriteFile(path, content);
    auto r = LoadOrCreateKey(dir.path());
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Message(),
              Sprintf("secretbox: key file quillmere.key has %d bytes, expected 32; restore it from a backup", n));
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST(SecretboxKeyFile, ReadableByOthersComesWithTheWarning) {
  struct Case {
    mode_t mode;
    bool warned;
  };
  // Read permission for either the group or others is enough for the warning. The key is returned
  // in every case; only the warning differs.
  for (Case c : {Case{0640, true}, Case{0604, true}, Case{0660, true}, Case{0600, false}, Case{0400, false}}) {
    TempDir dir;
    std::string path = dir.Join("quillmere.key");
    WriteFile(path, Key(3), c.mode);
    auto r = LoadOrCreateKey(dir.path());
    ASSERT_TRUE(r) << Sprintf("%o", c.mode);
    EXPECT_EQ(r->key, Key(3));
    EXPECT_EQ(Is(r->warning, kErrKeyFileTooOpen), c.warned) << Sprintf("%o", c.mode);
  }
  EXPECT_EQ(kErrKeyFileTooOpen.Message(),
            "secretbox: the key file is readable by other users; restrict it to the server's user (chmod 600)");
}

TEST(SecretboxKeyFile, UnreadableFileIsReportedAndNoKeyIsMade) {
  TempDir dir;
  // A directory under the key's name makes reading fail even for root, whom permission bits would
  // not stop. The failure is not "no such file", so it must not lead to creating a key.
  ASSERT_TRUE(fs::create_directory(dir.Join("quillmere.key")));
  auto r = LoadOrCreateKey(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), EISDIR) << r.error().Message();
  EXPECT_TRUE(fs::is_directory(dir.Join("quillmere.key")));

  // Here the file really is absent, so the loader goes on to create it, and the error comes from
  // that step.
  auto missing = LoadOrCreateKey(dir.Join("no/such/dir"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("secretbox: create key: "), std::string::npos);
}

// Runs f in n child processes released at the same moment; returns what each wrote.
std::vector<std::string> RaceChildren(int n, const std::function<std::string()>& f) {
  // The starting gate. Nothing is ever written to it: a child's read returns only at end of file,
  // once no write end is open. Each child therefore closes its own copy first, and the parent
  // closes the last one after all the forks.
  int go[2];
  EXPECT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < n; ++i) {
    // Carries one child's result. The parent closes its write end before the next fork, so no
    // later child inherits it and the parent sees end of file as soon as this child exits.
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // returns when the parent closes its end
      // Runs in the child, where a failed expectation would not reach the parent's test result, so
      // f has to report everything in its string.
      std::string s = f();
      (void)::write(out[1], s.data(), s.size());
      ::_exit(0);
    }
    ::close(out[1]);
    kids.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> results;
  // Results come in the order of forking, not of finishing. Each pipe is drained before waiting
  // for its child, because a child blocked on a full pipe would never exit.
  for (auto [pid, fd] : kids) {
    std::string s;
    char buf[256];
    ssize_t k;
    while ((k = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(k));
    ::close(fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    results.push_back(s);
  }
  return results;
}

// Folds key, warning and error into one string, so that comparing strings across processes catches
// a difference in any of them.
std::string LoadHex(const std::string& dir) {
  auto r = LoadOrCreateKey(dir);
  if (!r) return "error: " + r.error().Message();
  return Hex(r->key) + (r->warning ? " warned" : "");
}

TEST(SecretboxKeyFile, ConcurrentCreatorsAgreeOnOneKey) {
  // Each round needs a new directory, as there is a race only while no key exists.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    auto results = RaceChildren(8, [&] { return LoadHex(dir.path()); });
    std::set<std::string> distinct(results.begin(), results.end());
    ASSERT_EQ(distinct.size(), 1u) << *distinct.begin() << " / " << *distinct.rbegin();
    // One shared result could still be one shared error, or a key that never reached the disk.
    // Equality with the file's bytes excludes both, and a warning too, since its suffix would
    // break the match.
    EXPECT_EQ(*distinct.begin(), Hex(ReadFile(dir.Join("quillmere.key"))));
    EXPECT_TRUE(Leftovers(dir.path(), "quillmere.key").empty());
  }
}

// Makes the given calls fail with err in this process, as a filesystem would that does not
// support them.
bool Refuse(std::initializer_list<int> syscalls, int err) {
  // Everything is allowed except the listed calls, which return err without running. A loaded
  // filter cannot be removed from the process, so call this only in a child, as RaceChildren
  // provides.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  bool ok = true;
  // With zero argument conditions the rule matches the call whatever its arguments. After the
  // first failure the remaining rules are skipped and the filter is not loaded.
  for (int sc : syscalls) ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), sc, 0) == 0;
  ok = ok && seccomp_load(ctx) == 0;
  // Frees only the description of the filter; the one loaded into the kernel stays in force.
  seccomp_release(ctx);
  return ok;
}

// A filesystem without hard links: the key is still created exclusively with mode 0600,
// whether the finished file is moved into place or, where that is refused too, written.
TEST(SecretboxKeyFile, FilesystemWithoutHardLinks) {
  struct Case {
    const char* name;
    std::initializer_list<int> refused;
  };
  // link and linkat are refused together because the C library may use either for a hard link. The
  // second case also takes away renameat2, the call that can rename without replacing an existing
  // file.
  for (Case c : {Case{"no link", {SCMP_SYS(link), SCMP_SYS(linkat)}},
                 Case{"no link, no exclusive rename", {SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(renameat2)}}}) {
    TempDir dir;
    // Every child installs the filter before it touches the key, so all six creators compete under
    // the same limits and the parent stays unfiltered.
    auto results = RaceChildren(6, [&]() -> std::string {
      if (!Refuse(c.refused, EPERM)) return "seccomp unavailable";
      return LoadHex(dir.path());
    });
    std::set<std::string> distinct(results.begin(), results.end());
    if (distinct.count("seccomp unavailable")) GTEST_SKIP() << "cannot install a seccomp filter here";
    ASSERT_EQ(distinct.size(), 1u) << c.name << ": " << *distinct.begin() << " / " << *distinct.rbegin();
    EXPECT_EQ(*distinct.begin(), Hex(ReadFile(dir.Join("quillmere.key")))) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join("quillmere.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_TRUE(Leftovers(dir.path(), "quillmere.key").empty()) << c.name;
  }
}

// The server's own policy: a key file that others may read is restricted, not refused.
TEST(SecretboxKeyFile, RestrictedPolicyTightensTheMode) {
  TempDir dir;
  std::string path = dir.Join("quillmere.key");
  WriteFile(path, Key(9), 0644);
  auto r = LoadOrCreateRestricted(dir.path(), "quillmere.key", 32);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->key, Key(9));
  EXPECT_TRUE(Is(r->warning, kErrKeyFileTooOpen)) << "the caller must still learn that it was too open";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No warning this time shows that the first load changed the mode on disk, not just in its
  // answer.
  auto again = LoadOrCreateRestricted(dir.path(), "quillmere.key", 32);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->warning);

  // When the mode cannot be changed, the key is refused.
  ::chmod(path.c_str(), 0640);
  // A single child, used not for a race but to keep the filter out of the test process.
  auto results = RaceChildren(1, [&]() -> std::string {
    if (!Refuse({SCMP_SYS(chmod), SCMP_SYS(fchmodat)}, EPERM)) return "seccomp unavailable";
    auto r = LoadOrCreateRestricted(dir.path(), "quillmere.key", 32);
    if (r) return "loaded";
    // The prefix carries the kind of the error across the process boundary, where only text
    // arrives.
    return (Is(r.error(), kErrKeyFileTooOpen) ? "too open: " : "other: ") + r.error().Message();
  });
  if (results[0] == "seccomp unavailable") GTEST_SKIP() << "cannot install a seccomp filter here";
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(results[0].rfind("too open: secretbox: the key file is readable by other users", 0), 0u) << results[0];
}

TEST(SecretboxServerBox, OneKeyOnePolicy) {
  TempDir dir;
  std::ostringstream lines;
  // Log lines collect in the string stream, which is declared first and so outlives the logger.
  logging::Logger log = logging::NewWith(logging::StreamSink(lines), "json", nullptr, nullptr);

  auto made = LoadServerBox(dir.path(), log);
  ASSERT_TRUE(made) << made.error().Message();
  Bytes ad = AD("second_factors", "secret_sealed", Bytes(16, 1));
  // The outer star applies last, to the result of Seal, and copies the sealed bytes out.
  Bytes sealed = *(*made)->Seal(AsBytes("otp secret"), ad);
  // Creating a key logs nothing, so the warning found further down must come from the second load.
  EXPECT_TRUE(lines.str().empty()) << lines.str();

  // Loaded again (the next start) from a file that someone made readable to all: the same
  // key, the mode restricted, and a warning that says so.
  ::chmod(dir.Join("quillmere.key").c_str(), 0644);
  auto again = LoadServerBox(dir.path(), log);
  ASSERT_TRUE(again) << again.error().Message();
  // Opening the value sealed by the first box proves that tightening the mode kept the key.
  auto opened = (*again)->Open(sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "otp secret");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("quillmere.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(lines.str().find("\"msg\":\"secrets key file is too open\""), std::string::npos) << lines.str();
  EXPECT_NE(lines.str().find("\"action\":\"restricted to mode 0600\""), std::string::npos) << lines.str();

  TempDir bad;
  // One byte short: the server's loader refuses it as well and puts its own "secrets key: " before
  // the key file's message.
  WriteFile(bad.Join("quillmere.key"), Bytes(31, 1));
  auto refused = LoadServerBox(bad.path(), log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "secrets key: secretbox: key file quillmere.key has 31 bytes, expected 32; restore it from a backup");
}

}  // namespace
}  // namespace quillmere::secretbox
