/*
 * Exercises the collector that folds log records into groups of recent samples, mostly through a
 * fixture that hands it built records and a clock the test controls. Results are read back through
 * Snapshot, Get and ToJSON, while a few tests call the recent_detail helpers for cutting, source
 * text and secret keys directly. Each Add moves the clock on, so the order of the Add calls
 * decides which group and which sample stands at the index a test reads. The last test goes
 * through a Logger instead, to check the callback for new groups.
 */
#include "platform/logging/recent.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmere::logging {
namespace {

using nlohmann::json;

// A collector with a clock the test moves, and records made as the handler makes them.
struct Fixture {
  // The collector's clock captures this and reads the field at each call, so changing it takes
  // effect at once, without telling the collector.
  quillmere::Time now = FromUnixMilli(1766000000000);
  std::shared_ptr<Recent> recent;
  // Zero for both leaves the limits to Recent; the tests below then see at most 200 groups and 5
  // samples per group.
  explicit Fixture(int groups = 0, int samples = 0)
      : recent(std::make_shared<Recent>(groups, samples, [this] { return now; })) {}

  // The handler's attributes and the prefix travel apart from the record's own attributes, and an
  // empty source adds no source attribute at all.
  void Add(int level, std::string msg, std::vector<Attr> attrs, std::string source = "f (a/b:1)",
           std::vector<Attr> handler = {}, std::string prefix = "") {
    Record r;
    r.time = now;
    r.level = level;
    r.message = std::move(msg);
    r.attrs = std::move(attrs);
    std::vector<Attr> extras;
    if (!source.empty()) extras.push_back(String("source", source));
    recent->Add(handler, prefix, r, extras);
    // Time moves after the record is stored, so the first one carries the start time and seven
    // records end at start + 6 s.
    now += std::chrono::seconds(1);
  }
};

TEST(RecentTest, GroupsByLevelComponentMessageAndPlace) {
  Fixture f;
  for (int i = 0; i < 7; ++i) {
    // The attempt and the correlation id differ on each pass, yet all seven records must land in
    // one group: neither is part of what tells groups apart.
    f.Add(kWarn, "jobs: retrying", {Int("attempt", i), String("correlation_id", "r" + std::to_string(i))}, "f (a/b:1)",
          {String("component", "jobs")});
  }
  // Level, component and message are the same as above; the source alone makes this a second
  // group.
  f.Add(kWarn, "jobs: retrying", {}, "g (a/b:9)", {String("component", "jobs")});
  Snapshot s = f.recent->Snapshot(kWarn);
  ASSERT_EQ(s.groups.size(), 2u);
  const Group& g = s.groups[1];  // updated before the other
  EXPECT_EQ(g.count, 7);
  EXPECT_EQ(g.component, "jobs");
  EXPECT_EQ(g.source, "f (a/b:1)");
  EXPECT_EQ(g.level, "WARN");
  // Of attempts 0 to 6 only the newest five stay, newest first: 6, 5, 4, 3, 2. The count still
  // covers all seven.
  ASSERT_EQ(g.samples.size(), 5u);
  EXPECT_EQ(g.samples[0].attrs.at("attempt"), "6");
  EXPECT_EQ(g.samples[0].correlation_id, "r6");
  EXPECT_EQ(g.samples[4].attrs.at("attempt"), "2");
  EXPECT_EQ(g.first_seen, FromUnixMilli(1766000000000));
  EXPECT_EQ(g.last_seen, FromUnixMilli(1766000006000));
  EXPECT_EQ(g.id.size(), 16u);
  EXPECT_EQ(g.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto got = f.recent->Get(g.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count, 7);
  EXPECT_FALSE(f.recent->Get("0000000000000000"));
}

TEST(RecentTest, EvictsTheGroupUpdatedLeastRecently) {
  Fixture f;
  for (int i = 0; i < 200; ++i) f.Add(kError, "problem " + std::to_string(i), {});
  f.Add(kError, "problem 0", {});  // seen first, but updated again
  // This is the 201st distinct message, one over the limit. Problem 0 was just refreshed, so
  // problem 1 is now the stalest and goes, which makes dropped 1.
  f.Add(kError, "problem 200", {});
  Snapshot s = f.recent->Snapshot(kWarn);
  EXPECT_EQ(s.groups.size(), 200u);
  EXPECT_EQ(s.dropped, 1);
  bool has0 = false, has1 = false;
  for (const Group& g : s.groups) {
    has0 |= g.message == "problem 0";
    has1 |= g.message == "problem 1";
  }
  EXPECT_TRUE(has0);
  EXPECT_FALSE(has1);
  EXPECT_EQ(s.groups[0].message, "problem 200");
}

TEST(RecentTest, MasksSecretKeysAndURLs) {
  Fixture f;
  // Three keys are masked whole because of their names. The URL and the error text are not: only
  // the user part and the query inside them are replaced.
  f.Add(kWarn, "db: failed",
        {String("Authorization", "Bearer x"), String("session_cookie", "c"), String("tokens_used", "12"),
         String("url", "http://u:p@tv.local/x?t=1"), String("plain", "kept"), Err(Error::New("at http://u:p@h/?q=1"))},
        "", {}, "");
  // The prefix is joined to the key, so the value is stored, and masked, under db.password.
  f.Add(kWarn, "db: other", {String("password", "p")}, "", {}, "db.");
  Snapshot s = f.recent->Snapshot(kWarn);
  ASSERT_EQ(s.groups.size(), 2u);
  const Sample& a = s.groups[1].samples[0];
  EXPECT_EQ(a.attrs.at("Authorization"), "[masked]");
  EXPECT_EQ(a.attrs.at("session_cookie"), "[masked]");
  EXPECT_EQ(a.attrs.at("tokens_used"), "[masked]");
  EXPECT_EQ(a.attrs.at("url"), "http://xxxxx@tv.local/x?xxxxx");
  EXPECT_EQ(a.attrs.at("plain"), "kept");
  EXPECT_EQ(a.error, "at http://xxxxx@h/?xxxxx");
  EXPECT_EQ(s.groups[0].samples[0].attrs.at("db.password"), "[masked]");
}

TEST(RecentTest, CutsLongValues) {
  std::string long_text(5000, 'a');
  long_text[4095] = '\xc3';  // a character split by the cut at 4096
  long_text[4096] = '\xa9';
  // For this key the end is kept: 5000 - 4096 = 904, so bytes 904 to 4999 follow the ellipsis and
  // the two-byte character stays whole. The stack key below keeps its beginning instead.
  std::string stderr_tail = recent_detail::Cut("error_detail.stderr", long_text);
  EXPECT_EQ(stderr_tail, "\u2026" + long_text.substr(5000 - 4096));
  std::string head = recent_detail::Cut("stack", long_text);
  EXPECT_EQ(head, long_text.substr(0, 4095) + "\u2026");  // the split character's first byte is dropped
  EXPECT_EQ(recent_detail::Cut("k", "short"), "short");

  Fixture f;
  f.Add(kError, "engine: failed", {GroupAttr("error_detail", String("stderr", std::string(5000, 'e')))});
  Snapshot snap = f.recent->Snapshot(kWarn);
  const Sample& s = snap.groups[0].samples[0];
  // The ellipsis is three bytes in UTF-8 and comes on top of the 4096 kept, so a cut value is
  // longer than the limit.
  EXPECT_EQ(s.attrs.at("error_detail.stderr").size(), 4096u + 3);
}

TEST(RecentTest, KeepsFortyOrdinaryAttributesButStillTakesTheNamedOnes) {
  Fixture f;
  std::vector<Attr> attrs;
  // Counting from 100 gives all keys three digits, so k100 to k139 are the first forty both in the
  // order added and when sorted.
  for (int i = 0; i < 50; ++i) attrs.push_back(Int("k" + std::to_string(100 + i), i));
  // These three come after the limit is reached, so the collector has to read on past it. They
  // fill fields of their own and take none of the forty places.
  attrs.push_back(Err(Error::New("late error")));
  attrs.push_back(String("component", "late"));
  attrs.push_back(String("correlation_id", "c1"));
  f.Add(kWarn, "m", attrs);
  Snapshot snap = f.recent->Snapshot(kWarn);
  const Group& g = snap.groups[0];
  const Sample& s = g.samples[0];
  EXPECT_EQ(s.attrs.size(), 40u);
  EXPECT_TRUE(s.attrs.count("k139"));
  EXPECT_FALSE(s.attrs.count("k140"));
  EXPECT_EQ(s.error, "late error");
  EXPECT_EQ(s.correlation_id, "c1");
  EXPECT_EQ(g.component, "late");
  EXPECT_EQ(g.source, "f (a/b:1)");
}

TEST(RecentTest, SourceTextOfAGroup) {
  EXPECT_EQ(recent_detail::SourceText(GroupAttr("", String("function", "f"), String("file", "a/b"), Int("line", 7)).value),
            "f (a/b:7)");
  // Missing parts leave their punctuation standing, and a value that is plain text passes through
  // unchanged.
  EXPECT_EQ(recent_detail::SourceText(GroupAttr("", String("function", "f")).value), "f (:)");
  EXPECT_EQ(recent_detail::SourceText(Value::OfString("text")), "text");
}

TEST(RecentTest, SecretKeys) {
  for (const char* k : {"db.password", "Authorization", "session_cookie", "tokens_used", "API_KEY", "x.apikey",
                        "setup_code", "passwd", "client_secret"}) {
    EXPECT_TRUE(recent_detail::SecretKey(k)) << k;
  }
  // In these cases the part after the last dot decides: db.password is secret, while
  // password.length and token.count are not.
  for (const char* k : {"path", "token.count", "user", "password.length"}) {
    EXPECT_FALSE(recent_detail::SecretKey(k)) << k;
  }
}

TEST(RecentTest, SnapshotFiltersClearsAndWritesJSON) {
  Fixture f;
  EXPECT_EQ(ToJSON(f.recent->Snapshot(kWarn))["groups"], json::array());
  f.Add(kWarn, "w", {});
  f.Add(kError, "e", {String("k", "v")}, "", {String("component", "c")});
  EXPECT_EQ(f.recent->Snapshot(kError).groups.size(), 1u);
  EXPECT_EQ(f.recent->Snapshot(kWarn).groups.size(), 2u);
  std::string text = ToJSON(f.recent->Snapshot(kError)).dump();
  json j = json::parse(text);
  const json& g = j["groups"][0];
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the documented order; nlohmann::json sorts, so check the text.
  EXPECT_LT(text.find("\"id\""), text.find("\"level\""));
  EXPECT_LT(text.find("\"level\""), text.find("\"component\""));
  EXPECT_LT(text.find("\"component\""), text.find("\"message\""));
  EXPECT_LT(text.find("\"message\""), text.find("\"count\""));
  EXPECT_LT(text.find("\"count\""), text.find("\"first_seen\""));
  EXPECT_LT(text.find("\"last_seen\""), text.find("\"samples\""));
  // An empty source or error is left out of the JSON rather than written as an empty string.
  EXPECT_FALSE(g.contains("source"));
  EXPECT_EQ(g["samples"][0]["attrs"]["k"], "v");
  EXPECT_FALSE(g["samples"][0].contains("error"));
  EXPECT_EQ(j["dropped"], 0);

  // The jump sets the time of Clear well apart from the earlier records, so since can only match
  // if Clear reads the clock anew.
  f.now += std::chrono::hours(1);
  quillmere::Time cleared = f.now;
  f.recent->Clear();
  Snapshot s = f.recent->Snapshot(kWarn);
  EXPECT_TRUE(s.groups.empty());
  EXPECT_EQ(s.dropped, 0);
  EXPECT_EQ(s.since, cleared);
}

TEST(RecentTest, OnNewIsToldOfNewGroupsOnlyAndMayLog) {
  std::ostringstream out;
  auto recent = NewRecent();
  Logger log = NewWith(StreamSink(out), "json", nullptr, recent);
  std::vector<std::string> told;
  // The callback logs through the same logger that feeds this collector, so it must be called at a
  // point where a nested log call can finish. Its Info line must not be reported as a new group
  // either, as the list checked below shows.
  recent->OnNew([&](const Group& g) {
    told.push_back(g.message);
    log.Info("errorreport: new problem", String("id", g.id));  // logging from the callback is fine
  });
  for (int i = 0; i < 2; ++i) log.Warn("a: one");  // one place in the code: one group
  log.Error("a: two");
  EXPECT_EQ(told, (std::vector<std::string>{"a: one", "a: two"}));
}

}  // namespace
}  // namespace quillmere::logging
