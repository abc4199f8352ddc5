/*
 * Exercises the rules that decide which folders may become a library, which may be browsed, and
 * when two folders collide. NormalizeRoot carries most of the weight: it takes the text as typed
 * plus the data directory and gives back either a cleaned path or a PathError, which CodeOf
 * reduces to a short code so that one table can hold both outcomes. Tests that need real folders
 * or links build them in their own TempDir, while the others pass literal paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "storage/storage.h"
#include "testing/tempdir.h"

namespace quillmere::storage {
namespace {

// The PathError code of a refusal, or "" when there is none.
std::string CodeOf(const Result<std::string>& r) {
  if (r) return "";
  const PathError* pe = As<PathError>(r.error());
  // An error of another type becomes a text that equals no expected code, so the comparison fails
  // and prints the real message.
  return pe ? pe->Code() : "(not a PathError: " + r.error().Message() + ")";
}

TEST(NormalizeRoot, RefusalsAndCleaning) {
  testing::TempDir tmp;
  std::string data = tmp.Join("data");
  std::filesystem::create_directories(data + "/inner");
  struct Case {
    std::string in, code, want;
  };
  // Paths are cleaned before they are judged, so "/srv/.." counts as "/". The system folder list
  // works on whole elements: "/var/lib" is refused while its parent "/var" passes, and "/etcetera"
  // is not taken for "/etc".
  for (const Case& c : std::vector<Case>{
           {"media/films", "relative_path", ""},
           {"", "relative_path", ""},
           {"/", "whole_drive", ""},
           {"/srv/..", "whole_drive", ""},
           {"/etc/films", "system_folder", ""},
           {"/var/lib", "system_folder", ""},
           {"/usr/lib/x", "system_folder", ""},
           {"/proc", "system_folder", ""},
           {data, "data_directory", ""},
           {data + "/inner", "data_directory", ""},
           {tmp.path(), "data_directory", ""},  // contains the data directory
           {"  //srv//media/films/ ", "", "/srv/media/films"},
           {"/usr", "", "/usr"},
           {"/var", "", "/var"},
           {"/etcetera", "", "/etcetera"},
           {data + "2", "", data + "2"},  // a sibling whose name begins with the data directory's
       }) {
    Result<std::string> r = NormalizeRoot(c.in, data);
    EXPECT_EQ(CodeOf(r), c.code) << c.in;
    if (c.code.empty()) {
      EXPECT_EQ(r.value_or(""), c.want) << c.in;
    } else {
      // Each refusal must also match the general error, so a caller can test for it without
      // knowing the codes.
      EXPECT_TRUE(Is(r.error(), kErrInvalidLibraryPath)) << c.in;
    }
  }
}

TEST(NormalizeRoot, MessagesNameTheSystemFolder) {
  Result<std::string> r = NormalizeRoot("/etc/x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "storage: invalid library path: system directory /etc");
  EXPECT_EQ(As<PathError>(r.error())->Detail(), "system directory /etc");
  r = NormalizeRoot("/", "");
  EXPECT_EQ(r.error().Message(), "storage: invalid library path: a whole drive cannot be a library");
  r = NormalizeRoot("x", "");
  EXPECT_EQ(r.error().Message(), "storage: invalid library path: an absolute path is required");
  r = NormalizeRoot("/d", "/d");
  EXPECT_EQ(r.error().Message(), "storage: invalid library path: overlaps the server's data directory");
}

TEST(NormalizeRoot, ResolvesLinksBeforeJudging) {
  testing::TempDir tmp;
  std::string into_proc = tmp.Join("proc-link");
  // The target is itself a link to the folder of the running process, so the message can only name
  // /proc if the path is resolved.
  ASSERT_EQ(symlink("/proc/self", into_proc.c_str()), 0);
  Result<std::string> r = NormalizeRoot(into_proc + "/", "");
  EXPECT_EQ(CodeOf(r), "system_folder");
  EXPECT_EQ(r.error().Message(), "storage: invalid library path: system directory /proc");

  // A link to the data directory, and a data directory given through a link.
  std::string data = tmp.Join("data");
  std::filesystem::create_directories(data);
  std::string to_data = tmp.Join("to-data");
  ASSERT_EQ(symlink(data.c_str(), to_data.c_str()), 0);
  EXPECT_EQ(CodeOf(NormalizeRoot(to_data, data)), "data_directory");
  // Here the folder "sub" does not exist and the data directory comes through a link, so both
  // sides must be resolved before they are compared.
  EXPECT_EQ(CodeOf(NormalizeRoot(data + "/sub", to_data)), "data_directory");

  // The cleaned path is returned, not the resolved one.
  std::string films = tmp.Join("films");
  std::filesystem::create_directories(films);
  std::string to_films = tmp.Join("to-films");
  ASSERT_EQ(symlink(films.c_str(), to_films.c_str()), 0);
  EXPECT_EQ(NormalizeRoot(to_films, data).value_or(""), to_films);
  // A folder that does not exist yet passes on its written form.
  EXPECT_EQ(NormalizeRoot(tmp.Join("later/films"), data).value_or(""), tmp.Join("later/films"));
}

TEST(BrowseAllowed, SystemFoldersAndTheDataDirectory) {
  EXPECT_TRUE(BrowseAllowed("/", "/srv/qm-data"));
  // Browsing may pass through a parent of the data directory, although NormalizeRoot refuses such
  // a parent as a library.
  EXPECT_TRUE(BrowseAllowed("/srv", "/srv/qm-data"));
  EXPECT_TRUE(BrowseAllowed("/usr", ""));
  EXPECT_FALSE(BrowseAllowed("/proc", ""));
  EXPECT_FALSE(BrowseAllowed("/proc/1/fd", ""));
  EXPECT_FALSE(BrowseAllowed("/var/lib/../lib/x", ""));
  EXPECT_FALSE(BrowseAllowed("/srv/qm-data", "/srv/qm-data"));
  EXPECT_FALSE(BrowseAllowed("/srv/qm-data/backups/", "/srv/qm-data/"));
  EXPECT_TRUE(BrowseAllowed("/srv/qm-data2", "/srv/qm-data"));
}

TEST(Overlaps, SameInsideOrApart) {
  EXPECT_TRUE(Overlaps("/media/tv", "/media/tv/"));
  EXPECT_TRUE(Overlaps("/media/tv/a", "/media/tv"));
  EXPECT_TRUE(Overlaps("/media", "/media/tv"));
  EXPECT_FALSE(Overlaps("/media/tv2", "/media/tv"));
  EXPECT_FALSE(Overlaps("/media/tv", "/media/tv2"));
  // The root already ends in a slash, so a prefix test that adds one would look for "//" and miss
  // this case.
  EXPECT_TRUE(Overlaps("/", "/anything"));
}

TEST(FreeBytes, KnownForAFolderUnknownForNothing) {
  testing::TempDir tmp;
  std::optional<uint64_t> free = FreeBytes(tmp.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  // A missing folder gives no value rather than 0, which keeps "unknown" apart from "full".
  EXPECT_FALSE(FreeBytes(tmp.Join("missing")).has_value());
}

}  // namespace
}  // namespace quillmere::storage
