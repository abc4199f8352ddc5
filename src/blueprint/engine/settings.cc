// The cards that read what lies outside the graph's own values (the module's settings, the
// kept values, the variables), the secret cards, which shape a secret into what a request
// needs while nothing of it reaches a text, and three helpers that apply the catalogue's
// own rules: the key of a title, the age of a certification and the hash of a magnet link.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <re2/re2.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "blueprint/engine/internal.h"
#include "catalog/naming/naming.h"
#include "catalog/rating/rating.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using Outs = Result<std::vector<Value>>;

// The content of a secret; a value that is not a secret is an empty one.
const std::string& Content(const Value& v) {
  // A shared static, so that the returned reference stays valid after the call. For a real secret
  // the reference points into v instead, so the caller has to keep v alive while it uses the text.
  static const std::string empty;
  const auto* s = std::get_if<SecretValue>(&v);
  return s != nullptr ? s->Reveal() : empty;
}

// The high four bits go first and each byte gives exactly two digits, so 0x0a becomes "0a" and 20
// bytes become 40 characters.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The declared type of the card's first output decides how the setting is read; a card without
// outputs reads it as text.
Outs SettingsGet(Run& r, Frame&, const CNode& card) {
  const Type type = card.outs.empty() ? Type(kText) : card.outs[0].type;
  std::optional<nlohmann::json> v = r.Setting(card.cfg.Str("key"));
  if (!v || v->is_null()) return std::vector<Value>{Zero(type)};
  // From here on a setting of another JSON kind is no error: it reads as the empty value of the
  // declared type. The string "true" gives false for a bool output, and the string "5" gives 0 for
  // a number output.
  if (type == kBool) return std::vector<Value>{v->is_boolean() && v->get<bool>()};
  if (type == kNumber) return std::vector<Value>{v->is_number() ? v->get<double>() : 0.0};
  if (type == kSecret) return std::vector<Value>{v->is_string() ? SecretValue(v->get<std::string>()) : SecretValue()};
  return std::vector<Value>{v->is_string() ? v->get<std::string>() : std::string()};
}

// The second output tells a value that was found from the zero value given for a missing key. A
// value kept under another type fails the card, because the error of FromStored is passed on.
Outs StoreGet(Run& r, Frame& f, const CNode& card) {
  const std::string key = AsText(TRY(r.Arg(f, card, "key")));
  const std::string scope = card.cfg.Str("scope");
  const Type type = card.outs.empty() ? Type(kAny) : card.outs[0].type;
  Txn* tx = TRY(r.TxnFor(scope));
  // The "k:" prefix keeps the keys of cards apart from graph variables, which the same file holds
  // under "v:". A card key "x" and a variable "x" therefore never meet.
  const Stored* s = tx->Get(scope, "k:" + key);
  if (s == nullptr) return std::vector<Value>{Zero(type), false};
  return std::vector<Value>{TRY(FromStored(type, *s)), true};
}

Outs StoreKeys(Run& r, Frame& f, const CNode& card) {
  const std::string prefix = AsText(TRY(r.Arg(f, card, "prefix")));
  const std::string scope = card.cfg.Str("scope");
  Txn* tx = TRY(r.TxnFor(scope));
  List out;
  // Keys has already taken off the "k:" prefix, so these names can be handed straight to
  // store.get.
  for (std::string& k : tx->Keys(scope, prefix)) out.emplace_back(std::move(k));  // in byte order
  return std::vector<Value>{std::move(out)};
}

Outs VarGet(Run& r, Frame&, const CNode& card) {
  if (card.var == nullptr) return Fail(quillmere::Error::New("no variable"));
  return std::vector<Value>{TRY(r.GetVar(*card.var))};
}

// Placeholders are filled from secret inputs; an input of another type fills in as nothing. The
// whole result is wrapped as a secret again, so TextOf gives an empty text for it.
Outs SecretFormat(Run& r, Frame& f, const CNode& card) {
  std::string filled = TRY(Fill(card.cfg.Str("template"), r.lim.text, [&](std::string_view name) -> Result<std::string> {
    return Content(TRY(r.Arg(f, card, name)));
  }));
  return std::vector<Value>{SecretValue(std::move(filled))};
}

Outs SecretEncode(Run& r, Frame& f, const CNode& card) {
  // Held in a local because plain below is a reference into it.
  Value secret = TRY(r.Arg(f, card, "secret"));
  const std::string& plain = Content(secret);
  const std::string op = card.cfg.Str("op");
  std::string out;
  if (op == "url") {
    out = QueryEscape(plain);
  } else if (op == "json") {
    // The dump includes the surrounding quotes, so a"b becomes "a\"b" with its quotes and can
    // stand as a complete JSON value. Malformed UTF-8 is replaced, where the default handler would
    // throw.
    out = nlohmann::json(plain).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out = EncodeBase64(plain);
  }
  return std::vector<Value>{SecretValue(std::move(out))};
}

// Declared ahead of the card so that its address can be given to Compute, which reads both inputs
// before the body runs.
Outs SecretHMACBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs SecretHMAC(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"secret", "text"}, &SecretHMACBody); }
[[gnu::noinline]] Outs SecretHMACBody(Run&, const CNode& card, std::vector<Value>& in) {
  const std::string& key = Content(in[0]);
  const std::string& message = AsText(in[1]);
  // Any algorithm other than "sha256" means SHA-1.
  const EVP_MD* md = card.cfg.Str("algo") == "sha256" ? EVP_sha256() : EVP_sha1();
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(message.data()),
           message.size(), mac, &n) == nullptr) {
    return Fail(quillmere::Error::New("the signature could not be made"));
  }
  // HMAC has set n to the digest length: 32 bytes for SHA-256 and 20 for SHA-1, which gives 64 or
  // 40 hexadecimal digits.
  std::string out = Hex(std::span<const uint8_t>(mac, n));
  // A plain memset of a buffer that is not read again may be dropped by the optimizer; this call
  // is not. The hexadecimal copy lives on inside the returned secret.
  OPENSSL_cleanse(mac, sizeof mac);
  return std::vector<Value>{SecretValue(std::move(out))};
}

// The secret is read only when the condition holds.
Outs SecretIf(Run& r, Frame& f, const CNode& card) {
  if (!AsBool(TRY(r.Arg(f, card, "condition")))) return std::vector<Value>{SecretValue()};
  return std::vector<Value>{SecretValue(Content(TRY(r.Arg(f, card, "secret"))))};
}

// An input that is not a secret counts as not set, since Content gives an empty text for it.
Outs SecretIsSet(Run& r, Frame& f, const CNode& card) {
  return std::vector<Value>{!Content(TRY(r.Arg(f, card, "secret"))).empty()};
}

Outs SecretMatches(Run& r, Frame& f, const CNode& card) {
  Value secret = TRY(r.Arg(f, card, "secret"));
  const std::string& content = Content(secret);
  // The compiled pattern travels with the card. The pointer form of any_cast gives null for
  // another type instead of throwing, and without a pattern the answer is false.
  const auto* re = std::any_cast<std::shared_ptr<const RE2>>(&card.extra);
  if (re == nullptr || *re == nullptr) return std::vector<Value>{false};
  // The pattern has to cover the whole content: "ab" does not match "abc".
  return std::vector<Value>{RE2::FullMatch(content, **re)};
}

// The btih hash of a magnet link in lower-case hexadecimal, from its first "xt" that holds
// one in hexadecimal or in base32.
std::optional<std::string> MagnetHash(std::string_view link) {
  Result<Url> url = ParseURL(link);
  if (!url || url->scheme != "magnet") return std::nullopt;
  for (auto& [key, value] : url->QueryParams()) {
    // An "xt" that is of another kind, or whose hash turns out malformed below, does not end the
    // search; the next one is tried.
    if (key != "xt" || !value.starts_with("urn:btih:")) continue;
    std::string hash = value.substr(9);
    if (hash.size() == 40 && std::ranges::all_of(hash, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return hash;
    }
    if (hash.size() == 32) {
      // Base32 carries 5 bits per character, so 32 characters make 160 bits, the same 20 bytes
      // that 40 hexadecimal digits hold. Raising the case first lets links written in lower case
      // decode too, and both spellings end as the same text.
      for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (Result<std::vector<uint8_t>> bytes = DecodeBase32(hash); bytes && bytes->size() == 20) return Hex(*bytes);
    }
  }
  return std::nullopt;
}

Outs TextMagnetHash(Run& r, Frame& f, const CNode& card) {
  std::optional<std::string> hash = MagnetHash(AsText(TRY(r.Arg(f, card, "magnet"))));
  if (!hash) return std::vector<Value>{std::string(), false};
  return std::vector<Value>{std::move(*hash), true};
}

Outs TextTitleKey(Run& r, Frame& f, const CNode& card) {
  return std::vector<Value>{catalog::naming::Key(AsText(TRY(r.Arg(f, card, "title"))))};
}

Outs TextAgeMin(Run& r, Frame& f, const CNode& card) {
  std::optional<int> age = catalog::rating::Normalize(AsText(TRY(r.Arg(f, card, "rating"))));
  // The false beside the 0 sets an unknown rating apart from a certification whose age really is
  // 0.
  if (!age) return std::vector<Value>{0.0, false};
  return std::vector<Value>{static_cast<double>(*age), true};
}

}  // namespace

// These names are what ties a card of a graph to its function; PureCards merges them into one
// table with the other groups.
void AddSettingCards(PureTable& t) {
  t.emplace("settings.get", &SettingsGet);
  t.emplace("store.get", &StoreGet);
  t.emplace("store.keys", &StoreKeys);
  t.emplace("var.get", &VarGet);
  t.emplace("secret.format", &SecretFormat);
  t.emplace("secret.encode", &SecretEncode);
  t.emplace("secret.hmac", &SecretHMAC);
  t.emplace("secret.if", &SecretIf);
  t.emplace("secret.is_set", &SecretIsSet);
  t.emplace("secret.matches", &SecretMatches);
  t.emplace("text.magnet_hash", &TextMagnetHash);
  t.emplace("text.title_key", &TextTitleKey);
  t.emplace("text.age_min", &TextAgeMin);
}

}  // namespace quillmere::blueprint::engine::detail
