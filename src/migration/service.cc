/*
 * Brings played states, positions and favorites from another media server into local accounts and
 * reports the result. Preview and Import both end in Run, which reads a snapshot of the source,
 * matches its items to the local index, picks an account for each source user and lets Plan turn
 * that user's states into writes. Only an import passes those writes to the store; a preview goes
 * through the same matching and counting. A mutex that is tried, not waited for, holds a Service
 * to one run at a time. The ToJSON methods shape the report that Run fills.
 */
#include <unordered_map>

#include "base/strings.h"
#include "migration/match.h"
#include "migration/migration.h"

namespace quillmere::migration {

// Error inside this namespace is the migration's own type with code, status and text; Make wraps
// it into the common error that Result and Status carry.
quillmere::Error NewError(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}

const quillmere::Error kErrRunning = NewError("migration_running", 409, "a migration is already running");
const quillmere::Error kErrUnknownKind = NewError("bad_request", 400, "unknown source kind");

std::string_view Name(ItemKind k) {
  switch (k) {
    case ItemKind::kMovie:
      return "movie";
    case ItemKind::kSeries:
      return "series";
    case ItemKind::kEpisode:
      return "episode";
  }
  return "";
}

// --- JSON of the report ------------------------------------------------------------------

nlohmann::ordered_json PathMap::ToJSON() const {
  nlohmann::ordered_json j{{"from", from}, {"to", to}};
  // The field cannot be called auto, which is a C++ keyword, but the JSON key can. The key is left
  // out when false.
  if (is_auto) j["auto"] = true;
  return j;
}

nlohmann::ordered_json ServerInfo::ToJSON() const {
  return {{"kind", kind}, {"id", id}, {"name", name}, {"version", version}};
}

// Run calls this once for each user whose writes were applied, so the report's own figures are the
// sum of the users' figures.
void Written::Add(const Written& o) {
  progress += o.progress;
  history += o.history;
  list += o.list;
  kept += o.kept;
}

nlohmann::ordered_json Written::ToJSON() const {
  return {{"progress", progress}, {"history", history}, {"list", list}, {"kept", kept}};
}

nlohmann::ordered_json Count::ToJSON() const {
  nlohmann::ordered_json j{{"total", total}, {"matched", matched}};
  // A missing key means zero; Plan raises this count for favorite episodes alone.
  if (not_taken != 0) j["not_taken"] = not_taken;
  return j;
}

nlohmann::ordered_json UserReport::ToJSON() const {
  nlohmann::ordered_json j{{"id", id}, {"name", name}, {"admin", admin}, {"disabled", disabled}};
  if (!account_id.empty()) j["account_id"] = account_id;
  if (!account_name.empty()) j["account_name"] = account_name;
  if (is_auto) j["auto"] = true;
  j["played"] = played.ToJSON();
  j["in_progress"] = in_progress.ToJSON();
  j["favorites"] = favorites.ToJSON();
  // Present only once Apply has succeeded for this user, so it is missing in a preview, for a user
  // without an account and for one with nothing to write.
  if (written) j["written"] = written->ToJSON();
  return j;
}

nlohmann::ordered_json ItemCounts::ToJSON() const {
  return {{"total", total}, {"by_path", by_path}, {"by_ids", by_ids}, {"by_name", by_name}, {"unmatched", unmatched}};
}

nlohmann::ordered_json Unmatched::ToJSON() const {
  nlohmann::ordered_json j{{"kind", Name(kind)}, {"title", title}};
  if (year != 0) j["year"] = year;
  if (!series.empty()) j["series"] = series;
  // Season and number are tested for presence, not value, so season 0 is still written, whereas a
  // year of 0 counts as unknown.
  if (season) j["season"] = *season;
  if (number) j["number"] = *number;
  j["path"] = path;
  if (!tried.empty()) j["tried"] = tried;
  return j;
}

nlohmann::ordered_json LibraryReport::ToJSON() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FolderReport& f : folders) list.push_back({{"path", f.path}, {"mapped_to", f.mapped_to}, {"found", f.found}});
  return {{"name", name}, {"kind", kind}, {"folders", std::move(list)}};
}

nlohmann::ordered_json Report::ToJSON() const {
  auto all = [](const auto& v) {
    // Starting from array() makes an empty vector come out as [] instead of null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : v) list.push_back(e.ToJSON());
    return list;
  };
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["source"] = source.ToJSON();
  j["path_map"] = all(path_map);
  j["libraries"] = all(libraries);
  // Users and unmatched become null when empty, unlike path_map and libraries, which become [].
  j["users"] = users.empty() ? nlohmann::ordered_json() : all(users);
  j["items"] = items.ToJSON();
  j["unmatched"] = unmatched.empty() ? nlohmann::ordered_json() : all(unmatched);
  // May be larger than the length of the unmatched list, which Run stops filling at kMaxUnmatched.
  j["unmatched_total"] = unmatched_total;
  j["written"] = written.ToJSON();
  return j;
}

// --- The run -----------------------------------------------------------------------------

namespace {

// The account of a source user: the request's choice, else the one active account whose
// display name or e-mail address before its "@" is the user's name (letter case and
// surrounding spaces aside); none when the request leaves the user out or nobody or several
// fit.
Result<std::optional<std::pair<const Account*, bool>>> PickAccount(const User& user, const Request& req,
                                                                   const std::vector<Account>& accounts) {
  using Picked = std::optional<std::pair<const Account*, bool>>;
  if (auto chosen = req.users.find(user.id); chosen != req.users.end()) {
    // An empty choice leaves this user out on purpose; a user who is missing from req.users goes
    // on to the automatic pick below.
    if (chosen->second.empty()) return Picked();
    Result<id::ID> wanted = id::Decode("acc", chosen->second);
    if (wanted) {
      for (const Account& a : accounts)
        if (a.id == *wanted) return Picked(std::pair{&a, false});
    }
    // Reached both by an ID that does not decode and by one that belongs to no listed account.
    // Neither falls back on the automatic pick.
    return Fail(NewError("bad_request", 400, "unknown account " + chosen->second));
  }
  const std::string name = strings::ToLowerUnicode(strings::TrimSpace(user.name));
  // Points into accounts, as does the result, so the caller must keep that vector unchanged while
  // it uses the pick.
  const Account* only = nullptr;
  int n = 0;
  for (const Account& a : accounts) {
    std::string email = strings::ToLowerUnicode(a.email);
    // Without an "@" find gives npos and substr keeps the whole text.
    std::string local = email.substr(0, email.find('@'));
    if (strings::ToLowerUnicode(strings::TrimSpace(a.name)) != name && local != name) continue;
    only = &a;
    ++n;
  }
  // With one account displayed as "Anna" and another whose address starts with "anna@", n is 2 and
  // nobody is picked. An account that fits in both ways counts once.
  if (n != 1) return Picked();
  return Picked(std::pair{only, true});
}

// The writes of one user's states, counting them into its report.
std::vector<Write> Plan(const std::vector<const State*>& states,
                        const std::unordered_map<std::string, const Item*>& items,
                        const std::unordered_map<std::string, id::ID>& matched, UserReport& ur) {
  std::vector<Write> out;
  for (const State* s : states) {
    // Totals are counted before the lookups, so a state whose item has no local match shows up in
    // total but not in matched. A played state is not in progress, whatever its position.
    if (s->played) ++ur.played.total;
    if (!s->played && s->position_ms > 0) ++ur.in_progress.total;
    if (s->favorite) ++ur.favorites.total;
    auto local = matched.find(s->item_id);
    auto source = items.find(s->item_id);
    // Both lookups are needed: matched gives the local ID to write to, items gives the kind and
    // the duration.
    if (local == matched.end() || source == items.end()) continue;
    const Item& it = *source->second;
    if (s->played) {
      ++ur.played.matched;
      // A played series counts as matched but yields no write; progress and history are for the
      // other kinds.
      if (it.kind != ItemKind::kSeries) {
        out.push_back(Write{WriteKind::kProgress, local->second, 0, it.duration_ms, true, s->last_played});
        // Without a date there is no moment to put in the history, so only the progress is
        // written. Apply would otherwise date the entry 1 ms after the epoch.
        if (s->last_played != Time{})
          out.push_back(Write{WriteKind::kHistory, local->second, 0, 0, false, s->last_played});
      }
    } else if (s->position_ms > 0 && it.kind != ItemKind::kSeries) {
      ++ur.in_progress.matched;
      out.push_back(Write{WriteKind::kProgress, local->second, s->position_ms, it.duration_ms, false, s->last_played});
    }
    if (s->favorite) {
      // Of three favorites that have a match, one of them an episode, two are matched and one is
      // not_taken.
      if (it.kind == ItemKind::kEpisode) {
        ++ur.favorites.not_taken;
      } else {
        ++ur.favorites.matched;
        out.push_back(Write{WriteKind::kList, local->second, 0, 0, false, s->last_played});
      }
    }
  }
  return out;
}

}  // namespace

Service::Service(std::shared_ptr<Store> store, Options o) : store_(std::move(store)), o_(std::move(o)) {
  // Open dereferences the client without a check and relies on this default.
  if (!o_.http_client) o_.http_client = SourceClient();
}

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Options o) {
  return std::make_shared<Service>(std::move(store), std::move(o));
}

Status Service::Preview(const Context& ctx, const Request& req, Report& out) { return Run(ctx, req, true, out); }
Status Service::Import(const Context& ctx, const Request& req, Report& out) { return Run(ctx, req, false, out); }

Result<std::unique_ptr<Reader>> Service::Open(const Request& req) const {
  if (req.kind == kJellyfin || req.kind == kEmby) return NewJellyfin(req.kind, req.url, req.api_key, *o_.http_client);
  // A known kind that cannot be read gets 422; a kind that is not known at all gets 400.
  if (req.kind == kPlex) return Fail(NewError("source_not_supported", 422, req.kind + " is not supported yet"));
  return Fail(kErrUnknownKind);
}

Status Service::Run(const Context& ctx, const Request& req, bool dry, Report& out) {
  out = Report{};
  // Held until Run returns, through the reading of the source as well, so a second call meanwhile
  // fails at once with kErrRunning and an empty report.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(kErrRunning);

  std::unique_ptr<Reader> reader = TRY(o_.open ? o_.open(req) : Open(req));
  Snapshot snap = TRY(reader->Read(ctx));
  reader.reset();
  migration::Index index = TRY(store_->Index(ctx));
  std::vector<Account> accounts = TRY(store_->Accounts(ctx));

  out.dry_run = dry;
  out.source = snap.server;
  // Has to come before the library reports and the matcher, which both work from this effective
  // map and not from the request's.
  out.path_map = EffectiveMap(req.path_map, snap.libraries, index.Roots());
  out.libraries = LibraryReports(snap.libraries, out.path_map, index.Roots());

  std::unordered_map<std::string, const Item*> items;
  // The map points into snap.items, which must not change from here on. For a repeated ID the
  // first item stays, as it does in matched below.
  for (const Item& it : snap.items) items.try_emplace(it.id, &it);
  Matcher matcher(index, out.path_map, items);
  std::unordered_map<std::string, id::ID> matched;
  for (const Item& it : snap.items) {
    MatchResult r = matcher.Match(it);
    ++out.items.total;
    switch (r.by) {
      case MatchBy::kPath:
        ++out.items.by_path;
        break;
      case MatchBy::kIDs:
        ++out.items.by_ids;
        break;
      case MatchBy::kName:
        ++out.items.by_name;
        break;
      case MatchBy::kNone:
        ++out.items.unmatched;
        break;
    }
    if (r.by != MatchBy::kNone) {
      matched.emplace(it.id, r.item);
      continue;
    }
    // The item was already counted above, so past the cap only its details are dropped.
    if (out.unmatched.size() >= kMaxUnmatched) continue;
    Unmatched u{it.kind, it.title, it.year, "", it.season, it.number, it.path, r.tried};
    if (it.kind == ItemKind::kEpisode) {
      // If the snapshot lacks the series, the title stays empty and ToJSON leaves the key out.
      if (auto series = items.find(it.series_id); series != items.end()) u.series = series->second->title;
    }
    out.unmatched.push_back(std::move(u));
  }
  out.unmatched_total = out.items.unmatched;

  std::unordered_map<std::string, std::vector<const State*>> by_user;
  // Pointers into snap.states, grouped in snapshot order. States of a user who is not in
  // snap.users are never planned.
  for (const State& s : snap.states) by_user[s.user_id].push_back(&s);

  // Every account is chosen before anything is written, so that a mistyped account refuses
  // the whole import instead of stopping it halfway.
  std::vector<std::optional<std::pair<const Account*, bool>>> chosen;
  // Runs parallel to snap.users: the loop below reads both with the same index, so each user needs
  // an entry, even an empty one.
  chosen.reserve(snap.users.size());
  for (const User& user : snap.users) chosen.push_back(TRY(PickAccount(user, req, accounts)));

  for (size_t i = 0; i < snap.users.size(); ++i) {
    const User& user = snap.users[i];
    const auto& account = chosen[i];
    UserReport ur{.id = user.id, .name = user.name, .admin = user.admin, .disabled = user.disabled};
    if (account) {
      ur.account_id = id::Encode("acc", account->first->id);
      ur.account_name = account->first->name;
      ur.is_auto = account->second;
    }
    // Called even without an account or in a preview, because it also fills the counts of ur. A
    // user without states gets an empty list here and counts of zero.
    std::vector<Write> writes = Plan(by_user[user.id], items, matched, ur);
    if (account && !dry && !writes.empty()) {
      // Accounts are applied one by one. If one fails, Run returns its error and the users after
      // it are not tried.
      Written w = TRY(store_->Apply(ctx, account->first->id, writes));
      ur.written = w;
      out.written.Add(w);
    }
    out.users.push_back(std::move(ur));
  }
  return Ok();
}

}  // namespace quillmere::migration
