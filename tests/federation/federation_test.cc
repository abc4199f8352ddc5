/*
 * Checks the building blocks of links between servers one at a time and without a network: error
 * records, sharing levels, the order of work, signed requests and answers, key fingerprints, the
 * guard against replays and invitation codes. Times are passed in from one fixed instant, so
 * windows and generations are crossed without waiting. Where agreement with other programs
 * matters, openssl, shell tools or Python make or check the bytes, and those tests are skipped
 * when the tool is absent. The openssl helpers share key files in a temporary folder, so a key
 * must be made before anything is signed or verified with it. Values the production code would not
 * write are assembled by hand.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "federation/code.h"
#include "federation/errors.h"
#include "federation/sign.h"
#include "notify/installkey.h"
#include "testing/shell.h"
#include "testing/tempdir.h"

namespace quillmere::federation {
namespace {

using testing::Shell;
using testing::TempDir;

// Binary mode, since keys and signatures are raw bytes that must not be altered on the way.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A seed of 32 equal bytes gives the same key on each run, and different fills give different
// keys.
PrivateKey KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return notify::InstallKeyFromSeed(seed).value().bytes;
}

// The 64-byte private form is the seed followed by the public key, so the last 32 bytes are the
// public one. The result is a view into k, which must outlive it; a temporary key lasts until the
// end of its statement.
std::span<const uint8_t> PubOf(const PrivateKey& k) { return std::span(k).last<32>(); }

// A whole second, 1,790,000,000, so nothing is lost when the time is written into a header in
// seconds.
const Time kT0 = FromUnixMilli(1'790'000'000'000);

// Errors and levels.

TEST(FederationErrors, EveryRecordHasItsCodeStatusAndMessage) {
  // One row per record. The rows with a kErr name are the fixed records; the six at the end are
  // built by functions, two of which share their code with a fixed record.
  struct Case {
    Error err;
    std::string code;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kErrNotFound, "not_found", 404, "No such link, invitation or title"},
      {kErrForbidden, "forbidden", 403, "This account may not make links between servers"},
      {kErrInviteUnusable, "invite_unusable", 409, "This invitation has expired, was withdrawn or has already served"},
      {kErrOwnInvitation, "validation_failed", 422, "This invitation comes from this server"},
      {kErrAlreadyLinked, "already_linked", 409,
       "This invitation's server is already linked to this one by the same account"},
      {kErrPeerUnreachable, "peer_unreachable", 502, "The other server cannot be reached"},
      {kErrPeerRefused, "peer_refused", 502, "The other server refused"},
      {kErrInsecureAddress, "insecure_address", 422,
       "Outside the local network, the other server must be reached over HTTPS"},
      {kErrPeerUnknown, "peer_unknown", 401, "Unknown link or key"},
      {kErrLinkSuspended, "link_suspended", 403, "This link is suspended"},
      {kErrNotShared, "not_shared", 403, "This title is not shared on this link"},
      {kErrCopyDenied, "federation_copy_denied", 403, "The server holding this title does not allow copying it"},
      {kErrForbiddenAddress, "forbidden_address", 422, "This address cannot be the one of another server"},
      {kErrClockSkew, "clock_skew", 401, "The clocks of the two servers differ by more than five minutes"},
      {kErrReplayed, "replayed", 401, "This request was seen already"},
      {kErrCatalogChanged, "catalog_changed", 412, "The shares changed while being read: read them again"},
      {kErrPlayDenied, "federation_play_denied", 403, "The server holding this title shares it to see, not to play"},
      {kErrTooManyStreams, "too_many_streams", 429,
       "This link already plays as many titles as the other server allows"},
      {kErrRateLimited, "rate_limited", 429, "Too many requests on this link"},
      {kErrPeerLocalOnly, "peer_local_only", 502,
       "The other server gave only addresses of its own network: it can be reached from there, or through a VPN, "
       "not from here"},
      {kErrTranscodeNotAllowed, "transcode_not_allowed", 409,
       "The other server only allows playing its files as they are, and this device cannot"},
      {kErrPunchFailed, "punch_failed", 502,
       "The two servers were introduced, but could not reach each other through their boxes"},
      {kErrMeetOff, "meet_off", 409, "The meeting point is not turned on on this server"},
      {Invalid("label: at most 80 characters"), "validation_failed", 422, "label: at most 80 characters"},
      {BadInvitationCode(), "bad_invitation_code", 422, "This is not an invitation code of Quillmere"},
      {StorageOffline(), "storage_offline", 503, "the disk holding this file is offline"},
      {NoRoom(), "no_room", 507, "Not enough room on the disk of this library for the copy"},
      {LibraryForbidden(), "forbidden", 403, "This account may not add titles to this library"},
      {Internal(), "internal", 500, "internal error"},
  };
  // Equals the number of kErr rows above, so a record added to the list fails here as a reminder
  // to give it a row.
  EXPECT_EQ(FixedErrors().size(), 23u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.message);
    const auto* coded = As<CodedError>(c.err);
    // Stops before the pointer is used if the error carries no code at all.
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->ErrorCode(), c.code);
    EXPECT_EQ(coded->HTTPStatus(), c.status);
    // The text form is the message alone, never the code.
    EXPECT_EQ(c.err.Message(), c.message);
  }
}

TEST(FederationErrors, FixedRecordsMatchThroughWrapsAndNotByCode) {
  // The %w keeps the inner error reachable, so both its identity and its code are found through
  // the added text.
  Error wrapped = Errorf("federation: using the invitation: %w", kErrInviteUnusable);
  EXPECT_TRUE(Is(wrapped, kErrInviteUnusable));
  EXPECT_EQ(ErrorCodeOf(wrapped), "invite_unusable");
  // Two records of one code stay two errors.
  EXPECT_FALSE(Is(Invalid("bad request"), kErrOwnInvitation));
  EXPECT_FALSE(Is(kErrForbidden, kErrNotFound));
}

TEST(FederationErrors, OnlyTheTwelvePeerCodesMapBack) {
  const std::vector<std::pair<std::string, const Error*>> mapped = {
      {"not_shared", &kErrNotShared},       {"federation_copy_denied", &kErrCopyDenied},
      {"federation_play_denied", &kErrPlayDenied}, {"link_suspended", &kErrLinkSuspended},
      {"peer_unknown", &kErrPeerUnknown},   {"too_many_streams", &kErrTooManyStreams},
      {"clock_skew", &kErrClockSkew},       {"replayed", &kErrReplayed},
      {"rate_limited", &kErrRateLimited},   {"invite_unusable", &kErrInviteUnusable},
      {"transcode_not_allowed", &kErrTranscodeNotAllowed}, {"catalog_changed", &kErrCatalogChanged},
  };
  // Addresses are compared: the result must be the fixed record itself, since Is tells records
  // apart even when their codes agree.
  for (const auto& [code, err] : mapped) EXPECT_EQ(PeerError(code), err) << code;
  // Codes that mean something on this server, such as not_found, get no record when a peer sends
  // them, and neither does the empty code or another letter case.
  for (std::string code : {"not_found", "forbidden", "internal", "validation_failed", "", "NOT_SHARED"})
    EXPECT_EQ(PeerError(code), nullptr) << code;
}

TEST(FederationLevels, ValidAndAtLeast) {
  struct Case {
    std::string level;
    bool valid;
    bool at_least_play;
    bool at_least_none;
  };
  // Unknown words, wrong letter case included, are not valid but rank as none: "PLAY" is not at
  // least play, yet is at least none.
  const std::vector<Case> cases = {
      {"none", true, false, true}, {"view", true, false, true},  {"play", true, true, true},
      {"copy", true, true, true},  {"PLAY", false, false, true}, {"Copy", false, false, true},
      {"", false, false, true},    {"share", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Level l(c.level);
    EXPECT_EQ(l.Valid(), c.valid);
    EXPECT_EQ(l.AtLeast(kLevelPlay), c.at_least_play);
    EXPECT_EQ(l.AtLeast(kLevelNone), c.at_least_none);
  }
  // An unknown minimum ranks as none too.
  EXPECT_TRUE(kLevelView.AtLeast(Level("bogus")));
}

// The two fields WorkOrder is given to work with; an empty parent marks a top-level item.
struct Item {
  std::string id, parent;
};

std::string Ids(const std::vector<Item>& items) {
  std::string out;
  for (const Item& i : items) out += (out.empty() ? "" : ",") + i.id;
  return out;
}

TEST(FederationWorkOrder, ParentsComeFirstAndOrphansAreLeftOut) {
  struct Case {
    std::vector<Item> in;
    std::string want;
  };
  // In the first row E comes before its parent S in the input but after it in the result. In the
  // second, X is not in the list, so E is left out.
  const std::vector<Case> cases = {
      {{{"E", "S"}, {"S", ""}, {"F", ""}}, "S,E,F"},
      {{{"E", "X"}}, ""},
      {{}, ""},
      // Depth first, children in input order: a season's episodes before the next season.
      {{{"e2", "s1"}, {"s2", "S"}, {"e1", "s1"}, {"S", ""}, {"s1", "S"}, {"e3", "s2"}}, "S,s2,e3,s1,e2,e1"},
      // A cycle is reached from no top-level item.
      {{{"a", "b"}, {"b", "a"}, {"F", ""}}, "F"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(WorkOrder(c.in)), c.want) << Ids(c.in);
}

// Signatures.

class FederationSignatures : public ::testing::Test {
 protected:
  // Skips the whole fixture, so its tests show as skipped rather than failed on a machine without
  // openssl.
  void SetUp() override {
    if (Shell("openssl version >/dev/null 2>&1 && echo ok") != "ok\n") GTEST_SKIP() << "openssl is not installed";
  }
  // A key made by openssl, its PEM files and its raw 64-byte private form.
  PrivateKey OpensslKey() {
    // The file names are fixed: a later call replaces the key that OpensslSign and OpensslVerify
    // use.
    std::string pem = dir_.Join("k.pem");
    EXPECT_EQ(Shell(Sprintf("openssl genpkey -algorithm ed25519 -out %s && openssl pkey -in %s -pubout -out %s && echo ok",
                         pem, pem, dir_.Join("pub.pem"))),
              "ok\n");
    std::string der = Shell(Sprintf("openssl pkey -in %s -outform DER", pem));
    EXPECT_EQ(der.size(), 48u);
    std::array<uint8_t, 32> seed{};
    // The DER form is 48 bytes, a header of 16 and then the seed of 32, hence the copy from the
    // end. The library must derive the same pair from that seed as openssl did.
    std::copy(der.end() - 32, der.end(), seed.begin());
    return notify::InstallKeyFromSeed(seed).value().bytes;
  }
  // Signs with the private key OpensslKey left in k.pem. With -rawin openssl takes the message
  // itself, as Ed25519 needs, and not a digest of it.
  std::string OpensslSign(std::string_view msg) {
    WriteFile(dir_.Join("msg"), msg);
    std::string out = Shell(Sprintf("openssl pkeyutl -sign -rawin -inkey %s -in %s -out %s && echo ok", dir_.Join("k.pem"),
                                 dir_.Join("msg"), dir_.Join("sig")));
    EXPECT_EQ(out, "ok\n");
    return EncodeBase64URL(ReadFile(dir_.Join("sig")));
  }
  // Checks against pub.pem. Text that is not base64url counts as a failed check, and error output
  // is joined to the normal one so that the comparison sees whichever openssl writes to.
  bool OpensslVerify(std::string_view msg, std::string_view sig_b64) {
    WriteFile(dir_.Join("msg"), msg);
    auto sig = DecodeBase64URL(sig_b64);
    if (!sig) return false;
    WriteFile(dir_.Join("sig"), std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
    return Shell(Sprintf("openssl pkeyutl -verify -pubin -rawin -inkey %s -in %s -sigfile %s 2>&1",
                      dir_.Join("pub.pem"), dir_.Join("msg"), dir_.Join("sig"))) ==
           "Signature Verified Successfully\n";
  }
  TempDir dir_;
};

TEST_F(FederationSignatures, RequestsAgreeWithOpenssl) {
  PrivateKey key = OpensslKey();
  // Signed by openssl, checked here.
  const std::string link = "lnk_01JFAKE0000000000000000000", date = std::to_string(UnixSeconds(kT0));
  const std::string nonce = "AAAAAAAAAAAAAAAAAAAAAA", target = "/api/v1/federation/peer/catalog?page=2";
  http::Header h;
  h.Set(kHeaderKey, EncodeBase64URL(PubOf(key)));
  h.Set(kHeaderLink, link);
  h.Set(kHeaderDate, date);
  h.Set(kHeaderNonce, nonce);
  // The signed text comes from RequestMessage, with the same values as the headers, because Verify
  // rebuilds it from them.
  h.Set(kHeaderSignature, OpensslSign(RequestMessage("GET", target, link, date, nonce, "")));
  auto v = Verify(h, "GET", target, "", kT0);
  ASSERT_TRUE(v) << v.error().Message();
  // What Verify hands back comes from the headers, so the caller learns which key signed and still
  // has to decide whether it knows that key.
  EXPECT_TRUE(std::equal(v->key.begin(), v->key.end(), PubOf(key).begin()));
  EXPECT_EQ(v->link, link);
  EXPECT_EQ(v->nonce, nonce);
  EXPECT_EQ(v->signature, h.Get(kHeaderSignature));

  // Signed here, checked by openssl over the text rebuilt from the headers.
  http::Header mine;
  auto sig = Sign(mine, key, "POST", "/api/v1/federation/peer/changed", link, "{\"x\":1}", kT0);
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, mine.Get(kHeaderSignature));
  // 64 bytes in base64 without padding are 86 characters; the 22 of the nonce below hold 16 bytes.
  EXPECT_EQ(sig->size(), 86u);
  EXPECT_EQ(mine.Get(kHeaderNonce).size(), 22u);
  EXPECT_EQ(mine.Get(kHeaderKey), EncodeBase64URL(PubOf(key)));
  EXPECT_EQ(mine.Get(kHeaderDate), date);
  // Written out by hand rather than with RequestMessage, so the layout itself is checked: seven
  // parts joined by line feeds, with none after the body's hash.
  std::string text = "quillmere-peer-v1\nPOST\n/api/v1/federation/peer/changed\n" + link + "\n" + date + "\n" +
                     mine.Get(kHeaderNonce) + "\n" + BodyHash("{\"x\":1}");
  EXPECT_TRUE(OpensslVerify(text, *sig));
}

TEST_F(FederationSignatures, AnswersAgreeWithOpenssl) {
  PrivateKey key = OpensslKey();
  // The signature of a request enters the answer's text as plain characters, so any text of the
  // right length serves here.
  const std::string request_sig = std::string(86, 'A');
  // Written out rather than computed, so the next line checks BodyHash against a constant.
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(BodyHash(""), empty_hash);

  // An answer without a body is signed over the hash of zero bytes.
  http::Header h;
  ASSERT_TRUE(SignAnswer(h, key, request_sig, ""));
  EXPECT_TRUE(OpensslVerify("quillmere-peer-answer-v2\n" + request_sig + "\n" + empty_hash, h.Get(kHeaderSignature)));

  http::Header theirs;
  theirs.Set(kHeaderSignature, OpensslSign("quillmere-peer-answer-v2\n" + request_sig + "\n" + BodyHash("{\"ok\":true}")));
  EXPECT_TRUE(VerifyAnswer(theirs, PubOf(key), request_sig, "{\"ok\":true}"));
  // The signature was made for the body with true; the same headers over false must fail.
  EXPECT_TRUE(Is(VerifyAnswer(theirs, PubOf(key), request_sig, "{\"ok\":false}").error(), kErrBadSignature));
}

TEST(FederationSignatureChecks, EdgeCases) {
  const PrivateKey key = KeyOf(1), other = KeyOf(2);
  const std::string target = "/api/v1/federation/peer/catalog?page=1", body = "{\"a\":1}";
  // Headers signed over an arbitrary text: for values Sign would never write.
  auto signed_as = [&](std::string link, std::string date, std::string nonce) {
    http::Header h;
    h.Set(kHeaderKey, EncodeBase64URL(PubOf(key)));
    h.Set(kHeaderLink, link);
    h.Set(kHeaderDate, date);
    h.Set(kHeaderNonce, nonce);
    std::string msg = RequestMessage("POST", target, link, date, nonce, body);
    auto sig = notify::SignEd25519(key, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    h.Set(kHeaderSignature, EncodeBase64URL(*sig));
    return h;
  };
  const std::string t0 = std::to_string(UnixSeconds(kT0));
  struct Case {
    std::string name;
    // Applied after signing and before checking, so it alters what arrives and not what was
    // signed.
    std::function<void(http::Header&, std::string& method, std::string& target, std::string& body)> change;
    // Positive means that the checker's clock is later than the date in the request.
    Duration verify_at;  // from the signing time
    Error want;          // none: verifies
    std::string link = "lnk_x";
  };
  auto nothing = [](http::Header&, std::string&, std::string&, std::string&) {};
  // The window includes its limits: 300 s either way passes and 301 s does not. A late request
  // with a changed body gives kErrBadSignature, so the signature is judged before the date. A
  // missing signature, nonce or key is kErrNotSigned, while a malformed key or date counts as a
  // bad signature. An absent link header verifies like an empty one.
  const std::vector<Case> cases = {
      {"300 s behind", nothing, seconds(300), Error()},
      {"300 s ahead", nothing, seconds(-300), Error()},
      {"301 s behind", nothing, seconds(301), kErrDateWindow},
      {"301 s ahead", nothing, seconds(-301), kErrDateWindow},
      {"301 s under a bad signature", [](auto&, auto&, auto&, std::string& b) { b += " "; }, seconds(301),
       kErrBadSignature},
      {"empty link", nothing, seconds(0), Error(), ""},
      {"link header absent", [](http::Header& h, auto&, auto&, auto&) { h.Del(kHeaderLink); }, seconds(0), Error(), ""},
      {"one body byte", [](auto&, auto&, auto&, std::string& b) { b[2] = 'b'; }, seconds(0), kErrBadSignature},
      {"method", [](auto&, std::string& m, auto&, auto&) { m = "PUT"; }, seconds(0), kErrBadSignature},
      {"query", [](auto&, auto&, std::string& t, auto&) { t.back() = '2'; }, seconds(0), kErrBadSignature},
      {"link header", [](http::Header& h, auto&, auto&, auto&) { h.Set(kHeaderLink, "lnk_y"); }, seconds(0),
       kErrBadSignature},
      {"date header", [](http::Header& h, auto&, auto&, auto&) {
         // One second is well inside the window, so the refusal comes from the signature, which
         // covers the date.
         h.Set(kHeaderDate, std::to_string(UnixSeconds(kT0) + 1));
       }, seconds(0), kErrBadSignature},
      {"nonce header", [](http::Header& h, auto&, auto&, auto&) { h.Set(kHeaderNonce, "BBBBBBBBBBBBBBBBBBBBBB"); },
       seconds(0), kErrBadSignature},
      {"another key", [&](http::Header& h, auto&, auto&, auto&) { h.Set(kHeaderKey, EncodeBase64URL(PubOf(other))); },
       seconds(0), kErrBadSignature},
      {"short key", [](http::Header& h, auto&, auto&, auto&) { h.Set(kHeaderKey, EncodeBase64URL(std::string(31, 'k'))); },
       seconds(0), kErrBadSignature},
      {"date not a number", [](http::Header& h, auto&, auto&, auto&) { h.Set(kHeaderDate, "12a"); }, seconds(0),
       kErrBadSignature},
      {"no signature", [](http::Header& h, auto&, auto&, auto&) { h.Del(kHeaderSignature); }, seconds(0),
       kErrNotSigned},
      {"no nonce", [](http::Header& h, auto&, auto&, auto&) { h.Set(kHeaderNonce, ""); }, seconds(0), kErrNotSigned},
      {"no key", [](http::Header& h, auto&, auto&, auto&) { h.Del(kHeaderKey); }, seconds(0), kErrNotSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    // Signed anew for each row, so that a change made by one row does not reach the next.
    ASSERT_TRUE(Sign(h, key, "POST", target, c.link, body, kT0));
    std::string m = "POST", t = target, b = body;
    c.change(h, m, t, b);
    auto v = Verify(h, m, t, b, kT0 + c.verify_at);
    if (c.want.IsNone()) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(v->link, c.link);
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(Is(v.error(), c.want)) << v.error().Message();
    }
  }

  // Lengths past 64 are refused even under a good signature; 64 passes.
  EXPECT_TRUE(Verify(signed_as("lnk", t0, std::string(64, 'n')), "POST", target, body, kT0));
  EXPECT_TRUE(Is(Verify(signed_as("lnk", t0, std::string(65, 'n')), "POST", target, body, kT0).error(),
                 kErrBadSignature));
  EXPECT_TRUE(Is(Verify(signed_as(std::string(65, 'l'), t0, "n"), "POST", target, body, kT0).error(),
                 kErrBadSignature));
  // A date far outside any time is judged without overflow.
  for (std::string date : std::vector<std::string>{"9223372036854775807", "-9223372036854775808", "+" + t0}) {
    // The first two dates are the largest and smallest 64-bit numbers, where a plain subtraction
    // from the current time would overflow. The third has a plus sign: it reads as the same second
    // as kT0, and the signature holds because it covers the text with the sign.
    auto v = Verify(signed_as("lnk", date, "n"), "POST", target, body, kT0);
    if (date[0] == '+') {
      EXPECT_TRUE(v) << date;
    } else {
      EXPECT_TRUE(Is(v.error(), kErrDateWindow)) << date;
    }
  }
}

TEST(FederationSignatureChecks, AnAnswerIsBoundToItsRequest) {
  const PrivateKey key = KeyOf(3);
  http::Header a, b;
  std::string sig_a = Sign(a, key, "GET", "/x", "lnk", "", kT0).value();
  // Same key, content and time as the first request. Ed25519 gives equal signatures for equal
  // texts, so the two differ through their fresh nonces.
  std::string sig_b = Sign(b, key, "GET", "/x", "lnk", "", kT0).value();
  EXPECT_EQ(AnswerTo(a), sig_a);
  http::Header answer;
  ASSERT_TRUE(SignAnswer(answer, key, sig_a, "{}"));
  EXPECT_TRUE(VerifyAnswer(answer, PubOf(key), sig_a, "{}"));
  // The answer was signed for the first request and must not pass for the second, though both
  // asked for the same thing.
  EXPECT_TRUE(Is(VerifyAnswer(answer, PubOf(key), sig_b, "{}").error(), kErrBadSignature));
  EXPECT_TRUE(Is(VerifyAnswer(answer, PubOf(KeyOf(4)), sig_a, "{}").error(), kErrBadSignature));
  // An answer without a signature is a bad one; there is no separate error as there is for
  // requests.
  EXPECT_TRUE(Is(VerifyAnswer(http::Header(), PubOf(key), sig_a, "{}").error(), kErrBadSignature));
}

TEST(FederationFingerprint, MatchesShellTools) {
  if (Shell("command -v sha256sum xxd base32 >/dev/null && echo ok") != "ok\n") GTEST_SKIP() << "coreutils or xxd missing";
  TempDir dir;
  // The bytes come from fixed seeds, so a mismatch can be repeated by hand with the same commands.
  for (uint8_t fill : {1, 7, 200}) {
    PrivateKey key = KeyOf(fill);
    auto pub = PubOf(key);
    WriteFile(dir.Join("pub"), std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
    // Hashes the raw public key, turns the hexadecimal text back into bytes and keeps the first
    // ten. These 80 bits fill 16 base32 characters without padding, and the line feed makes 17.
    std::string b32 = Shell(Sprintf("sha256sum %s | cut -c1-64 | xxd -r -p | head -c 10 | base32", dir.Join("pub")));
    ASSERT_EQ(b32.size(), 17u) << b32;
    std::string want = b32.substr(0, 4) + "-" + b32.substr(4, 4) + "-" + b32.substr(8, 4) + "-" + b32.substr(12, 4);
    EXPECT_EQ(Fingerprint(pub), want);
    // Four groups of four characters and three dashes.
    EXPECT_EQ(Fingerprint(pub).size(), 19u);
  }
}

// The replay guard, its clock given with each use.

TEST(FederationNonceCache, OwnersGenerationsAndLimits) {
  // The constructor's number limits a generation as a whole, and PerOwner limits one owner's part
  // of it.
  NonceCache c(1'000'000);
  c.PerOwner(43'200);
  EXPECT_TRUE(c.UseFor("link-a", "n1", kT0));
  EXPECT_TRUE(c.UseFor("link-b", "n1", kT0));  // the same nonce for another owner
  EXPECT_FALSE(c.UseFor("link-a", "n1", kT0 + seconds(1)));
  EXPECT_TRUE(c.Use("n1", kT0));  // the empty owner is an owner of its own
  // Still refused through the next generation: at least 600 s in all.
  EXPECT_FALSE(c.UseFor("link-a", "n1", kT0 + seconds(599)));
  // The first use after 600 s starts a new generation, and the nonce is now found in the old one.
  // At 1200 s the second generation is 599 s old and still stands. At 1202 s it is 601 s old, so
  // the one holding the nonce is dropped. Refused uses in between did not renew it.
  EXPECT_FALSE(c.UseFor("link-a", "n1", kT0 + seconds(601)));
  EXPECT_FALSE(c.UseFor("link-a", "n1", kT0 + seconds(1200)));
  // Two rotations later it is forgotten.
  EXPECT_TRUE(c.UseFor("link-a", "n1", kT0 + seconds(1202)));
}

TEST(FederationNonceCache, OwnerQuota) {
  NonceCache c(1'000'000);
  c.PerOwner(43'200);
  // Stops at the first refusal instead of reporting thousands of them.
  for (int i = 0; i < 43'200; ++i) ASSERT_TRUE(c.UseFor("link-a", std::to_string(i), kT0)) << i;
  // A nonce not seen before is refused too once the owner's quota is used up, while another owner
  // still gets through.
  EXPECT_FALSE(c.UseFor("link-a", "one-more", kT0));
  EXPECT_TRUE(c.UseFor("link-b", "one-more", kT0));
  // A new generation gives the owner its quota again.
  EXPECT_TRUE(c.UseFor("link-a", "one-more", kT0 + seconds(601)));
}

TEST(FederationNonceCache, AFullGenerationRefusesEveryone) {
  // Three owners with one nonce each fill the generation, so the fourth is refused although it has
  // used nothing itself.
  NonceCache c(3);
  EXPECT_TRUE(c.UseFor("a", "1", kT0));
  EXPECT_TRUE(c.UseFor("b", "2", kT0));
  EXPECT_TRUE(c.UseFor("c", "3", kT0));
  EXPECT_FALSE(c.UseFor("d", "4", kT0));
  // The refused nonce was not stored. That lets the same one pass once the next generation has
  // begun.
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_TRUE(c.UseFor("d", "4", kT0 + seconds(601)));
  EXPECT_EQ(c.Size(), 4u);  // three in the old generation, one in the new
}

// Invitation codes.

Code SampleCode(std::vector<std::string> addresses) {
  // Each field gets its own range of bytes, 0x00 to 0x0F, 0xA0 to 0xAF and 0x50 to 0x5F, so fields
  // swapped in the layout would show.
  Code c;
  for (int i = 0; i < 16; ++i) {
    c.pin[i] = static_cast<uint8_t>(i);
    c.secret[i] = static_cast<uint8_t>(0xA0 + i);
    c.invite[i] = static_cast<uint8_t>(0x50 + i);
  }
  c.addresses = std::move(addresses);
  return c;
}

void ExpectSame(const Code& got, const Code& want) {
  EXPECT_EQ(got.pin, want.pin);
  EXPECT_EQ(got.secret, want.secret);
  EXPECT_EQ(got.invite, want.invite);
  EXPECT_EQ(got.addresses, want.addresses);
}

TEST(FederationCodes, RoundTripAndLayout) {
  // One name and one address with a port, so that both the count and the separate lengths are
  // exercised.
  Code c = SampleCode({"https://films.example.org", "http://192.168.1.20:8097"});
  std::string text = c.Encode();
  EXPECT_TRUE(text.starts_with("qml1."));
  auto back = ParseCode(text);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSame(*back, c);
  // One address of 25 characters: 76 bytes, 107 characters.
  EXPECT_EQ(SampleCode({"https://a.example.org:443"}).Encode().size(), 107u);
}

TEST(FederationCodes, ReadsACodeAssembledInPython) {
  if (Shell("python3 -c 'print(1)' 2>/dev/null") != "1\n") GTEST_SKIP() << "python3 is not installed";
  // Builds the layout independently of Encode: a version byte, three fields of 16 bytes, the
  // number of addresses, then a length byte before each address. The ranges are those of
  // SampleCode, and the base64 is the URL-safe kind without padding.
  std::string code = Shell(R"(python3 -c '
import base64
addrs = [b"https://quill.example.net/base", b"http://[fd7a:115c:a1e0::1]:8097"]
b = bytes([2]) + bytes(range(16)) + bytes(range(0xA0, 0xB0)) + bytes(range(0x50, 0x60)) + bytes([len(addrs)])
for a in addrs: b += bytes([len(a)]) + a
print("qml1." + base64.urlsafe_b64encode(b).decode().rstrip("="))
')");
  ASSERT_TRUE(code.starts_with("qml1.")) << code;
  // The words in front check that the code is found inside a longer text.
  auto c = ParseCode("Voici le code : " + code);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectSame(*c, SampleCode({"https://quill.example.net/base", "http://[fd7a:115c:a1e0::1]:8097"}));
}

// The raw bytes of a code, for codes Encode would never write.
std::string CodeOf(uint8_t version, std::vector<std::string> addresses, size_t count_override = 99,
                   std::string extra = "") {
  std::string b(1, static_cast<char>(version));
  // The three 16-byte fields, whose content does not matter to the tests that use this.
  b += std::string(48, '\x11');
  // A count_override of 99 stands for the real number of addresses; another value writes a count
  // that does not match them.
  b += static_cast<char>(count_override == 99 ? addresses.size() : count_override);
  // One byte holds the length, so an address passed in here must stay under 256 bytes.
  for (const auto& a : addresses) b += static_cast<char>(a.size()) + a;
  b += extra;
  return "qml1." + EncodeBase64URL(b);
}

TEST(FederationCodes, FindingAndReadingEdgeCases) {
  const std::string addr = "https://films.example.org";
  // 50 + 1 + 25 = 76 bytes: not a multiple of 3, so its text length is 102, not a multiple
  // of 4; one of 74 bytes (an address of 23) has 99 characters; one of 75 bytes has 100.
  const std::string good = CodeOf(2, {addr});
  const std::string four = CodeOf(2, {"https://film.example.org"});  // 75 bytes: 100 characters
  // The length without the five characters of "qml1." is a whole number of base64 groups. One to
  // three letters glued on then form an incomplete group, which the rows below expect to be left
  // out.
  ASSERT_EQ((four.size() - 5) % 4, 0u);
  const std::string other = CodeOf(2, {"https://other.example"});
  // 8 + 180 + 8 bytes. Four of these, each with its length byte, make 50 + 4 * 197 = 838 bytes, or
  // 1118 characters, past the limit of 1000.
  std::string long_addr = "https://" + std::string(180, 'a') + ".example";  // 196 bytes
  std::string over_1000 = CodeOf(2, {long_addr, long_addr, long_addr, long_addr});
  ASSERT_GT(over_1000.size() - 5, 1000u);

  struct Case {
    std::string name;
    std::string text;
    std::string want_first_address;  // empty: no code reads
  };
  // White space inside a code is bridged, so one broken over lines still reads. Candidates are
  // tried from the left, and the first that reads wins; after four failures the good fifth is not
  // reached. The two short rows hit different limits: 29 bytes give 39 characters, too few already
  // as text, while 48 bytes give 64 characters but decode to too few bytes.
  const std::vector<Case> cases = {
      {"bare", good, addr},
      {"in a sentence before a full stop", "Mon code est " + good + ". À bientôt", addr},
      {"split by a line break", good.substr(0, 40) + "\n" + good.substr(40), addr},
      {"spaced out", good.substr(0, 30) + "  " + good.substr(30, 30) + " " + good.substr(60), addr},
      {"one glued letter", four + "a", "https://film.example.org"},
      {"two glued letters", four + "ab", "https://film.example.org"},
      {"three glued letters", four + "abc", "https://film.example.org"},
      {"the first that reads wins", "qml1." + std::string(60, 'A') + " " + other + " " + good, "https://other.example"},
      {"only four candidates of a text", "qml1." + std::string(50, 'A') + ", qml1." + std::string(50, 'A') +
                                             ", qml1." + std::string(50, 'A') + ", qml1." + std::string(50, 'A') +
                                             ", " + good,
       ""},
      {"version 1", CodeOf(1, {addr}), ""},
      {"version 3", CodeOf(3, {addr}), ""},
      {"no address", CodeOf(2, {}), ""},
      {"nine addresses", CodeOf(2, std::vector<std::string>(9, addr)), ""},
      {"count above the entries", CodeOf(2, {addr}, 2), ""},
      {"ftp address", CodeOf(2, {"ftp://files.example.org"}), ""},
      {"bytes after the last address are ignored", CodeOf(2, {addr}, 99, "tail"), addr},
      {"over 1000 characters", over_1000, ""},
      {"under 40 characters", "qml1." + EncodeBase64URL(std::string(29, '\x02')), ""},
      {"under 50 bytes", "qml1." + EncodeBase64URL(std::string(1, '\x02') + std::string(47, '\x01')), ""},
      {"not base64 at all", "qml1." + std::string(45, '-') + "!", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCode(c.text);
    if (c.want_first_address.empty()) {
      ASSERT_FALSE(got);
      // However a text fails, the caller gets this one error.
      EXPECT_TRUE(Is(got.error(), kErrNotCode));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->addresses.at(0), c.want_first_address);
    }
  }
}

TEST(FederationCodes, CleanAddress) {
  struct Case {
    std::string in, want;  // want empty: refused
  };
  // Surrounding spaces and trailing slashes go, the scheme becomes lower case while the host keeps
  // its letters, and escapes in the path are decoded. A bare ? or # is dropped, but one with text
  // after it is refused, as is user info. For the length, 8 + 184 + 8 = 200 bytes pass and 208 do
  // not.
  const std::vector<Case> cases = {
      {"https://films.example.org/", "https://films.example.org"},
      {"  http://192.168.1.20:8097  ", "http://192.168.1.20:8097"},
      {"https://Films.Example.org/quill//", "https://Films.Example.org/quill"},
      {"HTTPS://x.example", "https://x.example"},
      {"http://[fd7a:115c:a1e0::1]:8097/", "http://[fd7a:115c:a1e0::1]:8097"},
      {"https://x.example/a%20b", "https://x.example/a b"},
      {"https://x.example/?", "https://x.example"},
      {"https://x.example/#", "https://x.example"},
      {"https://user@x.example", ""},
      {"https://user:pw@x.example", ""},
      {"https://x.example/?a=1", ""},
      {"https://x.example/#top", ""},
      {"ftp://x.example", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"x.example:8097", ""},
      {"/relative", ""},
      {"", ""},
      {"https://" + std::string(192, 'a') + ".example", ""},  // 8 + 192 + 8 = 208 bytes
      {"https://" + std::string(184, 'a') + ".example", "https://" + std::string(184, 'a') + ".example"},  // 200
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanAddress(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      // The same error as for an unreadable code, so callers handle both alike.
      EXPECT_TRUE(Is(got.error(), kErrNotCode));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FederationCodes, RandomAndMutatedTextsNeverCrash) {
  // Run under the address sanitizer too: no read past the input whatever the bytes.
  std::mt19937 rng(20261218);
  // Starting from a good code keeps many mutations close to readable, which takes them deeper into
  // the parser than noise alone would.
  const std::string good = SampleCode({"https://films.example.org", "http://10.0.0.2:8097"}).Encode();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_. \n";
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string t = good;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may be the very end, which is valid for inserting and cutting; replacing and
      // erasing test for it. Adding one also avoids a remainder by zero once the text is empty.
      size_t at = rng() % (t.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < t.size()) t[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          // Cuts the text off at the position, which may leave nothing; the edits after it must
          // cope with that.
          t = t.substr(0, at);
      }
    }
    if (ParseCode(t)) ++read;
    // From 0 to 299 bytes of any value, zero bytes included. The prefix put before them below gets
    // the noise past the search for a code.
    std::string noise(rng() % 300, ' ');
    for (char& ch : noise) ch = static_cast<char>(rng() % 256);
    (void)ParseCode("qml1." + noise);
    (void)ParseOneCode("qml1." + noise);
    (void)CleanAddress(noise);
  }
  // Shows that some changed texts still read, so the rounds did not merely exercise the refusals.
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace quillmere::federation
