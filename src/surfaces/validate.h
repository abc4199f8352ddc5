// The one grammar of surface pages and action results. A module's answer is never passed
// on as it came: it is read against the grammar into a cleaned copy that holds only what
// the grammar knows (texts cleaned and cut, pictures turned into addresses, long lists cut).
// The first breach refuses the whole answer with one error whose message names where it
// happened: "blocks[2](list).items[0].image: one of asset, item_id or url is expected".
//
//   surfaces::Check c{.module = "x.test"};
//   Result<surfaces::Page> page = surfaces::CheckPage(c, body);
//
// Checks keep no state between calls and run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillmere::surfaces {

// The largest body read (256 KiB).
inline constexpr size_t kMaxBody = 262144;
// The newest block version this server knows.
inline constexpr int kBlockVersion = 2;

// Block types and the block version that brought each.
const std::map<std::string, int, std::less<>>& BlockVersions();
// The fields that live updates change.
bool IsLiveField(std::string_view key);

// Whether a text is a name (surfaces, actions, parameters, fields): "^[a-z][a-z0-9_]{0,31}$".
bool ValidName(std::string_view s);
// Whether a text is the name of an icon the apps draw: "^[a-z0-9-]{1,32}$".
bool ValidIcon(std::string_view s);
// A text of more than limit characters cut to limit-1 of them and "…".
std::string Cut(std::string_view s, size_t limit);

// A JSON value as a body is read: numbers keep their text, so that integer checks are exact
// and nothing is rounded before it is checked; of two equal keys the later one counts.
// Containers nested deeper than any valid answer keep their kind but not their contents,
// so that a hostile body costs no recursion.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's characters or a number's text
  std::vector<Value> items;
  std::map<std::string, Value, std::less<>> members;

  bool IsNull() const { return kind == Kind::kNull; }
};

// Reads a body (at most kMaxBody bytes, invalid UTF-8 read as U+FFFD) as one JSON value,
// refusing what is too large, not JSON or followed by more than white space (path
// "response").
Result<Value> Decode(std::string_view body);

// The image of a catalogue item for a page: (item id, "poster" or "backdrop") to an address,
// empty when there is none.
using ItemImageFunc = std::function<std::string(std::string_view item_id, std::string_view kind)>;

// What one check knows of the page's origin.
struct Check {
  std::string module;         // builds the addresses of the module's own images
  bool trusted = false;       // the server's own surfaces, which may point at API links
  ItemImageFunc item_image;   // none: pictures by item id resolve to nothing
};

// A checked page as the apps receive it.
struct Page {
  std::string title;
  int64_t refresh_s = 0;  // filled by the registry from the declaration
  bool stale = false;     // set by the registry when an older page is served
  int64_t live_s = 0;     // 0 without live elements
  std::vector<nlohmann::json> blocks;

  nlohmann::ordered_json ToJSON() const;
  // A copy cut for one client at one block version: what the client is not meant to see or
  // its version does not know is left out, essential blocks it is too old for become a
  // notice asking for an update, and live_s is 0 below version 2. This page is not changed.
  Page For(std::string_view client, int version) const;
};

// The whole-page check: the cleaned page or the first breach.
Result<Page> CheckPage(const Check& check, std::string_view body);
// The action result check: the cleaned result object or the first breach.
Result<nlohmann::json> CheckResult(const Check& check, std::string_view body);

// The address of one of the module's assets inside a draft (the studio's trials).
using AssetPathFunc = std::function<std::string(std::string_view name)>;

// Checks a body as a module's live page or action result would be (never trusted). With an
// asset path function, every address of one of the module's assets becomes that function's
// answer for the asset name.
Result<nlohmann::ordered_json> Preview(std::string_view module, std::string_view body, bool is_result,
                                       const AssetPathFunc& asset_path, const ItemImageFunc& item_image);

}  // namespace quillmere::surfaces
