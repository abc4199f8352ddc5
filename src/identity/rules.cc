/*
 * Checks and normalises the texts an account is made from, and gives each role its default rights.
 * The Check functions add messages to the caller's Validation instead of failing, and
 * ValidateDevice and ValidateNewAccount turn a non-empty one into a single error at the end.
 * CheckNewAccount trims and fills in defaults first, so the text checked is the text kept. Limits
 * use RuneCount for characters and size() for bytes, and the two differ for any accented text.
 */
#include "identity/rules.h"

#include <array>

#include "base/strings.h"

namespace quillmere::identity {

namespace {

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    out.push_back(r.rune);
    // Dropping at least one byte per turn ends the loop even if the decoder reports a size of 0.
    s.remove_prefix(std::max<size_t>(1, r.size));
  }
  return out;
}

// Covers C0, DEL and the C1 range, so U+0085 is a control although it lies above ASCII.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// RFC 5322 atext, with the UTF-8 characters of RFC 6532.
bool IsAtext(char32_t r) {
  // The no-break space is excluded by hand, and kRuneError is refused so that undecodable bytes
  // cannot pass as a letter.
  if (r >= 0x80) return !IsControl(r) && r != strings::kRuneError && strings::IsPrint(r) && r != 0xA0;
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(r)) != std::string_view::npos;
}

// A dot-atom: atoms of atext joined by single dots.
bool IsDotAtom(std::string_view s) {
  // Rules out empty atoms (".a", "a.", "a..b") up front, which lets the loop accept any dot it
  // meets.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char32_t r : Runes(s))
    if (r != '.' && !IsAtext(r)) return false;
  return true;
}

// The content of a quoted string ("..." with backslash escapes); nullopt when malformed.
std::optional<std::string> Unquote(std::string_view s) {
  // The size test matters for a lone quote, which is both front and back and would make size() - 2
  // wrap around.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // A backslash with nothing after it means the closing quote was itself escaped, as in "a\".
      if (++i == s.size()) return std::nullopt;
      c = s[i];
    } else if (c == '"') {
      return std::nullopt;
    }
    // Applies to escaped characters too. Without the cast, a signed char would make every UTF-8
    // byte above 0x7F negative and so refused here.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
    if (c == 0x7F) return std::nullopt;
    out.push_back(c);
  }
  if (!strings::ValidUTF8(out)) return std::nullopt;
  return out;
}

// The local part as an address is written: bare when it is a dot-atom, else quoted.
std::string CanonicalLocal(const std::string& local) {
  if (IsDotAtom(local)) return local;
  std::string q = "\"";
  for (char c : local) {
    // The reverse of Unquote: a"b is written "a\"b".
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  return q + "\"";
}

// Checks the shape only: printable ASCII with no space, bracket or backslash inside. The content
// is not parsed as an IP address, so [x] passes.
bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// Compared whole with the lower-cased password, so an entry written with a capital would never
// match.
constexpr std::array<std::string_view, 42> kCommonPasswords = {
    "password",  "password1", "password123", "passw0rd",      "motdepasse", "motdepasse1", "azertyuiop",
    "azertyui",  "qwertyuiop", "qwertyui",   "qwerty123",     "azerty123",  "iloveyou",    "jetaime1",
    "doudou123", "soleil123", "loulou123",   "chocolat",      "football",   "baseball",    "sunshine",
    "princess",  "superman",  "starwars",    "trustno1",      "whatever",   "letmein1",    "welcome1",
    "bienvenue", "admin123",  "administrator", "quillmere",   "netflix1",   "abcd1234",    "1q2w3e4r",
    "1qaz2wsx",  "zaq12wsx",  "qwertyuiop123", "marseille",   "olympique",  "dragon123",   "monkey123",
};

// TooCommon matches letter rows from left to right only; the digits are listed in both directions.
constexpr std::array<std::string_view, 7> kKeyboardRows = {
    "azertyuiop", "qwertyuiop", "qwertzuiop", "1234567890", "0987654321", "qsdfghjklm", "asdfghjkl",
};

}  // namespace

std::optional<std::string> NormalizeEmail(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.empty() || t.size() > 254) return std::nullopt;
  // The last "@" is the separator, because a quoted local part may hold one itself, as in "a@b".
  size_t at = t.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view local = t.substr(0, at), domain = t.substr(at + 1);
  if (!IsDotAtom(domain) && !IsDomainLiteral(domain)) return std::nullopt;
  std::string local_value;
  if (!local.empty() && local.front() == '"') {
    // Quotes are accepted only where they are needed: "ab" unquotes to ab, whose canonical form is
    // bare, so the comparison below refuses it, while "a b" comes back quoted and passes.
    std::optional<std::string> v = Unquote(local);
    if (!v) return std::nullopt;
    local_value = *v;
  } else {
    if (!IsDotAtom(local)) return std::nullopt;
    local_value = std::string(local);
  }
  // The address the text stands for must be the whole text, written as an address is.
  if (CanonicalLocal(local_value) + "@" + std::string(domain) != t) return std::nullopt;
  // The local part is lower-cased as well, so two spellings that differ only in case give the same
  // result.
  return strings::ToLowerUnicode(t);
}

void CheckDisplayName(Validation& v, std::string_view name) {
  size_t n = strings::RuneCount(name);
  if (n < 1 || n > 64) {
    // Returning here and in the loop keeps the report to one message for the field.
    v.Add("display_name", "1 to 64 characters");
    return;
  }
  for (char32_t r : Runes(name)) {
    if (IsControl(r)) {
      v.Add("display_name", "control characters are not allowed");
      return;
    }
  }
}

void CheckColor(Validation& v, std::string_view color) {
  // The length is tested first, so color[0] is not read from an empty text; the loop does not run
  // once ok is false.
  bool ok = color.size() == 7 && color[0] == '#';
  for (size_t i = 1; ok && i < color.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(color[i])) != 0;
  if (!ok) v.Add("color", "expected #RRGGBB");
}

bool ValidLocale(std::string_view locale) {
  if (locale.size() > 16) return false;
  // Reading parts[0] below relies on Split giving at least one part, even for an empty locale.
  std::vector<std::string_view> parts = strings::Split(locale, "-");
  auto all = [](std::string_view s, auto pred) {
    for (char c : s)
      if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
  };
  if (parts[0].size() < 2 || parts[0].size() > 3 || !all(parts[0], [](unsigned char c) { return c >= 'a' && c <= 'z'; }))
    return false;
  // Later parts may mix case and digits but need two characters, so en-GB passes and en-x-foo does
  // not.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].size() < 2 || parts[i].size() > 8 || !all(parts[i], [](unsigned char c) { return std::isalnum(c); }))
      return false;
  }
  return true;
}

void CheckLocale(Validation& v, std::string_view locale) {
  if (!ValidLocale(locale)) v.Add("locale", "expected a language tag such as fr or en");
}

bool TooCommon(std::string_view password, std::string_view email) {
  std::string p = strings::ToLowerUnicode(password);
  for (std::string_view common : kCommonPasswords)
    if (p == common) return true;
  if (size_t at = email.find('@'); at != std::string_view::npos) {
    std::string local = strings::ToLowerUnicode(email.substr(0, at));
    // Three bytes of padding are tolerated as "little around it": with the local part camera (6
    // bytes), camera42 (8) is refused and camera2024 (10) gets past this test.
    if (local.size() >= 4 && p.find(local) != std::string::npos && p.size() <= local.size() + 3) return true;
  }
  std::vector<char32_t> r = Runes(p);
  if (!r.empty()) {
    // All three flags start true and each pair of neighbours can only clear them: abcdefgh leaves
    // up, 87654321 leaves down. A single character clears none and is refused.
    bool same = true, up = true, down = true;
    for (size_t i = 1; i < r.size(); ++i) {
      same = same && r[i] == r[0];
      up = up && r[i] == r[i - 1] + 1;
      // The 1 is added on the left because char32_t is unsigned, and subtracting it from a zero
      // rune would wrap.
      down = down && r[i] + 1 == r[i - 1];
    }
    if (same || up || down) return true;
  }
  for (std::string_view row : kKeyboardRows) {
    // Doubling the row catches stretches that run off its end and start again, such as 90123456 in
    // 1234567890. An empty password is found in any row, so it counts as too common.
    std::string twice = std::string(row) + std::string(row);
    if (twice.find(p) != std::string::npos) return true;
  }
  return false;
}

void CheckPassword(Validation& v, std::string_view field, std::string_view password, std::string_view email) {
  // Only the first problem is reported, and the length tests come first so that the comparisons
  // run on bounded text. 1024 bytes is 256 characters at four bytes each, the longest UTF-8 form.
  // VerifyOwnPassword treats anything longer as wrong, so the two limits must move together.
  size_t n = strings::RuneCount(password);
  if (n < 8) {
    v.Add(std::string(field), "8 characters at least");
  } else if (n > 256 || password.size() > 1024) {
    v.Add(std::string(field), "256 characters at most");
  } else if (strings::ToLowerUnicode(password) == strings::ToLowerUnicode(email)) {
    v.Add(std::string(field), "must differ from the email");
  } else if (TooCommon(password, email)) {
    v.Add(std::string(field), "too common or too easy to guess");
  }
}

bool ValidQuickCode(std::string_view code) {
  if (code.size() != 4) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

void CheckDevice(Validation& v, DeviceInfo& d) {
  d.name = std::string(strings::TrimSpace(d.name));
  d.client = std::string(strings::TrimSpace(d.client));
  // Comes after the trim, so a name made only of spaces gets the default too.
  if (d.name.empty()) d.name = "Appareil";
  if (strings::RuneCount(d.name) > 64) v.Add("device.name", "64 characters at most");
  // The client is measured in bytes and must be present, whereas the name is measured in
  // characters and client_version may be empty.
  if (d.client.empty() || d.client.size() > 64) v.Add("device.client", "1 to 64 characters");
  if (d.client_version.size() > 32) v.Add("device.client_version", "32 characters at most");
}

}  // namespace

// The trimmed values and the default name are written into d even when an error is returned.
Status ValidateDevice(DeviceInfo& d) {
  Validation v;
  CheckDevice(v, d);
  if (!v.Empty()) return Fail(v.Err());
  return Ok();
}

// Gives an Account even when checks failed, so the caller must look at v before using it. The
// password is checked but not copied into the account.
Account CheckNewAccount(Validation& v, DeviceInfo& d, const NewAccount& a) {
  Account acc;
  acc.email = std::string(strings::TrimSpace(a.email));
  // Only the verdict is used: acc.email keeps the case the person typed, not the lower-cased form.
  if (!NormalizeEmail(acc.email)) v.Add("email", "invalid address");
  CheckPassword(v, "password", a.password, acc.email);
  acc.display_name = std::string(strings::TrimSpace(a.display_name));
  CheckDisplayName(v, acc.display_name);
  // The default goes through CheckColor like a given value, as the default locale goes through
  // CheckLocale below.
  acc.color = a.color.empty() ? "#e50914" : a.color;
  CheckColor(v, acc.color);
  acc.locale = a.locale.empty() ? "fr" : a.locale;
  CheckLocale(v, acc.locale);
  CheckDevice(v, d);
  acc.id = id::New();
  acc.state = std::string(kStateActive);
  return acc;
}

Result<Account> ValidateNewAccount(DeviceInfo& d, const NewAccount& a) {
  Validation v;
  Account acc = CheckNewAccount(v, d, a);
  if (!v.Empty()) return Fail(v.Err());
  return acc;
}

Policy DefaultPolicy(std::string_view role) {
  Policy p{
      .all_libraries = true,
      .library_ids = {},
      .age_limit = "none",
      .remote_access = true,
      .remote_max_quality = "original",
      .quick_code_allowed = true,
      .quick_code_remote = false,
      .private_quota_bytes = 0,
      .downloads_allowed = false,
      .live_tv_allowed = true,
      .offline_allowed = false,
  };
  // A role that is neither administrator nor child keeps the base policy unchanged.
  if (role == kRoleAdmin) {
    p.downloads_allowed = true;
    p.offline_allowed = true;
  } else if (role == kRoleChild) {
    // Any value but "none" satisfies ChildHasAgeLimit, so a child's default policy passes that
    // check.
    p.age_limit = "10";
    p.live_tv_allowed = false;
  }
  return p;
}

// Tests for "none" alone: it does not judge whether another value makes sense, and other roles
// pass whatever they hold.
Status ChildHasAgeLimit(std::string_view role, const Policy& p) {
  if (role == kRoleChild && p.age_limit == "none") {
    Validation v;
    v.Add("age_limit", "a child account needs an age limit");
    return Fail(v.Err());
  }
  return Ok();
}

}  // namespace quillmere::identity
