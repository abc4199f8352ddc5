// The transport of punched connections between linked servers: QUIC (ngtcp2 over GnuTLS) on
// one UDP socket that also carries the meeting point's packets, TLS 1.3 with a self-signed
// Ed25519 certificate made from each server's installation key, application protocol
// quillmere-peer/1, a certificate required of both ends and checked against no authority:
// each end reads the other's key from its one certificate, and the federation decides whom
// it accepts. The federation sees only its PunchTransport.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "federation/punch.h"

namespace quillmere::quic {

inline constexpr std::string_view kALPN = "quillmere-peer/1";

// The certificate of an installation key, DER: serial 1, valid from 1970-01-01 to
// 9999-01-01, no subject, signed by the key itself.
Result<std::string> Certificate(const federation::PrivateKey& key);
// The other end's key: exactly one certificate, an Ed25519 one (kErrBadSignature
// otherwise), that parses and whose self-signature verifies (their errors otherwise).
Result<federation::PublicKey> CertKey(const std::vector<std::string>& der);

struct Options {
  // Nanoseconds of a steady clock, for the transport's timers; the system's when absent.
  std::function<uint64_t()> clock;
  // What this end offers, changed only by tests of refusals.
  std::string alpn = std::string(kALPN);
  bool client_certificate = true;  // a dialling end presents its certificate
  bool tls12 = false;              // offer TLS 1.2 only
  // Tests: while set, the endpoint reads nothing and sends nothing, as an end gone away.
  std::shared_ptr<std::atomic<bool>> silent;
};

// Idle time-out and keep-alive of every connection; the other end's streams at most.
inline constexpr uint64_t kIdleTimeoutNs = 120'000'000'000;
inline constexpr uint64_t kKeepAliveNs = 15'000'000'000;
inline constexpr uint64_t kMaxStreams = 64;
inline constexpr uint64_t kStreamWindow = 4 << 20;
inline constexpr uint64_t kConnWindow = 16 << 20;

std::shared_ptr<federation::PunchTransport> NewTransport(Options o = {});

// Wakes the loops of every endpoint of the transport (a test moved its clock).
void Poke(federation::PunchTransport& t);

}  // namespace quillmere::quic
