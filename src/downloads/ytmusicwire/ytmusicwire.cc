/*
 * Turns the module's JSON answers into records and records into JSON, and judges the addresses
 * they carry. An answer goes through FromJSON, where a Reader collects the fields and keeps the
 * first type error until Done returns it. Clean has to be called separately afterwards, since
 * reading does not look at addresses. In the other direction the ToJSON functions build ordered
 * objects, with PutItem and ListJSON serving the nested records. Nothing is remembered between
 * calls.
 */
#include "downloads/ytmusicwire/ytmusicwire.h"

#include <cstdint>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::downloads::ytmusicwire {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kPrefix = "ytmusicwire: ";

// Reads the members of one JSON object; the first member of a wrong type is the error.
class Reader {
 public:
  // Null is accepted like an empty object, so a null answer or list element gives a record with
  // its defaults, while a number, text or list is an error at once. The reader keeps a reference
  // to j, which must outlive it.
  Reader(const json& j, std::string_view what) : j_(j) {
    if (!j.is_object() && !j.is_null()) err_ = Sprintf("ytmusicwire: %s: an object expected", what);
  }
  // The typed readers all ask here. A missing key, an explicit null and an earlier error give
  // nullptr alike, so the caller's field keeps the value it had and the first error is the one
  // reported.
  const json* Get(const char* key) {
    if (!err_.empty() || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Str(const char* key, std::string& out) {
    if (const json* v = Get(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Bad(key, "a text");
      }
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const json* v = Get(key)) {
      // The library holds parsed non-negative integers as unsigned, so 9223372036854775808 is
      // refused here instead of wrapping to a negative number. 215.0 is refused too, being a
      // float.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
        out = v->get<int64_t>();
      } else {
        Bad(key, "an integer");
      }
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = Get(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Bad(key, "true or false");
      }
    }
  }
  // Appends to out, reading each element with the FromJSON overload for T. When an element fails,
  // those before it stay in out, so a record is not to be used after an error.
  template <class T>
  void List(const char* key, std::vector<T>& out) {
    const json* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Bad(key, "a list");
    out.reserve(v->size());
    for (const json& e : *v) {
      T x;
      if (Status s = FromJSON(e, x); !s) {
        // The inner message already starts with the prefix, which is cut before this key is put in
        // front. A numeric title inside a page's shelf thus ends as "ytmusicwire: shelves: items:
        // title: a text expected".
        std::string inner = s.error().Message();
        if (inner.starts_with(kPrefix)) inner.erase(0, kPrefix.size());
        err_ = Sprintf("ytmusicwire: %s: %s", key, inner);
        return;
      }
      out.push_back(std::move(x));
    }
  }
  void Bad(const char* key, const char* what) {
    if (err_.empty()) err_ = Sprintf("ytmusicwire: %s: %s expected", key, what);
  }
  Status Done() const {
    if (err_.empty()) return Ok();
    return Fail(Error::New(err_));
  }

 private:
  const json& j_;
  std::string err_;
};

// Shared by Item and Page, because a page carries its entry's members at its own top level and not
// in a nested object. The keys must stay in step with PutItem.
void ReadItem(Reader& r, Item& it) {
  r.Str("kind", it.kind);
  r.Str("id", it.id);
  r.Str("title", it.title);
  r.Str("subtitle", it.subtitle);
  r.Str("artist", it.artist);
  r.Str("album", it.album);
  r.Str("year", it.year);
  r.Str("release", it.release);
  r.Int("seconds", it.seconds);
  r.Str("image", it.image);
  r.Str("link", it.link);
}

// kind, id and title are written even when empty; the others are left out when empty or zero,
// which ReadItem takes back as the same defaults.
void PutItem(ordered_json& j, const Item& it) {
  j["kind"] = it.kind;
  j["id"] = it.id;
  j["title"] = it.title;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("subtitle", it.subtitle);
  opt("artist", it.artist);
  opt("album", it.album);
  opt("year", it.year);
  opt("release", it.release);
  if (it.seconds != 0) j["seconds"] = it.seconds;
  opt("image", it.image);
  opt("link", it.link);
}

template <class T>
ordered_json ListJSON(const std::vector<T>& v) {
  // Starts as an array and not as null, so an empty vector is written as [].
  ordered_json out = ordered_json::array();
  for (const T& x : v) out.push_back(ToJSON(x));
  return out;
}

void CleanShelves(std::vector<Shelf>& shelves) {
  for (Shelf& s : shelves)
    for (Item& it : s.items) it.Clean();
}

}  // namespace

bool IsLink(std::string_view text) {
  Result<Url> u = ParseURL(strings::TrimSpace(text));
  if (!u) return false;
  std::string scheme = strings::ToLower(u->scheme);
  if (scheme != "https" && scheme != "http") return false;
  std::string host = strings::ToLower(u->Hostname());
  // A short link has the video as its path, so anything longer than "/" will do: youtu.be/abc123
  // passes and youtu.be/ does not.
  if (host == kShortHost) return u->path.size() > 1;
  // On the music host any path is accepted; the path tests below apply to the main site with its
  // www and m hosts.
  if (host == kMusicHost) return true;
  if (host != kMainHost && host != "www." + std::string(kMainHost) && host != "m." + std::string(kMainHost))
    return false;
  if (u->path == "/watch") return !u->Query("v").empty();
  if (u->path == "/playlist") return !u->Query("list").empty();
  // "/shorts/" has 8 characters, so at least one more must follow.
  return u->path.starts_with("/shorts/") && u->path.size() > 8;
}

bool SafeImage(std::string_view address) {
  Result<Url> u = ParseURL(address);
  if (!u || strings::ToLower(u->scheme) != "https" || u->has_user || !u->has_authority) return false;
  if (std::string port = u->Port(); !port.empty() && port != "443") return false;
  std::string host = strings::ToLower(u->Hostname());
  for (std::string_view d : kImageDomains) {
    if (host == d) return true;
    // The character before the domain must be a dot, so i.ytimg.com passes (11 - 9 - 1 = index 1)
    // while notytimg.com, with a "t" there, does not. The size test comes first to keep that index
    // within the host.
    if (host.size() > d.size() + 1 && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

bool IsVideoID(std::string_view id) {
  if (id.size() < 6 || id.size() > 20) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The id goes in without URL escaping, so it should be one that IsVideoID accepts.
std::string WatchLink(std::string_view video) { return "https://" + std::string(kMusicHost) + "/watch?v=" + std::string(video); }

std::string ThumbnailOf(std::string_view video) {
  return "https://" + std::string(kThumbnailHost) + "/vi/" + std::string(video) + "/hqdefault.jpg";
}

void Item::Clean() {
  if (!image.empty() && !SafeImage(image)) image.clear();
  // IsLink also accepts http and trims blanks first, hence the separate test of the raw text for
  // https.
  if (!link.empty() && !(link.starts_with("https://") && IsLink(link))) link.clear();
}

void Clean(Page& p) {
  p.item.Clean();
  for (Item& it : p.tracks) it.Clean();
  CleanShelves(p.shelves);
}
void Clean(Home& h) { CleanShelves(h.shelves); }
void Clean(Shelves& s) { CleanShelves(s.shelves); }
void Clean(Radio& r) {
  for (Item& it : r.items) it.Clean();
}

ordered_json ToJSON(const Item& it) {
  ordered_json j = ordered_json::object();
  PutItem(j, it);
  return j;
}

ordered_json ToJSON(const Shelf& s) {
  ordered_json j{{"id", s.id}, {"title", s.title}};
  if (!s.why.empty()) j["why"] = s.why;
  j["items"] = ListJSON(s.items);
  return j;
}

ordered_json ToJSON(const Page& p) {
  ordered_json j = ordered_json::object();
  PutItem(j, p.item);
  if (!p.tracks.empty()) j["tracks"] = ListJSON(p.tracks);
  if (!p.shelves.empty()) j["shelves"] = ListJSON(p.shelves);
  if (p.owned) j["owned"] = true;
  return j;
}

ordered_json ToJSON(const Home& h) { return ordered_json{{"account", h.account}, {"shelves", ListJSON(h.shelves)}}; }

ordered_json ToJSON(const Shelves& s) { return ordered_json{{"shelves", ListJSON(s.shelves)}}; }

ordered_json ToJSON(const Radio& r) { return ordered_json{{"video", r.video}, {"items", ListJSON(r.items)}}; }

ordered_json ToJSON(const LinkState& l) {
  ordered_json j{{"linked", l.linked}};
  if (l.asking) j["asking"] = true;
  if (!l.code.empty()) j["code"] = l.code;
  if (!l.url.empty()) j["url"] = l.url;
  if (l.until) j["until"] = FormatRFC3339(*l.until);
  if (!l.error.empty()) j["error"] = l.error;
  return j;
}

ordered_json ToJSON(const HomeRequest& r) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys on the wire.
  ordered_json j = ordered_json::object();
  if (!r.artists.empty()) j["artists"] = r.artists;
  if (r.fresh) j["fresh"] = true;
  if (!r.have.empty()) j["have"] = r.have;
  if (r.guest) j["guest"] = true;
  if (!r.viewer.empty()) j["viewer"] = r.viewer;
  return j;
}

ordered_json ToJSON(const SearchRequest& r) { return ordered_json{{"query", r.query}}; }

ordered_json ToJSON(const PageRequest& r) {
  ordered_json j{{"id", r.id}};
  if (r.guest) j["guest"] = true;
  if (!r.viewer.empty()) j["viewer"] = r.viewer;
  return j;
}

ordered_json ToJSON(const RadioRequest& r) {
  ordered_json j = ordered_json::object();
  if (!r.video.empty()) j["video"] = r.video;
  if (!r.artist.empty()) j["artist"] = r.artist;
  if (!r.title.empty()) j["title"] = r.title;
  if (r.seconds != 0) j["seconds"] = r.seconds;
  if (r.guest) j["guest"] = true;
  return j;
}

ordered_json ToJSON(const LinkRequest& r) { return ordered_json{{"viewer", r.viewer}, {"action", r.action}}; }

ordered_json AddRequest::ToJSON() const {
  ordered_json j{{"link", link}};
  if (!viewer.empty()) j["viewer"] = viewer;
  if (guest) j["guest"] = true;
  return j;
}

Status FromJSON(const json& j, Item& out) {
  Reader r(j, "item");
  ReadItem(r, out);
  return r.Done();
}

Status FromJSON(const json& j, Shelf& out) {
  Reader r(j, "shelf");
  r.Str("id", out.id);
  r.Str("title", out.title);
  r.Str("why", out.why);
  r.List("items", out.items);
  return r.Done();
}

Status FromJSON(const json& j, Page& out) {
  Reader r(j, "page");
  ReadItem(r, out.item);
  r.List("tracks", out.tracks);
  r.List("shelves", out.shelves);
  r.Bool("owned", out.owned);
  return r.Done();
}

Status FromJSON(const json& j, Home& out) {
  Reader r(j, "home");
  r.Bool("account", out.account);
  r.List("shelves", out.shelves);
  return r.Done();
}

Status FromJSON(const json& j, Shelves& out) {
  // The module answers a search with the list itself.
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(Error::New("ytmusicwire: shelves: a list expected"));
  // Wrapping the bare list under a key lets Reader::List read it and name "shelves" in its errors.
  // The reader refers to wrapped, which therefore has to be a local declared before it.
  json wrapped{{"shelves", j}};
  Reader r(wrapped, "search");
  r.List("shelves", out.shelves);
  return r.Done();
}

Status FromJSON(const json& j, Radio& out) {
  Reader r(j, "radio");
  r.Str("video", out.video);
  r.List("items", out.items);
  return r.Done();
}

Status FromJSON(const json& j, LinkState& out) {
  Reader r(j, "link");
  r.Bool("linked", out.linked);
  r.Bool("asking", out.asking);
  r.Str("code", out.code);
  r.Str("url", out.url);
  std::string until;
  r.Str("until", until);
  r.Str("error", out.error);
  // Type errors are returned before the time is parsed. The other fields of out are filled by
  // then, even if the time proves unreadable.
  TRY(r.Done());
  // An empty until counts as absent and leaves out.until as it was.
  if (!until.empty()) {
    Result<Time> t = ParseRFC3339(until);
    if (!t) return Fail(Error::New("ytmusicwire: until: a time expected"));
    out.until = *t;
  }
  return Ok();
}

}  // namespace quillmere::downloads::ytmusicwire
