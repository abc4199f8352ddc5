/*
 * Checks how the installation key for push is derived from a 32-byte seed and how that seed is
 * kept on disk. InstallKeyFromSeed expands a seed into the key, while LoadOrCreateInstallKey takes
 * the seed from push-install.key in a directory, or creates that file first. The file tests work
 * in temporary directories and look at the file itself, so its size, mode and content are checked
 * along with the returned key.
 */
#include "notify/installkey.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/tempdir.h"

namespace quillmere::notify {
namespace {

namespace fs = std::filesystem;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += Sprintf("%02x", c);
  return s;
}

std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  // Reads two digits at a time, so 9d61 becomes the bytes 0x9d and 0x61. An odd last digit is
  // dropped.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

using quillmere::testing::TempDir;

// RFC 8032, section 7.1, test 1.
TEST(NotifyInstallKey, ExpandsTheSeedAsEd25519) {
  auto key = InstallKeyFromSeed(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(Hex(key->Seed()), "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(Hex(key->PublicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_FALSE(InstallKeyFromSeed(std::vector<uint8_t>(31, 1)));
}

TEST(NotifyInstallKey, SeedFileIsCreatedOnceAndKept) {
  TempDir dir;
  auto first = LoadOrCreateInstallKey(dir.path(), logging::Discard());
  ASSERT_TRUE(first) << first.error().Message();
  std::string file = dir.path() + "/push-install.key";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type from st_mode and leaves the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Hex(first->Seed()), Hex(seed));
  auto expanded = InstallKeyFromSeed(seed);
  ASSERT_TRUE(expanded);
  // The file holds the seed alone, and expanding it again gives the same key bytes.
  EXPECT_EQ(expanded->bytes, first->bytes);

  auto second = LoadOrCreateInstallKey(dir.path(), logging::Discard());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, first->bytes);
}

TEST(NotifyInstallKey, KeyFileProblems) {
  {
    TempDir dir;
    std::ofstream(dir.path() + "/push-install.key") << std::string(31, 'x');
    auto r = LoadOrCreateInstallKey(dir.path(), logging::Discard());
    // A file of the wrong length is an error, not a reason to make a new seed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "push: installation key: secretbox: key file push-install.key has 31 bytes, expected 32; restore it "
              "from a backup");
  }
  {
    // A seed that others may read is kept, with its mode restricted.
    TempDir dir;
    std::string file = dir.path() + "/push-install.key";
    // The mode of a new file depends on the umask, so the chmod sets 0644 explicitly.
    std::ofstream(file) << std::string(32, 'k');
    ::chmod(file.c_str(), 0644);
    std::ostringstream lines;
    auto r = LoadOrCreateInstallKey(dir.path(), logging::NewWith(logging::StreamSink(lines), "json", nullptr, nullptr));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(r->Seed().begin(), r->Seed().end()), std::string(32, 'k'));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(lines.str().find("\"msg\":\"push: installation key file is too open\""), std::string::npos) << lines.str();
    EXPECT_NE(lines.str().find("\"level\":\"WARN\""), std::string::npos) << lines.str();
  }
}

}  // namespace
}  // namespace quillmere::notify
