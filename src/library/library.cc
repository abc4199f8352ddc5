// The records' rules, the coded errors and the JSON views.
#include "library/library.h"

#include "base/strings.h"
#include "platform/fsinfo/fsinfo.h"

namespace quillmere::library {

namespace {

// Turns library records into what callers get: coded errors, ordered JSON and short texts, along
// with the rules for names and kinds. The errors here are built through one helper that wraps the
// package's own Error type, which is what lets IsCode find the code again later. The views nest:
// the administrator's view starts from the public one and adds an admin object with one source
// view per folder. DescribeFS turns a probe's file system into text and DiskOf reads that text
// back, so the two must keep the same wording.
quillmere::Error Make(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}

nlohmann::ordered_json TimeOrNull(const std::optional<Time>& t) {
  return t ? nlohmann::ordered_json(FormatRFC3339(*t)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// kKindPrivate is absent, so "private" gives false here although EnsurePrivate stores it as a
// kind.
bool ValidKind(std::string_view kind) {
  return kind == kKindMovies || kind == kKindSeries || kind == kKindMusic || kind == kKindPersonal;
}

bool IsCode(const quillmere::Error& err, std::string_view code) {
  // The cast gives null for an error of another type, which then matches no code. Codes are
  // shared: "conflict" fits kErrNameTaken, kErrLastSource and SourceTaken alike.
  const Error* e = As<Error>(err);
  return e != nullptr && e->ErrorCode() == code;
}

const quillmere::Error kErrNotFound = Make("not_found", 404, "library not found");
const quillmere::Error kErrForbidden = Make("forbidden", 403, "not allowed");
const quillmere::Error kErrConfirmationRequired =
    Make("confirmation_required", 428, "this deletion must be confirmed");
const quillmere::Error kErrNameTaken = Make("conflict", 409, "a library already has this name");
const quillmere::Error kErrLastSource =
    Make("conflict", 409, "a library needs at least one source; delete the library instead");
const quillmere::Error kErrFolderPermission =
    Make("permission_denied", 403, "the server's account cannot read this folder");
const quillmere::Error kErrNoSuchFolder = Make("not_found", 404, "no such folder");
const quillmere::Error kErrAbsolutePath = Make("validation_failed", 422, "an absolute path is required");
const quillmere::Error kErrNotBrowsable =
    Make("forbidden", 403, "this folder is not browsable: system area or the server's own data");

quillmere::Error SourceTaken() { return Make("conflict", 409, "this folder is already a source"); }

quillmere::Error Invalid(std::string_view field, std::string_view message) {
  return Make("validation_failed", 422, std::string(field) + ": " + std::string(message));
}

Status CheckName(std::string_view name) {
  size_t count = 0;
  bool control = false;
  // Counts decoded characters, not bytes, so a two-byte "é" adds one.
  for (std::string_view rest = name; !rest.empty();) {
    strings::Rune r = strings::DecodeRune(rest);
    rest.remove_prefix(r.size);
    ++count;
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) control = true;
  }
  // Length is judged first: 81 characters with a tab among them report the length, not the control
  // character.
  if (count < 1 || count > 80) return Fail(Invalid("name", "1 to 80 characters"));
  if (control) return Fail(Invalid("name", "control characters are not allowed"));
  return Ok();
}

std::string DescribeFS(const storage::Check& check) {
  const fsinfo::Info& fs = check.filesystem;
  std::string out(fsinfo::String(fs.kind));
  // A local disk is detailed by its drive, anything else by its name; with no detail the bare kind
  // remains, such as "local".
  const std::string& detail = fs.kind == fsinfo::Kind::kLocal ? fs.drive : fs.name;
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

std::string DiskOf(std::string_view filesystem) {
  // A prefix test, because the text goes on with the name, as in "network (nfs)". The local forms
  // must match whole, so plain "local" ends as "unknown".
  if (filesystem.starts_with("network")) return "network";
  if (filesystem == "local (ssd)") return "ssd";
  if (filesystem == "local (hdd)") return "hdd";
  if (filesystem == "local (usb)") return "usb";
  return "unknown";
}

std::string TrimDetail(std::string_view text) {
  constexpr size_t kMax = 300;
  if (text.size() <= kMax) return std::string(text);
  // The limit covers the kept text only; the ellipsis comes on top of the 300 bytes.
  return std::string(strings::TruncateUTF8(text, kMax)) + "…";
}

nlohmann::ordered_json PublicView(int64_t items, const Library& l) {
  return {{"id", id::Encode(kLibraryPrefix, l.id)},
          {"name", l.name},
          {"kind", l.kind},
          {"item_count", items},
          {"accepts_downloads", l.accepts_downloads}};
}

nlohmann::ordered_json SourceView(const Source& s) {
  nlohmann::ordered_json v = {{"id", id::Encode(kSourcePrefix, s.id)},
                              {"path", s.root},
                              {"state", s.state},
                              {"state_since", FormatRFC3339(s.state_since)}};
  // An empty detail leaves its key out, whereas a missing time below keeps its key with null.
  if (!s.state_detail.empty()) v["state_detail"] = s.state_detail;
  v["filesystem"] = s.filesystem;
  v["disk"] = DiskOf(s.filesystem);
  v["last_seen_online_at"] = TimeOrNull(s.last_seen_online);
  v["last_full_scan_at"] = TimeOrNull(s.last_full_scan);
  return v;
}

nlohmann::ordered_json AdminView(const Stats& stats, const Counts& counts, const Library& l) {
  nlohmann::ordered_json v = PublicView(counts.items, l);
  std::optional<Time> last = stats.last_scan;
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const Source& s : l.sources) {
    // Keeps the latest of the library's last scan and its sources' full scans: 10:00 with sources
    // at 09:00 and 11:00 gives 11:00. If none is set, the view shows null.
    if (s.last_full_scan && (!last || *s.last_full_scan > *last)) last = s.last_full_scan;
    sources.push_back(SourceView(s));
  }
  v["admin"] = {{"file_count", stats.files},
                {"size_bytes", stats.bytes},
                {"pending_matches", counts.pending_matches},
                {"previews_enabled", l.previews_enabled},
                {"last_scan_at", TimeOrNull(last)},
                {"sources", std::move(sources)}};
  return v;
}

}  // namespace quillmere::library
