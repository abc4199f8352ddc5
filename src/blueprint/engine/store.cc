// Kept values: one file per person and one for the module under <dir>/blueprint, read once
// per run, changed in memory and written only when the run ends without failure (a
// person's file removed when the person is forgotten); graph
// variables of every scope; secrets sealed by the host before they are kept; and the
// sealer of trials.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "blueprint/engine/internal.h"

namespace quillmere::blueprint::engine {
namespace detail {
namespace {

// Counted per scope, with the keys of cards and the variables together, since both lie in the same
// map.
constexpr size_t kMaxEntries = 1000;

// A person's pseudonym for the module: 8 to 64 letters, digits, "_" or "-".
bool ValidSubject(std::string_view s) {
  // The subject becomes a file name in Store::Path. As neither a slash nor a dot is accepted, a
  // valid one cannot lead out of the subjects directory.
  if (s.size() < 8 || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The name kept in "t" beside the value. FromStored compares it with the type asked for, so these
// words have to stay equal to the type names or older files stop reading.
std::string KindOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return "text";
        if constexpr (std::is_same_v<X, double>) return "number";
        if constexpr (std::is_same_v<X, bool>) return "bool";
        if constexpr (std::is_same_v<X, ItemID>) return "item";
        if constexpr (std::is_same_v<X, Date>) return "date";
        if constexpr (std::is_same_v<X, Rec>) return "record";
        if constexpr (std::is_same_v<X, List>) return "list";
        if constexpr (std::is_same_v<X, BlockList>) return "blocks";
        // Whatever has no branch above is recorded as "json".
        return "json";
      },
      static_cast<const Value::variant&>(v));
}

Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that does not exist is an empty optional, not a failure: nothing has been kept yet. A
    // file of zero bytes is different; it comes back as an empty text, which Load then refuses as
    // JSON.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(quillmere::Error::PathErrno("open", path, errno));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail(quillmere::Error::PathErrno("read", path, EIO));
  return std::optional<std::string>(s.str());
}

}  // namespace

// The map is guarded by mu, but the returned mutex is locked by the caller after mu is released.
// It sits behind a unique_ptr so that its address stays the same when the map grows.
std::mutex& Store::LockFor(const std::string& subject) {
  std::lock_guard lock(mu);
  std::unique_ptr<std::mutex>& m = locks[subject];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Any scope other than "module" leads to the person's file, so callers have to settle the scope
// beforehand.
std::string Store::Path(std::string_view scope, std::string_view subject) const {
  if (scope == "module") return path::JoinPath(dir, "blueprint/module.json");
  return path::JoinPath(dir, "blueprint/subjects/" + std::string(subject) + ".json");
}

Status Txn::Load(std::string_view scope) {
  // A scope is read once per transaction. Reading it again would throw away the changes made in
  // memory.
  if (files.contains(std::string(scope))) return Ok();
  std::string path = s->Path(scope, subject);
  auto unreadable = [](const std::string& why) { return quillmere::Error::New("kept values unreadable: " + why); };
  Result<std::optional<std::string>> bytes = ReadWhole(path);
  if (!bytes) return Fail(unreadable(bytes.error().Message()));
  Entries entries;
  if (bytes->has_value()) {
    // Parsing with exceptions off yields a discarded value for bad input, which the next line
    // turns into an error.
    nlohmann::json j = nlohmann::json::parse(**bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(unreadable("not a JSON object of entries"));
    for (auto& [key, e] : j.items()) {
      if (!e.is_object() || !e.contains("t") || !e["t"].is_string())
        return Fail(unreadable(Sprintf("entry %q is not a kept value", key)));
      // An entry without "v" is kept as JSON null; a missing or non-text "t" has already been
      // refused.
      entries[key] = Stored{e["t"].get<std::string>(), e.contains("v") ? e["v"] : nlohmann::json()};
    }
  }
  // Stored only after all entries have passed, so a failed load leaves no half-read scope that a
  // later Commit could write back.
  files.emplace(std::string(scope), std::move(entries));
  return Ok();
}

// The pointer leads into the transaction's own map: it ends with Release or with the deletion of
// the key. Null means that the key is missing or that the scope was not loaded.
const Stored* Txn::Get(std::string_view scope, std::string_view key) const {
  auto f = files.find(std::string(scope));
  if (f == files.end()) return nullptr;
  auto it = f->second.find(std::string(key));
  return it == f->second.end() ? nullptr : &it->second;
}

static Status Put(Txn& t, std::string_view scope, const std::string& key, Stored s) {
  Entries& entries = t.files[std::string(scope)];
  // The limit stops new keys alone. With 1000 entries an existing key can still be overwritten,
  // while a 1001st is refused.
  if (!entries.contains(key) && entries.size() >= kMaxEntries)
    return Fail(quillmere::Error::New(Sprintf("%d kept values at most", kMaxEntries)));
  entries[key] = std::move(s);
  // Commit writes just the scopes named here, so a run that only reads leaves the files untouched.
  t.changed.insert(std::string(scope));
  return Ok();
}

Status Txn::Set(std::string_view scope, const std::string& key, const Value& v) {
  // Converted before Put, so a value that has no JSON form fails without touching the entries.
  nlohmann::json plain = TRY(ToJSON(v));
  return Put(*this, scope, key, Stored{KindOf(v), std::move(plain)});
}

// KindOf never gives the kind "sealed", so a sealed entry cannot be mistaken for an ordinary
// value. The bytes go through Base64 because a JSON string has to be valid UTF-8.
Status Txn::SetSealed(std::string_view scope, const std::string& key, const SealedValue& v) {
  return Put(*this, scope, key, Stored{"sealed", EncodeBase64(v.b)});
}

void Txn::Delete(std::string_view scope, const std::string& key) {
  // The scope has to be loaded first, as TxnFor does. On an unloaded scope this would create an
  // empty map, and Commit would write that over the file.
  Entries& entries = files[std::string(scope)];
  entries.erase(key);
  changed.insert(std::string(scope));
}

std::vector<std::string> Txn::Keys(std::string_view scope, std::string_view prefix) const {
  std::vector<std::string> keys;
  auto f = files.find(std::string(scope));
  if (f == files.end()) return keys;
  for (const auto& [k, e] : f->second) {
    // Variables, which lie under "v:", are passed over. With the prefix "seen", the stored
    // "k:seen/1" comes back as "seen/1".
    if (k.starts_with("k:") && std::string_view(k).substr(2).starts_with(prefix)) keys.push_back(k.substr(2));
  }
  return keys;
}

// The first call creates the transaction and takes its locks, which stay held until Release. Later
// calls reuse it and at most load another scope.
Result<Txn*> Run::TxnFor(std::string_view scope) {
  const bool valid = ValidSubject(subject);
  if (scope == "subject" && !valid)
    return Fail(quillmere::Error::New("no person here: a value kept per person needs a surface"));
  if (!tx) {
    tx = std::make_unique<Txn>();
    tx->s = e->store_.get();
    tx->subject = subject;
    // The person's lock comes before the module's, and both are taken whatever scope was asked
    // for. One fixed order keeps two runs from each waiting for the lock the other holds. Without
    // a valid subject there is only the module's lock.
    if (valid) tx->held.emplace_back(tx->s->LockFor(subject));
    tx->held.emplace_back(tx->s->module);
  }
  TRY(tx->Load(scope));
  return tx.get();
}

// Has to run before Release, which drops the transaction together with its changes; a run that
// skips this call keeps nothing.
Status Run::Commit() {
  if (!tx) return Ok();
  // All changed scopes are serialized and measured before the first write, so a scope over its
  // limit stops the others from being written too.
  std::vector<std::pair<std::string, std::string>> writes;
  for (const std::string& scope : tx->changed) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, s] : tx->files[scope]) obj[k] = nlohmann::json{{"t", s.kind}, {"v", s.v}};
    std::string bytes = CompactJSON(obj);
    const int64_t cap = scope == "module" ? tx->s->module_max : tx->s->subject_max;
    if (static_cast<int64_t>(bytes.size()) > cap)
      return Fail(quillmere::Error::New(Sprintf("kept values over %d bytes: nothing was kept", cap)));
    writes.emplace_back(tx->s->Path(scope, tx->subject), std::move(bytes));
  }
  for (const auto& [path, bytes] : writes) {
    // Directories and files are open to the owning account alone.
    TRY(MkdirAll(path::Dir(path), 0700));
    TRY(WriteFileAtomic(path, bytes, 0600));
  }
  return Ok();
}

void Run::Release() {
  if (!tx) return;
  while (!tx->held.empty()) tx->held.pop_back();  // the module's lock first, then the person's
  // Changes that were not committed vanish here.
  tx.reset();
}

Result<Value> Run::GetVar(const CVar& v) {
  // A value read from the store or set earlier in this run wins, so the run sees its own writes
  // and decodes a kept value once.
  if (auto it = vars.find(v.name); it != vars.end()) return it->second;
  if (v.scope == "session") {
    std::optional<Value> s = e->SessionValue(v.name);
    return s ? *s : v.default_value;
  }
  // Variables of any other scope live in vars alone; until they are set they have their default.
  if (v.scope != "subject" && v.scope != "module") return v.default_value;
  Txn* t = TRY(TxnFor(v.scope));
  const Stored* s = t->Get(v.scope, "v:" + v.name);
  if (s == nullptr) return v.default_value;
  Value read;
  if (v.type == kSecret) {
    // The kind is passed along because an empty secret is kept as "text"; Unseal turns that into
    // an empty secret.
    read = TRY(Unseal(s->kind, s->v));
  } else {
    Result<Value> r = FromStored(v.type, *s);
    if (!r) return v.default_value;  // kept under another type: the graph changed since
    read = std::move(*r);
  }
  vars[v.name] = read;
  return read;
}

Status Run::SetVar(const CVar& v, Value value) {
  // Setting nothing resets the variable to the zero value of its type, not to its default.
  if (value.IsNothing()) value = Zero(v.type);
  // A copy, since the value is still needed below for the session or the store.
  vars[v.name] = value;
  if (v.scope == "session") {
    e->SetSessionValue(v.name, std::move(value));
    return Ok();
  }
  if (v.scope != "subject" && v.scope != "module") return Ok();
  Txn* t = TRY(TxnFor(v.scope));
  const std::string key = "v:" + v.name;
  if (v.type == kSecret) {
    std::optional<SealedValue> sealed = TRY(Seal(value));
    if (sealed) return t->SetSealed(v.scope, key, *sealed);
    return t->Set(v.scope, key, Value(std::string()));  // the empty secret is kept as an empty text
  }
  return t->Set(v.scope, key, value);
}

Result<std::optional<SealedValue>> Run::Seal(const Value& v) {
  const auto* secret = std::get_if<SecretValue>(&v);
  // No sealed value means that there is nothing to seal: the input is empty or no secret. SetVar
  // then keeps an empty text.
  if (secret == nullptr || secret->Reveal().empty()) return std::optional<SealedValue>();
  // Sealing is an optional ability of the host. A host that is no Sealer gives null here, and the
  // secret is refused rather than kept in plain form.
  auto* sealer = dynamic_cast<Sealer*>(e->options().host.get());
  if (sealer == nullptr) return Fail(quillmere::Error::New("this place keeps no secret"));
  Result<std::string> sealed = sealer->Seal(ctx, secret->Reveal());
  if (!sealed) return Fail(quillmere::Error::New("the server did not seal the secret"));
  return std::optional<SealedValue>(SealedValue{std::move(*sealed)});
}

// Content that cannot be read as sealed gives an empty secret, so the run goes on as if none were
// set. Only a host without a sealer is an error.
Result<Value> Run::Unseal(std::string_view kind, const nlohmann::json& v) {
  if (kind != "sealed" || !v.is_string() || v.get_ref<const std::string&>().empty()) return Value(SecretValue());
  Result<std::vector<uint8_t>> bytes = DecodeBase64(v.get_ref<const std::string&>());
  if (!bytes) return Value(SecretValue());
  auto* sealer = dynamic_cast<Sealer*>(e->options().host.get());
  if (sealer == nullptr) return Fail(quillmere::Error::New("this place keeps no secret"));
  Result<std::string> plain = sealer->Open(ctx, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // This happens for instance when the key has changed: LocalSealer draws a new one per instance,
  // so what an earlier instance sealed no longer opens.
  if (!plain) return Value(SecretValue());
  return Value(SecretValue(std::move(*plain)));
}

Result<Value> FromStored(const Type& type, const Stored& s) {
  // KindOf records any list as plain "list" without its element type, so the elements are checked
  // one by one in FromJSONAs.
  const std::string expected = type.IsList() ? "list" : type.String();
  if (s.kind != expected)
    return Fail(quillmere::Error::New(Sprintf("the value kept is a %s, not a %s", s.kind, type.String())));
  return FromJSONAs(type, s.v);
}

// Nothing is converted between kinds: the JSON number 5 does not read as text, nor the string "5"
// as a number. A "json" type takes any value, null included.
Result<Value> FromJSONAs(const Type& type, const nlohmann::json& v) {
  auto refuse = [&] { return Fail(quillmere::Error::New(Sprintf("the value kept does not read as %s", type.String()))); };
  const std::string& t = type.String();
  if (t == "text" && v.is_string()) return Value(v.get<std::string>());
  if (t == "item" && v.is_string()) return Value(ItemID{v.get<std::string>()});
  if (t == "bool" && v.is_boolean()) return Value(v.get<bool>());
  if (t == "number" && v.is_number()) return Value(v.get<double>());
  if (t == "json") return Value(JSONValue{v});
  if (t == "date" && v.is_string()) {
    Result<Date> d = ParseDate(v.get_ref<const std::string&>());
    if (!d) return refuse();
    return Value(*d);
  }
  if (t == "blocks" && v.is_array()) {
    BlockList blocks;
    for (const nlohmann::json& b : v) {
      if (!b.is_object()) return refuse();
      blocks.push_back(b);
    }
    return Value(std::move(blocks));
  }
  if (t == "record") {
    Value r = FromJSON(v);
    if (!std::holds_alternative<Rec>(r)) return refuse();
    return r;
  }
  if (type.IsList() && v.is_array()) {
    const Type elem = type.Elem();
    List out;
    out.reserve(v.size());
    // Recursion handles lists within lists, and one element that does not fit fails the whole
    // list.
    for (const nlohmann::json& e : v) out.push_back(TRY(FromJSONAs(elem, e)));
    return Value(std::move(out));
  }
  return refuse();
}

}  // namespace detail

Status Engine::Forget(std::string_view subject) {
  // Checked before anything else because the subject becomes part of the path that is removed.
  if (!detail::ValidSubject(subject)) return Fail(quillmere::Error::Make(protocol::Error("bad_request", "subject")));
  const std::string s(subject);
  // Taken as a run of that person takes it: a run under way keeps nothing after this.
  std::lock_guard lock(store_->LockFor(s));
  const std::string file = store_->Path("subject", s);
  // A missing file counts as success, so forgetting a person twice, or one without kept values, is
  // no error.
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(quillmere::Error::PathErrno("remove", file, errno));
  return Ok();
}

namespace {
// A sealed text is laid out as nonce, ciphertext, tag. GCM does not lengthen the text, so 5 bytes
// of plain text give 12 + 5 + 16 = 33 bytes.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Frees the context on every way out. It must not be copied, since both copies would free the same
// pointer.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
}  // namespace

// The key is 32 random bytes, as AES-256 needs, and exists in this object alone. What it seals can
// be opened by this instance and by no other.
LocalSealer::LocalSealer() : key_(32, '\0') {
  MustRandomBytes(std::span(reinterpret_cast<uint8_t*>(key_.data()), key_.size()), "blueprint: sealing key");
}

LocalSealer::~LocalSealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::shared_ptr<LocalSealer> NewLocalSealer() { return std::make_shared<LocalSealer>(); }

Result<std::string> LocalSealer::Seal(const Context&, std::string_view plain) {
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  // A fresh nonce for each call, written straight into the front of the output. GCM loses its
  // protection when a nonce is used twice under one key.
  TRY(RandomBytes(std::span(o, kNonce)));
  CipherCtx c;
  int n = 0;
  // The chain stops at the first step that does not return 1. The order matters: the tag can be
  // fetched only after the final step has completed it.
  if (c.p == nullptr ||
      EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const uint8_t*>(key_.data()), o) != 1 ||
      EVP_EncryptUpdate(c.p, o + kNonce, &n, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, o + kNonce + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1) {
    return Fail(quillmere::Error::New("blueprint: sealing failed"));
  }
  return out;
}

Result<std::string> LocalSealer::Open(const Context&, std::string_view sealed) {
  if (sealed.size() < kNonce) return Fail(quillmere::Error::New("not sealed here"));
  // The shortest sealed text is 28 bytes, a nonce and a tag around an empty text. Without this
  // check the subtraction for body would wrap around.
  if (sealed.size() < kNonce + kTag) return Fail(quillmere::Error::New("message authentication failed"));
  const auto* in = reinterpret_cast<const uint8_t*>(sealed.data());
  const size_t body = sealed.size() - kNonce - kTag;
  std::string out(body, '\0');
  CipherCtx c;
  int n = 0;
  // Copied because the control call below takes a pointer to writable memory.
  std::string tag(sealed.substr(kNonce + body));
  // The update step already writes plain text into out before the tag has been compared. That
  // comparison happens in the final step, so out may be returned only once the whole chain has
  // succeeded.
  if (c.p == nullptr ||
      EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const uint8_t*>(key_.data()), in) != 1 ||
      EVP_DecryptUpdate(c.p, reinterpret_cast<uint8_t*>(out.data()), &n, in + kNonce, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, reinterpret_cast<uint8_t*>(out.data()) + n, &n) != 1) {
    return Fail(quillmere::Error::New("message authentication failed"));
  }
  return out;
}

}  // namespace quillmere::blueprint::engine
