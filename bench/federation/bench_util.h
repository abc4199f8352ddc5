// What the federation's benchmarks share: installation keys of a fill byte, the one owner of
// every link, and percentiles of measured times.
#pragma once

#include <algorithm>
#include <vector>

#include "federation/service.h"
#include "notify/installkey.h"

namespace quillmere::federation::benchutil {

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

class Owner final : public Accounts {
 public:
  explicit Owner(id::ID id) : id_(id) {}
  std::string DisplayName(const Context&, const id::ID&) override { return "Zoé"; }
  Result<std::vector<Member>> Household(const Context&) override { return std::vector<Member>{}; }
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID&) override {
    identity::Principal p;
    p.account_id = id_;
    p.role = "admin";
    return std::optional<identity::Principal>(p);
  }

 private:
  id::ID id_;
};

inline double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace quillmere::federation::benchutil
