// The self-update's release manifest behind a good signature (made here with a fixed key,
// so that the lenient reading after it is reached), the keys document behind the root's,
// the built-in key list, and the version order. Whatever the bytes, a manifest verifies or
// is refused, and one that verifies has a version and only usable artifacts; the version
// order never makes two versions each newer than the other, and compares pre-releases alike
// both ways.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"
#include "modules/repo/repo.h"
#include "notify/installkey.h"
#include "updates/updates.h"

namespace {

using namespace quillmere;

const notify::InstallKey& KeyOf(uint8_t fill) {
  static std::array<std::optional<notify::InstallKey>, 256> keys;
  if (!keys[fill]) keys[fill] = notify::InstallKeyFromSeed(std::vector<uint8_t>(32, fill)).value();
  return *keys[fill];
}

std::string Sign(const notify::InstallKey& k, std::string_view text) {
  std::array<uint8_t, 64> sig =
      notify::SignEd25519(std::span<const uint8_t, 64>(k.bytes),
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
          .value();
  return std::string(sig.begin(), sig.end());
}

updates::Key Public(const notify::InstallKey& k) { return updates::Key(k.PublicKey().begin(), k.PublicKey().end()); }

// Signing and verifying are most of what an input costs, and what is not JSON is refused
// whatever its signature: such bytes are signed only when the first byte's bit 0x10 asks,
// and go unsigned otherwise (refused before any key is used).
bool SignIt(uint8_t first, std::string_view in) { return (first & 0x10) != 0 || nlohmann::json::accept(in); }

int Sign3(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const notify::InstallKey& k = KeyOf(1);
      const bool sign = SignIt(data[0], in);
      std::string sig = sign ? Sign(k, std::string(updates::kSignedPrefix) + std::string(in)) : "";
      Result<updates::Manifest> m = updates::Verify(in, sig, {Public(KeyOf(2)), Public(k)});
      fuzz::Check(sign || !m, "a manifest verified without a signature");
      if (!m) break;
      fuzz::Check(static_cast<bool>(updates::ParseVersion(m->version)), "a manifest without a version", m->version);
      for (const auto& [name, a] : m->artifacts)
        fuzz::Check(a.size >= 1 && a.size <= updates::kMaxArtifactSize && a.sha256.size() == 64,
                    "an unusable artifact", name);
      (void)m->Fresh(Time(std::chrono::seconds(1'773'000'000)));
      fuzz::Check(!updates::Verify(in, sig, {Public(KeyOf(2))}), "a manifest verified by another key");
      break;
    }
    case 1: {
      auto [a, b] = fuzz::Split(in);
      fuzz::Check(!(updates::Newer(a, b) && updates::Newer(b, a)), "two versions each newer", a, b);
      fuzz::Check(updates::SameMajor(a, b) == updates::SameMajor(b, a), "the same major one way only", a, b);
      (void)updates::ParseVersion(a);
      const int ab = Sign3(updates::ComparePre(a, b)), ba = Sign3(updates::ComparePre(b, a));
      fuzz::Check(ab == -ba, "pre-releases compared otherwise both ways", a, b);
      fuzz::Check(updates::ComparePre(a, a) == 0, "a pre-release unequal to itself", a);
      break;
    }
    case 2:
      if (Result<std::vector<updates::Key>> keys = updates::ParseKeys(in))
        for (const updates::Key& k : *keys) fuzz::Check(k.size() == 32, "a key that is not 32 bytes");
      (void)updates::KeysURL(in);
      break;
    default: {
      // The keys document: an envelope signed by the root key over its "server-keys" kind.
      const notify::InstallKey& root = KeyOf(3);
      modules::repo::PublicKey anchor{};
      std::copy(root.PublicKey().begin(), root.PublicKey().end(), anchor.begin());
      std::string text = modules::repo::SignedBytes("server-keys", in);
      std::string sig = SignIt(data[0], in) ? Sign(root, text) : "";
      const std::string env = fuzz::Envelope(
          in, modules::repo::KeyID(anchor),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
      updates::Trust trust{.keys = {Public(KeyOf(1))}, .root = Public(root)};
      if (Result<std::vector<updates::Key>> keys = trust.Resolve(env))
        for (const updates::Key& k : *keys) fuzz::Check(k.size() == 32, "a trusted key that is not 32 bytes");
      break;
    }
  }
  return 0;
}
