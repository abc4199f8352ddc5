// Linking by invitation between two services, each with its own database, the inviting
// one serving its peer API on loopback; and handshakes written by hand.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <thread>

#include "base/base64.h"
#include "federation/code.h"
#include "federation/peer.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "keys.h"
#include "side.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"
#include "transport/httpserver/server.h"

namespace quillmere::federation {
namespace {

using testkeys::KeyOf;
using testkeys::PubOf;
using testkeys::Side;

class Linking : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  Side alice_{tmp_, "Alice", 1, "Alice"};
  Side bruno_{tmp_, "Bruno", 3, "Bruno"};
  Context ctx_;
};

TEST_F(Linking, ByInvitationCode) {
  alice_.Serve();
  std::string code = alice_.Code();
  Result<Link> made = bruno_.svc->Accept(ctx_, bruno_.admin, code, "  Les voisins  ", "http://127.0.0.1:9");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->peer_key, alice_.svc->Pub());
  EXPECT_EQ(made->peer_name, "Chez Alice");
  EXPECT_EQ(made->peer_account, "Alice");
  EXPECT_EQ(made->label, "Les voisins");
  EXPECT_EQ(made->state, "active");
  EXPECT_EQ(made->max_streams, 2);
  EXPECT_TRUE(made->transcode);
  ASSERT_EQ(bruno_.Links().size(), 1u);

  // The other side holds the link pinned to this server's key, its invitation used.
  std::vector<Link> there = alice_.Links();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].peer_key, bruno_.svc->Pub());
  EXPECT_EQ(there[0].peer_link_id, made->id);
  EXPECT_EQ(made->peer_link_id, there[0].id);
  EXPECT_EQ(there[0].peer_account, "Bruno");
  EXPECT_EQ(there[0].peer_name, "Chez Bruno");
  EXPECT_EQ(there[0].account_id, alice_.admin.account_id);
  // Both servers run on this machine: the loopback address handed over is kept.
  EXPECT_EQ(there[0].addresses, std::vector<std::string>{"http://127.0.0.1:9"});
  std::vector<Invite> invites = alice_.svc->Invites(ctx_, alice_.admin).value();
  ASSERT_TRUE(invites[0].used_at.has_value());
  EXPECT_EQ(invites[0].link_id, there[0].id);
  EXPECT_EQ(alice_.Audited(), (std::vector<std::string>{"federation.invite_created", "federation.link_created"}));
  EXPECT_EQ(bruno_.Audited(), std::vector<std::string>{"federation.link_accepted"});

  // The same code again is refused over there, and nothing is linked anywhere.
  EXPECT_TRUE(Is(bruno_.svc->Accept(ctx_, bruno_.admin, code, "", "").error(), kErrInviteUnusable));
  EXPECT_EQ(bruno_.Links().size(), 1u);
  EXPECT_EQ(alice_.Links().size(), 1u);

  // A code inside a sentence.
  Result<Link> again =
      bruno_.svc->Accept(ctx_, bruno_.admin, "Voici le code : " + alice_.Code() + " à bientôt !", "", "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(bruno_.Links().size(), 2u);
}

TEST_F(Linking, CodesThatCannotLink) {
  alice_.Serve();
  bruno_.Serve();
  EXPECT_TRUE(Is(bruno_.svc->Accept(ctx_, bruno_.admin, bruno_.Code(), "", "").error(), kErrOwnInvitation));
  Result<Link> hello = bruno_.svc->Accept(ctx_, bruno_.admin, "hello", "", "");
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().Message(), "This is not an invitation code of Quillmere");
  EXPECT_EQ(bruno_.svc->Accept(ctx_, bruno_.admin, alice_.Code(), std::string(81, 'x'), "").error().Message(),
            "label: at most 80 characters");

  // Nothing answers on the only, local, address.
  Code closed = ParseCode(alice_.Code()).value();
  closed.addresses = {"http://127.0.0.1:" + std::to_string(testing::FreePort())};
  EXPECT_TRUE(Is(bruno_.svc->Accept(ctx_, bruno_.admin, closed.Encode(), "", "").error(), kErrPeerLocalOnly));

  // The right server, but the code pins another key: its answer is not trusted.
  Code other_pin = ParseCode(alice_.Code()).value();
  std::array<uint8_t, 32> digest{};
  PublicKey other = PubOf(KeyOf(9));
  SHA256(other.data(), other.size(), digest.data());
  std::copy_n(digest.begin(), other_pin.pin.size(), other_pin.pin.begin());
  EXPECT_TRUE(Is(bruno_.svc->Accept(ctx_, bruno_.admin, other_pin.Encode(), "", "").error(), kErrPeerRefused));
  EXPECT_TRUE(bruno_.Links().empty());
}

// Handshakes written by hand, served in process.
class Handshakes : public Linking {
 protected:
  void SetUp() override { alice_.url = "http://127.0.0.1:1"; }
  struct Sent {
    int status = 0;
    std::string code;
    std::string link;  // the link made over there
  };
  // A handshake for a fresh invitation of Alice's, signed by key 3; change may alter it.
  Sent Send(std::function<void(nlohmann::ordered_json& hs, std::string& header_link)> change,
            std::string remote = "203.0.113.9:5000") {
    Code c = ParseCode(alice_.Code()).value();
    std::string invite = id::Encode("lin", id::ID(c.invite));
    nlohmann::ordered_json hs = {{"version", 1},
                                 {"invite", invite},
                                 {"secret", EncodeBase64(c.secret)},
                                 {"key", EncodeBase64(PubOf(KeyOf(3)))},
                                 {"link", id::Encode("lnk", id::New())},
                                 {"name", "Chez Bruno"},
                                 {"account", "Bruno"},
                                 {"addresses", nlohmann::ordered_json::array()}};
    std::string header_link = invite;
    if (change) change(hs, header_link);
    std::string body = hs.dump();
    const std::string target = "/api/v1/federation/peer/handshake";
    http::Request r;
    r.method = "POST";
    r.target = target;
    r.url = ParseURL(target).value();
    r.remote_addr = std::move(remote);
    r.ctx = ctx_;
    EXPECT_TRUE(Sign(r.header, KeyOf(3), "POST", target, header_link, body, Now()));
    r.body = std::make_shared<http::StringBody>(body);
    http::ResponseRecorder w;
    alice_.svc->PeerHandler()(w, r);
    nlohmann::json j = nlohmann::json::parse(w.body(), nullptr, false);
    return Sent{w.status(), j.is_object() ? j.value("code", "") : "", j.is_object() ? j.value("link", "") : ""};
  }
  static void Addresses(nlohmann::ordered_json& hs, std::vector<std::string> list) {
    hs["addresses"] = list;
  }
};

TEST_F(Handshakes, TheRequestMustAgreeWithItsHeaders) {
  Sent other_invite = Send([](nlohmann::ordered_json&, std::string& link) { link = id::Encode("lin", id::New()); });
  EXPECT_EQ(other_invite.status, 401);
  EXPECT_EQ(other_invite.code, "peer_unknown");
  Sent other_key = Send([](nlohmann::ordered_json& hs, std::string&) { hs["key"] = EncodeBase64(PubOf(KeyOf(4))); });
  EXPECT_EQ(other_key.status, 401);
  EXPECT_EQ(other_key.code, "peer_unknown");
  Sent bad_link = Send([](nlohmann::ordered_json& hs, std::string&) { hs["link"] = "lin_nope"; });
  EXPECT_EQ(bad_link.status, 422);
  EXPECT_TRUE(alice_.Links().empty());
  EXPECT_EQ(Send(nullptr).status, 200);
  EXPECT_EQ(alice_.Links().size(), 1u);
}

TEST_F(Handshakes, AddressesKept) {
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back("https://films" + std::to_string(i) + ".example.net");
  std::vector<std::string> with_loopback = {"http://127.0.0.1:8097", "https://films.example.net"};
  // The addresses the other server stored for a handshake listing these, sent from remote.
  auto stored = [&](std::vector<std::string> list, std::string remote) {
    Sent s = Send([&](nlohmann::ordered_json& hs, std::string&) { Addresses(hs, list); }, std::move(remote));
    EXPECT_EQ(s.status, 200);
    Result<id::ID> link = id::Decode("lnk", s.link);
    return link ? alice_.store->Link(ctx_, *link).value().addresses : std::vector<std::string>{};
  };
  EXPECT_EQ(stored(ten, "203.0.113.9:5000"), std::vector<std::string>(ten.begin(), ten.begin() + 8));
  // From elsewhere, a loopback address would lead back here: dropped.
  EXPECT_EQ(stored(with_loopback, "203.0.113.9:5000"), std::vector<std::string>{"https://films.example.net"});
  // From this machine it is kept...
  EXPECT_EQ(stored(with_loopback, "127.0.0.1:4000"), with_loopback);
  // ...but not when a proxy on this machine relays a caller from elsewhere.
  alice_.svc->SetClientIP([](const http::Request&) { return net::Addr::Parse("198.51.100.7").value(); });
  EXPECT_EQ(stored(with_loopback, "127.0.0.1:4000"), std::vector<std::string>{"https://films.example.net"});
}

}  // namespace
}  // namespace quillmere::federation
