// Signed requests and answers between linked servers. Each server signs with its Ed25519
// installation key; a link pins the other server's public key. A request carries five
// Quillmere- headers over a seven-line text; an answer is signed over the request's
// signature and its own body, so it cannot be replayed for another request. The domain
// texts differ from every other use of the installation key (server proof, push relay),
// so that one protocol's signature is never valid in another.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/http/http.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::federation {

// 32-byte seed followed by the 32-byte public key.
using PrivateKey = std::array<uint8_t, 64>;
using PublicKey = std::array<uint8_t, 32>;

inline constexpr std::string_view kHeaderKey = "Quillmere-Key";
inline constexpr std::string_view kHeaderLink = "Quillmere-Link";
inline constexpr std::string_view kHeaderDate = "Quillmere-Date";
inline constexpr std::string_view kHeaderNonce = "Quillmere-Nonce";
inline constexpr std::string_view kHeaderSignature = "Quillmere-Signature";

// How far a signed date may lie from now, either way (both ends accepted).
inline constexpr Duration kSignatureWindow = std::chrono::seconds(300);

// Lowercase hexadecimal SHA-256 (64 characters).
std::string BodyHash(std::string_view body);

// The signed text of a request: "quillmere-peer-v1", method, target, link, date, nonce and
// the body hash, one a line, without a final line feed.
std::string RequestMessage(std::string_view method, std::string_view target, std::string_view link,
                           std::string_view date, std::string_view nonce, std::string_view body);

// Signs a request: sets the five headers (replacing earlier values) and returns the
// signature text, which the caller keeps to check the answer. target is the path and
// query the receiving server sees, without the path of the base address.
Result<std::string> Sign(http::Header& h, const PrivateKey& key, std::string_view method, std::string_view target,
                         std::string_view link, std::string_view body, Time now);

struct Verified {
  PublicKey key{};
  std::string link;
  std::string nonce;
  std::string signature;
};

// Checks a request's signature, then its date: kErrNotSigned, kErrBadSignature or
// kErrDateWindow. A badly signed request never reports a clock problem. Which key and
// link are acceptable is the caller's business.
Result<Verified> Verify(const http::Header& h, std::string_view method, std::string_view target,
                        std::string_view body, Time now);

// The request signature an answer to that request is bound to.
std::string AnswerTo(const http::Header& request);

// Sets the answer's Quillmere-Signature over the request signature and the answer body.
Status SignAnswer(http::Header& h, const PrivateKey& key, std::string_view request_signature, std::string_view body);

// kErrBadSignature unless the answer is signed by pub for that request and this body.
Status VerifyAnswer(const http::Header& h, std::span<const uint8_t> pub, std::string_view request_signature,
                    std::string_view body);

// What people compare to recognise a server: the first 10 bytes of the key's SHA-256 in
// base32, as four groups of four ("ABCD-EFGH-IJKL-MNOP"). Also names a peer in logs.
std::string Fingerprint(std::span<const uint8_t> pub);

// The replay guard of signed requests. Keys are a 16-byte digest of owner, "/" and nonce,
// kept in two generations of 600 s each, so a nonce is remembered for at least 600 s: the
// whole time its signed date is acceptable. A generation holds at most max keys and one
// owner at most per_owner (0: no quota); a refusal for room is not told from a replay.
class NonceCache {
 public:
  static constexpr Duration kGeneration = std::chrono::seconds(600);

  explicit NonceCache(size_t max);
  NonceCache& PerOwner(size_t n);

  // True when the nonce is fresh for the owner, and now recorded.
  bool UseFor(std::string_view owner, std::string_view nonce, Time now);
  bool Use(std::string_view nonce, Time now) { return UseFor("", nonce, now); }

  // Keys held in the current and the previous generation (tests, measures).
  size_t Size() const;

 private:
  using Key = std::array<uint8_t, 16>;

  // An open-addressing set of digests: 16 bytes a key and no allocation per key, where a
  // set of texts would cost a node and a string each for a million keys.
  class Set {
   public:
    bool Contains(const Key& k) const;
    void Insert(const Key& k);
    size_t Size() const { return size_; }

   private:
    size_t Slot(const Key& k) const;
    void Grow();
    std::vector<Key> slots_;
    size_t size_ = 0;
  };

  mutable std::mutex mu_;
  Set cur_, old_;
  std::unordered_map<std::string, size_t> counts_;
  Time since_{};
  bool started_ = false;
  size_t max_;
  size_t per_owner_ = 0;
};

}  // namespace quillmere::federation
