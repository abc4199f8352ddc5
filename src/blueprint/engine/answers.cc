// The answer maps of the answer cards that end a run: a page, a toast, a refresh, the state
// of the self-check, a refusal and search results. The other answer cards end a run with
// "unknown answer" until their maps are built.
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/engine/internal.h"
#include "blueprint/widgets.h"

namespace quillmere::blueprint::engine::detail {
namespace {

constexpr size_t kMaxBlocks = 200;
constexpr size_t kMaxResults = 1000;
constexpr size_t kMaxFailed = 32;
constexpr double kMaxSize = 4611686018427387904.0;  // 2^62

std::string Cut(std::string_view s, size_t runes) { return CutRunes(s, runes); }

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
    a["tone"] = TRY(ToneOf(TRY(r.Arg(f, card, "tone"))));
  }
  return a;
}

Result<Answer> CheckState(Run& r, Frame& f, const CNode& card) {
  Answer a{{"state", card.cfg.Str("state")}};
  Value m = TRY(r.Arg(f, card, "message"));
  if (const auto* s = std::get_if<std::string>(&m); s != nullptr && !s->empty()) a["message"] = Cut(*s, 500);
  return a;
}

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
      if (j) a["retry_after"] = std::move(*j);
    }
  }
  return a;
}

int64_t Size(const Rec& rec, const char* field) {
  auto it = rec.find(field);
  if (it == rec.end()) return 0;
  const double* n = std::get_if<double>(&it->second);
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
      if (results.size() == kMaxResults) break;
      const auto* rec = std::get_if<Rec>(&e);
      if (rec == nullptr) continue;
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
      for (size_t i = 0; i < list->size() && i < kMaxFailed; i++) names.push_back(Cut(TextOf((*list)[i]), 200));
    }
    if (!names.empty()) a["failed"] = std::move(names);
  }
  return a;
}

}  // namespace

Result<Answer> AnswerOf(Run& r, Frame& f, const CNode& card) {
  const std::string& kind = card.card->kind;
  if (kind == "return.page") return Page(r, f, card);
  if (kind == "return.toast") return Toast(r, f, card);
  if (kind == "return.refresh") return Answer{{"type", "refresh"}};
  if (kind == "return.check") return CheckState(r, f, card);
  if (kind == "return.refusal") return Refusal(r, f, card);
  if (kind == "return.results") return Results(r, f, card);
  return Fail(quillmere::Error::New("unknown answer"));
}

}  // namespace quillmere::blueprint::engine::detail
