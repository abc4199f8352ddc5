/*
 * Builds the identity service and holds the helpers its methods share: clock, failure counting,
 * throttle keys and secrets. NewService takes each dependency from the options or makes a default.
 * Secrets go out as text and are kept as the hash of that text, so NewSecret and HashSecret must
 * agree on what is hashed.
 */
#include "identity/service.h"

#include <openssl/sha.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/strings.h"

namespace quillmere::identity {

Config WithDefaults(Config c) {
  if (c.session_idle <= Duration::zero()) c.session_idle = hours(24 * 30);
  if (c.session_absolute <= Duration::zero()) c.session_absolute = hours(24 * 180);
  if (c.invitation_ttl <= Duration::zero()) c.invitation_ttl = hours(24 * 7);
  if (c.max_quick_code_failures <= 0) c.max_quick_code_failures = 5;
  if (c.touch_every <= Duration::zero()) c.touch_every = seconds(60);
  return c;
}

Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Store> store, IdentityOptions opts) {
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::move(store);
  s->cfg_ = WithDefaults(opts.config);
  s->hasher_ = opts.hasher ? std::move(opts.hasher) : std::make_shared<Hasher>();
  s->now_ = opts.clock ? std::move(opts.clock) : [] { return Now(); };
  // The lambda holds a plain pointer: a shared_ptr would make service and throttle own each other,
  // and neither would be freed.
  s->throttle_ = opts.throttle ? std::move(opts.throttle) : std::make_shared<Throttle>([svc = s.get()] {
    return svc->Clock();
  });
  s->log_ = opts.logger.With(logging::String("component", "identity"));
  std::shared_ptr<telemetry::MeterProvider> meters = opts.meters ? opts.meters : telemetry::Global();
  s->failures_ = TRY(meters->GetMeter("quillmere/identity")
                         .Int64Counter("quillmere.auth.failures",
                                       {.description = "Failed authentication attempts by kind: password, "
                                                       "quick_code, invitation, token."}));
  s->setup_token_ = NormalizeSetupToken(opts.setup_token);
  s->on_setup_ = std::move(opts.on_setup);
  s->libraries_exist_ = std::move(opts.libraries_exist);
  return s;
}

Time Service::Clock() const { return TruncateToMillis(now_()); }

void Service::CountFailure(const Context& ctx, std::string_view kind, const std::vector<std::string>& keys) {
  (void)ctx;
  // A failure without keys still reaches the counter.
  if (!keys.empty()) throttle_->Fail(keys);
  failures_->Add(1, {{"kind", std::string(kind)}});
}

std::string IPKey(const net::Addr& addr) {
  if (!addr.IsValid()) return "ip:invalid IP";
  net::Addr a = addr.Unmap().WithZone("");
  if (a.Is4()) return "ip:" + a.String();
  // A client can often choose freely among the addresses of its /64, so the whole prefix shares
  // one key.
  return "ip:" + net::Prefix(a, 64).Masked().String();
}

Secret NewSecret(size_t n) {
  std::vector<uint8_t> b(n);
  MustRandomBytes(b, "identity: the random source failed: ");
  Secret s;
  // Unpadded, so 32 random bytes give 43 characters.
  s.text = EncodeBase64URL(b);
  s.hash = HashSecret(s.text);
  return s;
}

Bytes HashSecret(std::string_view text) {
  Bytes sum(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum.data());
  return sum;
}

std::string NormalizeSetupToken(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    out.push_back(c);
  }
  return strings::ToUpper(out);
}

}  // namespace quillmere::identity
