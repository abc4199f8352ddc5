/*
 * Tests file access confined to one library folder: a Root opened on it must serve what lies
 * inside and refuse what leads out, through links, odd paths or a folder swapped during the open.
 * The RootTest fixture builds one tree with links of many kinds, and its tests run twice, once per
 * way of resolving paths, with the same expected errors for both. Later tests cover OpenRoot's own
 * failures, the sharedfile functions, and the stricter rules for writing, where even links that
 * stay inside are refused.
 */
#include "storage/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/sharedfile/sharedfile.h"
#include "testing/tempdir.h"

namespace quillmere::storage {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A library folder "root" beside a folder "outside" holding a secret, with links of every
// kind inside the library folder. Run once through openat2 and once through the
// element-by-element fallback.
class RootTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set before OpenRoot so that the Root is opened and used in the same mode. It
  // lives outside the fixture, which is why TearDown puts it back for the tests that follow.
  void SetUp() override {
    internal::ForceFallback(GetParam());
    base_ = tmp_.path();
    root_path_ = base_ + "/root";
    fs::create_directories(root_path_ + "/sub/deeper");
    fs::create_directories(base_ + "/outside");
    WriteFile(base_ + "/outside/secret.txt", "secret");
    WriteFile(root_path_ + "/film.mkv", "inside");
    WriteFile(root_path_ + "/sub/ep.mkv", "episode");
    // The target is stored as written, and a relative one is read from the folder that holds the
    // link. So "../film.mkv" placed in "sub" leads to film.mkv in the library folder, while the
    // same text placed at the top would leave it.
    auto link = [&](const std::string& target, const std::string& name) {
      ASSERT_EQ(symlink(target.c_str(), (root_path_ + "/" + name).c_str()), 0) << name;
    };
    link("film.mkv", "link_in");
    link("sub", "link_sub");
    link("../film.mkv", "sub/link_up_in");
    link("../../sub/ep.mkv", "sub/deeper/link_up_twice_in");
    link("../outside/secret.txt", "link_out");
    link("../outside", "link_dir_out");
    link("../../outside/secret.txt", "sub/deep_out");
    link("../root/film.mkv", "link_out_and_back");
    link(base_ + "/outside/secret.txt", "link_abs_out");
    link(root_path_ + "/film.mkv", "link_abs_in");
    // The target of this link looks harmless by itself; the way out is the second link,
    // link_dir_out, met while following the first.
    link("link_dir_out/secret.txt", "link_chain_out");
    link("loop", "loop");
    link("missing", "dangling");
    // The pipe has no writer, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((root_path_ + "/pipe").c_str(), 0644), 0);
    Result<Root> r = OpenRoot(root_path_);
    ASSERT_TRUE(r) << r.error().Message();
    root_ = std::move(*r);
  }
  void TearDown() override { internal::ForceFallback(false); }

  // A failure comes back as text, so a comparison with the expected content fails with the reason
  // in its output.
  std::string Read(std::string_view rel) {
    Result<File> f = root_.Open(rel);
    if (!f) return "error: " + f.error().Message();
    return f->ReadAll().value_or("read error");
  }

  testing::TempDir tmp_;
  std::string base_, root_path_;
  Root root_;
};

TEST_P(RootTest, OpensFilesAndLinksThatStayInside) {
  EXPECT_EQ(root_.Path(), root_path_);
  EXPECT_EQ(Read("film.mkv"), "inside");
  EXPECT_EQ(Read("sub/ep.mkv"), "episode");
  EXPECT_EQ(Read("link_in"), "inside");
  EXPECT_EQ(Read("link_sub/ep.mkv"), "episode");
  EXPECT_EQ(Read("sub/link_up_in"), "inside");
  // The link climbs two levels from "sub/deeper", which ends exactly at the library folder, then
  // goes down into "sub". Climbing is allowed as long as it does not pass the top.
  EXPECT_EQ(Read("sub/deeper/link_up_twice_in"), "episode");
  EXPECT_EQ(Read("link_sub/link_up_in"), "inside");
}

TEST_P(RootTest, RefusesEveryWayOut) {
  struct Case {
    std::string rel;
    int want_errno;  // 0: any failure
  };
  // The errno tells the cases apart: EXDEV for a way out, ELOOP for a link to itself, ENOENT for a
  // name or target that is missing, ENOTDIR for a file used as a folder. Open and Stat must agree
  // on each row, in both modes.
  for (const Case& c : std::vector<Case>{
           {"link_out", EXDEV},
           {"link_dir_out/secret.txt", EXDEV},
           {"sub/deep_out", EXDEV},
           {"link_out_and_back", EXDEV},  // leaves the folder, even if only for a moment
           {"link_abs_out", EXDEV},
           {"link_abs_in", EXDEV},  // absolute links are refused, wherever they point
           {"link_chain_out", EXDEV},
           {"loop", ELOOP},
           {"dangling", ENOENT},
           {"missing.mkv", ENOENT},
           {"film.mkv/x", ENOTDIR},
       }) {
    Result<File> f = root_.Open(c.rel);
    ASSERT_FALSE(f) << c.rel << " opened";
    EXPECT_EQ(ErrnoOf(f.error()), c.want_errno) << c.rel << ": " << f.error().Message();
    Result<struct stat> st = root_.Stat(c.rel);
    ASSERT_FALSE(st) << c.rel;
    EXPECT_EQ(ErrnoOf(st.error()), c.want_errno) << c.rel;
  }
  // The secret is still there: nothing was touched.
  EXPECT_TRUE(fs::exists(base_ + "/outside/secret.txt"));
}

TEST_P(RootTest, InvalidRelativePathsNeverReachTheDisk) {
  // These are refused for their form, before any lookup: "sub/../film.mkv" would end inside the
  // folder and is still invalid. The explicit length 5 keeps the zero byte in the last string,
  // which would otherwise stop at "fi".
  for (std::string rel : std::vector<std::string>{"../outside/secret.txt", "/etc/passwd", "", "sub/", "/sub", "a//b", "sub/./ep.mkv",
                          "sub/../film.mkv", "..", "./film.mkv", std::string("fi\0lm", 5)}) {
    Result<File> f = root_.Open(rel);
    ASSERT_FALSE(f) << rel;
    EXPECT_TRUE(Is(f.error(), kErrInvalidRelPath)) << rel << ": " << f.error().Message();
    EXPECT_TRUE(Is(root_.Stat(rel).error(), kErrInvalidRelPath)) << rel;
    EXPECT_TRUE(Is(root_.Remove(rel).error(), kErrInvalidRelPath)) << rel;
  }
  // "." is the folder itself: Stat only.
  EXPECT_TRUE(Is(root_.Open(".").error(), kErrInvalidRelPath));
  EXPECT_TRUE(Is(root_.Remove(".").error(), kErrInvalidRelPath));
  Result<struct stat> st = root_.Stat(".");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
}

// The no-follow form refuses a link as the last element, wherever it points, and still
// resolves links inside the folder on the way.
TEST_P(RootTest, OpenNoFollowRefusesALastLink) {
  for (std::string rel : {"link_in", "link_out", "link_abs_in", "dangling", "loop", "sub/link_up_in"}) {
    Result<File> f = root_.OpenNoFollow(rel);
    ASSERT_FALSE(f) << rel << " opened";
    // Either errno counts as a refusal, but ENOENT does not: "dangling" must be refused for being
    // a link, not because its target is missing.
    int e = ErrnoOf(f.error());
    EXPECT_TRUE(e == ELOOP || e == EXDEV) << rel << ": " << f.error().Message();
  }
  // In "link_sub/ep.mkv" the link is a middle element, and the last one is a regular file, so the
  // open succeeds.
  for (std::string rel : {"film.mkv", "link_sub/ep.mkv"}) {
    Result<File> f = root_.OpenNoFollow(rel);
    ASSERT_TRUE(f) << rel << ": " << f.error().Message();
  }
  EXPECT_TRUE(Is(root_.OpenNoFollow("pipe").error(), kErrNotRegular));
}

TEST_P(RootTest, OpenRefusesAnythingButRegularFiles) {
  // A named pipe with no writer: refused at once instead of waiting for one.
  for (std::string rel : {"pipe", "sub", "link_sub", "sub/deeper"}) {
    Result<File> f = root_.Open(rel);
    ASSERT_FALSE(f) << rel;
    EXPECT_TRUE(Is(f.error(), kErrNotRegular)) << rel << ": " << f.error().Message();
  }
  // Creating a device node needs privileges, so this check is made only when mknod succeeds.
  if (mknod((root_path_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    EXPECT_TRUE(Is(root_.Open("null").error(), kErrNotRegular));
  }
  // The regular file it does open blocks as usual, also in a child that inherits it.
  Result<File> film = root_.Open("film.mkv");
  ASSERT_TRUE(film);
  // O_NONBLOCK belongs to the open file description, which a child process shares after inheriting
  // the descriptor. If it stayed set, reads there could return early with EAGAIN on files that
  // honour it.
  EXPECT_EQ(fcntl(film->Fd(), F_GETFL) & O_NONBLOCK, 0);
  // Stat follows inside links and sees what they are.
  Result<struct stat> st = root_.Stat("link_sub");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  st = root_.Stat("link_in");
  ASSERT_TRUE(st);
  // 6 is the length of "inside". The link itself would report 8, the length of its target
  // "film.mkv".
  EXPECT_EQ(st->st_size, 6);
  EXPECT_TRUE(S_ISFIFO(root_.Stat("pipe")->st_mode));
}

TEST_P(RootTest, RemoveActsOnTheLinkNeverItsTarget) {
  ASSERT_TRUE(root_.Remove("link_out"));
  EXPECT_FALSE(fs::is_symlink(root_path_ + "/link_out"));
  EXPECT_TRUE(fs::exists(base_ + "/outside/secret.txt"));

  // Only the last element is exempt from being followed. The folders before it are resolved under
  // the usual rules, so a parent that leads out is refused and the file there stays.
  Status s = root_.Remove("link_dir_out/secret.txt");
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), EXDEV);
  EXPECT_TRUE(fs::exists(base_ + "/outside/secret.txt"));

  EXPECT_TRUE(root_.Remove("link_sub/ep.mkv"));  // through a link that stays inside
  EXPECT_FALSE(fs::exists(root_path_ + "/sub/ep.mkv"));
  // At this point "sub" still holds two links and "deeper", so the removal fails: Remove takes
  // away one entry and does not recurse. The next two calls show the order needed, first the
  // content of "deeper", then the folder.
  Status full = root_.Remove("sub");
  ASSERT_FALSE(full);
  EXPECT_EQ(ErrnoOf(full.error()), ENOTEMPTY);
  EXPECT_TRUE(root_.Remove("sub/deeper/link_up_twice_in"));
  EXPECT_TRUE(root_.Remove("sub/deeper"));
  EXPECT_FALSE(fs::exists(root_path_ + "/sub/deeper"));
  EXPECT_EQ(ErrnoOf(root_.Remove("missing").error()), ENOENT);
}

TEST_P(RootTest, WalkReportsLinksWithoutFollowingThem) {
  std::vector<std::string> seen;
  Status s = root_.GetFS().WalkDir(".", [&](std::string_view p, const DirEntry& e, const Error& err) -> Status {
    EXPECT_FALSE(err) << p << ": " << err.Message();
    // The suffix records the type seen by the walk: "/" for a folder, "@" for a link, nothing for
    // the rest, so the pipe appears bare.
    seen.push_back(std::string(p) + (e.IsDir() ? "/" : e.IsSymlink() ? "@" : ""));
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Message();
  // A folder comes before its entries, and entries are in byte order: "deep_out" precedes "deeper"
  // because "_" sorts before "e". The name link_sub has no lines beneath it, which shows the walk
  // did not enter it.
  std::vector<std::string> want{"./",
                                "dangling@",
                                "film.mkv",
                                "link_abs_in@",
                                "link_abs_out@",
                                "link_chain_out@",
                                "link_dir_out@",
                                "link_in@",
                                "link_out@",
                                "link_out_and_back@",
                                "link_sub@",
                                "loop@",
                                "pipe",
                                "sub/",
                                "sub/deep_out@",
                                "sub/deeper/",
                                "sub/deeper/link_up_twice_in@",
                                "sub/ep.mkv",
                                "sub/link_up_in@"};
  EXPECT_EQ(seen, want);

  // Skipping a folder, then stopping the whole walk.
  seen.clear();
  // Both special errors steer the walk and are not reported as failures. The skip drops the
  // content of "sub/deeper", the walk goes on to "sub/ep.mkv", and the stop at "sub/link_up_in"
  // makes that the last name recorded.
  s = root_.GetFS().WalkDir(".", [&](std::string_view p, const DirEntry& e, const Error&) -> Status {
    if (p == "sub/deeper" && e.IsDir()) return Fail(kErrSkipDir);
    if (p == "sub/link_up_in") return Fail(kErrSkipAll);
    seen.emplace_back(p);
    return Ok();
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(seen.back(), "sub/ep.mkv");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sub/deeper/link_up_twice_in"), 0);

  // Any other failure stops the walk and is returned.
  Error boom = Error::New("boom");
  s = root_.GetFS().WalkDir("sub", [&](std::string_view, const DirEntry&, const Error&) -> Status { return Fail(boom); });
  EXPECT_TRUE(Is(s.error(), boom));

  // Unlike the walk, ReadDir resolves a link in the path it is given, provided it stays inside.
  // The four entries are deep_out, deeper, ep.mkv and link_up_in.
  Result<std::vector<DirEntry>> entries = root_.GetFS().ReadDir("link_sub");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "deep_out");
  EXPECT_EQ(ErrnoOf(root_.GetFS().ReadDir("link_dir_out").error()), EXDEV);
  EXPECT_EQ(root_.GetFS().ReadFile("link_sub/ep.mkv").value_or(""), "episode");
}

// While another thread keeps swapping a folder of the library for a link to the outside,
// every open through the Root either fails or reads the file inside: never the secret.
TEST_P(RootTest, SwappingAFolderForALinkOutNeverLeaksTheOutside) {
  fs::create_directories(base_ + "/outside/sub");
  // The outside folder offers the same relative name, "sub/ep.mkv", with other content. An open
  // that slipped through would therefore succeed, and only the text read would show it.
  WriteFile(base_ + "/outside/sub/ep.mkv", "secret");
  std::string real = root_path_ + "/sub", evil = root_path_ + "/sub.evil";
  // Both names sit in the library folder, so the relative target stays right whichever of the two
  // names the link has after a swap.
  ASSERT_EQ(symlink("../outside/sub", evil.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // renameat2 with RENAME_EXCHANGE swaps the folder and the link atomically.
    while (!stop.load()) {
      syscall(SYS_renameat2, AT_FDCWD, real.c_str(), AT_FDCWD, evil.c_str(), 2 /* RENAME_EXCHANGE */);
    }
  });
  int opened = 0;
  for (int i = 0; i < 3000; ++i) {
    Result<File> f = root_.Open("sub/ep.mkv");
    // A failure is a correct answer while the link is in place, so only successful opens are
    // checked for content.
    if (!f) continue;
    ++opened;
    ASSERT_EQ(f->ReadAll().value_or(""), "episode");
  }
  // The thread uses local strings by reference, so it must have ended before they go out of scope.
  stop = true;
  swapper.join();
  // The count is recorded and not checked, because it depends on how the two threads are
  // scheduled.
  RecordProperty("opened", opened);
}

// The parameter goes straight to ForceFallback, so false leaves the choice to the normal path and
// true forces the other one. The names appear in the test output in place of the index.
INSTANTIATE_TEST_SUITE_P(Resolution, RootTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Fallback" : "Openat2"; });

TEST(OpenRoot, FailsWithTheSystemError) {
  testing::TempDir tmp;
  Result<Root> r = OpenRoot(tmp.Join("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
  WriteFile(tmp.Join("file"), "x");
  EXPECT_EQ(ErrnoOf(OpenRoot(tmp.Join("file")).error()), ENOTDIR);
}

TEST(SharedFile, PlainOperations) {
  testing::TempDir tmp;
  WriteFile(tmp.Join("a.vtt"), "WEBVTT");
  Result<File> f = sharedfile::Open(tmp.Join("a.vtt"));
  ASSERT_TRUE(f);
  // Replaced by another writer while open: the open file keeps its content.
  WriteFile(tmp.Join("b.vtt"), "WEBVTT 2");
  // The rename puts a new file under the old name, while the open descriptor keeps the old file
  // alive. A later read by name sees the 8 bytes of "WEBVTT 2", and the name b.vtt is gone.
  ASSERT_TRUE(sharedfile::Rename(tmp.Join("b.vtt"), tmp.Join("a.vtt")));
  EXPECT_EQ(f->ReadAll().value_or(""), "WEBVTT");
  EXPECT_EQ(sharedfile::ReadFile(tmp.Join("a.vtt")).value_or(""), "WEBVTT 2");
  EXPECT_EQ(sharedfile::Stat(tmp.Join("a.vtt"))->st_size, 8);
  EXPECT_EQ(ErrnoOf(sharedfile::Open(tmp.Join("b.vtt")).error()), ENOENT);
}

}  // namespace
}  // namespace quillmere::storage

namespace quillmere::storage {
namespace {

// Writing beneath a folder another account can change: nothing is followed, only plain
// files are written, a pipe never blocks the writer.
TEST(RootWrites, CreateStatOpenDirAndRenameFollowNoLink) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Join("in/sub"));
  WriteFile(tmp.Join("outside"), "secret");
  WriteFile(tmp.Join("in/old"), "long old text");
  fs::create_symlink(tmp.Join("outside"), tmp.Join("in/link"));
  fs::create_directory_symlink(tmp.Join("in/sub"), tmp.Join("in/dirlink"));
  ASSERT_EQ(::mkfifo(tmp.Join("in/pipe").c_str(), 0600), 0);
  Root r = OpenRoot(tmp.Join("in")).value();

  // Create empties a file that already exists. Writing "new" over the start of "long old text"
  // without that would leave "newg old text".
  Result<File> f = r.Create("old", 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAll("new", 3));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(r.GetFS().ReadFile("old").value_or(""), "new");
  EXPECT_FALSE(r.Create("link", 0600));
  // The target of "dirlink" lies inside the folder and is still refused. Reading resolves such
  // links, as link_sub shows in RootTest, but writing follows none.
  EXPECT_FALSE(r.Create("dirlink/x", 0600));
  EXPECT_FALSE(r.Create("pipe", 0600));  // refused at once, with no reader waited for
  EXPECT_FALSE(r.Create("../escape", 0600));
  // The content is read by its real path and not through the Root, so the check does not depend on
  // the code under test.
  std::ifstream check(tmp.Join("outside"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(check), {}), "secret");

  EXPECT_TRUE(S_ISLNK(r.Lstat("link").value().st_mode));
  EXPECT_EQ(ErrnoOf(r.Lstat("missing").error()), ENOENT);
  EXPECT_TRUE(r.OpenDir("sub"));
  EXPECT_FALSE(r.OpenDir("dirlink"));
  EXPECT_EQ(ErrnoOf(r.OpenDir("none").error()), ENOENT);

  ASSERT_TRUE(r.Rename("old", "renamed"));
  EXPECT_EQ(r.GetFS().ReadFile("renamed").value_or(""), "new");
  // The folder "sub" exists and is a real one, yet a move into it is refused: here Rename works
  // between names directly in the Root.
  EXPECT_FALSE(r.Rename("renamed", "sub/x"));
}

}  // namespace
}  // namespace quillmere::storage
