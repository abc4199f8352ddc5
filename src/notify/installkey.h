// The installation key: the Ed25519 key that is this server's identity towards the push
// relay, linked servers and the local network. Its 32-byte seed is the key file
// "push-install.key" of the data directory.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/logging/logger.h"

namespace quillmere::notify {

inline constexpr std::string_view kInstallKeyFileName = "push-install.key";

// An Ed25519 private key in its 64-byte form: the 32-byte seed, then the 32-byte public key.
struct InstallKey {
  std::array<uint8_t, 64> bytes{};

  std::span<const uint8_t, 32> Seed() const { return std::span(bytes).first<32>(); }
  std::span<const uint8_t, 32> PublicKey() const { return std::span(bytes).last<32>(); }
};

// Reads the seed file of the data directory, or creates it (random, mode 0600), and expands
// the seed into the key. A seed file that other users may read is restricted to mode 0600
// and logged at warning; every failure of the key file is "push: installation key: %w".
Result<InstallKey> LoadOrCreateInstallKey(std::string_view data_dir, const logging::Logger& log);
// The key of a 32-byte seed.
Result<InstallKey> InstallKeyFromSeed(std::span<const uint8_t> seed);

// Pure Ed25519 (no pre-hash, no context) with a 64-byte private key: every protocol that
// signs with the installation key signs its own domain text through this one function.
Result<std::array<uint8_t, 64>> SignEd25519(std::span<const uint8_t, 64> key, std::span<const uint8_t> msg);
// Whether sig (64 bytes) is pub's (32 bytes) pure Ed25519 signature of msg; wrong sizes are
// false.
bool VerifyEd25519(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

}  // namespace quillmere::notify
