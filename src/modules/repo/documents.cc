// Signed repository documents: the envelope, its Ed25519 signature over a text bound to the
// document's kind, and the strict reading of each payload.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/jsoncursor.h"
#include "base/strings.h"
#include "modules/repo/repo.h"

namespace quillmere::modules::repo {

// Also covers envelopes that cannot be read at all, so callers see one kind of failure for
// anything not provably signed.
const Error kErrBadSignature = Error::Fixed("repo: bad signature or unknown key");
const Error kErrOlder = Error::Fixed("repo: older than what this server has already seen");
const Error kErrRevokedKey = Error::Fixed("repo: signed with a revoked key");
const Error kErrExpired = Error::Fixed("repo: the index has expired");

namespace {

using nlohmann::json;
constexpr std::string_view kKeyPrefix = "ed25519:";
// Starts every signed text, so a signature made for another purpose does not fit here. Changing it
// invalidates all existing signatures.
constexpr std::string_view kDomain = "quillmere-module-repo-1\n";
// 512 MiB, that is 512 * 1024 * 1024 bytes.
constexpr int64_t kMaxArtifact = 536870912;

// Far deeper than any document is: a release's definition and the releases of an index are
// written back out, which recurses once per level, so deeper nesting is refused while the
// text is read, before anything is built.
constexpr int kMaxNesting = 512;

// --- strict reading: one JSON value, nothing after it, no key the record lacks ---

Result<json> Strict(std::string_view text) {
  // An empty problem means the text may be parsed. This has to come first, because json::parse
  // reports bad text by throwing and the callers expect a Result.
  if (std::string problem = OneValueProblem(text, "not JSON", kMaxNesting); !problem.empty())
    return Fail(Error::New(std::move(problem)));
  return json::parse(text);
}

// The members of a record; a key it lacks is refused.
Status Keys(const json& j, std::string_view what, std::initializer_list<std::string_view> keys) {
  // A missing key passes here. Callers find missing values later, by the default left in the
  // field, such as a version of 0.
  if (!j.is_object()) return Fail(Errorf("%s must be an object", what));
  for (const auto& [k, v] : j.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return Fail(Errorf("unknown key %q in %s", k, what));
  }
  return Ok();
}

// A missing or null member leaves out untouched, so the caller's default stands. The three readers
// below follow the same rule.
Status Text(const json& j, std::string_view key, std::string& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf("%s must be a text", key));
  out = it->get<std::string>();
  return Ok();
}

Status Unsigned(const json& j, std::string_view key, uint64_t& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return Ok();
  // Fractions are refused, and so is a whole number too large for 64 bits, such as
  // 18446744073709551616, because the parser stores it as floating point.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return Fail(Errorf("%s must be a whole number from 0", key));
  out = it->get<uint64_t>();
  return Ok();
}

Status Signed(const json& j, std::string_view key, int64_t& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return Ok();
  // is_number_integer is also true for unsigned values, so 9223372036854775808 has to be caught
  // here or it would turn negative in the conversion.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
    return Fail(Errorf("%s must be a whole number", key));
  out = it->get<int64_t>();
  return Ok();
}

// Appends as it goes, so after a failure out may hold the texts before the bad one.
Status Texts(const json& j, std::string_view key, std::vector<std::string>& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(Errorf("%s must be an array of texts", key));
  for (const json& v : *it) {
    if (!v.is_string()) return Fail(Errorf("%s must be an array of texts", key));
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

// --- keys and signatures ---

struct Envelope {
  std::string payload, key_id, signature;
};

// Nothing read here is verified yet; Open does that. Missing fields stay empty.
Result<Envelope> ReadEnvelope(std::string_view bytes) {
  json j = TRY(Strict(bytes));
  TRY(Keys(j, "the envelope", {"payload", "key_id", "signature"}));
  Envelope e;
  TRY(Text(j, "payload", e.payload));
  TRY(Text(j, "key_id", e.key_id));
  TRY(Text(j, "signature", e.signature));
  return e;
}

// Ed25519 does its own hashing, hence the null digest and the single call over the whole message.
// A key or context that could not be created counts as a failed check.
bool Verify(const PublicKey& key, std::string_view msg, const std::vector<uint8_t>& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Compared with 1 because OpenSSL may report an error with a negative value, which would pass as
  // true.
  return pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

struct Opened {
  std::string payload;
  // The key that verified the payload; CheckInstalled tests it against a further list of revoked
  // keys.
  PublicKey key{};
};

// Verifies an envelope of one kind against candidate keys, in their order.
Result<Opened> Open(std::string_view kind, std::string_view bytes, const std::vector<PublicKey>& keys) {
  Result<Envelope> e = ReadEnvelope(bytes);
  if (!e) return Fail(Errorf("%w: %v", kErrBadSignature, e.error()));
  Result<std::vector<uint8_t>> payload = DecodeBase64(e->payload);
  Result<std::vector<uint8_t>> sig = DecodeBase64(e->signature);
  // An Ed25519 signature is exactly 64 bytes long.
  if (!payload || !sig || sig->size() != 64) return Fail(kErrBadSignature);
  std::string text(payload->begin(), payload->end());
  // The signature covers the decoded payload and the kind the caller asked for. The envelope does
  // not state a kind, so a root handed in as a release simply fails to verify.
  std::string signed_text = SignedBytes(kind, text);
  for (const PublicKey& k : keys) {
    // The key id only picks candidates and is not itself signed; the signature decides.
    if (KeyID(k) == e->key_id && Verify(k, signed_text, *sig)) return Opened{std::move(text), k};
  }
  return Fail(kErrBadSignature);
}

Result<std::vector<PublicKey>> ParseKeys(const std::vector<std::string>& texts) {
  std::vector<PublicKey> out;
  // One key that does not parse fails the whole list, so a revocation that cannot be read is not
  // silently dropped.
  for (const std::string& t : texts) out.push_back(TRY(ParseKey(t)));
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<PublicKey> Without(const std::vector<PublicKey>& keys, const std::vector<std::string>& revoked) {
  std::vector<PublicKey> out;
  for (const PublicKey& k : keys) {
    // Compares ids computed from the key bytes, so a different spelling of a key's text, such as
    // added spaces, does not hide its revocation.
    if (!Contains(revoked, KeyID(k))) out.push_back(k);
  }
  return out;
}

std::vector<std::string> IDs(const std::vector<PublicKey>& keys) {
  std::vector<std::string> out;
  for (const PublicKey& k : keys) out.push_back(KeyID(k));
  return out;
}

// 64 lower-case hexadecimal characters.
bool IsDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Expects a payload whose signature has been verified, as both callers ensure. The format is read
// first, then the values are judged.
Result<Release> ParseRelease(std::string_view payload) {
  auto refuse = [](const Error& e) { return Fail(Errorf("repo: release: %w", e)); };
  Result<json> j = Strict(payload);
  if (!j) return refuse(j.error());
  Release r;
  Status st = Keys(*j, "the release", {"id", "sequence", "version", "definition", "platforms"});
  if (st) st = Text(*j, "id", r.id);
  if (st) st = Unsigned(*j, "sequence", r.sequence);
  if (st) st = Text(*j, "version", r.version);
  if (!st) return refuse(st.error());
  // Written back out from the parsed value, so spacing and key order can differ from the signed
  // text.
  if (auto it = j->find("definition"); it != j->end() && !it->is_null()) r.definition = it->dump();
  std::vector<std::pair<std::string, json>> platforms;
  if (auto it = j->find("platforms"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return refuse(Error::New("platforms must be an object"));
    for (const auto& [name, a] : it->items()) {
      Artifact art;
      Status as = Keys(a, "an artifact", {"size", "sha256", "tree"});
      if (as) as = Signed(a, "size", art.size);
      if (as) as = Text(a, "sha256", art.sha256);
      if (as) as = Text(a, "tree", art.tree);
      if (!as) return refuse(as.error());
      r.platforms[name] = std::move(art);
    }
  }
  // Missing fields still have their defaults at this point. A version is not required, and a
  // release without platforms passes.
  if (r.id.empty() || r.sequence == 0 || r.definition.empty()) return Fail(Error::New("repo: incomplete release"));
  for (const auto& [name, a] : r.platforms) {
    // One bad artifact or unknown platform refuses the whole release, whichever platform the
    // server runs on.
    bool ok = a.size >= 1 && a.size <= kMaxArtifact && IsDigest(a.sha256) && IsDigest(a.tree) &&
              (name == "linux/amd64" || name == "linux/arm64");
    if (!ok) return Fail(Errorf("repo: release: bad artifact for %q", name));
  }
  return r;
}

}  // namespace

// Builds the exact bytes a signer has to sign. Kind "root" with payload "{}" gives
// "quillmere-module-repo-1", newline, "root", newline, "{}". The newline after the kind keeps it
// apart from the payload.
std::string SignedBytes(std::string_view kind, std::string_view payload) {
  std::string out(kDomain);
  out += kind;
  out += '\n';
  out += payload;
  return out;
}

Result<PublicKey> ParseKey(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (!t.starts_with(kKeyPrefix)) return Fail(Errorf("repo: a key starts with %q", kKeyPrefix));
  Result<std::vector<uint8_t>> raw = DecodeBase64(t.substr(kKeyPrefix.size()));
  // An Ed25519 public key is 32 bytes, which is 44 characters of padded base64.
  if (!raw || raw->size() != 32) return Fail(Error::New("repo: not an ed25519 public key"));
  PublicKey k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

// The inverse of ParseKey.
std::string KeyText(const PublicKey& key) {
  return std::string(kKeyPrefix) + EncodeBase64(std::span<const uint8_t>(key.data(), key.size()));
}

// The first 8 bytes of the key's SHA-256 as 16 hexadecimal characters. Envelopes and revocation
// checks both refer to keys by this form, so it must stay the same.
std::string KeyID(const PublicKey& key) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; i++) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

// Only the anchor may sign a root. The key texts are kept as read, while release and index receive
// the parsed keys that are not revoked; the other methods of Root use those.
Result<Root> OpenRoot(std::string_view envelope, const PublicKey& anchor, uint64_t seen) {
  Opened o = TRY(Open("root", envelope, {anchor}));
  Root r;
  Result<json> j = Strict(o.payload);
  Status st = j ? Keys(*j, "the root", {"version", "release_keys", "index_keys", "revoked_keys"}) : Fail(j.error());
  if (st) st = Unsigned(*j, "version", r.version);
  if (st) st = Texts(*j, "release_keys", r.release_keys);
  if (st) st = Texts(*j, "index_keys", r.index_keys);
  if (st) st = Texts(*j, "revoked_keys", r.revoked_keys);
  if (!st) return Fail(Errorf("repo: root: %w", st.error()));
  if (r.version == 0) return Fail(Error::New("repo: a root has a version from 1"));
  std::vector<PublicKey> release = TRY(ParseKeys(r.release_keys));
  std::vector<PublicKey> index = TRY(ParseKeys(r.index_keys));
  r.revoked = IDs(TRY(ParseKeys(r.revoked_keys)));
  // A key listed as both valid and revoked is dropped: revocation wins.
  r.release = Without(release, r.revoked);
  r.index = Without(index, r.revoked);
  // The same version may be opened again: with seen at 5, version 5 passes and 4 is refused.
  if (r.version < seen) return Fail(Errorf("%w: root %d, seen %d", kErrOlder, r.version, seen));
  return r;
}

// Checks the signature first, then the form, then the version against seen, and the dates last, so
// an old index is reported as older even if it has also expired.
Result<Index> Root::OpenIndex(std::string_view envelope, uint64_t seen, Time now) const {
  Opened o = TRY(Open("index", envelope, index));
  Index ix;
  std::string expires;
  Result<json> j = Strict(o.payload);
  Status st = j ? Keys(*j, "the index", {"version", "expires", "releases"}) : Fail(j.error());
  if (st) st = Unsigned(*j, "version", ix.version);
  if (st) st = Text(*j, "expires", expires);
  if (st) {
    if (auto it = j->find("releases"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) {
        st = Fail(Error::New("releases must be an array"));
      } else {
        // Each release is kept as text and not examined here, so a faulty one does not spoil the
        // rest of the index.
        for (const json& rel : *it) ix.releases.push_back(rel.dump());
      }
    }
  }
  if (st) {
    Result<Time> t = ParseRFC3339(expires);
    if (t) ix.expires = *t;
    else st = Fail(Errorf("expires: %w", t.error()));
  }
  if (!st) return Fail(Errorf("repo: index: %w", st.error()));
  if (ix.version == 0) return Fail(Error::New("repo: an index has a version from 1"));
  if (ix.version < seen) return Fail(Errorf("%w: index %d, seen %d", kErrOlder, ix.version, seen));
  // The index is already expired at the exact moment it names.
  if (!(now < ix.expires)) {
    Time whole = std::chrono::time_point_cast<std::chrono::seconds>(ix.expires);
    // The cast rounds toward zero, which for a time before 1970 means upward: -1.5 s becomes -1 s
    // and is moved back to -2 s.
    if (whole > ix.expires) whole -= std::chrono::seconds(1);
    return Fail(Errorf("%w on %s", kErrExpired, FormatRFC3339(whole)));
  }
  // Bounds how long a server could go on accepting the same index.
  if (ix.expires - now > kMaxIndexLife) return Fail(Error::New("repo: this index claims to stay valid for too long"));
  return ix;
}

Result<Release> Root::OpenRelease(std::string_view envelope) const {
  Result<Opened> o = Open("release", envelope, release);
  if (o) return ParseRelease(o->payload);
  // Revoked keys are absent from release, so Open reports only a bad signature. The envelope is
  // read again to give a clearer reason. Its key id is unverified here, but it only chooses
  // between two errors.
  if (Result<Envelope> e = ReadEnvelope(envelope); e && Contains(revoked, e->key_id)) return Fail(kErrRevokedKey);
  return Fail(o.error());
}

// Knows only the index keys that are left after revocation.
bool Root::SignsIndex(std::string_view key_id) const {
  return std::any_of(index.begin(), index.end(), [&](const PublicKey& k) { return KeyID(k) == key_id; });
}

// Applies a further list of revoked ids on top of the root's own. A key the root itself revokes is
// already missing from root.release and so ends as a bad signature, not as kErrRevokedKey.
Result<Release> CheckInstalled(std::string_view envelope, const Root& root, const std::vector<std::string>& revoked) {
  Opened o = TRY(Open("release", envelope, root.release));
  if (Contains(revoked, KeyID(o.key))) return Fail(kErrRevokedKey);
  return ParseRelease(o.payload);
}

// Follows the pattern of OpenRoot, with its own kind and one list of keys.
Result<OpenedServerKeys> OpenServerKeys(std::string_view envelope, const PublicKey& anchor, uint64_t seen) {
  // Refused by size before any decoding or parsing is done.
  if (envelope.size() > kMaxServerKeys) return Fail(Errorf("%w: server keys too large", kErrBadSignature));
  Opened o = TRY(Open("server-keys", envelope, {anchor}));
  OpenedServerKeys out;
  Result<json> j = Strict(o.payload);
  Status st = j ? Keys(*j, "the server keys", {"version", "keys", "revoked"}) : Fail(j.error());
  if (st) st = Unsigned(*j, "version", out.doc.version);
  if (st) st = Texts(*j, "keys", out.doc.keys);
  if (st) st = Texts(*j, "revoked", out.doc.revoked);
  if (!st) return Fail(Errorf("repo: server keys: %w", st.error()));
  if (out.doc.version == 0) return Fail(Error::New("repo: server keys have a version from 1"));
  if (out.doc.version < seen)
    return Fail(Errorf("%w: server keys %d, seen %d", kErrOlder, out.doc.version, seen));
  std::vector<PublicKey> keys = TRY(ParseKeys(out.doc.keys));
  out.revoked = IDs(TRY(ParseKeys(out.doc.revoked)));
  // As in a root, a key that is also listed as revoked is left out.
  out.keys = Without(keys, out.revoked);
  return out;
}

// The slash in the platform becomes a dash so that it adds no folder level: id "x", sequence 7 and
// "linux/amd64" give "archives/x/7-linux-amd64.tar.gz".
std::string ArchivePath(std::string_view id, uint64_t sequence, std::string_view platform) {
  std::string p(platform);
  std::replace(p.begin(), p.end(), '/', '-');
  return Sprintf("archives/%s/%d-%s.tar.gz", id, sequence, p);
}

}  // namespace quillmere::modules::repo
