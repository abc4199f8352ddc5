// The TLS identity of a server on punched connections: a self-signed Ed25519 certificate made
// from its installation key, and the reading of the other server's key from its certificate.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "federation/errors.h"
#include "transport/quic/quic.h"

namespace quillmere::quic {

namespace {

// One deleter for the three OpenSSL types, so that an early return frees whatever was made up to
// then.
struct Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

}  // namespace

// Serial and dates are fixed and Ed25519 signatures carry no randomness, so the same key gives the
// same bytes each time.
Result<std::string> Certificate(const federation::PrivateKey& key) {
  std::unique_ptr<EVP_PKEY, Free> pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  if (!pkey) return Fail(Error::New("quic: the installation key is not an Ed25519 key"));
  std::unique_ptr<X509, Free> x(X509_new());
  if (!x) return Fail(Error::New("quic: no certificate"));
  // The field counts from zero: 2 stands for X.509 version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  std::unique_ptr<ASN1_TIME, Free> from(ASN1_TIME_new()), until(ASN1_TIME_new());
  // X509_sign gets no digest because Ed25519 does its own hashing; naming one would make it fail.
  if (!from || !until || !ASN1_TIME_set_string(from.get(), "19700101000000Z") ||
      !ASN1_TIME_set_string(until.get(), "99990101000000Z") || !X509_set1_notBefore(x.get(), from.get()) ||
      !X509_set1_notAfter(x.get(), until.get()) || !X509_set_pubkey(x.get(), pkey.get()) ||
      X509_sign(x.get(), pkey.get(), nullptr) <= 0) {
    return Fail(Error::New("quic: the certificate could not be made"));
  }
  // The first call only measures. The second writes and moves its pointer past the end, hence the
  // separate p.
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return Fail(Error::New("quic: the certificate could not be encoded"));
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x.get(), &p);
  return der;
}

Result<federation::PublicKey> CertKey(const std::vector<std::string>& der) {
  // A peer that presented nothing gives an empty list and is refused here, as is a chain.
  if (der.size() != 1) return Fail(federation::kErrBadSignature);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der[0].data());
  std::unique_ptr<X509, Free> x(d2i_X509(nullptr, &p, static_cast<long>(der[0].size())));
  if (!x) return Fail(Error::New("quic: the certificate does not parse"));
  EVP_PKEY* pkey = X509_get0_pubkey(x.get());
  if (pkey == nullptr || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return Fail(federation::kErrBadSignature);
  // No authority vouches for the key, so the certificate must verify under the key it carries.
  // Names and dates are not looked at.
  if (X509_verify(x.get(), pkey) != 1) return Fail(Error::New("quic: the certificate is not signed by its own key"));
  federation::PublicKey out{};
  size_t len = out.size();
  // len goes in as the room in out and comes back as the key's length.
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != out.size())
    return Fail(federation::kErrBadSignature);
  return out;
}

}  // namespace quillmere::quic
