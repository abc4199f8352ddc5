// Reading manifest.json into the record: a first reading proves the bytes are one JSON value
// and finds what follows it; the second walks the text field by field, refusing keys the
// record does not have. Neither reading recurses into a value it keeps as bytes.
#include <charconv>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsoncursor.h"
#include "modules/external/external.h"

namespace quillmere::modules::external {

namespace {

using nlohmann::json;

// Puts "manifest: " before the reason. The Reader hands this function to its cursor and
// ParseDefinitionBytes calls it for the first reading, so refusals from both readings look alike.
quillmere::Error Refusal(std::string why) { return quillmere::Error::New("manifest: " + why); }

// The second reading, over a text the first proved to be one JSON value.
class Reader : JSONCursor {
 public:
  // The text must have passed the first reading already: Root and Int tell a value's kind from its
  // first character alone.
  explicit Reader(std::string_view s) : JSONCursor(s, Refusal) {}

  // Fills d key by key, in whatever order the text has them. A case number is the position of its
  // name in the list given to MatchKey, so the two must change together: "engine" is the twelfth
  // name and thus case 11, and a name inserted before it would shift every case from there on. The
  // other readers below work the same way.
  Status Root(Definition& d) {
    // In a text known to be valid JSON, a value that starts with n can only be null, so null
    // passes this test along with objects, while arrays, strings, numbers and booleans are refused
    // here.
    if (Peek() != '{' && Peek() != 'n') return Refused("the manifest must be a JSON object");
    return Record("the manifest", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"protocol", "id", "version", "name", "description", "category", "support", "requires",
                             "program", "kind", "formats", "engine", "capabilities", "settings", "roles", "surfaces",
                             "icons"})) {
        case 0: return Int("protocol", d.protocol);
        case 1: return Text("id", d.id);
        case 2: return Text("version", d.version);
        case 3: return Text("name", d.name);
        case 4: return Text("description", d.description);
        case 5: return Text("category", d.category);
        case 6: return Text("support", d.support);
        case 7: return Texts("requires", d.requires_);
        case 8: return Text("program", d.program);
        case 9: return Text("kind", d.kind);
        // An element has no key of its own, so a bad one is reported under the name of its list.
        case 10: return List("formats", d.formats, [&](int64_t& f) { return Int("formats", f); });
        case 11: return ReadEngine(d.engine);
        case 12: return ReadCapabilities(d.capabilities);
        case 13: return List("settings", d.settings, [&](SettingDef& s) { return ReadSetting(s); });
        case 14: return Texts("roles", d.roles);
        case 15: return List("surfaces", d.surfaces, [&](SurfaceDef& s) { return ReadSurface(s); });
        // Each icon name leads to a list of paths; Module::Surfaces later looks up a surface's
        // custom_icon among these names.
        case 16: return Map("icons", d.icons, [&](std::vector<std::string>& paths) { return Texts("icons", paths); });
        default: return Unknown(key, "the manifest");
      }
    });
  }

 private:
  // Reads into a local record and moves it to out only when the whole object was read, so a
  // failure half-way leaves out as it was. A null clears it, the same as having no engine.
  Status ReadEngine(std::optional<EngineRef>& out) {
    if (Null()) {
      out.reset();
      return Ok();
    }
    EngineRef e;
    TRY(Record("engine", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"id", "format"})) {
        case 0: return Text("id", e.id);
        case 1: return Int("format", e.format);
        default: return Unknown(key, "engine");
      }
    }));
    out = std::move(e);
    return Ok();
  }

  // Writes straight into c, so a member the text leaves out keeps the value it had. The three uses
  // read through Optional tell "not asked for" (absent or null) from "asked for" (an object).
  Status ReadCapabilities(Capabilities& c) {
    return Record("capabilities", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"network_hosts", "network_raw", "network_configured", "network_public", "storage",
                             "timer_min"})) {
        case 0: return List("network_hosts", c.network_hosts, [&](Use& u) { return ReadUse(u); });
        case 1: return Optional("network_raw", c.network_raw, [&](RawUse& r, std::string_view k) -> Status {
            if (MatchKey(k, {"why"}) == 0) return Text("why", r.why);
            return Unknown(k, "network_raw");
          });
        case 2: return Optional("network_configured", c.network_configured,
                                [&](ConfiguredUse& u, std::string_view k) -> Status {
                                  switch (MatchKey(k, {"setting", "why", "receives"})) {
                                    case 0: return Text("setting", u.setting);
                                    case 1: return Text("why", u.why);
                                    case 2: return Texts("receives", u.receives);
                                    default: return Unknown(k, "network_configured");
                                  }
                                });
        case 3: return Optional("network_public", c.network_public, [&](PublicUse& u, std::string_view k) -> Status {
            switch (MatchKey(k, {"why", "receives"})) {
              case 0: return Text("why", u.why);
              case 1: return Texts("receives", u.receives);
              default: return Unknown(k, "network_public");
            }
          });
        case 4: return Bool("storage", c.storage);
        case 5: return Int("timer_min", c.timer_min);
        default: return Unknown(key, "capabilities");
      }
    });
  }

  Status ReadUse(Use& u) {
    return Record("a host use", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"host", "port", "why", "receives"})) {
        case 0: return Text("host", u.host);
        case 1: return Text("port", u.port);
        case 2: return Text("why", u.why);
        case 3: return Texts("receives", u.receives);
        default: return Unknown(key, "a host use");
      }
    });
  }

  Status ReadSetting(SettingDef& s) {
    return Record("a setting", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"key", "label", "help", "type", "default", "min", "max", "choices", "required"})) {
        case 0: return Text("key", s.key);
        case 1: return Text("label", s.label);
        case 2: return Text("help", s.help);
        case 3: return Text("type", s.type);
        // Kept as the value's own JSON text, because the "type" that says how to read it may come
        // later in the object. It is copied since Skip returns a view into the manifest's text.
        case 4: s.default_json = std::string(Skip()); return Ok();
        // Optional, so that a bound of 0 stays distinct from no bound at all.
        case 5: return OptionalInt("min", s.min);
        case 6: return OptionalInt("max", s.max);
        case 7: return List("choices", s.choices, [&](ChoiceOption& c) {
            return Record("a choice", [&](std::string_view k) -> Status {
              switch (MatchKey(k, {"value", "label"})) {
                case 0: return Text("value", c.value);
                case 1: return Text("label", c.label);
                default: return Unknown(k, "a choice");
              }
            });
          });
        case 8: return Bool("required", s.required);
        default: return Unknown(key, "a setting");
      }
    });
  }

  Status ReadSurface(SurfaceDef& s) {
    return Record("a surface", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"name", "placement", "clients", "audience", "refresh_s", "label", "icon", "custom_icon",
                             "essential", "since"})) {
        case 0: return Text("name", s.name);
        case 1: return Text("placement", s.placement);
        case 2: return Map("clients", s.clients, [&](bool& b) { return Bool("clients", b); });
        case 3: return Text("audience", s.audience);
        case 4: return Int("refresh_s", s.refresh_s);
        case 5: return Map("label", s.label, [&](std::string& t) { return Text("label", t); });
        case 6: return Text("icon", s.icon);
        case 7: return Text("custom_icon", s.custom_icon);
        case 8: return Bool("essential", s.essential);
        case 9: return Int("since", s.since);
        default: return Unknown(key, "a surface");
      }
    });
  }

  // Reads an object that may be missing. Null empties out; an object, even an empty one, gives it
  // a value, so {} counts as present with its members at their defaults. The member function gets
  // the new value and the key, and out is set only once all members were read.
  template <class T, class F>
  Status Optional(std::string_view key, std::optional<T>& out, F&& member) {
    if (Null()) {
      out.reset();
      return Ok();
    }
    if (Peek() != '{') return Wrong(key, "an object");
    T v;
    TRY(Members([&](std::string k) { return member(v, k); }));
    out = std::move(v);
    return Ok();
  }
  // Reads an object whose keys are free names, so no key is unknown here. The map is emptied
  // first: null therefore leaves it empty, and entries from an earlier reading do not linger.
  // After a failure it may hold the entries read so far, which does no harm as
  // ParseDefinitionBytes then drops the whole record.
  template <class T, class F>
  Status Map(std::string_view key, std::map<std::string, T>& out, F&& value) {
    out.clear();
    if (Null()) return Ok();
    if (Peek() != '{') return Wrong(key, "an object");
    return Members([&](std::string name) -> Status {
      // The braces matter for the map of clients: without them its bool would start with no
      // defined value.
      T v{};
      TRY(value(v));
      out[std::move(name)] = std::move(v);
      return Ok();
    });
  }
  Status Texts(std::string_view key, std::vector<std::string>& out) {
    return List(key, out, [&](std::string& t) { return Text(key, t); });
  }
  // Null leaves out untouched, so the field keeps its default. Anything that does not start like a
  // number is refused by kind, before its text is converted.
  Status Int(std::string_view key, int64_t& out) {
    if (Null()) return Ok();
    char c = Peek();
    if (c != '-' && (c < '0' || c > '9')) return Wrong(key, "a whole number");
    std::string_view tok = Skip();
    // The conversion must use up the whole token. 1.5 stops at the dot and 1e3 at the e, so both
    // are refused, though 1e3 is a whole number; 9223372036854775808 is refused as out of range,
    // one above the largest value.
    auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    if (ec != std::errc() || end != tok.data() + tok.size())
      return Refused(Sprintf("%q: %s is not a whole number of 64 bits", key, tok));
    return Ok();
  }
  // Null has to be caught before Int is called: Int accepts null and leaves v alone, which would
  // turn "no bound" into a bound of 0.
  Status OptionalInt(std::string_view key, std::optional<int64_t>& out) {
    if (Null()) {
      out.reset();
      return Ok();
    }
    int64_t v = 0;
    TRY(Int(key, v));
    out = v;
    return Ok();
  }
};

}  // namespace

// The order counts: the size test bounds the work of both readings, the first reading gives the
// Reader the valid text it relies on, and Validate judges the record as Clean left it, which is
// what the caller receives.
Result<Definition> ParseDefinitionBytes(std::string_view data) {
  if (data.size() > kMaxManifest) return Fail(quillmere::Error::New("manifest too large"));
  if (std::string problem = OneValueProblem(data, "not one JSON value"); !problem.empty()) {
    return Fail(Refusal(std::move(problem)));
  }
  Definition d;
  TRY(Reader(data).Root(d));
  d.Clean();
  TRY(d.Validate());
  return d;
}

Result<Definition> ParseDefinition(std::istream& in) {
  // One byte more than the limit: a longer stream fills the buffer and ParseDefinitionBytes
  // refuses it by its size, without the rest being read. A manifest of exactly kMaxManifest bytes
  // still passes.
  std::string buf(kMaxManifest + 1, '\0');
  size_t n = 0;
  while (n < buf.size() && in.good()) {
    in.read(buf.data() + n, static_cast<std::streamsize>(buf.size() - n));
    n += static_cast<size_t>(in.gcount());
  }
  // Reaching the end in the middle of a read sets the fail and end bits, which is the normal way
  // out of the loop; only the bad bit means that reading went wrong.
  if (in.bad()) return Fail(quillmere::Error::New("manifest: read failed"));
  buf.resize(n);
  return ParseDefinitionBytes(buf);
}

}  // namespace quillmere::modules::external
