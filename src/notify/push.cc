/*
 * Delivers a notification to phones through the relay. Push looks up the targets, renders the
 * notification once, and for each target that is due calls Send, which seals the text with Seal,
 * signs the request with the installation key and posts it. The times of successful pushes are
 * held in last_, in memory only, so the spacing starts afresh with a new Pusher. A failure at one
 * target does not keep the others from being tried.
 */
#include "notify/push.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::notify {

const Error kErrHandleGone = Error::Fixed("push: handle gone");

namespace {

constexpr Duration kRelayTimeout = seconds(15);
constexpr size_t kAnswerText = 4096;

// A relay on this machine: "localhost" or a loopback address.
bool OnThisMachine(std::string_view host) {
  // No name is looked up here: apart from "localhost", a host that does not parse as an address
  // counts as being elsewhere.
  if (host == "localhost") return true;
  Result<net::Addr> a = net::Addr::Parse(host);
  return a && a->Unmap().IsLoopback();
}

}  // namespace

Result<std::string> Seal(std::span<const uint8_t> key, std::string_view ad, std::string_view plain) {
  if (key.size() != 32) return Fail(Errorf("push: seal: a 32-byte key is needed, got %d", key.size()));
  // The nonce fills bytes 0 to 11, the ciphertext starts at 12 and the tag takes the last 16. GCM
  // does not pad, so 100 bytes of text give 128 bytes here and 172 characters of base64.
  std::string out(12 + plain.size() + 16, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  // The nonce must be new for every message: repeating one under the same key breaks both the
  // secrecy and the authentication of GCM.
  TRY(RandomBytes(std::span(bytes, 12)));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed by GCM: first the associated data, passed with a null output, then the
  // text, and the tag can be read only after the final call.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), bytes + 12, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), bytes + 12 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes + 12 + plain.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Fail(Error::New("push: seal: AES-GCM failed"));
  }
  return EncodeBase64(std::span<const uint8_t>(bytes, out.size()));
}

outbound::Client RelayClient(std::string_view relay) {
  outbound::Options o{.timeout = kRelayTimeout, .no_redirects = true};
  if (Result<Url> u = ParseURL(relay)) {
    // The allowed host keeps its port, while the test for this machine takes the name without it.
    // Both exceptions stay off when the relay does not parse.
    o.hosts = {u->host};
    if (OnThisMachine(u->Hostname())) {
      o.allow_private = true;
      o.allow_http = true;
    }
  }
  return outbound::New(std::move(o));
}

// Trailing slashes are cut so that Send can append "/v1/send". The default client is built from
// relay_, which therefore has to stay declared before client_ in the class.
Pusher::Pusher(std::string_view relay, const InstallKey& key, std::shared_ptr<Targets> targets, logging::Logger log,
               Options o)
    : relay_(strings::TrimRight(relay, "/")),
      install_(key),
      targets_(std::move(targets)),
      log_(std::move(log)),
      client_(o.client ? *o.client : RelayClient(relay_)),
      now_(std::move(o.now)) {}

std::shared_ptr<Pusher> NewPusher(std::string_view relay, const InstallKey& key, std::shared_ptr<Targets> targets,
                                  logging::Logger log) {
  return std::make_shared<Pusher>(relay, key, std::move(targets), std::move(log));
}

Time Pusher::Clock() const { return now_ ? now_() : Now(); }

std::string Pusher::KeyOf(const Target& t, const std::string& kind) { return t.device.String() + "/" + kind; }

// A device and kind with no recorded push are due at once. After a push at 12:00:00, one at
// 12:09:59 is skipped and one at 12:10:00 goes out.
bool Pusher::Due(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  return it == last_.end() || Clock() - it->second >= kPushSpacing;
}

void Pusher::Record(const std::string& key) {
  std::lock_guard lock(mu_);
  last_[key] = Clock();
}

void Pusher::Push(const Context& ctx, const Notification& n) {
  // 1.
  Result<std::vector<Target>> targets = targets_->For(ctx, n.account);
  if (!targets) {
    log_.Warn(ctx, "push: targets unread", logging::Err(targets.error()));
    return;
  }
  // 2.
  std::string view;
  try {
    view = ToView(n).dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // 3.
  for (const Target& t : *targets) {
    const std::string key = KeyOf(t, n.kind);
    if (!Due(key)) continue;
    Status sent = Send(ctx, t, view);
    if (sent) {
      // Only an accepted push starts the spacing. After a failure the pair stays due, so the next
      // notification of that kind is tried at once; the failed one is not repeated here.
      Record(key);
    } else if (Is(sent.error(), kErrHandleGone)) {
      // Dropping the target keeps later pushes from trying a handle the relay has refused.
      if (Status st = targets_->Remove(ctx, t.device); !st) {
        log_.Warn(ctx, "push: target not removed", logging::Err(st.error()));
      }
    } else {
      log_.Warn(ctx, "push: not sent", logging::String("kind", n.kind), logging::Err(sent.error()));
    }
  }
}

Status Pusher::Send(const Context& ctx, const Target& t, const std::string& view) {
  // With the handle as associated data, the payload opens only when the phone supplies the same
  // handle.
  std::string payload = TRY(Seal(t.key, t.handle, view));
  const std::string body = nlohmann::json{{"handle", t.handle}, {"payload", payload}}.dump();
  const std::string time = std::to_string(std::chrono::duration_cast<seconds>(Clock().time_since_epoch()).count());
  // The signature covers the exact bytes of the body, so the same string is signed and sent. At
  // second 1700000000 the text is the domain line, then "1700000000", a newline and the body; the
  // time header has to carry that same number.
  const std::string signed_text = std::string(kRelaySignatureDomain) + time + "\n" + body;
  std::array<uint8_t, 64> sig = TRY(SignEd25519(install_.bytes, secretbox::AsBytes(signed_text)));
  outbound::Request req{.method = "POST", .url = relay_ + "/v1/send", .body = body};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Quillmere-Install", EncodeBase64(install_.PublicKey()));
  req.header.Set("X-Quillmere-Time", time);
  req.header.Set("X-Quillmere-Signature", EncodeBase64(sig));
  outbound::StreamResponse res = TRY(client_.Do(ctx, std::move(req)));
  // Closes the answer's body on every return below. It is declared after res, so it runs while the
  // body still exists.
  struct Closer {
    outbound::Body* b;
    ~Closer() {
      if (b) b->Close();
    }
  } closer{res.body.get()};
  if (res.status == 200 || res.status == 204) return Ok();
  if (res.status == 403 || res.status == 410) return Fail(kErrHandleGone);
  std::string text;
  if (res.body) {
    std::array<char, 1024> buf{};
    while (text.size() < kAnswerText) {
      // Each read is cut to what remains of the 4096 bytes: with 4000 held, at most 96 more are
      // asked for. A read error just ends the text, and the status is reported with what arrived.
      Result<size_t> n = res.body->Read(std::span(buf.data(), std::min(buf.size(), kAnswerText - text.size())));
      if (!n || *n == 0) break;
      text.append(buf.data(), *n);
    }
  }
  return Fail(Errorf("relay: %d %s", res.status, strings::TrimSpace(text)));
}

}  // namespace quillmere::notify
