// The reconciliation plan: listings against known rows, as a table of cases, and a property
// test over random listings.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "base/format.h"
#include "scanner/scanner.h"

namespace quillmere::scanner {
namespace {

// Checks which operations Plan chooses when it compares stored rows with a fresh listing. Small
// builders make rows, listed files and fingerprints from plain numbers, and Describe turns a
// resulting operation back into text that a case can spell out. The second test generates its
// inputs and checks general rules instead of exact results. Fingerprints come from callbacks and
// the time from this constant, so neither the disk nor the real clock is involved.
const Time kNow = FromUnixMilli(1'750'000'000'000);

// Only the first byte carries n, which is what Describe prints, so n must stay within 0 to 255.
Fingerprint FP(int n) {
  Fingerprint f{};
  f[0] = static_cast<uint8_t>(n);
  f[1] = 0xAB;
  return f;
}

// n sits in the last byte, where Describe reads it back; the largest used here is 119, within the
// byte's range.
id::ID RowID(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

// A listed file modified age ago.
Seen S(std::string path, int64_t size, Duration age = hours(1)) { return {path, size, TruncateToMillis(kNow - age)}; }

// A known row n; fp 0: none.
Known K(int n, std::string path, int64_t size, std::string presence = "present", int fp = 1,
        Duration age = hours(1), int64_t missed = 0, Duration since = hours(1)) {
  // The mtime is worked out as in S, so a row and a listed file given the same age carry equal
  // times.
  Known k{.id = RowID(n), .rel_path = path, .size = size, .mtime = TruncateToMillis(kNow - age),
          .presence = presence, .presence_since = kNow - since, .missed_scans = missed};
  if (fp != 0) k.fingerprint = FP(fp);
  return k;
}

// An operation as a short text: "update 1 a.mkv settling fp- changed", "insert new b.mkv ...".
std::string Describe(const Op& op, const std::vector<Known>& known) {
  // Indexed by the numeric value of OpKind, so the names must stand in the enum's order.
  static const char* kinds[] = {"insert", "update", "move", "missing", "deleted"};
  // Stays when no known row has the operation's id, as for an insert, whose id is fresh.
  std::string who = "new";
  for (const Known& k : known) {
    if (k.id == op.id) who = std::to_string(k.id.Raw()[15]);
  }
  if (op.kind == OpKind::kMarkMissing || op.kind == OpKind::kMarkDeleted) {
    return Sprintf("%s %s", kinds[static_cast<int>(op.kind)], who);
  }
  std::string fp = op.fingerprint ? std::to_string((*op.fingerprint)[0]) : "-";
  return Sprintf("%s %s %s %s fp%s%s", kinds[static_cast<int>(op.kind)], who, op.rel_path, op.presence, fp,
                 op.content_changed ? " changed" : "");
}

// Cases fill these fields by position. One that leaves out abort expects a plan that was not
// aborted, and counters not named in a case keep their defaults.
struct Case {
  std::string name;
  std::vector<Known> known;
  std::vector<Seen> listed;
  bool full = false, force = false;
  std::vector<std::string> ops;
  Counters counters;
  std::string abort;
};

TEST(Plan, Cases) {
  // Fingerprints by path: a file's content, or a read error when absent.
  std::map<std::string, int> content = {{"renamed.mkv", 1}, {"copy.mkv", 1}, {"a.mkv", 1},     {"b.mkv", 2},
                                        {"moved/b.mkv", 2},  {"other.mkv", 3}, {"new.mkv", 4}};
  std::vector<Known> twenty;
  std::vector<Seen> nine_listed, ten_listed;
  for (int i = 0; i < 20; ++i) {
    std::string p = Sprintf("f%02d.mkv", i);
    // Sizes differ from row to row, and a listed file agrees with its row in size and time, so it
    // yields no operation. None of these paths is in content, so an attempt to fingerprint one
    // would fail.
    twenty.push_back(K(100 + i, p, 100 + i, "present", 9));
    if (i < 9) nine_listed.push_back(S(p, 100 + i));
    if (i < 10) ten_listed.push_back(S(p, 100 + i));
  }
  std::vector<Known> eight(twenty.begin(), twenty.begin() + 8);
  // The ages show where settling ends: files 1, 5 or 30 seconds old settle, one 3 minutes old
  // counts as settled. In the deletion cases the last three arguments of K are age, missed scans
  // and time since the row went missing: with 72 hours and one earlier miss a full scan deletes,
  // while 71 hours with five misses only marks the row missing once more. Counters do not mirror
  // the operations: a deleted row counts as missing too, and so does a row that an incremental
  // scan leaves alone.
  const std::vector<Case> cases = {
      {"a renamed file keeps its row",
       {K(1, "old.mkv", 10)},
       {S("renamed.mkv", 10)},
       false, false,
       {"move 1 renamed.mkv present fp1"},
       {.seen = 1, .moved = 1}},
      {"two identical rows vanish, one copy shows: no move",
       {K(1, "x1.mkv", 10), K(2, "x2.mkv", 10)},
       {S("copy.mkv", 10)},
       false, false,
       {"insert new copy.mkv present fp1 changed", "missing 1", "missing 2"},
       {.seen = 1, .new_files = 1, .missing = 2}},
      {"a copy beside a listed original is new",
       {K(1, "a.mkv", 10)},
       {S("a.mkv", 10), S("copy.mkv", 10)},
       false, false,
       {"insert new copy.mkv present fp1 changed"},
       {.seen = 2, .new_files = 1}},
      {"a present file modified a second ago settles again",
       {K(1, "a.mkv", 10)},
       {S("a.mkv", 11, seconds(1))},
       false, false,
       {"update 1 a.mkv settling fp- changed"},
       {.seen = 1, .settling = 1}},
      {"a present file unchanged but recent settles without a content change",
       {K(1, "a.mkv", 10, "present", 1, seconds(30))},
       {S("a.mkv", 10, seconds(30))},
       false, false,
       {"update 1 a.mkv settling fp-"},
       {.seen = 1, .settling = 1}},
      {"a settling row still young and unchanged waits",
       {K(1, "a.mkv", 10, "settling", 0, seconds(30))},
       {S("a.mkv", 10, seconds(30))},
       false, false,
       {},
       {.seen = 1, .settling = 1}},
      {"a settling row now settled is fingerprinted and analysed again",
       {K(1, "a.mkv", 10, "settling", 0, minutes(3))},
       {S("a.mkv", 10, minutes(3))},
       false, false,
       {"update 1 a.mkv present fp1 changed"},
       {.seen = 1}},
      {"a settled file changed since its row",
       {K(1, "b.mkv", 10, "present", 2, hours(2))},
       {S("b.mkv", 12)},
       false, false,
       {"update 1 b.mkv present fp2 changed"},
       {.seen = 1, .changed = 1}},
      {"a row without fingerprint gets one",
       {K(1, "a.mkv", 10, "present", 0)},
       {S("a.mkv", 10)},
       false, false,
       {"update 1 a.mkv present fp1"},
       {.seen = 1}},
      {"a missing row listed again unchanged comes back with its fingerprint",
       {K(1, "a.mkv", 10, "missing", 7)},
       {S("a.mkv", 10)},
       false, false,
       {"update 1 a.mkv present fp7"},
       {.seen = 1}},
      {"a present unchanged fingerprinted row: nothing",
       {K(1, "a.mkv", 10)},
       {S("a.mkv", 10)},
       false, false,
       {},
       {.seen = 1}},
      {"nothing listed where 3 rows live: empty root",
       {K(1, "a.mkv", 1), K(2, "b.mkv", 2), K(3, "c.mkv", 3)},
       {},
       false, false,
       {},
       {},
       "empty_root"},
      {"nothing listed, forced: all missing",
       {K(1, "a.mkv", 1), K(2, "b.mkv", 2), K(3, "c.mkv", 3)},
       {},
       false, true,
       {"missing 1", "missing 2", "missing 3"},
       {.missing = 3}},
      {"nothing listed where every row is missing: a normal scan",
       {K(1, "a.mkv", 1, "missing")},
       {},
       false, false,
       {},
       {.missing = 1}},
      {"10 of 20 vanish: not a mass disappearance",
       twenty,
       ten_listed,
       false, false,
       {"missing 110", "missing 111", "missing 112", "missing 113", "missing 114", "missing 115", "missing 116",
        "missing 117", "missing 118", "missing 119"},
       {.seen = 10, .missing = 10}},
      {"11 of 20 vanish: mass disappearance",
       twenty,
       nine_listed,
       false, false,
       {},
       {.seen = 9, .missing = 11},
       "mass_disappearance"},
      {"8 rows all vanish while another file is listed: fewer than 10",
       eight,
       {S("new.mkv", 5)},
       false, false,
       {"insert new new.mkv present fp4 changed", "missing 100", "missing 101", "missing 102", "missing 103",
        "missing 104", "missing 105", "missing 106", "missing 107"},
       {.seen = 1, .new_files = 1, .missing = 8}},
      {"missing 73 h with one missed scan: deleted by a full scan",
       {K(1, "a.mkv", 1, "missing", 1, hours(100), 1, hours(73)), K(2, "here.mkv", 2)},
       {S("here.mkv", 2)},
       true, false,
       {"deleted 1"},
       {.seen = 1, .missing = 1, .deleted = 1}},
      {"the same row in an incremental scan is left alone",
       {K(1, "a.mkv", 1, "missing", 1, hours(100), 1, hours(73)), K(2, "here.mkv", 2)},
       {S("here.mkv", 2)},
       false, false,
       {},
       {.seen = 1, .missing = 1}},
      {"missing exactly 72 h: deleted; 71 h: one more missed scan",
       {K(1, "a.mkv", 1, "missing", 1, hours(100), 1, hours(72)), K(2, "b.mkv", 9, "missing", 1, hours(100), 5, hours(71)),
        K(3, "here.mkv", 2)},
       {S("here.mkv", 2)},
       true, false,
       {"deleted 1", "missing 2"},
       {.seen = 1, .missing = 2, .deleted = 1}},
      {"a missing row found elsewhere moves back",
       {K(1, "b.mkv", 10, "missing", 2)},
       {S("moved/b.mkv", 10)},
       false, false,
       {"move 1 moved/b.mkv present fp2"},
       {.seen = 1, .moved = 1}},
      {"a new file that cannot be read is inserted without fingerprint",
       {},
       {S("unreadable.mkv", 10)},
       false, false,
       {"insert new unreadable.mkv present fp- changed"},
       {.seen = 1, .new_files = 1}},
      {"a new file still being written",
       {},
       {S("new.mkv", 10, seconds(5))},
       false, false,
       {"insert new new.mkv settling fp-"},
       {.seen = 1, .settling = 1}},
      // A file dated in the future never grows old: unchanged since its settling row it
      // counts as settled; a present unchanged one stays present; a changing one settles.
      {"future-dated, settling and unchanged: settled",
       {K(1, "a.mkv", 10, "settling", 0, -hours(5))},
       {S("a.mkv", 10, -hours(5))},
       false, false,
       {"update 1 a.mkv present fp1 changed"},
       {.seen = 1}},
      {"future-dated, present and unchanged: nothing",
       {K(1, "a.mkv", 10, "present", 1, -hours(5))},
       {S("a.mkv", 10, -hours(5))},
       false, false,
       {},
       {.seen = 1}},
      {"future-dated and still changing: settling",
       {K(1, "a.mkv", 10, "settling", 0, -hours(5))},
       {S("a.mkv", 11, -hours(5))},
       false, false,
       {"update 1 a.mkv settling fp- changed"},
       {.seen = 1, .settling = 1}},
  };
  for (const Case& c : cases) {
    int calls = 0;
    PlanResult got = Plan(c.known, c.listed, kNow, c.full, c.force, Rules{}, [&](const Seen& s) -> Result<Fingerprint> {
      ++calls;
      auto it = content.find(s.rel_path);
      if (it == content.end()) return Fail(Error::New("unreadable"));
      return FP(it->second);
    });
    std::vector<std::string> ops;
    for (const Op& op : got.ops) ops.push_back(Describe(op, c.known));
    EXPECT_EQ(ops, c.ops) << c.name;
    // An aborted plan is checked too: the mass disappearance case has no operations but still
    // reports 9 seen and 11 missing.
    EXPECT_EQ(got.counters, c.counters) << c.name << ": " << got.counters.ToJSON().dump();
    EXPECT_EQ(got.abort, c.abort) << c.name;
    // The calls in total may not exceed the listed files, so a plan with nothing listed may
    // fingerprint nothing.
    EXPECT_LE(calls, static_cast<int>(c.listed.size())) << c.name;
  }
}

// Over random listings and rows: no operation names a row that was not live, at most one
// move takes each row, every known row ends up accounted for exactly once, and the runs come
// in their order (updates, then inserts and moves, then marks).
TEST(Plan, PropertiesOverRandomListings) {
  // The seed fixes the generator's output, but how the distribution maps it, and the order of
  // draws inside one argument list, depend on the toolchain. A failing round number is therefore
  // reproducible with the same build.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<int> small(0, 6);
    std::vector<Known> known;
    std::vector<Seen> listed;
    std::set<std::string> paths;
    int rows = small(rng) + small(rng);
    for (int i = 0; i < rows; ++i) {
      std::string p = Sprintf("r%d.mkv", i);
      const char* presences[] = {"present", "settling", "missing"};
      int fp = small(rng) % 3;  // 0: none; few distinct fingerprints make copies and moves
      // The size encodes the fingerprint: 10 for none, 11 or 12 for fingerprints 1 and 2. The time
      // since the presence began is 1 or 100 hours, below and above the 72 hours that deletion
      // needs.
      known.push_back(K(i + 1, p, 10 + fp, presences[small(rng) % 3], fp, small(rng) % 2 ? hours(1) : seconds(10),
                        small(rng), small(rng) % 2 ? hours(100) : hours(1)));
    }
    // The bound is drawn anew before each pass and lies between 2 and 8, so there are 2 to 8
    // passes. The first path cannot be a duplicate, so listed is never empty.
    for (int i = 0; i < small(rng) + 2; ++i) {
      // An r path, from r0 to r12, may match a row or lie beyond the last one; an n path never
      // matches a row.
      std::string p = small(rng) % 2 ? Sprintf("r%d.mkv", small(rng) + small(rng)) : Sprintf("n%d.mkv", i);
      if (!paths.insert(p).second) continue;
      int fp = small(rng) % 3;
      listed.push_back(S(p, 10 + fp, small(rng) % 3 ? hours(1) : seconds(10)));
    }
    PlanResult got = Plan(known, listed, kNow, small(rng) % 2, small(rng) % 2 == 0, Rules{},
                          [](const Seen& s) -> Result<Fingerprint> {
                            // Content follows from the size as it does for the rows: 10 cannot be
                            // read, 11 gives fingerprint 1 and 12 gives 2. An unlisted row and a
                            // new file of size 11 can therefore pair up as a move.
                            if (s.size == 10) return Fail(Error::New("unreadable"));
                            return FP(static_cast<int>(s.size - 10));
                          });
    if (!got.abort.empty()) {
      EXPECT_TRUE(got.ops.empty());
      continue;
    }
    std::set<id::ID> known_ids, moved;
    for (const Known& k : known) known_ids.insert(k.id);
    int last_run = 0;
    for (const Op& op : got.ops) {
      // Updates are 0, inserts and moves 1, marks 2; the number may stay or rise from one
      // operation to the next, never fall.
      int run = op.kind == OpKind::kUpdate ? 0 : (op.kind == OpKind::kInsert || op.kind == OpKind::kMove ? 1 : 2);
      EXPECT_GE(run, last_run) << "round " << round;
      last_run = run;
      if (op.kind == OpKind::kInsert) {
        EXPECT_EQ(known_ids.count(op.id), 0u);
        continue;
      }
      ASSERT_EQ(known_ids.count(op.id), 1u) << "round " << round;
      if (op.kind == OpKind::kMove) {
        EXPECT_TRUE(moved.insert(op.id).second) << "round " << round;
      }
      // Deletion takes two steps: a row has to be missing already before a plan may delete it.
      if (op.kind == OpKind::kMarkDeleted) {
        for (const Known& k : known) {
          if (k.id == op.id) {
            EXPECT_EQ(k.presence, "missing");
          }
        }
      }
    }
    // Each row is named by one operation at most.
    std::set<id::ID> named;
    // Wider than the move check above: updates and marks count too, so a row cannot be both moved
    // and marked missing.
    for (const Op& op : got.ops) {
      if (op.kind != OpKind::kInsert) {
        EXPECT_TRUE(named.insert(op.id).second) << "round " << round;
      }
    }
    // Files that could not be read or were too young count as seen too.
    EXPECT_EQ(got.counters.seen, static_cast<int64_t>(listed.size()));
  }
}

}  // namespace
}  // namespace quillmere::scanner
