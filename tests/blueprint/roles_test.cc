#include "blueprint/roles.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "blueprint/cards.h"

namespace quillmere::blueprint {
namespace {

using Views = std::vector<std::string_view>;

TEST(Roles, TheTableOfMethods) {
  ASSERT_EQ(RoleMethods().size(), 22u);
  std::set<std::string_view> methods, events;
  for (const RoleMethod& m : RoleMethods()) {
    EXPECT_TRUE(methods.insert(m.method).second) << m.method;
    EXPECT_TRUE(events.insert(m.event).second) << m.event;
    const Card* card = LookupCard(m.event);
    ASSERT_NE(card, nullptr) << m.event;
    EXPECT_TRUE(card->event) << m.event;
    EXPECT_EQ(RoleByMethod(m.method), &m);
    EXPECT_EQ(RoleByEvent(m.event), &m);
  }

  const RoleMethod* recording = RoleByMethod("tv.recording");
  ASSERT_NE(recording, nullptr);
  EXPECT_EQ(recording->event, "event.tv_recording");
  EXPECT_EQ(recording->role, "recordings");
  EXPECT_EQ(RoleByMethod("tv.recordings")->role, "recordings");
  EXPECT_EQ(RoleByMethod("tv.channels")->role, "tv");
  EXPECT_EQ(RoleByMethod("surface.render"), nullptr);
  EXPECT_EQ(RoleByMethod("no.method"), nullptr);
  for (const char* not_role : {"event.surface_render", "event.surface_action", "event.timer", "event.check",
                               "event.settings_changed", "return.results"})
    EXPECT_EQ(RoleByEvent(not_role), nullptr) << not_role;

  EXPECT_EQ(EventsOfRole("metadata"),
            (Views{"event.metadata_search", "event.metadata_details", "event.metadata_season", "event.metadata_find",
                   "event.metadata_images", "event.metadata_image", "event.metadata_videos"}));
  EXPECT_EQ(EventsOfRole("debrid"), (Views{"event.debrid_connect", "event.debrid_unlock", "event.debrid_submit",
                                           "event.debrid_torrent"}));
  EXPECT_EQ(EventsOfRole("recordings"), (Views{"event.tv_recordings", "event.tv_recording"}));
  EXPECT_EQ(EventsOfRole("tv"), (Views{"event.tv_channels"}));
  EXPECT_TRUE(EventsOfRole("nope").empty());
  std::map<std::string_view, size_t> sizes;
  for (const RoleMethod& m : RoleMethods()) sizes[m.role]++;
  EXPECT_EQ(sizes, (std::map<std::string_view, size_t>{{"search", 1}, {"transfer", 2}, {"debrid", 4},
                                                       {"subtitles", 2}, {"metadata", 7}, {"downloads", 1},
                                                       {"music", 2}, {"tv", 1}, {"recordings", 2}}));
}

TEST(Roles, RefusalCodesOfEveryRoleAndKind) {
  EXPECT_EQ(std::vector<std::string_view>(RefusalKinds().begin(), RefusalKinds().end()),
            (Views{"refused", "unavailable", "bad_credentials", "token_expired", "not_premium", "quota", "busy",
                   "login", "not_found", "unauthorized"}));
  const std::map<std::pair<std::string_view, std::string_view>, std::string_view> codes{
      {{"transfer", "refused"}, "client_refused"},
      {{"transfer", "unavailable"}, "client_unavailable"},
      {{"debrid", "refused"}, "debrid_refused"},
      {{"debrid", "unavailable"}, "debrid_unavailable"},
      {{"debrid", "bad_credentials"}, "debrid_bad_credentials"},
      {{"debrid", "token_expired"}, "debrid_token_expired"},
      {{"debrid", "not_premium"}, "debrid_not_premium"},
      {{"subtitles", "refused"}, "subtitles_refused"},
      {{"subtitles", "unavailable"}, "unavailable"},
      {{"subtitles", "quota"}, "subtitles_refused"},
      {{"subtitles", "busy"}, "subtitles_refused"},
      {{"subtitles", "login"}, "subtitles_refused"},
      {{"metadata", "not_found"}, "metadata_not_found"},
      {{"metadata", "unauthorized"}, "metadata_unauthorized"},
      {{"metadata", "unavailable"}, "unavailable"},
      {{"music", "not_found"}, "metadata_not_found"},
      {{"music", "unavailable"}, "unavailable"},
  };
  const std::set<std::string_view> with_table{"transfer", "debrid", "subtitles", "metadata", "music"};
  for (std::string_view role :
       {"search", "transfer", "debrid", "subtitles", "metadata", "downloads", "music", "tv", "recordings"}) {
    EXPECT_EQ(HasRefusalCodes(role), with_table.contains(role)) << role;
    for (std::string_view kind : RefusalKinds()) {
      auto it = codes.find({role, kind});
      SCOPED_TRACE(std::string(role) + "/" + std::string(kind));
      EXPECT_EQ(RefusalCodeOf(role, kind).has_value(), it != codes.end());
      EXPECT_EQ(RefusalCode(role, kind), it == codes.end() ? "unavailable" : it->second);
    }
  }
  EXPECT_EQ(RefusalCode("debrid", ""), "unavailable");
  for (std::string_view kind : RefusalKinds())
    EXPECT_EQ(IsReasonKind(kind), kind == "quota" || kind == "busy" || kind == "login") << kind;
}

TEST(Roles, TheErrorOfARefusal) {
  struct Case {
    std::string role, kind, message;
    Value retry_after;
    protocol::Error want;
  };
  const std::vector<Case> cases{
      {"debrid", "token_expired", "session over", {}, {"debrid_token_expired", "session over"}},
      {"debrid", "token_expired", "session over", 60.0, {"debrid_token_expired", "session over"}},
      {"subtitles", "busy", "slow down", 300000.0, {"subtitles_refused", "slow down", "busy", 172800}},
      {"subtitles", "busy", "slow down", 172800.0, {"subtitles_refused", "slow down", "busy", 172800}},
      {"subtitles", "quota", "spent", 90.9, {"subtitles_refused", "spent", "quota", 90}},
      {"subtitles", "login", "refused", 0.5, {"subtitles_refused", "refused", "login"}},
      {"subtitles", "busy", "slow down", 0.0, {"subtitles_refused", "slow down", "busy"}},
      {"subtitles", "busy", "slow down", -5.0, {"subtitles_refused", "slow down", "busy"}},
      {"subtitles", "busy", "slow down", {}, {"subtitles_refused", "slow down", "busy"}},
      {"subtitles", "busy", "slow down", std::string("300"), {"subtitles_refused", "slow down", "busy"}},
      {"subtitles", "busy", "slow down", std::numeric_limits<double>::quiet_NaN(),
       {"subtitles_refused", "slow down", "busy"}},
      {"subtitles", "busy", "slow down", std::numeric_limits<double>::infinity(),
       {"subtitles_refused", "slow down", "busy", 172800}},
      {"search", "busy", "no", 30.0, {"unavailable", "no", "busy", 30}},
      {"search", "refused", "no", {}, {"unavailable", "no"}},
      {"music", "refused", "no", {}, {"unavailable", "no"}},
      {"transfer", "", "no kind", {}, {"unavailable", "no kind"}},
      {"metadata", "not_found", "line\x01one\ttwo\u200bend", {}, {"metadata_not_found", "line one two end"}},
      {"metadata", "not_found", std::string(1200, 'x'), {}, {"metadata_not_found", std::string(1000, 'x') + "…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + "/" + c.kind);
    protocol::Error e = Refusal(c.role, c.kind, c.message, c.retry_after);
    EXPECT_EQ(e.code, c.want.code);
    EXPECT_EQ(e.message, c.want.message);
    EXPECT_EQ(e.reason, c.want.reason);
    EXPECT_EQ(e.retry_after, c.want.retry_after);
  }
}

TEST(Roles, TheAnswerTable) {
  size_t rows = 0;
  for (const auto& card : Cards()) {
    if (!card->kind.starts_with("return.")) continue;
    std::optional<std::string_view> events = AnsweredEvents(card->kind);
    if (card->kind == "return.refusal") {
      EXPECT_FALSE(events.has_value());
      continue;
    }
    ASSERT_TRUE(events.has_value()) << card->kind;
    rows++;
  }
  EXPECT_EQ(rows, 28u);
  EXPECT_EQ(AnsweredEvents("return.transfer"), "event.transfer_add event.transfer_status");
  EXPECT_TRUE(Answers("return.transfer", "event.transfer_add"));
  EXPECT_TRUE(Answers("return.transfer", "event.transfer_status"));
  EXPECT_FALSE(Answers("return.transfer", "event.transfer"));
  EXPECT_TRUE(Answers("return.debrid_torrent", "event.debrid_submit"));
  EXPECT_FALSE(Answers("return.results", "event.transfer_add"));
  EXPECT_FALSE(Answers("return.toast", "event.surface_render"));
  EXPECT_FALSE(Answers("return.check", "event.timer"));
  EXPECT_TRUE(Answers("return.refusal", "event.surface_action"));  // ruled apart
}

}  // namespace
}  // namespace quillmere::blueprint
