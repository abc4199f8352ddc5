// The Docker Engine's answers as the update agent reads them: a container's and an image's
// inspection, the labels inside a container's configuration, and the endpoint settings and
// image name carried over to a replacement. None may crash, and what is carried over keeps
// its promises.
#include "fuzz/fuzz.h"
#include "updates/applier.h"
#include "updates/docker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  auto [first, second] = fuzz::Split(in);
  if (auto c = updates::ParseContainer(first)) {
    (void)c->Labels();
    for (const auto& [network, raw] : c->networks) {
      nlohmann::json ep = updates::Endpoint(raw, c->id);
      fuzz::Check(ep.is_object(), "an endpoint that is no object", raw);
      if (ep.contains("Aliases")) {
        for (const nlohmann::json& a : ep["Aliases"]) {
          if (a.is_string() && !a.get<std::string>().empty())
            fuzz::Check(!c->id.starts_with(a.get<std::string>()), "an alias of the old id kept", raw);
        }
      }
    }
    (void)updates::ConfigImage(c->config);
  }
  if (auto im = updates::ParseImage(second)) (void)im->repo_digests.size();
  if (auto tag = updates::TagOf(first)) {
    fuzz::Check(!tag->second.empty() || first.ends_with(":"), "an empty tag", first);
    fuzz::Check(first.find('@') == std::string_view::npos, "a digest re-tagged", first);
  }
  return 0;
}
