// What a checked graph does: the analysis (hosts, settings and secrets read, surfaces and
// actions served, storage, timers, the module's check, roles) with the rules that need the
// whole graph, and the data flows that follow secrets, viewing data and account data to the
// destinations they may reach.
#include <algorithm>

#include "blueprint/check_internal.h"
#include "blueprint/network.h"
#include "blueprint/roles.h"

namespace quillmere::blueprint {

// Works out what a compiled graph touches and where its sensitive data can go. Analyse sweeps the
// cards of every unit through AnalyseCard, which collects into a shared Found and refuses local
// conflicts, then applies the rules that need the full collection and writes sorted lists to
// prog_.analysis. Flows spreads labels along data links, variables, the store and function calls
// until they settle, then records which labels reach each outgoing card. It relies on the data
// orders saved by CompileUnit. Events looks in the main unit only.
std::vector<const CNode*> Program::Events(std::string_view kind) const {
  std::vector<const CNode*> out;
  for (const auto& n : main.nodes) {
    if (n->card->kind == kind) out.push_back(n.get());
  }
  return out;
}

namespace detail {
namespace {

std::vector<std::string> Sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

bool IsRoleEvent(std::string_view kind) { return RoleByEvent(kind) != nullptr; }

}  // namespace

Status Checker::Analyse() {
  Found f;
  for (Unit* u : UnitsInOrder()) {
    unit_ = u;
    for (const auto& n : u->nodes) TRY(AnalyseCard(*n, f));
  }
  unit_ = nullptr;
  Analysis& a = prog_.analysis;
  // Scopes other than run and session, meaning subject and module, count as storage even when the
  // graph has no store card.
  for (const auto& [name, v] : prog_.variables) {
    if (v.scope != "run" && v.scope != "session") a.storage = true;
  }
  // One event is enough to claim a role, and this loop then demands the rest of that role's
  // events. f.once holds the event kinds seen, so it must be complete before this runs.
  for (const std::string& role : a.roles) {
    for (std::string_view ev : EventsOfRole(role)) {
      if (!f.once.contains(std::string(ev)))
        return Refuse(kCodeEvent, "", "the %s role also needs the event %s: the server makes that request too", role,
                      ev);
    }
  }
  bool recordings = std::ranges::find(a.roles, "recordings") != a.roles.end();
  bool tv = std::ranges::find(a.roles, "tv") != a.roles.end();
  if (recordings && !tv)
    return Refuse(kCodeEvent, "", "the recordings role goes with the tv role: they are a source's");
  // Roles were appended in the order their cards were met. Sorting makes the result independent of
  // card order, as the sets already do for the other lists.
  std::ranges::sort(a.roles);
  // The reverse of the check in AnalyseCard: there an event must name a declared surface, here
  // each declared surface must have its event.
  for (const auto& [surface, placement] : env_.surfaces) {
    if (!f.surfaces.contains(surface)) return Refuse(kCodeSurface, "", "surface %s has no event to show it", surface);
  }
  a.hosts = Sorted(f.hosts);
  a.settings = Sorted(f.settings);
  a.secrets = Sorted(f.secrets);
  a.surfaces = Sorted(f.surfaces);
  a.actions = Sorted(f.actions);
  return Ok();
}

// Called once per card, with f carrying the counts and duplicates across all units. A kind that
// matches no branch adds nothing and passes.
Status Checker::AnalyseCard(const CNode& n, Found& f) {
  Analysis& a = prog_.analysis;
  const std::string& kind = n.card->kind;
  auto declared = [&](const std::string& surface) { return env_.surfaces.contains(surface); };

  if (kind == "store.get" || kind == "store.set" || kind == "store.keys" || kind == "store.delete") {
    a.storage = true;
  } else if (kind == "event.timer") {
    if (++f.timers > 4) return Refuse(kCodeEvent, n.id, "4 timers at most");
    int64_t every = n.cfg.Int("every_min");
    // Keeps the shortest period, with 0 standing for no timer so far: timers of 30, 10 and 20
    // minutes leave 10.
    if (a.timer_min == 0 || every < a.timer_min) a.timer_min = every;
  } else if (kind == "http.public") {
    a.is_public = true;
  } else if (kind == "settings.get") {
    std::string key = n.cfg.Str("key");
    f.settings.insert(key);
    // Each key read is listed under settings; one that the environment types as secret is listed
    // under secrets as well.
    if (auto it = env_.settings.find(key); it != env_.settings.end() && it->second == "secret") f.secrets.insert(key);
  } else if (kind == "http.request") {
    const auto* req = std::any_cast<HTTPRequest>(&n.extra);
    if (req == nullptr) return Ok();
    // A fixed host is recorded and ends the matter. With an empty host the address comes from a
    // setting, which the rest of this branch checks.
    if (!req->host.empty()) {
      f.hosts.insert(req->host);
      return Ok();
    }
    auto it = env_.settings.find(req->setting);
    if (it == env_.settings.end() || it->second != "text")
      return Refuse(kCodeSetting, n.id, "the addresses come from a text setting; the manifest has no text setting %q",
                    req->setting);
    // Several request cards may share the same setting; only a second, different one is refused.
    if (!a.configured_setting.empty() && a.configured_setting != req->setting)
      return Refuse(kCodeHost, n.id, "the addresses come from one setting only, here %s", a.configured_setting);
    a.configured_setting = req->setting;
    f.settings.insert(req->setting);
  } else if (kind == "return.screen") {
    std::string surface = n.cfg.Str("surface");
    // One screen card can be tied to several events, and each of them must show the surface whose
    // values it gives.
    for (const CNode* ev : n.events) {
      std::string shown = ev->cfg.Str("surface");
      if (shown != surface)
        return Refuse(kCodeFlow, n.id, "it gives the values of screen %s, but surface %s is shown", surface, shown);
    }
  } else if (kind == "ui.image_asset") {
    std::string name = n.cfg.Str("name");
    // The image name is checked only when the environment supplies an asset list; without one, any
    // name passes.
    if (env_.assets && std::ranges::find(*env_.assets, name) == env_.assets->end())
      return Refuse(kCodeConfig, n.id, "the module has no image %q", name);
  } else if (kind == "return.open_surface" || kind == "ui.action_open_surface") {
    std::string surface = n.cfg.Str("surface");
    if (!declared(surface)) return Refuse(kCodeSurface, n.id, "the manifest has no surface %q", surface);
  } else if (kind == "event.surface_render") {
    std::string surface = n.cfg.Str("surface");
    if (!declared(surface)) return Refuse(kCodeSurface, n.id, "the manifest has no surface %q", surface);
    // insert reports false in second when the surface is already there, so one call both records
    // it and detects a repeat.
    if (!f.surfaces.insert(surface).second)
      return Refuse(kCodeEvent, n.id, "surface %s is shown by two events", surface);
  } else if (kind == "event.surface_action") {
    std::string surface = n.cfg.Str("surface");
    // Repeats are judged on the pair: home.save and menu.save can coexist, while a second
    // home.save is refused.
    std::string key = surface + "." + n.cfg.Str("action");
    if (!declared(surface)) return Refuse(kCodeSurface, n.id, "the manifest has no surface %q", surface);
    if (!f.actions.insert(key).second) return Refuse(kCodeEvent, n.id, "action %s is handled by two events", key);
  } else if (kind == "event.check" || kind == "event.settings_changed" || IsRoleEvent(kind)) {
    if (!f.once.insert(kind).second) return Refuse(kCodeEvent, n.id, "%s once at most", kind);
    if (kind == "event.check") a.check = true;
    // event.check and event.settings_changed share the once rule, but a role is added only for
    // kinds that RoleByEvent knows. Several events of one role add it once.
    if (const RoleMethod* m = RoleByEvent(kind)) {
      if (std::ranges::find(a.roles, m->role) == a.roles.end()) a.roles.emplace_back(m->role);
    }
  }
  return Ok();
}

namespace {

using Labels = std::set<std::string>;

constexpr std::string_view kViewing = "viewing";
constexpr std::string_view kAccount = "account";
constexpr std::string_view kSecretPrefix = "secret:";

// Adds what is missing; true when something was.
bool AddAll(Labels& into, const Labels& from) {
  size_t before = into.size();
  into.insert(from.begin(), from.end());
  return into.size() != before;
}

// The events whose outputs carry sensitive data from the server.
bool IsEventSource(std::string_view kind) {
  static constexpr std::string_view kSources[] = {
      "event.search",        "event.transfer_add",   "event.transfer_status", "event.tv_recording",
      "event.debrid_connect", "event.debrid_unlock", "event.debrid_submit",   "event.debrid_torrent",
      "event.surface_render", "event.surface_action", "event.downloads_route", "event.subtitles_search",
      "event.subtitles_fetch"};
  return std::ranges::find(kSources, kind) != std::end(kSources);
}

// The first matching rule wins, so a secret output named link is labelled account and not viewing.
// Subtitle and recording events label all their other outputs viewing; the remaining events go by
// output name.
Labels EventOutputLabels(const CNode& n, const Pin& out) {
  static constexpr std::string_view kViewingOutputs[] = {"item", "position_ms", "params", "values", "query",
                                                         "magnet", "link",       "ref",    "source"};
  const std::string& kind = n.card->kind;
  if (out.type == kSecret) return {std::string(kAccount)};
  if (kind == "event.subtitles_search" || kind == "event.subtitles_fetch" || kind == "event.tv_recording")
    return {std::string(kViewing)};
  if (std::ranges::find(kViewingOutputs, out.name) != std::end(kViewingOutputs)) return {std::string(kViewing)};
  return {};
}

}  // namespace

// Each label set starts empty and only grows. The first loop spreads labels to a fixed point, and
// the second reads the result at the cards that send data out.
void Checker::Flows() {
  std::unordered_map<const CNode*, std::vector<Labels>> outs;
  std::map<std::string, Labels> vars;
  // One set serves the whole store, whatever the key or scope: once a secret is stored under any
  // key, every store.get carries its label.
  Labels store;
  // Labels per function, merged over all its call sites: entering holds what callers pass in,
  // leaving what its return cards give back. What one caller passes can thus show up in another
  // caller's results.
  std::unordered_map<const Unit*, Labels> entering, leaving;
  auto fed = [&](const CNode& n) {
    Labels in;
    for (const Input& i : n.ins) {
      if (i.from == nullptr) continue;
      auto it = outs.find(i.from);
      if (it != outs.end()) in.insert(it->second[static_cast<size_t>(i.from_out)].begin(),
                                      it->second[static_cast<size_t>(i.from_out)].end());
    }
    return in;
  };

  // Passes until nothing changes: labels only grow over a finite set, so this ends. Each
  // unit is walked in data order, so a chain settles in one pass whatever the order of its
  // cards in the document.
  std::vector<Unit*> units = UnitsInOrder();
  // Later passes carry labels against the walking order. Say main reads variable v and a function
  // sets it from a secret: pass 1 labels v, pass 2 labels main's read, and pass 3 changes nothing
  // and ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (Unit* u : units) {
      for (CNode* n : order_.at(u)) {
        std::vector<Labels>& mine = outs[n];
        mine.resize(n->outs.size());
        const std::string& kind = n->card->kind;
        if (IsEventSource(kind)) {
          for (size_t k = 0; k < n->outs.size(); k++) changed |= AddAll(mine[k], EventOutputLabels(*n, n->outs[k]));
          // Event sources get their labels from the table alone, so the input rules below are
          // skipped.
          continue;
        }
        Labels in = fed(*n);
        if (kind == "var.get" && n->var != nullptr) {
          AddAll(in, vars[n->var->name]);
          // A value kept per person counts as viewing data whatever was written to it; store.get
          // below does the same for its subject scope.
          if (n->var->scope == "subject") in.insert(std::string(kViewing));
        } else if (kind == "var.set" && n->var != nullptr) {
          changed |= AddAll(vars[n->var->name], in);
        } else if (kind == "store.get") {
          AddAll(in, store);
          if (n->cfg.Str("scope") == "subject") in.insert(std::string(kViewing));
        } else if (kind == "store.set") {
          changed |= AddAll(store, in);
        } else if (kind == "settings.get") {
          std::string key = n->cfg.Str("key");
          if (auto it = env_.settings.find(key); it != env_.settings.end() && it->second == "secret")
            in.insert(std::string(kSecretPrefix) + key);
        } else if (kind == "function.call" && n->callee != nullptr) {
          changed |= AddAll(entering[n->callee], in);
          AddAll(in, leaving[n->callee]);
        } else if (kind == "function.entry") {
          AddAll(in, entering[u]);
        } else if (kind == "function.return") {
          changed |= AddAll(leaving[u], in);
        }
        // Every output receives the labels of all inputs, with no regard to what the card
        // computes. A new card kind therefore passes labels on by default and cannot drop them
        // silently.
        for (Labels& o : mine) changed |= AddAll(o, in);
      }
    }
  }

  std::set<std::string> viewing, account;
  std::map<std::string, std::set<std::string>> secret_hosts;
  for (Unit* u : units) {
    for (const auto& n : u->nodes) {
      const std::string& kind = n->card->kind;
      std::string dest;
      // Both kinds share the destination name public, so the analysis does not tell them apart.
      if (kind == "http.public" || kind == "return.tv_recording") {
        dest = "public";
      } else if (kind == "http.request") {
        const auto* req = std::any_cast<HTTPRequest>(&n->extra);
        if (req == nullptr) continue;
        // An address taken from a setting has no known host, so the setting stands in for it: a
        // setting named server gives setting:server.
        dest = !req->host.empty() ? req->host : "setting:" + req->setting;
      } else {
        continue;
      }
      for (const std::string& label : fed(*n)) {
        if (label == kViewing) viewing.insert(dest);
        else if (label == kAccount) account.insert(dest);
        else if (label.starts_with(kSecretPrefix)) secret_hosts[label.substr(kSecretPrefix.size())].insert(dest);
      }
    }
  }
  Analysis& a = prog_.analysis;
  a.viewing = Sorted(viewing);
  a.account = Sorted(account);
  for (const auto& [key, dests] : secret_hosts) a.secret_hosts[key] = Sorted(dests);
}

}  // namespace detail
}  // namespace quillmere::blueprint
