// The reader of a Jellyfin or an Emby server. Both answer the same HTTP JSON API; they differ
// only in how the key is sent and in the path of a user's items. The key travels in a header
// of requests to the typed address only: no redirect is followed, and no error text carries
// the address, the key or a request header.
#include <charconv>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "migration/migration.h"

namespace quillmere::migration {

namespace {

using json = nlohmann::json;

// A tick is 100 ns: a two-hour film of 72,000,000,000 ticks becomes 7,200,000 ms.
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kPageSize = 500;
// Pages read of one listing at most (a million items): a server that keeps answering pages
// that never reach its total would otherwise be read for ever, every item kept.
constexpr int64_t kMaxPages = 2000;

// Status 400 marks input the caller can correct; failures of the source server carry 502 instead.
quillmere::Error BadRequest(std::string msg) { return NewError("bad_request", 400, std::move(msg)); }

// Reads members of the server's JSON the way a typed decoder would: a member left out (or
// null) reads as absent or zero, a member of another type makes the whole answer unreadable.
// Names are found as written, else ignoring case.
class Fields {
 public:
  // Once false it stays false. The readers return a neutral value after a mismatch, so a caller
  // can read a whole answer and test this once, before using the result.
  bool ok = true;

  // Returns null both for an absent member and for a null one. A null obj counts as having no
  // members, while an obj of another type, such as a list, also clears ok.
  const json* Member(const json& obj, std::string_view key) {
    if (!obj.is_object()) {
      if (!obj.is_null()) ok = false;
      return nullptr;
    }
    auto it = obj.find(key);
    // An exact name settles the search even when its value is null; the scan ignoring case is not
    // tried then.
    if (it != obj.end()) return it->is_null() ? nullptr : &*it;
    for (auto m = obj.begin(); m != obj.end(); ++m)
      if (strings::EqualFold(m.key(), key)) return m->is_null() ? nullptr : &*m;
    return nullptr;
  }
  std::string Str(const json& obj, std::string_view key) {
    const json* m = Member(obj, key);
    if (m == nullptr) return "";
    if (!m->is_string()) return Bad(std::string());
    return m->get<std::string>();
  }
  bool Bool(const json& obj, std::string_view key) {
    const json* m = Member(obj, key);
    if (m == nullptr) return false;
    if (!m->is_boolean()) return Bad(false);
    return m->get<bool>();
  }
  // Absence stays distinct from zero, which matters for season and episode numbers; callers that
  // don't care add value_or(0).
  std::optional<int64_t> Int(const json& obj, std::string_view key) {
    const json* m = Member(obj, key);
    if (m == nullptr) return std::nullopt;
    // The JSON library stores parsed non-negative integers as unsigned, so ordinary numbers take
    // this branch. 9223372036854775808, one above INT64_MAX, is refused instead of turning
    // negative in the cast.
    if (m->is_number_unsigned()) {
      if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Bad(std::optional<int64_t>());
      return static_cast<int64_t>(m->get<uint64_t>());
    }
    // A number written with a fraction, even 2.0, is not an integer to the library and makes the
    // answer unreadable.
    if (!m->is_number_integer()) return Bad(std::optional<int64_t>());
    return m->get<int64_t>();
  }
  // Null means either absent or of the wrong type; only ok tells the two apart. Arr and List work
  // the same way.
  const json* Obj(const json& obj, std::string_view key) {
    const json* m = Member(obj, key);
    if (m != nullptr && !m->is_object()) return Bad<const json*>(nullptr);
    return m;
  }
  const json* Arr(const json& obj, std::string_view key) {
    const json* m = Member(obj, key);
    if (m != nullptr && !m->is_array()) return Bad<const json*>(nullptr);
    return m;
  }
  // The elements of a list answer (null reads as none).
  const json* List(const json& v) {
    if (v.is_null()) return nullptr;
    if (!v.is_array()) return Bad<const json*>(nullptr);
    return &v;
  }
  // A null element is kept as an empty text, while an element of another type is left out and
  // clears ok.
  std::vector<std::string> Texts(const json& obj, std::string_view key) {
    std::vector<std::string> out;
    const json* list = Arr(obj, key);
    if (list == nullptr) return out;
    for (const json& e : *list) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        ok = false;
      }
    }
    return out;
  }
  // An absent or empty date gives the zero Time without an error; a text that is not an RFC 3339
  // date clears ok.
  Time Date(const json& obj, std::string_view key) {
    std::string text = Str(obj, key);
    if (text.empty()) return Time{};
    Result<Time> t = ParseRFC3339(text);
    if (!t) return Bad(Time{});
    return *t;
  }

 private:
  // Lets a reader record the mismatch and return its neutral value in one statement. Calls passing
  // nullptr name T, as it would otherwise be deduced as nullptr_t.
  template <class T>
  T Bad(T v) {
    ok = false;
    return v;
  }
};

// An unknown or missing collection type becomes "other", so an unfamiliar library never makes the
// reading fail.
std::string LibraryKind(std::string_view collection) {
  std::string c = strings::ToLower(collection);
  if (c == "movies") return "movies";
  if (c == "tvshows") return "series";
  if (c == "music") return "music";
  return "other";
}

class JellyfinReader final : public Reader {
 public:
  JellyfinReader(std::string kind, std::string base, std::string key, outbound::Client client)
      : kind_(std::move(kind)), base_(std::move(base)), key_(std::move(key)), client_(std::move(client)) {}

  // The product is checked first, before any request that carries the key. Users come before
  // states because the last loop walks snap.users. Any failure returns at once and the partly
  // filled snapshot is dropped.
  Result<Snapshot> Read(const Context& ctx) override {
    Snapshot snap;
    TRY(CheckProduct(ctx));

    json info = TRY(Fetch(ctx, "/System/Info", {}, true));
    // Shared by the three answers that follow. Each is checked before the next is fetched, so the
    // error names the path that was really at fault.
    Fields f;
    snap.server = ServerInfo{kind_, f.Str(info, "Id"), f.Str(info, "ServerName"), f.Str(info, "Version")};
    if (!f.ok || !(info.is_object() || info.is_null())) return Fail(Shape("/System/Info"));

    json users = TRY(Fetch(ctx, "/Users", {}, true));
    if (const json* list = f.List(users)) {
      for (const json& u : *list) {
        User user{f.Str(u, "Id"), f.Str(u, "Name"), false, false};
        if (const json* policy = f.Obj(u, "Policy")) {
          user.admin = f.Bool(*policy, "IsAdministrator");
          user.disabled = f.Bool(*policy, "IsDisabled");
        }
        // The readers above accept a null element as one without members, so it has to be refused
        // here; otherwise it would become a user with an empty id.
        if (!u.is_object()) f.ok = false;
        snap.users.push_back(std::move(user));
      }
    }
    if (!f.ok) return Fail(Shape("/Users"));

    json folders = TRY(Fetch(ctx, "/Library/VirtualFolders", {}, true));
    if (const json* list = f.List(folders)) {
      for (const json& l : *list) {
        if (!l.is_object()) f.ok = false;
        snap.libraries.push_back(
            Library{f.Str(l, "Name"), LibraryKind(f.Str(l, "CollectionType")), f.Texts(l, "Locations")});
      }
    }
    if (!f.ok) return Fail(Shape("/Library/VirtualFolders"));

    TRY(Items(ctx, nullptr, "", [&](const json& e, Fields& g) {
      if (std::optional<Item> it = ToItem(e, g)) snap.items.push_back(std::move(*it));
    }));

    // Each user is asked for three filtered listings, which together give the items that are
    // played, in progress or favourite. One item can appear in several of them, so states are
    // gathered by item id first.
    for (const User& user : snap.users) {
      std::vector<State> states;
      std::unordered_map<std::string, size_t> where;  // item id → its state's place
      for (std::string_view filter : {"IsPlayed", "IsResumable", "IsFavorite"}) {
        TRY(Items(ctx, &user, filter, [&](const json& e, Fields& g) {
          std::optional<State> s = ToState(user, e, g);
          if (!s) return;
          // states.size() is the place a new state is about to take. If item A is listed first
          // under IsPlayed it gets place 0; met again under IsFavorite, added is false and place 0
          // is overwritten.
          auto [at, added] = where.try_emplace(s->item_id, states.size());
          if (added) {
            states.push_back(std::move(*s));
          } else {
            // The later state replaces the earlier one whole, without merging, because ToState
            // reads every flag and the position from each listing's entry.
            states[at->second] = std::move(*s);
          }
        }));
      }
      for (State& s : states) snap.states.push_back(std::move(s));
    }
    return snap;
  }

 private:
  quillmere::Error Shape(std::string_view path) const {
    return NewError("source_unexpected", 502,
                    "the source server's answer to " + std::string(path) + " is not what a " + kind_ +
                        " server sends");
  }

  // One GET of base + path (+ "?" and the parameters sorted by name), decoded as JSON.
  Result<json> Fetch(const Context& ctx, std::string_view path, const outbound::FormValues& params, bool authed) {
    // base_ has lost its trailing slash in NewJellyfin and each path begins with one, so they join
    // with a single slash, including below a prefix such as "/media".
    std::string url = base_ + std::string(path);
    if (!params.empty()) url += "?" + outbound::EncodeForm(params);
    http::Header h;
    h.Set("Accept", "application/json");
    // Names the headers the outbound client is told to treat as secret. Without authed no key
    // header is set at all, which is how CheckProduct asks its question.
    std::vector<std::string> secret;
    if (authed) {
      if (kind_ == kEmby) {
        h.Set("X-Emby-Token", key_);
        secret.push_back("X-Emby-Token");
      } else {
        h.Set("Authorization", "MediaBrowser Client=\"Quillmere\", Device=\"Quillmere migration\", "
                               "DeviceId=\"quillmere-migration\", Version=\"1\", Token=\"" +
                                   key_ + "\"");
      }
    }
    Result<outbound::Response> r = client_.Get(ctx, url, h, secret);
    if (!r) {
      // Tested first, so that a cancelled migration reports its own cancellation and not an
      // unreachable server.
      if (ctx.Done()) return Fail(ctx.Err());
      // A body over the size limit proves the server did answer, so this counts as an unexpected
      // answer and not as a connection failure.
      if (Is(r.error(), outbound::kErrResponseTooLarge)) return Fail(Shape(path));
      if (Is(r.error(), kDeadlineExceeded))
        return Fail(NewError("source_unreachable", 502, "the source server did not answer in time"));
      return Fail(NewError("source_unreachable", 502, "the source server cannot be reached at this address"));
    }
    if (r->status == 401) return Fail(NewError("source_unauthorized", 502, "the source server refused the API key"));
    if (r->status == 403) return Fail(NewError("source_forbidden", 502, "the API key is not an administrator's"));
    if (r->status != 200) {
      return Fail(NewError("source_unexpected", 502,
                           Sprintf("the source server answered %d to %s", r->status, std::string(path))));
    }
    // With exceptions turned off, malformed or empty text gives a discarded value instead of
    // throwing. A literal null is valid JSON and passes through to the caller.
    json body = json::parse(r->body, nullptr, false);
    if (body.is_discarded()) return Fail(Shape(path));
    return body;
  }

  // The product the public information names: "jellyfin", "emby" or none.
  Status CheckProduct(const Context& ctx) {
    // Sent without the key. The check only stops a source clearly chosen wrongly: an answer that
    // is unreadable or names no known product lets the reading continue.
    Result<json> info = Fetch(ctx, "/System/Info/Public", {}, false);
    if (!info) {
      if (ctx.Done()) return Fail(info.error());
      const auto* coded = As<CodedError>(info.error());
      // The later requests go to the same address, so an unreachable server ends the reading here.
      if (coded != nullptr && coded->ErrorCode() == "source_unreachable") return Fail(info.error());
      return Ok();  // anything else of this request: read on
    }
    Fields f;
    std::string product = strings::ToLowerUnicode(f.Str(*info, "ProductName"));
    std::string id = f.Str(*info, "Id");
    std::string version = f.Str(*info, "Version");
    if (!f.ok) return Ok();
    std::string_view known;
    if (product.find("jellyfin") != std::string::npos) {
      known = kJellyfin;
    } else if (product.find("emby") != std::string::npos) {
      known = kEmby;
    } else if (product.empty() && !id.empty()) {
      std::string_view major = std::string_view(version).substr(0, version.find('.'));
      // std::from_chars does not accept a leading plus sign.
      if (!major.empty() && major.front() == '+') major.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
      // The number must fill the whole part before the dot: "4b" stops early and decides nothing,
      // nor does a number too large for int64_t.
      if (!major.empty() && ec == std::errc() && end == major.data() + major.size() && n < 10) known = kEmby;
    }
    if (known.empty() || known == kind_) return Ok();
    if (known == kJellyfin) {
      return Fail(NewError("source_is_jellyfin", 502,
                           "this server is a Jellyfin, not an Emby: choose Jellyfin as the source"));
    }
    return Fail(NewError("source_is_emby", 502, "this server is an Emby, not a Jellyfin: choose Emby as the source"));
  }

  // Every page of items, without a user or for one user under one filter.
  Status Items(const Context& ctx, const User* user, std::string_view filter,
               const std::function<void(const json&, Fields&)>& each) {
    std::string path = "/Items";
    // The fixed sort order lets StartIndex count through the same sequence from one page to the
    // next.
    outbound::FormValues base{{"Recursive", "true"},
                              {"IncludeItemTypes", "Movie,Series,Episode"},
                              {"EnableImages", "false"},
                              {"Limit", std::to_string(kPageSize)},
                              {"SortBy", "SortName"}};
    if (user == nullptr) {
      base.push_back({"Fields", "Path,ProviderIds"});
      base.push_back({"EnableUserData", "false"});
    } else {
      base.push_back({"Filters", std::string(filter)});
      base.push_back({"EnableUserData", "true"});
      if (kind_ == kEmby) {
        // The id comes from the server's own answer, so it is escaped to stay a single path
        // segment.
        path = "/Users/" + PathEscape(user->id) + "/Items";
      } else {
        base.push_back({"userId", user->id});
      }
    }
    int64_t start = 0;
    for (int64_t pages = 0;; pages++) {
      // Tested before fetching, so at most kMaxPages requests are made for one listing.
      if (pages == kMaxPages) {
        return Fail(NewError("source_unexpected", 502,
                             Sprintf("the source server's answer to %s does not end (more than %d pages of %d items)",
                                     path, kMaxPages, kPageSize)));
      }
      outbound::FormValues params = base;
      params.push_back({"StartIndex", std::to_string(start)});
      json page = TRY(Fetch(ctx, path, params, true));
      // Fresh for each page and also handed to the callback, so a mismatch inside an entry fails
      // the page as one in its envelope does.
      Fields f;
      const json* items = f.Arr(page, "Items");
      int64_t total = f.Int(page, "TotalRecordCount").value_or(0);
      if (items != nullptr) {
        for (const json& e : *items) {
          if (!e.is_object()) f.ok = false;
          // Runs before the page is known to be good, so the callback may store entries of a bad
          // page; Read then fails and discards them.
          each(e, f);
        }
      }
      // Comes before the tests for the end, or an unreadable page, whose list reads as null, would
      // pass for the end of the listing.
      if (!f.ok) return Fail(Shape(path));
      if (items == nullptr || items->empty()) return Ok();
      // Advances by the items received, not by the page size: a server that caps pages at 100 is
      // asked next from 100, and nothing is skipped. With 1200 items in full pages the starts are
      // 0, 500 and 1000.
      start += static_cast<int64_t>(items->size());
      // A missing total reads as 0 and ends the listing after this page.
      if (start >= total) return Ok();
    }
  }

  // An entry of another type, or without one, is skipped and is not an error; a Type that is not a
  // text clears ok through Str.
  static std::optional<Item> ToItem(const json& e, Fields& f) {
    std::string type = f.Str(e, "Type");
    Item it;
    if (type == "Movie") {
      it.kind = ItemKind::kMovie;
    } else if (type == "Series") {
      it.kind = ItemKind::kSeries;
    } else if (type == "Episode") {
      it.kind = ItemKind::kEpisode;
    } else {
      return std::nullopt;
    }
    it.id = f.Str(e, "Id");
    it.title = f.Str(e, "Name");
    it.year = f.Int(e, "ProductionYear").value_or(0);
    it.path = f.Str(e, "Path");
    // The integer division drops the part below a millisecond: 12,345,678 ticks give 1234 ms. An
    // absent duration gives 0.
    it.duration_ms = f.Int(e, "RunTimeTicks").value_or(0) / kTicksPerMs;
    if (const json* ids = f.Obj(e, "ProviderIds")) {
      for (auto m = ids->begin(); m != ids->end(); ++m) {
        std::string name = strings::ToLower(m.key());
        // Names are compared in lower case and stored so, "Imdb" becoming "imdb". Other providers
        // are passed over before their value is looked at, so its type cannot spoil the answer.
        if (name != "imdb" && name != "tmdb" && name != "tvdb") continue;
        if (m->is_null()) {
          it.providers[name] = "";
        } else if (m->is_string()) {
          it.providers[name] = m->get<std::string>();
        } else {
          f.ok = false;
        }
      }
    }
    // Season and number stay optional, so an episode of season 0 is not confused with one whose
    // season is unknown.
    if (it.kind == ItemKind::kEpisode) {
      it.series_id = f.Str(e, "SeriesId");
      it.season = f.Int(e, "ParentIndexNumber");
      it.number = f.Int(e, "IndexNumber");
    }
    return it;
  }

  // An entry without UserData gives no state, and the caller skips it.
  static std::optional<State> ToState(const User& user, const json& e, Fields& f) {
    const json* data = f.Obj(e, "UserData");
    if (data == nullptr) return std::nullopt;
    return State{.user_id = user.id,
                 .item_id = f.Str(e, "Id"),
                 .played = f.Bool(*data, "Played"),
                 .position_ms = f.Int(*data, "PlaybackPositionTicks").value_or(0) / kTicksPerMs,
                 .favorite = f.Bool(*data, "IsFavorite"),
                 .last_played = f.Date(*data, "LastPlayedDate")};
  }

  std::string kind_;
  std::string base_;
  std::string key_;
  outbound::Client client_;
};

}  // namespace

Result<std::unique_ptr<Reader>> NewJellyfin(std::string_view kind, std::string_view address, std::string_view key,
                                            outbound::Client client) {
  // Only the form of the address is checked here; no request is sent until Read.
  Result<Url> u = ParseURL(strings::TrimSpace(address));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Fail(BadRequest("the server address must be an http:// or https:// URL"));
  // Fetch appends its paths to the end of the address, so a query or fragment there would swallow
  // them.
  if (u->has_user || u->has_query || u->has_fragment)
    return Fail(BadRequest("the server address must not carry a user, a query or a fragment"));
  std::string_view k = strings::TrimSpace(key);
  if (k.empty()) return Fail(BadRequest("an API key of the source server is required"));
  std::string base = u->String();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return std::unique_ptr<Reader>(
      std::make_unique<JellyfinReader>(std::string(kind), std::move(base), std::string(k), std::move(client)));
}

outbound::Client SourceClient() {
  // NewJellyfin accepts http addresses and any host, so the client must allow plain HTTP and local
  // networks too. With redirects off, a 3xx answer reaches Fetch as a status other than 200 and
  // fails there.
  return outbound::New({.any_host = true,
                        .allow_http = true,
                        .local_network = true,
                        .timeout = seconds(120),
                        .max_body = int64_t{64} << 20,
                        .no_redirects = true});
}

}  // namespace quillmere::migration
