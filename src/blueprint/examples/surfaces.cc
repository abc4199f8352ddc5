// Démonstration décrite: every kind of screen block on six surfaces, with a counter, notes
// and a mark per work kept for each person under the person's pseudonym for the module.
// It calls no outside service and reads no setting. Also the encoding of the prop values of
// screens written in code.
#include "blueprint/examples/examples.h"
#include "blueprint/examples/widgets.h"

namespace quillmere::blueprint::examples {

// Gives a value as compact JSON text. A value that nlohmann::json cannot write or read back, such
// as text that is not valid UTF-8, gives an empty string instead of an exception.
std::string Raw(const build::Any& v) {
  // Keys in sorted order, as the graph builder writes every value.
  try {
    // The round trip does the sorting: nlohmann::json holds an object's members ordered by key, so
    // {"b":1,"a":2} comes out as {"a":2,"b":1}.
    return nlohmann::json::parse(v.dump()).dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

// Encodes each prop on its own with Raw, so one value that cannot be encoded leaves the others
// intact.
RawMap Props(const build::Values& values) {
  RawMap out;
  for (const auto& [name, v] : values) out[name] = Raw(v);
  return out;
}

namespace {

using build::Any;
using build::B;

// These three helpers each make an object with a single key. The caller may add further keys to
// the result, as PageScreen does for its erasing actions.
Any Asset(std::string_view name) { return Any{{"asset", name}}; }
Any Invoke(std::string_view action) { return Any{{"invoke", action}}; }
Any Open(std::string_view surface) { return Any{{"open_surface", surface}}; }

// --- The screens. ---

Screen PageScreen() {
  // The names declared in values are the ones ret_page fills in PageFlow; renaming one means
  // changing the declaration, its Bind and that card together.
  Screen s;
  s.values = {{"compteur", "text"}, {"nb_notes", "text"}, {"public", "text"}, {"progres", "number"},
              {"notes", "list<record>"}};
  s.title = Raw(B::T("Démonstration", "Demo"));
  // The action starts as a plain invoke and gains its other keys afterwards. The name erase is
  // what the on_erase event in Actions listens for.
  Any erase = Invoke("erase");
  erase["destructive"] = true;
  erase["confirm"] = B::T("Effacer le compteur et les notes ?", "Erase the counter and the notes?");
  // One action object serves every row: its params are bound to the row's own note.params, the
  // small record PageFlow makes with the note's id, and on_delete reads that id to know which note
  // to take out.
  Any delete_note = Invoke("delete_note");
  delete_note["params"] = Bind("note.params");
  delete_note["destructive"] = true;
  delete_note["confirm"] = B::T("Effacer cette note ?", "Erase this note?");
  s.blocks = {
      W("stats_1", "stats", {},
        {W("stat_1", "stat", {{"label", B::T("Compteur", "Counter")}, {"value", Bind("compteur")}, {"tone", "neutral"}}),
         W("stat_2", "stat", {{"label", B::T("Notes", "Notes")}, {"value", Bind("nb_notes")}, {"tone", "ok"}}),
         W("stat_3", "stat", {{"label", B::T("Public", "Audience")}, {"value", Bind("public")}, {"tone", "progress"}})}),
      W("text_1", "text",
        {{"text", B::T("Ce module de démonstration montre chaque bloc. Ce qu'il garde est à vous seul, sous un pseudonyme.",
                       "This demo module shows every block. What it keeps is yours alone, under a pseudonym.")}}),
      W("actions_1", "actions", {},
        {W("button_1", "button",
           {{"label", B::T("Compter", "Count")}, {"action", Invoke("count")}, {"icon", "plus"}, {"style", "primary"}}),
         W("button_2", "button",
           {{"label", B::T("Écrire une note", "Write a note")}, {"action", Open("notes")}, {"icon", "book-open"}}),
         W("button_3", "button",
           {{"label", B::T("Tout effacer", "Erase everything")}, {"icon", "trash-2"}, {"action", erase}})}),
      W("notice_1", "notice",
        {{"text", B::T("Une démonstration : rien ici ne touche à vos bibliothèques.",
                       "A demo: nothing here touches your libraries.")},
         {"tone", "warning"}}),
      W("section_1", "section",
        {{"title", B::T("Notes", "Notes")}, {"subtitle", B::T("Les plus récentes d'abord", "Newest first")}},
        {Shown(W("empty_1", "empty",
                 {{"title", B::T("Aucune note", "No notes")},
                  {"text", B::T("Écrivez-en une pour la voir ici.", "Write one to see it here.")}}),
               "notes", true),
         Shown(W("list_1", "list", {},
                 {Repeated(W("row_1", "row",
                             {{"id", Bind("note.id")},
                              {"title", Bind("note.text")},
                              {"detail", Bind("note.detail")},
                              {"value", Bind("note.stars")},
                              {"progress", Bind("note.progress")},
                              {"tone", Bind("note.tone")},
                              {"image", Asset("note.png")},
                              {"action", delete_note}}),
                           "notes", "note")}),
               "notes")}),
      W("section_2", "section", {{"title", B::T("Cartes", "Cards")}},
        {W("cards_1", "cards", {{"shape", "square"}},
           {W("card_1", "card",
              {{"id", "a"},
               {"title", B::T("Compteur", "Counter")},
               {"subtitle", Bind("compteur")},
               {"badge", "1"},
               {"image", Asset("logo.png")},
               {"progress", Bind("progres")},
               {"tone", "progress"},
               {"action", Invoke("count")}}),
            W("card_2", "card",
              {{"id", "b"}, {"title", B::T("Notes", "Notes")}, {"image", Asset("note.png")}, {"action", Open("notes")}})})}),
  };
  return s;
}

// The first form for a note. Its field keys are the names under which on_add reads the submitted
// values, and NoteForm builds the same form again with cards, so a change to a key, a limit or a
// default belongs in both. The ceiling of 5 stars also matters to PageFlow, which divides by 5 for
// the progress.
Screen NotesScreen() {
  Screen s;
  s.title = Raw(B::T("Nouvelle note", "New note"));
  s.blocks = {W(
      "form_1", "form",
      {{"id", "note"}, {"submit_label", B::T("Garder", "Keep")}, {"submit_action", Invoke("add_note")}},
      {W("field_1", "field",
         {{"key", "text"}, {"type", "text"}, {"label", B::T("Note", "Note")}, {"required", true}, {"max_length", 120}}),
       W("field_2", "field", {{"key", "mood"}, {"type", "choice"}, {"label", B::T("Humeur", "Mood")}, {"value", "calm"}},
         {W("choice_1", "choice", {{"value", "calm"}, {"label", B::T("Calme", "Calm")}}),
          W("choice_2", "choice", {{"value", "happy"}, {"label", B::T("Joyeuse", "Happy")}})}),
       W("field_3", "field",
         {{"key", "stars"}, {"type", "int"}, {"label", B::T("Étoiles", "Stars")}, {"value", 3}, {"min", 0}, {"max", 5}}),
       W("field_4", "field",
         {{"key", "pinned"}, {"type", "bool"}, {"label", B::T("Épinglée", "Pinned")}, {"value", false}})})};
  return s;
}

// Unlike the page, this screen receives the notes as they were stored, so it binds their own
// fields, such as at, and not the detail, tone or params that PageFlow adds to its rows.
Screen RowScreen() {
  Screen s;
  s.values = {{"notes", "list<record>"}};
  s.blocks = {
      Shown(W("cards_1", "cards", {{"shape", "wide"}},
              {Repeated(W("card_1", "card",
                          {{"id", Bind("note.id")},
                           {"title", Bind("note.text")},
                           {"subtitle", Bind("note.at")},
                           {"image", Asset("note.png")},
                           {"action", Open("page")}}),
                        "notes", "note")}),
            "notes"),
      Shown(W("empty_1", "empty", {{"title", B::T("Pas encore de note", "No note yet")}}), "notes", true),
  };
  return s;
}

// The value marque arrives as a whole sentence, already in the person's language, from mark_text
// in OtherRenders. The button's action comes back with the surface title, which on_mark_title
// handles.
Screen TitleScreen() {
  Screen s;
  s.values = {{"marque", "text"}};
  s.blocks = {W("section_1", "section", {{"title", B::T("Votre marque", "Your mark")}},
                {W("text_1", "text", {{"text", Bind("marque")}}),
                 W("actions_1", "actions", {},
                   {W("button_1", "button",
                      {{"label", B::T("Changer", "Change")}, {"action", Invoke("mark")}, {"icon", "star"}})})})};
  return s;
}

// Declares no values, so its render has nothing to supply. The same action name as in TitleScreen
// is told apart by the surface: here on_mark_button answers.
Screen ButtonScreen() {
  Screen s;
  s.blocks = {W("actions_1", "actions", {},
                {W("button_1", "button",
                   {{"label", B::T("Marquer", "Mark")},
                    {"action", Invoke("mark")},
                    {"icon", "star"},
                    {"style", "secondary"}})})};
  return s;
}

// The position is declared as text, so the render formats the milliseconds before handing them
// over.
Screen PlayerScreen() {
  Screen s;
  s.values = {{"position", "text"}};
  s.blocks = {W("list_1", "list", {},
                {W("row_1", "row",
                   {{"id", "pos"}, {"title", B::T("Position", "Position")}, {"value", Bind("position")}, {"tone", "neutral"}})})};
  return s;
}

// --- The functions. ---

// note_form: the form of the screen notes, built with interface cards, to ask again.
void NoteForm(B& b) {
  b.N("entry", "function.entry");
  // Same keys, types and limits as the fields of NotesScreen, since both forms are submitted to
  // add_note. The function takes no input, so the form asked again starts from its defaults, a
  // calm mood and 3 stars, not from what was typed.
  b.N("f_text", "ui.field", {{"key", "text"}, {"max_length", 120}, {"required", true}, {"type", "text"}},
      {{"label", B::T("Note", "Note")}});
  b.N("calm", "ui.choice", {}, {{"label", B::T("Calme", "Calm")}, {"value", "calm"}});
  b.N("happy", "ui.choice", {}, {{"label", B::T("Joyeuse", "Happy")}, {"value", "happy"}});
  // The count goes with the numbered inputs: a third mood needs count 3 and an item_3, as well as
  // a third choice in NotesScreen. The list fields below follows the same rule.
  b.N("moods", "list.make", {{"count", 2}}, {{"item_1", "←calm.choice"}, {"item_2", "←happy.choice"}});
  b.N("f_mood", "ui.field", {{"key", "mood"}, {"type", "choice"}},
      {{"choices", "←moods.list"}, {"label", B::T("Humeur", "Mood")}, {"value", "calm"}});
  b.N("f_stars", "ui.field", {{"key", "stars"}, {"max", 5}, {"min", 0}, {"type", "int"}},
      {{"label", B::T("Étoiles", "Stars")}, {"value", 3}});
  b.N("f_pinned", "ui.field", {{"key", "pinned"}, {"type", "bool"}}, {{"label", B::T("Épinglée", "Pinned")}, {"value", false}});
  b.N("fields", "list.make", {{"count", 4}},
      {{"item_1", "←f_text.field"}, {"item_2", "←f_mood.field"}, {"item_3", "←f_stars.field"}, {"item_4", "←f_pinned.field"}});
  b.N("submit", "ui.action_invoke", {{"action", "add_note"}});
  b.N("form", "ui.form", {{"id", "note"}},
      {{"fields", "←fields.list"}, {"submit_action", "←submit.action"}, {"submit_label", B::T("Garder", "Keep")}});
  b.N("ret", "function.return", {}, {{"form", "←form.blocks"}});
  // Only entry and ret are chained. The interface cards are reached through the inputs, from ret
  // back to form, then to fields and to each field.
  b.Then({"entry", "ret"});
}

// toggle_mark: a work without the person's mark gets one; one with a mark loses it.
void ToggleMark(B& b) {
  b.N("entry", "function.entry");
  // One key per work: an item written as x1 gives mark:x1. The title render builds its key from
  // the same template and erasing looks for the prefix mark:, so the three must change together.
  b.N("key", "text.format", {{"template", "mark:{item}"}}, {{"item", "←entry.item"}});
  b.N("mark", "store.get", {{"scope", "subject"}, {"type", "text"}}, {{"key", "←key.text"}});
  // Presence is judged by the stored text: an absent mark reads as empty and takes the true
  // branch.
  b.N("none", "value.is_empty", {}, {{"value", "←mark.value"}});
  b.N("if", "flow.if", {}, {{"condition", "←none.result"}});
  // The star is both the flag that the mark exists and the text that the title screen shows.
  b.N("put", "store.set", {{"scope", "subject"}}, {{"key", "←key.text"}, {"value", "★"}});
  b.N("take", "store.delete", {{"scope", "subject"}}, {{"key", "←key.text"}});
  // Each branch ends on its store card with no function.return, as the function is declared
  // without outputs.
  b.Then({"entry", "if.true", "put"});
  b.Then({"if.false", "take"});
}

// --- The flows of the main unit. ---

// page: the person's counter and notes, newest first, each note a row.
void PageFlow(B& b) {
  b.Screen("page", PageScreen());
  b.N("ev_page", "event.surface_render", {{"surface", "page"}});
  // Notes are appended as they are written, so the stored list runs from oldest to newest; newest,
  // made in Surfaces, is that list reversed and gives the order of the rows.
  b.N("each_note", "flow.for_each", {}, {{"list", "←newest.list"}});
  // The prefix makes n_id, n_text, n_mood and n_at. All flows share one set of card ids, and the
  // bare at is taken by the player render.
  for (const char* field : {"id", "text", "mood", "at"})
    b.N(std::string("n_") + field, "record.get", {{"field", field}, {"type", "text"}}, {{"record", "←each_note.item"}});
  b.N("n_stars", "record.get", {{"field", "stars"}, {"type", "number"}}, {{"record", "←each_note.item"}});
  b.N("n_detail", "text.format", {{"template", "{mood} · {at}"}}, {{"at", "←n_at.value"}, {"mood", "←n_mood.value"}});
  // The number of stars becomes a run of characters, 3 giving ★★★, because the row shows it as its
  // value; the number itself is still used for the progress and the tone.
  b.N("n_value", "text.repeat", {}, {{"count", "←n_stars.value"}, {"text", "★"}});
  // A share of the form's maximum: 3 stars out of 5 give 0.6.
  b.N("n_progress", "number.math", {{"op", "div"}}, {{"a", "←n_stars.value"}, {"b", 5}});
  b.N("n_high", "number.compare", {{"op", "ge"}}, {{"a", "←n_stars.value"}, {"b", 4}});
  b.N("n_low", "number.compare", {{"op", "le"}}, {{"a", "←n_stars.value"}, {"b", 1}});
  // The inner choice, used only when the note is not high: 0 or 1 star gives warning, 2 or 3 give
  // neutral.
  b.N("n_tone_low", "value.select", {}, {{"condition", "←n_low.result"}, {"if_false", "neutral"}, {"if_true", "warning"}});
  // The outer choice: 4 or 5 stars give ok, anything less takes the tone chosen above. With one
  // star, n_high is false and n_low true, so the row ends up as warning.
  b.N("n_tone", "value.select", {}, {{"condition", "←n_high.result"}, {"if_false", "←n_tone_low.value"}, {"if_true", "ok"}});
  // A record of its own inside the row, so that the delete action can send back just the id.
  b.N("n_params", "record.make", {{"fields", Any::array({"id"})}}, {{"id", "←n_id.value"}});
  // The field names here are those that row_1 binds through note; stars carries the repeated
  // characters and not the number.
  b.N("n_rec", "record.make", {{"fields", Any::array({"id", "text", "detail", "stars", "progress", "tone", "params"})}},
      {{"detail", "←n_detail.text"},
       {"id", "←n_id.value"},
       {"params", "←n_params.record"},
       {"progress", "←n_progress.result"},
       {"stars", "←n_value.text"},
       {"text", "←n_text.value"},
       {"tone", "←n_tone.value"}});
  // The loop gathers its rows in a variable: each turn reads items, appends the row and writes the
  // longer list back. Without the write in keep_row, the next turn would start again from the old
  // list and the page would get no rows.
  b.N("items", "var.get", {{"name", "items"}});
  b.N("items_more", "list.append", {}, {{"item", "←n_rec.record"}, {"list", "←items.value"}});
  b.N("keep_row", "var.set", {{"name", "items"}}, {{"value", "←items_more.list"}});
  // Counts the stored notes and not the gathered rows, so it does not depend on the loop.
  b.N("notes_count", "list.count", {}, {{"list", "←notes.value"}});
  b.N("notes_text", "number.format", {{"style", "integer"}}, {{"number", "←notes_count.count"}});
  // The bar of the counter card fills over ten counts: 7 gives 0.7, while 25 gives 2.5, which the
  // min below brings back to 1.
  b.N("ten", "number.math", {{"op", "div"}}, {{"a", "←count.value"}, {"b", 10}});
  b.N("ten_max", "number.math", {{"op", "min"}}, {{"a", "←ten.result"}, {"b", 1}});
  b.N("ret_page", "return.screen", {{"surface", "page"}},
      {{"compteur", "←count_text.text"},
       {"nb_notes", "←notes_text.text"},
       {"notes", "←items.value"},
       {"progres", "←ten_max.result"},
       {"public", "←ev_page.audience"}});
  // The control path is short: keep_row is the sole step of the body and pulls in the row through
  // its inputs. The return hangs on done, since items is complete only after the last turn.
  b.Then({"ev_page", "each_note"});
  b.Then({"each_note.body", "keep_row"});
  b.Then({"each_note.done", "ret_page"});
}

// The renders of notes, row, title, button and player.
void OtherRenders(B& b) {
  // The form is fixed in NotesScreen, so this render returns the screen without values.
  b.Screen("notes", NotesScreen());
  b.N("ev_notes", "event.surface_render", {{"surface", "notes"}});
  b.N("ret_notes", "return.screen", {{"surface", "notes"}});
  b.Then({"ev_notes", "ret_notes"});

  b.Screen("row", RowScreen());
  b.N("ev_row", "event.surface_render", {{"surface", "row"}});
  // The slice is taken from the reversed list, so its start at 0 means the latest note; on the
  // stored order it would give the ten oldest.
  b.N("ten_newest", "list.slice", {}, {{"count", 10}, {"list", "←newest.list"}, {"start", 0}});
  b.N("ret_row", "return.screen", {{"surface", "row"}}, {{"notes", "←ten_newest.list"}});
  b.Then({"ev_row", "ret_row"});

  b.Screen("title", TitleScreen());
  b.N("ev_title", "event.surface_render", {{"surface", "title"}});
  // The same key as in toggle_mark, built again here because that function changes the mark and
  // returns nothing.
  b.N("mark_key", "text.format", {{"template", "mark:{item}"}}, {{"item", "←ev_title.item"}});
  b.N("mark", "store.get", {{"scope", "subject"}, {"type", "text"}}, {{"key", "←mark_key.text"}});
  b.N("no_mark", "value.is_empty", {}, {{"value", "←mark.value"}});
  // A work without a mark gets a word in the person's language, so that the sentence built next
  // does not end on a blank.
  b.N("mark_shown", "value.select", {},
      {{"condition", "←no_mark.result"}, {"if_false", "←mark.value"}, {"if_true", B::T("aucune", "none")}});
  b.N("mark_text", "text.format",
      {{"template", B::T("Marque pour cette œuvre : {mark}", "Mark for this work: {mark}")}},
      {{"mark", "←mark_shown.value"}});
  b.N("ret_title", "return.screen", {{"surface", "title"}}, {{"marque", "←mark_text.text"}});
  b.Then({"ev_title", "ret_title"});

  b.Screen("button", ButtonScreen());
  // The button is returned without looking at the work; whether there is one is tested when it is
  // pressed, in MarkFlows.
  b.N("ev_button", "event.surface_render", {{"surface", "button"}});
  b.N("ret_button", "return.screen", {{"surface", "button"}});
  b.Then({"ev_button", "ret_button"});

  b.Screen("player", PlayerScreen());
  b.N("ev_player", "event.surface_render", {{"surface", "player"}});
  // The duration style turns the position in milliseconds into the text that PlayerScreen binds.
  b.N("at", "number.format", {{"style", "duration"}}, {{"number", "←ev_player.position_ms"}});
  b.N("ret_player", "return.screen", {{"surface", "player"}}, {{"position", "←at.text"}});
  b.Then({"ev_player", "ret_player"});
}

// The actions of the page and of the note form.
void Actions(B& b) {
  b.N("on_count", "event.surface_action", {{"action", "count"}, {"surface", "page"}});
  b.N("plus_one", "number.math", {{"op", "add"}}, {{"a", "←count.value"}, {"b", 1}});
  b.N("set_count", "var.set", {{"name", "count"}}, {{"value", "←plus_one.result"}});
  // Reads the number from the output of set_count, which ties the message to the write: from a
  // counter at 4, the toast says 5.
  b.N("new_count", "number.format", {{"style", "integer"}}, {{"number", "←set_count.value"}});
  b.N("count_msg", "text.format", {{"template", B::T("Compteur : {n}", "Counter: {n}")}}, {{"n", "←new_count.text"}});
  b.N("ret_count", "return.toast", {}, {{"text", "←count_msg.text"}, {"tone", "ok"}});
  b.Then({"on_count", "set_count", "ret_count"});

  // Erasing keeps the person's other kept keys: only those of the marks go.
  b.N("on_erase", "event.surface_action", {{"action", "erase"}, {"surface", "page"}});
  // The counter and the notes are variables and are reset to the values they start with in
  // Surfaces. The marks have one store key per work, so they must be looked up before they can be
  // deleted.
  b.N("zero", "var.set", {{"name", "count"}}, {{"value", 0}});
  b.N("no_more", "var.set", {{"name", "notes"}}, {{"value", Any::array()}});
  // The prefix limits the listing to the keys that toggle_mark writes; a shorter or empty one
  // would delete other kept keys too.
  b.N("mark_keys", "store.keys", {{"scope", "subject"}}, {{"prefix", "mark:"}});
  b.N("each_mark", "flow.for_each", {}, {{"list", "←mark_keys.keys"}});
  b.N("unmark", "store.delete", {{"scope", "subject"}}, {{"key", "←each_mark.item"}});
  b.N("ret_erase", "return.refresh");
  b.Then({"on_erase", "zero", "no_more", "each_mark.body", "unmark"});
  // The refresh waits for the end of the loop, so the page is asked for again only once the last
  // mark is gone.
  b.Then({"each_mark.done", "ret_erase"});

  // A blank note asks again and keeps nothing; a note is kept among the person's last 200.
  b.N("on_add", "event.surface_action", {{"action", "add_note"}, {"surface", "notes"}});
  b.N("v_text", "record.get", {{"field", "text"}, {"type", "text"}}, {{"record", "←on_add.values"}});
  b.N("v_mood", "record.get", {{"field", "mood"}, {"type", "text"}}, {{"record", "←on_add.values"}});
  b.N("v_stars", "record.get", {{"field", "stars"}, {"type", "number"}}, {{"record", "←on_add.values"}});
  // Trimming comes before the test, so a note of spaces alone counts as blank; the trimmed text is
  // also the one that is stored.
  b.N("trimmed", "text.transform", {{"op", "trim"}}, {{"text", "←v_text.value"}});
  b.N("blank", "value.is_empty", {}, {{"value", "←trimmed.text"}});
  b.N("if_blank", "flow.if", {}, {{"condition", "←blank.result"}});
  // The form is built afresh by note_form and returned as the answer to the submission, so nothing
  // is written on this branch.
  b.N("again", "function.call", {{"function", "note_form"}});
  b.N("ret_again", "return.form", {}, {{"form", "←again.form"}});
  b.N("now", "date.now");
  // The id and the shown date come from the same now. The id is the letter n followed by the
  // instant in nanoseconds, and it is what a later delete compares.
  b.N("now_ns", "date.format", {{"format", "unix_ns"}}, {{"date", "←now.date"}});
  b.N("now_at", "date.format", {{"format", "datetime"}}, {{"date", "←now.date"}});
  b.N("note_id", "text.format", {{"template", "n{ns}"}}, {{"ns", "←now_ns.text"}});
  // Stars are shown by repeating a character, so a whole number is stored: 3.7 would become 3.
  b.N("whole", "number.round", {{"op", "floor"}}, {{"a", "←v_stars.value"}});
  b.N("note", "record.make", {{"fields", Any::array({"id", "text", "mood", "stars", "at"})}},
      {{"at", "←now_at.text"},
       {"id", "←note_id.text"},
       {"mood", "←v_mood.value"},
       {"stars", "←whole.result"},
       {"text", "←trimmed.text"}});
  b.N("with_note", "list.append", {}, {{"item", "←note.record"}, {"list", "←notes.value"}});
  // A negative start counts from the end of the list. The new note has just been appended there,
  // so with 201 notes the oldest one, at the front, is dropped.
  b.N("last_200", "list.slice", {}, {{"list", "←with_note.list"}, {"start", -200}});
  b.N("keep_notes", "var.set", {{"name", "notes"}}, {{"value", "←last_200.list"}});
  b.N("ret_added", "return.open_surface", {{"surface", "page"}});
  b.Then({"on_add", "if_blank.true", "again", "ret_again"});
  // keep_notes pulls in the whole making of the note through its inputs; opening the page comes
  // after it so that the new note is already stored.
  b.Then({"if_blank.false", "keep_notes", "ret_added"});

  b.N("on_delete", "event.surface_action", {{"action", "delete_note"}, {"surface", "page"}});
  // These params are the record bound to the row's action in PageScreen, sent back when the person
  // confirms.
  b.N("p_id", "record.get", {{"field", "id"}, {"type", "text"}}, {{"record", "←on_delete.params"}});
  // Keeps each note whose id differs from the one received. An id that matches no note leaves the
  // list as it was, so deleting the same note twice does no harm.
  b.N("others", "list.filter", {{"field", "id"}, {"op", "ne"}}, {{"list", "←notes.value"}, {"value", "←p_id.value"}});
  b.N("keep_others", "var.set", {{"name", "notes"}}, {{"value", "←others.list"}});
  b.N("ret_deleted", "return.refresh");
  b.Then({"on_delete", "keep_others", "ret_deleted"});
}

// mark, from the title beside a work (then refreshed) and from a work's action button (then
// the work opens); without a work, a warning toast.
void MarkFlows(B& b) {
  // Both surfaces get the same cards under ids that start with on_mark_title or on_mark_button, so
  // the two flows can stand in one graph.
  for (const std::string surface : {"title", "button"}) {
    const std::string x = "on_mark_" + surface;
    b.N(x, "event.surface_action", {{"action", "mark"}, {"surface", surface}});
    // The test comes before the call, because toggle_mark builds its store key from the item and
    // checks nothing itself.
    b.N(x + "_none", "value.is_empty", {}, {{"value", "←" + x + ".item"}});
    b.N(x + "_if", "flow.if", {}, {{"condition", "←" + x + "_none.result"}});
    b.N(x + "_no", "return.toast", {}, {{"text", B::T("Aucune œuvre", "No work")}, {"tone", "warning"}});
    b.N(x + "_toggle", "function.call", {{"function", "toggle_mark"}}, {{"item", "←" + x + ".item"}});
    if (surface == "title") {
      b.N(x + "_ret", "return.refresh");
    } else {
      // The item of the event is passed on, so the work that opens is the one whose mark was just
      // changed.
      b.N(x + "_ret", "return.open_item", {}, {{"item", "←" + x + ".item"}});
    }
    // Two chains per surface: the true branch ends on the toast; the false branch toggles first
    // and answers last, so what is shown next reads the new mark.
    b.Then({x, x + "_if.true", x + "_no"});
    b.Then({x + "_if.false", x + "_toggle", x + "_ret"});
  }
}

}  // namespace

B Surfaces() {
  B b;
  // The scope decides how long a value lives: count and notes belong to the person and last from
  // one showing to the next, while items belongs to a run and starts empty, so rows of an earlier
  // showing do not pile up in the page.
  b.Var("count", "number", "subject", 0);
  b.Var("notes", "list<record>", "subject", Any::array());
  b.Var("items", "list<record>", "run", Any::array());
  // Each function has its own set of card ids, which is why both bodies can use entry, and why
  // toggle_mark and the title render can each have a card named mark.
  b.Func("note_form", {}, {{"form", "blocks"}}, NoteForm);
  b.Func("toggle_mark", {{"item", "item"}}, {}, ToggleMark);

  // Data cards several flows read.
  b.N("count", "var.get", {{"name", "count"}});
  b.N("notes", "var.get", {{"name", "notes"}});
  b.N("count_text", "number.format", {{"style", "integer"}}, {{"number", "←count.value"}});
  // Shared by the page, which loops over all of it, and by the home row, which takes the first
  // ten.
  b.N("newest", "list.reverse", {}, {{"list", "←notes.value"}});

  // The four helpers add to the same graph and refer to the cards above by id, so a new card needs
  // an id that none of the others uses.
  PageFlow(b);
  OtherRenders(b);
  Actions(b);
  MarkFlows(b);
  return b;
}

}  // namespace quillmere::blueprint::examples
