/*
 * Keeps the announced TVs in memory, shows each one to an account as far as that account may see
 * it, and passes commands on through the event bus. Announce fills the TV table that Targets,
 * Drivable and Send read. Send either delivers a command or parks it as a consent request, which
 * Answer later closes by storing a grant and delivering the parked command, or by noting a
 * refusal. One mutex guards the tables, and the methods ending in Locked expect it to be held.
 * Store calls are made without it, so the code that follows them looks its records up again.
 */
#include "remote/remote.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/random.h"

namespace quillmere::remote {

namespace {

// Error alone means remote::Error in this namespace, so the base type has to be written in full.
// The base type wraps the local one, which carries the code and the HTTP status.
quillmere::Error Fail422(std::string msg) {
  return quillmere::Error::Make(Error("validation_failed", 422, std::move(msg)));
}
quillmere::Error NewError(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}

// These compare plain ASCII ranges, so the result does not depend on the locale, and the bytes of
// a multi-byte character match none of them.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Three lower-case letters, "_" and 26 digits or capital letters.
bool PublicID(std::string_view s) {
  // The length is tested first, which makes the index 3 valid: 3 letters, the underscore and 26
  // characters make 30.
  if (s.size() != 30 || s[3] != '_') return false;
  for (size_t i = 0; i < 3; ++i)
    if (!IsLower(s[i])) return false;
  for (size_t i = 4; i < s.size(); ++i)
    if (!IsDigit(s[i]) && !IsUpper(s[i])) return false;
  return true;
}

// 1 to 64 letters, digits and "_.:-".
bool TrackID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsUpper(c) || IsLower(c) || IsDigit(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// The match is exact and case-sensitive. No set used here contains an empty string, so a key or
// type left out is refused like an unknown one.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

std::string NewToken() {
  std::array<uint8_t, 10> b;
  MustRandomBytes(b, "remote: ");
  return EncodeBase32(b);
}

// ---- Records -----------------------------------------------------------------------------

Status Command::Validate() const {
  if (type == "key") {
    if (!OneOf(key, {"up", "down", "left", "right", "ok", "back", "home", "menu"})) return Fail(Fail422("key: unknown key"));
  } else if (type == "play") {
    if (!PublicID(item_id)) return Fail(Fail422("play: item_id expected"));
    if (!parent_id.empty() && !PublicID(parent_id)) return Fail(Fail422("play: invalid parent_id"));
    // The position is optional for play, and 0 is accepted; only a negative value is refused.
    if (position_ms && *position_ms < 0) return Fail(Fail422("position_ms: must be positive"));
  } else if (type == "seek") {
    // Equal presence means both or neither, so exactly one of the two must be given. The sign of
    // delta_ms is not checked, so a jump backwards passes.
    if (position_ms.has_value() == delta_ms.has_value()) return Fail(Fail422("seek: position_ms or delta_ms expected"));
    if (position_ms && *position_ms < 0) return Fail(Fail422("position_ms: must be positive"));
  } else if (type == "audio" || type == "subtitles") {
    if (!TrackID(track)) return Fail(Fail422(type + ": track expected"));
  } else if (type == "volume") {
    // The same exactly-one test as for seek, with an empty step counting as absent: level 0 alone
    // passes, level 0 with step "mute" does not.
    if (level.has_value() == !step.empty()) return Fail(Fail422("volume: level or step expected"));
    if (level && (*level < 0 || *level > 100)) return Fail(Fail422("volume: level from 0 to 100"));
    if (!step.empty() && !OneOf(step, {"up", "down", "mute", "unmute"}))
      return Fail(Fail422("volume: step is up, down, mute or unmute"));
  } else if (type == "play_music") {
    if (item_ids.empty() || item_ids.size() > kMaxQueue) return Fail(Fail422("play_music: 1 to 500 item_ids expected"));
    if (!std::all_of(item_ids.begin(), item_ids.end(), PublicID)) return Fail(Fail422("play_music: invalid item id"));
    // The index is zero-based and may be absent. With 3 item_ids, 0 to 2 pass and 3 is refused.
    // The list is known to be non-empty at this point.
    if (index && (*index < 0 || *index >= static_cast<int64_t>(item_ids.size())))
      return Fail(Fail422("play_music: index out of the queue"));
  } else if (type == "play_channel") {
    if (!PublicID(channel_id)) return Fail(Fail422("play_channel: channel_id expected"));
  } else if (!OneOf(type, {"pause", "resume", "toggle", "stop", "next", "previous"})) {
    return Fail(Fail422("unknown command type"));
  }
  return Ok();
}

// Fields are written whatever the type, so an argument that Validate ignored for this type still
// reaches the TV. The keys share the top level with the id, at and from of DeliverLocked; a new
// field must not take one of those names.
void Command::AddTo(nlohmann::json& j) const {
  j["type"] = type;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto number = [&](const char* k, const std::optional<int64_t>& v) {
    if (v) j[k] = *v;
  };
  text("item_id", item_id);
  text("parent_id", parent_id);
  text("channel_id", channel_id);
  if (!item_ids.empty()) j["item_ids"] = item_ids;
  number("index", index);
  number("position_ms", position_ms);
  number("delta_ms", delta_ms);
  text("track", track);
  number("level", level);
  text("step", step);
  text("key", key);
}

nlohmann::json From::ToJSON() const {
  return nlohmann::json{{"account_id", account_id},
                        {"account_name", account_name},
                        {"device_id", device_id},
                        {"device_name", device_name}};
}

nlohmann::ordered_json Target::ToJSON() const {
  nlohmann::ordered_json j{{"device_id", id::Encode("dev", device)},
                           {"name", name},
                           {"account_name", account_name},
                           {"same_account", same_account},
                           {"allowed", allowed},
                           {"can_launch", can_launch}};
  if (!state.empty()) {
    // Parsing with exceptions turned off returns a discarded value for malformed text, and the
    // state is then left out instead of failing the whole answer.
    nlohmann::ordered_json s = nlohmann::ordered_json::parse(state, nullptr, false);
    if (!s.is_discarded()) j["state"] = std::move(s);
  }
  j["seen_at"] = FormatRFC3339(seen_at);
  return j;
}

nlohmann::ordered_json SendResult::ToJSON() const {
  nlohmann::ordered_json j{{"status", status}, {"id", id}};
  if (!request_id.empty()) j["request_id"] = request_id;
  return j;
}

nlohmann::ordered_json Grant::ToJSON() const {
  return nlohmann::ordered_json{{"account_id", id::Encode("acc", account)},
                                {"account_name", account_name},
                                {"created_at", FormatRFC3339(created_at)}};
}

// ---- Service -----------------------------------------------------------------------------

Service::Service(std::shared_ptr<Store> store, Options o)
    : store_(std::move(store)),
      bus_(std::move(o.bus)),
      log_(std::move(o.logger)),
      now_(o.now ? std::move(o.now) : [] { return Now(); }) {}

std::shared_ptr<Service> New(std::shared_ptr<Store> store, Options o) {
  return std::make_shared<Service>(std::move(store), std::move(o));
}

// The one place that decides what a viewer learns about a TV. An account without a grant still
// gets the name and the account name, but not the state, so the copy of the state must stay behind
// the allowed check.
Target Service::TargetLocked(const TV& tv, const id::ID& viewer) const {
  Target t{.device = tv.device,
           .name = tv.name,
           .account_name = tv.account_name,
           .same_account = tv.account == viewer,
           .can_launch = tv.can_launch,
           .seen_at = tv.seen_at};
  t.allowed = t.same_account || tv.granted.contains(viewer);
  if (t.allowed) t.state = tv.state;
  return t;
}

// Sends the TV's own account and each granted account its own view, so same_account and allowed
// are right for each receiver. It publishes with the mutex held, which keeps events in the order
// of the changes; since the mutex is not recursive, nothing run inside Publish may call back into
// this service.
void Service::PublishStateLocked(const TV& tv, bool gone) {
  if (!bus_) return;
  auto publish = [&](const id::ID& viewer) {
    Target t = TargetLocked(tv, viewer);
    // An emptied state is omitted by ToJSON, so a departing TV is reported without its last state.
    if (gone) t.state.clear();
    nlohmann::json data = t.ToJSON();
    if (gone) data["gone"] = true;
    bus_->Publish("remote", "state", std::move(data), events::Audience{.account = viewer});
  };
  publish(tv.account);
  for (const id::ID& a : tv.granted)
    if (a != tv.account) publish(a);
}

// Expiry is applied lazily, when an operation calls this, as there is no timer here. It
// invalidates iterators to the removed entries, so callers look up their TV afterwards. A TV
// dropped here for silence causes no event; only Leave reports one as gone.
void Service::PruneLocked(Time now) {
  std::erase_if(tvs_, [&](const auto& e) { return now - e.second.seen_at > kStaleAfter; });
  std::erase_if(requests_, [&](const auto& e) { return e.second.expires < now; });
  std::erase_if(refused_, [&](const auto& e) { return e.second < now; });
}

// Counts in fixed windows of one Unix second: the 20th command in a second passes, the 21st does
// not, and 20 late in one second plus 20 early in the next all pass. Refused attempts count too.
bool Service::AllowRateLocked(const id::ID& account, Time now) {
  int64_t second = UnixSeconds(now);
  auto it = rates_.find(account);
  if (it == rates_.end()) {
    // Emptying the table bounds its memory at the price of restarting the count of every account
    // in the current second.
    if (rates_.size() > kMaxCounters) rates_.clear();
    it = rates_.emplace(account, Rate{.second = second}).first;
  }
  Rate& r = it->second;
  if (r.second != second) {
    r.second = second;
    r.n = 0;
  }
  ++r.n;
  return r.n <= kCommandsPerSecond;
}

void Service::DeliverLocked(const id::ID& device, const std::string& id, Time at, const From& from,
                            const Command& cmd) {
  // Without a bus the command goes nowhere, yet Send still answers "sent".
  if (!bus_) return;
  nlohmann::json data{{"id", id}, {"at", FormatRFC3339(at)}, {"from", from.ToJSON()}};
  cmd.AddTo(data);
  bus_->Publish("remote", "command", std::move(data), events::Audience{.device = device});
}

Status Service::Announce(const Context& ctx, const identity::Principal& p, const remote::Announce& a) {
  if (a.state.size() > kMaxState) return Fail(Fail422("state too large"));
  if (!a.state.empty() && !nlohmann::json::accept(a.state)) return Fail(Fail422("state: JSON expected"));

  // The name and the grants are read without the lock when the TV is new or another account
  // signed in on it. The second pass decides anew; should the record have gone (or changed
  // hands) in between, the reads are made then.
  std::optional<std::pair<std::string, std::vector<id::ID>>> loaded;
  // Runs at most twice: the first pass either finishes or loads, and once loaded is set the second
  // pass finishes whatever it finds.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      auto it = tvs_.find(p.device_id);
      // Grants belong to the account that gave them, so a change of account on the device makes
      // the cached set useless.
      bool must_load = it == tvs_.end() || it->second.account != p.account_id;
      if (!must_load || loaded) {
        Time now = now_();
        if (it == tvs_.end()) {
          // Stale TVs are dropped before the limit is tested, so they do not take up places. A TV
          // already in the table skips this and can refresh even when the table is full.
          PruneLocked(now);
          if (tvs_.size() >= kMaxTVs) return Fail(NewError("unavailable", 503, "Too many TVs announced"));
          it = tvs_.emplace(p.device_id, TV{.device = p.device_id}).first;
        }
        TV& tv = it->second;
        if (loaded) {
          tv.name = loaded->first;
          tv.granted = {loaded->second.begin(), loaded->second.end()};
        }
        tv.account = p.account_id;
        tv.account_name = p.display_name;
        tv.can_launch = a.can_launch;
        tv.state = a.state;
        tv.seen_at = now;
        PublishStateLocked(tv, false);
        return Ok();
      }
    }
    std::string name = TRY(store_->DeviceName(ctx, p.device_id));
    std::vector<id::ID> granted = TRY(store_->Granted(ctx, p.device_id, p.account_id));
    loaded.emplace(std::move(name), std::move(granted));
  }
}

void Service::Leave(const identity::Principal& p) {
  std::lock_guard lock(mu_);
  auto it = tvs_.find(p.device_id);
  if (it == tvs_.end()) return;
  // The record is moved out before the erase because publishing still needs its account and its
  // granted set.
  TV tv = std::move(it->second);
  tvs_.erase(it);
  PublishStateLocked(tv, true);
}

std::vector<Target> Service::Targets(const identity::Principal& p) {
  std::vector<Target> out;
  {
    std::lock_guard lock(mu_);
    PruneLocked(now_());
    for (const auto& [device, tv] : tvs_)
      if (device != p.device_id) out.push_back(TargetLocked(tv, p.account_id));
  }
  // The list holds copies, so sorting needs no lock. TVs with equal names come in no fixed order.
  std::sort(out.begin(), out.end(), [](const Target& a, const Target& b) {
    if (a.allowed != b.allowed) return a.allowed;
    return a.name < b.name;
  });
  return out;
}

Drive Service::Drivable(const identity::Principal& p, const id::ID& device) {
  std::lock_guard lock(mu_);
  PruneLocked(now_());
  auto it = tvs_.find(device);
  // An unknown TV, the caller's own device and a TV without a grant all give the same result with
  // ok false, so the caller cannot tell them apart.
  if (it == tvs_.end() || device == p.device_id) return {};
  const TV& tv = it->second;
  if (tv.account != p.account_id && !tv.granted.contains(p.account_id)) return {};
  return Drive{.account = tv.account, .name = tv.name, .ok = true};
}

Result<SendResult> Service::Send(const Context& ctx, const identity::Principal& p, const id::ID& device,
                                 const Command& cmd) {
  TRY(cmd.Validate());
  if (device == p.device_id) return Fail(Fail422("A device cannot drive itself"));
  std::string device_name = TRY(store_->DeviceName(ctx, p.device_id));
  From from{.account_id = id::Encode("acc", p.account_id),
            .account_name = p.display_name,
            .device_id = id::Encode("dev", p.device_id),
            .device_name = std::move(device_name)};

  std::lock_guard lock(mu_);
  Time now = now_();
  // Counted before the TV is looked up, so commands to unreachable or refusing TVs use up the
  // allowance as well. Invalid commands and those to the own device have returned earlier and are
  // not counted.
  if (!AllowRateLocked(p.account_id, now)) return Fail(NewError("rate_limited", 429, "Too many commands"));
  PruneLocked(now);
  auto it = tvs_.find(device);
  if (it == tvs_.end()) {
    return Fail(NewError("device_unreachable", 404,
                         "This TV is not reachable: Quillmere is not running on it, or it is off"));
  }
  const TV& tv = it->second;
  std::string id = NewToken();
  if (tv.account == p.account_id || tv.granted.contains(p.account_id)) {
    DeliverLocked(device, id, now, from, cmd);
    return SendResult{.status = "sent", .id = id};
  }
  if (auto r = refused_.find({device, p.account_id}); r != refused_.end() && r->second > now) {
    return Fail(NewError("refused", 403, "This TV refused; ask again later"));
  }
  // One open request per TV and account: a further command replaces the waiting one without asking
  // the TV again. The expiry is not extended, so a request opened at second 0 and updated at
  // second 40 still ends at second 60.
  for (auto& [request_id, pending] : requests_) {
    if (pending.device == device && pending.account == p.account_id) {
      pending.cmd = cmd;
      pending.from = std::move(from);
      return SendResult{.status = "pending", .id = id, .request_id = request_id};
    }
  }
  std::string request_id = NewToken();
  Time expires = now + kRequestLife;
  // Published before the request is stored, because storing it moves from away.
  if (bus_) {
    bus_->Publish("remote", "request",
                  nlohmann::json{{"id", request_id}, {"from", from.ToJSON()}, {"expires_at", FormatRFC3339(expires)}},
                  events::Audience{.device = device});
  }
  requests_.emplace(request_id, Pending{.device = device,
                                        .account = p.account_id,
                                        .from = std::move(from),
                                        .cmd = cmd,
                                        .expires = expires});
  return SendResult{.status = "pending", .id = id, .request_id = request_id};
}

Status Service::Answer(const Context& ctx, const identity::Principal& p, std::string_view request_id,
                       bool accepted) {
  Pending req;
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(std::string(request_id));
    // A request of another device stays open: only the addressed TV may close it.
    if (it == requests_.end() || it->second.device != p.device_id || now_() > it->second.expires) {
      return Fail(NewError("not_found", 404, "No such request, or it has expired"));
    }
    // Taken out of the table before the lock is released, so that the store can be written without
    // holding the mutex.
    req = std::move(it->second);
    requests_.erase(it);
  }
  if (accepted) {
    Status granted = store_->Grant(ctx, p.device_id, req.account, p.account_id, now_());
    if (!granted) {
      // The acceptance was not kept: the request goes back so that the TV can answer it
      // again, unless the requester has opened a newer one meanwhile (which holds its latest
      // command). While it was out, a second answer found nothing, so it is granted once.
      std::lock_guard lock(mu_);
      bool newer = std::ranges::any_of(requests_, [&](const auto& e) {
        return e.second.device == req.device && e.second.account == req.account;
      });
      // The request returns under its old id and with its old expiry, so a failed attempt gains it
      // no time.
      if (!newer) requests_.emplace(std::string(request_id), std::move(req));
      return Fail(granted.error());
    }
  }

  std::lock_guard lock(mu_);
  Time now = now_();
  if (accepted) {
    // The TV may have left or changed accounts during the store write. The cached set is then left
    // alone, and a later Announce that loads the record reads the grant from the store.
    if (auto it = tvs_.find(p.device_id); it != tvs_.end() && it->second.account == p.account_id) {
      it->second.granted.insert(req.account);
      PublishStateLocked(it->second, false);
    }
    DeliverLocked(p.device_id, NewToken(), now, req.from, req.cmd);
  } else if (refused_.size() < kMaxRefusals) {
    refused_[{p.device_id, req.account}] = now + kRefusalLife;
  }
  if (bus_) {
    bus_->Publish("remote", "answer",
                  nlohmann::json{{"request_id", std::string(request_id)},
                                 {"device_id", id::Encode("dev", p.device_id)},
                                 {"accepted", accepted}},
                  events::Audience{.account = req.account});
  }
  return Ok();
}

Result<std::vector<remote::Grant>> Service::Grants(const Context& ctx, const identity::Principal& p) {
  return store_->Grants(ctx, p.device_id, p.account_id);
}

Status Service::Revoke(const Context& ctx, const identity::Principal& p, const id::ID& account) {
  // The store comes first: if it fails, the cached grant stays and both still agree.
  bool deleted = TRY(store_->Revoke(ctx, p.device_id, account, p.account_id));
  if (!deleted) return Fail(NewError("not_found", 404, "This account is not allowed on this TV"));
  std::lock_guard lock(mu_);
  auto it = tvs_.find(p.device_id);
  // A TV that is not announced, or whose cached set lacks the account, has nothing to correct in
  // memory and no event to send.
  if (it == tvs_.end() || !it->second.granted.erase(account)) return Ok();
  if (bus_) {
    // The grant is already erased here, so the view built for the account has allowed false and no
    // state, which tells its devices that access has ended.
    bus_->Publish("remote", "state", nlohmann::json(TargetLocked(it->second, account).ToJSON()),
                  events::Audience{.account = account});
  }
  return Ok();
}

}  // namespace quillmere::remote
