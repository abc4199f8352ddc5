// The release manifest and its signature, the trust in release keys, the version order and
// the hand-off files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "testing/signer.h"
#include "testing/tempdir.h"
#include "updates/service.h"
#include "updates/updates.h"

namespace quillmere::updates {
namespace {

using json = nlohmann::ordered_json;

// These tests sign manifests and keys documents with throwaway keys, pass the exact bytes to the
// parsing and checking code, and compare both the error kind and its message text. The manifest
// tests go through the signature check before any field is read, and the trust tests reuse the
// same signers to work out which keys that check would be given. Expiry is tested apart from
// verification, on a manifest built by hand. The remaining tests cover version order, time windows
// and the hand-off files, which they write into a temporary folder and read back.
Key KeyOf(const testing::Signer& s) {
  modules::repo::PublicKey k = s.key();
  return Key(k.begin(), k.end());
}

// The defaults pass every field check, so a case changes just the one value it is about.
json Artifact(int64_t size = 1000, std::string url = "https://dl.example.org/q.tar.gz") {
  return {{"url", url}, {"sha256", std::string(64, 'a')}, {"size", size}};
}

// A manifest that verifies as it stands; each refused case below alters one part of a fresh copy.
// The image reference has a port on purpose: its colon must not be mistaken for the start of a
// tag.
json GoodManifest() {
  return {{"version", "1.2.0"},
          {"released_at", "2026-12-01T10:00:00Z"},
          {"notes", "Corrections"},
          {"artifacts", {{"tar-amd64", Artifact()}, {"deb-amd64", Artifact()}}},
          {"images", {{"amd64", {{"ref", "registry.example.org:5000/quillmere/server"},
                                  {"digest", "sha256:" + std::string(64, 'b')}}}}},
          {"expires", "2027-01-01T00:00:00Z"}};
}

// The temporary folder is declared before the two signers because members are built in declaration
// order and both signers take it in their constructor. Moving it below them would hand them a
// folder that does not exist yet.
class ManifestTest : public ::testing::Test {
 protected:
  // The signature covers the prefix followed by the bytes, not the bytes alone. A signature over
  // the bare bytes is one of the refused cases in the next test.
  std::string Sign(std::string_view bytes) { return release_.SignBytes(std::string(kSignedPrefix) + std::string(bytes)); }
  // The manifest signed with the release key, checked with keys.
  quillmere::Result<Manifest> Signed(const json& m, std::vector<Key> keys = {}) {
    // Dumped once, so the signed bytes and the verified bytes are the same string.
    std::string bytes = m.dump();
    // An empty list here means the release key, so the case of having no key at all has to call
    // Verify directly.
    if (keys.empty()) keys = {KeyOf(release_)};
    return Verify(bytes, Sign(bytes), keys);
  }

  testing::TempDir dir_;
  testing::Signer release_{dir_, "release"};
  testing::Signer root_{dir_, "root"};
};

TEST_F(ManifestTest, TheSignatureCoversTheBytesAsFetchedWithTheFirstUsableKey) {
  std::string bytes = GoodManifest().dump();
  std::string sig = Sign(bytes);
  // The signature is raw bytes rather than text, which is why the cases below cut it to 63 or
  // extend it to 65.
  ASSERT_EQ(sig.size(), 64u);
  Key good = KeyOf(release_);
  Key other = KeyOf(root_);

  quillmere::Result<Manifest> m = Verify(bytes, sig, {good});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->notes, "Corrections");
  EXPECT_EQ(m->artifacts.at("tar-amd64").size, 1000);
  EXPECT_EQ(m->images.at("amd64").ref, "registry.example.org:5000/quillmere/server");
  ASSERT_TRUE(m->expires);

  // Keys of 31 and 33 bytes are skipped; a valid key after them still verifies.
  Key short_key(good.begin(), good.end() - 1), long_key = good;
  long_key.push_back(0);
  // The one matching key comes last, behind two of the wrong size and one that is well formed but
  // did not sign. None of the three may end the search early.
  EXPECT_TRUE(Verify(bytes, sig, {short_key, long_key, other, good}));

  struct Case {
    const char* name;
    std::string bytes, sig;
    std::vector<Key> keys;
  };
  // The same JSON values with indentation. A check that parsed the manifest and wrote it out again
  // before verifying would wrongly accept this.
  std::string reencoded = GoodManifest().dump(2);
  std::vector<Case> refused = {
      {"no key", bytes, sig, {}},
      {"another key", bytes, sig, {other}},
      {"re-encoded", reencoded, sig, {good}},
      {"63 bytes", bytes, sig.substr(0, 63), {good}},
      {"65 bytes", bytes, sig + "x", {good}},
      {"only bad sizes", bytes, sig, {short_key, long_key}},
      {"signed without the prefix", bytes, release_.SignBytes(bytes), {good}},
  };
  for (const Case& c : refused) {
    quillmere::Result<Manifest> r = Verify(c.bytes, c.sig, c.keys);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrSignature)) << c.name;
    // Every refusal gives the same text, whether the key, the length or the bytes were at fault.
    EXPECT_EQ(r.error().Message(), "updates: the signature does not match") << c.name;
  }
}

TEST_F(ManifestTest, ReadsLenientlyAndRefusesUnusableFields) {
  // Unknown keys ignored, key names in any case.
  json loose = {{"VERSION", "v1.3.0"}, {"Artifacts", {{"tar-amd64", {{"URL", "http://x/y"}, {"Sha256", std::string(64, 'A')},
                                                                     {"SIZE", kMaxArtifactSize}}}}},
                {"something", {1, 2}}, {"Expires", "2027-01-01T00:00:00+01:00"}};
  // Accepted here: a version with its leading v kept as written, a plain http address, an
  // upper-case artifact digest, and a size exactly at the limit. Image digests are stricter, as
  // the upper-case one among the cases below shows.
  quillmere::Result<Manifest> m = Signed(loose);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->version, "v1.3.0");
  EXPECT_EQ(m->artifacts.at("tar-amd64").size, kMaxArtifactSize);
  EXPECT_TRUE(m->images.empty());
  // It has no expiry either: Verify lets that through, and Fresh is what refuses it.
  EXPECT_TRUE(Signed(json{{"version", "1.0.0"}}));  // no artifacts passes here

  struct Case {
    const char* name;
    json manifest;
    std::string message;
  };
  // Replaces one artifact in an otherwise good manifest, so a refusal can come only from the value
  // under test.
  auto with_artifact = [](json a) {
    json m = GoodManifest();
    m["artifacts"]["tar-amd64"] = std::move(a);
    return m;
  };
  auto with_image = [](std::string ref, std::string digest) {
    json m = GoodManifest();
    m["images"]["amd64"] = {{"ref", ref}, {"digest", digest}};
    return m;
  };
  json bad_version = GoodManifest();
  // Build metadata after a plus sign is not part of the version form accepted here; ParseVersion
  // refuses the same text.
  bad_version["version"] = "1.2.3+abc";
  json wrong_type = GoodManifest();
  wrong_type["version"] = 12;
  json sha63 = Artifact();
  sha63["sha256"] = std::string(63, 'a');
  // The messages name the entry at fault, such as tar-amd64, but not which of its fields failed.
  // Only the version cases say more.
  std::vector<Case> cases = {
      {"size 0", with_artifact(Artifact(0)), "updates: unusable manifest: artifact tar-amd64"},
      {"size above 2 GiB", with_artifact(Artifact(kMaxArtifactSize + 1)), "updates: unusable manifest: artifact tar-amd64"},
      {"63-character digest", with_artifact(sha63), "updates: unusable manifest: artifact tar-amd64"},
      {"ftp", with_artifact(Artifact(10, "ftp://x/y")), "updates: unusable manifest: artifact tar-amd64"},
      {"tagged image", with_image("registry.example.org/q/server:1.2", "sha256:" + std::string(64, 'b')),
       "updates: unusable manifest: image amd64"},
      {"upper case", with_image("registry.example.org/Q/server", "sha256:" + std::string(64, 'b')),
       "updates: unusable manifest: image amd64"},
      {"digest", with_image("registry.example.org/q/server", "sha256:" + std::string(64, 'B')),
       "updates: unusable manifest: image amd64"},
      {"no path", with_image("registry.example.org", "sha256:" + std::string(64, 'b')),
       "updates: unusable manifest: image amd64"},
      {"version", bad_version, "updates: unusable manifest: version \"1.2.3+abc\""},
      {"wrong type", wrong_type, "updates: unusable manifest: version: a text is expected"},
  };
  for (const Case& c : cases) {
    quillmere::Result<Manifest> r = Signed(c.manifest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrUnusable)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  std::string not_json = "{nope";
  // The signature is valid, so the failure comes from reading the JSON and must be reported as
  // unusable, not as a bad signature.
  quillmere::Result<Manifest> r = Verify(not_json, Sign(not_json), {KeyOf(release_)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrUnusable));
}

TEST(Fresh, RefusesAManifestAtOrPastItsExpiryOrWithoutOne) {
  Manifest m;
  Time expiry = ParseRFC3339("2027-01-01T00:00:00Z").value();
  // A manifest without an expiry is refused at any time, rather than being taken as valid for
  // ever.
  quillmere::Status none = m.Fresh(expiry);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "updates: the update manifest is out of date: it carries no expiry date");
  m.expires = expiry;
  // The expiry instant itself is already too late: one nanosecond before it passes, the exact time
  // does not.
  EXPECT_TRUE(m.Fresh(expiry - nanoseconds(1)));
  for (Time at : {expiry, expiry + hours(24 * 40)}) {
    quillmere::Status st = m.Fresh(at);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrOutOfDate));
    EXPECT_EQ(st.error().Message(),
              "updates: the update manifest is out of date: it expired on 2027-01-01, and the publisher has not "
              "signed it again");
  }
}

TEST(ParseKeys, TrimsSkipsEmptyEntriesAndRefusesTheWholeListForOneBadKey) {
  std::string a = EncodeBase64(std::string(32, 'a')), b = EncodeBase64(std::string(32, 'b'));
  // Splitting at the commas gives the first key, an empty entry, the second key and another empty
  // entry, so two keys remain.
  quillmere::Result<std::vector<Key>> keys = ParseKeys("  " + a + " ,, " + b + ",");
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1], Key(32, 'b'));
  EXPECT_TRUE(ParseKeys("")->empty());
  std::string short_key = EncodeBase64(std::string(31, 'c'));
  quillmere::Result<std::vector<Key>> bad = ParseKeys(a + ", " + short_key + " ");
  ASSERT_FALSE(bad);
  // The message quotes the entry after trimming, without the spaces that surround it in the list.
  EXPECT_EQ(bad.error().Message(), "updates: bad public key \"" + short_key + "\"");
  EXPECT_FALSE(ParseKeys(a + ",not base64"));
}

class TrustTest : public ManifestTest {
 protected:
  // Signed by the root key, as Trust expects of a keys document. The release key only appears
  // inside it as an entry.
  std::string KeysDoc(uint64_t version, std::vector<std::string> keys, std::vector<std::string> revoked = {}) {
    return root_.Envelope("server-keys", json{{"version", version}, {"keys", keys}, {"revoked", revoked}});
  }
  // Nothing in these tests creates the folder s, so accepting a document has to create it before
  // the version can be stored.
  Trust Of(std::vector<Key> keys = {}) { return Trust{.keys = keys, .root = KeyOf(root_), .state = dir_.Join("s/keys-version")}; }
};

TEST_F(TrustTest, WithoutARootOnlyTheBuiltInKeysCount) {
  Trust t{.keys = {KeyOf(release_)}};
  // Without a root the document text is not even parsed: this one is no valid document, yet it
  // causes no error.
  quillmere::Result<std::vector<Key>> keys = t.Resolve("whatever");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<Key>{KeyOf(release_)});
  EXPECT_TRUE(Trust{}.Resolve("")->empty());
  std::string bytes = GoodManifest().dump();
  // An empty key list does not switch the check off; a correctly signed manifest is still refused.
  EXPECT_TRUE(Is(Verify(bytes, Sign(bytes), *Trust{}.Resolve("")).error(), kErrSignature));
}

TEST_F(TrustTest, TheKeysDocumentAddsKeysRevokesBuiltInOnesAndNeverGoesBack) {
  testing::Signer built(dir_, "built");
  Trust t = Of({KeyOf(built)});
  EXPECT_EQ(t.Seen(), 0u);
  // Nothing accepted yet: an empty document leaves the built-in keys.
  EXPECT_EQ(*t.Resolve(""), std::vector<Key>{KeyOf(built)});

  // The built-in key plus the listed release key, less the revoked built-in key, leaves the
  // release key alone. Accepting the document also stores version 3 in the state file, which the
  // following steps depend on.
  quillmere::Result<std::vector<Key>> keys = t.Resolve(KeysDoc(3, {release_.text()}, {built.text()}));
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(*keys, std::vector<Key>{KeyOf(release_)});  // the revoked built-in key is gone
  EXPECT_EQ(t.Seen(), 3u);
  EXPECT_EQ(testing::ReadWholeFile(dir_.Join("s/keys-version")), "3\n");
  struct stat st{};
  ASSERT_EQ(stat(dir_.Join("s/keys-version").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once a version has been accepted, a missing document is an error. Falling back to the built-in
  // keys would bring the revoked one back into use.
  quillmere::Result<std::vector<Key>> missing = t.Resolve("");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrKeysMissing));
  quillmere::Result<std::vector<Key>> older = t.Resolve(KeysDoc(2, {release_.text()}));
  ASSERT_FALSE(older);
  EXPECT_TRUE(Is(older.error(), modules::repo::kErrOlder));
  // The same version is accepted again, so fetching an unchanged document repeatedly works; only a
  // lower number is refused.
  EXPECT_TRUE(t.Resolve(KeysDoc(3, {release_.text()})));
  EXPECT_EQ(t.Seen(), 3u);
  // A document signed by another key than the root.
  std::string forged = release_.Envelope("server-keys", json{{"version", 4}, {"keys", {release_.text()}}, {"revoked", json::array()}});
  // Version 4 is above the stored 3, so the signature alone is the reason for the refusal, even
  // though the signing key is one the accepted document lists.
  EXPECT_TRUE(Is(t.Resolve(forged).error(), modules::repo::kErrBadSignature));

  // A memory file that holds no number counts as none.
  std::ofstream(dir_.Join("s/keys-version")) << "three\n";
  EXPECT_EQ(t.Seen(), 0u);
}

TEST(KeysURL, TakesTheManifestsFolder) {
  EXPECT_EQ(KeysURL("https://r.example.org/stable/latest.json"), "https://r.example.org/stable/keys.json");
  // Without a slash there is no folder to keep, and the whole text is replaced.
  EXPECT_EQ(KeysURL("latest.json"), "keys.json");
}

TEST(Versions, ParseAndOrder) {
  struct Parse {
    std::string text;
    bool ok;
    Version v;
  };
  // Leading zeros and a plus sign before a number are tolerated. A missing part, a fourth part, an
  // empty pre-release or a number too large to hold is refused.
  for (const Parse& c : std::vector<Parse>{{"1.2.3", true, {1, 2, 3, ""}},
                                           {"v1.2.0-rc.1", true, {1, 2, 0, "rc.1"}},
                                           {"01.2.3", true, {1, 2, 3, ""}},
                                           {"+1.2.3", true, {1, 2, 3, ""}},
                                           {"1.2", false, {}},
                                           {"1.2.3-", false, {}},
                                           {"1.2.-3", false, {}},
                                           {"1.2.3+abc", false, {}},
                                           {"1.2.3.4", false, {}},
                                           {"99999999999999999999.0.0", false, {}},
                                           {"", false, {}}}) {
    quillmere::Result<Version> v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(v.error().Message(), "version \"" + c.text + "\"");
      continue;
    }
    EXPECT_EQ(std::tie(v->major, v->minor, v->patch, v->pre), std::tie(c.v.major, c.v.minor, c.v.patch, c.v.pre))
        << c.text;
  }
  struct Order {
    std::string a, b;
    bool newer;
  };
  // Newer is strict, so equal versions are not newer in either direction. A release ranks above
  // its own pre-releases, and rc10 above rc9 because the digits compare as a number. If either
  // side cannot be parsed the answer is false: 1.2 is not newer than 1.0.0.
  for (const Order& c : std::vector<Order>{{"v1.2.0", "1.2.0", false},
                                           {"1.2.0", "v1.2.0", false},
                                           {"1.2.0", "1.2.0-rc.1", true},
                                           {"1.2.0-rc.1", "1.2.0", false},
                                           {"1.2.0-rc.2", "1.2.0-rc.1", true},
                                           {"1.2.0-rc10", "1.2.0-rc9", true},
                                           {"1.2.0-rc9", "1.2.0-rc10", false},
                                           {"1.2.0-beta", "1.2.0-alpha", true},
                                           {"1.2.0-rc.1.1", "1.2.0-rc.1", true},
                                           {"1.2.0-rc", "1.2.0-1", true},
                                           {"1.10.0", "1.9.9", true},
                                           {"2.0.0", "1.99.99", true},
                                           {"01.2.3", "1.2.3", false},
                                           {"1.2", "1.0.0", false},
                                           {"1.2.3-", "1.0.0", false},
                                           {"1.2.-3", "1.0.0", false},
                                           {"1.2.3+abc", "1.0.0", false},
                                           {"1.0.0", "1.2.3+abc", false}}) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " over " << c.b;
  }
  EXPECT_LT(ComparePre("beta2", "rc1"), 0);  // falls back to the text order
  EXPECT_EQ(ComparePre("rc01", "rc1"), 0);
  // The first value is the order, and the second tells whether the two texts could be compared as
  // the same tag followed by a number. It is false when the tags differ or when one side has no
  // number.
  EXPECT_EQ(CompareTagged("rc10", "rc9"), (std::pair<int, bool>(1, true)));
  EXPECT_FALSE(CompareTagged("beta2", "rc1").second);
  EXPECT_FALSE(CompareTagged("rc", "rc1").second);
  EXPECT_TRUE(SameMajor("v1.4.0", "1.0.0-rc.1"));
  EXPECT_FALSE(SameMajor("2.0.0", "1.9.0"));
  // The leading 1 matches, but 1.2 is not a full version and so shares a major with nothing.
  EXPECT_FALSE(SameMajor("1.2", "1.2.0"));
}

TEST(Window, PassesMidnightAndMayBeEmpty) {
  struct Case {
    int hour, start, end;
    bool in;
  };
  // The start hour is inside the window and the end hour is not. From 22 to 2, hours 23 and 1 are
  // in while 2 and 21 are out. Equal start and end hours give an empty window, not a whole day.
  for (const Case& c : std::vector<Case>{{23, 22, 2, true},  {1, 22, 2, true},   {2, 22, 2, false}, {21, 22, 2, false},
                                         {3, 3, 6, true},    {5, 3, 6, true},    {6, 3, 6, false},  {5, 5, 5, false},
                                         {0, 0, 23, true},   {23, 0, 23, false}}) {
    EXPECT_EQ(InWindow(c.hour, c.start, c.end), c.in) << c.hour << " in " << c.start << "-" << c.end;
  }
}

TEST(HandOff, ReadsAndWritesTheSharedFiles) {
  testing::TempDir dir;
  EXPECT_FALSE(ReadResult(dir.path()));
  // The stream is a temporary, so it closes at the end of the statement and the content is on disk
  // before the next read. Each later write truncates the file and replaces it whole.
  std::ofstream(dir.Join("result.json")) << "{\"from\":1}";
  EXPECT_FALSE(ReadResult(dir.path()));
  std::ofstream(dir.Join("result.json"))
      << R"({"From":"1.1.0","to":"1.2.0","ok":false,"rolled_back":true,"error":"boom","finished_at":"2026-12-18T10:00:00.5Z","x":1})";
  quillmere::Result<Result> r = ReadResult(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, "1.1.0");
  EXPECT_TRUE(r->rolled_back);
  // Writing it back uses the fixed lower-case key names, drops the unknown key x and keeps the
  // half second of the finishing time.
  EXPECT_EQ(r->ToJSON().dump(),
            R"({"from":"1.1.0","to":"1.2.0","ok":false,"rolled_back":true,"error":"boom","finished_at":"2026-12-18T10:00:00.5Z"})");

  EXPECT_FALSE(ImagesByAgent(dir.path()));
  std::ofstream(dir.Join("agent.json")) << R"({"images":false})";
  EXPECT_FALSE(ImagesByAgent(dir.path()));
  // A file cut off in the middle counts as no, like a missing one; only a complete true turns this
  // on.
  std::ofstream(dir.Join("agent.json")) << R"({"images":tru)";
  EXPECT_FALSE(ImagesByAgent(dir.path()));
  std::ofstream(dir.Join("agent.json")) << R"({"images":true})";
  EXPECT_TRUE(ImagesByAgent(dir.path()));

  std::filesystem::create_directories(dir.Join("app/release"));
  // ReadRelease takes the app folder and looks in its release subfolder, while WriteRelease takes
  // the release folder itself. A missing file, or one without a version, reads as empty text.
  EXPECT_EQ(ReadRelease(dir.Join("app")), "");
  std::ofstream(dir.Join("app/release/release.json")) << R"({"other":"x"})";
  EXPECT_EQ(ReadRelease(dir.Join("app")), "");
  ASSERT_TRUE(WriteRelease(dir.Join("app/release"), "1.2.0"));
  EXPECT_EQ(testing::ReadWholeFile(dir.Join("app/release/release.json")), R"({"version":"1.2.0"})");
  EXPECT_EQ(ReadRelease(dir.Join("app")), "1.2.0");

  Request keys_only{.keys = "k"};
  // An unset manifest and signature are written as null, but unset keys are left out altogether,
  // as the install request below shows. Set values are base64: k becomes aw==.
  EXPECT_EQ(keys_only.Encode(), R"({"manifest":null,"signature":null,"keys":"aw=="})");
  Request install{.manifest = "m", .signature = "s"};
  EXPECT_EQ(install.Encode(), R"({"manifest":"bQ==","signature":"cw=="})");
  // A program path that belongs to no known layout gives empty text rather than a default.
  EXPECT_EQ(LayoutOf("/nowhere/quillmere"), "");
  EXPECT_EQ(Layouts().at("tar").binary, "/usr/local/bin/quillmere");
}

}  // namespace
}  // namespace quillmere::updates
