// The settings family: reading the module's settings, and the secret cards that test or
// transform a secret while it stays a secret.
#include <re2/re2.h>

#include "base/format.h"
#include "blueprint/registry.h"

namespace quillmere::blueprint::detail {

// Builds each card as a local value, fills in its config and pins, then moves it into the
// registry, so any change to a card must come before its Add. Cards whose pins are always the same
// set inputs and outputs directly. Those that must read their configuration first, to find the
// pins or to reject a bad value, set a pins callback that returns inputs, outputs and exec outputs
// in that order.
void AddSettings(Registry& r) {
  auto card = [](std::string kind, I18n label, I18n help) {
    Card c = NewCard(std::move(kind), "settings", std::move(label), std::move(help));
    // Set here once for the whole family, so a card with a side effect should not be built with
    // this helper.
    c.pure = true;
    return c;
  };
  // Builds a required choice field. The caller names it, since secret.encode calls its field "op"
  // and secret.hmac calls its own "algo".
  auto op = [](std::string name, std::vector<std::string> values) {
    return ConfigField{.name = std::move(name), .kind = std::string(kFieldEnum), .required = true,
                       .enum_values = std::move(values)};
  };

  Card get = card("settings.get", L("Lire un réglage", "Read a setting"),
                  L("Un réglage secret donne un secret, qui ne peut aller que dans un en-tête ou le corps d'une "
                    "requête.",
                    "A secret setting gives a secret."));
  get.config = {ConfigField{.name = "key", .kind = std::string(kFieldName), .required = true}};
  get.pins = [](NodeCheck& nc) -> Result<Pins> {
    std::string key = nc.cfg.Str("key");
    // Stays null both when there is no environment and when the key is unknown, so the two cases
    // end in the same setting error. When set, it points into the environment's own map and copies
    // nothing.
    const std::string* type = nullptr;
    if (nc.env != nullptr) {
      auto it = nc.env->settings.find(key);
      if (it != nc.env->settings.end()) type = &it->second;
    }
    if (type == nullptr) return Fail(quillmere::Error::Make(SettingError(Sprintf("the manifest has no setting %q", key))));
    // The output pin takes its type from the manifest: "int" gives a number, "bool" a boolean and
    // "secret" a secret. Any other type name falls through to text, so a new setting type that
    // needs a different pin must be added to this chain.
    Type out = *type == "int" ? kNumber : *type == "bool" ? kBool : *type == "secret" ? kSecret : kText;
    return Pins{{}, {{"value", out}}, {}};
  };
  r.Add(std::move(get));

  Card matches = card("secret.matches", L("Le secret a cette forme", "Secret has this shape"),
                      L("Vrai quand tout le secret répond à l'expression (RE2), par exemple une clé de 32 caractères "
                        "hexadécimaux. Rien d'autre n'en sort.",
                        "True when the whole secret matches the expression. Nothing else comes out of it."));
  matches.config = {ConfigField{.name = "pattern", .kind = std::string(kFieldPattern), .required = true}};
  // The pins are the same for every pattern; the callback is there so that a bad expression is
  // reported when the card is checked.
  matches.pins = [](NodeCheck& nc) -> Result<Pins> {
    RE2::Options opts;
    // RE2 would otherwise write a bad pattern to its log; the error is returned to the caller
    // below instead.
    opts.set_log_errors(false);
    // Anchored at both ends: the expression must match the whole secret.
    auto re = std::make_shared<const RE2>("^(?:" + nc.cfg.Str("pattern") + ")$", opts);
    // RE2 does not throw on a bad pattern, so ok() has to be asked before the object is kept.
    if (!re->ok()) return Fail(Errorf("not a regular expression: %v", re->error()));
    // Keeps the compiled expression with the node, so the pattern need not be compiled again for
    // each match.
    nc.extra = std::shared_ptr<const RE2>(std::move(re));
    return Pins{{{"secret", kSecret}}, {{"result", kBool}}, {}};
  };
  r.Add(std::move(matches));

  Card is_set = card("secret.is_set", L("Secret renseigné", "Secret is set"),
                     L("Vrai quand le secret n'est pas vide. Rien d'autre n'en sort.",
                       "True when the secret is not empty. Nothing else comes out of it."));
  is_set.inputs = {{"secret", kSecret}};
  is_set.outputs = {{"result", kBool}};
  r.Add(std::move(is_set));

  Card if_card = card("secret.if", L("Secret si", "Secret if"),
                      L("Le secret quand la condition est vraie, rien sinon : un en-tête vide n'est pas envoyé.",
                        "The secret when the condition holds, nothing otherwise: an empty header is not sent."));
  if_card.inputs = {{"condition", kBool}, {"secret", kSecret}};
  if_card.outputs = {{"secret", kSecret}};
  r.Add(std::move(if_card));

  Card encode = card("secret.encode", L("Encoder un secret", "Encode a secret"),
                     L("« base64 » pour une connexion « Basic » (« {identifiant}:{mot de passe} ») ; « url » pour un "
                       "formulaire ; « json » pour un corps JSON (le texte entre guillemets). Le résultat reste un "
                       "secret.",
                       "“base64” for a “Basic” sign-in; “url” for a form; “json” for a JSON body (quoted). The "
                       "result stays secret."));
  encode.config = {op("op", {"base64", "url", "json"})};
  encode.inputs = {{"secret", kSecret}};
  // The output is typed as a secret like the input. Declaring it as text would turn an encoded
  // secret, which is easily decoded, into an ordinary value. The same holds for secret.hmac and
  // secret.format below.
  encode.outputs = {{"secret", kSecret}};
  r.Add(std::move(encode));

  Card hmac = card("secret.hmac", L("Signer avec un secret", "Sign with a secret"),
                   L("L'empreinte HMAC d'un texte, avec le secret pour clé, en hexadécimal : la réponse à un défi de "
                     "connexion (une Freebox signe en SHA-1). Le résultat reste un secret.",
                     "The HMAC of a text keyed by the secret, in hexadecimal: the answer to a sign-in challenge. The "
                     "result stays secret."));
  hmac.config = {op("algo", {"sha1", "sha256"})};
  hmac.inputs = {{"secret", kSecret}, {"text", kText}};
  hmac.outputs = {{"secret", kSecret}};
  r.Add(std::move(hmac));

  Card format = card("secret.format", L("Texte secret à trous", "Secret template"),
                     L("Comme « Texte à trous », mais le résultat reste un secret : « Bearer {key} ».",
                       "Like “Text template”, but the result stays secret."));
  format.config = {ConfigField{.name = "template", .kind = std::string(kFieldText), .required = true}};
  format.pins = [](NodeCheck& nc) -> Result<Pins> {
    std::vector<std::string> names = TRY(Placeholders(nc.cfg.Str("template")));
    Pins p;
    // Each placeholder becomes an input pin of its own, typed as a secret: "Bearer {key}" gives
    // one input named key. Editing the template therefore changes the card's pins, and a template
    // that Placeholders rejects fails the card through TRY above.
    for (std::string& n : names) p.inputs.push_back({std::move(n), kSecret});
    p.outputs = {{"secret", kSecret}};
    return p;
  };
  r.Add(std::move(format));
}

}  // namespace quillmere::blueprint::detail
