// The metadata provider a metadata module serves in TMDB's place. It answers the provider
// contract by calling the module's role methods ("metadata.search", "metadata.details",
// "metadata.season", "metadata.find", "metadata.images", "metadata.image",
// "metadata.videos"), each within 45 s, and treats every answer as untrusted: ids, image
// paths and video keys must match fixed patterns, texts are cleaned and cut to 4000 bytes,
// lists are capped, and an image must be one by its own bytes. Its name is "tmdb": what it
// gives is stored under "provider:tmdb", interchangeable with what TMDB's client gives.
//
//   auto p = std::make_shared<remote::Provider>(modules::external::CallerOf(program));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "metadata/metadata.h"
#include "modules/external/module.h"

namespace quillmere::metadata::remote {

// The limit of one call.
inline constexpr Duration kCallLimit = seconds(45);
// Texts from the module are cleaned and kept up to this many bytes, nothing appended.
inline constexpr size_t kMaxText = 4000;

class Provider final : public metadata::Provider, public metadata::VideoProvider {
 public:
  explicit Provider(modules::external::JSONCall call, Duration limit = kCallLimit)
      : call_(std::move(call)), limit_(limit) {}

  std::string Name() const override { return "tmdb"; }
  Result<std::vector<Candidate>> Search(const Context& ctx, std::string_view kind, std::string_view title,
                                        int year) const override;
  Result<metadata::Details> Details(const Context& ctx, std::string_view kind, std::string_view id) const override;
  Result<SeasonDetails> Season(const Context& ctx, std::string_view series_id, int number) const override;
  Result<std::string> FindByExternal(const Context& ctx, std::string_view kind, std::string_view source,
                                     std::string_view id) const override;
  Result<std::vector<metadata::Image>> Images(const Context& ctx, std::string_view kind,
                                              std::string_view id) const override;
  Result<ImageData> Image(const Context& ctx, std::string_view path, std::string_view size) const override;
  Result<std::vector<Video>> Videos(const Context& ctx, std::string_view kind, std::string_view id) const override;

 private:
  // The one way to the module: the caller's end passes through as its own error;
  // "metadata_not_found" is kErrNotFound, "metadata_unauthorized" kErrRefused, another
  // code kErrUnavailable with the module's cleaned message, anything else kErrUnavailable
  // "the module does not answer".
  Status Call(const Context& ctx, std::string_view method, const nlohmann::json& request,
              nlohmann::json& answer) const;
  modules::external::JSONCall call_;
  Duration limit_;
};

// The music source a music module serves (name "musicbrainz"): "music.search" and
// "music.cover" through the same calling function, answers checked (MusicBrainz ids, dates,
// scores, 100 releases; covers of 1 byte to 16 MiB that sniff as pictures).
class MusicProvider final : public metadata::MusicSource {
 public:
  explicit MusicProvider(modules::external::JSONCall call, Duration limit = kCallLimit)
      : call_(std::move(call)), limit_(limit) {}
  std::string Name() const override { return "musicbrainz"; }
  Result<std::vector<MusicRelease>> Search(const Context& ctx, std::string_view album,
                                           std::string_view artist) const override;
  Result<std::string> Cover(const Context& ctx, std::string_view kind, std::string_view id) const override;

 private:
  modules::external::JSONCall call_;
  Duration limit_;
};

// The one way a metadata or music module is called: within limit; the caller's end is its
// own error; "metadata_not_found" is kErrNotFound, "metadata_unauthorized" kErrRefused,
// another code kErrUnavailable with the module's cleaned message, anything else
// kErrUnavailable "the module does not answer".
Status CallModule(const modules::external::JSONCall& call, Duration limit, const Context& ctx,
                  std::string_view method, const nlohmann::json& request, nlohmann::json& answer);

// A text from a metadata module: the module protocol's cleaning within 4000 bytes.
std::string Clean(std::string_view s);

}  // namespace quillmere::metadata::remote
