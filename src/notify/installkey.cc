/*
 * Expands a 32-byte seed into the 64-byte Ed25519 key, and signs and verifies with such keys
 * through OpenSSL. LoadOrCreateInstallKey fetches the seed from its file and hands it to
 * InstallKeyFromSeed; the bytes that result are what SignEd25519 takes. No state is shared between
 * calls, and a failed OpenSSL call has its queued errors cleared before the function returns.
 */
#include "notify/installkey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::notify {

Result<InstallKey> InstallKeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Fail(Errorf("push: installation key: seed must be 32 bytes, got %d", seed.size()));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  InstallKey key;
  size_t pub_len = 32;
  // The public key is written straight into bytes 32 to 63. pub_len goes in as the room available
  // and comes back as the length written, so it is checked again afterwards.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes.data() + 32, &pub_len) != 1 || pub_len != 32) {
    ERR_clear_error();
    return Fail(Error::New("push: installation key: Ed25519 unavailable"));
  }
  std::copy(seed.begin(), seed.end(), key.bytes.begin());
  return key;
}

Result<std::array<uint8_t, 64>> SignEd25519(std::span<const uint8_t, 64> key, std::span<const uint8_t> msg) {
  // Only the first 32 bytes, the seed, are used: OpenSSL derives the public half itself.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message must go in
  // whole through the one-shot call. The && chain keeps a null pkey or md from reaching OpenSSL.
  bool ok = pkey && md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) == 1 && len == 64;
  if (!ok) {
    ERR_clear_error();
    return Fail(Error::New("ed25519: signing failed"));
  }
  return sig;
}

bool VerifyEd25519(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // A signature that does not match may leave entries in the thread's OpenSSL error queue, where a
  // later, unrelated call could take them for its own.
  if (!ok) ERR_clear_error();
  return ok;
}

Result<InstallKey> LoadOrCreateInstallKey(std::string_view data_dir, const logging::Logger& log) {
  secretbox::KeyFile seed = TRY_WRAP(secretbox::LoadOrCreateRestricted(data_dir, kInstallKeyFileName, 32),
                                     "push: installation key: %w");
  if (seed.warning) {
    log.Warn("push: installation key file is too open", logging::String("file", path::JoinPath(data_dir, kInstallKeyFileName)),
             logging::Any("warning", seed.warning), logging::String("action", "restricted to mode 0600"));
  }
  Result<InstallKey> key = InstallKeyFromSeed(seed.key);
  // The loaded copy of the seed is wiped whether or not the expansion succeeded; on success the
  // seed lives on in the first half of the returned key.
  OPENSSL_cleanse(seed.key.data(), seed.key.size());
  return key;
}

}  // namespace quillmere::notify
