/*
 * Works on slash-separated paths as text, so a path need not exist. Clean is the core: Join, Dir
 * and Abs pass their text through it last, and Rel cleans both inputs before comparing them. Base
 * and Ext just cut a piece out of their input.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"

namespace quillmere::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the name before it but not an earlier "..", so "a/../../b" gives "../b". At
      // the root it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/" and not ".".
  return Clean(p.substr(0, i + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

std::string Ext(std::string_view p) {
  // Scanning backwards and stopping at a slash keeps a folder's dot out: "a.d/b" gives "".
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return Fail(Error::PathErrno("getwd", ".", errno));
  return Join({buf, p});
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (base == targ) return std::string(".");
  if (base == ".") base = "";
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) {
    return Fail(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
  }
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Skips the shared leading elements; b0 and t0 mark where the current ones start. Equal paths
  // have returned above, so a difference must turn up.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The folder that an unmatched ".." climbed out of has no known name here, so no path back into
  // it can be written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
  }
  if (b0 != bl) {
    // One ".." per remaining base element, which is one more than their slashes: from "a/b/c" to
    // "a/d", "b/c" is left with one slash, giving "../../d".
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k)
      if (base[k] == '/') ++seps;
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace quillmere::path
