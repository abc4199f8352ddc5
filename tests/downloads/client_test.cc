// The household's torrent client through a client module played by a scripted program: the
// magnet submitted and waited for, the media copied out of the client's folder (which stays
// untouched) and placed, runs resumed after the files already placed, and the search of
// torrent indexes through a search module.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "downloads/bindings.h"
#include "downloads/fetch_fixture.h"
#include "downloads/scripted_program.h"
#include "indexsearch/indexsearch.h"

namespace quillmere::downloads {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Plays both sides of a client module: Lay writes files as the torrent client would, the scripted
// program answers add and status calls, and RunJob drives the service between them. remote_ref and
// import_done carry a run's position over to the next.
class ClientTest : public FetchFixture {
 protected:
  void SetUp() override {
    FetchFixture::SetUp();
    // Polling every 5 ms keeps the waiting tests short. Build has to come before the binding is
    // made, since the binding is given the service that exists at that moment.
    Build([](Options& o) { o.client_poll = milliseconds(5); });
    folder_ = tmp_.Join("client");
    ASSERT_TRUE(MkdirAll(folder_, 0755));
    program_ = std::make_shared<ScriptedProgram>("client.qbittorrent");
    binding_ = std::make_shared<ClientModule>(program_, svc_);
    binding_->Configure(ctx_, true, Settings(folder_));
  }
  static modules::Values Settings(const std::string& folder, const std::string& url = "http://nas:8080") {
    // The spaces around the folder are deliberate: a setting typed with stray blanks must be
    // trimmed, or no file in the folder would be found.
    return {{"local_folder", "  " + folder + " "}, {"url", url}};
  }
  Download Magnet(const std::string& name, const id::ID& library) {
    Download d = Queue("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", library, name);
    // Queue makes an ordinary row, so the kind and the route are changed in the database directly.
    // The returned copy gets the same two values below, to stay in step with the row passed to
    // RunJob.
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "UPDATE downloads SET source_kind = 'magnet', route = 'client' WHERE id = ?",
                               {d.id.Bytes()}));
    d.source_kind = "magnet";
    d.route = "client";
    return d;
  }
  std::string Lay(const std::string& rel, const std::string& data) {
    std::string p = folder_ + "/" + rel;
    EXPECT_TRUE(MkdirAll(fs::path(p).parent_path().string(), 0755));
    Write(p, data);
    return p;
  }
  // The status reply of a finished transfer. Paths are relative to the client's folder, and the
  // sizes are the client's claim, which a test may set apart from what is on disk.
  static json DoneWith(std::vector<std::pair<std::string, int64_t>> files) {
    json list = json::array();
    for (const auto& [p, s] : files) list.push_back({{"path", p}, {"size", s}});
    return {{"ref", "h1"}, {"name", "Lot"}, {"ratio", 1.0}, {"done", true}, {"files", list}};
  }
  size_t Placed() {
    size_t n = 0;
    // Unlike a count that skips the staging folder, this one takes in every regular file under the
    // library, so a copy left half done would raise it as well.
    for (const auto& e : fs::recursive_directory_iterator(movies_root_)) n += e.is_regular_file();
    return n;
  }

  std::string folder_;
  std::shared_ptr<ScriptedProgram> program_;
  std::shared_ptr<ClientModule> binding_;
};

TEST_F(ClientTest, TheClientFetchesAndItsMediaAreCopiedInOrder) {
  std::string b = Lay("Lot/Deux.2002.mkv", Bytes(3000, 2));
  std::string a = Lay("Lot/Un.2001.mkv", Bytes(2000, 1));
  Lay("Lot/notes.txt", "texte");
  program_->Queue("transfer.add", {{"ref", "h1"}});
  // The first poll finds the transfer half done, so the job must wait and ask again. Its ratio of
  // 0.5 shows up as a progress of 0.4, which leaves the rest of the scale for the copying.
  program_->Queue("transfer.status", {{"ref", "h1"}, {"name", "Lot"}, {"ratio", 0.5}, {"rate", 700}, {"size", 5005}});
  program_->Queue("transfer.status", DoneWith({{"Lot/Deux.2002.mkv", 3000},
                                               {"Lot/Un.2001.mkv", 2000},
                                               {"Lot/Un.2001.mkv", 2000},
                                               {"Lot/notes.txt", 5}}));
  // The download starts without a name and takes "Lot" from the client's status.
  Download d = Magnet("", movies_);
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed") << got.err_msg;
  EXPECT_EQ(got.remote_ref, "client.qbittorrent|h1");
  EXPECT_EQ(got.name, "Lot");
  EXPECT_EQ(got.import_done, 2);
  EXPECT_EQ(got.imported_as, "Un (2001)/Un.2001.mkv") << "sorted: Lot/Deux before Lot/Un, the last placed";
  // 5005 is the size the client gives for the transfer: 3000 + 2000 + 5, the text file included
  // and the repeated film counted once.
  EXPECT_EQ(got.bytes_total, 5005);
  EXPECT_TRUE(Exists(movies_root_ + "/Un (2001)/Un.2001.mkv"));
  EXPECT_EQ(Placed(), 2u) << "a file listed twice is copied once";
  // The client's files stay where they are.
  EXPECT_TRUE(Exists(a) && Exists(b));
  EXPECT_THAT(progress_, ::testing::Contains(::testing::DoubleEq(0.4)));
  // The magnet goes to the client as it was queued, and the polls after it use the reference the
  // client gave back.
  EXPECT_EQ(program_->Calls()[0].second, json({{"magnet", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}}));
  EXPECT_EQ(program_->Calls()[1].second, json({{"ref", "h1"}}));
  EXPECT_EQ(scans_.size(), 1u);
}

TEST_F(ClientTest, ARunGoesOnAfterTheFilesAlreadyPlaced) {
  std::vector<std::pair<std::string, int64_t>> files;
  for (int i = 1; i <= 5; ++i) {
    std::string rel = "Film.200" + std::to_string(i) + ".mkv";
    Lay(rel, Bytes(100, i));
    files.emplace_back(rel, 100);
  }
  program_->Queue("transfer.status", DoneWith(files));
  Download d = Magnet("Lot", movies_);
  // The row is set as an interrupted run would have left it: submitted, with two files placed.
  // Those two were not really copied in this test, which is what makes skipping them visible.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE downloads SET remote_ref = 'client.qbittorrent|h1', import_done = 2 WHERE id = ?",
                             {d.id.Bytes()}));
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  EXPECT_EQ(Placed(), 3u);
  // Film.2001 and Film.2002 are the first two by name, so they are passed over and three copies
  // remain to be made.
  EXPECT_FALSE(Exists(movies_root_ + "/Film (2002)"));
  EXPECT_TRUE(Exists(movies_root_ + "/Film (2003)"));
  EXPECT_EQ(Stored(d.id).import_done, 5);
  EXPECT_EQ(program_->CountOf("transfer.add"), 0u) << "the stored reference is polled";

  // Everything already placed: it finishes at once.
  Download all = Magnet("Lot", movies_);
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE downloads SET remote_ref = 'client.qbittorrent|h1', import_done = 5, "
                             "imported_as = 'Film (2005)/Film.2005.mkv' WHERE id = ?",
                             {all.id.Bytes()}));
  // import_done equals the length of the list, so there is nothing to copy, and the stored
  // imported_as has to be kept.
  ASSERT_TRUE(RunJob(all)) << lines_.str();
  EXPECT_EQ(Stored(all.id).state, "completed");
  EXPECT_EQ(Stored(all.id).imported_as, "Film (2005)/Film.2005.mkv");
  EXPECT_EQ(Placed(), 3u);
}

TEST_F(ClientTest, ATransferTheClientLosesIsSubmittedOnceMore) {
  program_->Queue("transfer.add", {{"ref", "h1"}});
  program_->Queue("transfer.status", {{"missing", true}});
  Download d = Magnet("Lot", movies_);
  jobs::JobError err = JobErrorOf(RunJob(d));
  EXPECT_EQ(err.code, "client_refused");
  EXPECT_FALSE(err.retryable);
  EXPECT_EQ(Stored(d.id).err_msg, "Le client n’a plus ce torrent, ou ne l’a pas accepté.");
  // Two submissions and six polls in all: a missing transfer is asked about again before it is
  // given up, submitted a second time, and then the job fails for good rather than going round
  // forever.
  EXPECT_EQ(program_->CountOf("transfer.add"), 2u);
  EXPECT_EQ(program_->CountOf("transfer.status"), 6u);
}

TEST_F(ClientTest, FilesTheServerWillNotCopy) {
  std::string outside = tmp_.Join("ailleurs");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  Write(outside + "/Film.2001.mkv", Bytes(100));
  Lay("Vrai.2001.mkv", Bytes(100));
  // This link stays inside the folder and leads to a good film, and is refused all the same: what
  // counts is that the announced path is not a regular file. The link below is a folder leading
  // outside, so the path through it must not be followed.
  ASSERT_EQ(symlink("Vrai.2001.mkv", (folder_ + "/Lien.2001.mkv").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/dehors").c_str()), 0);
  // 100 bytes are on disk while the client announces 150, as happens when it is still writing.
  // This is the one case worth a retry, since time alone can cure it.
  Lay("Grandit.2001.mkv", Bytes(100));
  struct Case {
    std::string path;
    int64_t size;
    std::string code, message;
    bool retryable;
  };
  for (const Case& c : std::vector<Case>{
           {"Lien.2001.mkv", 100, "client_file_refused",
            "Un fichier annoncé par le client n’est pas un fichier ordinaire.", false},
           {"dehors/Film.2001.mkv", 100, "client_file_refused",
            "Un fichier annoncé par le client n’a pas pu être lu dans le dossier réglé.", false},
           {"Absent.2001.mkv", 100, "client_file_missing",
            "Le client annonce un fichier absent de ce dossier : vérifiez le réglage du dossier.", false},
           {"Grandit.2001.mkv", 150, "download_retry",
            "Nouvel essai bientôt : Le client n’a pas fini d’écrire ce fichier : nouvel essai bientôt.", true},
       }) {
    // Each case gets its own program, so that the status reply it queues cannot be used by another
    // case.
    auto p = std::make_shared<ScriptedProgram>("client.qbittorrent");
    p->Queue("transfer.status", DoneWith({{c.path, c.size}}));
    binding_ = std::make_shared<ClientModule>(p, svc_);
    binding_->Configure(ctx_, true, Settings(folder_));
    Download d = Magnet("Lot", movies_);
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE downloads SET remote_ref = 'client.qbittorrent|h1' WHERE id = ?",
                               {d.id.Bytes()}));
    jobs::JobError err = JobErrorOf(RunJob(d));
    EXPECT_EQ(err.code, c.code) << c.path;
    EXPECT_EQ(err.retryable, c.retryable) << c.path;
    EXPECT_EQ(Stored(d.id).err_msg, c.message) << c.path;
    // A refusal must not leave a part file, even where the source was found and its size compared.
    EXPECT_FALSE(Exists(svc_->PartPath(d.id))) << c.path;
  }
  EXPECT_EQ(Placed(), 0u);
  EXPECT_TRUE(Exists(outside + "/Film.2001.mkv"));
}

TEST_F(ClientTest, WhichClientTakesADownload) {
  auto transmission = std::make_shared<ScriptedProgram>("client.transmission");
  auto tr = std::make_shared<ClientModule>(transmission, svc_);
  tr->Configure(ctx_, true, Settings(folder_));
  ASSERT_TRUE(svc_->Client());
  // Transmission was configured second and does not displace the client already attached, which
  // goes on taking new downloads.
  EXPECT_EQ(svc_->Client()->id, "client.qbittorrent");
  // The part of remote_ref before the bar names the client that holds the transfer. It decides
  // over the default, because another client would not know the reference. A reference without a
  // bar falls back to the client in use.
  Download held{.remote_ref = "client.transmission|t1"};
  ASSERT_TRUE(svc_->Holding(held));
  EXPECT_EQ(svc_->Holding(held)->id, "client.transmission") << "a download stays with its client";
  Download old{.remote_ref = "t1"};
  EXPECT_EQ(svc_->Holding(old)->id, "client.qbittorrent");

  // A blank address attaches nothing; qBittorrent gone, Transmission takes new downloads.
  binding_->Configure(ctx_, true, Settings(folder_, "  "));
  EXPECT_EQ(svc_->Client()->id, "client.transmission");
  tr->Close();
  EXPECT_FALSE(svc_->Client());
  // With qBittorrent unset and Transmission closed there is nobody to submit to, so the job fails
  // before a magnet is sent.
  Download d = Magnet("Lot", movies_);
  EXPECT_EQ(JobErrorOf(RunJob(d)).code, "client_unavailable");
  // The module off: no client for anyone.
  binding_->Configure(ctx_, true, Settings(folder_));
  svc_->SetEnabled(false, 0);
  EXPECT_FALSE(svc_->Client());
  EXPECT_FALSE(svc_->Holding(held));
}

TEST_F(ClientTest, ACheckNeedsAFolderThisServerReads) {
  EXPECT_TRUE(binding_->Check(ctx_));
  // The folder does not exist. The setting is accepted by Configure, and it is Check that reports
  // it, as something for the user to set up rather than as a plain failure.
  binding_->Configure(ctx_, true, Settings(tmp_.Join("nulle-part")));
  Status s = binding_->Check(ctx_);
  ASSERT_FALSE(s);
  const modules::SetupNeeded* need = As<modules::SetupNeeded>(s.error());
  ASSERT_NE(need, nullptr) << s.error().Message();
  EXPECT_EQ(need->Message(), "Ce serveur ne peut pas lire le dossier des téléchargements.");
}

TEST_F(ClientTest, Search) {
  // The administrator has no download permission in the policy and may search nonetheless. The two
  // adults differ by that flag alone, so the refusal of the last one comes from it.
  identity::Principal admin{.account_id = id::New(), .role = "admin"};
  identity::Principal adult{.account_id = id::New(), .role = "adult", .policy = {.downloads_allowed = true}};
  identity::Principal none{.account_id = id::New(), .role = "adult"};
  EXPECT_TRUE(Is(svc_->Search(ctx_, "film", admin).error(), kErrSearchUnavailable));

  auto first = std::make_shared<ScriptedProgram>("search.torznab");
  first->Queue("search.query", {{"results", json::array({{{"title", "Un"}, {"magnet", "magnet:?xt=urn:btih:aa"}}})}});
  auto one = std::make_shared<SearchModule>(first, svc_);
  one->Configure(ctx_, true, {});
  Result<indexsearch::Answer> got = svc_->Search(ctx_, "  film ", adult);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->results.size(), 1u);
  // The blanks around the query are removed before it reaches the module.
  EXPECT_EQ(first->Calls().back().second, json({{"query", "film"}}));

  // 201 characters are one too many, and three blanks are empty once trimmed. The query of 200
  // below is the longest accepted.
  for (const std::string& q : {std::string(201, 'a'), std::string("   ")})
    EXPECT_EQ(ErrorCodeOf(svc_->Search(ctx_, q, admin).error()), "validation_failed") << q.size();
  EXPECT_TRUE(svc_->Search(ctx_, std::string(200, 'a'), admin));
  EXPECT_TRUE(Is(svc_->Search(ctx_, "film", none).error(), kErrForbidden));

  // A second module replaces the first; closing the first then leaves the second.
  auto second = std::make_shared<ScriptedProgram>("search.autre");
  second->Queue("search.query", {{"error", "busy"}});
  auto two = std::make_shared<SearchModule>(second, svc_);
  two->Configure(ctx_, true, {});
  // Closing a module that has already been replaced must not detach its successor. The next search
  // proves it by failing with the second module's error instead of finding no module.
  one->Close();
  EXPECT_TRUE(Is(svc_->Search(ctx_, "film", admin).error(), kErrSearchFailed));
  // The two calls are "film" and the 200 letters. The invalid queries and the forbidden one were
  // stopped before the module, and the search after the replacement did not come here.
  EXPECT_EQ(first->CountOf("search.query"), 2u);
  // Switching any search module off clears the search.
  one->Configure(ctx_, false, {});
  EXPECT_TRUE(Is(svc_->Search(ctx_, "film", admin).error(), kErrSearchUnavailable));
  svc_->SetEnabled(false, 0);
  // Still no search module is attached, but the disabled downloads module is reported first.
  EXPECT_TRUE(Is(svc_->Search(ctx_, "film", admin).error(), kErrModuleDisabled));
}

}  // namespace
}  // namespace quillmere::downloads
