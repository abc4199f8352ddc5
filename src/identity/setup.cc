// First setup: the first administrator, from the home network, with the setup code.
#include <openssl/crypto.h>

#include "base/random.h"
#include "identity/service.h"

namespace quillmere::identity {

namespace {
constexpr std::string_view kSetupAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
}  // namespace

// Draws groups * 4 symbols and puts a dash before every group but the first: NewGroupedCode(2)
// gives 8 symbols in 9 characters.
std::string NewGroupedCode(int groups) {
  std::string out;
  for (int i = 0; i < groups * 4; ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    // Uniform below 30: bytes of 240 and above are drawn again.
    uint8_t b = 0;
    // The alphabet has 30 symbols and 240 is 8 * 30, so each symbol answers to 8 byte values.
    // Without the redraw, the 16 bytes from 240 to 255 would favour the first 16 symbols.
    do {
      MustRandomBytes(std::span(&b, 1), "identity: the random source failed: ");
    } while (b >= 240);
    out.push_back(kSetupAlphabet[b % kSetupAlphabet.size()]);
  }
  return out;
}

std::string NewSetupToken() { return NewGroupedCode(2); }

Result<bool> Service::SetupRequired(const Context& ctx) {
  int64_t n = TRY(store_->CountAccounts(ctx));
  return n == 0;
}

Result<SessionGrant> Service::Setup(const Context& ctx, NewAccount account, DeviceInfo device,
                                    std::string_view device_secret, const RequestMeta& meta) {
  if (meta.network != kNetworkLocal) {
    return Fail(NewError("remote_access_denied",
                         "the first administrator must be created from the home network (or with `quillmere admin "
                         "create`, planned)"));
  }
  {
    if (TRY(store_->CountAccounts(ctx)) > 0) return Fail(kErrSetupDone);
    const std::vector<std::string> keys = {IPKey(meta.client_ip)};
    detail::OnExit release(TRY(BeginAttempt(keys)));
    // A service without a code refuses setup: an empty code never matches.
    std::string given = NormalizeSetupToken(account.setup_token);
    // CRYPTO_memcmp reads given.size() bytes of both texts, so the lengths must be compared first.
    // Its running time does not tell where the first difference lies.
    bool match = !setup_token_.empty() && given.size() == setup_token_.size() &&
                 CRYPTO_memcmp(given.data(), setup_token_.data(), given.size()) == 0;
    if (!match) {
      CountFailure(ctx, "setup", keys);
      return Fail(kErrSetupTokenInvalid);
    }
  }
  if (account.locale.empty()) account.locale = TRY(DefaultLocale(ctx));
  std::string server_name;
  if (!account.server_name.empty()) server_name = TRY(CleanServerName(account.server_name));
  Account a = TRY(ValidateNewAccount(device, account));
  // Hashed before the transaction opens, so that a slow hash does not hold it.
  std::string hash = TRY(hasher_->Hash(ctx, account.password));
  a.role = std::string(kRoleAdmin);

  SessionGrant grant;
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    if (TRY(tx.CountAccounts(ctx)) > 0) return Fail(kErrSetupDone);  // two setups racing: the second loses
    Time now = Clock();
    TRY(tx.CreateAccount(ctx, a, hash, now));
    Policy policy = DefaultPolicy(kRoleAdmin);
    TRY(tx.PutPolicy(ctx, a.id, policy, now));
    // The SQL store's OwnerAccount looks for this action to find the first administrator: a rename
    // has to be made in both places.
    TRY(tx.Audit(ctx, AuditEvent{.at = now, .actor = a.id, .action = "server.setup", .target_type = "account",
                                 .target_id = a.id}));
    if (!server_name.empty()) TRY(tx.PutServerName(ctx, server_name, a.id, now));
    // CreateAccount takes the account as const and stores now itself; these lines give OpenSession
    // the same times.
    a.created_at = now;
    a.password_changed_at = now;
    a.state = std::string(kStateActive);
    grant = TRY(OpenSession(ctx, tx, device_secret, true, a, policy, device, meta, now));
    return Ok();
  }));
  // Reached only once the transaction has succeeded, since TRY returns on failure.
  if (on_setup_) on_setup_(ctx);
  return grant;
}

}  // namespace quillmere::identity
