// The run loop: follows the execution links card after card, runs the statement cards
// itself, computes data cards each time one of their outputs is read, counts every card
// and measures every value made against the run's budgets, and traces what ran.
//
// Reading an input may compute a data card whose inputs compute others: a graph may chain
// 2,000 data cards, and runs happen on request threads, so the functions on that path
// (Input, Pure, Step, Account and the card computations) keep their frames small and leave
// message formatting to out-of-line helpers.
#include <cmath>

#include "base/format.h"
#include "blueprint/check.h"
#include "blueprint/graph.h"
#include "blueprint/engine/internal.h"

namespace quillmere::blueprint::engine::detail {
namespace {

// The wait behind flow.wait cards, shared by the whole process and built on first use. ExecCard
// reads a true result as the run being out of time.
Waiter& CurrentWaiter() {
  static Waiter w = [](const Context& ctx, Duration d) { return ctx.WaitFor(d); };
  return w;
}

// Stop and return travel up as failures, so nested chains unwind through the ordinary error path.
// Code that handles real failures, such as Exec and Try, has to ask this first, or a finished run
// would count as a broken one.
bool IsSignal(const quillmere::Error& err) { return err.SameAs(kStopSignal) || err.SameAs(kReturnSignal); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The failure is placed on the card that reads, while its text names the card whose value is
// missing.
[[gnu::noinline]] quillmere::Error NotRunYet(const CNode& reader, const CNode& unrun) {
  return CardError(reader, Sprintf("%s has not run yet: its value does not exist", unrun.id));
}

[[gnu::noinline]] quillmere::Error NoComputation(const CNode& card) {
  return CardError(card, Sprintf("card %s has no computation", card.card->kind));
}

[[gnu::noinline]] quillmere::Error TooManySteps(int64_t limit) {
  return BudgetError(Sprintf("more than %d cards run: the graph does too much at once", limit));
}


// A plain failure of a card computation, named after the card.
[[gnu::noinline]] quillmere::Error CardFailure(const CNode& card, const quillmere::Error& err) {
  return CardError(card, err.Message());
}

int64_t SizeWalk(const nlohmann::json& j, int64_t total, int64_t most);

// Adds an estimate of the bytes in a value to total: 48 for a record plus its key lengths, 16 for
// a list, 64 per block, the length of a text, 16 for other plain values. The record {"ab": "xyz"}
// comes to 48 + 2 + 3 = 53. The walk gives up once total passes most, so a result above most says
// that the bound was crossed, not how large the value is.
int64_t SizeWalk(const Value& v, int64_t total, int64_t most) {
  if (total > most) return total;
  if (const auto* r = std::get_if<Rec>(&v)) {
    total += 48;
    for (const auto& [k, e] : *r) {
      // Tested per entry as well, so a very wide record stops the walk just as a deep one does.
      if (total > most) return total;
      total = SizeWalk(e, total + static_cast<int64_t>(k.size()), most);
    }
    return total;
  }
  if (const auto* s = std::get_if<std::string>(&v)) return total + static_cast<int64_t>(s->size());
  if (const auto* b = std::get_if<BlockList>(&v)) return total + 64 * static_cast<int64_t>(b->size());
  if (const auto* l = std::get_if<List>(&v)) {
    total += 16;
    for (const Value& e : *l) {
      if (total > most) return total;
      total = SizeWalk(e, total, most);
    }
    return total;
  }
  if (const auto* j = std::get_if<JSONValue>(&v)) return SizeWalk(j->v, total, most);
  return total + 16;
}

// Objects, arrays and texts weigh the same here as records, lists and texts do above. The two sets
// of numbers have to change together, or the same data would cost more in one form than in the
// other.
int64_t SizeWalk(const nlohmann::json& j, int64_t total, int64_t most) {
  if (total > most) return total;
  if (j.is_object()) {
    total += 48;
    for (const auto& [k, e] : j.items()) {
      if (total > most) return total;
      total = SizeWalk(e, total + static_cast<int64_t>(k.size()), most);
    }
    return total;
  }
  if (j.is_array()) {
    total += 16;
    for (const nlohmann::json& e : j) {
      if (total > most) return total;
      total = SizeWalk(e, total, most);
    }
    return total;
  }
  if (j.is_string()) return total + static_cast<int64_t>(j.get_ref<const std::string&>().size());
  return total + 16;
}

}  // namespace

[[gnu::noinline]] quillmere::Error LongList(int64_t limit, const CNode& card) {
  return BudgetError(Sprintf("a list of more than %d elements, at %s", limit, card.id));
}

[[gnu::noinline]] quillmere::Error LongText(int64_t limit, const CNode& card) {
  return BudgetError(Sprintf("a text of more than %d bytes, at %s", limit, card.id));
}

[[gnu::noinline]] static quillmere::Error TooMuchMade(int64_t limit) {
  return BudgetError(Sprintf("more than %d bytes of values made: the graph holds too much", limit));
}

// Adds to the same running total as Account. Reaching the limit exactly is allowed. Nothing is
// given back when a value is dropped: the total counts what was made, not what is still held.
Status ChargeBytes(Run& r, int64_t bytes) {
  r.alloc += bytes;
  if (r.alloc > r.lim.alloc) return Fail(TooMuchMade(r.lim.alloc));
  return Ok();
}

// The stop signal is raised by a return.* card once the answer is in result, and passes through
// the function calls around it. The return signal ends at the Call that entered the function.
const quillmere::Error kStopSignal = quillmere::Error::Fixed("stop");
const quillmere::Error kReturnSignal = quillmere::Error::Fixed("return");

// An empty waiter brings back the default wait on the context. The assignment takes no lock, so it
// must not overlap a run that may be waiting.
void SetWaiter(Waiter w) {
  CurrentWaiter() = w ? std::move(w) : [](const Context& ctx, Duration d) { return ctx.WaitFor(d); };
}

// The empty card id keeps Exec from tracing this failure against a card, and the true flag makes
// Try pass it on instead of catching it.
quillmere::Error BudgetError(std::string msg) { return quillmere::Error::Make(Error("", "", true, std::move(msg))); }

// A failure tied to one card. Its budget flag is false, so a flow.try around the card can catch
// it.
quillmere::Error CardError(const CNode& card, std::string msg) {
  return quillmere::Error::Make(Error(card.id, card.card->kind, false, std::move(msg)));
}

quillmere::Error CardError(const CNode& card, std::string msg, quillmere::Error cause) {
  return quillmere::Error::Make(Error(card.id, card.card->kind, false, std::move(msg)), {std::move(cause)});
}

// Null for a failure the engine did not make. Callers use that to tell a plain failure, which
// still needs a card's name, from one that is already placed or is a budget failure.
const Error* EngineError(const quillmere::Error& err) { return As<Error>(err); }

int64_t SizeOf(const Value& v, int64_t most) { return SizeWalk(v, 0, most); }

// Gives one value per output of the event card, in the card's order, so links can index the result
// directly. Without a request, or for a name that nothing matches, the value stays empty.
std::vector<Value> Run::EventOutputs(const CNode& event) const {
  std::vector<Value> outs(event.outs.size());
  if (req == nullptr) return outs;
  const protocol::SurfaceRequest& s = req->surface;
  for (size_t i = 0; i < event.outs.size(); i++) {
    const std::string& name = event.outs[i].name;
    // The fixed names are tried before the request's inputs, so an input called "locale" is hidden
    // by the locale of the surface.
    if (name == "item") {
      outs[i] = ItemID{s.context.item_id};
    } else if (name == "locale") {
      outs[i] = s.locale;
    } else if (name == "params") {
      Rec params;
      for (const auto& [k, v] : s.params) params[k] = v;
      outs[i] = std::move(params);
    } else if (name == "values") {
      Rec values;
      // Values that are not a JSON object give an empty record, not a failure.
      if (req->values.is_object()) {
        for (const auto& [k, v] : req->values.items()) values[k] = FromJSON(v);
      }
      outs[i] = std::move(values);
    } else if (name == "audience") {
      outs[i] = s.audience;
    } else if (name == "position_ms") {
      outs[i] = static_cast<double>(s.context.position_ms);
    } else if (auto it = req->inputs.find(name); it != req->inputs.end()) {
      outs[i] = it->second;
    }
  }
  return outs;
}

// Follows links in a loop, so a long straight chain does not deepen the stack; nesting comes from
// cards that run chains of their own. ExecCard counts each card, so links that lead back to an
// earlier card are cut off by the step budget. Signals come out as failures here too.
Status Run::Chain(Frame& f, const CNode* card) {
  while (card != nullptr) {
    Result<const CNode*> next = Exec(f, *card);
    if (!next) return Fail(next.error());
    card = *next;
  }
  return Ok();
}

Result<const CNode*> Run::Exec(Frame& f, const CNode& card) {
  const bool flow = StartsWith(card.card->kind, "flow.");
  // A flow card is traced before it runs, which puts it ahead of the cards it runs inside itself.
  // flow.for_each is left out because it traces once per pass.
  if (flow && card.card->kind != "flow.for_each") Trace(f, card, nullptr, {});
  Result<const CNode*> r = ExecCard(f, card);
  if (!r && !IsSignal(r.error())) {
    const Error* e = EngineError(r.error());
    // A failure from a nested chain or from an input carries another card's id. Comparing ids
    // keeps the cards around it from tracing the same failure again.
    if (e != nullptr && e->node == card.id) Trace(f, card, nullptr, r.error());
    return r;
  }
  // Signals reach this point as well, so return cards are traced too, without outputs because they
  // store none.
  if (!flow) {
    auto it = f.outs.find(&card);
    Trace(f, card, it != f.outs.end() ? &it->second : nullptr, {});
  }
  return r;
}

// exec_outs and next are parallel, but next may be shorter. An unknown name and a missing link
// both give null, which ends the chain.
const CNode* Run::Next(const CNode& card, std::string_view exec_out) {
  for (size_t i = 0; i < card.exec_outs.size(); i++) {
    if (card.exec_outs[i] == exec_out) return i < card.next.size() ? card.next[i] : nullptr;
  }
  return nullptr;
}

Result<const CNode*> Run::ExecCard(Frame& f, const CNode& card) {
  // The card is counted before its inputs are read, so a run over its limit stops before this card
  // has any effect.
  TRY(Step(card));
  std::vector<Value> outs(card.outs.size());
  const std::string& kind = card.card->kind;

  if (kind == "flow.if") {
    Value c = TRY(Arg(f, card, "condition"));
    const bool* b = std::get_if<bool>(&c);
    // Anything but the boolean true takes the false link, including an empty value or the text
    // "true".
    return Next(card, b != nullptr && *b ? "true" : "false");
  }
  if (kind == "flow.switch") {
    Value v = TRY(Arg(f, card, "value"));
    const std::string& text = AsText(v);
    std::vector<std::string> cases = card.cfg.List("cases");
    // Case k owns link k and the first match wins: with cases a, b, a the text "a" takes link 0. A
    // matched case without a link ends the chain here and does not go on to default.
    for (size_t k = 0; k < cases.size(); k++) {
      if (cases[k] == text) return k < card.next.size() ? card.next[k] : nullptr;
    }
    return Next(card, "default");
  }
  if (kind == "flow.for_each") return ForEach(f, card, outs);
  if (kind == "flow.sequence") {
    // Each link runs to the end of its chain before the next one starts. A failure or a signal
    // from one of them skips the rest.
    for (const CNode* n : card.next) {
      if (n != nullptr) TRY(Chain(f, n));
    }
    return nullptr;
  }
  if (kind == "flow.try") return Try(f, card, outs);
  if (kind == "flow.fail") {
    Value m = TRY(Arg(f, card, "message"));
    return Fail(CardError(card, AsText(m)));
  }
  if (kind == "flow.wait") {
    double ms = 0;
    if (!card.ins.empty()) ms = AsNumber(TRY(Input(f, card, 0)));
    if (!(ms > 0)) ms = 0;  // NaN too
    // -5 becomes 0, 2500.7 becomes 2500 and 9000 becomes 3000. The bounds also keep the cast to
    // int64_t in range.
    ms = std::trunc(std::min(ms, 3000.0));
    if (CurrentWaiter()(ctx, std::chrono::milliseconds(static_cast<int64_t>(ms)))) return Fail(BudgetError("out of time"));
    return card.next.empty() ? nullptr : card.next.front();
  }
  if (kind == "var.set") {
    Value v;
    if (!card.ins.empty()) v = TRY(Input(f, card, 0));
    if (card.var == nullptr) return Fail(CardError(card, "no variable"));
    Status set = SetVar(*card.var, v);
    if (!set) return Fail(CardError(card, set.error().Message()));
    // The value is moved out last, since SetVar above still needs it.
    if (int i = card.Out("value"); i >= 0) outs[static_cast<size_t>(i)] = std::move(v);
    return Ending(f, card, outs);
  }
  if (kind == "log.write") {
    Value m = TRY(Arg(f, card, "message"));
    // The message is read even without a host, so the cards behind it run and are counted the same
    // either way.
    if (e->options().host) e->options().host->Log(card.cfg.Str("level"), AsText(m));
    return Ending(f, card, outs);
  }
  if (kind == "store.set" || kind == "store.delete") {
    Value key = TRY(Arg(f, card, "key"));
    std::string scope = card.cfg.Str("scope");
    Result<Txn*> tx = TxnFor(scope);
    if (!tx) return Fail(CardError(card, tx.error().Message()));
    // The key "cart" becomes the entry "k:cart". Set and delete share this line, and must, or a
    // delete would miss what a set wrote.
    std::string entry = "k:" + AsText(key);
    if (kind == "store.delete") {
      (*tx)->Delete(scope, entry);
    } else {
      Value v = TRY(Arg(f, card, "value"));
      Status set = (*tx)->Set(scope, entry, v);
      if (!set) return Fail(CardError(card, set.error().Message()));
    }
    return Ending(f, card, outs);
  }
  if (kind == "function.call") return Call(f, card, outs);
  if (kind == "function.return") {
    f.ret.clear();
    // Inputs are kept in pin order because Call hands them out by position. The returned flag is
    // set after the last one is read, so a failing input does not count as a return.
    for (size_t i = 0; i < card.ins.size(); i++) f.ret.push_back(TRY(Input(f, card, i)));
    f.returned = true;
    return Fail(kReturnSignal);
  }
  if (StartsWith(kind, "return.")) {
    Result<Answer> a = AnswerOf(*this, f, card);
    // A failure that is already the engine's own, such as a budget or a failed card behind an
    // input, keeps its identity. Any other is named after this return card.
    if (!a) {
      if (EngineError(a.error()) != nullptr) return Fail(a.error());
      return Fail(CardError(card, a.error().Message()));
    }
    // The answer has to be stored before the signal is raised, since the signal carries no value.
    result = std::move(*a);
    return Fail(kStopSignal);
  }
  if (kind == "http.request" || kind == "http.public") {
    outs = TRY(kind == "http.request" ? HTTPRequestCard(*this, f, card) : HTTPPublicCard(*this, f, card));
    return Ending(f, card, outs);
  }
  return Fail(CardError(card, Sprintf("card %s cannot run here", kind)));
}

// The common end of cards that made values. They are measured before they are stored, so a value
// that breaks the budget is not left for later cards to read.
Result<const CNode*> Run::Ending(Frame& f, const CNode& card, std::vector<Value>& outs) {
  for (const Value& v : outs) TRY(Account(card, v));
  f.outs[&card] = std::move(outs);
  return Next(card, "then");
}

Result<const CNode*> Run::ForEach(Frame& f, const CNode& card, std::vector<Value>& outs) {
  Value in = TRY(Arg(f, card, "list"));
  List empty;
  const List* list = std::get_if<List>(&in);
  // A value that is not a list, an empty one included, counts as a list of no elements: no pass
  // runs and the chain goes on at "done".
  if (list == nullptr) list = &empty;
  if (static_cast<int64_t>(list->size()) > lim.list) {
    return Fail(BudgetError(Sprintf("a list of more than %d elements", lim.list)));
  }
  const int item = card.Out("item");
  const int index = card.Out("index");
  const CNode* body = Next(card, "body");
  for (size_t i = 0; i < list->size(); i++) {
    if (item >= 0) outs[static_cast<size_t>(item)] = (*list)[i];
    if (index >= 0) outs[static_cast<size_t>(index)] = static_cast<double>(i);
    // The frame gets its own copy: what a pass stored is never changed by the next.
    std::vector<Value>& stored = f.outs[&card];
    stored = outs;
    Trace(f, card, &stored, {});
    if (body != nullptr) TRY(Chain(f, body));
  }
  // Cards after the loop see the last item and index. With an empty list this is the only store,
  // and without it a reader would be told that the card has not run.
  f.outs[&card] = std::move(outs);
  return Next(card, "done");
}

Result<const CNode*> Run::Try(Frame& f, const CNode& card, std::vector<Value>& outs) {
  const CNode* body = Next(card, "body");
  // A missing body counts as success.
  Status done = body != nullptr ? Chain(f, body) : Ok();
  if (!done) {
    const quillmere::Error& err = done.error();
    // Signals and budget failures go straight through. Catching them would let the graph carry on
    // after its answer was given or after its limits were spent.
    if (IsSignal(err)) return Fail(err);
    const Error* e = EngineError(err);
    if (e != nullptr && e->budget) return Fail(err);
    std::string msg = e != nullptr ? e->msg : err.Message();
    if (int i = card.Out("error"); i >= 0) outs[static_cast<size_t>(i)] = protocol::Text(msg);
    // Stored before the catch chain runs, so that chain can read the error text. This is a copy
    // because outs is used again below.
    f.outs[&card] = outs;
    if (const CNode* c = Next(card, "catch"); c != nullptr) TRY(Chain(f, c));
  }
  // Reached after a clean body and after a finished catch alike. On success the error output is
  // empty.
  f.outs[&card] = std::move(outs);
  return Next(card, "then");
}

Result<const CNode*> Run::Call(Frame& f, const CNode& card, std::vector<Value>& outs) {
  // Each nested call goes deeper into the native stack, so the bound is tested before the
  // arguments are computed.
  if (depth >= kMaxCallDepth) return Fail(BudgetError(Sprintf("functions nested more than %d deep", kMaxCallDepth)));
  std::vector<Value> args;
  args.reserve(card.ins.size());
  for (size_t i = 0; i < card.ins.size(); i++) args.push_back(TRY(Input(f, card, i)));
  const Unit* callee = card.callee;
  if (callee == nullptr || callee->entry == nullptr) return Fail(CardError(card, "no function to call"));

  Frame sub;
  sub.unit = callee;
  // The arguments become the outputs of the callee's entry card, so cards inside the function read
  // them through ordinary links. Their order must match that card's outputs.
  sub.outs[callee->entry] = std::move(args);
  depth++;
  Status done = Chain(sub, callee->entry->next.empty() ? nullptr : callee->entry->next.front());
  // Lowered before the result is looked at, so the depth is still right when a flow.try further
  // out catches the failure.
  depth--;
  // The return signal ends here. The stop signal goes on up and ends the run.
  if (!done && !done.error().SameAs(kReturnSignal)) return Fail(done.error());
  // Results are matched by position: surplus ones are dropped and missing ones stay empty. Running
  // out of cards is accepted when the function declares no outputs.
  if (sub.returned) {
    for (size_t i = 0; i < outs.size() && i < sub.ret.size(); i++) outs[i] = std::move(sub.ret[i]);
  } else if (!callee->outputs.empty()) {
    return Fail(CardError(card, Sprintf("function %s ended without returning", callee->name)));
  }
  f.outs[&card] = std::move(outs);
  return Next(card, "then");
}

// A pure source is computed anew on each read and its result is not stored. Two pins linked to one
// such card therefore cost two computations, along with everything behind them.
Status Run::Read(Frame& f, const CNode& card, size_t i, Value& out) {
  const blueprint::Input& in = card.ins[i];
  if (in.from == nullptr || !in.from->card->pure) return ReadStored(f, card, in, out);
  Result<std::vector<Value>> outs = Pure(f, *in.from);
  if (!outs) return Fail(std::move(outs).error());
  Take(*outs, in, out);
  return Ok();
}

[[gnu::noinline]] void Run::Take(std::vector<Value>& outs, const blueprint::Input& in, Value& out) const {
  // Moving is possible because outs was made for this one read. The index is not checked, so the
  // link must already name an existing output.
  out = std::move(outs[static_cast<size_t>(in.from_out)]);
  if (NeedsAdapting(out, in.type)) out = Adapt(std::move(out), in.type);
}

[[gnu::noinline]] Status Run::ReadStored(Frame& f, const CNode& card, const blueprint::Input& in, Value& out) const {
  if (in.from == nullptr) {
    out = in.has_literal ? Adapt(in.literal, in.type) : Value();
    return Ok();
  }
  auto it = f.outs.find(in.from);
  // Outputs belong to one frame, so a card that ran in another call of the same function does not
  // count as run here.
  if (it == f.outs.end()) return Fail(NotRunYet(card, *in.from));
  // Adapts a copy, because other cards may still read the stored value under a different type.
  out = Adapt(it->second[static_cast<size_t>(in.from_out)], in.type);
  return Ok();
}

Status Run::ReadArg(Frame& f, const CNode& card, std::string_view pin, Value& out) {
  int i = card.In(pin);
  // A pin the card does not have reads as an empty value, so callers need no test of their own.
  if (i < 0) {
    out = Value();
    return Ok();
  }
  return Read(f, card, static_cast<size_t>(i), out);
}

Result<Value> Run::Input(Frame& f, const CNode& card, size_t i) {
  Value v;
  TRY(Read(f, card, i, v));
  return v;
}

Result<Value> Run::Arg(Frame& f, const CNode& card, std::string_view pin) {
  Value v;
  TRY(ReadArg(f, card, pin, v));
  return v;
}

// Spares the call to Adapt for values it would hand back unchanged. A kind that Adapt starts to
// change must be added here too, or computed values would skip the change while stored ones get
// it.
bool Run::NeedsAdapting(const Value& v, const Type& type) {
  return std::holds_alternative<I18n>(v) || std::holds_alternative<List>(v) ||
         (std::holds_alternative<std::string>(v) && type == kSecret);
}

[[gnu::noinline]] Value Run::Adapt(Value v, const Type& type) const {
  // The label is resolved first because the tests below look at the picked value.
  if (const auto* t = std::get_if<I18n>(&v)) v = t->Pick(locale);
  if (type == kSecret) {
    if (auto* s = std::get_if<std::string>(&v)) return SecretValue(std::move(*s));
    return v;
  }
  if (auto* l = std::get_if<List>(&v)) {
    bool labels = false;
    for (const Value& e : *l) labels = labels || std::holds_alternative<I18n>(e);
    // A list with no label among its direct elements goes back as it is, without being rebuilt.
    if (!labels) return v;
    const Type elem = type.Elem();
    if (elem.empty()) return v;
    List fitted;
    fitted.reserve(l->size());
    for (Value& e : *l) fitted.push_back(Adapt(std::move(e), elem));
    return fitted;
  }
  return v;
}

[[gnu::noinline]] static PureFunc Lookup(const CNode& card) {
  const PureTable& table = PureCards();
  auto fn = table.find(card.card->kind);
  return fn == table.end() ? nullptr : fn->second;
}

// Computes a data card for one reader and hands the outputs straight back. fn may call Input again
// for its own pins, which is how chains of data cards recurse.
Result<std::vector<Value>> Run::Pure(Frame& f, const CNode& card) {
  TRY(Step(card));
  PureFunc fn = Lookup(card);
  if (fn == nullptr) return Fail(NoComputation(card));
  Result<std::vector<Value>> outs = fn(*this, f, card);
  if (!outs) {
    // A failure that is already the engine's is passed on without a new name or a second trace.
    if (EngineError(outs.error()) != nullptr) return outs;
    quillmere::Error err = CardFailure(card, outs.error());
    Trace(f, card, nullptr, err);
    return Fail(err);
  }
  for (const Value& v : *outs) {
    Status st = Account(card, v);
    if (!st) return Fail(std::move(st).error());
  }
  Trace(f, card, &*outs, {});
  return outs;
}

// Counts work in bulk on the counter that Step uses, but does not look at the clock.
Status ChargeSteps(Run& r, int64_t steps) {
  r.steps += steps;
  if (r.steps > r.lim.steps) return Fail(TooManySteps(r.lim.steps));
  return Ok();
}

// Nesting depth: a plain value is 0, a flat array 1. The search stops at most + 1, which is enough
// to tell that a value is too deep: with most 2, four arrays inside one another give 3. That also
// bounds this function's own recursion.
int DepthOf(const nlohmann::json& j, int most) {
  if (!j.is_structured() || most < 0) return 0;
  int deepest = 0;
  for (const nlohmann::json& e : j) {
    deepest = std::max(deepest, DepthOf(e, most - 1));
    if (deepest >= most) break;
  }
  return deepest + 1;
}

int DepthOf(const Value& v, int most) {
  if (most < 0) return 0;
  int deepest = 0;
  if (const auto* r = std::get_if<Rec>(&v)) {
    for (const auto& [k, e] : *r) {
      deepest = std::max(deepest, DepthOf(e, most - 1));
      if (deepest >= most) break;
    }
    return deepest + 1;
  }
  if (const auto* l = std::get_if<List>(&v)) {
    for (const Value& e : *l) {
      deepest = std::max(deepest, DepthOf(e, most - 1));
      if (deepest >= most) break;
    }
    return deepest + 1;
  }
  // The wrapper around JSON adds no level, unlike a block list, which counts as one level above
  // its blocks.
  if (const auto* j = std::get_if<JSONValue>(&v)) return DepthOf(j->v, most);
  if (const auto* b = std::get_if<BlockList>(&v)) {
    for (const nlohmann::json& e : *b) {
      deepest = std::max(deepest, DepthOf(e, most - 1));
      if (deepest >= most) break;
    }
    return deepest + 1;
  }
  return 0;
}

Status Run::Step(const CNode& card) {
  steps++;
  // With a limit of 100, the 100th card still runs and the 101st fails.
  if (steps > lim.steps) return Fail(TooManySteps(lim.steps));
  // The clock is read on every 32nd step, and before every network card whatever the count.
  if ((steps % 32 == 0 || card.card->family == "network") && ctx.Done()) return Fail(BudgetError("out of time"));
  return Ok();
}

[[gnu::noinline]] static quillmere::Error TooDeep(const CNode& card) { return CardError(card, "value too deep"); }

[[gnu::noinline]] Status Run::Account(const CNode& card, const Value& v) {
  int64_t m = 16;
  // Values nest only through the cards that make records and lists: one deeper than the
  // bound is refused here, where it is made, before any walk over it (the measure below,
  // the text of a value, writing it out) recurses once per level.
  if ((std::holds_alternative<Rec>(v) || std::holds_alternative<List>(v) || std::holds_alternative<BlockList>(v)) &&
      DepthOf(v, kMaxDepth) > kMaxDepth)
    return Fail(TooDeep(card));
  if (std::holds_alternative<Rec>(v)) {
    // The bound is what is left plus one. With a limit of 100 and 90 used it is 11, so a walk cut
    // short returns at least 12 and still trips the test below.
    m = SizeOf(v, lim.alloc - alloc + 1);
  } else if (const auto* b = std::get_if<BlockList>(&v)) {
    m = 64 * static_cast<int64_t>(b->size());
  } else if (const auto* l = std::get_if<List>(&v)) {
    // The length is tested before the walk, so an overlong list is refused without being measured.
    if (static_cast<int64_t>(l->size()) > lim.list) return Fail(LongList(lim.list, card));
    m = SizeOf(v, lim.alloc - alloc + 1);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    if (static_cast<int64_t>(s->size()) > lim.text) return Fail(LongText(lim.text, card));
    m = static_cast<int64_t>(s->size());
  }
  alloc += m;
  if (alloc > lim.alloc) return Fail(TooMuchMade(lim.alloc));
  return Ok();
}

[[gnu::noinline]] void Run::Trace(const Frame& f, const CNode& card, const std::vector<Value>* outs, const quillmere::Error& err) const {
  const auto& trace = e->options().trace;
  if (!trace) return;
  engine::Step s;
  s.function = f.unit != nullptr ? f.unit->name : "";
  s.node = card.id;
  s.card = card.card->kind;
  if (outs != nullptr && !outs->empty()) {
    std::map<std::string, Value> m;
    // Outputs are copied under their names, and this happens only when a trace is set.
    for (size_t i = 0; i < outs->size() && i < card.outs.size(); i++) m[card.outs[i].name] = (*outs)[i];
    s.outputs = std::move(m);
  }
  s.err = err;
  trace(s);
}

std::optional<nlohmann::json> Run::Setting(std::string_view key) const {
  if (!settings) return std::nullopt;
  auto it = settings->find(key);
  if (it == settings->end()) return std::nullopt;
  return it->second;
}

Result<std::string> Run::BoundedText(const Value& v) const {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  // Measured before it is written out, so a huge record is refused without first being turned into
  // text.
  if (SizeOf(v, lim.text) > lim.text) return Fail(BudgetError(Sprintf("a text of more than %d bytes", lim.text)));
  return TextOf(v);
}

}  // namespace quillmere::blueprint::engine::detail
