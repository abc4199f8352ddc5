// A migrated database with two accounts and their devices, and helpers that build queues
// from a short notation, for the music player's tests.
//
// Notation of a queue: items separated by spaces, each its id and part letter (c context,
// n next_up, a auto, o offline), "!" when unavailable, ">" before the current one; a
// trailing "end" sets ended. Context items take their id as their order; song n is the
// library track Id(n) titled "Titre n" by "Artiste n".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "musicplayer/musicplayer.h"
#include "platform/id/id.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::musicplayer::testing {

// Gives tests small integers and short strings to stand for ids, songs and whole queues. Build
// parses the notation into a Queue and Summary prints one back, so a test can compare a queue
// before and after as text. DBFixture opens a migrated database in a temporary directory for each
// test and inserts accounts, devices and sessions whose ids come from the same Id(n). A number
// therefore has no kind of its own: Id(1) is Anna's account and also the library track 1.
inline id::ID Id(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  // The low 16 bits of n are spread over two bytes: 9000 is 0x2328, so b[14] is 0x23 and b[15] is
  // 0x28. With b[15] alone, Id(257) would equal Id(1).
  b[14] = static_cast<uint8_t>(n >> 8);
  b[6] = 0x70;  // a version-7 layout, like every id the server makes
  return id::ID(b);
}

// Songs differ in track, title and artist but share one album id.
inline Song SongOf(int n) {
  return Song{.source = "library",
              .track_id = id::Encode("itm", Id(n)),
              .album_id = id::Encode("itm", Id(9000)),
              .title = Sprintf("Titre %d", n),
              .artist = Sprintf("Artiste %d", n),
              .album = "Album",
              .duration_ms = 180'000,
              .cover_url = "/api/v1/music/albums/" + id::Encode("itm", Id(9000)) + "/cover"};
}

// Both ends are included, and last below first gives an empty list, as Songs(1, 0) does.
inline std::vector<Song> Songs(int first, int last) {
  std::vector<Song> out;
  for (int i = first; i <= last; ++i) out.push_back(SongOf(i));
  return out;
}

// An unknown part prints as '?', so it shows up as a mismatch in a Summary.
inline char PartLetter(std::string_view part) {
  if (part == kPartContext) return 'c';
  if (part == kPartNextUp) return 'n';
  if (part == kPartAuto) return 'a';
  if (part == kPartOffline) return 'o';
  return '?';
}

inline std::string_view PartOf(char c) {
  switch (c) {
    case 'c': return kPartContext;
    case 'n': return kPartNextUp;
    case 'a': return kPartAuto;
    default: return kPartOffline;
  }
}

// Without a ">" item, current keeps its default of -1.
inline Queue Build(std::string_view notation) {
  Queue q{.context = {.kind = "album", .id = "itm_x", .title = "Album", .radio = true}};
  for (std::string_view w : strings::Fields(notation)) {
    if (w == "end") {
      q.ended = true;
      continue;
    }
    bool cur = false, gone = false;
    if (w.front() == '>') {
      cur = true;
      w.remove_prefix(1);
    }
    // The markers come off from the outside in: ">3c!" becomes "3c!", then "3c", which leaves the
    // letter last and the number before it.
    if (w.back() == '!') {
      gone = true;
      w.remove_suffix(1);
    }
    char part = w.back();
    int n = std::stoi(std::string(w.substr(0, w.size() - 1)));
    Item it{.id = std::to_string(n), .part = std::string(PartOf(part)), .song = SongOf(n)};
    if (part == 'c') it.ord = n;
    if (gone) it.unavailable = "gone";
    if (cur) q.current = static_cast<int64_t>(q.items.size());
    q.items.push_back(std::move(it));
    // next ends as the highest number used, so after ">1c 6n 7n 2c" the next new item gets id 8.
    q.next = std::max<int64_t>(q.next, n);
  }
  return q;
}

inline std::string Summary(const Queue& q) {
  std::string out;
  for (size_t i = 0; i < q.items.size(); ++i) {
    const Item& it = q.items[i];
    if (!out.empty()) out += ' ';
    if (static_cast<int64_t>(i) == q.current) out += '>';
    out += it.id;
    out += PartLetter(it.part);
    if (!it.unavailable.empty()) out += '!';
  }
  if (q.ended) out += out.empty() ? "end" : " end";
  // An empty queue should have current -1; another value is printed so that it cannot pass for a
  // plain empty queue.
  if (q.items.empty() && q.current != -1) out += Sprintf(" current=%d", q.current);
  return out;
}

// Two accounts; Anna is signed in on two devices, Bruno on one.
class DBFixture : public ::testing::Test {
 protected:
  static constexpr int kAnna = 1, kBruno = 2;
  static constexpr int kPhone = 11, kLaptop = 12, kBrunoTV = 13, kRevoked = 14, kSessionless = 15;

  // kRevoked has a session but a revoked device, and kSessionless has a device but no session.
  void SetUp() override {
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    for (int a : {kAnna, kBruno}) ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), Id(a).Bytes()));
    for (auto [d, name] : std::vector<std::pair<int, std::string>>{{kPhone, "Téléphone"},
                                                                  {kLaptop, "Portable"},
                                                                  {kBrunoTV, "Salon"},
                                                                  {kRevoked, "Ancien"},
                                                                  {kSessionless, "Tablette"}}) {
      Exec("INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, last_network, revoked_at) "
           "VALUES (?, randomblob(32), ?, 'web', 0, 0, 'local', ?)",
           {Id(d).Bytes(), name, d == kRevoked ? std::optional<int64_t>(5) : std::nullopt});
    }
    // Session ids start at 100, clear of the account and device numbers.
    int session = 100;
    for (auto [a, d] : std::vector<std::pair<int, int>>{{kAnna, kPhone}, {kAnna, kLaptop}, {kBruno, kBrunoTV},
                                                        {kAnna, kRevoked}}) {
      Exec("INSERT INTO account_sessions (id, token_hash, account_id, device_id, state, created_at, last_used_at, "
           "idle_expires_at, absolute_expires_at) VALUES (?, randomblob(32), ?, ?, 'active', 0, 0, 0, 0)",
           {Id(session++).Bytes(), Id(a).Bytes(), Id(d).Bytes()});
    }
  }
  // GoogleTest runs this even after a fatal failure in SetUp, when db_ may still be null.
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  void Exec(const std::string& sql, const sqlitedb::Args& args = {}) {
    auto st = db_->Writer().ExecContext(ctx_, sql, args);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  int64_t Count(const std::string& sql, const sqlitedb::Args& args = {}) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, args, [](sqlitedb::Rows& r, int64_t& n) {
             return r.Scan(n);
           }).value();
  }

  Context ctx_;
  quillmere::testing::TempDir tmp_;
  // Declared after tmp_, so it is destroyed before the directory that holds its file.
  std::unique_ptr<sqlitedb::DB> db_;
};

}  // namespace quillmere::musicplayer::testing
