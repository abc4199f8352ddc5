/*
 * Converts a play plan to JSON field by field and rebuilds it from that JSON. The writers set some
 * members directly, so that they show even when empty, and pass others through Put, which drops
 * empty ones; the reading side relies on the structs' own defaults to restore what was dropped.
 * The plan, its tracks and its nested records are read through Readers, which remember their first
 * type error, so many Get calls can be chained and checked once. A fault anywhere gives an error,
 * not a half-filled plan. A new field needs the same key in writer and reader.
 */
#include "playback/plan.h"

#include "base/format.h"

namespace quillmere::playback {

namespace {

using ojson = nlohmann::ordered_json;

// Writers that leave out a zero, false or empty member.
template <class T>
void Put(ojson& j, const char* key, const T& v) {
  // T{} is the zero, false or empty value, so a member written with Put reads back correctly only
  // if its struct default is the same. A member with another default, such as the plan's version
  // of 1, has to be written directly.
  if (v != T{}) j[key] = v;
}

// A reader that fails with the key's name when a member has the wrong type; an absent or
// null member leaves the value as it is.
class Reader {
 public:
  // Keeps a reference, so the JSON value must outlive the Reader. The value's type is not looked
  // at: in a value that is not an object every lookup finds nothing and all members seem absent,
  // which is why callers test is_object themselves.
  explicit Reader(const ojson& j) : j_(j) {}
  template <class T>
  Reader& Get(const char* key, T& out) {
    // After one error the rest of the chain does nothing, so the error kept is that of the first
    // bad key in reading order.
    if (err_) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return *this;
    try {
      // The library converts between kinds of number instead of throwing, so 2.9 read into an int
      // becomes 2. Text where a number is expected throws.
      out = it->get<T>();
    } catch (const nlohmann::json::exception&) {
      err_ = Errorf("playback: plan: %q has the wrong type", key);
    }
    return *this;
  }
  template <class T>
  Reader& Get(const char* key, std::optional<T>& out) {
    // Overload resolution prefers this version for optional members. The value is read into a
    // plain T first and moved over only without an error, so an absent key leaves the optional
    // empty while a stored 0 makes it hold 0.
    if (err_) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return *this;
    T v{};
    Get(key, v);
    if (!err_) out = std::move(v);
    return *this;
  }
  // Null counts as absent, as in Get. At throws for a missing key, so ask Has before calling it.
  bool Has(const char* key) const { return j_.contains(key) && !j_.at(key).is_null(); }
  const ojson& At(const char* key) const { return j_.at(key); }
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  Error err() const { return err_; }

 private:
  const ojson& j_;
  Error err_;
};

// Missing members keep the defaults of Track, so an empty object gives a default track, not an
// error.
Result<Track> TrackFromJSON(const ojson& j) {
  if (!j.is_object()) return quillmere::Fail(Error::New("playback: plan: a track is an object"));
  Track t;
  Reader r(j);
  r.Get("kind", t.kind).Get("stream", t.stream).Get("action", t.action).Get("codec", t.codec);
  r.Get("out_codec", t.out_codec).Get("out_channels", t.out_channels).Get("in_sample_rate", t.in_sample_rate);
  r.Get("downmix", t.downmix).Get("voice_boost", t.voice_boost);
  r.Get("out_width", t.out_width).Get("out_height", t.out_height).Get("in_width", t.in_width);
  r.Get("in_height", t.in_height).Get("in_frame_rate", t.in_frame_rate).Get("in_bit_depth", t.in_bit_depth);
  r.Get("out_bitrate", t.out_bitrate).Get("deinterlace", t.deinterlace).Get("tone_map", t.tone_map);
  r.Get("tone_map_software", t.tone_map_software).Get("tone_peak_nits", t.tone_peak_nits);
  r.Get("tone_filter", t.tone_filter).Get("tone_hlg", t.tone_hlg).Get("tone_dynamic", t.tone_dynamic);
  r.Get("tone_dovi", t.tone_dovi).Get("hevc", t.hevc).Get("keep_hdr", t.keep_hdr).Get("hw_decode", t.hw_decode);
  r.Get("encoder", t.encoder).Get("faster_encode", t.faster_encode).Get("slice_threads", t.slice_threads);
  // Read element by element because each rung has its own parser, whose error is wrapped and ends
  // the whole track.
  if (r.Has("keep_up")) {
    if (!r.At("keep_up").is_array()) return quillmere::Fail(Error::New("playback: plan: \"keep_up\" is a list"));
    for (const auto& x : r.At("keep_up")) {
      Result<transcoding::Rung> rung = transcoding::RungFromJSON(nlohmann::json(x));
      if (!rung) return quillmere::Fail(Errorf("playback: plan: %w", rung.error()));
      t.keep_up.push_back(*rung);
    }
  }
  // Checked only here, so a fault in keep_up is returned ahead of a wrong type in the members
  // above, although those were read first.
  if (r.err()) return quillmere::Fail(r.err());
  return t;
}

}  // namespace

// The order of these statements is the key order of the output, since ordered_json keeps insertion
// order. The first four members skip Put so that stream 0, for one, is still written.
ojson ToJSON(const Track& t) {
  ojson j;
  j["kind"] = t.kind;
  j["stream"] = t.stream;
  j["action"] = t.action;
  j["codec"] = t.codec;
  Put(j, "out_codec", t.out_codec);
  Put(j, "out_channels", t.out_channels);
  Put(j, "in_sample_rate", t.in_sample_rate);
  Put(j, "downmix", t.downmix);
  Put(j, "voice_boost", t.voice_boost);
  Put(j, "out_width", t.out_width);
  Put(j, "out_height", t.out_height);
  Put(j, "in_width", t.in_width);
  Put(j, "in_height", t.in_height);
  Put(j, "in_frame_rate", t.in_frame_rate);
  Put(j, "in_bit_depth", t.in_bit_depth);
  Put(j, "out_bitrate", t.out_bitrate);
  Put(j, "deinterlace", t.deinterlace);
  Put(j, "tone_map", t.tone_map);
  Put(j, "tone_map_software", t.tone_map_software);
  Put(j, "tone_peak_nits", t.tone_peak_nits);
  Put(j, "tone_filter", t.tone_filter);
  Put(j, "tone_hlg", t.tone_hlg);
  Put(j, "tone_dynamic", t.tone_dynamic);
  Put(j, "tone_dovi", t.tone_dovi);
  Put(j, "hevc", t.hevc);
  Put(j, "keep_hdr", t.keep_hdr);
  Put(j, "hw_decode", t.hw_decode);
  Put(j, "encoder", t.encoder);
  Put(j, "faster_encode", t.faster_encode);
  Put(j, "slice_threads", t.slice_threads);
  if (!t.keep_up.empty()) {
    ojson rungs = ojson::array();
    for (const transcoding::Rung& r : t.keep_up) rungs.push_back(transcoding::ToJSON(r));
    j["keep_up"] = std::move(rungs);
  }
  return j;
}

ojson ToJSON(const Plan& p) {
  ojson j;
  j["plan_version"] = p.version;
  j["mode"] = p.mode;
  j["partial"] = p.partial;
  ojson d;
  d["protocol"] = p.delivery.protocol;
  Put(d, "container", p.delivery.container);
  j["delivery"] = std::move(d);
  j["client_profile"] = p.client_profile;
  j["support"] = p.support;
  // Made an array before the loop, which adds nothing for an empty list; a plan without tracks
  // then writes [] instead of lacking the key.
  j["tracks"] = ojson::array();
  for (const Track& t : p.tracks) j["tracks"].push_back(ToJSON(t));
  j["reasons"] = ojson::array();
  for (const Reason& r : p.reasons) {
    ojson x;
    x["code"] = r.code;
    x["track"] = r.track;
    // Left out when empty, because a Reason starts with an empty object and so compares equal
    // after reading back.
    if (!r.params.empty()) x["params"] = r.params;
    j["reasons"].push_back(std::move(x));
  }
  Put(j, "adaptive", p.adaptive);
  Put(j, "media_bitrate", p.media_bitrate);
  Put(j, "client_max_bitrate", p.client_limit);
  if (p.adapted) {
    j["adapted"] = ojson{{"direction", p.adapted->direction},
                         {"reason", p.adapted->reason},
                         {"from_bps", p.adapted->from_bps},
                         {"to_bps", p.adapted->to_bps}};
  }
  // Presence is tested, not the value: stream 0 is a real selection and Put would drop it.
  if (p.audio) j["audio_stream"] = *p.audio;
  if (p.subtitle) j["subtitle_stream"] = *p.subtitle;
  j["subtitle_delivery"] = p.subtitles;
  if (!p.text_subtitles.empty()) {
    ojson list = ojson::array();
    for (const TextSubtitle& s : p.text_subtitles) {
      ojson x;
      x["stream"] = s.stream;
      x["codec"] = s.codec;
      Put(x, "external", s.external);
      Put(x, "language", s.language);
      Put(x, "title", s.title);
      Put(x, "default", s.is_default);
      Put(x, "forced", s.forced);
      Put(x, "hearing_impaired", s.hearing_impaired);
      list.push_back(std::move(x));
    }
    j["text_subtitles"] = std::move(list);
  }
  Put(j, "blocked", p.blocked);
  if (p.output) {
    // Starts as an object because a default ojson is null. If Put left out every member, null
    // would be written and Has would take it for no output at all; {} keeps the optional filled.
    ojson o = ojson::object();
    Put(o, "video_codec", p.output->video_codec);
    Put(o, "width", p.output->width);
    Put(o, "height", p.output->height);
    Put(o, "hdr", p.output->hdr);
    Put(o, "audio_codec", p.output->audio_codec);
    Put(o, "channels", p.output->channels);
    Put(o, "bitrate_bps", p.output->bitrate_bps);
    j["output"] = std::move(o);
  }
  // Load is written even when 0, as are chain and reason when empty; the other three appear only
  // when set.
  if (p.placement) {
    ojson x;
    x["chain"] = p.placement->chain;
    Put(x, "label", p.placement->label);
    Put(x, "hybrid", p.placement->hybrid);
    x["load"] = p.placement->load;
    Put(x, "memory", p.placement->memory);
    x["reason"] = p.placement->reason;
    j["placement"] = std::move(x);
  }
  return j;
}

Result<Plan> PlanFromJSON(const ojson& j) {
  if (!j.is_object()) return quillmere::Fail(Error::New("playback: plan: a plan is an object"));
  Plan p;
  Reader r(j);
  // Type errors of these chains wait in r until the end of the function. An absent plan_version
  // leaves 1.
  r.Get("plan_version", p.version).Get("mode", p.mode).Get("partial", p.partial);
  r.Get("client_profile", p.client_profile).Get("support", p.support);
  r.Get("adaptive", p.adaptive).Get("media_bitrate", p.media_bitrate).Get("client_max_bitrate", p.client_limit);
  r.Get("audio_stream", p.audio).Get("subtitle_stream", p.subtitle).Get("subtitle_delivery", p.subtitles);
  r.Get("blocked", p.blocked);
  if (r.Has("delivery")) {
    Reader d(r.At("delivery"));
    // Without this test a delivery of 5 would pass as one with no members, since lookups in a
    // number find nothing. The nested records below are tested for the same reason.
    if (!r.At("delivery").is_object()) return quillmere::Fail(Error::New("playback: plan: \"delivery\" is an object"));
    d.Get("protocol", p.delivery.protocol).Get("container", p.delivery.container);
    if (d.err()) return quillmere::Fail(d.err());
  }
  // Tells three cases apart: a null pointer for an absent key, an error for a value that is not a
  // list, and otherwise a pointer into j, valid while j lives. TRY passes the error on to the
  // caller of PlanFromJSON.
  auto list = [&](const char* key) -> Result<const ojson*> {
    if (!r.Has(key)) return static_cast<const ojson*>(nullptr);
    if (!r.At(key).is_array()) return quillmere::Fail(Errorf("playback: plan: %q is a list", key));
    return &r.At(key);
  };
  if (const ojson* tracks = TRY(list("tracks"))) {
    for (const auto& t : *tracks) p.tracks.push_back(TRY(TrackFromJSON(t)));
  }
  if (const ojson* reasons = TRY(list("reasons"))) {
    for (const auto& x : *reasons) {
      if (!x.is_object()) return quillmere::Fail(Error::New("playback: plan: a reason is an object"));
      Reason reason;
      Reader rr(x);
      rr.Get("code", reason.code).Get("track", reason.track);
      if (rr.err()) return quillmere::Fail(rr.err());
      if (rr.Has("params")) {
        if (!x.at("params").is_object()) return quillmere::Fail(Error::New("playback: plan: \"params\" is an object"));
        // Copied whole without checking the values, which also keeps the order of the parameters.
        reason.params = x.at("params");
      }
      p.reasons.push_back(std::move(reason));
    }
  }
  if (const ojson* subs = TRY(list("text_subtitles"))) {
    for (const auto& x : *subs) {
      if (!x.is_object()) return quillmere::Fail(Error::New("playback: plan: a text subtitle is an object"));
      TextSubtitle s;
      Reader sr(x);
      sr.Get("stream", s.stream).Get("codec", s.codec).Get("external", s.external).Get("language", s.language);
      sr.Get("title", s.title).Get("default", s.is_default).Get("forced", s.forced);
      sr.Get("hearing_impaired", s.hearing_impaired);
      if (sr.err()) return quillmere::Fail(sr.err());
      p.text_subtitles.push_back(std::move(s));
    }
  }
  if (r.Has("adapted")) {
    if (!r.At("adapted").is_object()) return quillmere::Fail(Error::New("playback: plan: \"adapted\" is an object"));
    AdaptNote a;
    Reader ar(r.At("adapted"));
    ar.Get("direction", a.direction).Get("reason", a.reason).Get("from_bps", a.from_bps).Get("to_bps", a.to_bps);
    if (ar.err()) return quillmere::Fail(ar.err());
    // Assigned whenever the key holds an object, even {}, so the plan keeps the difference between
    // an empty note and none.
    p.adapted = a;
  }
  if (r.Has("output")) {
    if (!r.At("output").is_object()) return quillmere::Fail(Error::New("playback: plan: \"output\" is an object"));
    Output o;
    Reader orr(r.At("output"));
    orr.Get("video_codec", o.video_codec).Get("width", o.width).Get("height", o.height).Get("hdr", o.hdr);
    orr.Get("audio_codec", o.audio_codec).Get("channels", o.channels).Get("bitrate_bps", o.bitrate_bps);
    if (orr.err()) return quillmere::Fail(orr.err());
    p.output = o;
  }
  if (r.Has("placement")) {
    if (!r.At("placement").is_object()) {
      return quillmere::Fail(Error::New("playback: plan: \"placement\" is an object"));
    }
    Placed pl;
    Reader pr(r.At("placement"));
    pr.Get("chain", pl.chain).Get("label", pl.label).Get("hybrid", pl.hybrid).Get("load", pl.load);
    pr.Get("memory", pl.memory).Get("reason", pl.reason);
    if (pr.err()) return quillmere::Fail(pr.err());
    p.placement = pl;
  }
  // Comes last, so a fault in a nested record is reported before a wrong type in the plan's own
  // members.
  if (r.err()) return quillmere::Fail(r.err());
  return p;
}

}  // namespace quillmere::playback
