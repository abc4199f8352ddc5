// The offline trial of one surface: the module's graph renders it with the default values
// of its settings, through a host that sends nothing anywhere.
#include <atomic>

#include "base/files.h"
#include "base/format.h"
#include "blueprint/engine/engine.h"
#include "blueprint/review/review.h"
#include "modules/protocol/protocol.h"
#include "surfaces/validate.h"

namespace quillmere::blueprint::review {

namespace {

// Atomic, so that a review on another thread can read it without a lock.
std::atomic<bool> g_in_child{false};

// Fetches nothing ever; keeps the module's log lines for no one; seals with a key of its own.
const quillmere::Error kErrOffline = quillmere::Error::Fixed("offline review");

class Offline final : public engine::Host, public engine::Sealer {
 public:
  Result<engine::Response> Fetch(const Context&, const std::string&, const std::string&, const engine::Headers&,
                                 std::string_view) override {
    // Always the same fixed error, so that TrialOf can recognise it with Is after the engine hands
    // it back.
    return Fail(kErrOffline);
  }
  void Log(std::string_view level, std::string_view message) override {
    lines_.push_back(std::string(level) + ": " + std::string(message));
  }
  Result<std::string> Open(const Context& ctx, std::string_view sealed) override { return sealer_.Open(ctx, sealed); }
  Result<std::string> Seal(const Context& ctx, std::string_view plain) override { return sealer_.Seal(ctx, plain); }

 private:
  std::vector<std::string> lines_;
  // One sealer for each Offline, and one Offline for each trial: what a render seals can be opened
  // again within that trial.
  engine::LocalSealer sealer_;
};

}  // namespace

void SetTrialsInChild(bool on) { g_in_child = on; }
bool TrialsInChild() { return g_in_child; }

TrialLine TrialOf(const Context& ctx, const std::string& module, const nlohmann::json& settings,
                  const std::shared_ptr<const Program>& prog, const std::string& surface, const AddFunc& add) {
  TrialLine line{.surface = surface};
  Result<TempFolder> dir = TempFolder::Make("qmmod-trial-");
  if (!dir) {
    line.error = dir.error().Message();
    return line;
  }

  engine::Options o;
  o.host = std::make_shared<Offline>();
  o.dir = dir->path();
  // Counts each step the engine traces, also when the render fails later. line is captured by
  // reference and is declared before the engine, so it outlives it.
  o.trace = [&line](const engine::Step&) { line.steps++; };
  std::unique_ptr<engine::Engine> e = engine::New(prog, std::move(o));
  auto values = std::make_shared<engine::Settings>();
  // Anything but an object leaves the settings empty.
  if (settings.is_object()) {
    for (const auto& [key, value] : settings.items()) (*values)[key] = value;
  }
  e->SetSettings(values);
  protocol::SurfaceRequest req;
  // The same request for each surface: French, a plain member and a made-up person, so no real
  // account is involved.
  req.surface = surface;
  req.locale = "fr";
  req.audience = "member";
  req.subject = "review-person-0001";
  Result<engine::Answer> page = e->Render(ctx, req);
  if (!page) {
    const quillmere::Error& err = page.error();
    line.error = protocol::Text(err.Message());
    // Told apart by the error itself, never by its words: a graph's own message may say
    // anything.
    const engine::Error* run = As<engine::Error>(err);
    // The order decides the level. Needing the network or an address is information, going over a
    // budget blocks, and any other failure is a warning; of these three only the budget makes the
    // report fail.
    if (Is(err, kErrOffline) || Is(err, engine::kErrNoAddress)) {
      line.offline = true;
      add("trial", "info", Sprintf("surface %s needs the network or its settings to show: try it on a server", surface));
    } else if (run && run->budget) {
      add("trial", "block", Sprintf("surface %s goes over a budget: %s", surface, line.error));
    } else {
      add("trial", "warn", Sprintf("surface %s fails offline: %s", surface, line.error));
    }
    return line;
  }
  std::string body;
  try {
    // dump throws when a string of the page is not valid UTF-8. Caught here, it becomes a blocking
    // finding and does not end the review.
    body = page->dump();
  } catch (const nlohmann::json::exception& e) {
    add("trial", "block", Sprintf("surface %s gives a page the server would refuse: %s", surface, e.what()));
    line.error = e.what();
    return line;
  }
  // A render that succeeds is not enough: the page must also be accepted by Preview, and only then
  // is shown set.
  Result<nlohmann::ordered_json> shown = surfaces::Preview(module, body, false, nullptr, nullptr);
  if (!shown) {
    add("trial", "block", Sprintf("surface %s gives a page the server would refuse: %v", surface, shown.error()));
    line.error = shown.error().Message();
    return line;
  }
  line.shown = true;
  return line;
}

}  // namespace quillmere::blueprint::review
