// Signed repository documents, made in the test with the openssl program: keys from
// "openssl genpkey -algorithm ed25519", signatures from "openssl pkeyutl -sign -rawin" over
// the text of the document's kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/process.h"
#include "modules/repo/repo.h"
#include "testing/signer.h"
#include "testing/tempdir.h"

namespace quillmere::modules::repo {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

using testing::Signer;

std::string Message(const Error& e) { return e.Message(); }

const std::string kDigest(64, 'a');

// Gives the body of a release that opens as it stands, so a test can change one part and know what
// caused the refusal. The keys keep the order written here, which the nesting cases need when they
// search the dumped text.
ordered_json ReleaseDoc(ordered_json platforms = {{"linux/amd64", {{"size", 10}, {"sha256", kDigest}, {"tree", kDigest}}}}) {
  return {{"id", "x.demo"}, {"sequence", 7}, {"version", "1.0"}, {"definition", {{"id", "x.demo"}}},
          {"platforms", std::move(platforms)}};
}

// The anchor signs roots and server keys, rel signs releases, idx signs indexes, and old is a
// second release key to revoke. The folder is declared before the signers that are given it, so it
// is built first and destroyed last.
class Documents : public ::testing::Test {
 protected:
  Documents() : anchor(dir, "anchor"), rel(dir, "release"), idx(dir, "index"), old(dir, "old") {}
  // Signs a root with the anchor and opens it through the real checks. The last argument of
  // OpenRoot is the version already seen; 0 lets through any version from 1. Here old stays listed
  // as a release key even when it is revoked.
  Root MakeRoot(uint64_t version = 4, std::vector<std::string> revoked = {}) {
    ordered_json doc = {{"version", version},
                        {"release_keys", {rel.text(), old.text()}},
                        {"index_keys", {idx.text()}}};
    if (!revoked.empty()) doc["revoked_keys"] = revoked;
    return OpenRoot(anchor.Envelope("root", doc), anchor.key(), 0).value();
  }
  testing::TempDir dir;
  Signer anchor, rel, idx, old;
};

TEST_F(Documents, Keys) {
  EXPECT_TRUE(ParseKey(" " + anchor.text() + "\n").has_value());
  EXPECT_EQ(KeyID(anchor.key()).size(), 16u);
  EXPECT_EQ(KeyText(anchor.key()), anchor.text());
  // The first two keys are one byte under and one byte over the required 32. Encoding 32 bytes
  // gives 44 characters ending in a single "=", so the cut to 43 drops just the padding, and the
  // key is still refused.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"ed25519:" + EncodeBase64(std::string(31, 'k')), "repo: not an ed25519 public key"},
      {"ed25519:" + EncodeBase64(std::string(33, 'k')), "repo: not an ed25519 public key"},
      {"ed25519:" + EncodeBase64(std::string(32, 'k')).substr(0, 43), "repo: not an ed25519 public key"},
      {EncodeBase64(std::string(32, 'k')), R"(repo: a key starts with "ed25519:")"},
      {"ed25519", R"(repo: a key starts with "ed25519:")"},
  };
  for (const Case& c : cases) {
    Result<PublicKey> k = ParseKey(c.text);
    ASSERT_FALSE(k.has_value()) << c.text;
    EXPECT_EQ(k.error().Message(), c.error) << c.text;
  }
  // The slash of the platform becomes a dash, so the archive stays a single file directly in the
  // folder of its id.
  EXPECT_EQ(ArchivePath("x.demo", 12, "linux/arm64"), "archives/x.demo/12-linux-arm64.tar.gz");
  EXPECT_EQ(ArchivePath("x.demo", 7, "linux/amd64"), "archives/x.demo/7-linux-amd64.tar.gz");
}

// Every refusal of the documents, its exact words, and the four distinct errors found with
// Is through the wraps.
TEST_F(Documents, RefusalsTable) {
  // Here old is both a listed release key and a revoked one, so its signature must give
  // kErrRevokedKey and not the unknown-key error.
  Root root = MakeRoot(4, {old.text()});
  const Time now = ParseRFC3339("2025-02-15T00:00:00Z").value();
  auto index = [&](ordered_json doc) { return idx.Envelope("index", doc); };
  // The releases are an explicit empty array because the deep-nesting case looks for "[]" in the
  // dumped text and replaces it.
  auto index_doc = [&](Time expires) {
    return ordered_json{{"version", 3}, {"expires", FormatRFC3339(expires)}, {"releases", ordered_json::array()}};
  };
  const std::string good_release = rel.Envelope("release", ReleaseDoc());
  // The key is added after signing. The signed text and its signature are unchanged, so the
  // refusal comes from the strict reading of the envelope.
  ordered_json with_comment = ordered_json::parse(good_release);
  with_comment["comment"] = "x";
  auto artifact = [&](std::string platform, int64_t size, std::string digest) {
    return rel.Envelope("release", ReleaseDoc({{platform, {{"size", size}, {"sha256", digest}, {"tree", kDigest}}}}));
  };
  // A properly signed envelope of the wrong kind. The signature covers the document's kind, so it
  // fails as a release, and also as a root even though that case passes idx's own key as the
  // anchor.
  ordered_json index_as_release = ordered_json::parse(index(index_doc(now + 24h)));

  // The document is opened in the loop, not while the table is built. An empty error means it must
  // open; an empty is means that just the message is compared.
  struct Case {
    std::string name;
    std::function<Result<int>()> run;
    std::string error;
    Error is;
  };
  // Brings results of different types to Result<int> so they fit one table. The value is dropped,
  // but the error passes through unchanged, which the Is checks below depend on.
  auto ok = [](auto r) -> Result<int> {
    if (!r) return Fail(r.error());
    return 0;
  };
  const std::string bad = "repo: bad signature or unknown key";
  // Limits are tried from both sides. Root 4 opens with 4 seen but not with 5. An index expiring
  // exactly now has expired, 14 days ahead is the furthest accepted, and one nanosecond more is
  // refused. An artifact of 536870912 bytes (512 * 1024 * 1024) opens and one byte more does not.
  // Server keys of 65537 bytes are one over 64 * 1024.
  std::vector<Case> cases{
      {"a release", [&] { return ok(root.OpenRelease(good_release)); }, "", {}},
      {"an extra key", [&] { return ok(root.OpenRelease(with_comment.dump())); },
       bad + R"(: unknown key "comment" in the envelope)", kErrBadSignature},
      {"a trailing object", [&] { return ok(root.OpenRelease(good_release + " {}")); },
       bad + ": something follows the value", kErrBadSignature},
      {"an index signature as a release", [&] { return ok(root.OpenRelease(index_as_release.dump())); }, bad,
       kErrBadSignature},
      {"an index signature as a root", [&] { return ok(OpenRoot(index_as_release.dump(), idx.key(), 0)); }, bad,
       kErrBadSignature},
      {"a signature by the release key as an index",
       [&] { return ok(root.OpenIndex(rel.Envelope("index", index_doc(now + 24h)), 0, now)); }, bad,
       kErrBadSignature},
      {"revoked and listed", [&] { return ok(root.OpenRelease(old.Envelope("release", ReleaseDoc()))); },
       "repo: signed with a revoked key", kErrRevokedKey},
      {"root 4 seen 4", [&] { return ok(OpenRoot(anchor.Envelope("root", {{"version", 4}}), anchor.key(), 4)); }, "",
       {}},
      {"root 4 seen 5", [&] { return ok(OpenRoot(anchor.Envelope("root", {{"version", 4}}), anchor.key(), 5)); },
       "repo: older than what this server has already seen: root 4, seen 5", kErrOlder},
      {"root 0", [&] { return ok(OpenRoot(anchor.Envelope("root", {{"version", 0}}), anchor.key(), 0)); },
       "repo: a root has a version from 1", {}},
      {"a root with a bad key",
       [&] { return ok(OpenRoot(anchor.Envelope("root", {{"version", 1}, {"index_keys", {"rsa:x"}}}), anchor.key(), 0)); },
       R"(repo: a key starts with "ed25519:")", {}},
      {"a root with an unknown key",
       [&] { return ok(OpenRoot(anchor.Envelope("root", {{"version", 1}, {"mirrors", 1}}), anchor.key(), 0)); },
       R"(repo: root: unknown key "mirrors" in the root)", {}},
      {"index 3 seen 4", [&] { return ok(root.OpenIndex(index(index_doc(now + 24h)), 4, now)); },
       "repo: older than what this server has already seen: index 3, seen 4", kErrOlder},
      {"index expiring exactly now", [&] { return ok(root.OpenIndex(index(index_doc(now)), 0, now)); },
       "repo: the index has expired on 2025-02-15T00:00:00Z", kErrExpired},
      {"index expiring in 14 days", [&] { return ok(root.OpenIndex(index(index_doc(now + 24h * 14)), 0, now)); }, "",
       {}},
      {"index expiring 14 days and a nanosecond on",
       [&] { return ok(root.OpenIndex(index(index_doc(now + 24h * 14 + 1ns)), 0, now)); },
       "repo: this index claims to stay valid for too long", {}},
      {"linux/386", [&] { return ok(root.OpenRelease(artifact("linux/386", 10, kDigest))); },
       R"(repo: release: bad artifact for "linux/386")", {}},
      {"size 0", [&] { return ok(root.OpenRelease(artifact("linux/amd64", 0, kDigest))); },
       R"(repo: release: bad artifact for "linux/amd64")", {}},
      {"size 536870912", [&] { return ok(root.OpenRelease(artifact("linux/arm64", 536870912, kDigest))); }, "", {}},
      {"size 536870913", [&] { return ok(root.OpenRelease(artifact("linux/arm64", 536870913, kDigest))); },
       R"(repo: release: bad artifact for "linux/arm64")", {}},
      {"an upper-case digest", [&] { return ok(root.OpenRelease(artifact("linux/amd64", 10, std::string(64, 'A')))); },
       R"(repo: release: bad artifact for "linux/amd64")", {}},
      {"an incomplete release",
       [&] {
         // The field is changed before signing, so the signature holds and the sequence of 0 is
         // what makes the release incomplete.
         ordered_json doc = ReleaseDoc();
         doc["sequence"] = 0;
         return ok(root.OpenRelease(rel.Envelope("release", doc)));
       },
       "repo: incomplete release", {}},
      // Nesting is refused while the text is read: what is built is written back out.
      {"an index nested a million levels deep",
       [&] {
         // EnvelopeOf takes the payload as text, so the million nested arrays need not be built as
         // a JSON value in the test.
         std::string text = index_doc(now + 24h).dump();
         text.replace(text.find("[]"), 2, std::string(1000000, '[') + std::string(1000000, ']'));
         return ok(root.OpenIndex(idx.EnvelopeOf("index", text), 0, now));
       },
       "repo: index: nested deeper than 512 levels", {}},
      {"a definition nested 513 levels deep",
       [&] {
         // The 15 is the length of {"id":"x.demo"}. The first match is the definition, since in
         // the release itself a comma follows the id. The release object is level 1, and the 512
         // arrays bring the depth to 513.
         std::string text = ReleaseDoc().dump();
         text.replace(text.find(R"({"id":"x.demo"})"), 15, std::string(512, '[') + std::string(512, ']'));
         return ok(root.OpenRelease(rel.EnvelopeOf("release", text)));
       },
       "repo: release: nested deeper than 512 levels", {}},
      {"a definition nested 512 levels deep",
       [&] {
         std::string text = ReleaseDoc().dump();
         // Release object, definition object and 510 arrays make 1 + 1 + 510 = 512 levels, the
         // deepest that opens.
         text.replace(text.find(R"({"id":"x.demo"})"), 15, "{\"id\":" + std::string(510, '[') + std::string(510, ']') + "}");
         return ok(root.OpenRelease(rel.EnvelopeOf("release", text)));
       },
       "", {}},
      {"server keys of 65537 bytes",
       [&] { return ok(OpenServerKeys(std::string(65537, ' '), anchor.key(), 0)); },
       bad + ": server keys too large", kErrBadSignature},
  };
  for (const Case& c : cases) {
    Result<int> r = c.run();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Message());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(Message(r.error()), c.error) << c.name;
    if (c.is) {
      EXPECT_TRUE(Is(r.error(), c.is)) << c.name;
      EXPECT_TRUE(Is(Errorf("store: %w", r.error()), c.is)) << c.name;
    }
  }
}

TEST_F(Documents, WhatOpensAndWhatItHolds) {
  Root root = MakeRoot(4, {old.text()});
  EXPECT_EQ(root.release.size(), 1u);  // the revoked key is gone from the list
  EXPECT_TRUE(root.SignsIndex(idx.id()));
  EXPECT_FALSE(root.SignsIndex(rel.id()));
  EXPECT_EQ(root.RevokedIDs(), std::vector<std::string>{old.id()});

  const Time now = Now();
  std::string release = rel.Envelope("release", ReleaseDoc());
  // The release goes into the index as a whole signed envelope. The index is checked against idx
  // here, and its entry against rel when it is opened below.
  Index index = root.OpenIndex(idx.Envelope("index", {{"version", 2},
                                                       {"expires", FormatRFC3339(now + 24h)},
                                                       {"releases", {ordered_json::parse(release)}}}),
                               1, now)
                    .value();
  ASSERT_EQ(index.releases.size(), 1u);
  Release r = root.OpenRelease(index.releases[0]).value();
  EXPECT_EQ(r.id, "x.demo");
  EXPECT_EQ(r.sequence, 7u);
  EXPECT_EQ(r.definition, R"({"id":"x.demo"})");
  EXPECT_EQ(r.platforms.at("linux/amd64").size, 10);

  // Before a start: a key a later root revoked refuses the installed version.
  EXPECT_TRUE(CheckInstalled(release, root, {}).has_value());
  // Same release and same root as the call before; the id in the third argument is enough to
  // refuse it, although the root still lists the key.
  Result<Release> revoked = CheckInstalled(release, root, {rel.id()});
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(Is(revoked.error(), kErrRevokedKey));

  // The server's own release keys.
  OpenedServerKeys keys =
      OpenServerKeys(anchor.Envelope("server-keys", {{"version", 2}, {"keys", {rel.text(), old.text()}},
                                                     {"revoked", {old.text()}}}),
                     anchor.key(), 2)
          .value();
  // Of the two listed keys old is also revoked, so rel alone remains. Revoked keys come back as
  // ids, though the document holds their full text.
  EXPECT_EQ(keys.keys.size(), 1u);
  EXPECT_EQ(keys.revoked, std::vector<std::string>{old.id()});
  Result<OpenedServerKeys> older = OpenServerKeys(anchor.Envelope("server-keys", {{"version", 2}}), anchor.key(), 3);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().Message(), "repo: older than what this server has already seen: server keys 2, seen 3");
}

}  // namespace
}  // namespace quillmere::modules::repo
