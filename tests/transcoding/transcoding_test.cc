/*
 * Checks the plain records and error kinds of the transcoding module without a manager or an
 * engine. Records are written to JSON and compared as exact text, so field names, their order and
 * the omission of an unset cost are all pinned, then read back to show that nothing is lost.
 * Malformed input must come back as a failed result. The error kinds are looked up through layers
 * of wrapping, where their code, HTTP status and identity must survive.
 */
#include "transcoding/transcoding.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace quillmere::transcoding {
namespace {

TEST(RecordsTest, JSONForms) {
  EXPECT_EQ(ToJSON(Rung{.width = 1280, .height = 720, .bitrate = 3000000}).dump(),
            R"({"width":1280,"height":720,"bitrate":3000000})");
  // The cost appears only when set; the record above, which leaves it out, has no such key.
  EXPECT_EQ(ToJSON(Rung{.width = 1280, .height = 720, .bitrate = 3000000, .cost = 0.5}).dump(),
            R"({"width":1280,"height":720,"bitrate":3000000,"cost":0.5})");
  // Members are found by name, so their order in the input does not matter.
  Rung back = RungFromJSON(nlohmann::json::parse(R"({"bitrate":1,"height":2,"width":3})")).value();
  EXPECT_EQ(back, (Rung{.width = 3, .height = 2, .bitrate = 1}));
  EXPECT_FALSE(RungFromJSON(nlohmann::json::parse(R"({"width":"wide","height":2,"bitrate":1})")));

  // The numbers agree with each other: 10 x 10 tiles hold 100 frames a sheet, so 250 frames need 3
  // sheets.
  PreviewLayout layout{.interval_ms = 10000, .tile_width = 320, .tile_height = 180, .columns = 10, .rows = 10,
                       .frames = 250, .sheets = 3};
  EXPECT_EQ(ToJSON(layout).dump(),
            R"({"interval_ms":10000,"tile_width":320,"tile_height":180,"columns":10,"rows":10,"frames":250,"sheets":3})");
  EXPECT_EQ(PreviewLayoutFromJSON(nlohmann::json::parse(ToJSON(layout).dump())).value(), layout);
}

TEST(RecordsTest, ConversionRequestsAreStoredUnderTheirFieldNames) {
  ConvertSpec s{.root = "/films", .rel_path = "a/b.mkv", .video_index = 0, .copy_video = true, .height = 720,
                .video_bitrate = 3000000, .deinterlace = true, .tone_map = true, .audio_index = 2, .copy_audio = true,
                .audio_channels = 2, .audio_sample_rate = 96000, .duration = milliseconds(5400123)};
  // The ordered type keeps the members in the order they were written, which the exact text
  // comparison below needs. Duration is stored in nanoseconds: 5400123 ms becomes 5400123000000.
  nlohmann::ordered_json j = ToJSON(s);
  EXPECT_EQ(j.dump(),
            R"({"Root":"/films","RelPath":"a/b.mkv","VideoIndex":0,"CopyVideo":true,"Height":720,)"
            R"("VideoBitrate":3000000,"Deinterlace":true,"ToneMap":true,"AudioIndex":2,"CopyAudio":true,)"
            R"("AudioChannels":2,"AudioSampleRate":96000,"Duration":5400123000000})");
  EXPECT_EQ(ConvertSpecFromJSON(nlohmann::json::parse(j.dump())).value(), s);
  // Absent members keep their defaults; a missing source or a member of another type fails.
  ConvertSpec bare = ConvertSpecFromJSON(nlohmann::json{{"Root", "/r"}, {"RelPath", "f.mkv"}}).value();
  // -1 rather than 0 is the default, because 0 is a valid index, as the request above shows.
  EXPECT_EQ(bare.video_index, -1);
  EXPECT_EQ(bare.audio_index, -1);
  // In turn: no Root, an empty Root, a string for a number, a number for a flag, a fraction for a
  // whole number, and an array instead of an object. None is converted silently.
  for (const char* bad : {R"({"RelPath":"f"})", R"({"Root":"","RelPath":"f"})", R"({"Root":"/r","RelPath":"f","Height":"720"})",
                          R"({"Root":"/r","RelPath":"f","CopyVideo":1})", R"({"Root":"/r","RelPath":"f","Height":7.5})",
                          "[]"}) {
    EXPECT_FALSE(ConvertSpecFromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(RecordsTest, ErrorsAreToldApartByIdentity) {
  const auto* full = As<Error>(kErrChainFull);
  const auto* busy = As<Error>(kErrBusy);
  ASSERT_TRUE(full && busy);
  // Both kinds give a client the same code, so callers that must tell a full chain from a busy
  // server have to compare with Is, not by code.
  EXPECT_EQ(full->ErrorCode(), busy->ErrorCode());
  EXPECT_EQ(full->HTTPStatus(), 503);
  EXPECT_FALSE(Is(kErrChainFull, kErrBusy));
  struct Case {
    quillmere::Error err;
    std::string code;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {kErrChainFull, "resources_exhausted", 503, "the chosen conversion chain has no room left"},
      {kErrBusy, "resources_exhausted", 503, "too many conversions are running on the server"},
      {kErrNoSpace, "resources_exhausted", 503, "not enough free space for temporary segments"},
      {kErrNotStarted, "transcode_failed", 502, "the media conversion could not start"},
      {kErrStopped, "session_stopped", 409, "the session was stopped while its conversion started"},
  };
  for (const Case& c : cases) {
    // The lookup goes through a wrapper, as callers add their own context; the kind's code and
    // status must still be reachable.
    const auto* e = As<Error>(Errorf("playback: %w", c.err));
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->ErrorCode(), c.code);
    EXPECT_EQ(e->HTTPStatus(), c.status);
    EXPECT_EQ(c.err.Message(), c.text);
  }
  // Wrapped twice ("%w: %v" inside another wrap), the kind is still found.
  quillmere::Error twice = Errorf("%w: %v", kErrUnreadable, Errorf("%w: %v", kErrUnreadable, quillmere::Error::New("moov")));
  // Three layers lie above the inner "moov" error here. The check after it makes sure that a deep
  // search does not match an unrelated kind.
  EXPECT_TRUE(Is(Errorf("manager: %w", twice), kErrUnreadable));
  EXPECT_FALSE(Is(twice, kErrConversionFailed));
}

}  // namespace
}  // namespace quillmere::transcoding
