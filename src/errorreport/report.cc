// The report side of error reports: the reductions (strict shapes kept, the rest replaced
// or dropped), Build over a collector group and Validate.
#include "errorreport/report.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"

namespace quillmere::errorreport {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxLine = 200;
constexpr size_t kMaxStderrLines = 21;
constexpr size_t kMaxFunction = 160;

// The patterns, compiled once. Perl classes in RE2 are ASCII only (\d, \s, \b), as the
// reductions want; the texts are UTF-8.
struct Tables {
  RE2 word{R"(^[A-Za-z0-9._+\-]{1,64}$)"};
  // The logger's source: the function (qualified C++ names included), a space and the file of
  // a package folder with its line.
  RE2 server_site{R"(^((?:[A-Za-z0-9_.*()\[\]:]|\{anonymous\})+) \([a-z0-9_]{1,40}/[A-Za-z0-9_]{1,60}\.cc:[0-9]{1,6}\)$)"};
  RE2 client_site{
      R"(^((/([a-z][a-z-]{0,23}|\{x\})){1,8}|/|app|[A-Za-z_$][A-Za-z0-9_$]{0,60}\.[A-Za-z_$][A-Za-z0-9_$]{0,60}) )"
      R"(\((assets/[A-Za-z0-9._-]{1,100}\.js:[0-9]{1,7}:[0-9]{1,7}|[A-Za-z0-9_$]{1,80}\.(kt|java):[0-9]{1,7}|app/(web|tv|mobile):0)\)$)"};
  RE2 type_name{R"(^\*?\[?\]?[A-Za-z0-9_]{1,40}\.[A-Za-z0-9_]{1,60}$)"};
  RE2 url{R"([a-zA-Z][a-zA-Z0-9+.\-]*://\S+)"};
  RE2 email{R"([^\s@]+@[^\s@]+\.[^\s@]+)"};
  RE2 quoted{"'[^']*'|\"[^\"]*\"|\u2018[^\u2019]*\u2019|\u201c[^\u201d]*\u201d"};
  RE2 ipv4{R"(\b\d{1,3}(\.\d{1,3}){3}\b)"};
  RE2 ipv6{R"((?i)\b[0-9a-f]{0,4}(:[0-9a-f]{0,4}){3,}\b)"};
  RE2 pointer{R"(0x[0-9a-fA-F]+)"};
  RE2 number{R"(\d{5,})"};
  RE2 file_option{R"((?i)\b(subtitles|fontsdir|filename|file|ass|movie|amovie|lut3d|haldclut)=[^:,;\[\] ]*)"};
  RE2 command_word{R"(^[A-Za-z0-9_:=.,%+\-<>\[\];'()*/]{1,600}$)"};
  RE2 filter_path{R"((^|[=:,;'\[])/|//|/[A-Za-z0-9_.\-]*/)"};
  RE2 fingerprint{R"(^[0-9a-f]{16}$)"};
  RE2 day{R"(^20[0-9]{2}-[01][0-9]-[0-3][0-9]$)"};
  RE2 left_out{R"(^<[0-9]{1,6} line\(s\) left out: they named a path>$)"};
};

const Tables& T() {
  static const Tables t;
  return t;
}

constexpr std::string_view kValueOptions[] = {
    "-metadata", "-attach",     "-dump_attachment", "-hls_segment_filename", "-hls_base_url",
    "-master_pl_name", "-var_stream_map", "-progress", "-passlogfile", "-vstats_file",
    "-filter_script", "-filter_complex_script", "-headers", "-user_agent", "-referer",
};
constexpr std::string_view kKeptInputs[] = {"fd:", "file:/dev/fd/3", "file:<input>", "pipe:0", "pipe:1", "pipe:3", "-"};
constexpr std::string_view kFilterOptions[] = {"-vf", "-af", "-filter_complex", "-filter:v", "-filter:a", "-lavfi"};

bool KeptInput(std::string_view w) {
  return std::find(std::begin(kKeptInputs), std::end(kKeptInputs), w) != std::end(kKeptInputs) ||
         w.starts_with("testsrc") || w.starts_with("color=");
}

bool ValueOption(std::string_view prev) {
  if (prev == "-progress") return false;  // "-progress pipe:1" is kept; a file still goes below
  for (std::string_view o : kValueOptions) {
    if (prev == o) return true;
    if (prev.size() > o.size() && prev.starts_with(o) && prev[o.size()] == ':') return true;
  }
  return false;
}

bool FilterOption(std::string_view prev) {
  return std::find(std::begin(kFilterOptions), std::end(kFilterOptions), prev) != std::end(kFilterOptions);
}

std::string WithoutInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    strings::Rune r = strings::DecodeRune(s.substr(i));
    if (!(r.rune == strings::kRuneError && r.size == 1)) out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

std::string Day(Time t) { return FormatRFC3339(t).substr(0, 10); }

std::string Attr(const logging::Sample& s, const std::string& key) {
  auto it = s.attrs.find(key);
  return it == s.attrs.end() ? "" : it->second;
}

Error Refused(std::string_view check) {
  return Errorf("errorreport: not a report this server would build: %s", check);
}

}  // namespace

std::string Word(std::string_view s) {
  return RE2::FullMatch(s, T().word) ? std::string(s) : std::string();
}

std::string CodeSite(std::string_view s) {
  std::string function;
  if (RE2::FullMatch(s, T().server_site, &function) && function.size() <= kMaxFunction) return std::string(s);
  if (RE2::FullMatch(s, T().client_site)) return std::string(s);
  return "";
}

std::string TypeList(std::string_view s) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t sep = s.find(" > ", start);
    std::string_view piece = strings::TrimSpace(s.substr(start, sep == std::string_view::npos ? s.npos : sep - start));
    if (RE2::FullMatch(piece, T().type_name)) {
      if (!out.empty()) out += " > ";
      out += piece;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 3;
  }
  return out;
}

namespace {

// One pass of the reduction; whether the 200-byte cut was needed.
std::string ReduceOnce(std::string_view s, bool* cut) {
  // Trimmed after the invalid bytes go, so that none of them leaves a blank at an end.
  std::string line(strings::TrimSpace(WithoutInvalidUTF8(s)));
  const Tables& t = T();
  RE2::GlobalReplace(&line, t.url, "<url>");
  RE2::GlobalReplace(&line, t.email, "<email>");
  RE2::GlobalReplace(&line, t.quoted, "<quoted>");
  RE2::GlobalReplace(&line, t.ipv4, "<ip>");
  RE2::GlobalReplace(&line, t.ipv6, "<ip>");
  RE2::GlobalReplace(&line, t.pointer, "<ptr>");
  RE2::GlobalReplace(&line, t.number, "<n>");
  if (line.find_first_of("/\\") != std::string::npos) return "";
  *cut = line.size() > kMaxLine;
  if (*cut) line = std::string(strings::TruncateUTF8(line, kMaxLine));
  return line;
}

}  // namespace

std::string ReduceLine(std::string_view s) {
  bool cut = false;
  std::string line = ReduceOnce(s, &cut);
  // One step can open the way to an earlier one (a pointer replaced ends the address before
  // it; a cut leaves a blank or the start of an address at the end): the line is reduced
  // again until it stays as it is, so that a report always checks as one this server builds.
  for (int i = 0; i < 4 && !line.empty(); ++i) {
    std::string again = ReduceOnce(line, &cut);
    if (again == line) break;
    line = std::move(again);
  }
  return line;
}

std::vector<std::string> ReduceStderr(std::string_view s) {
  std::vector<std::string> out;
  int64_t left_out = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string_view piece = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    if (!strings::TrimSpace(piece).empty()) {
      std::string r = ReduceLine(piece);
      if (r.empty()) ++left_out;
      else out.push_back(std::move(r));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (left_out > 0) out.push_back(Sprintf("<%d line(s) left out: they named a path>", left_out));
  if (out.size() > kMaxStderrLines) out.erase(out.begin(), out.end() - kMaxStderrLines);
  return out;
}

std::string ReduceCommand(std::string_view s) {
  std::vector<std::string_view> words = strings::Fields(s);
  if (words.empty()) return "";
  const Tables& t = T();
  std::vector<std::string> out = {"ffmpeg"};
  bool after_option = false;  // the previous word is an option, so this one is its argument
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view prev = words[i - 1];
    std::string_view w = words[i];
    // Only an option takes a value or an input: a word that was itself an option's value
    // ("-progress:1 -i") does not.
    const bool argument = after_option;
    if (argument && ValueOption(prev)) {
      out.emplace_back("<value>");
    } else if (argument && prev == "-i") {
      out.emplace_back(KeptInput(w) ? std::string(w) : "<input>");
    } else if (i + 1 == words.size() && !w.starts_with("-") && !KeptInput(w) && w != "<value>") {
      out.emplace_back("<output>");
    } else if (i >= 2 && !argument && !w.starts_with("-") && !KeptInput(w)) {
      // Neither an option nor an option's argument: the rest of a value that held a blank (a
      // file name, a title), which the words alone cannot tell from its first word.
      out.emplace_back("<value>");
    } else {
      std::string c(w);
      RE2::GlobalReplace(&c, t.file_option, "\\1=<path>");
      const bool filter = argument && FilterOption(prev);
      if (!filter) RE2::GlobalReplace(&c, t.quoted, "<quoted>");
      if (!RE2::FullMatch(c, t.command_word)) {
        c = "<value>";
      } else if (c.find('/') != std::string::npos) {
        if (!filter || RE2::PartialMatch(c, t.filter_path)) c = "<value>";
      }
      out.push_back(std::move(c));
    }
    // An option as the report shows it: a word replaced by a placeholder no longer counts, so
    // that the report reads the same when reduced again.
    after_option = !argument && out.back().starts_with("-");
  }
  return strings::Join(out, " ");
}

nlohmann::ordered_json ToJSON(const Report& r) {
  ojson j;
  j["schema"] = r.schema;
  j["fingerprint"] = r.fingerprint;
  ojson sw;
  sw["version"] = r.software.version;
  if (!r.software.commit.empty()) sw["commit"] = r.software.commit;
  sw["os"] = r.software.os;
  sw["arch"] = r.software.arch;
  j["software"] = sw;
  if (r.engine) {
    ojson e;
    e["name"] = r.engine->name;
    if (!r.engine->version.empty()) e["version"] = r.engine->version;
    if (!r.engine->hardware.empty()) e["hardware"] = r.engine->hardware;
    j["engine"] = e;
  }
  j["level"] = r.level;
  if (!r.component.empty()) j["component"] = r.component;
  j["message"] = r.message;
  if (!r.source.empty()) j["source"] = r.source;
  if (!r.error_types.empty()) j["error_types"] = r.error_types;
  if (!r.error_class.empty()) j["error_class"] = r.error_class;
  if (r.ffmpeg) {
    ojson f = ojson::object();
    if (!r.ffmpeg->command.empty()) f["command"] = r.ffmpeg->command;
    if (r.ffmpeg->exit_code != 0) f["exit_code"] = r.ffmpeg->exit_code;
    if (!r.ffmpeg->stderr_lines.empty()) f["stderr"] = r.ffmpeg->stderr_lines;
    j["ffmpeg"] = f;
  }
  j["count"] = r.count;
  j["first_day"] = r.first_day;
  j["last_day"] = r.last_day;
  return j;
}

Report Build(const logging::Group& g, const Env& env) {
  Report r;
  r.fingerprint = g.id;
  r.software = {Word(env.version), Word(env.commit), Word(env.os), Word(env.arch)};
  r.level = g.level;
  r.component = Word(g.component);
  r.message = ReduceLine(g.message);
  r.source = CodeSite(g.source);
  r.count = g.count;
  r.first_day = Day(g.first_seen);
  r.last_day = Day(g.last_seen);
  if (!env.engine.empty()) r.engine = Engine{Word(env.engine), ReduceLine(env.engine_v), Word(env.hardware)};
  if (!g.samples.empty()) {
    const logging::Sample& s = g.samples.front();
    r.error_types = TypeList(Attr(s, "error_types"));
    r.error_class = Word(Attr(s, "error_class"));
    if (Attr(s, "error_detail.engine") == "ffmpeg") {
      FFmpegIn f;
      f.command = ReduceCommand(Attr(s, "error_detail.command"));
      f.stderr_lines = ReduceStderr(Attr(s, "error_detail.stderr"));
      std::string code = Attr(s, "error_detail.exit_code");
      int64_t n = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
      f.exit_code = !code.empty() && ec == std::errc() && end == code.data() + code.size() ? n : 0;
      r.ffmpeg = std::move(f);
    }
  }
  return r;
}

quillmere::Status Validate(const Report& r) {
  const Tables& t = T();
  auto own_word = [](const std::string& s) { return s.empty() || Word(s) == s; };
  if (r.schema != 1) return Fail(Refused("schema"));
  if (!RE2::FullMatch(r.fingerprint, t.fingerprint)) return Fail(Refused("fingerprint"));
  const Software& sw = r.software;
  if (sw.version.empty() || !own_word(sw.version) || !own_word(sw.commit) || !own_word(sw.os) || !own_word(sw.arch))
    return Fail(Refused("software"));
  if (r.level != "ERROR" && r.level != "WARN") return Fail(Refused("level"));
  if (!own_word(r.component)) return Fail(Refused("component"));
  if (r.message.empty() || ReduceLine(r.message) != r.message) return Fail(Refused("message"));
  if (!r.source.empty() && CodeSite(r.source) != r.source) return Fail(Refused("source"));
  if (TypeList(r.error_types) != r.error_types) return Fail(Refused("error_types"));
  if (!own_word(r.error_class)) return Fail(Refused("error_class"));
  if (r.count < 1 || r.count > 1'000'000'000) return Fail(Refused("count"));
  if (!RE2::FullMatch(r.first_day, t.day) || !RE2::FullMatch(r.last_day, t.day) || r.last_day < r.first_day)
    return Fail(Refused("days"));
  if (r.engine) {
    const Engine& e = *r.engine;
    if (e.name.empty() || !own_word(e.name) || ReduceLine(e.version) != e.version || !own_word(e.hardware))
      return Fail(Refused("engine"));
  }
  if (r.ffmpeg) {
    const FFmpegIn& f = *r.ffmpeg;
    if (ReduceCommand(f.command) != f.command || f.exit_code < -1 || f.exit_code > 255 ||
        f.stderr_lines.size() > kMaxStderrLines)
      return Fail(Refused("ffmpeg"));
    for (const std::string& l : f.stderr_lines) {
      if (l.empty() || (ReduceLine(l) != l && !RE2::FullMatch(l, t.left_out))) return Fail(Refused("ffmpeg.stderr"));
    }
  }
  return Ok();
}

}  // namespace quillmere::errorreport
