// Account pseudonyms for modules. A module never sees an account's identifier: it gets a
// pseudonym, the same every time for one account and one module, different from one module
// to another, and untraceable without that module's key, which never leaves the server.
// When an account is deleted, every module that has a key is told to forget its pseudonym;
// the pseudonyms still to forget wait in the settings until the module confirms them.
//
//   settings "module.<id>._subject": the module's 32-byte key, sealed, as a JSON Base64 text
//   settings "module.<id>._forget":  JSON list of pseudonyms to forget, oldest first (≤ 1000)
//
// Both rows go with the module's other settings when its data is purged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "modules/modules.h"
#include "platform/id/id.h"

namespace quillmere::secretbox {
class Box;
}

namespace quillmere::modules::subject {

// The most pseudonyms a module's forget list keeps (the newest).
inline constexpr size_t kMaxForget = 1000;

// The zero identifier has no pseudonym.
extern const quillmere::Error kErrNoAccount;  // "subject: no account"

// The settings rows of a module's key and of its forget list.
std::string SettingKey(std::string_view module);
std::string ForgetKey(std::string_view module);

// The pseudonym of an account under a module's 32-byte key: the first 24 bytes of
// HMAC-SHA256 over "quillmere.subject", a zero byte and the 16 bytes of the identifier, in
// URL-safe Base64 without padding (32 characters).
std::string Pseudonym(std::span<const uint8_t> key, const id::ID& account);

// The pseudonym keys of every module, one per process. Safe for any number of threads.
class Keys final : public modules::Forgets {
 public:
  Keys(std::shared_ptr<modules::Store> store, std::shared_ptr<const secretbox::Box> sealer)
      : store_(std::move(store)), sealer_(std::move(sealer)) {}

  // The account's pseudonym for the module; its key is made on first use. A key that no
  // longer opens (a new secrets key) is an error, never replaced: pseudonyms never change
  // silently.
  Result<std::string> Of(const Context& ctx, std::string_view module, const id::ID& account);
  // Adds the account's pseudonym to the forget list of every module that has a key, in one
  // write. A module key that does not open stops it all, naming the module (whose data must
  // be purged before accounts can be deleted again).
  Status ForgetAccount(const Context& ctx, const id::ID& account);
  // The pseudonyms the module still has to forget (none when the row is missing or unreadable).
  Result<std::vector<std::string>> Pending(const Context& ctx, std::string_view module) override;
  // Removes the pseudonyms the module has confirmed; the row goes when none remain.
  Status Forgotten(const Context& ctx, std::string_view module, const std::vector<std::string>& subjects) override;
  // How many ForgetAccount calls of this process wrote forget lists.
  uint64_t Round() const override { return round_.load(); }

 private:
  Result<std::vector<uint8_t>> Open(std::string_view row_key, std::string_view value) const;

  std::shared_ptr<modules::Store> store_;
  std::shared_ptr<const secretbox::Box> sealer_;
  std::mutex mu_;  // key creation, ForgetAccount and Forgotten
  std::atomic<uint64_t> round_{0};
};

std::shared_ptr<Keys> NewKeys(std::shared_ptr<modules::Store> store, std::shared_ptr<const secretbox::Box> sealer);

}  // namespace quillmere::modules::subject
