// The certificates the other end presents in the handshake of a punched connection: any bytes
// are read as one certificate without a crash, and two certificates (the input cut at its
// first NUL) never give a key, whatever they hold.
#include "federation/errors.h"
#include "fuzz/fuzz.h"
#include "transport/quic/quic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  (void)quic::CertKey({std::string(in)});
  auto [first, second] = fuzz::Split(in);
  Result<federation::PublicKey> two = quic::CertKey({std::string(first), std::string(second)});
  fuzz::Check(!two && two.error().Message() == federation::kErrBadSignature.Message(),
              "two certificates give a key or another error", in);
  return 0;
}
