// Signed repository documents as a source publishes them. The first byte picks the reading:
// a key text; the rest as an envelope given to every opener; or the rest as the payload of a
// root, an index, a release or server keys, signed here by a key of the target's own so that
// the payload's strict reading is reached. What opens holds what the readers promise.
#include <openssl/evp.h>

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"
#include "modules/repo/repo.h"

namespace {

using namespace quillmere;
using modules::repo::PublicKey;

struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  PublicKey pub{};
};

const Key& TheKey() {
  static const Key key = [] {
    Key k;
    std::array<uint8_t, 32> seed;
    seed.fill(7);
    k.pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    size_t n = k.pub.size();
    if (!k.pkey || EVP_PKEY_get_raw_public_key(k.pkey.get(), k.pub.data(), &n) != 1) fuzz::Broken("no key");
    return k;
  }();
  return key;
}

// Signing is most of what an input costs, and a payload that is not JSON is refused whatever
// its signature: such a payload is signed only when `always`, and goes unsigned otherwise
// (its empty signature is refused before any key is used).
std::string Envelope(std::string_view kind, std::string_view payload, bool always) {
  const std::string msg = modules::repo::SignedBytes(kind, payload);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<uint8_t, 64> sig{};
  size_t n = sig.size();
  if (!always && !nlohmann::json::accept(payload)) {
    n = 0;
  } else if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, TheKey().pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    fuzz::Broken("cannot sign");
  static const std::string key_id = modules::repo::KeyID(TheKey().pub);
  return fuzz::Envelope(payload, key_id, std::span<const uint8_t>(sig.data(), n));
}

void CheckRelease(const Result<modules::repo::Release>& r) {
  if (!r) return;
  fuzz::Check(!r->id.empty() && r->sequence > 0 && !r->definition.empty(), "an incomplete release opened");
  for (const auto& [name, a] : r->platforms) {
    fuzz::Check(name == "linux/amd64" || name == "linux/arm64", "a release for an unknown platform", name);
    fuzz::Check(a.size >= 1 && a.size <= modules::repo::kMaxArchive, "an artifact of a bad size", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  const bool always = (data[0] & 0x80) != 0;
  const Time now = FromUnixMilli(1739577600000);  // 2025-02-15
  modules::repo::Root root;
  root.version = 1;
  root.release = {TheKey().pub};
  root.index = {TheKey().pub};
  switch (data[0] % 6) {
    case 0: {
      Result<PublicKey> k = modules::repo::ParseKey(text);
      if (!k) break;
      Result<PublicKey> again = modules::repo::ParseKey(modules::repo::KeyText(*k));
      fuzz::Check(again && *again == *k, "a key does not read back", text);
      break;
    }
    case 1:
      (void)modules::repo::OpenRoot(text, TheKey().pub, 0);
      (void)root.OpenIndex(text, 0, now);
      CheckRelease(root.OpenRelease(text));
      (void)modules::repo::OpenServerKeys(text, TheKey().pub, 0);
      break;
    case 2: {
      Result<modules::repo::Root> r = modules::repo::OpenRoot(Envelope("root", text, always), TheKey().pub, 0);
      if (r) fuzz::Check(r->version > 0 && r->release.size() <= r->release_keys.size(), "a root opened wrong", text);
      break;
    }
    case 3: {
      Result<modules::repo::Index> ix = root.OpenIndex(Envelope("index", text, always), 0, now);
      if (!ix) break;
      fuzz::Check(ix->version > 0 && now < ix->expires, "an index opened wrong", text);
      for (const std::string& rel : ix->releases) CheckRelease(root.OpenRelease(rel));
      break;
    }
    case 4:
      CheckRelease(root.OpenRelease(Envelope("release", text, always)));
      break;
    default: {
      Result<modules::repo::OpenedServerKeys> k = modules::repo::OpenServerKeys(Envelope("server-keys", text, always), TheKey().pub, 0);
      if (k) fuzz::Check(k->doc.version > 0, "server keys without a version", text);
      break;
    }
  }
  return 0;
}
