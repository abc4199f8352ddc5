// Module archives made with GNU tar and Python's tarfile, unpacked under the limits; packing,
// the tree digest against one computed with find, sort and sha256sum; uploaded module files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "modules/repo/repo.h"
#include "testing/tempdir.h"

namespace quillmere::modules::repo {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output.
std::string Sh(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  // EXPECT_NE records the failure but lets the function go on, so the null pointer still has to be
  // caught here.
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The shell reports the status of a pipeline's last command only. A tar stopped early by head
  // therefore does not fail the test, while a failing python3 does.
  EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// An archive written by Python's tarfile: entries is Python code adding members to t, with
// add(name, data) and link(name, kind) at hand.
std::string PyArchive(const testing::TempDir& dir, const std::string& name, const std::string& entries,
                      const std::string& mode = "w:gz") {
  std::string out = dir.Join(name);
  std::string script = dir.Join(name + ".py");
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python reads it. A mode of "w" instead of "w:gz" writes a plain tar, as the signed
  // bundles need.
  std::ofstream(script) << "import io, sys, tarfile\n"
                           "t = tarfile.open(sys.argv[1], '" << mode << "', format=tarfile.PAX_FORMAT)\n"
                           "def add(name, data=b'x'):\n"
                           "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                           "def entry(name, kind):\n"
                           "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = 'manifest.json'; t.addfile(i)\n"
                        << entries << "\nt.close()\n";
  Sh("python3 " + script + " " + out);
  return out;
}

// Leaves creating dest to the caller; unpacking into a folder that does not exist is an error.
Status UnpackFile(const std::string& archive, const std::string& dest) {
  std::ifstream in(archive, std::ios::binary);
  return Unpack(in, dest);
}

// Success gives an empty string, so one table can hold both accepted and refused archives. An
// error of another kind than kErrRefused fails the test even if its text would match.
std::string Refusal(const Status& st) {
  if (st) return "";
  EXPECT_TRUE(Is(st.error(), kErrRefused)) << st.error().Message();
  return st.error().Message();
}

TEST(Unpack, RefusesWithExactReasons) {
  testing::TempDir dir;
  const std::string r = "repo: refused archive: ";
  // Four bytes of "bin/" and 252 letters make 256, one more than a path may have. The accepted
  // case drops the last letter.
  const std::string name256 = "bin/" + std::string(252, 'n');
  struct Case {
    std::string name, entries, error;
  };
  // The backslash is halved twice: four in the C++ literal, two in the Python code, one in the
  // member's name. The error quotes the name and so shows two again. In the counts, the manifest
  // is one of the 4096 files, and with 8192 folders it makes 8193 entries. Folders count as
  // entries but not as files.
  const std::vector<Case> cases{
      {"only a manifest", "add('manifest.json')", ""},
      {"folders", "add('manifest.json'); entry('bin/', tarfile.DIRTYPE); entry('assets', tarfile.DIRTYPE); "
                  "entry('bin/lib/', tarfile.DIRTYPE); add('bin/lib/run')", ""},
      {"no manifest", "add('bin/run')", r + "no manifest.json"},
      {"a folder of its own", "add('manifest.json'); entry('docs/', tarfile.DIRTYPE)", r + R"(path "docs/")"},
      {"../", "add('manifest.json'); add('../evil')", r + R"(path "../evil")"},
      {"absolute", "add('manifest.json'); add('/etc/evil')", r + R"(path "/etc/evil")"},
      {"a backslash", "add('manifest.json'); add('bin\\\\run')", r + R"(path "bin\\run")"},
      {"./manifest.json", "add('./manifest.json')", r + R"(path "./manifest.json")"},
      {"bin//run", "add('manifest.json'); add('bin//run')", r + R"(path "bin//run")"},
      {"bin/../manifest.json", "add('manifest.json'); add('bin/../manifest.json')", r + R"(path "bin/../manifest.json")"},
      {"notes.txt", "add('manifest.json'); add('notes.txt')", r + R"(path "notes.txt")"},
      {"255 bytes", "add('manifest.json'); add('" + name256.substr(0, 255) + "')", ""},
      {"256 bytes", "add('manifest.json'); add('" + name256 + "')", r + Sprintf("path %q", name256)},
      {"a symbolic link", "add('manifest.json'); entry('bin/run', tarfile.SYMTYPE)", r + R"("bin/run" is not a plain file)"},
      {"a hard link", "add('manifest.json'); entry('bin/run', tarfile.LNKTYPE)", r + R"("bin/run" is not a plain file)"},
      {"a pipe", "add('manifest.json'); entry('bin/fifo', tarfile.FIFOTYPE)", r + R"("bin/fifo" is not a plain file)"},
      {"twice", "add('manifest.json'); add('bin/run'); add('bin/run')", r + R"("bin/run" appears twice)"},
      {"4096 files", "add('manifest.json')\nfor i in range(4095): add('bin/f%d' % i, b'')", ""},
      {"4097 files", "add('manifest.json')\nfor i in range(4096): add('bin/f%d' % i, b'')", r + "more than 4096 files"},
      {"8193 entries",
       "add('manifest.json')\nfor i in range(8192): entry('bin/d%d/' % i, tarfile.DIRTYPE)", r + "more than 8192 entries"},
  };
  for (size_t k = 0; k < cases.size(); k++) {
    const Case& c = cases[k];
    // Each case gets an empty folder of its own, because a file left by an earlier case would be
    // an error by itself. The mode checks below rely on d1 being the second case, "folders".
    std::string dest = dir.Join(Sprintf("d%d", k));
    fs::create_directories(dest);
    EXPECT_EQ(Refusal(UnpackFile(PyArchive(dir, Sprintf("a%d.tar.gz", k), c.entries), dest)), c.error) << c.name;
  }
  // Nothing ever appears outside a destination.
  EXPECT_FALSE(fs::exists(dir.Join("evil")));
  EXPECT_FALSE(fs::exists("/etc/evil"));
  // Modes: 0755 under bin/, 0644 otherwise, folders 0755.
  struct stat st {};
  // tarfile gives a member mode 0644 unless told otherwise, so the 0755 seen here was set by
  // Unpack and not taken from the archive.
  ASSERT_EQ(stat(dir.Join("d1/bin/lib/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir.Join("d1/manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir.Join("d1/bin/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Unpack, GNUTarArchivesAndBrokenInput) {
  testing::TempDir dir;
  const std::string src = dir.Join("src");
  fs::create_directories(src + "/bin");
  std::ofstream(src + "/manifest.json") << "{}";
  std::ofstream(src + "/bin/run") << "#!/bin/sh\n";
  Sh("tar -C " + src + " -czf " + dir.Join("good.tar.gz") + " manifest.json bin");
  fs::create_directories(dir.Join("good"));
  EXPECT_EQ(Refusal(UnpackFile(dir.Join("good.tar.gz"), dir.Join("good"))), "");
  EXPECT_TRUE(fs::exists(dir.Join("good/bin/run")));

  // 2 GiB and one byte, held as a sparse file: refused before that file is made.
  Sh("truncate -s 2147483649 " + src + "/bin/big");
  Sh("tar -C " + src + " --sparse -czf " + dir.Join("big.tar.gz") + " manifest.json bin/big");
  fs::create_directories(dir.Join("big"));
  // The limit is 2 GiB, or 2147483648 bytes, and the sparse file alone is one byte longer. The
  // archive itself stays small, so the size has to come from its headers.
  EXPECT_EQ(Refusal(UnpackFile(dir.Join("big.tar.gz"), dir.Join("big"))),
            "repo: refused archive: more than 2147483648 bytes once unpacked");
  EXPECT_FALSE(fs::exists(dir.Join("big/bin/big")));
  fs::remove(src + "/bin/big");

  // Cut short in the middle of a file.
  std::ofstream(src + "/bin/data", std::ios::binary) << std::string(200000, 'z');
  Sh("tar -C " + src + " -cf - manifest.json bin/data | gzip -1 | head -c 400 > " + dir.Join("cut.tar.gz"));
  fs::create_directories(dir.Join("cut"));
  std::string cut = Refusal(UnpackFile(dir.Join("cut.tar.gz"), dir.Join("cut")));
  EXPECT_TRUE(cut.starts_with("repo: refused archive: ")) << cut;
  // The exact reason depends on where the cut falls, so any refusal will do except the one for
  // input that never was gzip.
  EXPECT_NE(cut, "repo: refused archive: not a gzip file");
  // Part of the file may remain after the failure, but not one that looks complete.
  EXPECT_FALSE(fs::exists(dir.Join("cut/bin/data")) && fs::file_size(dir.Join("cut/bin/data")) == 200000);

  // Not gzip at all; a plain tar is not gzip either.
  std::ofstream(dir.Join("plain.txt")) << "hello";
  Sh("tar -C " + src + " -cf " + dir.Join("plain.tar") + " manifest.json");
  for (const char* f : {"plain.txt", "plain.tar"}) {
    // The folder already holds a manifest from the first unpacking. The refusal must come from the
    // format check, before any file is made.
    EXPECT_EQ(Refusal(UnpackFile(dir.Join(f), dir.Join("good"))), "repo: refused archive: not a gzip file") << f;
  }

  // A destination holding a link: the file is never written through it, and a file already
  // there is never replaced.
  const std::string trap = dir.Join("trap");
  fs::create_directories(trap);
  fs::create_directories(dir.Join("outside"));
  // bin/ is a folder that modules may have, so the archive's own paths are in order. What must
  // stop the write is the link found on disk.
  fs::create_directory_symlink(dir.Join("outside"), trap + "/bin");
  Status through = UnpackFile(dir.Join("good.tar.gz"), trap);
  ASSERT_FALSE(through.has_value());
  EXPECT_FALSE(Is(through.error(), kErrRefused)) << "a file-system error, not a refusal";
  EXPECT_FALSE(fs::exists(dir.Join("outside/run")));
  Status again = UnpackFile(dir.Join("good.tar.gz"), dir.Join("good"));
  ASSERT_FALSE(again.has_value());
  // The same archive went into this folder before, so its files are already there and must be left
  // as they are.
  EXPECT_NE(again.error().Message().find("exists"), std::string::npos) << again.error().Message();
  // Unpack does not create the destination itself.
  EXPECT_FALSE(UnpackFile(dir.Join("good.tar.gz"), dir.Join("missing")).has_value());
}

TEST(Pack, TheSameBytesEveryTime) {
  testing::TempDir dir;
  const std::string m = dir.Join("m");
  fs::create_directories(m + "/bin");
  fs::create_directories(m + "/assets/icons");
  fs::create_directories(m + "/assets/empty");
  std::ofstream(m + "/manifest.json") << "{}";
  std::ofstream(m + "/graph.json") << "{}";
  std::ofstream(m + "/bin/run") << "run";
  std::ofstream(m + "/assets/icons/a.png") << "png";
  std::ostringstream one, two;
  ASSERT_TRUE(Pack(m, one).has_value());
  ASSERT_TRUE(Pack(m, two).has_value());
  // Compares the compressed bytes, so neither the order of files nor anything in the tar and gzip
  // headers may differ between two runs.
  EXPECT_EQ(one.str(), two.str());
  std::ofstream(dir.Join("m.tar.gz"), std::ios::binary) << one.str();
  // In tar's verbose listing the first column is the mode and the sixth the name. Owner, size and
  // time are left out.
  std::string listing = Sh("tar -tvzf " + dir.Join("m.tar.gz") + " | awk '{print $1, $6}'");
  // The files come sorted by path, and folders have no entries, so assets/empty leaves no trace.
  // All files but the manifest are marked executable, whatever their mode on disk.
  EXPECT_EQ(listing,
            "-rwxr-xr-x assets/icons/a.png\n-rwxr-xr-x bin/run\n-rwxr-xr-x graph.json\n-rw-r--r-- manifest.json\n");
  fs::create_directories(dir.Join("back"));
  std::istringstream in(one.str());
  ASSERT_TRUE(Unpack(in, dir.Join("back")).has_value());
  // The digests agree although the unpacked copy lacks assets/empty and may have other modes,
  // since neither is part of the digest.
  EXPECT_EQ(TreeDigest(dir.Join("back")).value(), TreeDigest(m).value());

  std::ofstream(m + "/notes.txt") << "x";
  std::ostringstream bad;
  // Pack holds the source to the same layout that Unpack accepts, so a stray file at the top is
  // refused rather than skipped.
  EXPECT_EQ(Refusal(Pack(m, bad)), R"(repo: refused archive: "notes.txt" cannot be part of a module)");
  fs::remove(m + "/notes.txt");
  fs::remove(m + "/manifest.json");
  EXPECT_EQ(Refusal(Pack(m, bad)), "repo: refused archive: no manifest.json");
}

TEST(TreeDigest, AgreesWithFindSortAndSha256sum) {
  testing::TempDir dir;
  const std::string m = dir.Join("m");
  fs::create_directories(m + "/bin/lib");
  std::ofstream(m + "/manifest.json") << "{\"id\": \"x.demo\"}";
  std::ofstream(m + "/bin/run") << "#!/bin/sh\necho run\n";
  // An empty file whose name holds a space: it checks that names are not split and that a size of
  // 0 still gives a line.
  std::ofstream(m + "/bin/lib/a b") << "";
  // In byte order the capital Z comes before "lib" and "run". A sort by the rules of a language
  // could place it last and change the digest.
  std::ofstream(m + "/bin/Z") << "upper";
  // Works out the digest without TreeDigest. Each file gives its path, a zero byte, its size, a
  // zero byte, its SHA-256 in hex and a newline, as in "manifest.json", 16 and 64 hex digits. The
  // lines are sorted by path in byte order and hashed together.
  auto shell = [&] {
    std::string out = Sh("cd " + m +
                         " && find . -type f | sed 's|^\\./||' | LC_ALL=C sort | while IFS= read -r p; do "
                         "printf '%s\\0%s\\0%s\\n' \"$p\" \"$(stat -c %s \"$p\")\" \"$(sha256sum < \"$p\" | cut -c1-64)\"; "
                         "done | sha256sum | cut -c1-64");
    // Drops the newline that cut prints after the 64 digits.
    return out.substr(0, 64);
  };
  std::string first = TreeDigest(m).value();
  EXPECT_EQ(first, shell());
  // An empty folder and a mode change leave it; a rename, one byte and an empty file change it.
  fs::create_directories(m + "/assets/empty");
  fs::permissions(m + "/bin/run", fs::perms::owner_all);
  EXPECT_EQ(TreeDigest(m).value(), first);
  std::ofstream(m + "/bin/new") << "";
  EXPECT_NE(TreeDigest(m).value(), first);
  EXPECT_EQ(TreeDigest(m).value(), shell());
  fs::remove(m + "/bin/new");
  fs::rename(m + "/bin/Z", m + "/bin/Y");
  // The contents are the same as at first, so only the path makes the difference.
  EXPECT_NE(TreeDigest(m).value(), first);

  fs::create_symlink("run", m + "/bin/link");
  Result<std::string> linked = TreeDigest(m);
  ASSERT_FALSE(linked.has_value());
  // The link is refused, not followed or skipped, and the error gives its bare name without the
  // folder.
  EXPECT_EQ(linked.error().Message(), "repo: link is not a plain file");
  EXPECT_FALSE(TreeDigest(dir.Join("missing")).has_value());

  auto [sum, size] = FileDigest(m + "/manifest.json").value();
  // The text {"id": "x.demo"} is 16 bytes long, and the stream adds no newline.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(sum, Sh("sha256sum < " + m + "/manifest.json | cut -c1-64").substr(0, 64));
}

TEST(ReadBundle, SignedAndUnsignedFiles) {
  testing::TempDir dir;
  const std::string tmp = dir.Join("tmp");
  fs::create_directories(tmp);
  // Counts what lies in the folder for temporary copies. It must be back at 0 at the end of the
  // test.
  auto temps = [&] { return std::distance(fs::directory_iterator(tmp), fs::directory_iterator()); };
  // Meant for files that are refused: if one were accepted, its copy would stay in tmp and the
  // last check would fail as well.
  auto refusal = [&](const std::string& file) {
    Result<Bundle> b = ReadBundle(file, tmp);
    if (b) return std::string();
    EXPECT_TRUE(Is(b.error(), kErrRefused)) << b.error().Message();
    return b.error().Message();
  };
  std::ofstream(dir.Join("one"), std::ios::binary) << "x";
  EXPECT_EQ(refusal(dir.Join("one")), "repo: refused archive: too short");

  std::string module = PyArchive(dir, "module.tar.gz", "add('manifest.json')");
  Result<Bundle> bare = ReadBundle(module, tmp);
  ASSERT_TRUE(bare.has_value());
  // A bare module archive is accepted but marked as unsigned, and it brings no root.
  EXPECT_TRUE(bare->unsigned_file);
  EXPECT_TRUE(bare->root.empty());
  EXPECT_EQ(Sh("cmp " + module + " " + bare->archive_path + " && echo same"), "same\n");
  // On success the copy belongs to the caller, who has to remove it. Only after a refusal does
  // ReadBundle clean up by itself.
  fs::remove(bare->archive_path);

  // A Python expression, not the bytes themselves: the script reads the module when it runs and
  // puts it into the bundle as one member.
  const std::string archive_bytes = "open('" + module + "', 'rb').read()";
  std::string good = PyArchive(dir, "good.qmm",
                               "add('root.json', b'{}'); add('release.json', b'{\"r\":1}'); add('module.tar.gz', " +
                                   archive_bytes + ")",
                               "w");
  // A signed bundle is a plain tar with three parts: root.json, release.json and the module
  // archive. Here the parts hold stand-alone JSON without signatures, so reading a bundle only
  // takes it apart.
  Result<Bundle> signed_file = ReadBundle(good, tmp);
  ASSERT_TRUE(signed_file.has_value()) << signed_file.error().Message();
  EXPECT_FALSE(signed_file->unsigned_file);
  EXPECT_EQ(signed_file->release, "{\"r\":1}");
  fs::remove(signed_file->archive_path);

  EXPECT_EQ(refusal(PyArchive(dir, "twice.qmm", "add('root.json', b'{}'); add('root.json', b'{}')", "w")),
            R"(repo: refused archive: unexpected part "root.json")");
  // The module is complete and only release.json is absent, so any copy made of the module must be
  // gone again after the refusal.
  EXPECT_EQ(refusal(PyArchive(dir, "missing.qmm", "add('root.json', b'{}'); add('module.tar.gz', " + archive_bytes + ")",
                              "w")),
            "repo: refused archive: a part is missing");
  // 65537 bytes is one more than 64 KiB.
  EXPECT_EQ(refusal(PyArchive(dir, "big.qmm", "add('root.json', b' ' * 65537)", "w")),
            "repo: refused archive: a part is too large");
  EXPECT_EQ(refusal(PyArchive(dir, "link.qmm", "entry('root.json', tarfile.SYMTYPE)", "w")),
            R"(repo: refused archive: "root.json" is not a plain file)");
  // The two accepted files had their copies removed above, so anything counted here was left by a
  // refusal.
  EXPECT_EQ(temps(), 0) << "no temporary copy is left behind";
}

}  // namespace
}  // namespace quillmere::modules::repo
