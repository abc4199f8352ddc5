// The release manifest: its signature over the bytes as fetched, its lenient reading and
// checks, the trust in release keys, and the order of versions.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "modules/repo/repo.h"
#include "notify/installkey.h"
#include "updates/updates.h"

namespace quillmere::updates {

// Turns fetched manifest bytes into a checked Manifest and decides which release keys count and
// how two versions rank. Trust::Resolve comes first: it merges the configured keys with the signed
// key list, and its result is what Verify needs. Verify then checks the signature, parses the JSON
// with the lenient reader and refuses records out of range. Expiry is not part of Verify, so a
// caller that means to install asks Manifest::Fresh as well. The one lasting state is the small
// file in which Trust keeps the highest key list version it has accepted.
const Error kErrSignature = Error::Fixed("updates: the signature does not match");
const Error kErrUnusable = Error::Fixed("updates: unusable manifest");
const Error kErrOutOfDate = Error::Fixed("updates: the update manifest is out of date");
const Error kErrKeysMissing = Error::Fixed("updates: the list of release keys is missing");

namespace {

using ojson = nlohmann::ordered_json;

// --- the lenient reader: unknown keys ignored, key names matched without regard to case,
// a null leaving the field as it was, a later member of the same name winning ---

// Calls f(value) for each member of an object whose name is key, ignoring case.
template <class F>
quillmere::Status Members(const ojson& obj, std::string_view key, F&& f) {
  // ordered_json iterates in insertion order, so of "Version" and "version" the later one reaches
  // f last and overwrites the first. The first failure of f ends the walk.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strings::EqualFold(it.key(), key) && !it.value().is_null()) TRY(f(it.value()));
  }
  return Ok();
}

quillmere::Status Text(const ojson& obj, std::string_view key, std::string& out) {
  return Members(obj, key, [&](const ojson& v) -> quillmere::Status {
    if (!v.is_string()) return Fail(Errorf("%s: a text is expected", key));
    out = v.get<std::string>();
    return Ok();
  });
}

quillmere::Status Integer(const ojson& obj, std::string_view key, int64_t& out) {
  return Members(obj, key, [&](const ojson& v) -> quillmere::Status {
    // An unsigned value above INT64_MAX is refused here because the conversion to int64_t below
    // would turn it negative. A number written as 3.0 is a float to the parser and is refused too.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
      return Fail(Errorf("%s: a whole number is expected", key));
    out = v.get<int64_t>();
    return Ok();
  });
}

// A missing or null member leaves out empty, which Manifest::Fresh later treats as a refusal for
// "expires".
quillmere::Status TimeOf(const ojson& obj, std::string_view key, std::optional<Time>& out) {
  return Members(obj, key, [&](const ojson& v) -> quillmere::Status {
    if (!v.is_string()) return Fail(Errorf("%s: an RFC 3339 time is expected", key));
    quillmere::Result<Time> t = ParseRFC3339(v.get<std::string>());
    if (!t) return Fail(Errorf("%s: an RFC 3339 time is expected", key));
    out = *t;
    return Ok();
  });
}

// An object of records, each read by read.
template <class T, class R>
quillmere::Status Records(const ojson& obj, std::string_view key, std::map<std::string, T>& out, R&& read) {
  return Members(obj, key, [&](const ojson& v) -> quillmere::Status {
    if (!v.is_object()) return Fail(Errorf("%s: an object is expected", key));
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A null record is still stored, with its default fields. Verify then refuses it, since an
      // empty digest or image reference fails the checks.
      T rec{};
      if (!it.value().is_null()) {
        if (!it.value().is_object()) return Fail(Errorf("%s %s: an object is expected", key, it.key()));
        TRY(read(it.value(), rec));
      }
      // A record of the same name is replaced whole, so fields of an earlier one are not merged
      // into it.
      out[it.key()] = std::move(rec);
    }
    return Ok();
  });
}

quillmere::Result<Manifest> Read(std::string_view bytes) {
  // With exceptions turned off, the parser reports bad input as a discarded value, tested on the
  // next line.
  ojson j = ojson::parse(bytes, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("not JSON"));
  if (!j.is_object()) return Fail(Error::New("the manifest must be an object"));
  Manifest m;
  TRY(Text(j, "version", m.version));
  TRY(TimeOf(j, "released_at", m.released_at));
  TRY(Text(j, "notes", m.notes));
  TRY(Records(j, "artifacts", m.artifacts, [](const ojson& v, Artifact& a) -> quillmere::Status {
    TRY(Text(v, "url", a.url));
    TRY(Text(v, "sha256", a.sha256));
    TRY(Integer(v, "size", a.size));
    return Ok();
  }));
  TRY(Records(j, "images", m.images, [](const ojson& v, Image& i) -> quillmere::Status {
    TRY(Text(v, "ref", i.ref));
    TRY(Text(v, "digest", i.digest));
    return Ok();
  }));
  TRY(TimeOf(j, "expires", m.expires));
  return m;
}

// Checks the length of the digest, not its characters; the exact text is compared once the file is
// downloaded. The minimum size of 1 also matters to Service::Download, which divides by the size
// to get its progress.
bool ValidArtifact(const Artifact& a) {
  return a.sha256.size() == 64 && a.size >= 1 && a.size <= kMaxArtifactSize && a.url.size() >= 4 &&
         a.url.starts_with("http");
}

bool ValidImage(const Image& i) {
  // The reference needs a host and at least one path part, and takes no tag: "host:5000/team/app"
  // matches, "app" and "host/app:1.2" do not. The version is pinned by the separate digest
  // instead.
  static const RE2 kRef("[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]+)?(/[a-z0-9]([a-z0-9._-]*[a-z0-9])?)+");
  static const RE2 kDigest("sha256:[0-9a-f]{64}");
  return RE2::FullMatch(i.ref, kRef) && RE2::FullMatch(i.digest, kDigest);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A decimal integer as the standard parser reads it: an optional sign, then digits, within
// 64 bits.
std::optional<int64_t> Decimal(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign, so the plus is removed by hand. The
  // second test keeps "+-5" from being read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end of the text means trailing characters, as in "1a"; a value beyond 64
  // bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// The signature covers kSignedPrefix followed by the manifest exactly as fetched, so the bytes
// must not be reformatted before this call. One matching key is enough; an empty key list fails
// with kErrSignature.
quillmere::Result<Manifest> Verify(std::string_view manifest, std::string_view signature, const std::vector<Key>& keys) {
  std::string text = std::string(kSignedPrefix) + std::string(manifest);
  bool verified = false;
  for (const Key& k : keys) {
    if (k.size() != 32) continue;
    if (notify::VerifyEd25519(k, Bytes(text), Bytes(signature))) {
      verified = true;
      break;
    }
  }
  if (!verified) return Fail(kErrSignature);
  // Parsing waits until the signature has matched, so unsigned bytes never reach the JSON reader.
  quillmere::Result<Manifest> m = Read(manifest);
  if (!m) return Fail(Errorf("%w: %v", kErrUnusable, m.error()));
  if (quillmere::Result<Version> v = ParseVersion(m->version); !v) return Fail(Errorf("%w: %v", kErrUnusable, v.error()));
  // One bad record refuses the whole manifest, even when it is meant for another kind of machine.
  for (const auto& [name, a] : m->artifacts) {
    if (!ValidArtifact(a)) return Fail(Errorf("%w: artifact %s", kErrUnusable, name));
  }
  for (const auto& [name, i] : m->images) {
    if (!ValidImage(i)) return Fail(Errorf("%w: image %s", kErrUnusable, name));
  }
  return m;
}

// The expiry moment itself already counts as expired, and a manifest without a date is refused
// rather than taken as lasting forever.
quillmere::Status Manifest::Fresh(Time now) const {
  if (!expires) return Fail(Errorf("%w: it carries no expiry date", kErrOutOfDate));
  if (now < *expires) return Ok();
  // to_time_t takes a time point in the system clock's own duration, hence the cast. The date in
  // the message is in UTC.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<Clock::duration>(*expires));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Fail(Errorf("%w: it expired on %s, and the publisher has not signed it again", kErrOutOfDate,
                     Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)));
}

// Empty pieces are skipped, so a trailing comma is harmless and an empty list gives no keys. One
// malformed key fails the whole list instead of being dropped unnoticed.
quillmere::Result<std::vector<Key>> ParseKeys(std::string_view list) {
  std::vector<Key> out;
  for (std::string_view piece : strings::Split(list, ",")) {
    piece = strings::TrimSpace(piece);
    if (piece.empty()) continue;
    quillmere::Result<std::vector<uint8_t>> k = DecodeBase64(piece);
    if (!k || k->size() != 32) return Fail(Errorf("updates: bad public key %q", piece));
    out.push_back(std::move(*k));
  }
  return out;
}

// Zero stands for "no key list accepted yet". It is also the answer when no state path is set or
// the file cannot be read as one whole number.
uint64_t Trust::Seen() const {
  if (state.empty()) return 0;
  std::ifstream in(state, std::ios::binary);
  if (!in) return 0;
  std::stringstream s;
  s << in.rdbuf();
  std::string text(strings::TrimSpace(s.str()));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Best effort: a failed write is not reported, and Resolve still returns its keys.
void Trust::Remember(uint64_t version) const {
  if (state.empty()) return;
  if (!MkdirAll(path::Dir(state), 0700)) return;
  (void)WriteFileAtomic(state, std::to_string(version) + "\n", 0600);
}

quillmere::Result<std::vector<Key>> Trust::Resolve(std::string_view document) const {
  std::vector<Key> list = keys;
  // Without a 32-byte root key no key list can be checked, so the configured keys stand alone and
  // the document is ignored.
  if (root.size() != 32) return list;
  const uint64_t seen = Seen();
  // A missing list is fine until one has been accepted. After that it is an error, because going
  // on without it would bring back configured keys that the list had revoked.
  if (document.empty()) {
    if (seen == 0) return list;
    return Fail(kErrKeysMissing);
  }
  modules::repo::PublicKey anchor{};
  std::copy(root.begin(), root.end(), anchor.begin());
  modules::repo::OpenedServerKeys opened = TRY(modules::repo::OpenServerKeys(document, anchor, seen));
  std::erase_if(list, [&](const Key& k) {
    // A key of another length has no KeyID to look up, so it stays in the list; Verify skips it.
    if (k.size() != 32) return false;
    modules::repo::PublicKey pk{};
    std::copy(k.begin(), k.end(), pk.begin());
    return std::find(opened.revoked.begin(), opened.revoked.end(), modules::repo::KeyID(pk)) != opened.revoked.end();
  });
  for (const modules::repo::PublicKey& pk : opened.keys) {
    Key k(pk.begin(), pk.end());
    // Adds a listed key only if it is not there already, so a key both configured and listed
    // appears once.
    if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(std::move(k));
  }
  // Written only for a higher version, and only after the document opened, so the remembered
  // number never goes down here.
  if (opened.doc.version > seen) Remember(opened.doc.version);
  return list;
}

// The key list sits beside the manifest: "host/stable/manifest.json" gives
// "host/stable/keys.json".
std::string KeysURL(std::string_view manifest_url) {
  size_t slash = manifest_url.rfind('/');
  if (slash == std::string_view::npos) return "keys.json";
  return std::string(manifest_url.substr(0, slash + 1)) + "keys.json";
}

// "v1.4.0-rc.2" gives 1, 4, 0 and the pre-release text "rc.2". "1.4" fails for want of a third
// number, and "1.4.0-" because nothing follows the dash.
quillmere::Result<Version> ParseVersion(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("version %q", text)); };
  std::string_view t = text;
  if (t.starts_with("v")) t.remove_prefix(1);
  strings::Cut cut = strings::CutAt(t, "-");
  if (cut.found && cut.after.empty()) return bad();
  std::vector<std::string_view> parts = strings::Split(cut.before, ".");
  if (parts.size() != 3) return bad();
  Version v;
  int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    std::optional<int64_t> n = Decimal(parts[i]);
    if (!n || *n < 0) return bad();
    *fields[i] = *n;
  }
  v.pre = std::string(cut.after);
  return v;
}

// A version that does not parse makes the answer false in both directions, so it never triggers an
// update.
bool Newer(std::string_view a, std::string_view b) {
  quillmere::Result<Version> x = ParseVersion(a), y = ParseVersion(b);
  if (!x || !y) return false;
  if (x->major != y->major) return x->major > y->major;
  if (x->minor != y->minor) return x->minor > y->minor;
  if (x->patch != y->patch) return x->patch > y->patch;
  if (x->pre == y->pre) return false;
  // With equal numbers, a final release ranks above its pre-releases: 1.4.0 is newer than
  // 1.4.0-rc.1.
  if (x->pre.empty()) return true;
  if (y->pre.empty()) return false;
  return ComparePre(x->pre, y->pre) > 0;
}

// Compares parts such as "rc10" and "rc9" by their trailing number, giving {1, true}, where plain
// text order would put "rc10" first. The flag is false when the text before the digits differs, a
// number is missing or one exceeds 64 bits; the caller then falls back to text order.
std::pair<int, bool> CompareTagged(std::string_view x, std::string_view y) {
  auto split = [](std::string_view s) {
    size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    return std::pair(s.substr(0, i), s.substr(i));
  };
  auto [xp, xn] = split(x);
  auto [yp, yn] = split(y);
  if (xn.empty() || yn.empty() || xp != yp) return {0, false};
  std::optional<int64_t> a = Decimal(xn), b = Decimal(yn);
  if (!a || !b) return {0, false};
  return {Sign(*a, *b), true};
}

// Goes part by part and stops at the first difference: for "rc.2" and "rc.10" the first parts are
// equal, then 2 < 10 gives -1.
int ComparePre(std::string_view x, std::string_view y) {
  std::vector<std::string_view> xs = strings::Split(x, "."), ys = strings::Split(y, ".");
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    std::optional<int64_t> a = Decimal(xs[i]), b = Decimal(ys[i]);
    if (a && b) {
      if (*a != *b) return Sign(*a, *b);
      continue;
    }
    if (!a && b) return 1;  // text ranks above numbers
    if (a && !b) return -1;
    if (xs[i] == ys[i]) continue;
    if (auto [d, ok] = CompareTagged(xs[i], ys[i]); ok) return d;
    return xs[i] < ys[i] ? -1 : 1;
  }
  // All shared parts are equal, so the one with fewer parts ranks lower: "rc" comes before "rc.1".
  return Sign(static_cast<int64_t>(xs.size()), static_cast<int64_t>(ys.size()));
}

// False as well when either version does not parse, which keeps automatic installation from acting
// on it.
bool SameMajor(std::string_view a, std::string_view b) {
  quillmere::Result<Version> x = ParseVersion(a), y = ParseVersion(b);
  return x && y && x->major == y->major;
}

}  // namespace quillmere::updates
