/*
 * Forwards two torrent-client requests to an injected call and turns the JSON answer into a
 * checked Status. Add and Status only build their parameters; Call holds the shared path, which
 * sets the time limit, sorts failures into coded errors and refuses oversized answers. The
 * module's own text is shown only for the two known error codes.
 */
#include "transfer/transfer.h"

#include <algorithm>

#include "modules/protocol/protocol.h"

namespace quillmere::transfer {

using nlohmann::json;

namespace {
constexpr const char* kType = "transfer.Error";
constexpr std::string_view kSilent = "Le module du client de téléchargement ne répond pas.";
constexpr std::string_view kTooLong = "Le module du client de téléchargement a donné une réponse trop longue.";
// kMaxRef and kMaxPath count bytes, not characters. A value equal to its limit still passes.
constexpr size_t kMaxRef = 160, kMaxFiles = 10000, kMaxPath = 4096;
}  // namespace

quillmere::Error MakeError(std::string_view code, std::string message) {
  return NewCodedError(kType, std::string(code), 502, std::move(message));
}

Result<transfer::Status> Remote::Call(const Context& ctx, std::string_view method, const json& params) const {
  // The limit sits on the derived context, so ctx.Done() below tells the caller's own cancellation
  // apart from a module that took too long.
  auto [c, cancel] = WithTimeout(ctx, limit_);
  json r;
  quillmere::Status s = call_(c, method, params, r);
  cancel();
  if (!s) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Any other error, whatever its type, ends in the fixed kSilent sentence under kUnavailable.
    if (const protocol::Error* e = As<protocol::Error>(s.error()); e && (e->code == kRefused || e->code == kUnavailable))
      return Fail(MakeError(e->code, protocol::Text(e->message)));
    return Fail(MakeError(kUnavailable, std::string(kSilent)));
  }
  transfer::Status out{.ref = protocol::StringField(r, "ref"),
                       .name = protocol::Text(protocol::StringField(r, "name")),
                       .size = protocol::IntField(r, "size"),
                       .ratio = std::clamp(protocol::RealField(r, "ratio"), 0.0, 1.0),
                       .peers = static_cast<int>(protocol::IntField(r, "peers")),
                       .rate = protocol::IntField(r, "rate"),
                       .missing = protocol::BoolField(r, "missing"),
                       .done = protocol::BoolField(r, "done")};
  if (out.ref.size() > kMaxRef) return Fail(MakeError(kUnavailable, std::string(kTooLong)));
  // An absent files field, or one that is not an array, gives an empty list and no error.
  if (const json* files = protocol::Field(r, "files"); files && files->is_array()) {
    if (files->size() > kMaxFiles) return Fail(MakeError(kUnavailable, std::string(kTooLong)));
    for (const json& f : *files) {
      File one{.path = protocol::StringField(f, "path"), .size = protocol::IntField(f, "size")};
      // One bad entry fails the whole answer, so no caller gets a partial file list.
      if (one.path.size() > kMaxPath || one.size < 0) return Fail(MakeError(kUnavailable, std::string(kTooLong)));
      out.files.push_back(std::move(one));
    }
  }
  return out;
}

Result<transfer::Status> Remote::Add(const Context& ctx, std::string_view magnet) const {
  return Call(ctx, "transfer.add", json{{"magnet", magnet}});
}

Result<transfer::Status> Remote::Status(const Context& ctx, std::string_view ref) const {
  return Call(ctx, "transfer.status", json{{"ref", ref}});
}

}  // namespace quillmere::transfer
