/*
 * Derives an account's pseudonym for a module with a keyed hash, and stores the sealed keys and
 * the lists of pseudonyms to forget as settings rows. Of opens a module's key row, or makes and
 * stores a new key, before hashing the account. ForgetAccount goes through the stored key rows,
 * recomputes the account's pseudonym under each and adds it to that module's list; Pending reads
 * such a list and Forgotten takes confirmed entries out. The methods that read a row and then
 * write it hold mu_ throughout, so calls on one Keys object cannot overwrite each other's changes.
 */
#include "modules/subject/subject.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::modules::subject {

const quillmere::Error kErrNoAccount = quillmere::Error::Fixed("subject: no account");

namespace {

constexpr std::string_view kPrefix = "module.";
constexpr std::string_view kKeySuffix = "._subject";
constexpr std::string_view kDomain = "quillmere.subject";

// Seal and Open must get the same text for a row: a key sealed under one row name does not open
// under another, and changing this prefix would make the stored keys unreadable.
std::string AdditionalData(std::string_view row_key) { return "subject.key:" + std::string(row_key); }

// A forget list as stored; a missing or unreadable row is an empty list.
std::vector<std::string> DecodeList(const std::map<std::string, std::string>& rows, const std::string& key) {
  auto it = rows.find(key);
  if (it == rows.end()) return {};
  // With exceptions off, bad JSON gives a discarded value, which is not an array and so ends as an
  // empty list.
  nlohmann::json j = nlohmann::json::parse(it->second, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    // One element that is not a string discards the entries gathered before it too.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> EncodeList(const std::vector<std::string>& list) {
  // An empty list becomes nullopt, which makes Put remove the row instead of storing "[]".
  if (list.empty()) return std::nullopt;
  return nlohmann::json(list).dump();
}

}  // namespace

std::string SettingKey(std::string_view module) { return std::string(kPrefix) + std::string(module) + std::string(kKeySuffix); }

std::string ForgetKey(std::string_view module) { return std::string(kPrefix) + std::string(module) + "._forget"; }

std::string Pseudonym(std::span<const uint8_t> key, const id::ID& account) {
  // Pseudonyms already handed out depend on this exact byte layout; a change here would give every
  // account a new one.
  std::vector<uint8_t> msg(kDomain.begin(), kDomain.end());
  msg.push_back(0);
  std::vector<uint8_t> idb = account.Bytes();
  msg.insert(msg.end(), idb.begin(), idb.end());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), digest, &len) == nullptr ||
      len < 24) {
    // HMAC-SHA256 over a few bytes fails only when the library is broken.
    std::fprintf(stderr, "fatal error: subject: HMAC-SHA256 unavailable\n");
    std::abort();
  }
  // 24 is a multiple of 3, so the text is 24 / 3 * 4 = 32 characters and needs no padding.
  return EncodeBase64URL(std::span<const uint8_t>(digest, 24));
}

// Undoes the layers in the reverse order of Of: JSON text, then Base64, then the seal bound to the
// row name.
Result<std::vector<uint8_t>> Keys::Open(std::string_view row_key, std::string_view value) const {
  nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_string()) return Fail(Errorf("subject: the key row %s is not a text", row_key));
  std::vector<uint8_t> sealed = TRY_WRAP(DecodeBase64(j.get<std::string>()), "subject: the key row: %w");
  return sealer_->Open(sealed, secretbox::AsBytes(AdditionalData(row_key)));
}

Result<std::string> Keys::Of(const Context& ctx, std::string_view module, const id::ID& account) {
  if (account.IsZero()) return Fail(kErrNoAccount);
  std::vector<uint8_t> key;
  {
    // The lock covers both the lookup and the write. Otherwise two first calls could each make a
    // key, and one would return a pseudonym under a key that the other has overwritten.
    std::lock_guard lock(mu_);
    const std::string row = SettingKey(module);
    std::map<std::string, std::string> rows = TRY(store_->Settings(ctx, row));
    if (auto it = rows.find(row); it != rows.end()) {
      key = TRY(Open(row, it->second));
    } else {
      key.resize(32);
      TRY_WRAP(RandomBytes(key), "subject: a new key: %w");
      secretbox::Bytes sealed = TRY(sealer_->Seal(key, secretbox::AsBytes(AdditionalData(row))));
      // The key is stored before a pseudonym is returned; if the write fails, the caller gets the
      // error and no pseudonym.
      TRY(store_->Put(ctx, {{row, nlohmann::json(EncodeBase64(sealed)).dump()}}, std::nullopt, Now()));
    }
  }
  return Pseudonym(key, account);
}

Status Keys::ForgetAccount(const Context& ctx, const id::ID& account) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> rows = TRY(store_->Settings(ctx, kPrefix));
  std::map<std::string, std::optional<std::string>> writes;
  for (const auto& [row, value] : rows) {
    // The length test protects the subtraction below: "module._subject" has 15 characters and ends
    // with the suffix, but shares its dot with the prefix, and 15 - 7 - 9 would wrap around.
    if (!row.ends_with(kKeySuffix) || row.size() <= kPrefix.size() + kKeySuffix.size()) continue;
    std::string module = row.substr(kPrefix.size(), row.size() - kPrefix.size() - kKeySuffix.size());
    Result<std::vector<uint8_t>> key = Open(row, value);
    if (!key) {
      // Nothing has been written at this point, since the changed lists wait in writes for a
      // single Put.
      return Fail(Errorf("subject: the pseudonym key of module %s cannot be opened; purge that module's data: %w",
                         module, key.error()));
    }
    const std::string forget = ForgetKey(module);
    std::vector<std::string> list = DecodeList(rows, forget);
    std::string pseudonym = Pseudonym(*key, account);
    // A repeated call for the same account leaves one entry in the list.
    if (std::find(list.begin(), list.end(), pseudonym) == list.end()) list.push_back(pseudonym);
    // Entries are appended, so the oldest stand in front: 1001 entries lose the first one.
    if (list.size() > kMaxForget) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(kMaxForget));
    writes[forget] = EncodeList(list);
  }
  if (writes.empty()) return Ok();
  TRY(store_->Put(ctx, writes, std::nullopt, Now()));
  round_.fetch_add(1);
  return Ok();
}

Result<std::vector<std::string>> Keys::Pending(const Context& ctx, std::string_view module) {
  const std::string row = ForgetKey(module);
  std::map<std::string, std::string> rows = TRY(store_->Settings(ctx, row));
  return DecodeList(rows, row);
}

Status Keys::Forgotten(const Context& ctx, std::string_view module, const std::vector<std::string>& subjects) {
  // The list is read again under the lock, so a pseudonym added after the module called Pending
  // stays unless it is among the confirmed ones.
  std::lock_guard lock(mu_);
  const std::string row = ForgetKey(module);
  std::map<std::string, std::string> rows = TRY(store_->Settings(ctx, row));
  std::vector<std::string> list = DecodeList(rows, row);
  std::erase_if(list, [&](const std::string& s) { return std::find(subjects.begin(), subjects.end(), s) != subjects.end(); });
  return store_->Put(ctx, {{row, EncodeList(list)}}, std::nullopt, Now());
}

std::shared_ptr<Keys> NewKeys(std::shared_ptr<modules::Store> store, std::shared_ptr<const secretbox::Box> sealer) {
  return std::make_shared<Keys>(std::move(store), std::move(sealer));
}

}  // namespace quillmere::modules::subject
