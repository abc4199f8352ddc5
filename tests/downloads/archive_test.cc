// Archives that arrive: ZIPs made in the test (the zip program, Python's zipfile, and raw
// headers written by tests/downloads/makezip.py so that they may lie) are judged as a whole,
// then extracted entry by entry into the library; and early extraction stages the entries
// of a ZIP still arriving.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "downloads/fetch_fixture.h"
#include "mediaanalysis/mediaanalysis.h"
#include "testing/eventually.h"
#include "testing/shell.h"

namespace quillmere::downloads {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;
namespace fs = std::filesystem;

// Most tests here skip the network: Zip builds an archive, Arrived puts it where a finished
// transfer would leave it, and Unpack runs the extraction on it. Placed, Leftovers and Logged then
// look at the library, the working folders and the log. The tests that serve or drop a ZIP go
// through RunJob instead.
class ArchiveTest : public FetchFixture {
 protected:
  // GTEST_SKIP returns from SetUp, so a machine without python3 never reaches SetArchives and the
  // test body does not run. A test that calls Build afterwards gets a service that needs
  // SetArchives(true) again.
  void SetUp() override {
    FetchFixture::SetUp();
    if (testing::Shell("python3 -c 'print(1)' 2>/dev/null") != "1\n") GTEST_SKIP() << "python3 is not installed";
    svc_->SetArchives(true);
  }
  // An archive described for makezip.py.
  std::string Zip(json spec, const std::string& name = "lot.zip") {
    // The spec is taken by value, so adding "out" does not touch the caller's table. It travels in
    // a file beside the archive rather than on the command line, which could not hold a
    // description of 10001 entries. Two archives in one test need different names, or the second
    // overwrites the first.
    std::string out = tmp_.Join(name);
    spec["out"] = out;
    std::string file = tmp_.Join(name + ".json");
    Write(file, spec.dump());
    // Standard error is folded into the captured output, so a Python traceback makes the string
    // non-empty and fails the check with its text. Success is silence.
    std::string r = testing::Shell("python3 " QM_SOURCE_DIR "/tests/downloads/makezip.py @" + file + " 2>&1");
    EXPECT_EQ(r, "") << r;
    return out;
  }
  // The seed sets entries apart: tests that need files with different contents give different
  // seeds, while the default 7 is shared by the rest.
  static json Entry(const std::string& name, int64_t size, const std::string& method = "deflate", int seed = 7) {
    return {{"name", name}, {"size", size}, {"method", method}, {"seed", seed}};
  }
  // A download whose finished part file is the archive, where the transfer leaves it.
  Download Arrived(const std::string& archive, const std::string& name = "Lot.zip", bool automatic = false) {
    Download d = Queue("https://example.org/" + name, movies_, name, automatic);
    // No transfer has run to create the working folder, so it is made here before NewPart names a
    // file for the download. The archive is copied, not moved, so the caller's file stays usable.
    EXPECT_TRUE(MkdirAll(tmp_.Join("downloads"), 0750));
    std::string part = svc_->NewPart(ctx_, d);
    fs::copy_file(archive, part, fs::copy_options::overwrite_existing);
    return d;
  }
  Status Unpack(Download& d) {
    // The part is looked up again at this point, so Arrived must have come first. Progress values
    // are appended to the fixture's list, and a second Unpack in the same test adds to those of
    // the first.
    return svc_->Unpack(ctx_, d, svc_->FindPart(ctx_, d), [this](double p) { progress_.push_back(p); });
  }
  size_t Placed() {
    size_t n = 0;
    // Files directly in .quillmere, the staging folder, are left out, so a staged entry is not
    // mistaken for an imported one. The test looks at the immediate parent folder alone.
    for (const auto& e : fs::recursive_directory_iterator(movies_root_))
      n += e.is_regular_file() && e.path().parent_path().filename() != ".quillmere";
    return n;
  }
  // Temporary files of a download left anywhere (staging folder or working folder).
  std::vector<std::string> Leftovers(const Download& d, const std::string& suffix) {
    // Names are matched by the download's id in front and the suffix at the end. ".x.part" finds
    // an entry half extracted, while the wider ".part" also finds the archive's own part file and
    // the staged entries. Bare names come back, so a caller that wants to open or delete one must
    // add the folder.
    std::vector<std::string> out;
    for (const std::string& dir : {movies_root_ + "/.quillmere", tmp_.Join("downloads")}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(d.id.String()) && n.ends_with(suffix)) out.push_back(n);
      }
    }
    return out;
  }
  int Logged(const std::string& what) {
    // The log gathers lines for the whole test, so a count covers earlier downloads of the same
    // test too. The search resumes one character after each hit.
    std::string all = lines_.str();
    int n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }
};

Reply Serve(const SeenRequest& r, const std::string& body) { return ServeFile(r, body, "application/zip"); }

TEST_F(ArchiveTest, AZipDownloadedIntoAFilmsLibraryIsExtracted) {
  ASSERT_TRUE(MkdirAll(tmp_.Join("src"), 0755));
  Write(tmp_.Join("src/Un.2001.mkv"), Bytes(30'000, 1));
  Write(tmp_.Join("src/Deux.2002.mkv"), Bytes(20'000, 2));
  Write(tmp_.Join("src/notes.txt"), "lisez-moi");
  // The echo runs after zip succeeds, so the output "ok" proves both that the program exists and
  // that the archive was written. Un is put in before Deux on purpose: the archive's order is the
  // reverse of the extraction order checked below.
  std::string made = testing::Shell("cd " + tmp_.Join("src") + " && zip -q -r ../lot.zip Un.2001.mkv Deux.2002.mkv "
                                    "notes.txt && echo ok");
  ASSERT_EQ(made, "ok\n");
  std::string body = Read(tmp_.Join("lot.zip"));
  TestServer srv([&](const SeenRequest& r) { return Serve(r, body); });
  Download d = Queue(srv.URL("/Lot.zip"), movies_, "Lot.zip");
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed") << got.err_msg;
  // Two of the three entries count: notes.txt is neither video nor sound, so it is passed over and
  // does not move the counter.
  EXPECT_EQ(Count("SELECT import_done FROM downloads"), 2);
  EXPECT_TRUE(Exists(movies_root_ + "/Un (2001)/Un.2001.mkv"));
  EXPECT_TRUE(Exists(movies_root_ + "/Deux (2002)/Deux.2002.mkv"));
  EXPECT_EQ(got.imported_as, "Un (2001)/Un.2001.mkv") << "Deux before Un";
  EXPECT_EQ(Placed(), 2u);
  EXPECT_TRUE(Read(movies_root_ + "/Un (2001)/Un.2001.mkv") == Bytes(30'000, 1));
  EXPECT_EQ(Logged("download: archive file in"), 2) << lines_.str();
  EXPECT_TRUE(svc_->FindPart(ctx_, got).empty()) << "the archive goes";
  // The total is that of the media once extracted, 30,000 + 20,000. The 9 bytes of notes.txt are
  // not in it, nor is the size of the ZIP that was transferred.
  EXPECT_EQ(got.bytes_total, 50'000);
  EXPECT_FALSE(svc_->Extracting(d.id)) << "only while it runs";
}

TEST_F(ArchiveTest, EntriesGoInByNameAndARetryResumesAfterTheImported) {
  // By name the order is A.mkv, a.mkv, b.mkv, since capitals sort before small letters; the
  // archive holds them as b, A, a. import_done is a position in that sorted list, so the order
  // must be the same at each attempt or a retry would skip the wrong entry.
  std::string zip = Zip({{"entries", {Entry("b.mkv", 3000, "stored", 1), Entry("A.mkv", 1000, "stored", 2),
                                      Entry("a.mkv", 2000, "deflate", 3)}}});
  // An earlier attempt imported the first in order, A.mkv.
  Download d = Arrived(zip);
  d.import_done = 1;
  ASSERT_TRUE(store_->Update(ctx_, d));
  (void)Events();
  ASSERT_TRUE(Unpack(d)) << lines_.str();
  EXPECT_EQ(Stored(d.id).state, "completed");
  EXPECT_EQ(Stored(d.id).import_done, 3);
  EXPECT_EQ(Placed(), 2u) << "A.mkv is not extracted again";
  EXPECT_THAT(Stored(d.id).imported_as, ::testing::EndsWith("b.mkv"));
  // The value -1 means that no "extracting" event has been seen. The first such event must already
  // report 1000 bytes, the size of A.mkv, so the progress shown does not fall back to zero on a
  // retry.
  int64_t first = -1;
  for (const events::Event& e : Events())
    if ((*e.data)["state"] == "extracting" && first < 0) first = (*e.data)["bytes_done"].get<int64_t>();
  EXPECT_EQ(first, 1000) << "counted from the entries already imported";

  // Every entry imported already: the archive goes and the download completes.
  std::string again = Zip({{"entries", {Entry("Un.2001.mkv", 100, "stored")}}}, "again.zip");
  Download done = Arrived(again);
  done.import_done = 1;
  // No entry is extracted in this run, so nothing can supply a new imported_as. The stored one
  // must survive the completion unchanged.
  done.imported_as = "Un (2001)/Un.2001.mkv";
  ASSERT_TRUE(store_->Update(ctx_, done));
  ASSERT_TRUE(Unpack(done)) << lines_.str();
  EXPECT_EQ(Stored(done.id).state, "completed");
  EXPECT_EQ(Stored(done.id).imported_as, "Un (2001)/Un.2001.mkv");
  EXPECT_TRUE(svc_->FindPart(ctx_, done).empty());
}

TEST_F(ArchiveTest, ArchivesRefusedAsAWhole) {
  const std::string kCorrupt = "Cette archive est abîmée ou incomplète.";
  const std::string kUnsafe = "Cette archive contient des chemins qui sortent de son dossier : elle est refusée en entier.";
  const std::string kBomb = "Cette archive se décompresse en bien plus que ce qu’elle annonce : elle est refusée.";
  const std::string kTooMany = "Cette archive contient trop de fichiers (10000 entrées, ou 500 vidéos et sons, au plus).";
  const std::string kNoMedia = "L’archive ne contient aucune vidéo ni aucun son : elle reste dans le dossier d’arrivée.";
  json film = Entry("Un.2001.mkv", 1000);
  json many = json::array(), kept = json::array();
  // Both loops include their upper bound, giving 10001 text entries and 501 videos, one past each
  // limit. The text entries hold no media, so that case can fail on the total alone; the 501
  // videos stay far below 10000 and fail on the kept count.
  for (int i = 0; i <= 10000; ++i) many.push_back({{"name", "f" + std::to_string(i) + ".txt"}, {"text", "x"}, {"method", "stored"}});
  for (int i = 0; i <= 500; ++i) kept.push_back({{"name", "f" + std::to_string(i) + ".mkv"}, {"text", "x"}, {"method", "stored"}});
  struct Case {
    std::string what;
    json spec;  // makezip's, or {"bytes": text} for a file written as it is
    std::string code, message;
  };
  // Refusals on the listing come with a valid film or a harmless name: "C:notes.txt" is a text
  // file that would not be extracted, yet its path condemns the archive. Others show up while
  // inflating: 5000 real bytes against 4000 declared is a bomb, against 5100 is corruption. The 21
  // bytes are one short of the 22 of a ZIP end record, and 65536 trailing bytes are one more than
  // its 16-bit comment length can describe.
  std::vector<Case> cases = {
      {"a path out of its folder", {{"entries", {film, Entry("../x/film.mkv", 10)}}}, "archive_unsafe", kUnsafe},
      {"a drive letter", {{"entries", {film, {{"name", "C:notes.txt"}, {"text", "x"}}}}}, "archive_unsafe", kUnsafe},
      {"an encrypted video",
       {{"writer", "raw"}, {"entries", {{{"name", "Un.2001.mkv"}, {"size", 100}, {"encrypted", true}}}}},
       "archive_encrypted", "Cette archive est protégée par un mot de passe : elle ne peut pas être ouverte."},
      {"a bzip2 video", {{"entries", {Entry("Un.2001.mkv", 100, "bzip2")}}}, "archive_unsupported",
       "Cette archive utilise une compression que Quillmere ne sait pas lire (seules « stored » et « deflate » le "
       "sont)."},
      {"10001 entries", {{"entries", many}}, "archive_too_many", kTooMany},
      {"501 kept entries", {{"entries", kept}}, "archive_too_many", kTooMany},
      {"an entry inflating past its size",
       {{"writer", "raw"}, {"entries", {{{"name", "Un.2001.mkv"}, {"size", 5000}, {"declared", 4000}}}}},
       "archive_bomb", kBomb},
      {"an entry ending short",
       {{"writer", "raw"}, {"entries", {{{"name", "Un.2001.mkv"}, {"size", 5000}, {"declared", 5100}}}}},
       "archive_corrupt", kCorrupt},
      {"a wrong CRC", {{"writer", "raw"}, {"entries", {{{"name", "Un.2001.mkv"}, {"size", 5000}, {"crc_off", true}}}}},
       "archive_corrupt", kCorrupt},
      {"21 bytes", {{"bytes", std::string("PK\x05\x06", 4) + std::string(17, '\0')}}, "archive_corrupt", kCorrupt},
      {"65536 bytes after the end record", {{"entries", {film}}, {"trailing", 65536}}, "archive_corrupt", kCorrupt},
      {"an empty archive", {{"entries", json::array()}}, "not_media", kNoMedia},
      {"a trailer of an extras folder", {{"entries", {Entry("Extras/Trailer.mkv", 100)}}}, "not_media", kNoMedia},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string zip = tmp_.Join("case" + std::to_string(i) + ".zip");
    // A case with "bytes" is written as it is, because no ZIP writer would produce it. The others
    // go through makezip, under a name numbered by the case.
    if (c.spec.contains("bytes")) {
      Write(zip, c.spec["bytes"].get<std::string>());
    } else {
      zip = Zip(c.spec, "case" + std::to_string(i) + ".zip");
    }
    Download d = Arrived(zip);
    Status s = Unpack(d);
    ASSERT_FALSE(s) << c.what;
    jobs::JobError je = jobs::ToJobError(s.error());
    EXPECT_EQ(je.code, c.code) << c.what << ": " << s.error().Message();
    EXPECT_EQ(je.message, c.message) << c.what;
    // The same bytes would be refused the same way at a second attempt, so none of these errors
    // may ask for a retry. The archive is kept, which leaves the user the choice of what to do
    // with it.
    EXPECT_FALSE(je.retryable) << c.what;
    EXPECT_FALSE(svc_->FindPart(ctx_, d).empty()) << c.what << ": the archive stays";
    EXPECT_TRUE(Leftovers(d, ".x.part").empty()) << c.what << ": no partial entry";
  }
  // This holds over the whole table, including the cases that list a good film ahead of the bad
  // entry: the film must not slip into the library before the archive is refused.
  EXPECT_EQ(Placed(), 0u);
}

TEST_F(ArchiveTest, EntriesThatDoNotMatterAreIgnored) {
  // Encryption and unknown compression matter for entries that would be extracted. The same flags
  // that refuse Un.2001.mkv in the table of refusals are harmless on lisez.txt, and a folder entry
  // is stepped over.
  std::vector<json> passing = {
      {{"writer", "raw"},
       {"entries", {Entry("Un.2001.mkv", 1000), {{"name", "lisez.txt"}, {"text", "x"}, {"encrypted", true}}}}},
      {{"entries", {Entry("Un.2001.mkv", 1000), {{"name", "lisez.txt"}, {"text", "x"}, {"method", "bzip2"}}}}},
      {{"entries", {{{"name", "Un/"}, {"dir", true}}, Entry("Un/Un.2001.mkv", 1000)}}},
  };
  for (size_t i = 0; i < passing.size(); ++i) {
    Download d = Arrived(Zip(passing[i], "pass" + std::to_string(i) + ".zip"));
    Status s = Unpack(d);
    // The error is read when the status has failed, and an empty text stands in otherwise.
    EXPECT_TRUE(s) << i << ": " << (s ? "" : s.error().Message());
    EXPECT_EQ(Stored(d.id).state, "completed") << i;
  }
  // 10000 entries pass the count.
  json many = json::array();
  // 9999 text files and one film make exactly 10000 entries, the largest count accepted; the
  // refusal table holds the 10001st.
  for (int i = 0; i < 9999; ++i) many.push_back({{"name", "f" + std::to_string(i) + ".txt"}, {"text", "x"}, {"method", "stored"}});
  many.push_back(Entry("Deux.2002.mkv", 100));
  Download d = Arrived(Zip({{"entries", many}}, "many.zip"));
  ASSERT_TRUE(Unpack(d)) << lines_.str();
}

// The expansion ratio: kept entries may declare 100 times the archive's size, not a byte more.
TEST_F(ArchiveTest, TheExpansionRatio) {
  for (int64_t extra : {0, 1}) {
    // The archive is padded to 1,048,576 bytes, so the limit is 104,857,600. The film declares
    // exactly that, then 104,857,601. Zeros are needed because deflate can shrink them far enough
    // to fit. pad.txt adds 900,000 bytes that are not kept: if they counted, the first case would
    // fail too.
    json spec = {{"entries", {{{"name", "Un.2001.mkv"}, {"size", 100 * 1048576 + extra}, {"zeros", true}},
                              {{"name", "pad.txt"}, {"size", 900'000}, {"method", "stored"}}}},
                 {"pad_to", 1048576}};
    Download d = Arrived(Zip(spec, "ratio" + std::to_string(extra) + ".zip"));
    // The limit is worked out from the size of the archive, so a byte more or less in the padding
    // would shift the boundary and make both results meaningless. The test stops here in that
    // case.
    ASSERT_EQ(fs::file_size(svc_->FindPart(ctx_, d)), 1048576u);
    Status s = Unpack(d);
    if (extra == 0) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(jobs::ToJobError(s.error()).code, "archive_bomb");
    }
  }
}

TEST_F(ArchiveTest, AZip64ArchiveTakesItsCountsFromItsZip64Record) {
  Download d = Arrived(Zip({{"writer", "raw"}, {"zip64_end", true},
                            {"entries", {Entry("Un.2001.mkv", 1000), Entry("Deux.2002.mkv", 1000)}}}));
  ASSERT_TRUE(Unpack(d)) << lines_.str();
  EXPECT_EQ(Stored(d.id).import_done, 2);
}

TEST_F(ArchiveTest, TheModuleOffARarOrAnAutomaticDestinationWithoutANature) {
  std::string zip = Zip({{"entries", {Entry("Un.2001.mkv", 1000)}}});
  // The archive is a good one, so the module being off is the sole reason for this refusal. The
  // user is told how to get the contents out, and the file must still be there to extract later.
  svc_->SetArchives(false);
  Download off = Arrived(zip);
  Status s = Unpack(off);
  ASSERT_FALSE(s);
  EXPECT_EQ(jobs::ToJobError(s.error()).message,
            "Ce fichier est une archive ZIP : le module Archives, une fois activé, en extrait les vidéos et les sons. Il "
            "reste dans le dossier d’arrivée.");
  EXPECT_FALSE(svc_->FindPart(ctx_, off).empty());
  svc_->SetArchives(true);

  std::string rar = tmp_.Join("lot.rar");
  // The length 8 is given because the signature ends in a zero byte, which a plain C string would
  // lose. The 100 letters after it are filler: the file is recognised by its first bytes and
  // refused before they matter.
  Write(rar, std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(100, 'r'));
  Download r = Arrived(rar, "Lot.rar");
  s = Unpack(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(jobs::ToJobError(s.error()).code, "archive_unsupported");
  EXPECT_THAT(jobs::ToJobError(s.error()).message, HasSubstr("installez et activez le module « Archives RAR »"));

  // One entry has a year in its name and the other has nothing to tell a film from an episode.
  // With an automatic destination that one doubt holds up the whole archive, so even Un.2001.mkv
  // must not be extracted.
  Download automatic = Arrived(Zip({{"entries", {Entry("Un.2001.mkv", 100), Entry("sans-nom.mkv", 100)}}}, "auto.zip"),
                               "Lot.zip", true);
  s = Unpack(automatic);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrFilmOrSeries));
  EXPECT_EQ(Placed(), 0u) << "nothing extracted before the question";
  EXPECT_TRUE(Leftovers(automatic, ".x.part").empty());
}

// A prober that refuses the n-th file it is asked about.
class RefusingProber final : public mediaanalysis::Prober {
 public:
  explicit RefusingProber(int refuse) : refuse_(refuse) {}
  quillmere::Result<mediaanalysis::Analysis> Probe(const Context&, const storage::Root&, std::string_view) override {
    // Counting starts at 1 and the counter moves before the comparison: with refuse 3, calls 1 and
    // 2 pass, call 3 fails and later calls would pass again. So if extraction went on after the
    // refusal, more files would be placed and the test would notice.
    if (++calls_ == refuse_) return Fail(mediaanalysis::kErrUnreadable);
    return mediaanalysis::Analysis{.streams = {mediaanalysis::Stream{.kind = "video"}}};
  }

 private:
  int refuse_;
  int calls_ = 0;
};

TEST_F(ArchiveTest, AFailedEntryStopsTheArchiveAndKeepsWhatWasImported) {
  // Build makes a new service with the prober in place, so the archive module has to be switched
  // on again after it.
  Build([](Options& o) { o.probe = std::make_shared<RefusingProber>(3); });
  svc_->SetArchives(true);
  json five = json::array();
  for (int i = 1; i <= 5; ++i) five.push_back(Entry("Film.200" + std::to_string(i) + ".mkv", 500, "deflate", i));
  Download d = Arrived(Zip({{"entries", five}}));
  Status s = Unpack(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(jobs::ToJobError(s.error()).code, "not_media");
  // Film.2001 and Film.2002 are in, Film.2003 is refused, and the two after it are not tried
  // although they would pass. The counter stays at 2, which is where a later run would resume.
  EXPECT_EQ(Stored(d.id).import_done, 2);
  EXPECT_EQ(Placed(), 2u);
  EXPECT_TRUE(Leftovers(d, ".x.part").empty()) << "the refused entry goes";
  EXPECT_EQ(scans_.size(), 1u) << "the source that received files is scanned";

  // A disk that fills during an entry: the partial entry goes.
  std::atomic<int> asked{0};
  Build([&](Options& o) {
    o.free_space = [&](std::string_view) -> std::optional<uint64_t> {
      // The first question is answered with 10 GiB so that extraction may begin; from the second
      // on the disk is full. Answering 0 at once would test a refusal before the entry is opened,
      // with no partial file to clean up.
      return ++asked == 1 ? std::optional<uint64_t>(10 * kGiB) : std::optional<uint64_t>(0);
    };
  });
  svc_->SetArchives(true);
  svc_->SetLimits(200 * kGiB, kGiB);
  Download full = Arrived(Zip({{"entries", {Entry("Un.2001.mkv", 300'000)}}}, "full.zip"));
  s = Unpack(full);
  ASSERT_FALSE(s);
  EXPECT_EQ(jobs::ToJobError(s.error()).code, "disk_full");
  EXPECT_TRUE(Leftovers(full, ".x.part").empty());
}

// Early extraction, run over a complete archive whose growing file has ended: the entries
// are staged under the keys the final listing gives them.
TEST_F(ArchiveTest, EarlyExtractionStagesUnderTheFinalKeys) {
  struct Case {
    std::string what;
    json spec;
  };
  // The cases differ in where an entry's size is found. With a descriptor it follows the data,
  // with or without a signature in front of it, so the end of the entry has to be found while
  // reading. notes.txt sits between two films in the bare case: it is not staged, but must be read
  // past correctly to reach Deux.
  std::vector<Case> cases = {
      {"stored and deflated with their sizes", {{"entries", {Entry("Un.2001.mkv", 3000, "stored"), Entry("Deux.2002.mkv", 3000)}}}},
      {"a stream with signed descriptors",
       {{"writer", "raw"},
        {"entries", {{{"name", "Un.2001.mkv"}, {"size", 3000}, {"descriptor", "signed"}},
                     {{"name", "Deux.2002.mkv"}, {"size", 3000}, {"descriptor", "signed"}}}}}},
      {"a stream with bare descriptors",
       {{"writer", "raw"},
        {"entries", {{{"name", "Un.2001.mkv"}, {"size", 3000}, {"descriptor", "bare"}},
                     {{"name", "notes.txt"}, {"text", "x"}, {"descriptor", "bare"}},
                     {{"name", "Deux.2002.mkv"}, {"size", 3000}, {"descriptor", "bare"}}}}}},
      {"zip64 local headers",
       {{"writer", "raw"},
        {"entries", {{{"name", "Un.2001.mkv"}, {"size", 3000}, {"zip64_local", true}},
                     {{"name", "Deux.2002.mkv"}, {"size", 3000}, {"zip64_local", true}, {"descriptor", "signed"}}}}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string zip = Zip(cases[i].spec, "early" + std::to_string(i) + ".zip");
    Download d = Arrived(zip);
    std::string part = svc_->FindPart(ctx_, d);
    int64_t size = static_cast<int64_t>(fs::file_size(part));
    std::shared_ptr<Early> e = svc_->StartEarly(ctx_, part, "zip", size, size, d);
    // The file is already whole, and End says that no more bytes will come. Without it a reader
    // that reaches the end would wait for growth, and WaitDone would run into its 30 seconds.
    e->g->End();
    ASSERT_TRUE(e->WaitDone(seconds(30))) << cases[i].what;
    std::vector<std::string> staged = Leftovers(d, ".part");
    EXPECT_EQ(staged.size(), 3u) << cases[i].what << ": the part and two staged entries";
    int fd = open(part.c_str(), O_RDONLY);
    Result<OpenedArchive> ar = svc_->OpenZip(fd, size);
    ASSERT_TRUE(ar) << ar.error().Message();
    int taken = 0;
    // The final listing is the authority: each of its entries is offered to Take, which hands over
    // the staged file if there is one under that key. notes.txt yields nothing. Once taken, the
    // file is the caller's to remove, hence the unlink.
    for (const Archived& a : ar->entries)
      if (std::optional<StagedFile> f = e->Take(a)) {
        ++taken;
        EXPECT_THAT(f->path, HasSubstr(".xz")) << cases[i].what;
        EXPECT_TRUE(f->probed) << "no prober: every file passes";
        // The listing's size is that of the uncompressed data, so equality shows that the staged
        // file is complete and already inflated.
        EXPECT_EQ(Read(f->path).size(), a.size);
        unlink(f->path.c_str());
      }
    close(fd);
    EXPECT_EQ(taken, 2) << cases[i].what << "\n" << lines_.str();
  }
}

TEST_F(ArchiveTest, EarlyExtractionLeavesTheRestToTheEnd) {
  // 501 media entries: 500 staged, and the final extraction refuses the archive.
  json kept = json::array();
  for (int i = 0; i <= 500; ++i) kept.push_back({{"name", "f" + std::to_string(i) + ".mkv"}, {"text", "x"}, {"method", "stored"}});
  Download d = Arrived(Zip({{"entries", kept}}));
  std::string part = svc_->FindPart(ctx_, d);
  int64_t size = static_cast<int64_t>(fs::file_size(part));
  std::shared_ptr<Early> e = svc_->StartEarly(ctx_, part, "zip", size, size, d);
  e->g->End();
  ASSERT_TRUE(e->WaitDone(seconds(60)));
  // 500 staged entries and the archive's own part file make 501, since ".part" matches both. The
  // 501st video hits the same limit of 500 that the final extraction applies.
  EXPECT_EQ(Leftovers(d, ".part").size(), 501u) << "the part and 500 staged entries";
  EXPECT_THAT(lines_.str(), HasSubstr("early extraction stopped, the end will do it"));
  // SetEarly ties the staged work to the download's id, which is how Unpack finds it. Here Unpack
  // refuses the archive and must then discard those 500 files, leaving the archive alone.
  svc_->SetEarly(d.id, e);
  Status s = Unpack(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(jobs::ToJobError(s.error()).code, "archive_too_many");
  EXPECT_EQ(Leftovers(d, ".part").size(), 1u) << "what was staged goes";

  // A staged file deleted behind the server's back is extracted again.
  Download again = Arrived(Zip({{"entries", {Entry("Un.2001.mkv", 2000), Entry("Deux.2002.mkv", 2000)}}}, "b.zip"));
  part = svc_->FindPart(ctx_, again);
  size = static_cast<int64_t>(fs::file_size(part));
  e = svc_->StartEarly(ctx_, part, "zip", size, size, again);
  e->g->End();
  ASSERT_TRUE(e->WaitDone(seconds(30)));
  std::vector<std::string> staged = Leftovers(again, ".part");
  ASSERT_EQ(staged.size(), 3u);
  // One staged file is deleted and the loop stops there, so one remains. Unpack should take over
  // the survivor and extract the other from the archive, which gives one log line with early true
  // and one with early false.
  for (const std::string& n : staged)
    if (n.find(".xz") != std::string::npos) {
      unlink((movies_root_ + "/.quillmere/" + n).c_str());
      break;
    }
  svc_->SetEarly(again.id, e);
  ASSERT_TRUE(Unpack(again)) << lines_.str();
  EXPECT_EQ(Placed(), 2u);
  EXPECT_EQ(Logged("\"early\":true"), 1) << lines_.str();
  EXPECT_EQ(Logged("\"early\":false"), 1);
}

TEST_F(ArchiveTest, AWaitingReaderWakesWhenTheFileEndsOrItsContextDoes) {
  for (bool cancel : {false, true}) {
    Growing g(5);
    auto [c, stop] = WithCancel(ctx_);
    std::atomic<int64_t> got{-1};
    // The reader asks for a byte past offset 5 in a file that has 5, so it has to block. The
    // result is atomic because this thread reads it while the reader may be writing it.
    std::thread reader([&, c = c] { got = g.Past(c, 5); });
    // The pause gives the reader time to start. If Past returned without waiting, the -1 would be
    // gone by now.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(got, -1) << "it waits for a sixth byte";
    if (cancel) {
      stop();
    } else {
      g.End();
    }
    reader.join();
    // Both ways of waking give back the length reached so far, 5, which tells the reader that
    // nothing lies past its offset.
    EXPECT_EQ(got, 5);
  }
}

// A ZIP served slowly: its entries are staged while it arrives and taken over at the end.
TEST_F(ArchiveTest, AZipStillArrivingIsStagedWhileItArrives) {
  // Stored entries keep their full size in the archive, so the cut can be placed by arithmetic: at
  // 600,000 bytes the first 400,000 and their header are in, and the second entry has about
  // 200,000.
  std::string zip = Zip({{"entries", {Entry("Un.2001.mkv", 400'000, "stored", 1), Entry("Deux.2002.mkv", 400'000, "stored", 2)}}});
  std::string body = Read(zip);
  size_t first = 600'000;  // the first entry whole, the second begun
  TestServer srv([&](const SeenRequest&) {
    // The header announces the full length, so the transfer stays open during the pause instead of
    // taking the first piece for the whole file.
    return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: application/zip\r\n\r\n" + body.substr(0, first),
                 .pause = std::chrono::milliseconds(1500),
                 .more = body.substr(first),
                 .close = true};
  });
  Download d = Queue(srv.URL("/Lot.zip"), movies_, "Lot.zip");
  std::atomic<bool> seen{false};
  std::thread job([&] { (void)RunJob(d); });
  // 300 rounds of 5 ms cover about the 1.5 seconds of the server's pause. The job runs in its own
  // thread because the staged file has to be seen while the transfer is still waiting.
  for (int i = 0; i < 300 && !seen; ++i) {
    for (const std::string& n : Leftovers(d, ".part"))
      if (n.find(".xz") != std::string::npos) seen = true;
    if (!seen) std::this_thread::sleep_for(milliseconds(5));
  }
  job.join();
  EXPECT_TRUE(seen) << "staged while the server pauses";
  EXPECT_EQ(Stored(d.id).state, "completed") << Stored(d.id).err_msg << lines_.str();
  EXPECT_EQ(Placed(), 2u);
  // The first entry was staged during the pause. Whether the second is ready too depends on
  // timing, so one is the least that can be asked.
  EXPECT_GE(Logged("\"early\":true"), 1) << lines_.str();
  EXPECT_TRUE(Leftovers(d, ".part").empty());
}

TEST_F(ArchiveTest, ATransferThatFailsOnItsLastAttemptLeavesNothingStaged) {
  std::string zip = Zip({{"entries", {Entry("Un.2001.mkv", 400'000, "stored", 1), Entry("Deux.2002.mkv", 400'000, "stored", 2)}}});
  std::string body = Read(zip);
  TestServer srv([&](const SeenRequest&) {
    // The full length is announced but the connection closes after 600,000 bytes, so the transfer
    // is cut short once the first entry can already have been staged.
    return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: application/zip\r\n\r\n" + body.substr(0, 600'000),
                 .close = true};
  });
  Download d = Queue(srv.URL("/Lot.zip"), movies_, "Lot.zip");
  jobs::JobError err = JobErrorOf(RunJob(d, 8));
  EXPECT_FALSE(err.retryable);
  EXPECT_EQ(Stored(d.id).state, "failed");
  // Searching for ".x" catches both partial entries (".x.part") and staged ones (".xz"). The
  // archive's own part file does not contain it, so this check lets that file stay.
  for (const std::string& n : Leftovers(d, ".part")) EXPECT_EQ(n.find(".x"), std::string::npos) << n;
}

// A drop of one file that is a ZIP is extracted the same way, staged while it arrives.
TEST_F(ArchiveTest, ADropOfOneZipIsExtracted) {
  std::string body = Read(Zip({{"entries", {Entry("Un.2001.mkv", 5000, "stored", 1), Entry("Deux.2002.mkv", 5000)}}}));
  auto got = svc_->Announce(ctx_, owner_,
                            UploadRequest{.library = movies_, .files = {{"Lot.zip", static_cast<int64_t>(body.size())}}});
  ASSERT_TRUE(got) << got.error().Message();
  Download d = got->first;
  // The first 6000 bytes hold the whole of Un.2001.mkv, stored at 5000 bytes, so early extraction
  // has a complete entry to work on before the second piece comes.
  http::StringBody first(body.substr(0, 6000));
  ASSERT_TRUE(svc_->Append(ctx_, owner_, d.id, 0, 0, first).err.IsNone());
  EXPECT_TRUE(svc_->EarlyRunning(d.id)) << "started once its first bytes are in";
  http::StringBody rest(body.substr(6000));
  // The offset 6000 goes on exactly where the first piece ended. The upload is done once the bytes
  // received reach the size given to Announce.
  Service::Appended a = svc_->Append(ctx_, owner_, d.id, 0, 6000, rest);
  ASSERT_TRUE(a.err.IsNone()) << a.err.Message();
  ASSERT_TRUE(a.done);
  // The row is read again because the copy from Announce predates both appends.
  ASSERT_TRUE(RunJob(Stored(d.id))) << lines_.str();
  Download done = Stored(d.id);
  EXPECT_EQ(done.state, "completed") << done.err_msg;
  EXPECT_EQ(done.import_done, 2);
  EXPECT_EQ(Placed(), 2u);
  EXPECT_GE(Logged("\"early\":true"), 1) << lines_.str();
}

}  // namespace
}  // namespace quillmere::downloads
