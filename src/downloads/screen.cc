/*
 * Builds the download queue screen as JSON and carries out its buttons. RenderFor sorts the
 * service's rows into running ones and recent history, then turns them into blocks whose buttons
 * carry an action name and, for a single row, its encoded id. ActionFor receives these back,
 * decodes the id and calls the service, answering with a toast. The two "ask" actions answer with
 * a form instead, and its submit button comes back to ActionFor as another action. Labels come
 * from two constant text tables chosen by the request's locale, and the screen keeps no rows
 * between calls.
 */
#include "downloads/screen.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/format.h"
#include "base/strings.h"
#include "catalog/nfo/nfo.h"
#include "library/library.h"

namespace quillmere::downloads {

namespace {

using json = nlohmann::ordered_json;

constexpr int64_t kHistorySeconds = 2'592'000;  // 30 days
// Applied after sorting, so the newest rows are the ones kept.
constexpr size_t kHistoryRows = 50;

// The screen's texts in one language.
struct Texts {
  // These are views on string literals, which live as long as the program. file_of and files are
  // Sprintf patterns: a translation must keep two %d in the first (current file, then count) and
  // one in the second.
  std::string_view title, yours, all_accounts, active, waiting, speed, mine, all_tab, history, history_sub,
      empty_active, empty_active_text, empty_history, library, account, size, pause_all, resume_all, pause, resume,
      cancel, retry, forget, confirm_cancel, confirm_forget, done, failed, unknown_error, toast_paused,
      toast_resumed, toast_cancelled, toast_forgotten, file_of, files, needs_choice, film, series, toast_filed,
      with_tmdb, tmdb_field, kind_field, film_choice, series_choice, submit, needs_album, name_album, artist,
      artist_help, album;
  // The site's address is inserted between these two, so the spaces around it belong to the texts.
  std::string_view tmdb_help_before, tmdb_help_after;
  std::string_view queued, caching, downloading, paused, importing, extracting;
  // Indexed by tm_mon, so January is at 0.
  std::array<std::string_view, 12> months;
  // Steps of 1024, starting at 1024 bytes: Size has no unit for plain bytes.
  std::array<std::string_view, 4> units;
  char decimal;
};

// Designated initializers must follow the order in which Texts declares its members. A member left
// out still compiles and shows as an empty text, so a new one has to be added to both tables by
// hand.
const Texts kFrench{
    .title = "Téléchargements",
    .yours = "Les vôtres",
    .all_accounts = "Tous les comptes",
    .active = "En cours",
    .waiting = "En attente",
    .speed = "Débit",
    .mine = "Les miens",
    .all_tab = "Tous les comptes",
    .history = "Historique",
    .history_sub = "30 derniers jours",
    .empty_active = "Aucun téléchargement en cours",
    .empty_active_text = "Ce qui est lancé depuis le site apparaît ici.",
    .empty_history = "Rien ces 30 derniers jours",
    .library = "Bibliothèque",
    .account = "Compte",
    .size = "Taille",
    .pause_all = "Tout mettre en pause",
    .resume_all = "Tout reprendre",
    .pause = "Pause",
    .resume = "Reprendre",
    .cancel = "Annuler",
    .retry = "Relancer",
    .forget = "Effacer de l'historique",
    .confirm_cancel = "Annuler ce téléchargement ? Ce qui est déjà téléchargé est effacé.",
    .confirm_forget = "Effacer cette ligne de l'historique ? Un fichier importé reste dans sa bibliothèque.",
    .done = "Terminé",
    .failed = "Échec",
    .unknown_error = "erreur inconnue",
    .toast_paused = "Mis en pause",
    .toast_resumed = "Repris",
    .toast_cancelled = "Annulé",
    .toast_forgotten = "Effacé de l'historique",
    .file_of = "fichier %d sur %d",
    .files = "%d fichiers",
    .needs_choice = "Film ou série ? À vous de dire",
    .film = "C'est un film",
    .series = "C'est une série",
    .toast_filed = "Rangé, le téléchargement reprend",
    .with_tmdb = "Avec l'ID TMDB",
    .tmdb_field = "ID TMDB (facultatif)",
    .kind_field = "C'est",
    .film_choice = "Un film",
    .series_choice = "Une série",
    .submit = "Ranger",
    .needs_album = "Quel album ? À vous de dire",
    .name_album = "Indiquer l'album",
    .artist = "Artiste",
    .artist_help = "Vide : « Artiste inconnu ».",
    .album = "Album",
    .tmdb_help_before = "Le numéro de la fiche, ou son lien ",
    .tmdb_help_after = ". Vide : Quillmere cherche seul.",
    .queued = "En attente",
    .caching = "Mise en cache chez le débrideur",
    .downloading = "Téléchargement",
    .paused = "En pause",
    .importing = "Import dans la bibliothèque",
    .extracting = "Extraction de l'archive",
    .months = {"janv.", "févr.", "mars", "avr.", "mai", "juin", "juil.", "août", "sept.", "oct.", "nov.", "déc."},
    .units = {"Ko", "Mo", "Go", "To"},
    .decimal = ',',
};

// Serves locales that begin with "en"; the patterns must take the same arguments as the French
// ones.
const Texts kEnglish{
    .title = "Downloads",
    .yours = "Yours",
    .all_accounts = "All accounts",
    .active = "Active",
    .waiting = "Waiting",
    .speed = "Speed",
    .mine = "Mine",
    .all_tab = "All accounts",
    .history = "History",
    .history_sub = "Last 30 days",
    .empty_active = "No download in progress",
    .empty_active_text = "What is started from the site shows here.",
    .empty_history = "Nothing in the last 30 days",
    .library = "Library",
    .account = "Account",
    .size = "Size",
    .pause_all = "Pause all",
    .resume_all = "Resume all",
    .pause = "Pause",
    .resume = "Resume",
    .cancel = "Cancel",
    .retry = "Retry",
    .forget = "Remove from history",
    .confirm_cancel = "Cancel this download? What was downloaded is erased.",
    .confirm_forget = "Remove this line from the history? An imported file stays in its library.",
    .done = "Done",
    .failed = "Failed",
    .unknown_error = "unknown error",
    .toast_paused = "Paused",
    .toast_resumed = "Resumed",
    .toast_cancelled = "Cancelled",
    .toast_forgotten = "Removed from the history",
    .file_of = "file %d of %d",
    .files = "%d files",
    .needs_choice = "Film or series? Your call",
    .film = "It's a film",
    .series = "It's a series",
    .toast_filed = "Filed, the download resumes",
    .with_tmdb = "With the TMDB id",
    .tmdb_field = "TMDB id (optional)",
    .kind_field = "It is",
    .film_choice = "A film",
    .series_choice = "A series",
    .submit = "File it",
    .needs_album = "Which album? Your call",
    .name_album = "Name the album",
    .artist = "Artist",
    .artist_help = "Empty: “Artiste inconnu”.",
    .album = "Album",
    .tmdb_help_before = "The page's number, or its ",
    .tmdb_help_after = " link. Empty: Quillmere searches on its own.",
    .queued = "Waiting",
    .caching = "Caching at the debrid service",
    .downloading = "Downloading",
    .paused = "Paused",
    .importing = "Importing into the library",
    .extracting = "Extracting the archive",
    .months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    .units = {"KB", "MB", "GB", "TB"},
    .decimal = '.',
};

// A prefix test, so "en", "EN" and "en-GB" match alike. An empty or other locale gets French.
bool IsEnglish(std::string_view locale) { return strings::ToLower(locale).starts_with("en"); }
const Texts& TextsOf(std::string_view locale) { return IsEnglish(locale) ? kEnglish : kFrench; }

std::string TMDBSite() { return "https://www." + std::string(catalog::nfo::kTMDBDomain); }

// An unlisted state gives an empty label, which Joined then skips without leaving a stray
// separator.
std::string_view StateLabel(const Texts& t, std::string_view state) {
  if (state == kQueued) return t.queued;
  if (state == kCaching) return t.caching;
  if (state == kDownloading) return t.downloading;
  if (state == kPaused) return t.paused;
  if (state == kImporting) return t.importing;
  if (state == kExtracting) return t.extracting;
  return "";
}

// Keeps three decimals: 2/3 becomes 0.667, which the progress label then shows as 67 %.
double Round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// An empty id leaves out "params", as the two account-wide buttons need. A confirm text also marks
// the action as destructive, so a caller cannot set one without the other.
json Button(std::string_view label, std::string_view icon, std::string_view action, const std::string& id = "",
            std::string_view confirm = "") {
  json a{{"type", "invoke"}, {"action", action}};
  if (!id.empty()) a["params"] = {{"id", id}};
  if (!confirm.empty()) {
    a["confirm"] = confirm;
    a["destructive"] = true;
  }
  return {{"label", label}, {"icon", icon}, {"action", a}};
}

json Toast(std::string_view text) { return {{"type", "toast"}, {"text", text}, {"tone", "ok"}}; }

// Empty parts are skipped, so {"Paused", "", "Music"} gives "Paused · Music" and callers can pass
// names they may not have.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// Absent keys, values that are not strings and a body that is not an object all read as "". A
// number sent for "tmdb" is therefore the same as a field left blank.
std::string StringValue(const nlohmann::json& values, std::string_view key) {
  if (!values.is_object()) return "";
  auto it = values.find(std::string(key));
  return it != values.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Negative sizes count as 0, which reads "0 KB". 1610612736 bytes are 1572864 KB, then 1536 MB,
// then 1.5, shown as "1.5 GB" in English and "1,5 Go" in French.
std::string Size(int64_t bytes, std::string_view locale) {
  const Texts& t = TextsOf(locale);
  double v = static_cast<double>(std::max<int64_t>(bytes, 0)) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so 2048 TB stays in TB instead of running past the array.
  while (v >= 1024.0 && unit + 1 < t.units.size()) {
    v /= 1024.0;
    ++unit;
  }
  // From 100 up the decimal is dropped: 150.4 reads "150", while 15.04 reads "15.0" and loses its
  // ".0" on the next line.
  std::string text = v >= 100 ? Sprintf("%.0f", v) : Sprintf("%.1f", v);
  // Has to come before the decimal mark is swapped, or ",0" would be missed in French.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  if (t.decimal != '.') std::replace(text.begin(), text.end(), '.', t.decimal);
  return text + " " + std::string(t.units[unit]);
}

// Rounds down to whole minutes: 59 gives "< 1 min", 3599 gives "59 min" and 3725 gives "1 h 02".
// The text is the same in both languages.
std::string Remaining(int64_t seconds) {
  if (seconds < 60) return "< 1 min";
  if (seconds < 3600) return Sprintf("%d min", seconds / 60);
  return Sprintf("%d h %02d", seconds / 3600, (seconds % 3600) / 60);
}

// No request is at hand here, so the label is given in both languages, in the same words as the
// title of each table.
std::vector<surfaces::Decl> QueueSurface::Surfaces() {
  return {surfaces::Decl{.module = std::string(kModuleID),
                         .name = "queue",
                         .placement = "nav",
                         .clients = {{"web", false}, {"tv", false}},
                         .audience = "downloads_allowed",
                         .refresh_s = 30,
                         .label = {{"fr", "Téléchargements"}, {"en", "Downloads"}},
                         .icon = "download"}};
}

// A call without a principal names no account whose rows could be shown; RenderFor and ActionFor
// take one and do the work.
Result<std::string> QueueSurface::Render(const Context&, const surfaces::Request&) {
  return Fail(surfaces::kErrNotFound);
}

Result<std::string> QueueSurface::Action(const Context&, const surfaces::Request&, std::string_view,
                                         const nlohmann::json&) {
  return Fail(surfaces::kErrNotFound);
}

Result<surfaces::AssetFile> QueueSurface::Asset(const Context&, std::string_view) {
  return Fail(surfaces::kErrNoSuchAsset);
}

// Reads the rows once, then works on pointers into them, so rows must stay untouched until the
// JSON is built. Library and account names that cannot be found are left out of the screen and do
// not fail it.
Result<std::string> QueueSurface::RenderFor(const Context& ctx, const identity::Principal& who,
                                            const surfaces::Request& req) {
  // 1-4.
  const Texts& t = TextsOf(req.locale);
  std::vector<Download> rows = TRY(s_->List(ctx, who));
  auto scope = req.params.find("scope");
  // The scope comes from the request, so it counts for an administrator alone; another caller who
  // sends "all" still gets their own rows.
  bool all = who.IsAdmin() && scope != req.params.end() && scope->second == "all";
  std::map<id::ID, std::string> names;
  // Without this callback the names stay empty and the rows show no account.
  if (all && accounts_) names = accounts_(ctx, who);

  // 5-6. The running rows and the history of 30 days.
  Time now = s_->Now();
  std::vector<const Download*> running, history;
  int64_t active = 0, waiting = 0, paused = 0, rate = 0;
  for (const Download& d : rows) {
    if (!all && d.owner != who.account_id) continue;
    if (d.state == kCompleted || d.state == kFailed) {
      // A finished row without a finish time is not shown at all. This also lets the sort and the
      // date below dereference finished_at without a test.
      if (d.finished_at && now - *d.finished_at <= seconds(kHistorySeconds)) history.push_back(&d);
    } else if (d.state == kPaused || d.state == kQueued) {
      running.push_back(&d);
      // Paused rows count as waiting too, and are counted apart for the choice of header buttons.
      ++waiting;
      if (d.state == kPaused) ++paused;
    } else {
      // Caching, downloading, importing and extracting land here, as would a state this function
      // does not know.
      running.push_back(&d);
      ++active;
      rate += d.rate_bps;
    }
  }
  // Oldest first, and rows created at the same moment keep the order the service gave.
  std::stable_sort(running.begin(), running.end(),
                   [](const Download* a, const Download* b) { return a->created_at < b->created_at; });
  // The reverse order: the latest to finish comes first.
  std::stable_sort(history.begin(), history.end(),
                   [](const Download* a, const Download* b) { return *a->finished_at > *b->finished_at; });
  if (history.size() > kHistoryRows) history.resize(kHistoryRows);

  // Library names, looked up once per library (misses remembered).
  std::map<id::ID, std::string> libraries;
  auto library_name = [&](const id::ID& lib) -> std::string {
    if (auto it = libraries.find(lib); it != libraries.end()) return it->second;
    std::string name;
    if (Result<library::Library> l = s_->options().libraries->Get(ctx, who, lib)) name = l->name;
    // A failed lookup is stored as an empty name, so a missing library is asked for once per
    // render and not once per row.
    libraries[lib] = name;
    return name;
  };
  auto owner_name = [&](const id::ID& owner) -> std::string {
    // In the caller's own view the account would be the same on each row, so it is left out.
    if (!all) return "";
    auto it = names.find(owner);
    return it == names.end() ? "" : it->second;
  };
  // Builds the labelled details of a row, shared by running and past ones. It can come back empty,
  // and the callers then leave "meta" out.
  auto meta = [&](const Download& d) {
    json m = json::array();
    if (std::string lib = library_name(d.library); !lib.empty())
      m.push_back({{"label", t.library}, {"value", lib}, {"icon", "folder"}});
    if (std::string owner = owner_name(d.owner); !owner.empty())
      m.push_back({{"label", t.account}, {"value", owner}, {"icon", "user"}});
    // A rate is shown just in the two states where it describes work under way, so a value left on
    // a paused or finished row does not appear.
    if ((d.state == kDownloading || d.state == kExtracting) && d.rate_bps > 0)
      m.push_back({{"label", t.speed}, {"value", Size(d.rate_bps, req.locale) + "/s"}});
    if (d.bytes_total) m.push_back({{"label", t.size}, {"value", Size(*d.bytes_total, req.locale)}});
    return m;
  };

  // 7. The blocks.
  json blocks = json::array();
  json header{{"type", "header"},
              {"title", t.title},
              {"subtitle", all ? t.all_accounts : t.yours},
              {"icon", "download"},
              {"accent", "teal"}};
  json header_actions = json::array();
  // This is the number of running rows that are not paused. With two downloading, one queued and
  // one paused, active is 2, waiting 2 and paused 1, which gives 3, so both buttons appear.
  if (active + waiting - paused > 0) header_actions.push_back(Button(t.pause_all, "pause", "pause_all"));
  if (paused > 0) header_actions.push_back(Button(t.resume_all, "play", "resume_all"));
  if (!header_actions.empty()) header["actions"] = header_actions;
  blocks.push_back(header);
  // The three figures follow the chosen scope. With no transfer running the speed is a dash, where
  // Size would have given "0 KB/s".
  blocks.push_back(
      {{"type", "stats"},
       {"items",
        {{{"id", "st_active"}, {"label", t.active}, {"value", std::to_string(active)}, {"tone", "progress"}, {"live", true}},
         {{"id", "st_waiting"}, {"label", t.waiting}, {"value", std::to_string(waiting)}, {"tone", "neutral"}, {"live", true}},
         {{"id", "st_rate"},
          {"label", t.speed},
          {"value", rate > 0 ? Size(rate, req.locale) + "/s" : "—"},
          {"tone", "neutral"},
          {"live", true}}}}});
  // The "param" named here is the one read as scope at the top, and the two values must match that
  // test.
  if (who.IsAdmin())
    blocks.push_back({{"type", "tabs"},
                      {"param", "scope"},
                      {"selected", all ? "all" : "mine"},
                      {"items",
                       {{{"value", "mine"}, {"label", t.mine}, {"icon", "user"}},
                        {{"value", "all"}, {"label", t.all_tab}, {"icon", "users"}}}}});

  json items = json::array();
  for (const Download* dp : running) {
    const Download& d = *dp;
    // ActionFor decodes with the same prefix; the two have to change together.
    std::string id = id::Encode(kDownloadPrefix, d.id);
    std::string status(StateLabel(t, d.state));
    // A row that waits for an answer says so in place of its state, whatever that state is.
    if (d.err_code == "needs_choice") status = t.needs_choice;
    if (d.err_code == "needs_album") status = t.needs_album;
    // import_done counts finished files, so the current one is the next: 0 of 3 reads "file 1 of
    // 3". The min keeps the last step at "file 3 of 3" when all three are done. With an unknown or
    // zero count the state label stands alone.
    if (d.state == kExtracting)
      if (std::optional<int64_t> count = s_->Extracting(d.id); count && *count > 0)
        status += " : " + Sprintf(std::string(t.file_of), std::min(*count, d.import_done + 1), *count);
    json item{{"id", id},
              {"title", d.name},
              {"detail", Joined({status, library_name(d.library), owner_name(d.owner)})},
              {"live", true}};
    if (json m = meta(d); !m.empty()) item["meta"] = m;
    item["tone"] = d.state == kPaused ? "warning" : d.state == kQueued ? "neutral" : "progress";
    // Bytes come first and the cached ratio serves when no total is known. With neither, the row
    // has no progress at all, which differs from a progress of 0.
    std::optional<double> share;
    if (d.bytes_total && *d.bytes_total > 0)
      share = static_cast<double>(d.bytes_done) / static_cast<double>(*d.bytes_total);
    else if (d.cached_ratio)
      share = *d.cached_ratio;
    if (share) {
      // The clamp covers a bytes_done that has run past the announced total.
      double p = Round3(std::clamp(*share, 0.0, 1.0));
      item["progress"] = p;
      std::string label = Sprintf("%d %%", static_cast<int64_t>(std::round(p * 100)));
      // rate_bps is used as bytes per second, and the test above zero also guards the division.
      // With 1000000000 bytes in total, 400000000 done and 5000000 a second, 120 seconds remain
      // and the label reads "40 % · 2 min".
      if (d.bytes_total && *d.bytes_total > 0 && d.rate_bps > 0 && (d.state == kDownloading || d.state == kExtracting)) {
        std::string left = Remaining(std::max<int64_t>(0, *d.bytes_total - d.bytes_done) / d.rate_bps);
        label += " · " + left;
        item["value"] = left;
      }
      item["progress_label"] = label;
    }
    json actions = json::array();
    // The pending question is tested before the state, so its buttons take the place of pause and
    // resume until it is answered.
    if (d.err_code == "needs_choice") {
      actions.push_back(Button(t.film, "film", "classify_movie", id));
      actions.push_back(Button(t.series, "tv", "classify_series", id));
      actions.push_back(Button(t.with_tmdb, "search", "classify_ask", id));
    } else if (d.err_code == "needs_album") {
      actions.push_back(Button(t.name_album, "music", "album_ask", id));
    } else if (d.state == kPaused) {
      // Queued, caching, downloading and extracting rows get the pause button instead; an
      // importing one gets neither.
      actions.push_back(Button(t.resume, "play", "resume", id));
    } else if (d.state == kQueued || d.state == kCaching || d.state == kDownloading || d.state == kExtracting) {
      actions.push_back(Button(t.pause, "pause", "pause", id));
    }
    // An import cannot be cancelled from here, so an importing row without a pending question has
    // no buttons and its "actions" key is left out.
    if (d.state != kImporting) actions.push_back(Button(t.cancel, "x", "cancel", id, t.confirm_cancel));
    if (!actions.empty()) item["actions"] = actions;
    items.push_back(item);
  }
  json running_blocks = json::array();
  // An empty section still gets a block, so the screen says that nothing is running instead of
  // showing a bare title.
  if (items.empty()) {
    running_blocks.push_back({{"type", "empty"}, {"title", t.empty_active}, {"text", t.empty_active_text}});
  } else {
    running_blocks.push_back({{"type", "list"}, {"items", items}});
  }
  blocks.push_back({{"type", "section"}, {"title", t.active}, {"blocks", running_blocks}});

  json past = json::array();
  for (const Download* dp : history) {
    const Download& d = *dp;
    std::string id = id::Encode(kDownloadPrefix, d.id);
    // time_t wants seconds and UnixMilli gives thousandths.
    time_t when = static_cast<time_t>(UnixMilli(*d.finished_at) / 1000);
    struct tm local {};
    // Converts to the server's time zone, not the viewer's. The _r form writes into our own
    // struct, so renders in parallel do not share a buffer.
    localtime_r(&when, &local);
    // Day 5 with tm_mon 2 gives "5 Mar" or "5 mars". The year is left out, as rows are at most 30
    // days old.
    std::string date = Sprintf("%d %s", static_cast<int64_t>(local.tm_mday), t.months[static_cast<size_t>(local.tm_mon)]);
    std::string line;
    json actions = json::array();
    if (d.state == kCompleted) {
      line = std::string(t.done) + " · " + date;
      // A single file goes unmentioned, since the title already stands for it.
      if (d.import_done >= 2) line += " · " + Sprintf(std::string(t.files), d.import_done);
      if (d.bytes_total) line += " · " + Size(*d.bytes_total, req.locale);
    } else {
      // An empty message is replaced, so the line does not end on a bare colon.
      line = std::string(t.failed) + " · " + date + " : " + (d.err_msg.empty() ? std::string(t.unknown_error) : d.err_msg);
      actions.push_back(Button(t.retry, "refresh-cw", "retry", id));
    }
    // Offered on completed and failed rows alike, whereas retry is for failed ones.
    actions.push_back(Button(t.forget, "trash-2", "forget", id, t.confirm_forget));
    json item{{"id", id}, {"title", d.name}, {"detail", Joined({line, library_name(d.library), owner_name(d.owner)})}};
    if (json m = meta(d); !m.empty()) item["meta"] = m;
    item["tone"] = d.state == kCompleted ? "ok" : "error";
    item["actions"] = actions;
    past.push_back(item);
  }
  json history_blocks = json::array();
  if (past.empty()) {
    history_blocks.push_back({{"type", "empty"}, {"title", t.empty_history}});
  } else {
    history_blocks.push_back({{"type", "list"}, {"items", past}});
  }
  blocks.push_back({{"type", "section"}, {"title", t.history}, {"subtitle", t.history_sub}, {"blocks", history_blocks}});
  // ordered_json writes keys in the order they were added, so the text follows the order of the
  // code above.
  return json{{"title", t.title}, {"blocks", blocks}}.dump();
}

// Account-wide actions come first because their buttons carry no id; the remaining ones need an id
// that decodes. A failure of the service is returned in place of the toast. Whether this caller
// may touch a given row is not tested here: who goes along with each service call.
Result<std::string> QueueSurface::ActionFor(const Context& ctx, const identity::Principal& who,
                                            const surfaces::Request& req, std::string_view action,
                                            const nlohmann::json& values) {
  const Texts& t = TextsOf(req.locale);
  // 2. The whole account: the caller's own downloads, whatever the tab shows.
  if (action == "pause_all") {
    TRY(s_->PauseAll(ctx, who, who.account_id));
    return Toast(t.toast_paused).dump();
  }
  if (action == "resume_all") {
    TRY(s_->ResumeAll(ctx, who, who.account_id));
    return Toast(t.toast_resumed).dump();
  }
  // 3-4.
  auto param = req.params.find("id");
  // A missing id and one that does not decode get the same answer.
  if (param == req.params.end()) return Fail(kErrNotFound);
  Result<id::ID> id = id::Decode(kDownloadPrefix, param->second);
  if (!id) return Fail(kErrNotFound);
  // The encoded form is kept next to the decoded one because the forms below send it back as it
  // came.
  const std::string& text = param->second;
  // Sent by the form of "album_ask": the id arrives in the request's parameters, the typed fields
  // in values.
  if (action == "album") {
    TRY(s_->ClassifyAlbum(ctx, who, *id, StringValue(values, "artist"), StringValue(values, "album")));
    return Toast(t.toast_filed).dump();
  }
  if (action == "pause") {
    TRY(s_->Pause(ctx, who, *id));
    return Toast(t.toast_paused).dump();
  }
  // One service call serves both: a failed download is retried in the same way as a paused one is
  // resumed.
  if (action == "retry" || action == "resume") {
    TRY(s_->Resume(ctx, who, *id));
    return Toast(t.toast_resumed).dump();
  }
  // Both delete the row, and the confirm text and the toast are what tell them apart on screen.
  if (action == "cancel" || action == "forget") {
    TRY(s_->Delete(ctx, who, *id));
    return Toast(action == "cancel" ? t.toast_cancelled : t.toast_forgotten).dump();
  }
  // Sent by the form of "classify_ask"; a blank TMDB field goes to the service as an empty string.
  if (action == "classify") {
    TRY(s_->Classify(ctx, who, *id, StringValue(values, "kind"), StringValue(values, "tmdb")));
    return Toast(t.toast_filed).dump();
  }
  // The one-click buttons: the kind comes from the action's name, and no TMDB id is given.
  if (action == "classify_movie" || action == "classify_series") {
    TRY(s_->Classify(ctx, who, *id, action == "classify_movie" ? "movie" : "series", ""));
    return Toast(t.toast_filed).dump();
  }
  // Wraps fields in a form whose submit button invokes submit_action with the row's id. That name
  // must be one handled above, or the answer would be lost as not found.
  auto form = [&](std::string_view form_id, json fields, std::string_view submit_action) {
    return json{{"type", "form"},
                {"form",
                 {{"type", "form"},
                  {"id", form_id},
                  {"fields", std::move(fields)},
                  {"submit",
                   {{"label", t.submit},
                    {"action", {{"type", "invoke"}, {"action", submit_action}, {"params", {{"id", text}}}}}}}}}}
        .dump();
  };
  if (action == "album_ask") {
    // Reads the row so that AlbumHint can fill in both fields beforehand; if it cannot be read, no
    // form is shown.
    Download d = TRY(s_->Mine(ctx, who, *id));
    auto [artist, album] = AlbumHint(d);
    return form("album",
                {{{"key", "artist"}, {"label", t.artist}, {"help", t.artist_help}, {"type", "text"}, {"value", artist},
                  {"max_length", 200}},
                 {{"key", "album"}, {"label", t.album}, {"type", "text"}, {"value", album}, {"required", true},
                  {"max_length", 200}}},
                "album");
  }
  // Needs nothing from the row, so the service is not called until the form is submitted. Film is
  // preselected, and its values "movie" and "series" are the same two that the one-click buttons
  // send.
  if (action == "classify_ask") {
    std::string help = std::string(t.tmdb_help_before) + TMDBSite() + std::string(t.tmdb_help_after);
    return form("classify",
                {{{"key", "kind"},
                  {"label", t.kind_field},
                  {"type", "choice"},
                  {"value", "movie"},
                  {"required", true},
                  {"choices", {{{"value", "movie"}, {"label", t.film_choice}}, {{"value", "series"}, {"label", t.series_choice}}}}},
                 {{"key", "tmdb"}, {"label", t.tmdb_field}, {"help", help}, {"type", "text"}, {"max_length", 120}}},
                "classify");
  }
  // Reached by an unknown action that came with a well-formed id.
  return Fail(surfaces::kErrNotFound);
}

}  // namespace quillmere::downloads
