// Ed25519 keys and signed repository documents made with the openssl program: keys from
// "openssl genpkey -algorithm ed25519", signatures from "openssl pkeyutl -sign -rawin" over
// the text of the document's kind. Tests that include it link qm_modules_repo.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/process.h"
#include "modules/repo/repo.h"
#include "testing/tempdir.h"

namespace quillmere::testing {

inline std::string OpenSSL(const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = "/usr/bin/openssl";
  cmd.args = args;
  cmd.args.insert(cmd.args.begin(), cmd.path);
  Context ctx;
  Result<Collected> c = Collect(ctx, cmd, 1 << 20, true);
  EXPECT_TRUE(c.has_value() && c->status.Success()) << (c ? c->out : c.error().Message());
  return c ? c->out : "";
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An Ed25519 key pair of the openssl program.
class Signer {
 public:
  Signer(const TempDir& dir, const std::string& name) : dir_(dir), pem_(dir.Join(name + ".pem")) {
    OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", pem_});
    std::string der = dir.Join(name + ".pub");
    OpenSSL({"pkey", "-in", pem_, "-pubout", "-outform", "DER", "-out", der});
    std::string pub = ReadWholeFile(der);
    text_ = "ed25519:" + EncodeBase64(std::string_view(pub).substr(pub.size() - 32));
  }
  const std::string& text() const { return text_; }
  modules::repo::PublicKey key() const { return modules::repo::ParseKey(text_).value(); }
  std::string id() const { return modules::repo::KeyID(key()); }

  std::string Sign(std::string_view kind, std::string_view payload) const {
    return SignBytes(modules::repo::SignedBytes(kind, payload));
  }
  // The plain Ed25519 signature (64 bytes) of the bytes themselves.
  std::string SignBytes(std::string_view bytes) const {
    std::string msg = dir_.Join("msg"), sig = dir_.Join("sig");
    std::ofstream(msg, std::ios::binary) << bytes;
    OpenSSL({"pkeyutl", "-sign", "-inkey", pem_, "-rawin", "-in", msg, "-out", sig});
    return ReadWholeFile(sig);
  }
  // The envelope of a payload signed as kind.
  std::string Envelope(std::string_view kind, const nlohmann::ordered_json& payload) const {
    return EnvelopeOf(kind, payload.dump());
  }
  // The envelope of a payload given as its text, which need not be JSON.
  std::string EnvelopeOf(std::string_view kind, const std::string& text) const {
    return nlohmann::ordered_json{
        {"payload", EncodeBase64(text)}, {"key_id", id()}, {"signature", EncodeBase64(Sign(kind, text))}}
        .dump();
  }

 private:
  const TempDir& dir_;
  std::string pem_, text_;
};

}  // namespace quillmere::testing
