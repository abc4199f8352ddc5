// What the run loop, the kept values and the card computations share inside the engine:
// one run and its frames, the kept-value store and its transaction, the table of data
// cards and the helpers every data card uses. Nothing here is for callers of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blueprint/engine/engine.h"

namespace quillmere::blueprint::engine {

struct Engine::Request {
  protocol::SurfaceRequest surface;
  nlohmann::json values;  // a surface action's form values (an object), else null
  std::map<std::string, Value> inputs;  // a role method's inputs
  std::string role;  // the role of the method called; empty for surfaces
};

namespace detail {

// A value of the wrong kind reads as that kind's zero.
const std::string& AsText(const Value& v);
double AsNumber(const Value& v);
bool AsBool(const Value& v);

// The text of any value: numbers in their shortest decimal form without exponent, dates in
// RFC 3339 to the second, records, lists, blocks and json as compact JSON with sorted
// keys; a value without a plain JSON form (a secret) gives the empty text.
std::string TextOf(const Value& v);
// The shortest decimal text of a number that reads back to it, with a point and no
// exponent.
std::string NumberText(double d);
// Compact JSON text, keys sorted, whole numbers without a fraction, bad UTF-8 replaced.
std::string CompactJSON(const nlohmann::json& j);
// The instant of a Time as a graph date.
Date DateOf(Time t);

// The kinds of failure made inside a run.
quillmere::Error BudgetError(std::string msg);
quillmere::Error CardError(const CNode& card, std::string msg);
// The same, keeping the error that caused it in the chain (found with Is).
quillmere::Error CardError(const CNode& card, std::string msg, quillmere::Error cause);
// The engine Error of a failure: the error itself when it is or wraps one; null otherwise.
const Error* EngineError(const quillmere::Error& err);

// The two signals that end chains without being failures.
extern const quillmere::Error kStopSignal;    // an answer card ran: the whole run ends
extern const quillmere::Error kReturnSignal;  // a function.return ran: the function ends

// The kept values of one engine: a folder, two caps, and the locks of its persons and of
// the module.
struct Store {
  std::string dir;
  int64_t subject_max = 0;
  int64_t module_max = 0;
  std::mutex mu;  // over locks
  std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex module;

  std::mutex& LockFor(const std::string& subject);
  std::string Path(std::string_view scope, std::string_view subject) const;
};

// One kept entry: its kind ("t") and its plain JSON value ("v").
struct Stored {
  std::string kind;
  nlohmann::json v;
};
using Entries = std::map<std::string, Stored>;

// A secret as sealed by the host, the form in which a secret reaches a transaction.
struct SealedValue {
  std::string b;
};

// The kept values one run has touched, with the locks it holds until it ends.
struct Txn {
  Store* s = nullptr;
  std::string subject;
  std::vector<std::unique_lock<std::mutex>> held;  // in the order taken
  std::map<std::string, Entries> files;            // by scope, once loaded
  std::set<std::string> changed;

  Status Load(std::string_view scope);
  const Stored* Get(std::string_view scope, std::string_view key) const;
  Status Set(std::string_view scope, const std::string& key, const Value& v);
  Status SetSealed(std::string_view scope, const std::string& key, const SealedValue& v);
  void Delete(std::string_view scope, const std::string& key);
  std::vector<std::string> Keys(std::string_view scope, std::string_view prefix) const;
};

// One unit being run: the main graph once, each function call once.
struct Frame {
  const Unit* unit = nullptr;
  std::unordered_map<const CNode*, std::vector<Value>> outs;
  std::vector<Value> ret;
  bool returned = false;
};

// One run of one event, in one thread.
struct Run {
  Engine* e = nullptr;
  Context ctx;
  Limits lim;
  const Engine::Request* req = nullptr;
  std::string locale;
  std::string subject;
  Time now{};
  int64_t steps = 0;
  int64_t alloc = 0;
  int64_t requests = 0;
  int depth = 0;
  std::map<std::string, Value> vars;
  std::unique_ptr<Txn> tx;
  Answer result;  // null until an answer card runs
  std::shared_ptr<const Settings> settings;  // the snapshot this run reads

  // The run loop.
  std::vector<Value> EventOutputs(const CNode& event) const;
  Status Chain(Frame& f, const CNode* card);
  Result<const CNode*> Exec(Frame& f, const CNode& card);
  Result<const CNode*> ExecCard(Frame& f, const CNode& card);
  static const CNode* Next(const CNode& card, std::string_view exec_out);
  // Reads input i of a card into out: computes the data card it comes from, or takes the
  // stored output of a statement card, or the literal; fitted to the pin.
  Status Read(Frame& f, const CNode& card, size_t i, Value& out);
  Status ReadArg(Frame& f, const CNode& card, std::string_view pin, Value& out);
  Result<Value> Input(Frame& f, const CNode& card, size_t i);
  Result<Value> Arg(Frame& f, const CNode& card, std::string_view pin);
  Value Adapt(Value v, const Type& type) const;
  static bool NeedsAdapting(const Value& v, const Type& type);
  Result<std::vector<Value>> Pure(Frame& f, const CNode& card);
  Status Step(const CNode& card);
  Status Account(const CNode& card, const Value& v);
  void Trace(const Frame& f, const CNode& card, const std::vector<Value>* outs, const quillmere::Error& err) const;

  // Settings, read from the run's snapshot.
  std::optional<nlohmann::json> Setting(std::string_view key) const;

  // Kept values and variables.
  Result<Txn*> TxnFor(std::string_view scope);
  Status Commit();
  void Release();
  Result<Value> GetVar(const CVar& v);
  Status SetVar(const CVar& v, Value value);
  Result<std::optional<SealedValue>> Seal(const Value& v);
  Result<Value> Unseal(std::string_view kind, const nlohmann::json& v);

  // A value's text within the text budget.
  Result<std::string> BoundedText(const Value& v) const;

 private:
  void Take(std::vector<Value>& outs, const blueprint::Input& in, Value& out) const;
  Status ReadStored(Frame& f, const CNode& card, const blueprint::Input& in, Value& out) const;
  Result<const CNode*> ForEach(Frame& f, const CNode& card, std::vector<Value>& outs);
  Result<const CNode*> Try(Frame& f, const CNode& card, std::vector<Value>& outs);
  Result<const CNode*> Call(Frame& f, const CNode& card, std::vector<Value>& outs);
  Result<const CNode*> Ending(Frame& f, const CNode& card, std::vector<Value>& outs);
};

// The measured size of a value; the walk stops once the total is above most.
int64_t SizeOf(const Value& v, int64_t most);

// Reads an entry back as a value of a pin type.
Result<Value> FromStored(const Type& type, const Stored& s);
Result<Value> FromJSONAs(const Type& type, const nlohmann::json& v);

// --- The record rules that turn a module's records into page blocks ---

// The rule for one field of an element: kind "" is a plain text cut to limit code points,
// else one of icon, tone, style, image, action, progress.
struct FieldRule {
  std::string_view name;
  std::string_view kind;
  int limit = 0;
  bool required = false;
};
using Rules = std::span<const FieldRule>;
// The fields of list rows, cards, figures of a stats block, buttons and form choices.
Rules RowFields();
Rules CardFields();
Rules FigureFields();
Rules ButtonFields();
Rules ChoiceFields();

// One of the five tone names ("tone %q: one of %s").
Result<std::string> ToneOf(const Value& v);
// {"asset": name} or {"item_id": id} from a record of exactly that one field.
Result<nlohmann::json> ImageOf(const Value& v);
// At most 10 parameters named in lower case, each value a text of at most 200 characters.
Result<nlohmann::json> ParamsOf(const Value& v);
// An action object of one of the four types, with only the fields its type allows.
Result<nlohmann::json> ActionOf(const Value& v);
// One element record checked against its rules, normalised; label opens the messages.
Result<nlohmann::json> WriteRecord(const Rec& rec, Rules rules, std::string_view label);
// The elements of a block: the first `most` of a list, each labelled "<word> <i>"; with
// ids, an element without one gets its position.
Result<nlohmann::json> Rows(const Value& list, Rules rules, std::string_view word, size_t most, bool ids);
// One form field checked and normalised.
Result<nlohmann::json> FormField(const Rec& rec);

// The answer map of an answer card.
Result<Answer> AnswerOf(Run& r, Frame& f, const CNode& card);
// A record as plain JSON for an answer: secrets left out, whole numbers whole, dates as
// RFC 3339 texts, long texts cut to 8192 characters.
Answer PlainRecord(const Rec& rec);
// The page a compiled screen draws with the values of a return.screen card.
Result<Answer> ScreenAnswer(Run& r, Frame& f, const CNode& card);

// The computation of one kind of data card: its outputs in pin order.
using PureFunc = Result<std::vector<Value>> (*)(Run& r, Frame& f, const CNode& card);
using PureTable = std::unordered_map<std::string_view, PureFunc>;
// The table of every data card kind, filled once and read-only afterwards.
const PureTable& PureCards();
// Each family enters its kinds; a kind is entered once.
void AddTextCards(PureTable& t);
void AddNumberCards(PureTable& t);
void AddListCards(PureTable& t);
void AddSettingCards(PureTable& t);
void AddInterfaceCards(PureTable& t);
void AddNetworkCards(PureTable& t);
void AddFeedCards(PureTable& t);
// What xml.parse gives of a document: {root's name: its value}, or its failure.
Result<nlohmann::json> XMLDocument(std::string_view text);
// A fragment of HTML as one line of text: tags dropped, references decoded, white space
// joined, invalid bytes dropped, 600 characters at most.
std::string PlainText(std::string_view html);
// The two request cards, run as statements: their outputs in pin order.
Result<std::vector<Value>> HTTPRequestCard(Run& r, Frame& f, const CNode& card);
Result<std::vector<Value>> HTTPPublicCard(Run& r, Frame& f, const CNode& card);

// Reads the named inputs in order (the first failure stops the reading), then hands them to
// the body. Inputs may compute long chains of cards through this frame, so it stays small;
// the body, which holds the card's working values, runs after it.
Result<std::vector<Value>> Compute(Run& r, Frame& f, const CNode& card, std::initializer_list<std::string_view> pins,
                                   Result<std::vector<Value>> (*body)(Run&, const CNode&, std::vector<Value>&));
// Whether an input pin of that name is linked or holds a literal.
bool Given(const CNode& card, std::string_view pin);
// The budget errors of a value made too long by a card.
quillmere::Error LongList(int64_t limit, const CNode& card);
quillmere::Error LongText(int64_t limit, const CNode& card);
// Adds bytes made that the measure of a card's output does not see (a parsed document).
Status ChargeBytes(Run& r, int64_t bytes);
// Adds steps that a card's own work costs (long lists sorted...), failing over the budget.
Status ChargeSteps(Run& r, int64_t steps);

// A number as a whole count: truncated toward zero and held within the 64-bit range.
int64_t Whole(double d);
// The code points of a text; each byte of a malformed sequence is one, read as U+FFFD.
std::vector<char32_t> Runes(std::string_view s);
// Unicode white space trimmed at both ends.
std::string TrimSpace(std::string_view s);
// Lower or upper case by Unicode's rules.
std::string CaseMap(const std::string& s, bool upper);
// The part [start, end) of n elements that a slice takes: a negative start counts from the
// end; an unset count runs to the end, a negative one takes nothing.
std::pair<int64_t, int64_t> SliceBounds(int64_t n, double start, const Value& count);
// Cut to its first n code points; nothing appended.
std::string CutRunes(std::string_view s, size_t n);

// The kind a message names: text, number, bool, item, date, list, record, blocks, or json
// for anything else (nothing and secrets included).
std::string_view KindName(const Value& v);
// Whether a value is empty: nothing, "", 0, false, an empty id, list, blocks or record, the
// zero date, and JSON that is null or whose graph form is empty. A secret never is.
bool Empty(const Value& v);
// The date a text writes, in UTC, by the nine forms dates are read in; none when no form
// reads the whole text.
std::optional<Date> ParseDateText(std::string_view text);
// The conversion of convert.to: target is text, number, bool, item, date, json or record.
Result<Value> Convert(const Value& v, std::string_view target);

// The places of a list's elements in the order of list.sort: a stable merge sort by the
// elements' probes (the element, or its named field), ascending unless desc.
std::vector<size_t> SortOrder(const List& list, const std::string& field, bool desc);

// How deep a value nests (a record or a list is one level over its deepest element; JSON
// arrays and objects count alike), the walk stopping once past most.
int DepthOf(const Value& v, int most);
int DepthOf(const nlohmann::json& j, int most);

// Fills the placeholders {name} of a template, the whole text held to limit bytes.
Result<std::string> Fill(std::string_view tmpl, int64_t limit,
                         const std::function<Result<std::string>(std::string_view)>& lookup);

// How flow.wait waits: the default waits on the run's context and tells whether it ended.
// Tests replace it to see the time asked without waiting.
using Waiter = std::function<bool(const Context& ctx, Duration d)>;
void SetWaiter(Waiter w);

}  // namespace detail
}  // namespace quillmere::blueprint::engine
