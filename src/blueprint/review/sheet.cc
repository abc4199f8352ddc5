// The review sheet in French Markdown: the verdict, the findings by level and, for a
// described module, what it does, contacts, asks, shows, keeps, its logic and its trials.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/review/review.h"

namespace quillmere::blueprint::review {

namespace {

// A value on one line: line breaks and other control characters become spaces, so that
// nothing a module wrote can start a line of the sheet (a forged verdict, a heading).
std::string One(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on UTF-8 bytes and turns a whole control sequence into one space: C2 85 and E2 80 A8
  // each give a single space, while a carriage return and line feed give two. Other characters are
  // copied byte by byte, so é (C3 A9) is unchanged. The length tests come first so that a sequence
  // cut at the end is never read past.
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += ' ';  // C1 controls, NEL among them
      // Skips the second byte of the pair; left in, it would be copied alone and make invalid
      // UTF-8.
      i++;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += ' ';  // the line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Cleans each item before joining, so that a list written by the module stays on its line.
std::string Join(const std::vector<std::string>& items) {
  std::vector<std::string> clean;
  for (const std::string& i : items) clean.push_back(One(i));
  return strings::Join(clean, ", ");
}

// An indented line of an outline: its leading spaces, "- ", then the rest.
std::string Step(std::string_view step) {
  size_t n = step.find_first_not_of(' ');
  // A step that is empty or all spaces has no first character: its whole length counts as indent
  // and the rest is empty.
  if (n == std::string_view::npos) n = step.size();
  // The indent is kept in front of the dash because it nests the item in Markdown: two spaces and
  // "call" become two spaces, a dash and "call". One would not remove the spaces, but the dash has
  // to go between them and the text.
  return std::string(n, ' ') + "- " + One(step.substr(n));
}

}  // namespace

std::string Markdown(const Report& r) {
  std::string md;
  // Each call ends its line, and a call without argument writes the blank line that separates
  // Markdown blocks. Text from the module must go through One, Join or Step first, as line itself
  // cleans nothing.
  auto line = [&md](std::string_view s = "") {
    md += s;
    md += '\n';
  };
  // A package refused before its name was read shows its id, which may be empty too.
  line("# Relecture : " + One(r.name.empty() ? r.module : r.name));
  line();
  line("`" + One(r.module) + "` version " + One(r.version));
  line();
  // Takes the verdict from the report and does not work it out again from the findings.
  line(r.passed ? "**Vérification automatique : passée.** La décision reste au relecteur."
                : "**Vérification automatique : refusée.** Le module ne peut pas être publié en l'état.");
  line();
  // Gives both the order of the sections and their headings. A level without findings gets no
  // section, and a finding whose level is not in this table would not be printed.
  const std::pair<std::string_view, std::string_view> levels[] = {
      {"block", "Refus"}, {"warn", "À regarder"}, {"info", "Pour information"}};
  for (const auto& [level, heading] : levels) {
    if (std::ranges::none_of(r.findings, [&](const Finding& f) { return f.level == level; })) continue;
    line("## " + std::string(heading));
    line();
    for (const Finding& f : r.findings) {
      if (f.level != level) continue;
      std::string place;
      // The function is shown only along with a card; a finding without a node gets no place at
      // all.
      if (!f.node.empty()) {
        place = " (carte `" + One(f.node) + "`";
        if (!f.function.empty()) place += ", fonction `" + One(f.function) + "`";
        place += ")";
      }
      line("- `" + One(f.rule) + "`" + place + " : " + One(f.message));
    }
    line();
  }
  // Without a sheet the text ends after the findings: there is nothing to describe.
  if (!r.sheet) return md;
  const Sheet& s = *r.sheet;

  line("## Ce que fait le module");
  line();
  line(One(strings::TrimSpace(s.description)));
  line();
  line(Sprintf("Catégorie : %s. %d cartes, %d fonctions.", One(s.category), s.cards, s.functions));
  line();

  line("## Ce qu'il contacte, et pourquoi");
  line();
  if (s.contacts.empty()) line("Rien : il n'appelle aucun réseau.");
  for (const Contact& c : s.contacts) {
    // Tested first because host then holds a setting's key and not a host name, so it must not be
    // printed as an address.
    if (c.configured) {
      line("- **l'adresse que l'administrateur saisit** dans le réglage `" + One(c.host) +
           "`, sur son réseau local s'il le coche : " + One(c.why));
    } else if (c.resolves && !*c.resolves) {
      // resolves must hold a value and that value must be false; an empty optional means that
      // nobody looked.
      line("- **" + One(c.host) + "** (ne répond pas au DNS) : " + One(c.why));
    } else {
      // Covers both a host that resolved and one that was not checked; the sheet does not tell
      // them apart.
      line("- **" + One(c.host) + "** : " + One(c.why));
    }
    if (!c.receives.empty()) {
      std::vector<std::string> items;
      for (const std::string& e : c.receives) {
        // Account data has no words of its own here: it reads as what people watch.
        items.push_back(e.starts_with("secret:") ? "le secret `" + One(e.substr(7)) + "`" : "ce que chacun regarde");
      }
      // The items already went through One and carry their own words, so the plain strings::Join
      // is used and not the local Join.
      line("  - y envoie : " + strings::Join(items, ", "));
    }
  }
  line();
  if (!s.secrets.empty()) {
    line("Secrets lus : " + Join(s.secrets) +
         ". Ils ne peuvent aller que dans un en-tête ou le corps d'une requête, vers les hôtes ci-dessus.");
    line();
  }

  line("## Ce qu'il demande à l'administrateur");
  line();
  if (s.settings.empty()) line("Aucun réglage.");
  for (const SettingLine& st : s.settings) {
    line("- `" + One(st.key) + "` « " + One(st.label) + " » (" + One(st.type) + (st.required ? ", obligatoire" : "") +
         ")");
  }
  line();

  line("## Ce qu'il montre");
  line();
  for (const SurfaceLine& sf : s.surfaces) {
    std::vector<std::string> on;
    for (const auto& [client, shown] : sf.clients) {
      // Only the clients that are on are listed; those set to false are left out.
      if (shown) on.push_back(client);
    }
    std::ranges::sort(on);
    line("- `" + One(sf.name) + "` « " + One(sf.label) + " » : " + One(sf.placement) + ", public " + One(sf.audience) +
         ", affichée par défaut sur " + Join(on));
    if (!sf.actions.empty()) line("  - actions : " + Join(sf.actions));
  }
  line();
  if (!s.images.empty()) {
    line("Images :");
    for (const ImageLine& i : s.images) line(Sprintf("- `%s` (%s, %d octets)", One(i.name), One(i.type), i.size));
    line();
  }
  if (!s.screens.empty()) {
    line("## Ses écrans");
    line();
    for (const ScreenOutline& sc : s.screens) {
      line("### `" + One(sc.surface) + "`");
      line();
      if (!sc.values.empty()) {
        line("Valeurs données par la logique : " + Join(sc.values) + ".");
        line();
      }
      for (const std::string& l : sc.lines) {
        // Screen lines keep their own indent and get no dash added, unlike the steps of the logic.
        // Only the text after the indent is cleaned, and a line of spaces alone is kept as it is.
        size_t n = l.find_first_not_of(' ');
        if (n == std::string::npos) n = l.size();
        line(l.substr(0, n) + One(std::string_view(l).substr(n)));
      }
      line();
    }
  }

  line("## Ce qu'il garde");
  line();
  line(s.storage ? "Des valeurs, par personne (sous un pseudonyme) ou pour tous, dans son dossier de données, 1 Mio par "
                   "personne et 4 Mio pour le module au plus."
                 : "Rien.");
  // 0 stands for no timer, and nothing is then said about running alone.
  if (s.timer_min > 0) {
    line();
    line(Sprintf("Il s'exécute seul toutes les %d minutes au moins.", s.timer_min));
  }
  line();

  line("## Sa logique, événement par événement");
  line();
  for (const EventOutline& o : s.outline) {
    line("### " + One(o.kind) + " (`" + One(o.event) + "`)");
    line();
    if (o.steps.empty()) line("Rien n'est relié.");
    // Step adds the dash and keeps the indent, so a nested step stays under the one it follows.
    for (const std::string& st : o.steps) line(Step(st));
    line();
  }

  line("## Essai guidé");
  line();
  line("Sans réseau, avec les valeurs par défaut des réglages :");
  line();
  for (const TrialLine& t : s.trials) {
    // The order of the tests matters: TrialOf fills error for an offline surface as well, so
    // offline must be looked at before the line is called a failure.
    if (t.shown) {
      line(Sprintf("- `%s` s'affiche (%d étapes).", One(t.surface), t.steps));
    } else if (t.offline) {
      line("- `" + One(t.surface) + "` a besoin du réseau ou de ses réglages : à essayer sur un serveur, réglages remplis.");
    } else {
      line("- `" + One(t.surface) + "` échoue : " + One(t.error));
    }
  }
  line();
  line("À faire par le relecteur : installer le fichier sur un serveur d'essai, remplir les réglages, ouvrir chaque "
       "écran sur le site et la TV, essayer chaque action, et vérifier que les textes et les images respectent les "
       "règles de contenu.");
  return md;
}

}  // namespace quillmere::blueprint::review
