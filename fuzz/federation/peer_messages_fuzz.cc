// What a linked server, or a person passing an invitation, hands this server: invitation
// codes inside any pasted text, catalogue pages, a client's declared capabilities and a
// conversion state (each answer read as the client reads it), and the five headers of a
// signed request. Whatever the bytes, each reads
// or is refused; a code read encodes to a code that reads the same, a page or capabilities
// read print to JSON that reads back to the same. The first byte picks the message.
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/http/http.h"
#include "base/strings.h"
#include "federation/catalog.h"
#include "federation/code.h"
#include "federation/remote.h"
#include "federation/sign.h"
#include "fuzz/fuzz.h"
#include "notify/installkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      Result<federation::Code> c = federation::ParseCode(in);
      if (!c) break;
      fuzz::Check(!c->addresses.empty() && c->addresses.size() <= federation::kMaxCodeAddresses,
                  "a code with a wrong number of addresses");
      for (const std::string& a : c->addresses) {
        fuzz::Check(a.size() <= federation::kMaxAddressBytes, "an address over its length", a);
        Result<std::string> again = federation::CleanAddress(a);
        fuzz::Check(again && *again == a, "an address whose normal form changes again", a);
      }
      std::string text = c->Encode();
      Result<federation::Code> back = federation::ParseOneCode(text);
      fuzz::Check(back && back->pin == c->pin && back->secret == c->secret && back->invite == c->invite &&
                      back->addresses == c->addresses,
                  "a code that does not read back", text);
      break;
    }
    case 1: {
      nlohmann::json j = federation::ParseAnswer(in);
      if (j.is_discarded()) break;
      Result<federation::Catalog> c = federation::CatalogFromJSON(j);
      if (!c) break;
      std::string printed = federation::ToJSON(*c).dump();
      Result<federation::Catalog> back = federation::CatalogFromJSON(nlohmann::json::parse(printed));
      fuzz::Check(back && federation::ToJSON(*back).dump() == printed, "a page that does not read back", printed);
      break;
    }
    case 2: {
      nlohmann::json j = federation::ParseAnswer(in);
      if (j.is_discarded()) break;
      Result<playback::ClientCaps> c = federation::CapsFromJSON(j);
      if (!c) break;
      nlohmann::json printed = federation::CapsToJSON(*c);
      Result<playback::ClientCaps> back = federation::CapsFromJSON(printed);
      fuzz::Check(back && federation::CapsToJSON(*back) == printed, "capabilities that do not read back",
                  printed.dump());
      break;
    }
    case 3: {
      nlohmann::json j = federation::ParseAnswer(in);
      if (j.is_discarded()) break;
      bool known = false;
      (void)federation::ConversionFromJSON(j, &known);
      break;
    }
    default: {
      // Header lines ("Name: value") up to an empty line, then the body.
      http::Header h;
      std::string_view rest = in;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        h.Add(std::string(line.substr(0, colon)), std::string(strings::TrimSpace(line.substr(colon + 1))));
      }
      // A signature asked for as "sign" is made with a fixed key, so that what the signature
      // guards (the date and its window) is reached too.
      const std::string_view target = "/api/v1/federation/peer/catalog?page=1";
      if (h.Get(federation::kHeaderSignature) == "sign") {
        static const notify::InstallKey key = notify::InstallKeyFromSeed(std::vector<uint8_t>(32, 5)).value();
        std::string msg = federation::RequestMessage("GET", target, h.Get(federation::kHeaderLink),
                                                     h.Get(federation::kHeaderDate), h.Get(federation::kHeaderNonce), rest);
        std::array<uint8_t, 64> sig =
            notify::SignEd25519(std::span<const uint8_t, 64>(key.bytes),
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))
                .value();
        h.Set(federation::kHeaderKey, EncodeBase64URL(key.PublicKey()));
        h.Set(federation::kHeaderSignature, EncodeBase64URL(sig));
      }
      const Time now = Time(std::chrono::seconds(1'773'000'000));
      Result<federation::Verified> v = federation::Verify(h, "GET", target, rest, now);
      if (v) fuzz::Check(v->nonce == h.Get(federation::kHeaderNonce), "a request verified with another nonce");
      (void)federation::AnswerTo(h);
      break;
    }
  }
  return 0;
}
