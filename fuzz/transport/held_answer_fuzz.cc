// Answers read over a held connection (a reverse tunnel, a stream of a punched connection):
// any bytes the other server writes are read as at most one answer, never past what it
// sent, and a body never holds more than arrived.
#include <cstring>

#include "fuzz/fuzz.h"
#include "transport/streamclient/streamclient.h"

namespace {

class Bytes final : public quillmere::http::Stream {
 public:
  explicit Bytes(std::string_view in) : in_(in) {}
  quillmere::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  quillmere::Status Write(std::string_view) override { return quillmere::Ok(); }
  void Close() override {}

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  bool dialled = false;
  streamclient::Transport t({.dial = [&](const Context&) -> Result<std::unique_ptr<http::Stream>> {
    if (dialled) return Fail(Error::New("no second connection"));
    dialled = true;
    return std::unique_ptr<http::Stream>(new Bytes(in));
  }});
  outbound::Request req;
  req.url = "http://linked-server/api/v1/federation/peer/catalog";
  Result<outbound::StreamResponse> r = t.RoundTrip(Context(), req);
  if (!r) return 0;
  fuzz::Check(r->status >= 0 && r->status <= 999, "a status beyond three digits", in);
  size_t total = 0;
  char buf[4096];
  for (;;) {
    Result<size_t> n = r->body->Read(buf);
    if (!n || *n == 0) break;
    total += *n;
    fuzz::Check(total <= in.size(), "a body longer than what was sent", in);
  }
  r->body->Close();
  return 0;
}
