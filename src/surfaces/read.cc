// Reading pages: the request a provider receives, the per-person page cache with one render
// per key at a time, the fallbacks of a failed render, and the live form of a page.
#include <openssl/sha.h>

#include <algorithm>

#include "base/format.h"
#include "surfaces/surfaces.h"

namespace quillmere::surfaces {

using json = nlohmann::json;

namespace {

constexpr size_t kMaxParams = 10;
constexpr size_t kMaxParamValue = 200;
constexpr int64_t kPositionStep = 10000;
constexpr int64_t kMinTTL = 5;
constexpr Duration kLiveTTL = std::chrono::seconds(2);
constexpr std::string_view kFailedNotice = "Ce module n'a pas pu s'afficher.";
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 30 is 4 bytes of prefix plus 26 characters of the alphabet above, which has no lowercase and no
// I, L, O or U.
bool ValidItemID(std::string_view s) {
  if (s.size() != 30 || !s.starts_with("itm_")) return false;
  return std::all_of(s.begin() + 4, s.end(), [](char c) { return kCrockford.find(c) != std::string_view::npos; });
}

// "%", "&" and "=" escaped, so that names and values cannot be confused in a key.
std::string KeyEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The percent sign must be escaped too: "a&b" gives "a%26b", and a literal "a%26b" gives
    // "a%2526b" instead of the same text.
    if (c == '%') {
      out += "%25";
    } else if (c == '&') {
      out += "%26";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Nul() { return std::string(1, '\0'); }

json Notice(std::string_view text) { return json{{"type", "notice"}, {"tone", "warning"}, {"text", text}}; }

std::string AudienceOf(const identity::Principal& who) { return who.IsAdmin() ? "admin" : "member"; }

// The key of the shape last served to one device of the person on one client.
std::string ServedKey(const std::string& key, std::string_view client, const identity::Principal& who) {
  return key + Nul() + std::string(client) + Nul() + who.device_id.String();
}

Error InvalidInput(std::string message) { return ValidationError(std::move(message)); }

}  // namespace

nlohmann::ordered_json Live::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : patches) list.push_back(p);
  j["patches"] = std::move(list);
  j["reload"] = reload;
  return j;
}

std::string EtagOf(const json& record) {
  // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw. Keys of
  // this json type are sorted, so equal records give equal tags.
  const std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (int i = 0; i < 12; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out + "\"";
}

// Changed, Add and Remove drop entries by prefix, so module and surface must stay first, each
// closed by its NUL. The client is not part of the key: Read and Live cut the shared page for the
// client after fetching it.
std::string CacheKey(std::string_view module, const Request& req, const id::ID& account) {
  std::string key = std::string(module) + Nul() + req.surface + Nul();
  for (const auto& [name, value] : req.params) key += KeyEscape(name) + "=" + KeyEscape(value) + "&";
  key += Nul() + req.context.item_id + Nul() + std::to_string(req.context.position_ms) + Nul() + req.locale + Nul() +
         req.audience + Nul() + req.subject + Nul() + account.String();
  return key;
}

Result<Request> Registry::MakeRequest(const Context& ctx, const Ask& ask, const identity::Principal& who,
                                      const Declared& d) const {
  if (ask.params.size() > kMaxParams) return Fail(InvalidInput(Sprintf("at most %d parameters", kMaxParams)));
  for (const auto& [name, value] : ask.params) {
    if (!ValidName(name) || value.size() > kMaxParamValue)
      return Fail(InvalidInput(Sprintf("parameter %q is not valid", name)));
  }
  if (!ask.item_id.empty() && !ValidItemID(ask.item_id)) return Fail(InvalidInput("item_id is not valid"));
  Request req;
  req.surface = d.decl.name;
  req.params = ask.params;
  req.context.item_id = ask.item_id;
  // 123456 becomes 120000, so nearby positions share one cache key. Without the test for
  // negatives, -15000 would become -10000.
  req.context.position_ms = ask.position_ms < 0 ? 0 : ask.position_ms - ask.position_ms % kPositionStep;
  req.locale = ask.locale;
  req.audience = AudienceOf(who);
  // Built-in providers see the person directly; modules only their pseudonym of the person.
  if (dynamic_cast<Internal*>(d.provider.get()) == nullptr && o_.subject) {
    req.subject = TRY(o_.subject(ctx, d.decl.module, who.account_id));
  }
  return req;
}

Check Registry::CheckerFor(const Context& ctx, const identity::Principal& who, const Declared& d) const {
  Check c{.module = d.decl.module, .trusted = dynamic_cast<Internal*>(d.provider.get()) != nullptr};
  // ItemImage locks mu_, so this must not run with mu_ held. The function captures copies, so it
  // outlives the arguments of this call.
  if (PersonItemImage f = ItemImage()) {
    c.item_image = [f, ctx, who](std::string_view item_id, std::string_view kind) { return f(ctx, who, item_id, kind); };
  }
  return c;
}

Result<Page> Registry::Render(const Context& ctx, const identity::Principal& who, const Declared& d,
                              const Request& req) {
  // A reader that gives up does not cut short a render that others wait for.
  auto [rctx, cancel] = WithTimeout(WithoutCancel(ctx), o_.timeout);
  Result<std::string> raw = [&]() -> Result<std::string> {
    if (auto* in = dynamic_cast<Internal*>(d.provider.get())) return in->RenderFor(rctx, who, req);
    return d.provider->Render(rctx, req);
  }();
  if (!raw) {
    o_.log.Warn("surface render failed", logging::String("module", d.decl.module),
                logging::String("surface", d.decl.name), logging::Err(raw.error()));
    return Fail(raw.error());
  }
  Result<Page> page = CheckPage(CheckerFor(rctx, who, d), *raw);
  if (!page) {
    o_.log.Warn("surface out of contract", logging::String("module", d.decl.module),
                logging::String("surface", d.decl.name), logging::Err(page.error()));
    return Fail(page.error());
  }
  return page;
}

// The first caller for a key renders while later ones wait for its result. `failed` may be null;
// it is set when the answer is a fallback and otherwise left untouched, so the caller must
// initialise it.
Result<Page> Registry::Fetch(const Context& ctx, const std::string& key, Duration ttl, const identity::Principal& who,
                             const Declared& d, const Request& req, bool* failed) {
  const Time now = o_.now();
  std::shared_ptr<Flight> flight;
  bool leader = false;
  std::optional<Page> noted;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && now < it->second.expires) return it->second.page;
    // An expired page is kept as the fallback for a failed render, as a copy, since the entry may
    // go while the lock is released.
    if (it != cache_.end()) noted = it->second.page;
    if (auto f = flights_.find(key); f != flights_.end()) {
      flight = f->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      leader = true;
    }
  }
  if (leader) {
    Result<Page> page = Render(ctx, who, d, req);
    if (page) page->refresh_s = d.decl.refresh_s;
    {
      std::lock_guard lock(mu_);
      // Removing the flight and storing the page in one critical section means that a newcomer
      // finds one or the other and starts no second render. A failure is not stored, so the next
      // caller tries again.
      flights_.erase(key);
      if (page) {
        // The lifetime counts from before the render: with a ttl of 5 s and a render of 2 s, the
        // entry is fresh for 3 s more.
        cache_[key] = Entry{*page, now + ttl};
        Prune(now);
      }
    }
    {
      std::lock_guard lock(flight->mu);
      flight->page = std::move(page);
      flight->done = true;
    }
    flight->cv.notify_all();
  } else {
    // Wakes this waiter when its own context ends. Taking flight->mu keeps the signal from falling
    // between the predicate's test and the sleep. `lock` is declared after `woken` and so released
    // first, leaving the mutex free for the callback while `woken` is destroyed.
    DoneRegistration woken = ctx.OnDone([flight] {
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
    if (!flight->done) return Fail(ctx.Err());
  }
  Result<Page> outcome = Page{};
  {
    std::lock_guard lock(flight->mu);
    outcome = flight->page;
  }
  if (outcome) return outcome;
  if (failed != nullptr) *failed = true;
  if (noted) {
    noted->stale = true;
    return std::move(*noted);
  }
  Page p;
  p.refresh_s = d.decl.refresh_s;
  p.blocks.push_back(Notice(kFailedNotice));
  return p;
}

// Needs mu_ held. Expired pages stay as fallbacks until the cache outgrows kMaxCached; then they
// go first, followed by the lowest keys, whatever their age.
void Registry::Prune(Time now) {
  if (cache_.size() <= kMaxCached) return;
  std::erase_if(cache_, [now](const auto& e) { return e.second.expires < now; });
  while (cache_.size() > kMaxCached) cache_.erase(cache_.begin());
}

// Needs mu_ held. Keys with a common prefix are neighbours in the sorted map, so the walk can stop
// at the first other key. Prefixes end in NUL: dropping surface "news" leaves "newsletter" alone.
void Registry::Forget(std::string_view prefix) {
  auto it = cache_.lower_bound(prefix);
  while (it != cache_.end() && std::string_view(it->first).starts_with(prefix)) it = cache_.erase(it);
}

Result<Served> Registry::Read(const Context& ctx, const Ask& ask, const identity::Principal& who) {
  // Visibility is tested before the cache, so a new choice takes effect even while the page is
  // still cached.
  Declared d = TRY(Visible(ctx, ask.client, ask.version, ask.module, ask.surface, who));
  Request req = TRY(MakeRequest(ctx, ask, who, d));
  const std::string key = CacheKey(ask.module, req, who.account_id);
  const Duration ttl = std::chrono::seconds(std::max(d.decl.refresh_s, kMinTTL));
  Page page = TRY(Fetch(ctx, key, ttl, who, d, req, nullptr));
  Served out{.page = page.For(ask.client, ask.version)};
  {
    std::lock_guard lock(mu_);
    // A table past its bound is emptied whole; a device without a recorded shape gets patches but
    // no reload until it reads the page again.
    if (served_.size() > kMaxServed) served_.clear();
    served_[ServedKey(key, ask.client, who)] = Shape(out.page.blocks);
  }
  out.etag = EtagOf(json(out.page.ToJSON()));
  return out;
}

Result<Live> Registry::Live(const Context& ctx, const Ask& ask, const identity::Principal& who) {
  if (ask.version < 2) return Fail(kErrNotFound);
  Declared d = TRY(Visible(ctx, ask.client, ask.version, ask.module, ask.surface, who));
  Request req = TRY(MakeRequest(ctx, ask, who, d));
  const std::string key = CacheKey(ask.module, req, who.account_id);
  Duration ttl = kLiveTTL;
  {
    std::lock_guard lock(mu_);
    // An expired page still supplies live_s; without one, or with live_s at 0, the 2 s default
    // applies.
    if (auto it = cache_.find(key); it != cache_.end() && it->second.page.live_s > 0)
      ttl = std::chrono::seconds(it->second.page.live_s);
  }
  bool failed = false;
  // The live render has its own key and so its own flight and entry, yet shares the prefix by
  // which Forget drops both.
  Page live = TRY(Fetch(ctx, key + Nul() + "live", ttl, who, d, req, &failed));
  Page cut = live.For(ask.client, ask.version);
  surfaces::Live out{.patches = Patches(cut.blocks)};
  const std::string shape = Shape(cut.blocks);
  {
    std::lock_guard lock(mu_);
    auto s = served_.find(ServedKey(key, ask.client, who));
    // A failed live render (a notice, or the last live page) says nothing of the page's
    // structure: the page the device holds stays.
    if (!failed && s != served_.end() && s->second != shape) {
      out.reload = true;
      // The reload makes the device read the page again; this keeps a cached old structure from
      // being its answer. The uncut page is stored, because other clients share the entry, and the
      // expiry does not change.
      if (auto e = cache_.find(key); e != cache_.end()) e->second.page = live;
    }
  }
  out.etag = EtagOf(json(out.ToJSON()));
  return out;
}

void Registry::Changed(std::string_view module, std::string_view surface) {
  {
    std::lock_guard lock(mu_);
    Forget(std::string(module) + Nul() + std::string(surface) + Nul());
  }
  if (o_.bus) {
    o_.bus->Publish("surface", "updated", json{{"module", module}, {"name", surface}},
                    events::Audience{.everyone = true});
  }
}

}  // namespace quillmere::surfaces
