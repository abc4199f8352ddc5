// Installation keys for the federation's tests: the key of a seed of 32 equal bytes.
#pragma once

#include <algorithm>

#include "federation/sign.h"
#include "notify/installkey.h"

namespace quillmere::federation::testkeys {

inline PrivateKey KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return notify::InstallKeyFromSeed(seed).value().bytes;
}

inline PublicKey PubOf(const PrivateKey& k) {
  PublicKey p{};
  std::copy(k.begin() + 32, k.end(), p.begin());
  return p;
}

}  // namespace quillmere::federation::testkeys
