// What the composition root hands the federation: the installation key, the accounts, the
// libraries each account sees and shares, the server's name and public address, the
// machine's interfaces, the audit log and the scans of copied titles.
#include <algorithm>

#include "app/internal.h"
#include "app/jobs.h"
#include "app/metadata.h"
#include "base/netaddr.h"
#include "base/path.h"
#include "sqlitedb/sqlitedb.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "library/library.h"
#include "transport/quic/quic.h"
#include "welcome/welcome.h"

namespace quillmere::app {

namespace {

// The federation's view of the accounts: a disabled or absent account has no principal
// and is not part of the household.
class FedAccounts final : public federation::Accounts {
 public:
  explicit FedAccounts(std::shared_ptr<identity::Store> store) : store_(std::move(store)) {}

  // Every failed lookup, a missing account or a store error alike, comes back as an empty name, so
  // a caller cannot tell them apart here. Unlike Household and Principal, this does not look at
  // the account's state.
  std::string DisplayName(const Context& ctx, const id::ID& account) override {
    Result<identity::Account> a = store_->GetAccount(ctx, account);
    return a ? a->display_name : "";
  }

  Result<std::vector<federation::Member>> Household(const Context& ctx) override {
    std::vector<identity::Account> all = TRY(store_->ListAccounts(ctx));
    std::vector<federation::Member> out;
    for (const identity::Account& a : all) {
      if (a.state == identity::kStateDisabled) continue;
      out.push_back({.id = a.id, .display_name = a.display_name, .role = a.role});
    }
    return out;
  }

  Result<std::optional<identity::Principal>> Principal(const Context& ctx, const id::ID& account) override {
    Result<identity::Account> a = store_->GetAccount(ctx, account);
    // Only not_found turns into an empty optional. Any other store failure is passed on as an
    // error, so a database problem is not mistaken for an account that is gone.
    if (!a && identity::IsCode(a.error(), "not_found")) return std::optional<identity::Principal>();
    if (!a) return Fail(a.error());
    if (a->state == identity::kStateDisabled) return std::optional<identity::Principal>();
    identity::Principal p;
    p.account_id = a->id;
    p.role = a->role;
    p.display_name = a->display_name;
    // A policy that cannot be read fails the whole call, so no principal leaves here with a
    // default policy in place of the stored one.
    p.policy = TRY(store_->GetPolicy(ctx, account));
    return std::optional<identity::Principal>(std::move(p));
  }

 private:
  std::shared_ptr<identity::Store> store_;
};

}  // namespace

int ListenPort(std::string_view addr) {
  Result<net::HostPort> hp = net::SplitHostPort(addr);
  // An address that does not split, or that has an empty port, gives 0, and so does a named port
  // at its first letter. For ":8080" the loop below builds 8, 80, 808 and then 8080.
  if (!hp || hp->port.empty()) return 0;
  int port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

nlohmann::json WithActor(const nlohmann::json& details, const identity::Principal& p) {
  // Works on a copy. Details that are not an object are replaced by an empty one, because a string
  // key cannot be set on an array or a plain value. An "account" already in the details is
  // overwritten by the acting account.
  nlohmann::json out = details.is_object() ? details : nlohmann::json::object();
  out["account"] = id::Encode("acc", p.account_id);
  return out;
}

// The db, identity and identity_store inputs must be set, since they are used without a null
// check. The welcome, library and jobs inputs are optional, and each is tested before its hooks
// are installed.
Result<std::shared_ptr<federation::Service>> NewFederation(const FederationInputs& in) {
  federation::Options o;
  notify::InstallKey key = in.key;
  o.key = key.bytes;
  // The stored name is read on each call, so a renamed server shows its new name without
  // rebuilding the service. The machine name is read once, when this hook is made.
  o.name = [identity = in.identity, machine = MachineName()](const Context& ctx) {
    return ServerName([&]() -> Result<std::string> { return identity->ServerName(ctx); }, machine);
  };
  if (in.welcome) {
    o.addresses = [welcome = in.welcome](const Context&) {
      auto [info, on] = welcome->Current();
      std::vector<std::string> out;
      // The list holds at most one address, and is empty while the welcome service is off or has
      // no public URL.
      if (on && !info.public_url.empty()) out.push_back(info.public_url);
      return out;
    };
  }
  o.accounts = std::make_shared<FedAccounts>(in.identity_store);
  if (in.library) {
    o.visible = [lib = in.library](const Context& c, const identity::Principal& p) { return lib->VisibleIDs(c, p); };
    // An account's private library is never offered to another server.
    o.shareable = [lib = in.library](const Context& c, const identity::Principal& p) -> Result<std::vector<id::ID>> {
      std::vector<id::ID> ids = TRY(lib->VisibleIDs(c, p));
      Result<library::Service::Private> own = lib->PrivateOf(c, p.account_id);
      // Failing here matters: returning ids without knowing the private library could leave it in
      // the list. With ids A, B and P, where P is the account's own, the result is A and B.
      if (!own) return Fail(own.error());
      if (own->found) std::erase(ids, own->library.id);
      return ids;
    };
    // A full administrator may copy into any library it sees; another account where it may
    // download and the library takes downloads.
    o.destination = [lib = in.library](const Context& c, const identity::Principal& p,
                                       const id::ID& library) -> Result<federation::Destination> {
      Result<library::Library> l = lib->Get(c, p, library);
      // A library the account cannot get is answered with a default Destination, not an error.
      // Only the successful return further down sets allowed.
      if (!l && library::IsCode(l.error(), "not_found")) return federation::Destination{};
      if (!l) return Fail(l.error());
      if (!p.IsAdmin() && !(p.policy.downloads_allowed && l->accepts_downloads)) return federation::Destination{};
      std::vector<library::Library> all = TRY(lib->All(c));
      for (const library::Library& one : all) {
        // The copy's root is that of the library's first source: with sources /a and /b it is /a.
        // A library without sources falls through to the default Destination.
        if (one.id != library || one.sources.empty()) continue;
        return federation::Destination{.root = one.sources.front().root, .kind = one.kind, .allowed = true};
      }
      return federation::Destination{};
    };
    if (in.jobs) {
      o.scan = [lib = in.library, request = ScanRequester(in.jobs)](const Context& c, const id::ID& library,
                                                                    const std::string& folder) -> Status {
        std::vector<library::Library> all = TRY(lib->All(c));
        for (const library::Library& l : all) {
          if (l.id != library) continue;
          for (const library::Source& s : l.sources) {
            Result<std::string> rel = path::Rel(s.root, folder);
            // Skips sources that do not contain the folder. Under root /media/films,
            // /media/films/New gives "New" and matches, while /media/music gives "../music" and
            // does not. Testing ".." and "../" separately keeps a child folder named "..extras"
            // inside the root.
            if (!rel || *rel == ".." || rel->starts_with("../")) continue;
            // The first source that contains the folder gets the request and ends the search; a
            // failed request is returned to the caller.
            TRY(request(c, s.id, l.id, s.root, false, false));
            return Ok();
          }
        }
        return Fail(library::kErrNotFound);
      };
    }
  } else {
    // Without a library service, visible answers with an empty list, while shareable, destination
    // and scan keep whatever Options gives them by default.
    o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{};
    };
  }
  o.interfaces = federation::SystemInterfaces;
  o.port = ListenPort(in.cfg.http_addr);
  o.local_networks = in.cfg.local_networks;
  o.allow_loopback = in.cfg.federation_loopback;
  o.logger = in.log.With(logging::String("component", "federation"));
  o.go = in.go;
  // Punched connections go over QUIC on the meeting point's socket.
  o.punch = quic::NewTransport();
  o.audit = [identity = in.identity, log = in.log](const Context& ctx, const identity::Principal& p,
                                                   std::string_view action, const nlohmann::json& details) {
    // A failure to record is logged and goes no further, so the federation action itself does not
    // fail because of its audit entry.
    Status st = identity->RecordSystemAction(ctx, action, "federation_link", WithActor(details, p));
    if (!st) log.Warn(ctx, "federation: not audited", logging::String("action", std::string(action)),
                      logging::Err(st.error()));
  };
  return federation::Service::New(federation::sqlstore::New(*in.db), std::move(o));
}

}  // namespace quillmere::app
