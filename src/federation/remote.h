// Playing a linked server's titles through the server that holds them. The remote player is
// playback's Remote: it opens the session on the holding server, relays its media, passes
// progress on and ends it there. The federation Runner is playback's conversion runner: it
// answers for those sessions (a seek, their last reported state, their end) and hands every
// other one to the local conversion manager, when this server has one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "federation/store.h"
#include "platform/id/id.h"
#include "playback/service.h"

namespace quillmere::federation {

class Service;

// The source root of a federated library: "federation:", the link's id and the holding
// server's library id, each in 32 lowercase hexadecimal digits, joined by a colon.
std::string SourceRoot(const id::ID& link, const id::ID& remote_library);
// The link of a federated root; none when the root is not one or its link part is not 16
// bytes of hexadecimal.
std::optional<id::ID> LinkOfRoot(std::string_view root);
// An id from its 32 hexadecimal digits; none for any other text.
std::optional<id::ID> HexID(std::string_view hex);

// The capabilities a client declared, as linked servers exchange them: the record's field
// names as keys ("Profile", "Containers", "Video", ...), null lists read as empty.
nlohmann::json CapsToJSON(const playback::ClientCaps& c);
Result<playback::ClientCaps> CapsFromJSON(const nlohmann::json& j);
// A conversion state as a holding server reports it: the offset in whole ms, the flags, the
// speed; Produced, which the other server cannot know, reads as far as can be.
nlohmann::ordered_json ConversionToJSON(const transcoding::Info& info, bool known);
transcoding::Info ConversionFromJSON(const nlohmann::json& j, bool* known);
// The plan a linked server receives: the stored form, with each subtitle file's reference
// (a path on this server) replaced by the track's id.
std::string PeerPlanJSON(playback::Plan plan);

// The sessions played through linked servers, and the address each link last answered on.
class RemotePlayer final : public playback::Remote {
 public:
  explicit RemotePlayer(Service* s) : s_(s) {}

  bool Owns(std::string_view root) override;
  Result<playback::Plan> Begin(const Context& ctx, const identity::Principal& p, const id::ID& session,
                               const catalog::Playable& playable, const playback::Request& r) override;
  void Ended(const id::ID& session) override;
  Result<std::unique_ptr<http::BodyReader>> HLS(const Context& ctx, const id::ID& session,
                                                std::string_view name) override;
  void Heartbeat(const id::ID& session, int64_t position_ms, std::string_view state, int64_t seq) override;
  Result<std::unique_ptr<http::ReadSeeker>> OpenFile(const Context& ctx, const id::ID& session,
                                                     int64_t size) override;
  Result<playback::SubtitleOutput> Subtitle(const Context& ctx, const id::ID& session, std::string_view name,
                                            int64_t offset_ms) override;

  // The runner's side: whether the session plays through a linked server, a seek there, the
  // state it last reported, and every such session.
  bool Holds(const id::ID& session);
  Status Seek(const Context& ctx, const id::ID& session, const transcoding::Spec& spec);
  std::optional<transcoding::Info> InfoOf(const id::ID& session);
  std::vector<id::ID> Sessions();

  // The link's addresses to try, the one that last answered directly first; and recording it.
  std::vector<std::string> Order(const Link& link);
  void Worked(const id::ID& link, std::string_view address);

 private:
  struct Session {
    Link link;
    std::string remote;  // "ses_..." on the holding server
    transcoding::Info info;
    bool known = false;
    Time last_beat{};
    std::string state = "ready";
  };
  std::optional<Session> Find(const id::ID& session);
  static std::string PathOf(const Session& s, std::string_view suffix = "");
  // Keeps the conversion state of an answer of the holding server.
  void Keep(const id::ID& session, const nlohmann::json& answer);

  Service* s_;
  std::mutex mu_;
  std::unordered_map<id::ID, Session> sessions_;
  std::unordered_map<id::ID, std::string> preferred_;
};

// Playback's runner over the local conversion runner (none without a media engine) and the
// remote player.
class Runner final : public playback::Runner,
                     public playback::Placer,
                     public playback::Waker,
                     public playback::PositionReporter,
                     public playback::PlacementTaker,
                     public playback::LocalEngine {
 public:
  Runner(std::shared_ptr<playback::Runner> local, std::shared_ptr<RemotePlayer> rp)
      : local_(std::move(local)), rp_(std::move(rp)) {}

  std::vector<id::ID> Active() override;
  bool CanEncodeVideo() override { return local_ && local_->CanEncodeVideo(); }
  std::optional<std::string> File(const id::ID& session, std::string_view name) override;
  transcoding::Hardware Hardware() override { return local_ ? local_->Hardware() : transcoding::Hardware{}; }
  std::optional<transcoding::Info> Info(const id::ID& session) override;
  Status Start(const Context& ctx, const id::ID& session, const transcoding::Spec& spec) override;
  void Stop(const id::ID& session) override;

  std::vector<transcoding::ChainState> Chains() override;
  transcoding::Placement Placement() override;
  std::pair<int, quillmere::Error> StartFirst(const Context& ctx, const id::ID& session,
                                              const std::vector<transcoding::Spec>& specs) override;
  void WakeChain(const std::string& chain) override;
  void Wake() override;
  void Report(const id::ID& session, Duration position, bool playing) override;
  void SetPlacement(const transcoding::Placement& p) override;
  bool HasLocal() override { return local_ != nullptr; }

 private:
  std::shared_ptr<playback::Runner> local_;
  std::shared_ptr<RemotePlayer> rp_;
};

}  // namespace quillmere::federation
