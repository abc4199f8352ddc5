#include "base/strings.h"
#include "debrid/debrid.h"
#include "downloads/downloads.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::downloads {

const Error kErrAdminsOnly = NewCodedError("downloads.Error", "forbidden", 403, "administrators only");

namespace {

// Sealing and opening must use the same associated data, so changing one of these strings would
// make the tokens already stored impossible to open.
std::vector<uint8_t> TokenAD() { return secretbox::AD("debrid_accounts", "token_sealed", kProvider); }

// Answers "not installed" while no debrid module is attached.
class NotInstalled final : public debrid::Provider {
 public:
  Result<std::pair<std::string, debrid::Account>> Connect(const Context&, std::string_view,
                                                          std::string_view) const override {
    return Fail(Missing());
  }
  Result<std::string> Unlock(const Context&, std::string_view, std::string_view) const override {
    return Fail(Missing());
  }
  Result<std::pair<std::string, debrid::Torrent>> SubmitMagnet(const Context&, std::string_view,
                                                                std::string_view) const override {
    return Fail(Missing());
  }
  Result<debrid::Torrent> Torrent(const Context&, std::string_view, std::string_view) const override {
    return Fail(Missing());
  }

 private:
  // Carries the "unavailable" code, which Connect answers as a 502 with this text.
  static Error Missing() { return debrid::MakeError(debrid::kUnavailable, std::string(kNotInstalled)); }
};

}  // namespace

// An account counts as connected only if its token could be opened, so a row with a name but an
// unreadable token shows as not connected.
AccountView ViewOf(const Account& a) {
  return AccountView{.connected = !a.token.empty(),
                     .account = a.name,
                     .premium_until = a.premium_until,
                     .route_torrents = a.route_torrents,
                     .route_hosters = a.route_hosters,
                     .err_code = a.err_code,
                     .err_msg = a.err_msg};
}

nlohmann::ordered_json AccountView::ToJSON() const {
  nlohmann::ordered_json j;
  j["provider"] = kProvider;
  j["connected"] = connected;
  j["account"] = account.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(account);
  j["premium_until"] = premium_until ? nlohmann::ordered_json(FormatRFC3339(*premium_until)) : nullptr;
  j["route_torrents"] = route_torrents;
  j["route_hosters"] = route_hosters;
  // The code alone decides: without one, last_error is null even if a message is present.
  if (err_code.empty()) {
    j["last_error"] = nullptr;
  } else {
    j["last_error"] = {{"code", err_code}, {"message", err_msg}};
  }
  return j;
}

Result<Account> Service::AccountOf(const Context& ctx) {
  Result<std::pair<Account, std::vector<uint8_t>>> got = o_.store->GetAccount(ctx, kProvider);
  if (!got) {
    // No row is no failure: the answer is an account with just the provider set, no token, and
    // both routes on by default.
    if (Is(got.error(), kErrRowNotFound)) return Account{.provider = std::string(kProvider)};
    return Fail(got.error());
  }
  Account a = std::move(got->first);
  // Without a box, or when the sealed bytes do not open, the token stays empty and the rest of the
  // account is still returned.
  if (!got->second.empty() && o_.box) {
    if (Result<std::vector<uint8_t>> open = o_.box->Open(got->second, TokenAD()); open)
      a.token.assign(open->begin(), open->end());
  }
  return a;
}

Result<AccountView> Service::DebridAccount(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  return ViewOf(TRY(AccountOf(ctx)));
}

Result<AccountView> Service::Connect(const Context& ctx, const identity::Principal& p, std::string_view login,
                                     std::string_view password) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  std::string_view user = strings::TrimSpace(login);
  // The login is trimmed before it is measured, but the password is passed on exactly as typed,
  // since spaces may belong to it.
  if (user.empty() || user.size() > 200 || password.empty() || password.size() > 512)
    return Fail(Invalid("login and password are required"));
  Result<std::pair<std::string, debrid::Account>> linked = Debrid()->Connect(ctx, user, password);
  if (!linked) {
    std::string code = debrid::CodeOf(linked.error());
    // An error without a debrid code, such as a cancelled request, goes up as it is. With a code,
    // an unavailable service gives 502 and anything else, such as wrong credentials, gives 422.
    if (code.empty()) return Fail(linked.error());
    return Fail(NewCodedError("downloads.Error", code, code == debrid::kUnavailable ? 502 : 422,
                              linked.error().Message()));
  }
  // A failed read counts as no earlier account, so the link still goes through with the default
  // routes.
  Account before = AccountOf(ctx).value_or(Account{});
  // Built afresh instead of edited, so the error recorded for the previous link disappears.
  Account a{.provider = std::string(kProvider),
            .name = linked->second.name,
            .token = linked->first,
            .premium_until = linked->second.premium_until};
  // A relinked account keeps the administrator's route switches.
  if (!before.name.empty()) {
    a.route_torrents = before.route_torrents;
    a.route_hosters = before.route_hosters;
  }
  if (!o_.box) return Fail(Error::New("downloads: no secrets box to seal the token"));
  std::vector<uint8_t> sealed =
      TRY(o_.box->Seal(std::span(reinterpret_cast<const uint8_t*>(a.token.data()), a.token.size()), TokenAD()));
  // The new token replaces the stored one only here, after the service accepted the login and the
  // sealing worked; a failure before this leaves the old row untouched.
  TRY(o_.store->PutAccount(ctx, a, sealed, now_()));
  if (o_.account_changed) o_.account_changed(ctx);
  return ViewOf(a);
}

// A switch that is not given keeps its value. The sealed token is written back as read, without
// being opened, so this also works when the token cannot be opened.
Result<AccountView> Service::SetRoutes(const Context& ctx, const identity::Principal& p, std::optional<bool> torrents,
                                       std::optional<bool> hosters) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  Result<std::pair<Account, std::vector<uint8_t>>> got = o_.store->GetAccount(ctx, kProvider);
  if (!got) {
    if (Is(got.error(), kErrRowNotFound)) return Fail(kErrDebridNotLinked);
    return Fail(got.error());
  }
  if (torrents) got->first.route_torrents = *torrents;
  if (hosters) got->first.route_hosters = *hosters;
  TRY(o_.store->PutAccount(ctx, got->first, got->second, now_()));
  // Read again through AccountOf because the row fetched above has no opened token, and its view
  // would say "not connected".
  return ViewOf(TRY(AccountOf(ctx)));
}

Status Service::Unlink(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  TRY(o_.store->DeleteAccount(ctx, kProvider));
  if (o_.account_changed) o_.account_changed(ctx);
  return Ok();
}

// Unlike Unlink, asks for no principal and does not call account_changed.
Status Service::ForgetDebrid(const Context& ctx) { return o_.store->DeleteAccount(ctx, kProvider); }

void Service::AccountFailed(const Context& ctx, const Error& err) {
  std::string code = debrid::CodeOf(err);
  // Only these three codes speak of the account itself; any other failure leaves the row as it is.
  if (code != debrid::kTokenExpired && code != debrid::kNotPremium && code != debrid::kBadCredentials) return;
  Result<std::pair<Account, std::vector<uint8_t>>> got = o_.store->GetAccount(ctx, kProvider);
  // Recording is a best effort: with no row, or one that cannot be read, there is nothing to mark
  // and the caller is not told.
  if (!got) return;
  got->first.err_code = code;
  got->first.err_msg = err.Message();
  // An expired token is dropped: the account shows as not connected until relinked.
  if (code == debrid::kTokenExpired) got->second.clear();
  if (Status s = o_.store->PutAccount(ctx, got->first, got->second, now_()); !s) {
    log_.Warn(ctx, "debrid account", logging::Err(s.error()));
    return;
  }
  if (o_.account_changed) o_.account_changed(ctx);
}

void Service::AttachDebrid(const void* owner, std::shared_ptr<const debrid::Provider> provider, bool enabled) {
  std::unique_lock lock(mu_);
  provider_ = std::move(provider);
  owner_ = owner;
  debrid_on_ = enabled;
  // The host list came from the previous provider, so it is emptied and its time reset. The
  // generation number changes with each attach, so a number noted earlier no longer matches.
  hosters_.clear();
  hosters_at_ = Time{};
  ++provider_gen_;
}

void Service::DetachDebrid(const void* owner) {
  std::unique_lock lock(mu_);
  // A binding that has been replaced has another owner, and its late detach changes nothing.
  if (owner_ != owner) return;
  provider_.reset();
  owner_ = nullptr;
  debrid_on_ = false;
}

// Never null, so callers need no test. The pointer given out keeps the provider alive even if it
// is detached during a call.
std::shared_ptr<const debrid::Provider> Service::Debrid() const {
  static const auto fallback = std::make_shared<const NotInstalled>();
  std::shared_lock lock(mu_);
  if (provider_) return provider_;
  return fallback;
}

// Needs the downloads module on, a provider attached and that provider enabled; one attached while
// disabled is still returned by Debrid().
bool Service::IsDebridOn() const {
  std::shared_lock lock(mu_);
  return enabled_ && provider_ && debrid_on_;
}

}  // namespace quillmere::downloads
