/*
 * Builds the package's shared error values and turns rungs, preview layouts and conversion
 * requests into JSON and back. The writers fill an ordered_json, so the keys come out in the order
 * of the assignments. The readers first insist on an object, then take one field after another and
 * stop at the first that fails. Rung and PreviewLayout read through the local Field, ConvertSpec
 * through detail::Field.
 */
#include "transcoding/transcoding.h"

#include "base/format.h"
#include "transcoding/jsonfield.h"

namespace quillmere::transcoding {

namespace {

// Inside this namespace a bare Error is the package's own coded class, so the general error type
// has to be written quillmere::Error.
quillmere::Error Coded(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}

// An absent optional member gives T{}, so a rung without "cost" gets 0. A null member counts as
// present and fails as the wrong type, since get throws for a null number.
template <typename T>
Result<T> Field(const nlohmann::json& j, const char* key, bool required) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (required) return Fail(Errorf("transcoding: %q is missing", key));
    return T{};
  }
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return Fail(Errorf("transcoding: %q has the wrong type", key));
  }
}

}  // namespace

// Is compares identity, so callers must return these very objects; a fresh Coded error with the
// same code and status would not match.
const quillmere::Error kErrChainFull =
    Coded("resources_exhausted", 503, "the chosen conversion chain has no room left");
const quillmere::Error kErrBusy = Coded("resources_exhausted", 503, "too many conversions are running on the server");
const quillmere::Error kErrNoSpace = Coded("resources_exhausted", 503, "not enough free space for temporary segments");
const quillmere::Error kErrNotStarted = Coded("transcode_failed", 502, "the media conversion could not start");
const quillmere::Error kErrStopped =
    Coded("session_stopped", 409, "the session was stopped while its conversion started");
const quillmere::Error kErrUnreadable = quillmere::Error::Fixed("transcoding: the file could not be read");
const quillmere::Error kErrNoPreviewRoom = quillmere::Error::Fixed("transcoding: no room left for previews");

std::string OpenFailure::Message() const { return kErrUnreadable.Message() + ": " + cause.Message(); }

// Wraps both kErrUnreadable and the cause, so Is finds either one, while the OpenFailure value
// lets IsUnopened tell a failed open from a bare kErrUnreadable.
quillmere::Error Unopened(const quillmere::Error& cause) {
  OpenFailure f;
  f.cause = cause;
  return quillmere::Error::Make(std::move(f), {kErrUnreadable, cause});
}

bool IsUnopened(const quillmere::Error& err) { return As<OpenFailure>(err) != nullptr; }
const quillmere::Error kErrConversionFailed = quillmere::Error::Fixed("transcoding: the conversion failed");

nlohmann::ordered_json ToJSON(const Rung& r) {
  nlohmann::ordered_json j;
  j["width"] = r.width;
  j["height"] = r.height;
  j["bitrate"] = r.bitrate;
  // A missing "cost" reads back as 0, so leaving it out loses nothing.
  if (r.cost != 0) j["cost"] = r.cost;
  return j;
}

Result<Rung> RungFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a rung is an object"));
  Rung r;
  r.width = TRY(Field<int>(j, "width", true));
  r.height = TRY(Field<int>(j, "height", true));
  r.bitrate = TRY(Field<int64_t>(j, "bitrate", true));
  r.cost = TRY(Field<double>(j, "cost", false));
  return r;
}

nlohmann::ordered_json ToJSON(const PreviewLayout& l) {
  nlohmann::ordered_json j;
  j["interval_ms"] = l.interval_ms;
  j["tile_width"] = l.tile_width;
  j["tile_height"] = l.tile_height;
  j["columns"] = l.columns;
  j["rows"] = l.rows;
  j["frames"] = l.frames;
  j["sheets"] = l.sheets;
  return j;
}

// Each field is required: a layout without "sheets" fails instead of reading as 0 sheets.
Result<PreviewLayout> PreviewLayoutFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a preview layout is an object"));
  PreviewLayout l;
  l.interval_ms = TRY(Field<int64_t>(j, "interval_ms", true));
  l.tile_width = TRY(Field<int>(j, "tile_width", true));
  l.tile_height = TRY(Field<int>(j, "tile_height", true));
  l.columns = TRY(Field<int>(j, "columns", true));
  l.rows = TRY(Field<int>(j, "rows", true));
  l.frames = TRY(Field<int>(j, "frames", true));
  l.sheets = TRY(Field<int>(j, "sheets", true));
  return l;
}

nlohmann::ordered_json ToJSON(const ConvertSpec& s) {
  nlohmann::ordered_json j;
  j["Root"] = s.root;
  j["RelPath"] = s.rel_path;
  j["VideoIndex"] = s.video_index;
  j["CopyVideo"] = s.copy_video;
  j["Height"] = s.height;
  j["VideoBitrate"] = s.video_bitrate;
  j["Deinterlace"] = s.deinterlace;
  j["ToneMap"] = s.tone_map;
  j["AudioIndex"] = s.audio_index;
  j["CopyAudio"] = s.copy_audio;
  j["AudioChannels"] = s.audio_channels;
  j["AudioSampleRate"] = s.audio_sample_rate;
  // Stored as a bare count that the reader hands back to Duration unchanged; 1.5 s becomes
  // 1500000000.
  j["Duration"] = s.duration.count();
  return j;
}

Result<ConvertSpec> ConvertSpecFromJSON(const nlohmann::json& j) {
  constexpr const char* kWhat = "conversion request";
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a conversion request is an object"));
  // The record's own defaults stand for absent keys: without "VideoIndex" the index stays -1, not
  // 0.
  ConvertSpec s;
  // detail::Field lets an absent or null member keep its default, so the two paths are checked
  // beforehand. A number or an empty string is reported as missing too, and is_string has to come
  // before get_ref, which throws on another type.
  for (const char* key : {"Root", "RelPath"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return Fail(Errorf("transcoding: %s: %q is missing", kWhat, key));
    }
  }
  int64_t duration = 0;
  TRY(detail::Field(j, kWhat, "Root", s.root));
  TRY(detail::Field(j, kWhat, "RelPath", s.rel_path));
  TRY(detail::Field(j, kWhat, "VideoIndex", s.video_index));
  TRY(detail::Field(j, kWhat, "CopyVideo", s.copy_video));
  TRY(detail::Field(j, kWhat, "Height", s.height));
  TRY(detail::Field(j, kWhat, "VideoBitrate", s.video_bitrate));
  TRY(detail::Field(j, kWhat, "Deinterlace", s.deinterlace));
  TRY(detail::Field(j, kWhat, "ToneMap", s.tone_map));
  TRY(detail::Field(j, kWhat, "AudioIndex", s.audio_index));
  TRY(detail::Field(j, kWhat, "CopyAudio", s.copy_audio));
  TRY(detail::Field(j, kWhat, "AudioChannels", s.audio_channels));
  TRY(detail::Field(j, kWhat, "AudioSampleRate", s.audio_sample_rate));
  TRY(detail::Field(j, kWhat, "Duration", duration));
  s.duration = Duration(duration);
  return s;
}

}  // namespace quillmere::transcoding
