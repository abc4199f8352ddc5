// The answers of the modules the download manager calls, and the RAR module's own requests:
// the first byte picks the call, the rest is the JSON the module sends. Whatever comes, the clients' bounds hold.
#include <nlohmann/json.hpp>

#include "debrid/remote/remote.h"
#include "downloads/archivewire/archivewire.h"
#include "downloads/torrentwire/torrentwire.h"
#include "fuzz/fuzz.h"
#include "indexsearch/indexsearch.h"
#include "transfer/transfer.h"

// One parsed JSON value stands in for everything a module replies. Cases 1 to 5 give it to a
// client through a caller that ignores the method and its parameters; the rest pass it straight to
// a wire reader. Torrent status, transfer and index search results are checked against bounds,
// while the other cases only run the reading code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  // The selector needs one byte, and with none size - 1 would wrap round to a huge length.
  if (size == 0) return 0;
  // With exceptions off, malformed text gives a discarded value instead of a throw that would end
  // the run.
  nlohmann::json answer = nlohmann::json::parse(fuzz::Text(data + 1, size - 1), nullptr, false);
  if (answer.is_discarded()) return 0;
  auto caller = [&](const Context&, std::string_view, const nlohmann::json&, nlohmann::json& result) -> Status {
    // Copied rather than moved, so a case that makes two calls gets the same value for both.
    result = answer;
    return Ok();
  };
  const Context ctx;
  switch (data[0] % 9) {
    case 0: {
      Result<downloads::torrentwire::Status> s = downloads::torrentwire::ParseStatus(answer);
      if (s) {
        fuzz::Check(s->ref.size() <= downloads::torrentwire::kMaxRef, "a reference over its bound", s->ref);
        // What parses writes back to what parses to the same record (the name, cleaned
        // once, may be cut again).
        Result<downloads::torrentwire::Status> again =
            downloads::torrentwire::ParseStatus(nlohmann::json::parse(downloads::torrentwire::ToJSON(*s).dump()));
        fuzz::Check(again.has_value(), "a status does not read back", s->ref);
        // Taking over the first name leaves the comparison to the other fields.
        again->name = s->name;
        fuzz::Check(*again == *s, "a status reads back changed", s->ref);
      }
      break;
    }
    case 1: {
      transfer::Remote r(caller);
      // The top bit picks between two calls within the same remainder: byte 1 asks for Status, and
      // byte 136 (15 * 9 + 1, top bit set) runs Add.
      Result<transfer::Status> s = data[0] & 0x80 ? r.Add(ctx, "magnet:?xt=urn:btih:x") : r.Status(ctx, "ref");
      if (s) {
        fuzz::Check(s->ratio >= 0 && s->ratio <= 1, "a ratio out of 0..1");
        fuzz::Check(s->files.size() <= 10000, "too many files");
        for (const transfer::File& f : s->files) fuzz::Check(f.size >= 0, "a negative size", f.path);
      }
      break;
    }
    case 2: {
      indexsearch::Remote r(caller);
      Result<indexsearch::Answer> a = r.Query(ctx, "film");
      if (a) {
        fuzz::Check(a->results.size() <= 100, "more than 100 results");
        for (const indexsearch::Result& one : a->results)
          fuzz::Check(indexsearch::ValidMagnet(one.magnet) && one.size >= 0 && one.seeders >= 0, "a bad result",
                      one.magnet);
      }
      break;
    }
    case 3: {
      debrid::remote::Provider p(caller);
      (void)p.Connect(ctx, "login", "password");
      (void)p.Unlock(ctx, "token", "https://example.org/f");
      break;
    }
    case 4: {
      debrid::remote::Provider p(caller);
      (void)p.SubmitMagnet(ctx, "token", "magnet:?xt=urn:btih:x");
      (void)p.Torrent(ctx, "token", "ref");
      break;
    }
    case 5: {
      debrid::remote::Provider p(caller);
      (void)p.Hosters(ctx);
      break;
    }
    case 6:
      (void)downloads::archivewire::ListResult::FromJSON(answer);
      break;
    case 7: {
      protocol::Answer a{.result = answer, .has_result = true};
      (void)downloads::archivewire::ReadResult::FromAnswer(a);
      break;
    }
    default:
      (void)downloads::archivewire::SourceRequest::FromJSON(answer);
      break;
  }
  return 0;
}
