/*
 * Holds the table of what each kind of client can play and fits it to one client and file.
 * LookupProfile turns a requested name into a copy of a table entry, ForAudioFile widens that copy
 * for files without video, and Narrow cuts the rules down to what the client declared, adding a
 * rule for a declared codec the profile lacks where an extra rule exists. DrawnSubtitle decides on
 * its own whether the client can draw the selected bitmap subtitle. The tables are built on first
 * use and only read afterwards; callers get copies they may change.
 */
#include "playback/profiles.h"

#include <algorithm>

#include "base/strings.h"
#include "playback/decide.h"

namespace quillmere::playback {

namespace {

// Set during program start-up, like kH264Profiles below, and copied into the tables when they are
// first built, so no static initialiser in another file should look up a profile.
const std::string kExp(kExperimental);


// Maps each container to its support level, the same one for all of them.
std::map<std::string, std::string> Containers(std::initializer_list<const char*> l) {
  std::map<std::string, std::string> m;
  for (const char* c : l) m[c] = kExp;
  return m;
}

// The arguments fill VideoRule by position: level, width and height are three plain ints in a row,
// so swapping two still compiles.
VideoRule V(const char* codec, std::vector<std::string> profiles, int level, int w, int h, std::vector<int> depths,
            std::vector<std::string> hdr, std::vector<std::string> containers) {
  return VideoRule{codec, std::move(profiles), level, w, h, std::move(depths), std::move(hdr), std::move(containers),
                   kExp};
}
AudioRule A(const char* codec, int channels, std::vector<std::string> containers) {
  return AudioRule{codec, channels, std::move(containers), kExp};
}

const std::vector<std::string> kH264Profiles = {"constrained baseline", "baseline", "main", "high"};

// Each map key must equal the profile's name, because lookup goes by the key while ID and
// ForAudioFile use the name.
std::map<std::string, Profile> BuildProfiles() {
  std::map<std::string, Profile> t;
  Profile conservative;
  conservative.name = "conservative";
  conservative.containers = Containers({"mp4"});
  conservative.video = {V("h264", kH264Profiles, 41, 1920, 1080, {8}, {}, {"mp4"})};
  conservative.audio = {A("aac", 2, {"mp4"}), A("mp3", 2, {"mp4"})};
  t["conservative"] = conservative;

  Profile chromium;
  chromium.name = "web-chromium";
  chromium.containers = Containers({"mp4", "webm"});
  chromium.video = {V("h264", kH264Profiles, 52, 4096, 2304, {8}, {}, {"mp4"}),
                    V("vp9", {"profile 0"}, 0, 4096, 2304, {8}, {}, {"mp4", "webm"}),
                    V("av1", {"main"}, 0, 4096, 2304, {8, 10}, {}, {"mp4", "webm"})};
  chromium.audio = {A("aac", 6, {"mp4"}), A("mp3", 2, {"mp4"}), A("opus", 8, {"mp4", "webm"}),
                    A("vorbis", 6, {"webm"}), A("flac", 8, {"mp4"})};
  t["web-chromium"] = chromium;
  // Copied after chromium is complete, so a change to its rules above reaches this profile too.
  Profile firefox = chromium;
  firefox.name = "web-firefox";
  t["web-firefox"] = firefox;

  Profile safari;
  safari.name = "web-safari";
  safari.containers = Containers({"mp4"});
  safari.video = {V("h264", kH264Profiles, 52, 4096, 2304, {8}, {}, {"mp4"}),
                  V("hevc", {"main", "main 10"}, 153, 3840, 2160, {8, 10}, {"hdr10", "hlg"}, {"mp4"})};
  safari.audio = {A("aac", 6, {"mp4"}), A("mp3", 2, {"mp4"}), A("ac3", 6, {"mp4"}), A("eac3", 6, {"mp4"}),
                  A("flac", 8, {"mp4"})};
  t["web-safari"] = safari;

  // Repeats the container list of the next profile for its audio rules; a container added to one
  // has to be added to the other as well.
  const std::vector<std::string> all = {"mp4", "matroska", "webm", "mpegts", "avi", "mpeg"};
  Profile tv;
  tv.name = "androidtv";
  tv.containers = Containers({"mp4", "matroska", "webm", "mpegts", "avi", "mpeg"});
  tv.selects_audio = true;
  // Each codec here also needs an entry in BitmapSubtitleNames, or DrawnSubtitle never returns it.
  tv.draws_subtitles = {"hdmv_pgs_subtitle", "dvb_subtitle", "dvd_subtitle"};
  tv.video = {
      V("h264", kH264Profiles, 52, 4096, 2304, {8}, {}, {"mp4", "matroska", "webm", "mpegts", "avi"}),
      V("hevc", {"main", "main 10"}, 186, 7680, 4320, {8, 10}, {"hdr10", "hlg", "hdr10plus", "dolby_vision"},
        {"mp4", "matroska", "webm", "mpegts"}),
      V("vp9", {"profile 0", "profile 2"}, 0, 7680, 4320, {8, 10}, {"hdr10", "hlg"}, {"mp4", "matroska", "webm"}),
      V("av1", {"main"}, 0, 7680, 4320, {8, 10}, {"hdr10", "hlg"}, {"mp4", "matroska", "webm"}),
      V("mpeg2video", {}, 0, 1920, 1088, {8}, {}, {"mpegts", "mpeg", "matroska"}),
      V("mpeg4", {}, 0, 1920, 1088, {8}, {}, {"avi", "matroska", "mp4"}),
      V("vc1", {}, 0, 1920, 1088, {8}, {}, {"matroska"}),
  };
  tv.audio = {A("aac", 8, all),
              A("mp3", 2, all),
              A("ac3", 6, all),
              A("eac3", 8, all),
              A("truehd", 8, {"matroska"}),
              A("dts", 8, {"matroska", "mp4", "mpegts", "avi", "mpeg"}),
              A("flac", 8, {"mp4", "matroska", "webm"}),
              A("opus", 8, {"mp4", "matroska", "webm"}),
              A("vorbis", 8, {"matroska", "webm"}),
              A("mp2", 2, {"mpegts", "mpeg", "matroska", "avi"})};
  t["androidtv"] = tv;
  Profile mobile = tv;
  mobile.name = "android-mobile";
  // Relies on the h264 rule being first in tv.video. A rule inserted before it there would get
  // these profiles and depths instead, and h264 would stay at 8 bits.
  mobile.video[0].profiles = {"constrained baseline", "baseline", "main", "high", "high 10"};
  mobile.video[0].bit_depths = {8, 10};
  t["android-mobile"] = mobile;
  return t;
}

const std::map<std::string, Profile>& Profiles() {
  static const std::map<std::string, Profile> t = BuildProfiles();
  return t;
}

// LookupProfile follows an alias once, so the target must be a key of the profile table and not
// another alias.
const std::map<std::string, std::string>& Aliases() {
  static const std::map<std::string, std::string> t = {
      {"web-chrome", "web-chromium"}, {"web-edge", "web-chromium"}, {"web-opera", "web-chromium"}};
  return t;
}

// Keyed by lower-case codec. Sizes, depths and HDR formats are left empty because Narrow fills
// them from the client's declaration.
const std::map<std::string, VideoRule>& ExtraVideoRules() {
  static const std::map<std::string, VideoRule> t = {
      {"hevc", VideoRule{"hevc", {"main", "main 10"}, 0, 0, 0, {}, {}, {"mp4"}, kExp}}};
  return t;
}

// Maps the codec names of streams to the short names clients use when they declare subtitles.
const std::map<std::string, std::string>& BitmapSubtitleNames() {
  static const std::map<std::string, std::string> t = {
      {"hdmv_pgs_subtitle", "pgs"}, {"dvb_subtitle", "dvb"}, {"dvd_subtitle", "vobsub"}};
  return t;
}

// Compares exactly, so for strings the case matters.
template <class T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::vector<AudioRule> Pcm(int channels, std::vector<std::string> containers) {
  std::vector<AudioRule> out;
  for (const char* c : {"pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le"}) out.push_back(A(c, channels, containers));
  return out;
}

}  // namespace

// Validated support passes regardless of the flag, experimental support only with it, and any
// other value is refused.
bool Usable(std::string_view support, bool allow_experimental) {
  return support == kValidated || (support == kExperimental && allow_experimental);
}

std::string Profile::ID() const { return name + "@" + std::to_string(version); }

// Reads the form ID writes, with the version optional. " Web-Chrome@1 " is trimmed and lowered,
// split into "web-chrome" and "1", and the alias gives "web-chromium"; it matches if that
// profile's version is 1. An unknown name or another version gives the conservative profile and
// false, so the caller can tell a fallback from a real match.
std::pair<Profile, bool> LookupProfile(std::string_view name) {
  const std::string n = strings::ToLower(strings::TrimSpace(name));
  const strings::Cut cut = strings::CutAt(n, "@");
  const std::string_view version = cut.after;
  std::string key(cut.before);
  if (auto a = Aliases().find(key); a != Aliases().end()) key = a->second;
  auto it = Profiles().find(key);
  const Profile& fallback = Profiles().at("conservative");
  if (it == Profiles().end()) return {fallback, false};
  // Compared as text, so "01" does not match version 1. A name ending in a bare "@" counts as
  // having no version.
  if (!version.empty() && version != std::to_string(it->second.version)) return {fallback, false};
  return {it->second, true};
}

std::vector<std::string> Lower(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const std::string& s : v) out.push_back(strings::ToLower(s));
  return out;
}

std::pair<std::vector<VideoRule>, std::vector<AudioRule>> Narrow(const Profile& p, const ClientCaps& c) {
  std::vector<VideoRule> video;
  // 1. Rules a client adds by declaring a codec its profile lacks.
  for (const VideoDecl& d : c.video) {
    auto extra = ExtraVideoRules().find(strings::ToLower(d.codec));
    // The extra rule has no size limit of its own, so a declaration without both sizes adds
    // nothing.
    if (extra == ExtraVideoRules().end() || d.max_width <= 0 || d.max_height <= 0) continue;
    const bool profile_has = std::any_of(p.video.begin(), p.video.end(),
                                         [&](const VideoRule& r) { return r.codec == extra->second.codec; });
    // A codec the profile already has is narrowed in step 2 instead, where the declaration cannot
    // exceed the profile's limits.
    if (profile_has) continue;
    VideoRule r = extra->second;
    r.max_width = d.max_width;
    r.max_height = d.max_height;
    // On web-chromium, hevc declared at 3840 by 2160 without depths becomes a rule with that size
    // and 8 bits only. The HDR list is taken over as declared, since there is no profile rule to
    // compare it with.
    r.bit_depths = d.bit_depths.empty() ? std::vector<int>{8} : d.bit_depths;
    r.hdr = d.hdr;
    video.push_back(std::move(r));
  }
  // 2. The profile's rules, as declared.
  for (const VideoRule& rule : p.video) {
    // A client that declares no video keeps the whole profile. Once it declares one codec, rules
    // for codecs it does not name are dropped.
    if (c.video.empty()) {
      video.push_back(rule);
      continue;
    }
    auto d = std::find_if(c.video.begin(), c.video.end(),
                          [&](const VideoDecl& x) { return strings::EqualFold(x.codec, rule.codec); });
    if (d == c.video.end()) continue;
    VideoRule r = rule;
    // Takes the smaller limit, where 0 in the rule means none and 0 in the declaration means not
    // stated. With a rule of 4096, a declared 1920 gives 1920 and a declared 7680 leaves 4096.
    if (d->max_width > 0 && (r.max_width == 0 || r.max_width >= d->max_width)) r.max_width = d->max_width;
    if (d->max_height > 0 && (r.max_height == 0 || r.max_height >= d->max_height)) r.max_height = d->max_height;
    if (!d->bit_depths.empty()) {
      std::vector<int> kept;
      for (int b : r.bit_depths) {
        if (Has(d->bit_depths, b)) kept.push_back(b);
      }
      // No depth in common drops the whole rule: {8} against a declared {10} leaves nothing
      // playable. An empty declaration never gets here and keeps the rule's depths.
      if (kept.empty()) continue;
      r.bit_depths = std::move(kept);
    }
    // Unlike the depths, an empty HDR declaration clears the list, so a client has to name each
    // format it shows. The rule itself stays.
    std::vector<std::string> hdr;
    for (const std::string& h : r.hdr) {
      if (Has(d->hdr, h)) hdr.push_back(h);
    }
    r.hdr = std::move(hdr);
    video.push_back(std::move(r));
  }
  // 3. Audio rules.
  std::vector<AudioRule> audio;
  for (const AudioRule& rule : p.audio) {
    if (c.audio.empty()) {
      audio.push_back(rule);
      continue;
    }
    auto d = std::find_if(c.audio.begin(), c.audio.end(),
                          [&](const AudioDecl& x) { return strings::EqualFold(x.codec, rule.codec); });
    if (d == c.audio.end()) continue;
    AudioRule r = rule;
    // Only ever lowers the limit: with a rule of 6, a declared 2 gives 2, while 8 or 0 leaves 6.
    if (d->max_channels > 0 && d->max_channels < r.max_channels) r.max_channels = d->max_channels;
    audio.push_back(std::move(r));
  }
  return {std::move(video), std::move(audio)};
}

// Needs agreement on three points: the selected stream is a bitmap, the profile draws its codec,
// and the client lists the short name, so hdmv_pgs_subtitle requires "pgs" in any letter case. The
// stream with the selected index settles the answer; nothing selected or no such stream gives
// nullopt.
std::optional<Stream> DrawnSubtitle(const Profile& p, const DecideInput& in) {
  if (!in.subtitle || p.draws_subtitles.empty()) return std::nullopt;
  for (const Stream& s : in.streams) {
    if (s.kind != mediaanalysis::kSubtitle || s.index != *in.subtitle) continue;
    if (s.subtitle_format != "bitmap" || !Has(p.draws_subtitles, s.codec)) return std::nullopt;
    auto name = BitmapSubtitleNames().find(s.codec);
    if (name == BitmapSubtitleNames().end() || !Has(Lower(in.client.subtitles), name->second)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

AudioSet BrowserAudio() {
  AudioSet s;
  s.containers = {"mp3", "flac", "ogg", "wav", "mp4"};
  // Some rules name webm although the set's containers do not; it counts where the profile brings
  // webm itself, as web-chromium does.
  s.rules = {A("mp3", 2, {"mp3", "mp4"}), A("flac", 8, {"flac", "ogg", "mp4"}), A("aac", 6, {"mp4"}),
             A("vorbis", 6, {"ogg", "webm"}), A("opus", 8, {"ogg", "mp4", "webm"})};
  for (AudioRule& r : Pcm(8, {"wav"})) s.rules.push_back(std::move(r));
  return s;
}

AudioSet SafariAudio() {
  AudioSet s;
  s.containers = {"mp3", "flac", "wav", "mp4"};
  s.rules = {A("mp3", 2, {"mp3", "mp4"}), A("flac", 8, {"flac", "mp4"}), A("aac", 6, {"mp4"}), A("alac", 6, {"mp4"})};
  for (AudioRule& r : Pcm(8, {"wav"})) s.rules.push_back(std::move(r));
  return s;
}

AudioSet NativeAudio() {
  AudioSet s = BrowserAudio();
  s.rules.push_back(A("alac", 8, {"mp4"}));
  return s;
}

// A single video stream returns the profile unchanged. Otherwise the set is chosen by the
// profile's name, so a new profile whose name fits none of the patterns gets the small mp3 and aac
// set.
Profile ForAudioFile(const std::vector<Stream>& streams, const Profile& p) {
  for (const Stream& s : streams) {
    if (s.kind == mediaanalysis::kVideo) return p;
  }
  AudioSet set;
  // Must come before the "web-" test, which web-safari would also pass and so receive the ogg
  // container and the vorbis and opus rules.
  if (p.name.find("safari") != std::string::npos) {
    set = SafariAudio();
  } else if (p.name.starts_with("web-")) {
    set = BrowserAudio();
  } else if (p.name.starts_with("android")) {
    set = NativeAudio();
  } else {
    set.containers = {"mp3", "mp4"};
    set.rules = {A("mp3", 2, {"mp3"}), A("aac", 2, {"mp4"})};
  }
  Profile out = p;
  // emplace leaves an existing entry alone, so a container the profile already has keeps its own
  // support level.
  for (const std::string& c : set.containers) out.containers.emplace(c, kExp);
  out.audio = std::move(set.rules);
  // The profile's rules follow the set's without removing repeats. For the conservative profile
  // mp3 then appears twice, once for the mp3 container and once for mp4, and both are needed to
  // cover the two.
  out.audio.insert(out.audio.end(), p.audio.begin(), p.audio.end());
  return out;
}

}  // namespace quillmere::playback
