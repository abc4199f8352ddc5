#include "platform/fsinfo/fsinfo.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <filesystem>
#include <fstream>

#include "testing/tempdir.h"

namespace quillmere::fsinfo {
namespace {

namespace fs = std::filesystem;

TEST(FsinfoKind, TextForms) {
  EXPECT_EQ(String(Kind::kLocal), "local");
  EXPECT_EQ(String(Kind::kNetwork), "network");
  EXPECT_EQ(String(Kind::kUncertain), "uncertain");
  EXPECT_EQ(String(static_cast<Kind>(7)), "uncertain");
  EXPECT_TRUE(Slow("hdd"));
  EXPECT_TRUE(Slow("usb"));
  EXPECT_FALSE(Slow("ssd"));
  EXPECT_FALSE(Slow(""));
}

TEST(FsinfoDetect, KnownFilesystemsByMagic) {
  struct Case {
    uint32_t magic;
    Kind kind;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {0x6969, Kind::kNetwork, "nfs"},
           {0xFF534D42, Kind::kNetwork, "cifs"},
           {0xFE534D42, Kind::kNetwork, "smb2"},
           {0x517B, Kind::kNetwork, "smb"},
           {0x00C36400, Kind::kNetwork, "ceph"},
           {0x65735546, Kind::kUncertain, "fuse"},
           {0x01021997, Kind::kUncertain, "9p"},
           {0xEF53, Kind::kLocal, ""},      // ext4
           {0x01021994, Kind::kLocal, ""},  // tmpfs
       }) {
    Info info = detail::FromMagic(c.magic);
    EXPECT_EQ(info.kind, c.kind) << c.name;
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.drive, "");
  }
}

TEST(FsinfoDetect, MissingPathIsAnErrorWithTheZeroInfo) {
  Result<Info> r = Detect("/no/such/path/here");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
}

TEST(FsinfoDetect, TmpfsIsLocalWithUnknownDrive) {
  struct statfs s;
  if (statfs("/dev/shm", &s) != 0 || s.f_type != 0x01021994) GTEST_SKIP() << "no tmpfs at /dev/shm here";
  Result<Info> r = Detect("/dev/shm");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::kLocal);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->drive, "");
}

// A fake block-device tree: disks, partitions, and stacked volumes over them.
class FsinfoFakeSys : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    Disk("devices/pci0/nvme0n1", "0\n");
    Partition("devices/pci0/nvme0n1/nvme0n1p1");
    Disk("devices/pci0/ata1/sda", "1\n");
    Partition("devices/pci0/ata1/sda/sda2");
    Disk("devices/pci0/usb1/1-1/sdb", "0\n");  // a USB stick that claims not to rotate
    Partition("devices/pci0/usb1/1-1/sdb/sdb1");
    Disk("devices/pci0/ata2/sdc", "");  // no rotational file at all
    Volume("devices/virtual/block/dm-0", {"devices/pci0/ata1/sda/sda2", "devices/pci0/nvme0n1/nvme0n1p1"});
    Volume("devices/virtual/block/md0", {"devices/pci0/nvme0n1/nvme0n1p1", "devices/pci0/usb1/1-1/sdb/sdb1"});
    Volume("devices/virtual/block/dm-1", {"devices/pci0/nvme0n1/nvme0n1p1"});  // LUKS on the SSD
    Volume("devices/virtual/block/dm-2", {"devices/virtual/block/dm-1"});       // LVM on LUKS
    Volume("devices/virtual/block/dm-3", {"devices/pci0/ata2/sdc"});
    fs::create_directories(root_ + "/devices/virtual/block/dm-4/slaves");
    fs::create_symlink(root_ + "/devices/nowhere", root_ + "/devices/virtual/block/dm-4/slaves/gone");
    // A chain of six stacked volumes: deeper than the five levels followed.
    std::string below = "devices/pci0/nvme0n1/nvme0n1p1";
    for (int i = 10; i < 16; i++) {
      std::string v = "devices/virtual/block/dm-" + std::to_string(i);
      Volume(v, {below});
      below = v;
    }
    Dev("259:1", "devices/pci0/nvme0n1/nvme0n1p1");
    Dev("8:2", "devices/pci0/ata1/sda/sda2");
    Dev("8:17", "devices/pci0/usb1/1-1/sdb/sdb1");
    Dev("253:0", "devices/virtual/block/dm-0");
    Dev("9:0", "devices/virtual/block/md0");
    Dev("253:2", "devices/virtual/block/dm-2");
    Dev("253:3", "devices/virtual/block/dm-3");
    Dev("253:4", "devices/virtual/block/dm-4");
    Dev("253:15", "devices/virtual/block/dm-15");
    Dev("253:13", "devices/virtual/block/dm-13");
  }
  void Disk(const std::string& dir, const std::string& rotational) {
    fs::create_directories(root_ + "/" + dir + "/queue");
    if (!rotational.empty()) std::ofstream(root_ + "/" + dir + "/queue/rotational") << rotational;
  }
  void Partition(const std::string& dir) {
    fs::create_directories(root_ + "/" + dir);
    std::ofstream(root_ + "/" + dir + "/partition") << "1\n";
  }
  void Volume(const std::string& dir, const std::vector<std::string>& members) {
    fs::create_directories(root_ + "/" + dir + "/slaves");
    for (const auto& m : members) {
      fs::create_symlink(root_ + "/" + m, root_ + "/" + dir + "/slaves/" + fs::path(m).filename().string());
    }
  }
  void Dev(const std::string& numbers, const std::string& target) {
    fs::create_directories(root_ + "/dev/block");
    fs::create_symlink("../../" + target, root_ + "/dev/block/" + numbers);
  }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(FsinfoFakeSys, DriveDecisionTable) {
  struct Case {
    unsigned major, minor;
    std::string want;
    std::string what;
  };
  for (const Case& c : std::vector<Case>{
           {259, 1, "ssd", "partition of an NVMe disk"},
           {8, 2, "hdd", "partition of a spinning disk"},
           {8, 17, "usb", "USB stick, whatever its rotational flag"},
           {253, 0, "hdd", "LVM over an SSD and a spinning disk"},
           {9, 0, "usb", "RAID with one member on USB"},
           {253, 2, "ssd", "LVM on LUKS on an SSD partition"},
           {253, 3, "", "member without a rotational file"},
           {253, 4, "", "member link that cannot be resolved"},
           {253, 15, "", "six levels: beyond what is followed"},
           {253, 13, "ssd", "five levels: four volumes and the disk"},
           {7, 7, "", "device missing from the tree"},
       }) {
    EXPECT_EQ(detail::DriveFromSys(root_, c.major, c.minor), c.want) << c.what;
  }
}

TEST_F(FsinfoFakeSys, RotationalContentIsTrimmed) {
  Disk("devices/pci0/ata3/sdd", "  1 \n");
  Dev("8:48", "devices/pci0/ata3/sdd");
  EXPECT_EQ(detail::DriveFromSys(root_, 8, 48), "hdd");
  Disk("devices/pci0/ata4/sde", "0");
  Dev("8:64", "devices/pci0/ata4/sde");
  EXPECT_EQ(detail::DriveFromSys(root_, 8, 64), "ssd");
}

}  // namespace
}  // namespace quillmere::fsinfo
