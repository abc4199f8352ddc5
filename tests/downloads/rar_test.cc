// RAR archives through a fake RAR module spoken to over the real module protocol: the fake
// lists and reads a small archive format of its own, reading every byte of it back from the
// server through "archive.source", as the real module reads a RAR.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "downloads/archivewire/archivewire.h"
#include "downloads/bindings.h"
#include "downloads/fetch_fixture.h"
#include "modules/protocol/protocol.h"
#include "testing/eventually.h"

namespace quillmere::downloads {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The length is given because the magic ends in a zero byte, at which a view made from the plain
// literal would stop.
constexpr std::string_view kMagic{"Rar!\x1a\x07\x01\x00", 8};

// The fake archive: the RAR 5 magic, a 4-byte length, a JSON header naming the entries, then
// their bytes one after another.
std::string FakeRar(const std::vector<std::pair<std::string, std::string>>& files) {
  json entries = json::array();
  for (const auto& [name, data] : files) entries.push_back({{"name", name}, {"size", data.size()}});
  std::string header = json{{"entries", entries}}.dump();
  std::string out(kMagic);
  uint32_t n = static_cast<uint32_t>(header.size());
  // The length is written lowest byte first: 300 becomes 2C 01 00 00. Header() reads it back the
  // same way.
  for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
  out += header;
  for (const auto& [name, data] : files) out += data;
  return out;
}

// A RAR module program at the other end of a socket pair.
class FakeRarModule final : public ArchiveProgram {
 public:
  // What the module does, set by the tests.
  size_t page = 500;
  // While this is empty the module lists normally.
  std::string refuse;          // a module error code to answer archive.list with
  bool wrong_index = false;    // the second page starts at the wrong index
  bool overlong_read = false;  // archive.read answers one byte more than asked
  // Raised on the module's thread and read by the test, hence atomic.
  std::atomic<int> sources{0}, closes{0};

  // Two protocol peers share a socket pair: server_ plays the server's end, module_ the program's
  // end. Requests travel both ways, as the module has to ask for archive bytes while it is
  // answering a call. The threads start last, once both peers exist.
  FakeRarModule() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = protocol::NewServerPeer(fds[0], [this](const Context& c, std::string_view m, const json& p) {
      protocol::Handler h;
      {
        // The handler is copied under the lock and called outside it, so a read that waits for
        // bytes does not block Serve.
        std::lock_guard lock(mu_);
        if (auto it = served_.find(std::string(m)); it != served_.end()) h = it->second;
      }
      if (!h) return Result<protocol::Reply>(Fail(Error::Make(protocol::Error("unknown", "no such method"))));
      return h(c, m, p);
    });
    module_ = protocol::NewPeer(fds[1], [this](const Context& c, std::string_view m, const json& p) {
      return Answer(c, m, p);
    });
    threads_.emplace_back([this] { (void)server_->Run(Context()); });
    threads_.emplace_back([this] { (void)module_->Run(Context()); });
  }
  // Closing both peers makes their Run loops end. Without that the joins would wait forever, and
  // the threads use members of this object, so they must be finished before it goes.
  ~FakeRarModule() override {
    (void)server_->Close();
    (void)module_->Close();
    for (std::thread& t : threads_) t.join();
  }
  // The call goes through the socket and its JSON, not straight to Answer, so the real encoding is
  // tested too.
  Status Call(const Context& ctx, std::string_view method, const json& params, protocol::Answer* answer) override {
    return server_->Call(ctx, method, params, answer);
  }
  // A second handler for the same method replaces the first. The lock is needed because the peer's
  // thread looks handlers up meanwhile.
  void Serve(std::string method, protocol::Handler handler) override {
    std::lock_guard lock(mu_);
    served_[std::move(method)] = std::move(handler);
  }
  Status Check(const Context&) override { return Ok(); }
  // Leaves the peers running; the destructor is what ends them.
  void Close() override {}
  void Configure(const Context&, bool, const modules::Values&) override {}
  modules::Manifest Manifest() const override { return {.id = "downloads.archives.more"}; }
  Status Purge(const Context&) override { return Ok(); }
  std::string Unavailable() const override { return ""; }
  std::vector<modules::Notice> Notices() const override { return {}; }

 private:
  // Bytes of the archive, asked of the server.
  Result<std::string> Source(const Context& c, const std::string& ref, int64_t off, int64_t len) {
    std::string out;
    // One request asks for 4 MiB at most and may bring less, so the loop goes on from what it has:
    // 10 MiB take at least three requests, of 4, 4 and 2 MiB.
    while (static_cast<int64_t>(out.size()) < len) {
      ++sources;
      protocol::Answer a;
      TRY(module_->Call(c, "archive.source",
                        {{"ref", ref}, {"offset", off + static_cast<int64_t>(out.size())},
                         {"length", std::min<int64_t>(len - static_cast<int64_t>(out.size()), 4 << 20)}},
                        &a));
      std::string piece;
      // The bytes come either attached to the answer or as base64 in its "data" field, and both
      // forms are accepted.
      if (!a.bytes.empty()) {
        piece.assign(a.bytes.begin(), a.bytes.end());
      } else if (a.result.contains("data")) {
        std::vector<uint8_t> b = DecodeBase64(a.result["data"].get<std::string>()).value();
        piece.assign(b.begin(), b.end());
      }
      // An empty piece means the end of the archive. Without this stop the loop would ask forever.
      // The result is then shorter than asked, so a caller that needs the full length must check
      // it.
      if (piece.empty()) break;
      out += piece;
    }
    return out;
  }
  // The header of the archive: its entries and where their bytes begin.
  Result<std::pair<json, int64_t>> Header(const Context& c, const std::string& ref) {
    // 12 bytes are the 8 of the magic and the 4 of the length.
    std::string head = TRY(Source(c, ref, 0, 12));
    if (head.size() < 12) return Fail(Error::Make(protocol::Error("archive_corrupt", "short")));
    uint32_t n = 0;
    // The cast to unsigned char keeps bytes above 127 from being extended with ones, which would
    // spoil the higher bytes of the length.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(head[8 + i])) << (8 * i);
    std::string text = TRY(Source(c, ref, 12, n));
    return std::pair(json::parse(text), int64_t{12} + n);
  }
  Result<protocol::Reply> Answer(const Context& c, std::string_view method, const json& p) {
    std::string ref = p.value("ref", "");
    // Handled before the header is read, so closing an archive asks the server for nothing.
    if (method == "archive.close") {
      ++closes;
      return protocol::Reply(json::object());
    }
    // The header is fetched again for each list and read, so the fake keeps nothing between calls.
    // These extra reads reach the server as well.
    auto [header, data_at] = TRY(Header(c, ref));
    const json& entries = header["entries"];
    if (method == "archive.list") {
      if (!refuse.empty()) return Fail(Error::Make(protocol::Error(refuse, "refusé par le module")));
      int64_t from = p.value("from", 0), max = p.value("max", 0);
      // A positive max from the caller replaces the page size, and it also turns off "more" below.
      size_t count = max > 0 ? static_cast<size_t>(max) : page;
      json out = json::array();
      // Entries are numbered by their place in the archive across pages. The wrong_index fault
      // shifts the numbers on later pages only, so it needs more entries than fit on one page.
      for (size_t i = static_cast<size_t>(from); i < entries.size() && out.size() < count; ++i)
        out.push_back({{"index", wrong_index && from > 0 ? i + 1 : i},
                       {"name", entries[i]["name"]},
                       {"size", entries[i]["size"]},
                       {"regular", true}});
      // With three entries and a page of one, the pages from 0 and 1 report more and the page from
      // 2 does not.
      bool more = static_cast<size_t>(from) + out.size() < entries.size() && max == 0;
      return protocol::Reply(json{{"entries", out}, {"more", more}});
    }
    if (method == "archive.read") {
      size_t index = p.value("index", 0);
      // The entries lie one after another, so the start of one is the start of the data plus the
      // sizes of those before it.
      int64_t at = data_at;
      for (size_t i = 0; i < index; ++i) at += entries[i]["size"].get<int64_t>();
      int64_t size = entries[index]["size"], off = p.value("offset", 0), max = p.value("max", 0);
      // The extra byte of overlong_read shows only while the entry has more left than was asked
      // for. At its end the remaining size cuts the answer.
      int64_t n = std::min(max + (overlong_read ? 1 : 0), size - off);
      std::string data = TRY(Source(c, ref, at + off, n));
      return protocol::Reply(json{{"data", EncodeBase64(data)}, {"eof", off + n >= size}});
    }
    return Fail(Error::Make(protocol::Error("unknown", "no such method")));
  }

  std::shared_ptr<protocol::Peer> server_, module_;
  std::vector<std::thread> threads_;
  // Guards served_, which the tests' side fills and the peer's thread reads.
  std::mutex mu_;
  std::map<std::string, protocol::Handler> served_;
};

// RarTest joins the fake module to a real service through RarModule, the binding under test, and
// feeds it archives written straight to the part file.
class RarTest : public FetchFixture {
 protected:
  void SetUp() override {
    FetchFixture::SetUp();
    svc_->SetArchives(true);
    module_ = std::make_shared<FakeRarModule>();
    binding_ = std::make_shared<RarModule>(module_, svc_);
    binding_->Configure(ctx_, true, {});
  }
  // The order matters: the binding, made from both the module and the service, goes first, then
  // the fixture and the service. The module goes last, as its destructor ends the threads the
  // others talk through.
  void TearDown() override {
    binding_->Close();
    binding_.reset();
    FetchFixture::TearDown();
    svc_.reset();
    module_.reset();
  }
  // Nothing is fetched from the address. The row is queued and the whole archive written where a
  // finished download would lie.
  Download Arrived(const std::string& data) {
    Download d = Queue("https://example.org/Lot.rar", movies_, "Lot.rar");
    Write(svc_->NewPart(ctx_, d), data);
    return d;
  }
  Status Unpack(Download& d) { return svc_->Unpack(ctx_, d, svc_->FindPart(ctx_, d), nullptr); }
  // Lists extracted files and not the download itself, whose name has no ".x" after the id. A
  // missing folder gives an empty list, because the iterator would throw.
  std::vector<std::string> Staged(const Download& d) {
    std::vector<std::string> out;
    std::string dir = movies_root_ + "/.quillmere";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(d.id.String() + ".x")) out.push_back(n);
    }
    return out;
  }

  std::shared_ptr<FakeRarModule> module_;
  std::shared_ptr<RarModule> binding_;
};

TEST_F(RarTest, ARarIsListedReadAndImportedInTheModulesOrder) {
  module_->page = 1;  // a page per entry
  std::string b = Bytes(300'000, 2), a = Bytes(200'000, 1);
  Download d = Arrived(FakeRar({{"Deux.2002.mkv", b}, {"Un.2001.mkv", a}, {"notes.txt", "x"}}));
  ASSERT_TRUE(Unpack(d)) << lines_.str();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed");
  // Two of the three entries count: the text file is neither a video nor a sound.
  EXPECT_EQ(got.import_done, 2);
  EXPECT_EQ(got.imported_as, "Un (2001)/Un.2001.mkv") << "the module's order, not the names'";
  EXPECT_TRUE(Read(movies_root_ + "/Deux (2002)/Deux.2002.mkv") == b);
  EXPECT_TRUE(Read(movies_root_ + "/Un (2001)/Un.2001.mkv") == a);
  // After a full import the archive itself is gone.
  EXPECT_TRUE(svc_->FindPart(ctx_, got).empty());
  // The close reaches the module on another thread, so the count is polled and not read once.
  testing::Eventually([&] { return module_->closes >= 1; });
}

TEST_F(RarTest, TheModulesRefusals) {
  struct Case {
    // The first code is what the module answers, the second what the job reports. Several module
    // codes can end in the same report, as archive_overread and archive_corrupt do.
    std::string code, want_code, want_message;
    bool retryable;
  };
  for (const Case& c : std::vector<Case>{
           {"archive_corrupt", "archive_corrupt", "Cette archive est abîmée ou incomplète.", false},
           {"archive_overread", "archive_corrupt", "Cette archive est abîmée ou incomplète.", false},
           {"archive_volumes", "archive_unsupported",
            "Cette archive RAR continue dans d’autres fichiers (.part2.rar, .r00…) : les archives en plusieurs parties "
            "ne sont pas encore prises en charge.",
            false},
           {"archive_too_many", "archive_too_many",
            "Cette archive contient trop de fichiers (10000 entrées, ou 500 vidéos et sons, au plus).", false},
           {"archive_encrypted", "archive_encrypted",
            "Cette archive est protégée par un mot de passe : elle ne peut pas être ouverte.", false},
           {"archive_unsupported", "archive_unsupported",
            "Cette archive RAR utilise une variante que Quillmere ne sait pas lire.", false},
           {"busy", "", "Le module Archives RAR ne répond pas : nouvel essai bientôt.", true},
       }) {
    module_->refuse = c.code;
    Download d = Arrived(FakeRar({{"Un.2001.mkv", "x"}}));
    Status s = Unpack(d);
    ASSERT_FALSE(s) << c.code;
    // A module that is busy may answer later, so the error must not be a JobError. Its text is
    // then taken from Public.
    if (c.retryable) {
      EXPECT_EQ(svc_->Public(s.error()), c.want_message) << c.code;
      EXPECT_EQ(As<jobs::JobError>(s.error()), nullptr) << c.code;
    } else {
      jobs::JobError je = jobs::ToJobError(s.error());
      EXPECT_EQ(je.code, c.want_code) << c.code;
      EXPECT_EQ(je.message, c.want_message) << c.code;
    }
  }
  EXPECT_THAT(lines_.str(), HasSubstr("archive refused by the module"));

  // The refusal is cleared so that each of the next two archives meets just one fault.
  module_->refuse.clear();
  module_->page = 1;
  // With a page of one, the second page starts at entry 1 but numbers it 2. The gap is treated as
  // a damaged archive.
  module_->wrong_index = true;
  Download shifted = Arrived(FakeRar({{"Un.2001.mkv", "x"}, {"Deux.2002.mkv", "y"}}));
  EXPECT_EQ(jobs::ToJobError(Unpack(shifted).error()).code, "archive_corrupt");
  module_->wrong_index = false;
  module_->overlong_read = true;
  // The entry has to be larger than a single read for the extra byte to appear. More data than
  // asked for is reported as a bomb, not as damage.
  Download greedy = Arrived(FakeRar({{"Un.2001.mkv", Bytes(1 << 20)}}));
  Status s = Unpack(greedy);
  ASSERT_FALSE(s);
  EXPECT_EQ(jobs::ToJobError(s.error()).code, "archive_bomb");

  // Without the module, a RAR is refused as it arrives.
  binding_->Close();
  // The module object is still alive, so the refusal comes from the closed binding. TearDown
  // closes the binding again, so Close has to bear a second call.
  Download alone = Arrived(FakeRar({{"Un.2001.mkv", "x"}}));
  s = Unpack(alone);
  ASSERT_FALSE(s);
  EXPECT_THAT(jobs::ToJobError(s.error()).message, HasSubstr("installez et activez le module « Archives RAR »"));
}

TEST_F(RarTest, TheModulesReadsOfTheArchive) {
  std::string path = tmp_.Join("archive.bin");
  Write(path, std::string(1 << 20, 'a'));
  int fd = open(path.c_str(), O_RDONLY);
  // Registers the open file under the reference and returns a function that withdraws it. The
  // local name close hides the system call, which is why the file itself is closed with ::close at
  // the end.
  auto [ref, close] = svc_->ServeArchive(module_, fd, 1 << 20, nullptr, "ref1");
  // Calls ServeSource directly, without the socket, and folds the outcome into an error text and a
  // byte count. A success must carry a SourceResult, or the cast below would be wrong.
  auto ask = [&](const json& p) -> std::pair<std::string, size_t> {
    Result<protocol::Reply> r = svc_->ServeSource(ctx_, p);
    if (!r) {
      const protocol::Error* pe = As<protocol::Error>(r.error());
      return {pe ? pe->code + ": " + pe->message : r.error().Message(), 0};
    }
    return {"", static_cast<const archivewire::SourceResult&>(*r->attached).data().size()};
  };
  struct Case {
    json params;
    std::string error;
    size_t bytes;
  };
  // An offset exactly at the end is allowed and gives no bytes, and a read across the end is cut
  // to the 4 left. A length of 0 or of one byte over 4 MiB, a negative offset and an offset sent
  // as text are all refused.
  for (const Case& c : std::vector<Case>{
           {{{"ref", "ref1"}, {"offset", 1 << 20}, {"length", 10}}, "", 0},
           {{{"ref", "ref1"}, {"offset", (1 << 20) - 4}, {"length", 10}}, "", 4},
           {{{"ref", "ref1"}, {"offset", 0}, {"length", 0}}, "bad_request: outside the archive", 0},
           {{{"ref", "ref1"}, {"offset", 0}, {"length", 4194305}}, "bad_request: outside the archive", 0},
           {{{"ref", "ref1"}, {"offset", -1}, {"length", 10}}, "bad_request: outside the archive", 0},
           {{{"ref", "ref1"}, {"offset", "0"}, {"length", 10}}, "bad_request: source", 0},
           {{{"ref", "other"}, {"offset", 0}, {"length", 10}}, "archive_unknown_ref: no archive under this reference", 0},
       })
    EXPECT_EQ(ask(c.params), std::pair(c.error, c.bytes)) << c.params;
  // A budget of 72 MiB for 1 MiB: 4 MiB reads of the first 1 MiB, then one too many.
  int ok = 0;
  while (ask({{"ref", "ref1"}, {"offset", 0}, {"length", 4 << 20}}).first.empty() && ok < 100) ++ok;
  // 71 reads of 1 MiB and the 4 earlier bytes stay under 72 MiB, while one more full read would
  // pass it by 4 bytes. The bound of 100 only stops the loop if the budget fails to.
  EXPECT_EQ(ok, 71) << "each read is cut to the 1 MiB there is; 4 bytes were served already";
  // By the bytes served so far a single byte would still fit. It is refused all the same: once the
  // budget has been exceeded, the reference stays refused until it is closed.
  EXPECT_EQ(ask({{"ref", "ref1"}, {"offset", 0}, {"length", 1}}).first, "archive_overread: archive read too many times");
  close();
  EXPECT_EQ(ask({{"ref", "ref1"}, {"offset", 0}, {"length", 1}}).first,
            "archive_unknown_ref: no archive under this reference");
  ::close(fd);
}

// A RAR still arriving: the module's reads of bytes not yet written wait for them, and each
// entry is staged once its bytes are in.
TEST_F(RarTest, ARarArrivingSlowlyIsStagedEntryByEntry) {
  std::string a = Bytes(100'000, 1), b = Bytes(100'000, 2);
  std::string rar = FakeRar({{"Un.2001.mkv", a}, {"Deux.2002.mkv", b}});
  Download d = Queue("https://example.org/Lot.rar", movies_, "Lot.rar");
  std::string part = svc_->NewPart(ctx_, d);
  // The cut falls 10 bytes before the second entry's data, so the end of the first entry is still
  // to come when the early extraction starts.
  size_t first = rar.size() - b.size() - 10;  // the header and the first entry
  Write(part, rar.substr(0, first));
  // The first 8 bytes, the magic, are enough to recognise the kind.
  EXPECT_EQ(svc_->EarlyKind(rar.substr(0, 8)), "rar");
  std::shared_ptr<Early> e = svc_->StartEarly(ctx_, part, "rar", static_cast<int64_t>(first),
                                              static_cast<int64_t>(rar.size()), d);
  // Extraction runs beside the test, so the staged files are waited for.
  testing::Eventually([&] { return Staged(d).size() == 1; });
  // The number in ".xr0.part" is the index of the entry. No file for entry 1 may exist yet.
  EXPECT_EQ(Staged(d), std::vector<std::string>{d.id.String() + ".xr0.part"});
  {
    // The inner block ends the stream's life, which flushes the bytes to disk before Add announces
    // them. Announced earlier, they could be read before they are there.
    std::ofstream out(part, std::ios::binary | std::ios::app);
    out << rar.substr(first);
  }
  // Tells the waiting reads how many bytes were added, not the new total.
  e->g->Add(static_cast<int64_t>(rar.size() - first));
  testing::Eventually([&] { return Staged(d).size() == 2; });
  // Hands the running extraction to the service under the download's id, so that Unpack takes over
  // its staged files. The "early" mark in the log confirms it.
  svc_->SetEarly(d.id, e);
  ASSERT_TRUE(Unpack(d)) << lines_.str();
  EXPECT_EQ(Stored(d.id).state, "completed");
  EXPECT_TRUE(Read(movies_root_ + "/Deux (2002)/Deux.2002.mkv") == b);
  EXPECT_THAT(lines_.str(), HasSubstr("\"early\":true"));

  // Without the module, a RAR gets no early extraction.
  binding_->Close();
  // The same 8 bytes were recognised above, so the kind depends on the module being bound and not
  // on the bytes alone.
  EXPECT_EQ(svc_->EarlyKind(rar.substr(0, 8)), "");
}

}  // namespace
}  // namespace quillmere::downloads
