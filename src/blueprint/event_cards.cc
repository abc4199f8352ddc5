// The event family: the cards where a run begins (a surface shown, an action, new settings,
// a timer, the module's check, and the role methods of the server) and the return cards
// that end a run with the answer that event waits for. Which return card answers which
// event, and the role of each role event, are the tables of blueprint/roles.h.
#include "base/format.h"
#include "blueprint/registry.h"
#include "blueprint/roles.h"

namespace quillmere::blueprint::detail {
namespace {

// Builds what the event cards of this document have in common. An event has no inputs set here:
// what the server or the surface brings leaves through `outputs`, and the run goes on from the
// single execution output "then". A card that needs settings gets its `config` from the caller
// afterwards, on the returned value.
Card EventCard(std::string kind, I18n label, std::vector<Pin> outputs, I18n help = {}) {
  Card c = NewCard(std::move(kind), "event", std::move(label), std::move(help));
  c.event = true;
  c.only = "main";
  c.outputs = std::move(outputs);
  c.exec_outs = {"then"};
  return c;
}

// A return card ends its branch: it has no execution outputs.
Card ReturnCard(std::string kind, I18n label, std::vector<Pin> inputs, I18n help = {}) {
  // The mirror of EventCard: the data goes in through `inputs`, and neither `outputs` nor `event`
  // is touched here. The category passed is "event" as well, so category alone does not tell a
  // card that starts a run from one that ends it.
  Card c = NewCard(std::move(kind), "event", std::move(label), std::move(help));
  c.only = "main";
  c.inputs = std::move(inputs);
  return c;
}

// A name chosen on the card itself, as opposed to a pin fed by another card. That is what lets
// return.screen read its surface while the graph is being checked, before there is a run to supply
// values.
ConfigField NameField(std::string name) {
  return ConfigField{.name = std::move(name), .kind = std::string(kFieldName), .required = true};
}

// What a surface request brings, shared by the two surface events.
const std::vector<Pin>& SurfaceRequestPins() {
  // Built once, at the first call, and handed out by reference. A caller that needs more pins has
  // to extend a copy, as the action event does; the const return type keeps the shared list the
  // same for both events.
  static const std::vector<Pin> pins{
      {"params", kRecord}, {"item", kItem}, {"position_ms", kNumber}, {"locale", kText}, {"audience", kText}};
  return pins;
}

// Registers the events that come from the module's own life and not from a role. Only the two
// surface events bring data; settings, timer and check pass an empty pin list, so their graphs
// have only "then" to start from.
void AddSurfaceEvents(Registry& r) {
  Card render = EventCard("event.surface_render", L("À l'affichage d'une surface", "When a surface is shown"),
                          SurfaceRequestPins(),
                          L("Se termine par « Rendre une page ».", "Ends with “Return a page”."));
  // Settings go in before Add, since the card is moved into that call and must not be used after
  // it. The same order holds for each card below that is kept in a local variable.
  render.config = {NameField("surface")};
  r.Add(std::move(render));

  // A deliberate copy, not a reference: "values" belongs to the action event alone. The action
  // card thus has six outputs, the five shared ones followed by "values".
  std::vector<Pin> action_pins = SurfaceRequestPins();
  action_pins.push_back({"values", kRecord});
  Card action = EventCard("event.surface_action", L("À une action de surface", "When a surface action runs"),
                          std::move(action_pins),
                          L("Se termine par un résultat d'action : message, relecture, page, œuvre ou formulaire.",
                            "Ends with an action result."));
  // Two names are needed because a surface can have several actions: the pair tells which of them
  // starts this graph, where the render event needs the surface alone.
  action.config = {NameField("surface"), NameField("action")};
  r.Add(std::move(action));

  r.Add(EventCard("event.settings_changed", L("Au changement des réglages", "When the settings change"), {}));

  Card timer = EventCard("event.timer", L("À intervalle régulier", "Every so often"), {},
                         L("Toutes les 15 minutes au moins.", "Every 15 minutes at least."));
  // The interval is in minutes: from 15, the floor the help text announces, to 10080, which is 7 ×
  // 24 × 60, one week. If the floor changes, both languages of the help above must change with it.
  // The designated initializers have to stay in the order in which ConfigField declares its
  // members.
  timer.config = {ConfigField{.name = "every_min", .kind = std::string(kFieldInt), .required = true, .min = 15,
                              .max = 10080}};
  r.Add(std::move(timer));

  // The one event here whose absence has a meaning: as the French help says, a module without it
  // counts as being in good state. A graph that has it answers with return.check.
  r.Add(EventCard("event.check", L("À la vérification du module", "When the module is checked"), {},
                  L("Se termine par « Rendre l'état ». Sans elle, le module est en bon état.",
                    "Ends with “Return the state”.")));
}

// Registers the answers to the surface events and to the check. Most have fixed pins;
// return.screen is the exception, as its inputs depend on which screen is named in its settings.
void AddSurfaceReturns(Registry& r) {
  r.Add(ReturnCard("return.page", L("Rendre une page", "Return a page"), {Opt("title", kText), {"blocks", kBlocks}}));

  // The input list is empty on purpose: the real inputs come from the `pins` callback below,
  // worked out for each placed card from the surface it names.
  Card screen = ReturnCard("return.screen", L("Donner les valeurs de l'écran", "Give the screen its values"), {},
                           L("Termine l'affichage d'un écran dessiné dans l'onglet Écrans : ses broches sont les "
                             "valeurs qu'il attend.",
                             "Ends the showing of a screen drawn in the Screens tab: its pins are the values it "
                             "expects."));
  screen.config = {NameField("surface")};
  // Works out the inputs of one placed card: read the surface name from its settings, find the
  // screen drawn under that name in the program, then make one input for each value of that
  // screen. The lambda captures nothing, so it can outlive this function; all it needs arrives
  // through `nc`.
  screen.pins = [](NodeCheck& nc) -> Result<Pins> {
    std::string surface = nc.cfg.Str("surface");
    const CScreen* drawn = nullptr;
    // A check can come without a program. `drawn` then stays null and the card fails with the same
    // message as for a name that no screen bears. Otherwise the pointer refers into the program's
    // own map, so it is used only within this call.
    if (nc.prog != nullptr) {
      auto it = nc.prog->screens.find(surface);
      if (it != nc.prog->screens.end()) drawn = &it->second;
    }
    // The failure names the surface in quotes, so that an empty or misspelt name shows up in the
    // message. Returning an empty pin list instead would hide the mistake and leave a card with
    // nothing to fill in.
    if (drawn == nullptr)
      return Fail(quillmere::Error::New(Sprintf("no screen %q is drawn: draw it in the Screens tab", surface)));
    Pins p;
    // Names, types and order follow the drawing: a screen with the values "heading" (text) and
    // "total" (number) gives a card with the inputs "heading" and "total", in that order. Renaming
    // a value in the drawing therefore renames the pin on the cards that return this screen.
    for (const Param2& v : drawn->values) p.inputs.push_back({v.name, v.type});
    return p;
  };
  r.Add(std::move(screen));

  r.Add(ReturnCard("return.toast", L("Rendre un message", "Return a message"), {{"text", kText}, Opt("tone", kText)}));
  r.Add(ReturnCard("return.refresh", L("Relire la surface", "Refresh the surface"), {}));
  // The target surface is a setting, while its parameters are an input: the page is fixed when the
  // graph is drawn, but what it is opened with can be computed in the run. "params" has the name
  // and type of the output of the same name on the surface events.
  Card open = ReturnCard("return.open_surface", L("Ouvrir une page du module", "Open a page of the module"),
                         {Opt("params", kRecord)});
  open.config = {NameField("surface")};
  r.Add(std::move(open));
  r.Add(ReturnCard("return.open_item", L("Ouvrir une œuvre", "Open a work"), {{"item", kItem}}));
  // A form is made of the same kBlocks type as the content of return.page; the card's kind is what
  // tells the two answers apart.
  r.Add(ReturnCard("return.form", L("Demander un formulaire", "Ask for a form"), {{"form", kBlocks}}));
  Card check = ReturnCard("return.check", L("Rendre l'état", "Return the state"), {Opt("message", kText)});
  // The state is a setting with three fixed values, not an input. A graph that may end in "ok" or
  // in "error" thus branches first and ends each branch with its own return.check; only the
  // message can be computed.
  check.config = {ConfigField{.name = "state", .kind = std::string(kFieldEnum), .required = true,
                              .enum_values = {"ok", "setup_needed", "error"}}};
  r.Add(std::move(check));
}

// The seven metadata events share the end of their French help.
I18n MetadataHelp(const std::string& text) {
  // The added sentence begins with a space because it follows the full stop that ends `text`, so
  // each caller must pass complete sentences. The 45 s limit is written here once, which is why
  // the metadata cards below do not mention it themselves.
  return L(text + " Les identifiants sont ceux de TMDB, que le catalogue garde. En 45 s au plus.", text);
}

// Registers the requests a module answers when it plays a role for the server. The outputs are the
// request's fields, and the help names the return card expected. The time limits are quoted in the
// help only: no field of the card holds them, so these strings must be kept in step with the
// limits really applied.
void AddRoleEvents(Registry& r) {
  r.Add(EventCard("event.search", L("À une recherche", "When a search is made"), {{"query", kText}},
                  L("La recherche de la page des téléchargements : le texte cherché. Se termine par « Rendre des "
                    "résultats ». En 45 s au plus.",
                    "The search of the downloads page: the text searched. Ends with “Return results”. 45 s at "
                    "most.")));
  // The start of a transfer's path: the magnet goes in, and the graph answers with a reference of
  // its own through return.transfer. That reference is what event.transfer_status brings back
  // later, so it must be enough by itself to find the transfer again.
  r.Add(EventCard("event.transfer_add", L("À un ajout au client", "When a torrent is added to the client"),
                  {{"magnet", kText}},
                  L("Le serveur confie un lien magnet au client. Se termine par « Rendre l'état du transfert » (avec "
                    "sa référence), ou par un refus. En 60 s au plus.",
                    "The server hands a magnet to the client. Ends with “Return the transfer's state” (with its "
                    "reference), or a refusal. 60 s at most.")));
  r.Add(EventCard("event.transfer_status", L("Au suivi d'un transfert", "When a transfer is followed"),
                  {{"ref", kText}},
                  L("Le serveur demande où en est le transfert de cette référence. Les fichiers sont donnés quand "
                    "tout est fini.",
                    "The server asks how the transfer of this reference stands. The files are given once all is "
                    "done.")));
  // The only debrid event that sees the login and password. The graph turns them into a token,
  // returned by return.debrid_account, and the three events that follow bring that token instead.
  // Password and token are kSecret, while the login is plain text.
  r.Add(EventCard("event.debrid_connect", L("À la connexion au débrideur", "When the debrid account is linked"),
                  {{"login", kText}, {"password", kSecret}},
                  L("L'administrateur relie son compte : identifiant et mot de passe. Se termine par « Rendre le "
                    "compte » avec le jeton que le serveur gardera, chiffré.",
                    "The administrator links an account. Ends with “Return the account” and the token the server "
                    "keeps, sealed.")));
  r.Add(EventCard("event.debrid_unlock", L("À un lien à débrider", "When a link is to be unlocked"),
                  {{"token", kSecret}, {"link", kText}},
                  L("Un lien d'hébergeur : se termine par « Rendre le lien direct », que le serveur télécharge "
                    "lui-même.",
                    "A host's link: ends with “Return the direct link”, which the server downloads itself.")));
  // Sending and following are two separate runs: this one gets the magnet, the next one gets only
  // the token and "ref". The reference put in return.debrid_torrent here is therefore the link
  // between them.
  r.Add(EventCard("event.debrid_submit",
                  L("À un torrent envoyé au débrideur", "When a torrent is sent to the debrid service"),
                  {{"token", kSecret}, {"magnet", kText}}));
  r.Add(EventCard("event.debrid_torrent", L("Au suivi d'un torrent débridé", "When a debrid torrent is followed"),
                  {{"token", kSecret}, {"ref", kText}}));
  // One event serves films and episodes, told apart by "kind", so the pins cover both: season,
  // episode and the parent ids sit beside the work's own ids. The ids are text, even those that
  // look like numbers; only year, season and episode are numbers.
  r.Add(EventCard("event.subtitles_search", L("À une recherche de sous-titres", "When subtitles are searched"),
                  {{"kind", kText},
                   {"title", kText},
                   {"year", kNumber},
                   {"imdb_id", kText},
                   {"tmdb_id", kText},
                   {"parent_imdb_id", kText},
                   {"parent_tmdb_id", kText},
                   {"season", kNumber},
                   {"episode", kNumber},
                   {"languages", ListOf(kText)},
                   {"moviehash", kText},
                   {"file_name", kText}},
                  L("Pour un film (kind « movie ») ou un épisode (« episode ») : ses identifiants, son titre, son "
                    "année, les langues voulues (codes à deux lettres), l'empreinte du fichier. Se termine par "
                    "« Rendre des sous-titres ». En 45 s au plus.",
                    "For a film or an episode: its ids, title, year, the languages wanted, the file's hash. Ends "
                    "with “Return subtitles”. 45 s at most.")));
  // Second step after the search: "id" is the one the graph itself put in a result of
  // return.subtitles. Whatever is needed to fetch the file has to be found from that id alone, as
  // no other field of the result comes back.
  r.Add(EventCard("event.subtitles_fetch", L("À un sous-titre demandé", "When a subtitle is asked for"),
                  {{"id", kText}},
                  L("L'identifiant d'un résultat de la recherche. Se termine par « Rendre le fichier de "
                    "sous-titres » : le serveur le vérifie et le garde.",
                    "The id of a search result. Ends with “Return the subtitle file”: the server checks it and "
                    "keeps it.")));

  // "kind" does not have the same values from one event to another: "movie" or "series" here,
  // "movie" or "episode" for subtitles, "url" or "magnet" for a download route, "release" or
  // "release-group" for a cover. A test copied from one graph to another must be adapted.
  r.Add(EventCard("event.metadata_search", L("À une recherche de fiche", "When a work is searched"),
                  {{"kind", kText}, {"title", kText}, {"year", kNumber}},
                  MetadataHelp("Un film (kind « movie ») ou une série (« series »), par son titre et son année. Se "
                               "termine par « Rendre des candidats ».")));
  r.Add(EventCard("event.metadata_details", L("Au détail d'une fiche", "When a work's details are asked"),
                  {{"kind", kText}, {"id", kText}},
                  MetadataHelp("La fiche complète : titres, résumé, âge, genres, identifiants, images, distribution, "
                               "saga. Se termine par « Rendre la fiche ».")));
  r.Add(EventCard("event.metadata_season", L("À une saison", "When a season is asked"),
                  {{"series_id", kText}, {"number", kNumber}},
                  MetadataHelp("Une saison d'une série : ses épisodes. Se termine par « Rendre la saison ».")));
  // Translates an id from another provider into the catalogue's own. Finding nothing is a normal
  // answer and not a refusal, which is why "id" on return.metadata_found is built with Opt.
  r.Add(EventCard("event.metadata_find",
                  L("À une fiche cherchée par un autre identifiant", "When a work is found by another id"),
                  {{"kind", kText}, {"provider", kText}, {"id", kText}},
                  MetadataHelp("Un identifiant IMDb ou TVDB (provider « imdb », « tvdb »), d'un NFO : l'identifiant "
                               "de la fiche, ou rien. Se termine par « Rendre l'identifiant trouvé ».")));
  r.Add(EventCard("event.metadata_images", L("Aux images d'une fiche", "When a work's images are listed"),
                  {{"kind", kText}, {"id", kText}},
                  MetadataHelp("Affiches, fonds et logos qu'elle pourrait montrer. Se termine par « Rendre des "
                               "images ».")));
  // One letter away from the event above, but with another task: event.metadata_images lists what
  // could be shown, while this one brings the path and size of a single image and expects its data
  // in return.metadata_image.
  r.Add(EventCard("event.metadata_image", L("À une image demandée", "When an image is asked"),
                  {{"path", kText}, {"size", kText}},
                  MetadataHelp("Une image, par son chemin et sa taille (w500, original…). Se termine par « Rendre "
                               "l'image » : le serveur vérifie que c'en est une, et la garde en cache.")));
  r.Add(EventCard("event.metadata_videos", L("Aux bandes-annonces d'une fiche", "When a work's trailers are asked"),
                  {{"kind", kText}, {"id", kText}},
                  MetadataHelp("Les bandes-annonces et teasers sur YouTube. Se termine par « Rendre des vidéos ».")));

  // The booleans tell the graph what is possible, so that it does not choose a route that cannot
  // work: "client" says whether there is a client, "debrid" whether an account is linked. For a
  // magnet with "client" false and "debrid" true, answering "client" would lead nowhere. A graph
  // that is silent for 10 s leaves the choice to the server, as the French help says.
  r.Add(EventCard("event.downloads_route",
                  L("Au choix d'une route de téléchargement", "When a download's route is chosen"),
                  {{"kind", kText},
                   {"source", kText},
                   {"debrid", kBool},
                   {"route_torrents", kBool},
                   {"route_hosters", kBool},
                   {"client", kBool},
                   {"hoster", kBool}},
                  L("Un lien (kind « url ») ou un magnet (« magnet ») ajouté sans route choisie, et ce qui est "
                    "possible : un débrideur relié, ce que l'administrateur lui confie, un client. « hoster » dit "
                    "que le débrideur compte la machine du lien parmi les hébergeurs qu'il débride. Se termine par "
                    "« Rendre la route » : direct, debrid ou client. Le serveur garde toutes ses vérifications, et "
                    "décide lui-même si le graphe ne répond pas en 10 s.",
                    "A link or a magnet added without a route, and what is possible. Ends with “Return the "
                    "route”.")));
  r.Add(EventCard("event.music_search", L("À une recherche d'album", "When an album is searched"),
                  {{"album", kText}, {"artist", kText}},
                  L("Un album et son artiste, d'une bibliothèque de musique. Se termine par « Rendre des "
                    "parutions ». En 45 s au plus.",
                    "An album and its artist. Ends with “Return releases”. 45 s at most.")));
  // "id" is read according to "kind": a release and a release group are different things with
  // different ids. They match the "id" and "group_id" fields that each record of
  // return.music_releases carries.
  r.Add(EventCard("event.music_cover", L("À une pochette demandée", "When a cover is asked"),
                  {{"kind", kText}, {"id", kText}},
                  L("Une parution (kind « release ») ou un groupe de parutions (« release-group »), par son "
                    "identifiant. Se termine par « Rendre la pochette » : le serveur vérifie que c'est une image.",
                    "A release or a release group, by its id. Ends with “Return the cover”.")));
  r.Add(EventCard("event.tv_channels", L("À la liste des chaînes", "When the channels are asked"), {},
                  L("Au démarrage du module puis régulièrement : les chaînes, leurs flux et l'adresse de leur guide "
                    "XMLTV. Se termine par « Rendre les chaînes ». En 60 s au plus.",
                    "At start and regularly: the channels, their streams and the address of their guide. Ends with "
                    "“Return the channels”.")));
  r.Add(EventCard("event.tv_recordings", L("À la liste des enregistrements", "When the recordings are asked"), {},
                  L("Quand quelqu'un ouvre les enregistrements de la TV en direct : ceux de la source. Se termine "
                    "par « Rendre les enregistrements ». En 60 s au plus. Va avec « À la liste des chaînes ».",
                    "When someone opens Live TV's recordings: the source's. Ends with “Return the recordings”. Goes "
                    "with “When the channels are asked”.")));
  // The id is the one given in return.tv_recordings. Listing and playing are apart, so the
  // address, and the header that may open it, are asked for only when a recording is played.
  r.Add(EventCard("event.tv_recording", L("À un enregistrement à lire", "When a recording is played"),
                  {{"id", kText}},
                  L("Un enregistrement, par l'identifiant que vous avez rendu. Se termine par « Rendre "
                    "l'enregistrement » : son adresse, que le serveur ouvre lui-même et relaie.",
                    "A recording, by the id you returned. Ends with “Return the recording”: its address, which the "
                    "server opens and relays.")));
}

// Registers the answers to the role events. Pins passed as a plain name and type are the core of
// an answer; those made with Opt carry the rest.
void AddRoleReturns(Registry& r) {
  // The type shared by the answers that are lists. It says nothing of the fields inside each
  // record: within this file those are named only in the help texts, so a new or renamed field has
  // to be written there, in both languages, for users to learn of it.
  const Type records = ListOf(kRecord);
  r.Add(ReturnCard("return.results", L("Rendre des résultats", "Return results"),
                   {{"results", records}, Opt("failed", ListOf(kText))},
                   L("Chaque résultat : title, size (octets), seeders, magnet, source. Seuls les liens magnet "
                     "valides sont gardés, 100 au plus. « failed » nomme les sources qui n'ont pas répondu.",
                     "Each result: title, size (bytes), seeders, magnet, source. Only valid magnets are kept, 100 at "
                     "most. “failed” names the sources that did not answer.")));
  // Serves both the adding and the following of a transfer, which need different pins: "ref" for
  // the first, progress for the second. That is why each pin here is made with Opt. The ratio is a
  // fraction and not a percentage: 350 MB out of 1000 MB is 0.35.
  r.Add(ReturnCard("return.transfer", L("Rendre l'état du transfert", "Return the transfer's state"),
                   {Opt("ref", kText), Opt("name", kText), Opt("size", kNumber), Opt("ratio", kNumber),
                    Opt("peers", kNumber), Opt("rate", kNumber), Opt("missing", kBool), Opt("done", kBool),
                    Opt("files", records)},
                   L("ratio de 0 à 1 ; « missing » : le client ne le connaît pas ; « done » : tout est sur le disque, "
                     "et « files » (path, size) dit quoi, relatif au dossier du client.",
                     "ratio from 0 to 1; “missing”: the client does not know it; “done”: all is on disk, and "
                     "“files” (path, size) says what.")));
  r.Add(ReturnCard("return.debrid_account", L("Rendre le compte", "Return the account"),
                   {{"token", kSecret}, Opt("name", kText), Opt("premium_until", kDate)}));
  r.Add(ReturnCard("return.debrid_link", L("Rendre le lien direct", "Return the direct link"), {{"link", kText}},
                   L("Une adresse http ou https : le serveur la télécharge lui-même, avec ses contrôles.",
                     "An http or https address: the server downloads it itself.")));
  // Close to return.transfer, but without "missing", "done" or "files": the direct link plays the
  // part of the end mark, as it is given once the torrent is ready. Until then name, size, ratio,
  // peers and rate describe the progress.
  r.Add(ReturnCard("return.debrid_torrent", L("Rendre le torrent débridé", "Return the debrid torrent"),
                   {Opt("ref", kText), Opt("name", kText), Opt("size", kNumber), Opt("ratio", kNumber),
                    Opt("peers", kNumber), Opt("rate", kNumber), Opt("link", kText)},
                   L("« link » : le lien direct, une fois le torrent prêt.",
                     "“link”: the direct link, once the torrent is ready.")));
  r.Add(ReturnCard("return.subtitles", L("Rendre des sous-titres", "Return subtitles"),
                   {{"results", records}, Opt("credit", kText), Opt("quota", kRecord)},
                   L("Chaque résultat : id, language, release, downloads, hearing_impaired, hash_match, "
                     "machine_made, fps. « quota » : remaining et reset_at (une date), ce qui reste aujourd'hui.",
                     "Each result: id, language, release, downloads, hearing_impaired, hash_match, machine_made, "
                     "fps. “quota”: remaining and reset_at.")));
  // "quota" is here as well as on return.subtitles, so what is left for the day can be reported
  // after a download as well as after a search.
  r.Add(ReturnCard("return.subtitle_file", L("Rendre le fichier de sous-titres", "Return the subtitle file"),
                   {Opt("name", kText), {"data", kText}, Opt("quota", kRecord)}));
  r.Add(ReturnCard("return.metadata_candidates", L("Rendre des candidats", "Return candidates"),
                   {{"candidates", records}},
                   L("Chaque candidat : id, title, original_title, english_title, year, popularity, overview, "
                     "poster_path.",
                     "Each candidate: id, title, original_title, english_title, year, popularity, overview, "
                     "poster_path.")));
  // Only "id" is passed without Opt, so a source that knows little can still answer. The ages
  // listed in the help (0, 10, 12, 16, 18) are not a constraint of the pin, which is a plain
  // number: a graph has to map its source's ratings to one of them.
  r.Add(ReturnCard("return.metadata_details", L("Rendre la fiche", "Return the details"),
                   {{"id", kText}, Opt("title", kText), Opt("original_title", kText), Opt("year", kNumber),
                    Opt("overview", kText), Opt("age_min", kNumber), Opt("genres", ListOf(kText)),
                    Opt("ids", kRecord), Opt("images", records), Opt("credits", records),
                    Opt("collection", kRecord)},
                   L("images : kind (poster, backdrop, logo), path, language, width, height. credits : id, name, "
                     "role (actor, director, writer, creator), character, photo_path. collection : id, name, "
                     "poster_path, backdrop_path. age_min : 0, 10, 12, 16 ou 18.",
                     "images, credits, collection and age_min as the catalogue reads them.")));
  r.Add(ReturnCard("return.metadata_season", L("Rendre la saison", "Return the season"),
                   {Opt("title", kText), Opt("overview", kText), Opt("poster", kRecord), Opt("episodes", records)},
                   L("episodes : number, title, overview, still (un enregistrement path).",
                     "episodes: number, title, overview, still.")));
  r.Add(ReturnCard("return.metadata_found", L("Rendre l'identifiant trouvé", "Return the id found"),
                   {Opt("id", kText)}));
  r.Add(ReturnCard("return.metadata_images", L("Rendre des images", "Return images"), {{"images", records}}));
  r.Add(ReturnCard("return.metadata_image", L("Rendre l'image", "Return the image"),
                   {{"data", kText}, Opt("content_type", kText)}));
  r.Add(ReturnCard("return.metadata_videos", L("Rendre des vidéos", "Return videos"), {{"videos", records}},
                   L("Chaque vidéo : key (YouTube), kind (trailer, teaser), name, language, official.",
                     "Each video: key, kind, name, language, official.")));
  // The route is a text input and not an enumerated setting like the state of return.check, since
  // the graph computes it from the request. The three words accepted thus appear only in the help,
  // and a graph must write them exactly.
  r.Add(ReturnCard("return.downloads_route", L("Rendre la route", "Return the route"),
                   {{"route", kText}, Opt("name", kText)},
                   L("route : direct, debrid ou client ; name : le nom du fichier, vide pour celui du lien.",
                     "route: direct, debrid or client; name: the file's name.")));
  r.Add(ReturnCard("return.music_releases", L("Rendre des parutions", "Return releases"), {{"releases", records}},
                   L("Chaque parution : id, group_id, title, artist, date (AAAA, AAAA-MM ou AAAA-MM-JJ), score (sur "
                     "100), tracks.",
                     "Each release: id, group_id, title, artist, date, score, tracks.")));
  r.Add(ReturnCard("return.music_cover", L("Rendre la pochette", "Return the cover"), {{"data", kText}}));
  r.Add(ReturnCard("return.tv_channels", L("Rendre les chaînes", "Return the channels"),
                   {{"channels", records}, Opt("guide_url", kText)},
                   L("Chaque chaîne : name, number, guide_id (l'identifiant XMLTV), logo, group, url (un flux http ou "
                     "https). guide_url : le guide XMLTV, que le serveur lit lui-même. Les flux sont vérifiés avant "
                     "d'être ouverts : sur Internet, ou sur votre réseau local si vous l'avez coché.",
                     "Each channel: name, number, guide_id, logo, group, url. guide_url: the XMLTV guide, which the "
                     "server reads itself.")));
  r.Add(ReturnCard("return.tv_recordings", L("Rendre les enregistrements", "Return the recordings"),
                   {{"recordings", records}},
                   L("Chaque enregistrement : id (le vôtre), title, subtitle, channel, start et end (dates), size (en "
                     "octets), state.",
                     "Each recording: id, title, subtitle, channel, start and end, size, state.")));
  // "header" and "value" go together: the name of an HTTP header, such as Authorization, and its
  // content. Only the content is kSecret, as the name reveals nothing. Redirects are not followed,
  // so "url" must be the final address of the file.
  r.Add(ReturnCard("return.tv_recording", L("Rendre l'enregistrement", "Return the recording"),
                   {{"url", kText}, Opt("header", kText), Opt("value", kSecret)},
                   L("url : l'adresse du fichier (http ou https), sur Internet ou sur votre réseau local si vous "
                     "l'avez coché ; header et value : un en-tête qui l'ouvre, value restant secrète. Le serveur "
                     "l'ouvre sans suivre de redirection et le relaie, avec la position demandée.",
                     "url: the file's address; header and value: a header that opens it, value staying secret. The "
                     "server opens it without following redirects and relays it.")));

  // The answer for a request that cannot be met, whatever its role. "retry_after" is in seconds: a
  // wait of two minutes is 120.
  Card refusal = ReturnCard("return.refusal", L("Refuser la demande", "Refuse the request"),
                            {{"message", kText}, Opt("kind", kText), Opt("retry_after", kNumber)},
                            L("Répond au serveur par un refus qu'il comprend : refusé, indisponible (réessayer plus "
                              "tard), identifiants refusés, session expirée, compte non premium ; pour des "
                              "sous-titres, quota du jour épuisé, trop de demandes, compte refusé, avec l'attente en "
                              "secondes.",
                              "Answers the server with a refusal it understands; for subtitles, the day's quota "
                              "spent, too many requests, account refused, with the wait in seconds."));
  // "kind" exists twice on this card, as a setting with a closed list and as a text input, so the
  // reason can be picked when drawing or computed in the run. Unlike the state of return.check,
  // the setting is not marked as required here.
  ConfigField kind{.name = "kind", .kind = std::string(kFieldEnum)};
  // The choices are taken from RefusalKinds() and not written out, so the card offers the very
  // list the roles define. emplace_back is needed: a string_view does not turn into a std::string
  // implicitly. The loop must end before the field is moved into the card.
  for (std::string_view k : RefusalKinds()) kind.enum_values.emplace_back(k);
  refusal.config = {std::move(kind)};
  r.Add(std::move(refusal));
}

}  // namespace

// The only function here that is visible outside the file. The four calls do not depend on one
// another, as none reads what another has registered; a new card only has to be added in one of
// them to be known to the registry.
void AddEvents(Registry& r) {
  AddSurfaceEvents(r);
  AddRoleEvents(r);
  AddSurfaceReturns(r);
  AddRoleReturns(r);
}

}  // namespace quillmere::blueprint::detail
