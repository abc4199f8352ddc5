/*
 * Checks the SQL store behind federation: invitations, links, grants, viewers, allowed accounts,
 * the place of an item, and watch progress carried to copies. Tests start from the catalogue
 * fixture, to which SetUp adds three accounts and a store over the same database. They write
 * through the store, then read back through it or with raw SQL, which also shows rows and columns
 * that the store's calls do not return. Rows that an import or a player would have written are
 * inserted by SQL. Times are counted from one fixed instant, so expiry and order do not depend on
 * the clock.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <thread>

#include "federation/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::federation::sqlstore {
namespace {

using testing::CatalogFixture;

// A whole number of milliseconds, the unit times are stored in, so a time read back equals the one
// passed in.
const Time kNow = FromUnixMilli(1'790'000'000'000);

// The store is handed the digest and not the secret, both when an invitation is created and when
// it is used. Equal secrets give equal digests, and a stored digest is refused a second time, so
// tests with several invitations need a different secret for each.
std::array<uint8_t, 32> Digest(std::string_view secret) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), d.data());
  return d;
}

class FederationStore : public CatalogFixture {
 protected:
  // Numbers that Id and Lit turn into ids. They are real accounts after SetUp, which the viewers
  // test relies on: 902 is accepted there and 999, never inserted, is refused.
  static constexpr int kAlice = 901, kBob = 902, kCarol = 903;
  // A received library with one work and its file, seeded as the import would leave it.
  static constexpr int kReceived = 911, kReceivedSrc = 912, kReceivedWork = 913;

  void SetUp() override {
    CatalogFixture::SetUp();
    for (int a : {kAlice, kBob, kCarol}) ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(a).Bytes()));
    store_ = New(db());
  }

  // The id is new on each call, but the key byte and peer link number are the caller's. That pair
  // is what the store keeps unique: two calls with 9 and 500 collide although their ids differ.
  Link NewLink(int account, uint8_t key_fill, int peer_link) {
    Link l;
    l.id = id::New();
    l.account_id = Id(account);
    l.peer_key.fill(key_fill);
    l.peer_link_id = Id(peer_link);
    l.peer_name = "Chez Bob";
    l.created_at = kNow;
    return l;
  }

  // Creation comes before expiry; both are of the same type, so swapped arguments would compile.
  // used_at and link_id are left unset, as for an invitation nobody has used.
  Invite NewInvite(int account, Time created, Time expires) {
    return Invite{.id = id::New(), .account_id = Id(account), .label = "pour Bob", .expires_at = expires,
                  .created_at = created};
  }

  // The default condition "1" is true for every row, so it counts the whole table.
  int Count(const std::string& table, const std::string& where = "1") {
    return std::stoi(One("SELECT count(*) FROM " + table + " WHERE " + where));
  }

  std::shared_ptr<Store> store_;
};

// Two threads use one invitation with the same secret. Their peer link ids differ (100 and 101),
// so the loser can only fail because of the invitation, not because its link collides with the
// winner's.
TEST_F(FederationStore, AnInvitationServesOnceEvenWhenUsedTwiceAtOnce) {
  Invite inv = NewInvite(kAlice, kNow, kNow + hours(24));
  ASSERT_TRUE(store_->CreateInvite(ctx_, inv, Digest("s1")));
  // Sized before the threads start, so each writes its own slot without a lock. The preset failure
  // shows up as a wrong error if a slot is never written.
  std::vector<Result<Invite>> got(2, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { got[i] = store_->UseInvite(ctx_, inv.id, Digest("s1"), NewLink(kBob, 7, 100 + i), kNow); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (auto& g : got) {
    if (g) {
      ++ok;
      EXPECT_EQ(g->id, inv.id);
    } else {
      EXPECT_TRUE(Is(g.error(), kErrInviteUnusable)) << g.error().Message();
    }
  }
  EXPECT_EQ(ok, 1);
  // The refused attempt must not leave a link of its own behind.
  EXPECT_EQ(Count("federation_links"), 1);
}

TEST_F(FederationStore, UnusableInvitationsCreateNothing) {
  Invite expiring = NewInvite(kAlice, kNow - hours(1), kNow);  // expires exactly now
  Invite used = NewInvite(kAlice, kNow - hours(1), kNow + hours(1));
  Invite fine = NewInvite(kAlice, kNow - hours(1), kNow + hours(1));
  ASSERT_TRUE(store_->CreateInvite(ctx_, expiring, Digest("e")));
  ASSERT_TRUE(store_->CreateInvite(ctx_, used, Digest("u")));
  ASSERT_TRUE(store_->CreateInvite(ctx_, fine, Digest("f")));
  // Takes the pair 1, 1, while the cases below offer 2, 2. No case can then fail as an existing
  // link, which would hide the error it is meant to show.
  ASSERT_TRUE(store_->UseInvite(ctx_, used.id, Digest("u"), NewLink(kAlice, 1, 1), kNow));
  struct Case {
    std::string name;
    id::ID invite;
    std::string secret;
  };
  // The last two cases cross a good half with a bad one: the secret "f" is stored, but under
  // another id, and fine.id exists, but with another secret. Both halves have to match.
  const std::vector<Case> cases = {
      {"expires exactly now", expiring.id, "e"},
      {"used already", used.id, "u"},
      {"unknown", id::New(), "f"},
      {"wrong secret", fine.id, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->UseInvite(ctx_, c.invite, Digest(c.secret), NewLink(kAlice, 2, 2), kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrInviteUnusable));
    // The one link is the one made above when the invitation was used up.
    EXPECT_EQ(Count("federation_links"), 1);
  }
  // A digest already stored is refused by the table.
  EXPECT_FALSE(store_->CreateInvite(ctx_, NewInvite(kBob, kNow, kNow + hours(1)), Digest("f")));
}

// Marking an invitation used and creating its link must succeed or fail together. Otherwise a
// collision would use up an invitation that gave nobody a link.
TEST_F(FederationStore, ALinkCollisionLeavesTheInvitationUsable) {
  Link existing = NewLink(kBob, 9, 500);
  ASSERT_TRUE(store_->CreateLink(ctx_, existing));
  // The same key and peer link id again: refused, directly and through an invitation.
  EXPECT_TRUE(Is(store_->CreateLink(ctx_, NewLink(kCarol, 9, 500)).error(), kErrAlreadyLinked));
  Invite inv = NewInvite(kAlice, kNow, kNow + hours(1));
  ASSERT_TRUE(store_->CreateInvite(ctx_, inv, Digest("s")));
  auto r = store_->UseInvite(ctx_, inv.id, Digest("s"), NewLink(kCarol, 9, 500), kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrAlreadyLinked));
  // Still unused after the failed attempt, which is why the next one, with peer link 501, can
  // succeed.
  EXPECT_EQ(One("SELECT used_at, link_id FROM federation_invites"), "NULL|NULL");

  // Used with another link: the link is the inviting account's, whatever was asked.
  Link l = NewLink(kCarol, 9, 501);
  auto used = store_->UseInvite(ctx_, inv.id, Digest("s"), l, kNow);
  ASSERT_TRUE(used) << used.error().Message();
  // UseInvite returns the invitation as it was before this use; the mark and the link id appear
  // only when it is listed again.
  EXPECT_FALSE(used->used_at);
  EXPECT_FALSE(used->link_id);
  EXPECT_EQ(store_->Link(ctx_, l.id)->account_id, Id(kAlice));
  auto listed = store_->Invites(ctx_, Id(kAlice));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).used_at, kNow);
  EXPECT_EQ(listed->at(0).link_id, l.id);
}

// The list stops at 200. Invitations 0 to 199 are Alice's and 200 is Bob's, each a millisecond
// newer than the last, so the list of all runs from 200 down to 1 and drops 0, while Alice's 200
// just fit.
TEST_F(FederationStore, InvitationsListNewestFirstAndDeleteByOwner) {
  std::vector<id::ID> ids;
  for (int i = 0; i < 201; ++i) {
    Invite inv = NewInvite(i == 200 ? kBob : kAlice, kNow + milliseconds(i), kNow + hours(1));
    ids.push_back(inv.id);
    ASSERT_TRUE(store_->CreateInvite(ctx_, inv, Digest(std::to_string(i))));
  }
  auto all = store_->Invites(ctx_, std::nullopt);
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().id, ids[200]);
  EXPECT_EQ(all->back().id, ids[1]);
  EXPECT_EQ(store_->Invites(ctx_, Id(kBob))->size(), 1u);
  EXPECT_EQ(store_->Invites(ctx_, Id(kAlice))->size(), 200u);

  // The result tells whether a row was deleted, so another owner's invitation and one already gone
  // both give false, not an error. Without an account, the owner is not checked, as the deletion
  // of Bob's shows.
  EXPECT_FALSE(*store_->DeleteInvite(ctx_, ids[0], Id(kBob)));  // not Bob's
  EXPECT_TRUE(*store_->DeleteInvite(ctx_, ids[0], Id(kAlice)));
  EXPECT_FALSE(*store_->DeleteInvite(ctx_, ids[0], std::nullopt));
  EXPECT_TRUE(*store_->DeleteInvite(ctx_, ids[200], std::nullopt));
}

TEST_F(FederationStore, LinksReadBackAndUpdate) {
  Link a = NewLink(kAlice, 1, 1), b = NewLink(kBob, 2, 2);
  // Created second but dated an hour earlier, so the order checked below comes from the date and
  // not from insertion.
  b.created_at = kNow - hours(1);
  a.peer_account = "Bob";
  ASSERT_TRUE(store_->CreateLink(ctx_, a));
  ASSERT_TRUE(store_->CreateLink(ctx_, b));
  // No addresses are stored as an empty JSON list, not as NULL; clearing them later must give the
  // same text.
  EXPECT_EQ(One("SELECT peer_addresses FROM federation_links WHERE peer_link_id = " + Lit(1)), "[]");

  auto all = store_->Links(ctx_, std::nullopt);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).id, b.id);  // oldest first
  auto mine = store_->Links(ctx_, Id(kAlice));
  ASSERT_EQ(mine->size(), 1u);
  const Link& got = mine->at(0);
  EXPECT_EQ(got.peer_key, a.peer_key);
  EXPECT_EQ(got.peer_account, "Bob");
  EXPECT_TRUE(got.addresses.empty());
  // NewLink sets neither this nor transcode, so 2 and true are the defaults of a new link.
  EXPECT_EQ(got.max_streams, 2);
  EXPECT_TRUE(got.transcode);
  EXPECT_FALSE(got.synced_at);
  EXPECT_FALSE(got.last_seen);
  EXPECT_EQ(got.created_at, kNow);

  Link changed = got;
  changed.label = "Les voisins";
  changed.state = std::string(kStateSuspended);
  changed.max_streams = 5;
  changed.max_mbps = 40;
  changed.transcode = false;
  changed.addresses = {"https://bob.example", "http://10.0.0.2:8097"};
  changed.peer_name = "ignored";
  // The times passed here and in the next two calls are one, two and three hours after kNow, so a
  // value written to the wrong column would be noticed.
  ASSERT_TRUE(store_->UpdateLink(ctx_, changed, kNow + hours(1)));
  ASSERT_TRUE(store_->Seen(ctx_, a.id, kNow + hours(2)));
  ASSERT_TRUE(store_->SetSync(ctx_, a.id, kNow + hours(3), "timeout"));
  ASSERT_TRUE(store_->SetPeerName(ctx_, a.id, "Chez Bob et Léa"));
  Link after = store_->Link(ctx_, a.id).value();
  EXPECT_EQ(after.label, "Les voisins");
  EXPECT_EQ(after.state, "suspended");
  EXPECT_EQ(after.max_streams, 5);
  EXPECT_EQ(after.max_mbps, 40);
  EXPECT_FALSE(after.transcode);
  EXPECT_EQ(after.addresses, changed.addresses);
  EXPECT_EQ(after.peer_name, "Chez Bob et Léa");
  EXPECT_EQ(after.last_seen, kNow + hours(2));
  EXPECT_EQ(after.synced_at, kNow + hours(3));
  EXPECT_EQ(after.sync_error, "timeout");

  changed.addresses.clear();
  ASSERT_TRUE(store_->UpdateLink(ctx_, changed, kNow));
  EXPECT_EQ(One("SELECT peer_addresses FROM federation_links WHERE peer_link_id = " + Lit(1)), "[]");

  // Never stored. Updating, reading and deleting it report not found, while Seen accepts it
  // silently.
  Link unknown = NewLink(kAlice, 3, 3);
  EXPECT_TRUE(Is(store_->UpdateLink(ctx_, unknown, kNow).error(), kErrNotFound));
  EXPECT_TRUE(Is(store_->Link(ctx_, unknown.id).error(), kErrNotFound));
  EXPECT_TRUE(Is(store_->DeleteLink(ctx_, unknown.id).error(), kErrNotFound));
  EXPECT_TRUE(store_->Seen(ctx_, unknown.id, kNow));  // changes nothing, no error
}

TEST_F(FederationStore, DeletingALinkTakesItsReceivedLibraryAndRows) {
  Invite inv = NewInvite(kAlice, kNow, kNow + hours(1));
  ASSERT_TRUE(store_->CreateInvite(ctx_, inv, Digest("s")));
  Link l = NewLink(kBob, 4, 4);
  ASSERT_TRUE(store_->UseInvite(ctx_, inv.id, Digest("s"), l, kNow));
  // A second link, with nothing attached, to show that the deletion keeps to the link it was
  // given.
  Link kept = NewLink(kCarol, 5, 5);
  ASSERT_TRUE(store_->CreateLink(ctx_, kept));
  // The link's id comes from id::New, so Lit, which takes a test number, cannot write it. Its raw
  // bytes become a blob literal for the SQL below.
  std::string link = "x'" + [&] {
    std::string h;
    for (uint8_t b : l.id.Raw()) h += Sprintf("%02x", b);
    return h;
  }() + "'";

  Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (%s, 'Films de Bob', 'movies', 1, 1)",
               Lit(kReceived)));
  // The link part of this path is 1, not the id of l, so the library must be found through its
  // federation_libraries row and not by that part of the path.
  Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
               "(%s, %s, 'federation:%032x:%032x', 'online', 1, 1)",
               Lit(kReceivedSrc), Lit(kReceived), 1, kReceived));
  AddWork(kReceivedWork, kReceived, kReceivedSrc, "movie", "Le Grand Bleu");
  Exec(Sprintf("INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES (%s, %s, %s, "
               "'Films', 'play')",
               Lit(kReceived), link, Lit(77)));
  // Search rows of the received work, and of a local one that must stay.
  for (auto [rid, item] : {std::pair{1, kReceivedWork}, std::pair{2, kAmelie}}) {
    // The number ties the three search tables together: rid here is the rowid in the other two.
    // Those are full-text tables, which take no foreign keys, so deleting the item does not by
    // itself clear them.
    Exec(Sprintf("INSERT INTO search_keys (rid, item_id) VALUES (%d, %s)", rid, Lit(item)));
    Exec(Sprintf("INSERT INTO search_words (rowid, item_id, title, original_title, genres, credits) "
                 "VALUES (%d, %s, 't', '', '', '')", rid, Lit(item)));
    Exec(Sprintf("INSERT INTO search_trigrams (rowid, item_id, titles) VALUES (%d, %s, 't')", rid, Lit(item)));
  }
  ASSERT_TRUE(store_->PutGrants(ctx_, l.id, {{.scope = "library", .target = Id(kFilms), .level = "view"}}, kNow));
  ASSERT_TRUE(store_->SetViewers(ctx_, l.id, {Id(kCarol)}));
  Exec(Sprintf("INSERT INTO federation_ids (link_id, kind, remote_id, local_id, level) VALUES (%s, 'item', %s, %s, "
               "'play')",
               link, Lit(78), Lit(kReceivedWork)));
  Exec(Sprintf("INSERT INTO federation_copies (id, link_id, account_id, remote_item, title, library_id, state, "
               "created_at, updated_at) VALUES (%s, %s, %s, %s, 'Le Grand Bleu', %s, 'queued', 1, 1)",
               Lit(79), link, Lit(kAlice), Lit(78), Lit(kFilms)));

  // One call has to remove everything seeded above, from the library and its files to the queued
  // copy.
  ASSERT_TRUE(store_->DeleteLink(ctx_, l.id));
  EXPECT_EQ(Count("libraries", "id = " + Lit(kReceived)), 0);
  EXPECT_EQ(Count("library_sources", "id = " + Lit(kReceivedSrc)), 0);
  EXPECT_EQ(Count("media_items", "library_id = " + Lit(kReceived)), 0);
  EXPECT_EQ(Count("media_files", "source_id = " + Lit(kReceivedSrc)), 0);
  EXPECT_EQ(Count("search_keys"), 1);
  EXPECT_EQ(Count("search_words"), 1);
  EXPECT_EQ(Count("search_trigrams"), 1);
  // One prints an id as # and its test number, so this names the local film as the row that
  // stayed.
  EXPECT_EQ(One("SELECT item_id FROM search_words"), Sprintf("#%d", kAmelie));
  for (std::string t : {"federation_grants", "federation_viewers", "federation_ids", "federation_copies",
                        "federation_libraries"})
    EXPECT_EQ(Count(t), 0) << t;
  EXPECT_EQ(Count("federation_links"), 1);  // the other link stays
  // The invitation outlives its link and still names it. As the foreign key check below finds
  // nothing, link_id cannot be a foreign key.
  EXPECT_EQ(One("SELECT count(*) FROM federation_invites WHERE link_id = " + link), "1");
  EXPECT_EQ(One("PRAGMA foreign_key_check"), "<none>");
}

TEST_F(FederationStore, GrantsAndViewersAreReplacedWhole) {
  Link l = NewLink(kAlice, 6, 6);
  ASSERT_TRUE(store_->CreateLink(ctx_, l));
  // Given out of order on purpose: the list must come back sorted whatever the order of writing.
  std::vector<Grant> grants = {{.scope = "library", .target = Id(kSeries), .level = "play"},
                               {.scope = "item", .target = Id(kAmelie), .level = "none"},
                               {.scope = "library", .target = Id(kFilms), .level = "copy"}};
  ASSERT_TRUE(store_->PutGrants(ctx_, l.id, grants, kNow));
  auto got = store_->Grants(ctx_, l.id);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at(0), grants[1]);  // "item" before "library", then by target
  EXPECT_EQ(got->at(1), grants[2]);
  EXPECT_EQ(got->at(2), grants[0]);

  // A target twice, or an unknown level: nothing changes.
  EXPECT_FALSE(store_->PutGrants(ctx_, l.id, {grants[0], grants[0]}, kNow));
  EXPECT_FALSE(store_->PutGrants(ctx_, l.id, {{.scope = "library", .target = Id(kFilms), .level = "all"}}, kNow));
  // The refused calls must also undo any removal of the old set, so all three grants are still
  // there. An empty list, by contrast, is valid and clears them.
  EXPECT_EQ(store_->Grants(ctx_, l.id)->size(), 3u);
  ASSERT_TRUE(store_->PutGrants(ctx_, l.id, {}, kNow));
  EXPECT_TRUE(store_->Grants(ctx_, l.id)->empty());

  // A viewer named twice is kept once, unlike a grant's target named twice, which makes the whole
  // call fail.
  ASSERT_TRUE(store_->SetViewers(ctx_, l.id, {Id(kBob), Id(kCarol), Id(kBob)}));
  EXPECT_EQ(*store_->Viewers(ctx_, l.id), (std::vector<id::ID>{Id(kBob), Id(kCarol)}));
  // Bob alone would be valid, but one unknown account refuses the list, and the two viewers set
  // before remain.
  EXPECT_FALSE(store_->SetViewers(ctx_, l.id, {Id(kBob), Id(999)}));  // no such account
  EXPECT_EQ(store_->Viewers(ctx_, l.id)->size(), 2u);
  ASSERT_TRUE(store_->SetViewers(ctx_, l.id, {}));
  EXPECT_TRUE(store_->Viewers(ctx_, l.id)->empty());
}

TEST_F(FederationStore, AllowedAccountsKeepTheirFirstDate) {
  ASSERT_TRUE(store_->SetAllowed(ctx_, Id(kBob), true, kNow));
  ASSERT_TRUE(store_->SetAllowed(ctx_, Id(kAlice), true, kNow + seconds(1)));
  // Allowing Bob again two seconds later must not move his date. If it did, he would be listed
  // after Alice, who was allowed one second after him.
  ASSERT_TRUE(store_->SetAllowed(ctx_, Id(kBob), true, kNow + seconds(2)));
  EXPECT_EQ(One("SELECT granted_at FROM federation_accounts WHERE account_id = " + Lit(kBob)),
            std::to_string(UnixMilli(kNow)));
  EXPECT_EQ(*store_->AllowedAccounts(ctx_), (std::vector<id::ID>{Id(kBob), Id(kAlice)}));
  EXPECT_TRUE(*store_->Allowed(ctx_, Id(kBob)));
  ASSERT_TRUE(store_->SetAllowed(ctx_, Id(kBob), false, kNow));
  ASSERT_TRUE(store_->SetAllowed(ctx_, Id(kCarol), false, kNow));  // never allowed: no error
  EXPECT_FALSE(*store_->Allowed(ctx_, Id(kBob)));
  EXPECT_EQ(*store_->AllowedAccounts(ctx_), (std::vector<id::ID>{Id(kAlice)}));
}

TEST_F(FederationStore, PlacesAndArtwork) {
  // Set on the series only. The episode's place reports 12 all the same, so the age limit is read
  // from the root and not from the episode.
  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kKaamelott)));
  auto ep = store_->Place(ctx_, Id(kEp102));
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->item_id, Id(kEp102));
  EXPECT_EQ(ep->root_id, Id(kKaamelott));
  EXPECT_EQ(ep->library_id, Id(kSeries));
  EXPECT_EQ(ep->kind, "episode");
  EXPECT_EQ(ep->age_min, 12);
  EXPECT_FALSE(ep->federated);
  auto film = store_->Place(ctx_, Id(kAmelie));
  EXPECT_EQ(film->root_id, Id(kAmelie));
  EXPECT_FALSE(film->age_min);
  EXPECT_TRUE(Is(store_->Place(ctx_, Id(999)).error(), kErrNotFound));

  Link l = NewLink(kAlice, 8, 8);
  ASSERT_TRUE(store_->CreateLink(ctx_, l));
  std::string link;
  for (uint8_t b : l.id.Raw()) link += Sprintf("%02x", b);
  // This row alone makes a library federated: kFilms2 is an ordinary library of the fixture, and a
  // work added to it is then reported as received.
  Exec(Sprintf("INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES (%s, x'%s', "
               "%s, 'Films', 'view')",
               Lit(kFilms2), link, Lit(70)));
  AddWork(500, kFilms2, kFilms2Src, "movie", "Reçu");
  EXPECT_TRUE(store_->Place(ctx_, Id(500))->federated);

  Exec(Sprintf("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES (%s, %s, "
               "'poster', 'tmdb', '/p.jpg', 1)",
               Lit(600), Lit(kAmelie)));
  EXPECT_EQ(*store_->ArtworkItem(ctx_, Id(600)), Id(kAmelie));
  EXPECT_TRUE(Is(store_->ArtworkItem(ctx_, Id(601)).error(), kErrNotFound));
}

// Watch progress carried from federated titles (Amélie and Kaamelott of the fixture stand
// for a linked server's) to the titles a copy's files became.
TEST_F(FederationStore, ProgressMovesToTheCopyOnceItIsIndexed) {
  Link link = NewLink(kAlice, 3, 100);
  ASSERT_TRUE(store_->CreateLink(ctx_, link));
  const std::string lnk = "x'" + [&] {
    std::string h;
    for (uint8_t b : link.id.Raw()) h += Sprintf("%02x", b);
    return h;
  }() + "'";
  // Ids on the linked server. The rows below map them to local titles, and CarryProgress is given
  // the remote id, not the local one.
  constexpr int kRemoteFilm = 801, kRemoteSeries = 802;
  for (auto [remote, local] : {std::pair{kRemoteFilm, kAmelie}, std::pair{kRemoteSeries, kKaamelott}})
    Exec(Sprintf("INSERT INTO federation_ids (link_id, kind, remote_id, local_id) VALUES (%s, 'item', %s, %s)", lnk,
                 Lit(remote), Lit(local)));
  // The copies: a film, and a series holding only season 2, episode 1.
  AddWork(600, kFilms2, kFilms2Src, "movie", "Amélie");
  AddWork(610, kFilms2, kFilms2Src, "series", "Kaamelott");
  // The numbers after the source are the parent and the root: the season has 610 for both, while
  // the episode hangs under season 611 and keeps root 610.
  AddChild(611, kFilms2, kFilms2Src, 610, 610, "season", 2);
  AddChild(612, kFilms2, kFilms2Src, 611, 610, "episode", 1);
  // One event time fills both date columns; between a federated point and one on the copy, the
  // later wins.
  auto progress = [&](int account, int item, int position, int event) {
    Exec(Sprintf("INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, completed, "
                 "client_event_at, updated_at) VALUES (%s, %s, %d, 6000000, 0, %d, %d)",
                 Lit(account), Lit(item), position, event, event));
  };
  auto history = [&](int account, int item, int at) {
    Exec(Sprintf("INSERT INTO watch_history (id, account_id, item_id, watched_at) VALUES (randomblob(16), %s, %s, %d)",
                 Lit(account), Lit(item), at));
  };
  auto position = [&](int account, int item) {
    return One(Sprintf("SELECT position_ms FROM playback_progress WHERE account_id = %s AND item_id = %s",
                       Lit(account), Lit(item)));
  };
  progress(kAlice, kEp201, 2400000, 100);
  // The position 1000 is used nowhere else, so a search for it later shows whether this point was
  // wrongly carried to the copy.
  progress(kAlice, kEp101, 1000, 100);  // season 1: no copy of it
  progress(kBob, kEp201, 3000, 300);
  progress(kBob, 612, 5000, 500);  // resumed on the copy later: stays
  history(kAlice, kEp201, 10);
  history(kAlice, kEp201, 20);
  history(kBob, kEp201, 30);
  history(kBob, 612, 40);

  // A file not yet scanned: nothing yet.
  Carried c = store_->CarryProgress(ctx_, link.id, Id(kRemoteSeries), Id(kFilms2), {"c612.mkv", "later.mkv"}).value();
  // One file is indexed and the other is not, and nothing is moved: the files must all be known
  // before any progress is carried.
  EXPECT_FALSE(c.found);
  EXPECT_EQ(position(kAlice, 612), "<none>");
  // Paths with backslashes or slashes around match the same files.
  c = store_->CarryProgress(ctx_, link.id, Id(kRemoteSeries), Id(kFilms2), {"/c612.mkv\\"}).value();
  EXPECT_TRUE(c.found);
  // Only Alice's point counts. Bob's on the copy is newer (500 against 300), and the season 1
  // episode has no counterpart.
  EXPECT_EQ(c.moved, 1);
  EXPECT_EQ(position(kAlice, 612), "2400000");
  EXPECT_EQ(position(kBob, 612), "5000");
  EXPECT_EQ(Count("playback_progress", "item_id IN (SELECT id FROM media_items WHERE library_id = " + Lit(kFilms2) +
                                           ") AND position_ms = 1000"),
            0);
  // Alice's two viewings, at 10 and 20, become a single one that keeps the later date. Bob already
  // had one on the copy, so none is added for him.
  EXPECT_EQ(One("SELECT count(*), max(watched_at) FROM watch_history WHERE item_id = " + Lit(612) +
                " AND account_id = " + Lit(kAlice)),
            "1|20");
  EXPECT_EQ(Count("watch_history", "item_id = " + Lit(612) + " AND account_id = " + Lit(kBob)), 1);

  // A film: an older point on the copy gives way; the federated rows stay.
  progress(kAlice, kAmelie, 2400000, 100);
  // Older than the federated point (50 against 100), so 2400000 replaces 10.
  progress(kAlice, 600, 10, 50);
  c = store_->CarryProgress(ctx_, link.id, Id(kRemoteFilm), Id(kFilms2), {"w600.mkv"}).value();
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.moved, 1);
  EXPECT_EQ(position(kAlice, 600), "2400000");
  EXPECT_EQ(position(kAlice, kAmelie), "2400000");
  // A title the link no longer brings: nothing to carry.
  c = store_->CarryProgress(ctx_, link.id, Id(803), Id(kFilms2), {"w600.mkv"}).value();
  // True although nothing moved: false is kept for files not yet indexed, so a caller can tell
  // "nothing to carry" from "not yet".
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.moved, 0);
}

}  // namespace
}  // namespace quillmere::federation::sqlstore
