// Locating a folder's volume and disks over fake /proc, /sys and /dev/disk/by-id trees; the
// folder itself is real, so each fake mount table names the device the test folder lies on.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "guardian/guardian.h"
#include "testing/tempdir.h"

namespace quillmere::guardian {
namespace {

namespace fs = std::filesystem;

// Checks how detail::LocateUnder finds the mount, file system and disks under a folder, by giving
// it a made-up root in place of the machine's own. Fake builds that root: mount lines are appended
// to one mountinfo file, while Node makes a device directory and its class link, which Slave, Dev
// and Write then go through. A device must therefore be made with Disk, Part or Virtual before
// anything is attached to it. LocateTest adds a real folder and its real device numbers, and each
// test ties the two together by using those numbers in the fake tree.
class Fake {
 public:
  explicit Fake(std::string root) : root_(std::move(root)) {
    fs::create_directories(root_ + "/proc/self");
    fs::create_directories(root_ + "/sys/dev/block");
    fs::create_directories(root_ + "/sys/class/block");
    fs::create_directories(root_ + "/dev/disk/by-id");
  }
  const std::string& root() const { return root_; }
  // Appending keeps the lines in the order of the calls, which the case of two equal mount points
  // relies on.
  void MountLine(const std::string& line) { std::ofstream(root_ + "/proc/self/mountinfo", std::ios::app) << line << "\n"; }
  // A mount of the device at point (escaped as the kernel does), of type fs from source.
  void Mount(const std::string& dev, const std::string& point, const std::string& fs, const std::string& source,
             const std::string& super = "rw") {
    // The counter is shared by all fakes, so no two mount ids are the same. Device 8:1 at / as
    // ext4 from /dev/sda1 gives "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw" as the
    // first line. The per-mount options are fixed at rw; only super varies.
    static int n = 20;
    MountLine(Sprintf("%d 1 %s / %s rw,relatime shared:1 - %s %s %s", ++n, dev, point, fs, source, super));
  }
  // A whole disk, a partition of one, or a virtual device (md, dm), each with its class link.
  std::string Disk(const std::string& name) { return Node("devices/pci0/block/" + name, name); }
  // The partition's directory lies inside its disk's, so the resolved path of sda1 ends in
  // sda/sda1 and the parent names the disk. The "partition" file marks it as a part.
  std::string Part(const std::string& disk, const std::string& part) {
    std::string dir = Node("devices/pci0/block/" + disk + "/" + part, part);
    Write(part, "partition", "1");
    return dir;
  }
  std::string Virtual(const std::string& name) { return Node("devices/virtual/block/" + name, name); }
  void Slave(const std::string& dev, const std::string& slave) {
    // The class link leads into the device's own directory, so "slaves" is made there. The link
    // made next may dangle: from md127 it points at devices/virtual/block/sda1, which does not
    // exist, so what counts is its name.
    fs::create_directories(Class(dev) + "/slaves");
    fs::create_symlink("../../" + slave, Class(dev) + "/slaves/" + slave);
  }
  void Dev(const std::string& numbers, const std::string& name) {
    // canonical throws when the device has not been made yet. It also follows the class link, so
    // the path stored for a partition still runs through its disk's directory.
    fs::create_symlink(fs::canonical(Class(name)), root_ + "/sys/dev/block/" + numbers);
  }
  void Write(const std::string& name, const std::string& rel, const std::string& content) {
    // The path goes through the class link. Written before the device is made, it would create a
    // plain directory at that place, and the later create_symlink in Node would throw.
    fs::path p = Class(name) + "/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content << "\n";
  }
  void ByID(const std::string& id, const std::string& name) {
    // The target under dev is not created by this call, so only the link's own text ties the id to
    // the kernel name.
    fs::create_symlink("../../" + name, root_ + "/dev/disk/by-id/" + id);
  }

 private:
  std::string Class(const std::string& name) { return root_ + "/sys/class/block/" + name; }
  std::string Node(const std::string& rel, const std::string& name) {
    fs::create_directories(root_ + "/sys/" + rel);
    // Relative to sys/class/block, two steps up is sys, so the link stays inside the fake tree.
    fs::create_symlink("../../" + rel, root_ + "/sys/class/block/" + name);
    return root_ + "/sys/" + rel;
  }
  std::string root_;
};

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link; the real path is what the mount
    // points are compared with.
    folder_ = fs::canonical(tmp_.path()).string() + "/media/films";
    fs::create_directories(folder_);
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    // The same "major:minor" form as the third field of a mountinfo line.
    dev_ = Sprintf("%d:%d", ::major(st.st_dev), ::minor(st.st_dev));
  }
  // Each name is a tree of its own. Using a name twice in one test would append to the first one's
  // mount table and throw on links that exist already.
  Fake NewFake(const std::string& name) { return Fake(tmp_.Join(name)); }
  std::string Top() const { return fs::canonical(tmp_.path()).string(); }

  testing::TempDir tmp_;
  std::string folder_, dev_;
};

TEST_F(LocateTest, TheLongestMountPointHoldingTheFolderWins) {
  struct Case {
    std::string name;
    std::vector<std::string> points;  // mounted in this order, all of the folder's device
    std::string want;                 // empty: no mount
  };
  const std::string top = Top();
  // In the sibling case "/med" is a prefix of the folder's path as text, but does not end at a
  // slash in it, so "/" is the answer. A mount point that ends in a slash is reported with it.
  const Case cases[] = {
      {"root only", {"/"}, "/"},
      {"longer one", {"/", top + "/media"}, top + "/media"},
      {"a trailing slash", {"/", top + "/media/"}, top + "/media/"},
      {"a sibling's prefix is no parent", {"/", top + "/med"}, "/"},
      {"the first of equal length", {top + "/media", top + "/media"}, top + "/media"},
      {"nothing holds it", {top + "/other"}, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f = NewFake("case" + std::to_string(i++));
    for (const std::string& p : c.points) f.Mount(dev_, p, "ext4", "/dev/sda1");
    // This mount point is the folder itself, the longest match there can be, so it would win each
    // case if the device numbers were not compared.
    f.Mount("9:9", top + "/media/films", "ext4", "/dev/other");  // another device
    Result<Volume> v = detail::LocateUnder(f.root(), folder_);
    if (c.want.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), "guardian: no mount for " + dev_);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->mount_point, c.want);
    EXPECT_EQ(v->fs_type, "ext4");
    EXPECT_TRUE(v->space_known);
    // The fake tree says nothing about space, so the total has to come from the real folder.
    EXPECT_GT(v->total, 0);
    EXPECT_EQ(v->kind, "volume");  // no block device in this tree
    EXPECT_EQ(v->key, "vol:ext4:/dev/sda1");
  }
}

TEST_F(LocateTest, MountTableTextIsDecoded) {
  std::string spaced = Top() + "/my media";
  fs::create_directories(spaced);
  Fake f = NewFake("fake");
  // The table holds \040 for a space; the second backslash is C++ quoting. Mount writes rw as the
  // per-mount option, so the read-only result below can come only from the "ro" among the super
  // options.
  f.Mount(dev_, Top() + "/my\\040media", "ext4", "/dev/disk\\040one", "ro,errors=continue");
  Result<Volume> v = detail::LocateUnder(f.root(), spaced);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->mount_point, spaced);
  EXPECT_EQ(v->device, "/dev/disk one");
  EXPECT_TRUE(v->read_only);
  // \134 is octal for a backslash. \04 has two digits instead of three and stays as it is.
  EXPECT_EQ(detail::UnescapeMount("a\\134b\\04"), "a\\b\\04");
  // Octal 400 is 256, too large for a byte, so it is left alone; \011 is 9, a tab.
  EXPECT_EQ(detail::UnescapeMount("\\400x\\011"), "\\400x\t");
  EXPECT_TRUE(detail::HasOpt("rw,ro", "ro"));
  // Options are compared whole: "errors=remount-ro" ends in "ro" but is another option.
  EXPECT_FALSE(detail::HasOpt("rw,errors=remount-ro", "ro"));
}

// A library behind a link is located on the link target's volume: the mount points are
// compared with the real path.
TEST_F(LocateTest, AFolderReachedThroughALinkLiesOnTheTargetsVolume) {
  fs::create_directories(Top() + "/mnt/disk2/media");
  fs::create_directories(Top() + "/srv");
  fs::create_symlink(Top() + "/mnt/disk2/media", Top() + "/srv/media");
  Fake f = NewFake("fake");
  // The only mount lies above the link's target. Compared with the path as given, /srv/media, it
  // would not match and the call would fail.
  f.Mount(dev_, Top() + "/mnt/disk2", "ext4", "/dev/sdb1");
  Result<Volume> v = detail::LocateUnder(f.root(), Top() + "/srv/media");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->mount_point, Top() + "/mnt/disk2");
}

TEST_F(LocateTest, NetworkAndAnonymousFileSystems) {
  struct Case {
    std::string fs, source, kind, key;
  };
  int i = 0;
  for (const Case& c : {Case{"nfs4", "nas:/export/films", "network", "net:nas:/export/films"},
                        Case{"fuse.sshfs", "me@box:/films", "network", "net:me@box:/films"},
                        Case{"zfs", "tank/media", "volume", "vol:zfs:tank/media"}}) {
    SCOPED_TRACE(c.fs);
    Fake f = NewFake("case" + std::to_string(i++));
    // Even with a block device for the numbers, a network file system is never resolved.
    f.Disk("sda");
    f.Dev(dev_, "sda");
    // A fresh tree without sda: zfs is not a network file system, so the device link made above
    // would lead to a disk instead of the expected "volume".
    if (c.fs == "zfs") f = NewFake("zfs");
    f.Mount(dev_, "/", c.fs, c.source);
    Result<Volume> v = detail::LocateUnder(f.root(), folder_);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->kind, c.kind);
    // A network key is made of the source alone, while a volume key also carries the file system
    // type.
    EXPECT_EQ(v->key, c.key);
    EXPECT_TRUE(v->disks.empty());
  }
}

TEST_F(LocateTest, BtrfsIsFoundThroughItsMountSource) {
  Fake f = NewFake("fake");
  f.Disk("sdb");
  f.Part("sdb", "sdb1");
  // The link is for 8:17 and not for dev_, as btrfs reports device numbers that belong to no block
  // device. The way to the disk is the mount source /dev/sdb1, looked up under the fake root.
  f.Dev("8:17", "sdb1");
  f.ByID("ata-WDC_WD40_XYZ", "sdb");
  fs::create_directories(f.root() + "/dev");
  // Making a device node takes privileges that a test run often lacks, so the test is skipped
  // rather than failed.
  if (::mknod((f.root() + "/dev/sdb1").c_str(), S_IFBLK | 0600, ::makedev(8, 17)) != 0) {
    GTEST_SKIP() << "cannot make a block device node here";
  }
  f.Mount(dev_, "/", "btrfs", "/dev/sdb1");
  Result<Volume> v = detail::LocateUnder(f.root(), folder_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->kind, "disk");
  ASSERT_EQ(v->disks.size(), 1u);
  EXPECT_EQ(v->disks[0].name, "sdb");
  // The id link names sdb, and the folder lies on sdb1: the key belongs to the whole disk.
  EXPECT_EQ(v->key, "id:ata-WDC_WD40_XYZ");
}

TEST_F(LocateTest, PartitionsRaidAndVolumesResolveToTheirDisks) {
  struct Case {
    std::string name;
    std::function<void(Fake&)> build;  // makes the tree; the folder's device is "top"
    std::vector<std::string> disks;
    bool redundant;
    std::string level;
    int degraded;
  };
  auto two_parts = [](Fake& f) {
    f.Disk("sda");
    f.Part("sda", "sda1");
    f.Disk("sdb");
    f.Part("sdb", "sdb1");
  };
  // md127 at level raid1 over sda1 and sdb1, with its count of missing devices as written.
  auto raid1 = [&](Fake& f, const std::string& degraded) {
    two_parts(f);
    f.Virtual("md127");
    f.Slave("md127", "sda1");
    f.Slave("md127", "sdb1");
    f.Write("md127", "md/level", "raid1");
    f.Write("md127", "md/degraded", degraded);
  };
  const Case cases[] = {
      {"a partition is its disk",
       [&](Fake& f) {
         f.Disk("sda");
         f.Part("sda", "sda1");
         f.Dev(dev_, "sda1");
       },
       {"sda"}, false, "", 0},
      {"RAID 1 over two partitions",
       [&](Fake& f) {
         raid1(f, "1");
         f.Dev(dev_, "md127");
       },
       {"sda", "sdb"}, true, "raid1", 1},
      {"a logical volume over the RAID 1",
       [&](Fake& f) {
         // "x" is no number, so the count of missing devices reads as 0. The level and the
         // redundancy still come up from md127 through the volume on top of it.
         raid1(f, "x");
         f.Virtual("dm-0");
         f.Slave("dm-0", "md127");
         f.Dev(dev_, "dm-0");
       },
       {"sda", "sdb"}, true, "raid1", 0},
      {"RAID 0 is not redundant",
       [&](Fake& f) {
         f.Disk("sda");
         f.Disk("sdb");
         f.Virtual("md0");
         // The slaves are linked with sdb first, yet the disks are expected as sda, sdb: the
         // result does not follow the order of linking.
         f.Slave("md0", "sdb");
         f.Slave("md0", "sda");
         f.Write("md0", "md/level", "raid0");
         f.Dev(dev_, "md0");
       },
       {"sda", "sdb"}, false, "raid0", 0},
      {"a spanned volume carries both disks",
       [&](Fake& f) {
         two_parts(f);
         // Without an md level below it the volume is not redundant, although it has two disks.
         f.Virtual("dm-1");
         f.Slave("dm-1", "sda1");
         f.Slave("dm-1", "sdb1");
         f.Dev(dev_, "dm-1");
       },
       {"sda", "sdb"}, false, "", 0},
      {"a loop of slaves ends",
       [&](Fake& f) {
         // Each device is the other's slave, so a walk that did not remember where it had been
         // would never end. No disk is reached, and the volume falls back to its mount source as
         // key.
         f.Virtual("dm-2");
         f.Virtual("dm-3");
         f.Slave("dm-2", "dm-3");
         f.Slave("dm-3", "dm-2");
         f.Dev(dev_, "dm-2");
       },
       {}, false, "", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f = NewFake("case" + std::to_string(i++));
    c.build(f);
    f.Mount(dev_, "/", "ext4", "/dev/mapper/x");
    Result<Volume> v = detail::LocateUnder(f.root(), folder_);
    ASSERT_TRUE(v) << v.error().Message();
    std::vector<std::string> names;
    for (const Disk& d : v->disks) names.push_back(d.name);
    EXPECT_EQ(names, c.disks);
    EXPECT_EQ(v->redundant, c.redundant);
    EXPECT_EQ(v->raid_level, c.level);
    EXPECT_EQ(v->degraded, c.degraded);
    EXPECT_EQ(v->kind, c.disks.empty() ? "volume" : "disk");
    // These trees hold no id links, wwid or serial, so the key is the kernel name of the first
    // disk.
    EXPECT_EQ(v->key, c.disks.empty() ? "vol:ext4:/dev/mapper/x" : "dev:" + c.disks[0]);
  }
}

TEST_F(LocateTest, DiskKeysAndDetails) {
  struct Case {
    std::string name;
    std::function<void(Fake&)> build;  // on the disk "sda" (or nvme0n1)
    std::string disk, key;
  };
  const Case cases[] = {
      {"ata before wwn, partitions ignored",
       [](Fake& f) {
         // The wwn link is made first and still loses to the ata one. The "-part1" link points to
         // sda1 and the last one to sdb, so neither may name sda.
         f.ByID("wwn-0x5002538", "sda");
         f.ByID("ata-Samsung_SSD_870_S5Y", "sda");
         f.ByID("ata-Samsung_SSD_870_S5Y-part1", "sda1");
         f.ByID("ata-Other_Disk", "sdb");
       },
       "sda", "id:ata-Samsung_SSD_870_S5Y"},
      {"the smallest name of a rank", [](Fake& f) {
         // Both names have the same rank, and the smaller one wins although it is made second.
         f.ByID("usb-B", "sda");
         f.ByID("usb-A", "sda");
       },
       "sda", "id:usb-A"},
      {"nvme- before nvme-eui.", [](Fake& f) {
         f.ByID("nvme-eui.0025385b71b0e4e1", "nvme0n1");
         f.ByID("nvme-Samsung_SSD_970_S123", "nvme0n1");
       },
       "nvme0n1", "id:nvme-Samsung_SSD_970_S123"},
      {"wwid", [](Fake& f) { f.Write("sda", "wwid", "t10.ATA\\0\\0\\0SAMSUNG   X  "); }, "sda", "wwid:t10.ATA SAMSUNG X"},
      {"the device's wwid", [](Fake& f) { f.Write("sda", "device/wwid", "naa.5000c500"); }, "sda", "wwid:naa.5000c500"},
      {"serial", [](Fake& f) {
         // With neither an id link nor a wwid, model and serial are joined by a colon to make the
         // key.
         f.Write("sda", "device/model", "WDC WD40");
         f.Write("sda", "device/serial", "WX12");
       },
       "sda", "serial:WDC WD40:WX12"},
      {"kernel name last", [](Fake&) {}, "sda", "dev:sda"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f = NewFake("case" + std::to_string(i++));
    // The disk is made before build runs, since Write goes through its class link.
    f.Disk(c.disk);
    f.Dev(dev_, c.disk);
    c.build(f);
    f.Mount(dev_, "/", "ext4", "/dev/" + c.disk);
    Result<Volume> v = detail::LocateUnder(f.root(), folder_);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_EQ(v->disks.size(), 1u);
    EXPECT_EQ(v->disks[0].key, c.key);
    EXPECT_EQ(v->key, c.key);
  }

  Fake f = NewFake("details");
  f.Disk("sda");
  f.Dev(dev_, "sda");
  // "ATA" as a vendor is left out of the model below, while "Seagate" is put in front of it.
  f.Write("sda", "device/vendor", "ATA");
  f.Write("sda", "device/model", "Samsung SSD 870");
  f.Write("sda", "device/serial", "S5Y");
  f.Write("sda", "size", "7814037168");
  f.Write("sda", "queue/rotational", "1");
  f.Write("sda", "removable", "0");
  f.Write("sda", "ro", "1");
  f.Write("sda", "device/ioerr_cnt", "0x1f");
  f.Mount(dev_, "/", "ext4", "/dev/sda");
  Result<Volume> v = detail::LocateUnder(f.root(), folder_);
  ASSERT_TRUE(v) << v.error().Message();
  const Disk& d = v->disks.at(0);
  EXPECT_EQ(d.model, "Samsung SSD 870");
  EXPECT_EQ(d.serial, "S5Y");
  // The size file counts sectors of 512 bytes: 7814037168 of them are 4000787030016 bytes.
  EXPECT_EQ(d.size_bytes, int64_t{7814037168} * 512);
  EXPECT_TRUE(d.rotational);
  EXPECT_FALSE(d.removable);
  EXPECT_TRUE(d.read_only);
  // The counter is written in hexadecimal: 0x1f is 31.
  EXPECT_EQ(d.io_errors, 31);
  // Write replaces a file's content, so the second lookup sees the same disk with only these two
  // values changed. An unreadable count leaves io_errors empty, which differs from 0 errors.
  f.Write("sda", "device/vendor", "Seagate");
  f.Write("sda", "device/ioerr_cnt", "zz");
  v = detail::LocateUnder(f.root(), folder_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->disks.at(0).model, "Seagate Samsung SSD 870");
  EXPECT_FALSE(v->disks.at(0).io_errors);
}

TEST_F(LocateTest, AMountTableLineOverOneMiBEndsTheRead) {
  Fake f = NewFake("fake");
  // The oversized line is for another device and a fitting mount follows it. Merely skipping the
  // line would let the lookup succeed, so the expected error shows that reading stopped there.
  f.MountLine("1 1 9:9 / /x rw " + std::string((1 << 20) + 10, 'o') + " - ext4 /dev/x rw");
  f.Mount(dev_, "/", "ext4", "/dev/sda1");
  Result<Volume> v = detail::LocateUnder(f.root(), folder_);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("longer than 1 MiB"), std::string::npos) << v.error().Message();
  // Short lines and lines without a separator at the right place are skipped.
  Fake g = NewFake("short");
  // After the separator only the file system type is left; source and super options are absent.
  g.MountLine("1 1 " + dev_ + " / / rw - ext4");
  // Here the "-" stands fifth, where the mount point belongs.
  g.MountLine("1 1 " + dev_ + " / - / rw ext4 /dev/y rw");
  EXPECT_FALSE(detail::LocateUnder(g.root(), folder_));
}

TEST_F(LocateTest, AFolderThatCannotBeExaminedIsAnError) {
  Fake f = NewFake("fake");
  f.Mount(dev_, "/", "ext4", "/dev/sda1");
  // The mount table would fit, but the folder does not exist.
  EXPECT_FALSE(detail::LocateUnder(f.root(), Top() + "/missing"));
  // The folder is real, but this root has no mount table.
  EXPECT_FALSE(detail::LocateUnder(Top() + "/no-tree", folder_));
}

}  // namespace
}  // namespace quillmere::guardian
