// Placement of conversions on encode chains, as the playback service chooses it when the
// conversion manager's placement spreads conversions over every card: one candidate per
// usable chain (and a hybrid variant for some cards), graded by the picture each would give
// and sorted in the order their starts are tried. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "playback/decide.h"
#include "playback/service.h"
#include "transcoding/manager.h"

namespace quillmere::playback {

// The candidates of one request, sorted, each plan's placement and reason set; none when the
// source has no video, when a chain's plan converts no video, or when no chain can take it.
std::vector<Candidate> Place(const std::vector<transcoding::ChainState>& chains, const DecideInput& in,
                             const transcoding::Placement& placement);
Grade GradeOf(bool is_processor, const Plan& plan, const transcoding::Hardware& hw);
// Whether the processor converts the track fast enough with its current business.
bool KeepsUp(const transcoding::ChainState& processor, const Track& track, double busy, const Stream& source);
// How many times real time the processor decodes the source; 0 when unknown.
double DecodeSpeed(const transcoding::Hardware& hw, const Stream& source);
// The chains' names in the order of preference.
std::vector<std::string> Preference(const std::vector<transcoding::ChainState>& chains,
                                    const transcoding::Placement& placement);
std::string ReasonFor(const std::vector<Candidate>& candidates, size_t i, const std::vector<std::string>& top,
                      const Grade& best);

}  // namespace quillmere::playback
