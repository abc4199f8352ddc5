// The answer maps of the answer cards that end a run: a page (made by cards or drawn from a
// screen), the results of a surface action, the state of the self-check, a refusal, search
// results, and the record each role method expects back, made of the card's given pins.
#include <cmath>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "blueprint/engine/internal.h"
#include "blueprint/widgets.h"

namespace quillmere::blueprint::engine::detail {
namespace {

// Entries past these caps are dropped silently; the answer still succeeds.
constexpr size_t kMaxBlocks = 200;
constexpr size_t kMaxResults = 1000;
constexpr size_t kMaxFailed = 32;
constexpr double kMaxSize = 4611686018427387904.0;  // 2^62

std::string Cut(std::string_view s, size_t runes) { return CutRunes(s, runes); }

// The blocks key is written even when the pin holds something other than a block list, as an empty
// array. The title is set only from a text value.
Result<Answer> Page(Run& r, Frame& f, const CNode& card) {
  Value title = TRY(r.Arg(f, card, "title"));
  Value blocks = TRY(r.Arg(f, card, "blocks"));
  Answer a = Answer::object();
  Answer list = Answer::array();
  if (const auto* b = std::get_if<BlockList>(&blocks)) {
    for (size_t i = 0; i < b->size() && i < kMaxBlocks; i++) list.push_back(Answer((*b)[i]));
  }
  a["blocks"] = std::move(list);
  if (const auto* t = std::get_if<std::string>(&title)) a["title"] = Cut(*t, 120);
  return a;
}

Result<Answer> Toast(Run& r, Frame& f, const CNode& card) {
  Value text = TRY(r.Arg(f, card, "text"));
  Answer a{{"type", "toast"}, {"text", Cut(TextOf(text), 200)}};
  if (Given(card, "tone")) {
    // Without the pin the key is absent. With it, a tone that ToneOf rejects fails the whole
    // toast.
    a["tone"] = TRY(ToneOf(TRY(r.Arg(f, card, "tone"))));
  }
  return a;
}

// The state comes from the card's config, not a pin. Engine::Check reads both keys back and takes
// a missing message as empty text.
Result<Answer> CheckState(Run& r, Frame& f, const CNode& card) {
  Answer a{{"state", card.cfg.Str("state")}};
  Value m = TRY(r.Arg(f, card, "message"));
  if (const auto* s = std::get_if<std::string>(&m); s != nullptr && !s->empty()) a["message"] = Cut(*s, 500);
  return a;
}

// The configured kind is the fallback, replaced only by non-empty text from the pin. An error
// while reading the kind or retry_after pin is ignored, so the refusal still goes out; an error in
// the message pin does fail the card.
Result<Answer> Refusal(Run& r, Frame& f, const CNode& card) {
  Value m = TRY(r.Arg(f, card, "message"));
  std::string kind = card.cfg.Str("kind");
  if (Given(card, "kind")) {
    Result<Value> k = r.Arg(f, card, "kind");
    if (k) {
      if (const auto* s = std::get_if<std::string>(&*k); s != nullptr && !s->empty()) kind = *s;
    }
  }
  Answer a{{"type", "refusal"}, {"kind", kind}, {"message", Cut(AsText(m), 500)}};
  if (Given(card, "retry_after")) {
    Result<Value> wait = r.Arg(f, card, "retry_after");
    if (wait) {
      Result<nlohmann::json> j = ToJSON(*wait);
      // Whatever converts to JSON is stored here, but Engine::Start passes a wait on only when it
      // is a number.
      if (j) a["retry_after"] = std::move(*j);
    }
  }
  return a;
}

int64_t Size(const Rec& rec, const char* field) {
  auto it = rec.find(field);
  if (it == rec.end()) return 0;
  const double* n = std::get_if<double>(&it->second);
  // The negated comparison also catches NaN, which would make the cast below undefined. A missing
  // field, a non-number, zero, a negative or anything above the cap counts as 0; 1536.9 becomes
  // 1536.
  if (n == nullptr || !(*n > 0) || *n > kMaxSize) return 0;
  return static_cast<int64_t>(std::trunc(*n));
}

std::string Field(const Rec& rec, const char* field) {
  auto it = rec.find(field);
  return it == rec.end() ? "" : TextOf(it->second);
}

Result<Answer> Results(Run& r, Frame& f, const CNode& card) {
  Value in = TRY(r.Arg(f, card, "results"));
  Answer results = Answer::array();
  if (const auto* list = std::get_if<List>(&in)) {
    for (const Value& e : *list) {
      // The cap counts records already added, so entries that are not records are skipped without
      // using it up.
      if (results.size() == kMaxResults) break;
      const auto* rec = std::get_if<Rec>(&e);
      if (rec == nullptr) continue;
      // The magnet is passed at full length, since a shortened link would no longer work; title
      // and source are cut.
      results.push_back(Answer{{"title", Cut(Field(*rec, "title"), 500)},
                               {"size", Size(*rec, "size")},
                               {"seeders", Size(*rec, "seeders")},
                               {"magnet", Field(*rec, "magnet")},
                               {"source", Cut(Field(*rec, "source"), 200)}});
    }
  }
  Answer a{{"results", std::move(results)}};
  if (Given(card, "failed")) {
    Value failed = TRY(r.Arg(f, card, "failed"));
    Answer names = Answer::array();
    if (const auto* list = std::get_if<List>(&failed)) {
      // Here the cap is on the position in the list, unlike the results above.
      for (size_t i = 0; i < list->size() && i < kMaxFailed; i++) names.push_back(Cut(TextOf((*list)[i]), 200));
    }
    if (!names.empty()) a["failed"] = std::move(names);
  }
  return a;
}

Result<Answer> OpenSurface(Run& r, Frame& f, const CNode& card) {
  Answer a{{"type", "open_surface"}, {"surface", card.cfg.Str("surface")}};
  // The inner TRY passes on a failure to read the pin, the outer one a value that ParamsOf cannot
  // turn into parameters.
  if (Given(card, "params")) a["params"] = Answer(TRY(ParamsOf(TRY(r.Arg(f, card, "params")))));
  return a;
}

Result<Answer> OpenItem(Run& r, Frame& f, const CNode& card) {
  Value item = TRY(r.Arg(f, card, "item"));
  const auto* id = std::get_if<ItemID>(&item);
  // An item id gives its id directly; another value is taken as text, so a plain string id works
  // too. Empty text is refused below.
  std::string text = id != nullptr ? id->id : AsText(item);
  if (text.empty()) return Fail(quillmere::Error::New("no work to open"));
  return Answer{{"type", "open_item"}, {"item_id", std::move(text)}};
}

Result<Answer> Form(Run& r, Frame& f, const CNode& card) {
  Value blocks = TRY(r.Arg(f, card, "form"));
  if (const auto* list = std::get_if<BlockList>(&blocks)) {
    for (const nlohmann::json& b : *list) {
      // The first form block wins and the rest of the list is ignored. The object test must come
      // first because value() throws on JSON that is not an object.
      if (b.is_object() && b.value("type", "") == "form") return Answer{{"type", "form"}, {"form", Answer(b)}};
    }
  }
  return Fail(quillmere::Error::New("no form in these blocks"));
}

// Counted in runes, as Cut does, not in bytes.
constexpr size_t kMaxRoleText = 8192;

// A number entered whole: the fraction dropped, from 0 to below 2^62; none otherwise.
std::optional<int64_t> WholeCount(double n) {
  // The negated test turns away NaN as well as negatives, and the upper bound keeps the cast
  // within int64_t. So 12.9 gives 12, while -0.5 gives none.
  if (!(n >= 0) || n >= kMaxSize) return std::nullopt;
  return static_cast<int64_t>(std::trunc(n));
}

// The text form of a value, long texts cut.
std::string RoleText(const Value& v) { return Cut(TextOf(v), kMaxRoleText); }

// Records keep their structure through PlainRecord; other elements become text. Each element
// yields one entry, so positions match the input list.
Answer RoleList(const List& list) {
  Answer out = Answer::array();
  for (const Value& e : list) {
    if (const auto* rec = std::get_if<Rec>(&e)) {
      out.push_back(PlainRecord(*rec));
    } else {
      out.push_back(RoleText(e));  // a secret's text is empty
    }
  }
  return out;
}

// The record a role method expects back, made of the card's given pins.
Result<Answer> RoleAnswer(Run& r, Frame& f, const CNode& card) {
  Answer a = Answer::object();
  for (size_t i = 0; i < card.ins.size(); i++) {
    const Input& in = card.ins[i];
    // A pin with neither wire nor literal leaves no key, so the reader can tell an unset pin from
    // one set to zero or empty text.
    if (in.from == nullptr && !in.has_literal) continue;
    Value v = TRY(r.Input(f, card, i));
    const std::string& pin = in.name;
    // Tested by name before the value's type is looked at, so this pin is encoded from its text
    // form whatever it holds.
    if (pin == "data") {
      a[pin] = EncodeBase64(TextOf(v));  // bytes, carried as base64 in JSON
    } else if (const auto* secret = std::get_if<SecretValue>(&v)) {
      // A secret wired straight to a pin goes out in clear text. Inside a record it is skipped,
      // and inside a list it becomes empty text.
      a[pin] = secret->Reveal();
    } else if (const double* n = std::get_if<double>(&v)) {
      // These two pins keep their fraction and are forced into range, so a ratio of 1.7 becomes
      // 1.0. Other numbers must pass WholeCount, and one that does not leaves its key out.
      if (pin == "popularity") {
        a[pin] = std::max(*n, 0.0);
      } else if (pin == "ratio") {
        a[pin] = std::clamp(*n, 0.0, 1.0);
      } else if (std::optional<int64_t> whole = WholeCount(*n)) {
        a[pin] = *whole;
      }
    } else if (const auto* list = std::get_if<List>(&v)) {
      a[pin] = RoleList(*list);
    } else if (const Date* d = std::get_if<Date>(&v)) {
      // A zero date means none, so the key is omitted.
      if (!(*d == Date{})) a[pin] = TextOf(v);
    } else if (const auto* rec = std::get_if<Rec>(&v)) {
      a[pin] = PlainRecord(*rec);
    } else if (const bool* b = std::get_if<bool>(&v)) {
      a[pin] = *b;
    } else {
      a[pin] = RoleText(v);
    }
  }
  return a;
}

// Matches the whole kind, not a prefix. A new role answer card has to be listed here, or AnswerOf
// ends in "unknown answer".
bool IsRoleAnswer(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "return.transfer",          "return.debrid_account",     "return.debrid_link",     "return.debrid_torrent",
      "return.subtitles",         "return.subtitle_file",      "return.metadata_candidates",
      "return.metadata_details",  "return.metadata_season",    "return.metadata_found",
      "return.metadata_images",   "return.metadata_image",     "return.metadata_videos",
      "return.downloads_route",   "return.music_releases",     "return.music_cover",
      "return.tv_channels",       "return.tv_recordings",      "return.tv_recording",
  };
  return std::ranges::find(kKinds, kind) != std::end(kKinds);
}

}  // namespace

// Turns a record into JSON, descending into nested records and lists of records. A field holding a
// secret is left out along with its name.
Answer PlainRecord(const Rec& rec) {
  Answer out = Answer::object();
  for (const auto& [name, v] : rec) {
    if (std::holds_alternative<SecretValue>(v)) continue;
    if (const double* n = std::get_if<double>(&v)) {
      // Whole numbers are written as JSON integers, so 3.0 comes out as 3 and 2.5 stays 2.5. The
      // bound sits just under 2^63, about 9.22e18, beyond which the cast would overflow.
      if (std::isfinite(*n) && *n == std::trunc(*n) && std::fabs(*n) < 9.2e18) {
        out[name] = static_cast<int64_t>(*n);
      } else {
        out[name] = *n;
      }
    } else if (const auto* list = std::get_if<List>(&v)) {
      Answer items = Answer::array();
      for (const Value& e : *list) {
        // Dropped rather than blanked as in RoleList, so later items move up one place.
        if (std::holds_alternative<SecretValue>(e)) continue;
        if (const auto* r = std::get_if<Rec>(&e)) {
          items.push_back(PlainRecord(*r));
        } else {
          items.push_back(RoleText(e));
        }
      }
      out[name] = std::move(items);
    } else if (std::holds_alternative<Date>(v)) {
      out[name] = TextOf(v);
    } else if (const auto* r = std::get_if<Rec>(&v)) {
      out[name] = PlainRecord(*r);
    } else if (const bool* b = std::get_if<bool>(&v)) {
      out[name] = *b;
    } else {
      out[name] = RoleText(v);
    }
  }
  return out;
}

// Picks the builder by the card's kind. The specific kinds come first, and the role kinds share
// one builder that works from the pins alone.
Result<Answer> AnswerOf(Run& r, Frame& f, const CNode& card) {
  const std::string& kind = card.card->kind;
  if (kind == "return.page") return Page(r, f, card);
  if (kind == "return.screen") return ScreenAnswer(r, f, card);
  if (kind == "return.toast") return Toast(r, f, card);
  if (kind == "return.refresh") return Answer{{"type", "refresh"}};
  if (kind == "return.open_surface") return OpenSurface(r, f, card);
  if (kind == "return.open_item") return OpenItem(r, f, card);
  if (kind == "return.form") return Form(r, f, card);
  if (kind == "return.check") return CheckState(r, f, card);
  if (kind == "return.refusal") return Refusal(r, f, card);
  if (kind == "return.results") return Results(r, f, card);
  if (IsRoleAnswer(kind)) return RoleAnswer(r, f, card);
  return Fail(quillmere::Error::New("unknown answer"));
}

}  // namespace quillmere::blueprint::engine::detail
