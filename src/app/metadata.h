// The metadata parts of the composition root: the TMDB module, built once per run of the
// api role, and the provider lookup the catalogue, the artwork cache, people and sagas are
// given. Not for other packages.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "metadata/metadata.h"
#include "platform/logging/logger.h"

namespace quillmere::jobs {
class Queue;
}
namespace quillmere::modules {
class Service;
}
namespace quillmere::metadata::tmdb {
class Module;
}

namespace quillmere::app {

struct MetadataParts {
  // The core module metadata.tmdb, first in the built-in module list; holds a client once
  // configured enabled with a key.
  std::shared_ptr<metadata::tmdb::Module> tmdb;
  // The module service over the module list; none until it is built.
  std::shared_ptr<modules::Service> mods;

  // The provider of a source name: "provider:tmdb" is the TMDB module's client when it has
  // one; every other name, and TMDB without a client, has none.
  std::shared_ptr<const metadata::Provider> Provider(std::string_view source) const;
  // The same as a function, for the services that take the lookup.
  metadata::Lookup Lookup() const;
  // Whether matching may use the provider: with a TMDB client, whether the module service
  // reports metadata.tmdb "enabled" (not when its check failed); without one, false.
  bool SourceEnabled(const Context& ctx) const;
};

// Builds the metadata parts. The TMDB module asks for a full metadata pass each time it is
// configured with a client (metadata.match_all, on a context that keeps ctx's values but
// not its cancellation; a failure is logged "metadata: enqueue").
std::shared_ptr<MetadataParts> NewMetadata(const Context& ctx, const logging::Logger& log,
                                           std::shared_ptr<jobs::Queue> queue);

}  // namespace quillmere::app
