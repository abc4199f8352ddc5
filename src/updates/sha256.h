// SHA-256 fed piece by piece, shared by the download's check and the applier's.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace quillmere::updates {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // The digest as lower-case hexadecimal; called once.
  std::string Hex() {
    unsigned char sum[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), sum, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += Sprintf("%02x", sum[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace quillmere::updates
