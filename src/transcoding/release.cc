// Release ahead: the picture comparison and the pools of chains a conversion may continue
// on. Parking, lending and continuing conversions are not built yet: their steps answer as
// an idle system would (nothing is released, lent or parked).
#include "transcoding/entry.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

bool SamePicture(const std::optional<VideoEncode>& a, const std::optional<VideoEncode>& b) {
  if (!a || !b) return false;
  auto burn = [](const VideoEncode& e) { return e.burn_subtitle.value_or(-1); };
  return a->width == b->width && a->height == b->height && a->bitrate == b->bitrate && a->hevc == b->hevc &&
         a->keep_hdr == b->keep_hdr && a->tone_map == b->tone_map && a->soft_tone_map == b->soft_tone_map &&
         a->tone_peak_nits == b->tone_peak_nits && a->tone_filter == b->tone_filter && a->tone_hlg == b->tone_hlg &&
         a->tone_dynamic == b->tone_dynamic && a->tone_dovi == b->tone_dovi && a->deinterlace == b->deinterlace &&
         burn(*a) == burn(*b) && a->faster == b->faster;
}

bool Poolable(const Spec& s) {
  return !s.chain.empty() && s.chain != "processor" && !s.hybrid && !s.follow && s.encode && !s.encode->hybrid &&
         s.encode->hw_decode;
}

std::vector<ChainPlan> Alternatives(const std::vector<Spec>& specs, size_t i) {
  std::vector<ChainPlan> out;
  if (i >= specs.size() || !Poolable(specs[i])) return out;
  auto plan = [](const Spec& s) { return ChainPlan{s.chain, *s.encode, s.load, s.memory}; };
  out.push_back(plan(specs[i]));
  for (const Spec& s : specs) {
    if (!Poolable(s) || !SamePicture(s.encode, specs[i].encode)) continue;
    bool listed = false;
    for (const ChainPlan& p : out) listed = listed || p.chain == s.chain;
    if (!listed) out.push_back(plan(s));
  }
  return out;
}

Spec Manager::OnItsChain(const Entry&, const Spec& req) const { return req; }
bool Manager::Releases(const std::string&) const { return false; }
bool Manager::PoolFull(const std::vector<ChainPlan>&, const Spec&) const { return false; }
std::shared_ptr<Entry> Manager::Lender(const Entry*, const std::string&) { return nullptr; }
bool Manager::TooManyParked() const { return false; }
bool Manager::CardFull(const Entry*, double) const { return true; }
std::pair<Spec, bool> Manager::PlaceDecode(const Entry*, const Spec& req) const { return {req, false}; }
void Manager::Unlend(Entry& lender) { lender.parked = lender.released = lender.lent = false; }
void Manager::Park(const std::shared_ptr<Entry>&, const std::shared_ptr<Run>&, const std::string&) {}
void Manager::NoteSpeedLocked(Entry&, const Run&) {}
bool Manager::ClaimPark(Entry&) { return false; }
void Manager::DiedAhead(const std::shared_ptr<Entry>&, const std::shared_ptr<Run>&, Duration) {}

}  // namespace quillmere::transcoding
