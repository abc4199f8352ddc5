/*
 * Exercises the service that links this server with others: who may link, how invitations and
 * links are made, changed and removed, and which addresses are offered, probed or refused. The
 * fixture gives each of its tests a fresh migrated database with four accounts, and Make() builds
 * a service over the store with a fixed clock and a resolver that fails. Tests override options
 * with callbacks that capture locals by reference, so changing a local between calls changes what
 * the service sees next. Several go straight to store_ to prepare state the service would not
 * create itself, or to confirm what was really written. The plain TEST cases check the free
 * address helpers without a database.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>

#include "base/format.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "notify/installkey.h"
#include "platform/outbound/internal.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "keys.h"
#include "testing/test_server.h"

namespace quillmere::federation {
namespace {

using testkeys::KeyOf;
using testkeys::PubOf;

// The single instant used both as the service's clock and as the default creation time of seeded
// links. Time never advances during a test, so expiry times can be compared exactly and nothing
// held for a limited time runs out.
const Time kNow = FromUnixMilli(1'790'000'000'000);


// Puts n in the last of 16 bytes and leaves the rest zero, so Id(2) is the same account wherever
// it is built. The cast keeps the low 8 bits: n must stay within 0 to 255, or two numbers would
// give one id.
id::ID Id(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

// Knows no account at all: empty display name, empty household, no principal. The roles tested
// here therefore come from the principals passed in by each test, not from a lookup through this
// interface.
class NoAccounts final : public Accounts {
 public:
  std::string DisplayName(const Context&, const id::ID&) override { return ""; }
  Result<std::vector<Member>> Household(const Context&) override { return std::vector<Member>{}; }
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID&) override {
    return std::optional<identity::Principal>();
  }
};

// Takes literals that are known to parse; value() is called without a check, so a mistyped address
// is an error in the test itself and not a case to assert on.
net::Addr A(std::string_view s) { return net::Addr::Parse(s).value(); }

class FederationService : public ::testing::Test {
 protected:
  // Arguments for Id(), matched by the rows SetUp inserts. kOther is a second adult, for tests
  // that need someone who is neither the owner nor an administrator.
  static constexpr int kAdmin = 1, kAdult = 2, kChild = 3, kOther = 4;

  // The order matters: the schema must exist before accounts are inserted, and the store is built
  // on the open database. A failed ASSERT here makes GoogleTest skip the test body, so no test
  // runs with half of its accounts.
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    for (auto [n, role] : {std::pair{kAdmin, "admin"}, std::pair{kAdult, "adult"}, std::pair{kChild, "child"},
                           std::pair{kOther, "adult"}})
      ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), Id(n).Bytes(), role));
    store_ = sqlstore::New(*db_);
  }
  // Closes the database before the members are destroyed, and so before the temporary directory
  // that holds its file. The result is dropped on purpose: a failed close does not fail the test.
  void TearDown() override { (void)db_->Close(); }

  // Fills in the defaults first and runs `more` last, so a test's override wins over them. Each
  // call returns a new service over the same store_, so rows written through one are there for the
  // next, while anything a service holds in memory is not shared.
  std::shared_ptr<Service> Make(std::function<void(Options&)> more = nullptr) {
    Options o;
    o.key = KeyOf(9);
    o.accounts = std::make_shared<NoAccounts>();
    o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{};
    };
    o.now = [] { return kNow; };
    o.in_container = [] { return false; };
    // Without an override no host name resolves, which keeps results independent of the DNS of the
    // machine running the tests.
    o.resolve = [](const Context&, const std::string&) -> Result<std::vector<net::Addr>> {
      return Fail(Error::New("no such host"));
    };
    if (more) more(o);
    return Service::New(store_, std::move(o)).value();
  }

  // Builds a principal directly, without signing in. `quick` marks a quick-unlocked session, which
  // the service treats as an adult even when the role says "admin".
  static identity::Principal P(int n, std::string role, bool quick = false) {
    identity::Principal p;
    p.account_id = Id(n);
    p.role = std::move(role);
    p.quick_unlocked = quick;
    return p;
  }
  identity::Principal Admin() { return P(kAdmin, "admin"); }
  identity::Principal Adult() { return P(kAdult, "adult"); }

  // Writes the link straight to the store, past the service's permission checks, which also allows
  // states such as "revoked_by_peer" that only come from the other side. Callers pass a different
  // `key` byte for each link in a test, so the peer keys differ. EXPECT is used because
  // GoogleTest's ASSERT macros need a function returning void.
  Link SeedLink(int owner, uint8_t key, std::string state = "active", Time created = kNow) {
    Link l;
    l.id = id::New();
    l.account_id = Id(owner);
    l.peer_key.fill(key);
    l.peer_link_id = id::New();
    l.peer_name = "Chez les voisins";
    l.state = std::move(state);
    l.created_at = created;
    EXPECT_TRUE(store_->CreateLink(ctx_, l));
    return l;
  }

  // Members are destroyed in reverse order: the store goes first, then the database it was built
  // on, and the directory last. Keep this order when adding fields.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
};

TEST_F(FederationService, WhoMayLink) {
  auto svc = Make();
  // Allowed through the store and not through the service, so that the refusal of the child below
  // can only come from the role, not from a missing permission.
  ASSERT_TRUE(store_->SetAllowed(ctx_, Id(kChild), true, kNow));
  identity::Principal peer = Admin();
  // The role stays "admin"; a non-empty `peer` alone is enough to lose the right to link.
  peer.peer = "lnk_00000000000000000000000000";
  struct Case {
    std::string name;
    identity::Principal p;
    bool want;
  };
  const std::vector<Case> cases = {
      {"full administrator", Admin(), true},
      {"adult not allowed", Adult(), false},
      {"child, even allowed", P(kChild, "child"), false},
      {"quick-unlocked administrator, not allowed", P(kAdmin, "admin", true), false},
      {"an administrator acting for a linked server", peer, false},
  };
  for (const Case& c : cases) EXPECT_EQ(svc->MayLink(ctx_, c.p).value(), c.want) << c.name;

  ASSERT_TRUE(svc->SetAllowed(ctx_, Admin(), Id(kAdult), true));
  // A full administrator needs no entry, as the first case showed. This entry is for the same
  // account when quick-unlocked: counted as an adult, it must be on the list like any other adult.
  ASSERT_TRUE(svc->SetAllowed(ctx_, Admin(), Id(kAdmin), true));
  EXPECT_TRUE(svc->MayLink(ctx_, Adult()).value());
  EXPECT_TRUE(svc->MayLink(ctx_, P(kAdmin, "admin", true)).value());  // counted as an adult
  // Only full administrators manage the allowed accounts.
  EXPECT_TRUE(Is(svc->SetAllowed(ctx_, P(kAdmin, "admin", true), Id(kOther), true).error(), kErrForbidden));
  EXPECT_TRUE(Is(svc->AllowedAccounts(ctx_, Adult()).error(), kErrForbidden));
  // Three entries: the child added through the store, then the adult and the administrator. kOther
  // is absent because the quick-unlocked session was refused before anything was written.
  EXPECT_EQ(svc->AllowedAccounts(ctx_, Admin())->size(), 3u);
}

TEST_F(FederationService, InvitationsCarryTheirCodeOnce) {
  std::vector<std::string> public_addresses = {"https://films.example.org/"};
  auto svc = Make([&](Options& o) {
    o.addresses = [&](const Context&) { return public_addresses; };
    o.interfaces = [] { return std::vector<Interface>{{.name = "wg0", .addrs = {A("10.8.0.2")}}}; };
    o.port = 8097;
  });
  auto made = svc->CreateInvite(ctx_, Admin(), "  pour Léa  ", "http://192.168.1.5:8097", {" 100.101.102.103:8097 "});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->invite.label, "pour Léa");
  EXPECT_EQ(made->invite.expires_at, kNow + hours(24 * 7));
  auto code = ParseCode(made->code);
  ASSERT_TRUE(code);
  // Shows the order of preference: configured address, typed extra, VPN interface address with the
  // service's port, then the origin of the request. The trailing slash of the configured address
  // is gone, so the same address written both ways counts once.
  EXPECT_EQ(code->addresses, (std::vector<std::string>{"https://films.example.org", "http://100.101.102.103:8097",
                                                       "http://10.8.0.2:8097", "http://192.168.1.5:8097"}));
  EXPECT_EQ(code->invite, made->invite.id.Raw());
  // The pin is checked against the SHA-256 of the service's 32-byte public key. std::equal runs
  // over the length of the code's own pin, so it compares the leading bytes of the digest, however
  // many the code carries.
  std::array<uint8_t, 32> pin{}, digest{};
  SHA256(svc->Pub().data(), 32, pin.data());
  EXPECT_TRUE(std::equal(code->pin.begin(), code->pin.end(), pin.begin()));
  // Only the secret's digest is stored.
  SHA256(code->secret.data(), 16, digest.data());
  Link l;
  l.id = id::New();
  l.peer_key.fill(5);
  l.peer_link_id = id::New();
  l.peer_name = "Chez Léa";
  l.created_at = kNow;
  // Plays the part of the store call made when a code is redeemed. It succeeds only because
  // hashing the 16 secret bytes from the code gives the digest saved with the invitation, and
  // because kNow is before the expiry seven days later.
  auto used = store_->UseInvite(ctx_, made->invite.id, digest, l, kNow);
  EXPECT_TRUE(used) << used.error().Message();

  struct Case {
    std::string name;
    std::string label;
    std::vector<std::string> extra;
    std::string want;
  };
  // In "five extras" one entry is blank and four are real, yet it is refused: the limit of 4
  // applies to the list as given, before blanks are dropped.
  const std::vector<Case> cases = {
      {"81 characters", std::string(81, 'x'), {}, "label: at most 80 characters"},
      {"five extras", "", {"10.0.0.1", "10.0.0.2", "", "10.0.0.3", "10.0.0.4"}, "addresses: at most 4"},
      {"ftp", "", {"ftp://x"}, "addresses: ftp://x is not an address such as http://100.101.102.103:8097"},
  };
  for (const Case& c : cases) {
    auto r = svc->CreateInvite(ctx_, Admin(), c.label, "http://192.168.1.5:8097", c.extra);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(ErrorCodeOf(r.error()), "validation_failed") << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The other side of the boundary: 80 characters pass where 81 failed above.
  EXPECT_TRUE(svc->CreateInvite(ctx_, Admin(), std::string(80, 'x'), "http://192.168.1.5:8097", {}));
  EXPECT_TRUE(Is(svc->CreateInvite(ctx_, Adult(), "", "http://192.168.1.5:8097", {}).error(), kErrForbidden));

  // Nothing another server could reach.
  public_addresses.clear();
  // This service is given no configured addresses and no interfaces, and the origin cannot be
  // parsed, so the address list ends up empty. Creation then fails instead of returning a code
  // that nobody could use.
  auto none = Make()->CreateInvite(ctx_, Admin(), "", "not an address", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "this server has no address another server could reach: set its public address (Welcome of friends and "
            "family)");
}

TEST_F(FederationService, InvitationsAreListedAndRevokedByTheirOwners) {
  auto svc = Make();
  // An adult needs this permission before creating an invitation; without it CreateInvite answers
  // forbidden.
  ASSERT_TRUE(svc->SetAllowed(ctx_, Admin(), Id(kAdult), true));
  auto mine = svc->CreateInvite(ctx_, Adult(), "", "http://10.0.0.2:8097", {}).value();
  auto admins = svc->CreateInvite(ctx_, Admin(), "", "http://10.0.0.2:8097", {}).value();
  // The same call gives different lists: an adult gets their own invitations, an administrator
  // gets those of both accounts.
  EXPECT_EQ(svc->Invites(ctx_, Adult())->size(), 1u);
  EXPECT_EQ(svc->Invites(ctx_, Admin())->size(), 2u);
  // Someone else's invitation is reported as not found, not as forbidden, so the answer is the
  // same as for an id that does not exist. Revoking one's own twice ends in that same error.
  EXPECT_TRUE(Is(svc->RevokeInvite(ctx_, Adult(), admins.invite.id).error(), kErrNotFound));
  EXPECT_TRUE(svc->RevokeInvite(ctx_, Adult(), mine.invite.id));
  EXPECT_TRUE(Is(svc->RevokeInvite(ctx_, Adult(), mine.invite.id).error(), kErrNotFound));
  EXPECT_TRUE(svc->RevokeInvite(ctx_, Admin(), admins.invite.id));
}

TEST_F(FederationService, LinkChangesAreCheckedWhole) {
  auto svc = Make();
  Link active = SeedLink(kAdmin, 1), revoked = SeedLink(kAdmin, 2, "revoked_by_peer");
  struct Case {
    std::string name;
    std::optional<std::string> label;
    std::optional<int> streams, mbps;
    std::string want;  // the refusal, empty when accepted
  };
  // An empty optional leaves a field alone, while 0 is a real, accepted value. "streams 21 with a
  // label" is the key case: the label is valid, but it must not be saved when another field of the
  // same change is refused.
  const std::vector<Case> cases = {
      {"streams 0", {}, 0, {}, ""},
      {"streams 20", {}, 20, {}, ""},
      {"streams 21 with a label", "nouveau", 21, {}, "max_streams: between 0 and 20"},
      {"streams -1", {}, -1, {}, "max_streams: between 0 and 20"},
      {"mbps 1000", {}, {}, 1000, ""},
      {"mbps 1001", {}, {}, 1001, "max_mbps: between 0 and 1000"},
      {"mbps -1", {}, {}, -1, "max_mbps: between 0 and 1000"},
      {"label of 81", std::string(81, 'l'), {}, {}, "label: at most 80 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again on each pass because accepted cases change the row. After "streams 20" the stored
    // value is 20, and the refused 21 must leave it at 20, not at the value the link was seeded
    // with.
    Link before = store_->Link(ctx_, active.id).value();
    LinkChange change;
    change.label = c.label;
    change.max_streams = c.streams;
    change.max_mbps = c.mbps;
    auto r = svc->Update(ctx_, Admin(), active.id, change);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
      Link after = store_->Link(ctx_, active.id).value();
      EXPECT_EQ(after.label, before.label);
      EXPECT_EQ(after.max_streams, before.max_streams);
      EXPECT_EQ(after.max_mbps, before.max_mbps);
    }
  }
  EXPECT_EQ(svc->Update(ctx_, Admin(), active.id, {.suspended = true})->state, "suspended");
  EXPECT_EQ(svc->Update(ctx_, Admin(), active.id, {.suspended = false})->state, "active");
  // Both values are refused, even false, which would ask for no suspension. Otherwise lifting a
  // suspension could turn a link the other server has undone back to "active".
  for (bool s : {true, false}) {
    auto r = svc->Update(ctx_, Admin(), revoked.id, {.suspended = s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the other server undid this link: it can only be removed");
  }
  // A revoked link can still be relabelled: the refusal concerns `suspended`, not the whole
  // change. The new label is trimmed and the state stays as it was.
  auto relabelled = svc->Update(ctx_, Admin(), revoked.id, {.label = "  ancien  "});
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(relabelled->label, "ancien");
  EXPECT_EQ(relabelled->state, "revoked_by_peer");
}

TEST_F(FederationService, LinksAreSeenByTheirOwnersAndViewers) {
  auto svc = Make();
  Link admins = SeedLink(kAdmin, 1, "active", kNow);
  // Created one second after the first link, so the two have a definite order; the administrator's
  // list below expects the older one first.
  Link adults = SeedLink(kAdult, 2, "active", kNow + seconds(1));
  ASSERT_TRUE(store_->SetViewers(ctx_, admins.id, {Id(kOther)}));
  // Not allowed: the links it views, if any.
  EXPECT_TRUE(svc->Links(ctx_, Adult())->empty());
  // A viewer finds the link in the list but may not open it with Get, which answers forbidden.
  // Being a viewer does not make the account a linker.
  ASSERT_EQ(svc->Links(ctx_, P(kOther, "adult"))->size(), 1u);
  EXPECT_TRUE(Is(svc->Get(ctx_, P(kOther, "adult"), admins.id).error(), kErrForbidden));
  ASSERT_TRUE(svc->SetAllowed(ctx_, Admin(), Id(kAdult), true));
  auto own = svc->Links(ctx_, Adult());
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(own->at(0).id, adults.id);
  // Another account's link does not exist for a linker.
  EXPECT_TRUE(Is(svc->Get(ctx_, Adult(), admins.id).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc->Delete(ctx_, Adult(), admins.id).error(), kErrNotFound));
  auto all = svc->Links(ctx_, Admin());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).id, admins.id);
  // Administrators can read and delete a link owned by another account. The store is asked
  // afterwards to confirm that the row is gone and not merely hidden by the service.
  EXPECT_TRUE(svc->Get(ctx_, Admin(), adults.id));
  EXPECT_TRUE(svc->Delete(ctx_, Admin(), adults.id));
  EXPECT_TRUE(Is(store_->Link(ctx_, adults.id).error(), kErrNotFound));
}

TEST_F(FederationService, ForgettingAnAccountUndoesItsLinks) {
  auto svc = Make();
  // Three links, so that removing just the first one found would fail the test; the link of kOther
  // shows that the removal stops at the given account.
  for (uint8_t k : {1, 2, 3}) SeedLink(kAdult, k);
  Link kept = SeedLink(kOther, 4);
  ASSERT_TRUE(svc->ForgetAccount(ctx_, Id(kAdult)));
  // std::nullopt asks for the links of all accounts, so a leftover from kAdult would show up here.
  auto left = store_->Links(ctx_, std::nullopt).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, kept.id);
  EXPECT_TRUE(svc->ForgetAccount(ctx_, Id(kAdult)));  // nothing left: no error
}

TEST_F(FederationService, NameAndConfiguredAddresses) {
  std::string name;
  std::vector<std::string> configured;
  auto svc = Make([&](Options& o) {
    // The name is fetched again on each call to Name(), which is why assigning to the local below
    // is enough to change the answer without building another service.
    o.name = [&](const Context&) { return name; };
    o.addresses = [&](const Context&) { return configured; };
  });
  name = std::string(100, 'n');
  // Three rules in turn: 100 characters are cut to 80, a name made only of spaces gives way to the
  // default, and surrounding spaces are removed.
  EXPECT_EQ(svc->Name(ctx_), std::string(80, 'n'));
  name = "   ";
  EXPECT_EQ(svc->Name(ctx_), "Quillmere");
  name = " Chez nous ";
  EXPECT_EQ(svc->Name(ctx_), "Chez nous");
  // Eleven entries become eight: the ftp one is dropped, and the two spellings of a.example become
  // one once the slash is removed. That leaves nine, a to i, and the limit of 8 cuts off i.
  configured = {"https://a.example/", "ftp://bad", "https://a.example", "https://b.example", "https://c.example",
                "https://d.example", "https://e.example", "https://f.example", "https://g.example",
                "https://h.example", "https://i.example"};
  EXPECT_EQ(svc->Addresses(ctx_),
            (std::vector<std::string>{"https://a.example", "https://b.example", "https://c.example",
                                      "https://d.example", "https://e.example", "https://f.example",
                                      "https://g.example", "https://h.example"}));
}

TEST_F(FederationService, OwnAddresses) {
  std::vector<std::string> configured;
  std::vector<Interface> interfaces;
  auto svc = Make([&](Options& o) {
    o.addresses = [&](const Context&) { return configured; };
    o.interfaces = [&] { return interfaces; };
    o.port = 8097;
  });
  struct Case {
    std::string name;
    std::vector<std::string> configured;
    std::vector<Interface> interfaces;
    std::vector<std::string> extra;
    std::string origin;
    std::vector<std::string> want;
  };
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(Sprintf("http://10.0.0.%d:8097", i + 1));
  // A loopback origin is kept only when nothing else is available, since it is of no use to
  // another machine. In "order and repeats" the extra repeats the configured address with a slash
  // and the origin repeats an extra; each appears once, at its first position.
  const std::vector<Case> cases = {
      {"loopback alone", {}, {}, {}, "http://localhost:8097", {"http://localhost:8097"}},
      {"loopback left out beside another", {}, {}, {"http://192.168.1.2:8097"}, "http://localhost:8097",
       {"http://192.168.1.2:8097"}},
      {"order and repeats", {"https://films.example.org"}, {{.name = "tailscale0", .addrs = {A("100.70.1.2")}}},
       {"https://films.example.org/", "http://192.168.1.2:8097"}, "http://192.168.1.2:8097",
       {"https://films.example.org", "http://192.168.1.2:8097", "http://100.70.1.2:8097"}},
      {"the first 8 of 12", std::vector<std::string>(twelve.begin(), twelve.begin() + 8), {},
       std::vector<std::string>(twelve.begin() + 8, twelve.end()), "http://[::1]:8097",
       std::vector<std::string>(twelve.begin(), twelve.begin() + 8)},
      {"nothing usable", {}, {}, {}, "not a url", {}},
  };
  // The service reads these locals through its callbacks, so one service is enough for all the
  // cases.
  for (const Case& c : cases) {
    configured = c.configured;
    interfaces = c.interfaces;
    EXPECT_EQ(svc->OwnAddresses(ctx_, c.origin, c.extra), c.want) << c.name;
  }
}

TEST(FederationAddresses, VPNAddresses) {
  struct Case {
    std::string name;
    std::vector<Interface> interfaces;
    int port;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a VPN interface, whatever its address", {{.name = "wg0", .addrs = {A("192.168.50.2")}}}, 8097,
       {"http://192.168.50.2:8097"}},
      {"a VPN address on any interface", {{.name = "eth0", .addrs = {A("100.70.1.2"), A("192.168.1.3")}}}, 8097,
       {"http://100.70.1.2:8097"}},
      {"IPv4 before IPv6",
       {{.name = "tailscale0", .addrs = {A("fd7a:115c:a1e0::5"), A("100.70.1.3")}},
        {.name = "ZT7", .addrs = {A("10.147.17.4")}}},
       8097,
       {"http://100.70.1.3:8097", "http://10.147.17.4:8097", "http://[fd7a:115c:a1e0::5]:8097"}},
      {"link-local, loopback and multicast never",
       {{.name = "wg0", .addrs = {A("fe80::1"), A("169.254.3.3"), A("127.0.0.1"), A("224.0.0.1")}}}, 8097, {}},
      {"no port", {{.name = "wg0", .addrs = {A("192.168.50.2")}}}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(VPNAddresses(c.interfaces, c.port), c.want) << c.name;
}

TEST(FederationAddresses, ForbiddenIP) {
  struct Case {
    std::string addr;
    bool forbidden, forbidden_with_loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false}, {"::ffff:127.0.0.1", true, false}, {"::1", true, false},
      {"169.254.1.1", true, true}, {"fe80::1", true, true},          {"0.0.0.0", true, true},
      {"::", true, true},          {"224.0.0.251", true, true},      {"ff02::1", true, true},
      {"10.0.0.5", false, false},  {"100.64.0.1", false, false},     {"203.0.113.9", false, false},
      {"2001:db8::1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForbiddenIP(A(c.addr), false), c.forbidden) << c.addr;
    EXPECT_EQ(ForbiddenIP(A(c.addr), true), c.forbidden_with_loopback) << c.addr;
  }
  // DialControl applies the same rule when connecting: a mapped link-local address is refused even
  // with loopback permitted, and a private address passes without it.
  EXPECT_TRUE(Is(DialControl(A("::ffff:169.254.1.1"), 80, true).error(), kErrForbiddenAddress));
  EXPECT_TRUE(DialControl(A("192.168.1.1"), 80, false));
}

TEST_F(FederationService, AddressScope) {
  std::map<std::string, std::vector<net::Addr>> names = {
      {"films.example.org", {A("203.0.113.5")}},
      {"mixed.example.org", {A("192.168.1.4"), A("203.0.113.6")}},
      {"home.example.org", {A("192.168.1.4")}},
      {"box.tail1234.ts.net", {A("100.90.1.1")}},
  };
  auto svc = Make([&](Options& o) {
    o.resolve = [&](const Context&, const std::string& host) -> Result<std::vector<net::Addr>> {
      auto it = names.find(host);
      if (it == names.end()) return Fail(Error::New("no such host"));
      return it->second;
    };
  });
  const std::vector<net::Prefix> extra = {net::Prefix::Parse("203.0.113.0/28").value()};
  struct Case {
    std::string address;
    std::string want, want_with_prefix;
  };
  // One public address is enough to make a name public, as mixed.example.org shows; with the
  // prefix both of its addresses are local. When a name does not resolve, a ts.net host still
  // counts as "vpn" and others fall back to "local", as does text that is not a URL.
  const std::vector<Case> cases = {
      {"http://192.168.1.10:8097", "local", "local"},
      {"http://100.101.102.103:8097", "vpn", "vpn"},
      {"http://[fd7a:115c:a1e0::1]:8097", "vpn", "vpn"},
      {"https://films.example.org", "public", "local"},
      {"https://mixed.example.org", "public", "local"},
      {"https://home.example.org", "local", "local"},
      {"http://box.tail1234.ts.net:8097", "vpn", "vpn"},
      {"http://gone.tail1234.ts.net:8097", "vpn", "vpn"},
      {"http://gone.example.org", "local", "local"},
      {"not a url", "local", "local"},
      {"http://203.0.113.40", "public", "public"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svc->AddressScope(ctx_, c.address, {}), c.want) << c.address;
    EXPECT_EQ(svc->AddressScope(ctx_, c.address, extra), c.want_with_prefix) << c.address;
  }
}

TEST(FederationAddresses, CleanExtraAndHosts) {
  EXPECT_EQ(CleanExtra({" 100.101.102.103:8097 ", "", "https://x.example/"}).value(),
            (std::vector<std::string>{"http://100.101.102.103:8097", "https://x.example"}));
  EXPECT_TRUE(CleanExtra({}).value().empty());
  // The blank fifth entry still counts, so the length is checked before anything is trimmed or
  // parsed.
  auto five = CleanExtra({"a", "b", "c", "d", " "});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "addresses: at most 4");
  auto bad = CleanExtra({"http://user@" + std::string(70, 'h')});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "addresses: http://user@" + std::string(48, 'h') +
                                       " is not an address such as http://100.101.102.103:8097");

  struct Case {
    std::string address, host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"http://LocalHost:8097/x", "localhost", true}, {"https://a.localhost", "a.localhost", true},
      {"http://[::1]:8097", "::1", true},             {"http://127.0.0.2", "127.0.0.2", true},
      {"http://[::ffff:127.0.0.1]", "::ffff:127.0.0.1", true},
      {"http://192.168.1.2:8097", "192.168.1.2", false}, {"films.example.org", "films.example.org", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostOf(c.address), c.host) << c.address;
    EXPECT_EQ(Loopback(c.address), c.loopback) << c.address;
  }
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \xff escape. The result "ab" shows that leading spaces and the invalid byte are removed
  // before the limit of 2 is applied; cutting first would have left nothing useful.
  EXPECT_EQ(Clip("  \xff" "abc\xc3  ", 2, "x"), "ab");
  EXPECT_EQ(Clip("   ", 80, "fallback"), "fallback");
}

// A public address whose name leads to a loopback server answering with this server's
// fingerprint is verified; the report is kept 60 s unless the addresses change.
TEST_F(FederationService, ReachProbesPublicAddressesOnce) {
  // Filled in further down, because the two sides depend on each other: the service needs the
  // server's port and the server must answer with the service's fingerprint. The handler captures
  // it by reference, and it is set before the first probe.
  std::string fingerprint;
  std::atomic<int> probes{0};
  testing::TestServer here([&](const testing::SeenRequest& r) {
    // Counted before the path is checked, so a request to a wrong path would also upset the totals
    // below. The counter is atomic because the handler runs while the test's own thread is waiting
    // for the report.
    ++probes;
    if (r.target != "/api/v1/federation/peer/hello") return testing::Reply{.status = 404};
    return testing::Reply{.body = "{\"fingerprint\":\"" + fingerprint + "\",\"version\":1}"};
  });
  // Gives a well-formed answer with a fingerprint that is not this service's, as a different
  // server at that address would.
  testing::TestServer elsewhere([&](const testing::SeenRequest&) {
    return testing::Reply{.body = "{\"fingerprint\":\"AAAA-AAAA-AAAA-AAAA\",\"version\":1}"};
  });
  const std::string port = std::to_string(here.port()), other_port = std::to_string(elsewhere.port());
  std::vector<std::string> configured = {"http://films.example.net:" + port};
  auto svc = Make([&](Options& o) {
    o.addresses = [&](const Context&) { return configured; };
    o.resolve = [](const Context&, const std::string&) -> Result<std::vector<net::Addr>> {
      return std::vector<net::Addr>{A("203.0.113.5")};
    };
    o.allow_loopback = true;
    o.http = outbound::detail::NewWithHooks(ClientOptions(true),
                                            {"films.example.net:" + port + ":127.0.0.1",
                                             "other.example.net:" + other_port + ":127.0.0.1"},
                                            "");
  });
  fingerprint = svc->Fingerprint();

  Reach r = svc->ReachReport(ctx_, "http://192.168.1.2:8097");
  EXPECT_EQ(r.from, "internet");
  ASSERT_EQ(r.addresses.size(), 2u);
  EXPECT_EQ(r.addresses[0].ToJSON().dump(),
            "{\"address\":\"http://films.example.net:" + port +
                "\",\"scope\":\"public\",\"verified\":true,\"public_set\":true}");
  EXPECT_EQ(r.addresses[1].ToJSON().dump(),
            "{\"address\":\"http://192.168.1.2:8097\",\"scope\":\"local\",\"verified\":false,\"public_set\":false}");
  // One probe for two addresses: the local one is reported as unverified without being contacted.
  // The second report adds none, because the clock stands still and the first report is still
  // valid.
  EXPECT_EQ(probes.load(), 1);
  svc->ReachReport(ctx_, "http://192.168.1.2:8097");
  EXPECT_EQ(probes.load(), 1);

  // Another address: a new report at once; it answers as another server.
  configured = {"http://other.example.net:" + other_port};
  r = svc->ReachReport(ctx_, "http://192.168.1.2:8097");
  // The server was reached but its fingerprint did not match, so the address is public yet not
  // verified. The single request it received shows that the earlier report was not reused.
  EXPECT_EQ(r.from, "internet_unverified");
  EXPECT_FALSE(r.addresses[0].verified);
  EXPECT_EQ(elsewhere.Requests().size(), 1u);

  // Without public addresses the report says local; none is probed.
  configured.clear();
  EXPECT_EQ(svc->ReachReport(ctx_, "http://192.168.1.2:8097").ToJSON().dump(),
            "{\"from\":\"local\",\"addresses\":[{\"address\":\"http://192.168.1.2:8097\",\"scope\":\"local\","
            "\"verified\":false,\"public_set\":false}],\"in_container\":false}");
}

TEST_F(FederationService, TheDialGuardRefusesBeforeAnyByte) {
  testing::TestServer here([](const testing::SeenRequest&) { return testing::Reply{}; });
  auto svc = Make();  // loopback not allowed
  outbound::Request req;
  req.url = here.URL("/api/v1/federation/peer/hello");
  // The request must fail with the guard's own error, not with a general connection failure. Zero
  // connections on the server then prove that the refusal came before the socket was connected,
  // not after a reply.
  auto resp = svc->HTTP().Do(ctx_, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kErrForbiddenAddress)) << resp.error().Message();
  EXPECT_EQ(here.Connections(), 0);
}

}  // namespace
}  // namespace quillmere::federation
