/*
 * Imports files into a library folder and checks that each lands under a cleaned, free name, that
 * nothing is overwritten and that nothing ends up outside the library. Tests create a source, call
 * Import or ImportInto, and compare the returned path, which is relative to the library, with what
 * is on disk. A successful import takes the source away; a refused one leaves it in place. The
 * incoming and library folders share one temporary folder, so most tests take the hard link route.
 * The copy route needs a second filesystem, and its checks are left out where OtherFilesystem
 * finds none.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "storage/root.h"
#include "storage/storage.h"
#include "testing/tempdir.h"

namespace quillmere::storage {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed before the function returns. Existing
// content is replaced.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so a comparison with non-empty content fails for it
// too.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Does not follow a symbolic link, so inode and mode are those of the entry itself.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A folder on another filesystem than the temporary folder, or "" when there is none.
std::string OtherFilesystem(const std::string& than) {
  struct stat a {}, b {};
  // Two paths with the same st_dev lie on one filesystem, where a hard link works and the copy
  // route would not be reached.
  if (stat(than.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return "";
  // An array and not a string constant, because mkdtemp writes the final name over the X
  // characters.
  char tmpl[] = "/dev/shm/qmimport-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  return tmpl;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = tmp_.Join("library");
    incoming_ = tmp_.Join("incoming");
    fs::create_directories(lib_);
    fs::create_directories(incoming_);
  }
  std::string Source(const std::string& name, const std::string& content) {
    std::string p = incoming_ + "/" + name;
    WriteFile(p, content);
    return p;
  }
  testing::TempDir tmp_;
  std::string lib_, incoming_;
};

TEST_F(ImportTest, OnOneFilesystemTheTargetIsAHardLinkOfTheSource) {
  std::string src = Source("dl.mkv", "movie");
  chmod(src.c_str(), 0640);
  struct stat before = Lstat(src);
  Result<std::string> r = Import(lib_, src, "Film: Part 1?.mkv");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "Film_ Part 1_.mkv");
  struct stat after = Lstat(lib_ + "/" + *r);
  // The same inode number shows that the target is the very file that was the source and not a
  // copy. Mode and owner then follow from it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(ReadFile(lib_ + "/" + *r), "movie");
  EXPECT_FALSE(fs::exists(src));
}

TEST_F(ImportTest, TakesTheNextFreeNameUpTo99) {
  WriteFile(lib_ + "/film.mkv", "1");
  WriteFile(lib_ + "/film (2).mkv", "2");
  // "film.mkv" and "film (2).mkv" are taken, so the number goes up to 3. It is put before the
  // extension.
  Result<std::string> r = Import(lib_, Source("a", "3"), "film.mkv");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "film (3).mkv");
  EXPECT_EQ(ReadFile(lib_ + "/film (3).mkv"), "3");
  EXPECT_EQ(ReadFile(lib_ + "/film.mkv"), "1");

  // A dangling link takes its name too: it is never replaced.
  ASSERT_EQ(symlink("nowhere", (lib_ + "/notes").c_str()), 0);
  EXPECT_EQ(Import(lib_, Source("n", "x"), "notes").value_or(""), "notes (2)");

  // Number 3 was taken by the first import, so filling 4 to 99 leaves no name to try.
  for (int k = 4; k <= 99; ++k) WriteFile(lib_ + Sprintf("/film (%d).mkv", k), "");
  std::string src = Source("b", "last");
  r = Import(lib_, src, "film.mkv");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNoFreeName));
  EXPECT_EQ(r.error().Message(), "storage: no free name for the imported file");
  EXPECT_EQ(ReadFile(src), "last");  // the source stays where it was
}

TEST_F(ImportTest, RelativeFolderElementsAreMadeSafe) {
  // The elements ".." and "." are cleaned to nothing and dropped, which leaves x/y below the
  // library. Followed literally, ".." would have led to the folder x beside it, which is checked
  // below.
  Result<std::string> r = ImportInto(lib_, "../x/./y", Source("a", "data"), "ep.mkv");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "x/y/ep.mkv");
  EXPECT_EQ(ReadFile(lib_ + "/x/y/ep.mkv"), "data");
  EXPECT_FALSE(fs::exists(tmp_.Join("x")));

  r = ImportInto(lib_, "Série: 1//Saison 1?", Source("b", "data"), "ep.mkv");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Série_ 1/Saison 1_/ep.mkv");

  // The name consists of dots and spaces only and is cleaned to nothing. An empty folder element
  // is skipped, but an empty file name is an error.
  r = ImportInto(lib_, "", Source("c", "x"), " ... ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrInvalidRelPath));
  EXPECT_EQ(r.error().Message(), "storage: invalid relative path: empty file name");
}

TEST_F(ImportTest, RefusesFoldersThatAreNotPlainFolders) {
  fs::create_directories(lib_ + "/real");
  fs::create_directories(tmp_.Join("outside"));
  ASSERT_EQ(symlink("real", (lib_ + "/inside-link").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.Join("outside").c_str(), (lib_ + "/outside-link").c_str()), 0);
  WriteFile(lib_ + "/file", "");
  struct Case {
    std::string dir, message;
  };
  // The link to a folder inside the library is refused just like the one leading out: what counts
  // is the kind of the entry, not where it points. The message names the element that stopped the
  // descent and not the whole path.
  for (const Case& c : std::vector<Case>{
           {"inside-link/season", "storage: invalid relative path: inside-link is not a plain folder"},
           {"outside-link/season", "storage: invalid relative path: outside-link is not a plain folder"},
           {"file/season", "storage: invalid relative path: file is not a plain folder"},
       }) {
    std::string src = Source("s", "data");
    Result<std::string> r = ImportInto(lib_, c.dir, src, "ep.mkv");
    ASSERT_FALSE(r) << c.dir;
    EXPECT_TRUE(Is(r.error(), kErrInvalidRelPath));
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(fs::exists(src));
  }
  // Nothing was created through the links.
  EXPECT_TRUE(fs::is_empty(lib_ + "/real"));
  EXPECT_TRUE(fs::is_empty(tmp_.Join("outside")));
}

// While another thread keeps swapping the target folder for a link to the outside, every
// import either lands inside the library folder or is refused: the folder checked on the
// way down is the one the file goes into.
TEST_F(ImportTest, AFolderSwappedForALinkOutNeverReceivesTheFile) {
  fs::create_directories(lib_ + "/films");
  fs::create_directories(tmp_.Join("outside"));
  std::string real = lib_ + "/films", evil = lib_ + "/films.evil";
  // The target is relative to the library folder, and both names lie in it, so the link leads to
  // the same outside folder under either name.
  ASSERT_EQ(symlink("../outside", evil.c_str()), 0);
  std::atomic<bool> stop{false};
  // The exchange swaps the two names in one step, so "films" exists at every moment, either as the
  // real folder or as the link. With two plain renames an import could also find the name missing.
  std::thread swapper([&] {
    while (!stop.load()) syscall(SYS_renameat2, AT_FDCWD, real.c_str(), AT_FDCWD, evil.c_str(), 2 /* RENAME_EXCHANGE */);
  });
  int landed = 0;
  for (int i = 0; i < 300; ++i) {
    Result<std::string> r = ImportInto(lib_, "films", Source(Sprintf("s%d", i), "x"), Sprintf("f%d.mkv", i));
    if (r) {
      ++landed;
    } else {
      // Losing the race is allowed, but only with the error for a folder that is not plain.
      EXPECT_TRUE(Is(r.error(), kErrInvalidRelPath)) << r.error().Message();
    }
  }
  stop = true;
  // The names must stand still before the checks below look at them, and destroying a thread that
  // was not joined would end the program.
  swapper.join();
  EXPECT_TRUE(fs::is_empty(tmp_.Join("outside")));
  // Whatever its name now, the real folder holds every imported file.
  std::string now_real = fs::is_symlink(real) ? evil : real;
  // An equal count also shows that refused imports left nothing behind in the real folder.
  EXPECT_EQ(Names(now_real).size(), static_cast<size_t>(landed));
}

TEST_F(ImportTest, NewFoldersTakeTheParentsModeAndGroupBit) {
  ASSERT_EQ(chmod(lib_.c_str(), 02775), 0);
  // This mask would cut a folder made by a plain mkdir down to 0700, so 02775 can only come about
  // if the mode is set explicitly. The mask belongs to the whole process and is therefore put back
  // before an assertion can leave the test.
  mode_t old = umask(077);
  Result<std::string> r = ImportInto(lib_, "a/b", Source("s", "x"), "f.mkv");
  umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Lstat(lib_ + "/a").st_mode & 07777, 02775u);
  EXPECT_EQ(Lstat(lib_ + "/a/b").st_mode & 07777, 02775u);

  // Existing folders are left as they are.
  fs::create_directories(lib_ + "/kept");
  ASSERT_EQ(chmod((lib_ + "/kept").c_str(), 0700), 0);
  ASSERT_TRUE(ImportInto(lib_, "kept/new", Source("t", "x"), "f.mkv"));
  EXPECT_EQ(Lstat(lib_ + "/kept").st_mode & 07777, 0700u);
  // The mode comes from the direct parent, 0700, and not from the library folder, which has 02775.
  EXPECT_EQ(Lstat(lib_ + "/kept/new").st_mode & 07777, 0700u);
}

TEST_F(ImportTest, AcrossFilesystemsCopiesThroughAPartFile) {
  std::string other = OtherFilesystem(lib_);
  if (other.empty()) GTEST_SKIP() << "no second filesystem (/dev/shm) beside the temporary folder";
  // Removes the folder in its destructor, so that it also goes away when an assertion returns
  // early. It lies outside tmp_.
  struct Cleanup {
    std::string p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};
  std::string content(3 << 20, 'z');  // more than one copy buffer
  // One differing byte gives the otherwise uniform content a position that the comparison can
  // check.
  content[12345] = 'a';
  std::string src = other + "/dl.mkv";
  WriteFile(src, content);

  // A ".part" of the first name is someone else's copy in progress: it is left alone.
  fs::create_directories(lib_ + "/films");
  WriteFile(lib_ + "/films/film.mkv.part", "other import");
  Result<std::string> r = ImportInto(lib_, "films", src, "film.mkv");
  ASSERT_TRUE(r) << r.error().Message();
  // "film.mkv" itself is free, but its ".part" name is taken, so the import moves on to number 2.
  EXPECT_EQ(*r, "films/film (2).mkv");
  EXPECT_EQ(ReadFile(lib_ + "/films/film (2).mkv"), content);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(Names(lib_ + "/films"), (std::set<std::string>{"film (2).mkv", "film.mkv.part"}));
  EXPECT_EQ(ReadFile(lib_ + "/films/film.mkv.part"), "other import");

  // A missing source fails with its error and leaves no ".part" behind.
  r = ImportInto(lib_, "films", other + "/gone.mkv", "gone.mkv");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
  EXPECT_EQ(Names(lib_ + "/films").size(), 2u);
}

// Imports racing for one name into one folder each get a name of their own and no file is
// overwritten, on one filesystem (hard links) and across two (copies).
TEST_F(ImportTest, ConcurrentImportsNeverShareAName) {
  std::string other = OtherFilesystem(lib_);
  struct Cleanup {
    std::string p;
    ~Cleanup() {
      // The path is empty when there is no second filesystem, and then there is nothing to remove.
      if (!p.empty()) fs::remove_all(p);
    }
  } cleanup{other};
  for (const std::string& from : {incoming_, other}) {
    if (from.empty()) continue;
    // Each round has its own folder, so names from the first do not count in the second. The
    // folder does not exist yet, so the threads also race to create it.
    std::string folder = from == incoming_ ? "same" : "cross";
    constexpr int kN = 12;
    std::vector<std::string> sources;
    for (int i = 0; i < kN; ++i) {
      sources.push_back(Sprintf("%s/src%d", from, i));
      WriteFile(sources.back(), Sprintf("content %d", i));
    }
    // Sized before the threads start, so each writes to its own element and the vector never moves
    // under them.
    std::vector<Result<std::string>> results(kN);
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, i] { results[i] = ImportInto(lib_, folder, sources[i], "film.mkv"); });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (int i = 0; i < kN; ++i) {
      ASSERT_TRUE(results[i]) << results[i].error().Message();
      names.insert(*results[i]);
      EXPECT_EQ(ReadFile(lib_ + "/" + *results[i]), Sprintf("content %d", i)) << folder;
    }
    // A set drops duplicates, so 12 entries mean 12 different names.
    EXPECT_EQ(names.size(), static_cast<size_t>(kN)) << folder;
    EXPECT_EQ(Names(lib_ + "/" + folder).size(), static_cast<size_t>(kN)) << "a .part was left in " << folder;
  }
}

}  // namespace
}  // namespace quillmere::storage
