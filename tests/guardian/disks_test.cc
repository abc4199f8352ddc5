// The disk probe with a fake locator on a migrated database: records, links and the server's
// disk, low space, read-only, I/O errors, absent and forgotten disks, and the SMART folder
// (failing, stale, degrading, files skipped, raw values cut to 32 bits).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "guardian/fixture.h"

namespace quillmere::guardian {
namespace {

// Holds the state that the service reads through callbacks: tests change sources_, volumes_ and
// now_ between probes and the same service sees the new values on its next run. A disk is made to
// vanish by taking its path out of volumes_, and to change by storing a different Volume under
// that path.
class ProbeTest : public testing::Fixture {
 public:
  void SetUp() override {
    Fixture::SetUp();
    smart_ = tmp_.Join("smart");
    std::filesystem::create_directories(smart_);
  }
  // The callbacks capture this, so a service made here must not run after the fixture is gone.
  // Services from repeated calls share store_, so one can read what another has recorded.
  std::shared_ptr<Service> Make(std::string data_dir = "") {
    Options o;
    o.store = store_;
    o.sources = [this](const Context&) -> Result<std::vector<SourceRef>> { return sources_; };
    o.data_dir = std::move(data_dir);
    o.smart_dir = smart_;
    o.locate = [this](const std::string& path) -> Result<Volume> {
      auto it = volumes_.find(path);
      // A path without an entry fails like a source whose mount is missing. Tests rely on this to
      // make a source impossible to locate.
      if (it == volumes_.end()) return Fail(Error::New("guardian: no mount for 0:0"));
      return it->second;
    };
    o.now = [this] { return now_; };
    o.publish = [this] { ++published_; };
    return New(o);
  }
  // A volume on one disk sda at mount point "/srv" with free and total bytes.
  static Volume OneDisk(int64_t free, int64_t total, std::string name = "sda") {
    // The key is derived from the name, so two calls with the same name describe the same disk and
    // the same volume key, whatever their space. A different name, such as "sdz", stands for
    // another disk.
    Disk d{.key = "id:ata-" + name, .name = name, .model = "Disk " + name, .serial = "SER-" + name};
    return Volume{.key = d.key, .kind = "disk", .mount_point = "/srv", .fs_type = "ext4", .device = "/dev/" + name + "1",
                  .free = free, .total = total, .space_known = true, .disks = {d}};
  }
  // The open disk alerts: "kind/severity/detail".
  std::vector<std::string> Open() {
    // Keeps unresolved events that belong to a disk. Duplicates stay in the list, so two open
    // alerts of one kind show up as two strings. Details that begin with a mount point give a
    // double slash, as in "low_space/critical//srv: 1.0 % free".
    std::vector<std::string> out;
    std::vector<Event> all = store_->RecentEvents(ctx_, 100).value();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!it->resolved_at && it->disk_id) out.push_back(it->kind + "/" + it->severity + "/" + it->detail);
    }
    std::sort(out.begin(), out.end());  // events of one probe share their millisecond
    return out;
  }
  // The clock moves before the probe, so after the call now_ is still the time at which that probe
  // ran. Tests that need a given age at the coming probe have to add the ten minutes themselves.
  DiskResult Probe(Service& svc) {
    now_ += minutes(10);
    Result<DiskResult> r = svc.ProbeDisks(ctx_);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(DiskResult{});
  }
  void Report(const std::string& file, nlohmann::json j) {
    // The temporary stream is closed at the end of the statement, so the report is complete on
    // disk before the next probe. Writing the same name again replaces the earlier report.
    std::ofstream(smart_ + "/" + file) << j.dump();
  }

  std::string smart_;
  std::vector<SourceRef> sources_;
  std::map<std::string, Volume> volumes_;
  Time now_ = FromUnixMilli(1800000000000);
  int published_ = 0;
};

TEST_F(ProbeTest, SourcesAndTheDataDirectoryBecomeDisksAndLinks) {
  Source a = AddSource("a"), b = AddSource("b"), c = AddSource("c"), off = AddSource("off", "unavailable");
  // Three of the five count as located. The fourth is flagged false, and the last has an id that
  // was never added as a source and a path without a volume.
  sources_ = {{a.id, "/srv/a", true}, {b.id, "/srv/b", true}, {c.id, "/raid/c", true}, {off.id, "/off", false},
              {id::New(), "/nowhere", true}};
  volumes_["/srv/a"] = volumes_["/srv/b"] = OneDisk(50, 100);
  Volume raid = OneDisk(50, 100, "sdb");
  raid.mount_point = "/raid";
  raid.redundant = true;
  raid.raid_level = "raid1";
  // A second member makes the source on /raid/c depend on two disks through one volume, which is
  // why it yields two links below.
  raid.disks.push_back({.key = "id:ata-sdc", .name = "sdc"});
  volumes_["/raid/c"] = raid;
  Volume data = OneDisk(50, 100);
  data.mount_point = "/var/lib";
  volumes_["/data"] = data;
  std::shared_ptr<Service> svc = Make("/data");
  DiskResult r = Probe(*svc);
  EXPECT_EQ(ToJSON(r).dump(), R"({"disks":3,"absent":0,"sources_located":3})");
  EXPECT_EQ(published_, 1);
  std::vector<DiskRecord> disks = store_->Disks(ctx_).value();
  ASSERT_EQ(disks.size(), 3u);
  // The server's disk last; two sources on one volume share one volume entry; the data
  // directory's mount point adds another.
  const DiskRecord& sda = disks[2];
  EXPECT_EQ(sda.key, "id:ata-sda");
  EXPECT_TRUE(sda.server_data);
  EXPECT_EQ(sda.label, "Disk sda");
  ASSERT_EQ(sda.health.volumes.size(), 2u);
  EXPECT_EQ(sda.health.volumes[0].mount_point, "/srv");
  EXPECT_EQ(sda.health.volumes[1].mount_point, "/var/lib");
  EXPECT_EQ(sda.health.serial, "SER-sda");
  std::vector<SourceLink> links = store_->Links(ctx_).value();
  // Sources a and b link to sda once each, and c links to both sdb and sdc: 1 + 1 + 2 = 4. The
  // data directory adds no link, and the two links of c are the redundant ones.
  EXPECT_EQ(links.size(), 4u);
  int redundant = 0;
  for (const SourceLink& l : links) redundant += l.redundant;
  EXPECT_EQ(redundant, 2);
  EXPECT_EQ(disks[0].health.volumes[0].raid_level, "raid1");
  EXPECT_TRUE(Open().empty());
}

TEST_F(ProbeTest, LowSpaceFollowsTheFullestVolume) {
  Source a = AddSource("a");
  sources_ = {{a.id, "/srv/a", true}};
  std::shared_ptr<Service> svc = Make();
  struct Step {
    int64_t free, total;
    std::vector<std::string> open;
  };
  // The steps run in order on one disk, and each starts from the alerts the previous one left.
  // Both limits are exclusive: 10 of 100 raises nothing and 3 of 100 is still a warning, while 25
  // of 1000 is 2.5 % and critical.
  const Step steps[] = {
      {10, 100, {}},                                        // exactly 10 %
      {3, 100, {"low_space/warning//srv: 3.0 % free"}},     // exactly 3 %
      {5, 100, {"low_space/warning//srv: 3.0 % free"}},     // same severity: the first detail stays
      {25, 1000, {"low_space/critical//srv: 2.5 % free"}},  // worse: the warning is resolved
      {50, 100, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.free);
    volumes_["/srv/a"] = OneDisk(s.free, s.total);
    Probe(*svc);
    EXPECT_EQ(Open(), s.open);
  }
  // Resolved events stay in the table, so this counts the warning and the critical one. The step
  // at 5 % added no row, because a warning was already open.
  EXPECT_EQ(Int("SELECT count(*) FROM guardian_events WHERE kind = 'low_space'"), 2);
}

// The first count seen is a baseline, so 2 errors raise nothing; later growth does. v is a local
// copy and has to be stored in volumes_ again after each change, or the probe would see the old
// state.
TEST_F(ProbeTest, ReadOnlyAndNewIOErrors) {
  Source a = AddSource("a");
  sources_ = {{a.id, "/srv/a", true}};
  std::shared_ptr<Service> svc = Make();
  Volume v = OneDisk(50, 100);
  v.disks[0].io_errors = 2;
  volumes_["/srv/a"] = v;
  Probe(*svc);
  EXPECT_TRUE(Open().empty());
  v.read_only = true;
  v.disks[0].io_errors = 5;
  volumes_["/srv/a"] = v;
  Probe(*svc);
  EXPECT_EQ(Open(), (std::vector<std::string>{"io_errors/warning/2 → 5", "read_only/critical//srv"}));
  v.read_only = false;
  v.disks[0].read_only = true;  // the device itself: no mount point to name
  volumes_["/srv/a"] = v;
  Probe(*svc);
  // The flag has moved from the volume to the disk, which is enough to keep the alert open with
  // its first detail. The error count is still 5, so no second io_errors event appears, yet the
  // first stays open.
  EXPECT_EQ(Open(), (std::vector<std::string>{"io_errors/warning/2 → 5", "read_only/critical//srv"}));
  v.disks[0].read_only = false;
  v.disks[0].io_errors = 6;
  volumes_["/srv/a"] = v;
  Probe(*svc);
  // Growth from 5 to 6 opens its own event beside the earlier one instead of replacing it. The
  // read-only alert is resolved once neither the volume nor the disk carries the flag.
  EXPECT_EQ(Open(), (std::vector<std::string>{"io_errors/warning/2 → 5", "io_errors/warning/5 → 6"}));
}

TEST_F(ProbeTest, AnAbsentDiskStaysWhileLinkedAndGoesWithItsEventsOnceNot) {
  Source a = AddSource("a");
  sources_ = {{a.id, "/srv/a", true}};
  volumes_["/srv/a"] = OneDisk(1, 100);
  std::shared_ptr<Service> svc = Make();
  Probe(*svc);
  ASSERT_EQ(Open().size(), 1u);  // low space
  // The source cannot be located: its links and disk stay, the disk is absent.
  volumes_.clear();
  // Probe moves the clock before it runs, so this is the time of the last probe that saw the disk,
  // which the absence alert must name.
  Time before = now_;
  EXPECT_EQ(ToJSON(Probe(*svc)).dump(), R"({"disks":1,"absent":1,"sources_located":0})");
  // Low space stays open as well: with no volume located there is no new figure to resolve it by.
  EXPECT_EQ(Open(), (std::vector<std::string>{"disk_absent/critical/last seen " + Stamp(before),
                                              "low_space/critical//srv: 1.0 % free"}));
  Result<guardian::Overview> o = svc->Overview(ctx_);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->disks.size(), 1u);
  // Alone, it is the latest seen: the overview compares disks with each other.
  EXPECT_TRUE(o->disks[0].present);
  // Seen again: the absence is resolved.
  volumes_["/srv/a"] = OneDisk(50, 100);
  Probe(*svc);
  EXPECT_TRUE(Open().empty());
  // The source moves to another disk: the old one, unseen and no longer linked, goes at once
  // with its events.
  volumes_["/srv/a"] = OneDisk(50, 100, "sdz");
  Probe(*svc);
  std::vector<DiskRecord> disks = store_->Disks(ctx_).value();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].key, "id:ata-sdz");
  // Resolved events are counted here too, so the low space and absence history of sda must have
  // gone with its record.
  EXPECT_EQ(Int("SELECT count(*) FROM guardian_events"), 0);
}

TEST_F(ProbeTest, AnAbsentDiskAmongPresentOnesIsShownAbsent) {
  Source a = AddSource("a"), b = AddSource("b");
  sources_ = {{a.id, "/srv/a", true}, {b.id, "/srv/b", true}};
  volumes_["/srv/a"] = OneDisk(50, 100);
  volumes_["/srv/b"] = OneDisk(50, 100, "sdb");
  std::shared_ptr<Service> svc = Make();
  Probe(*svc);
  volumes_.erase("/srv/b");
  DiskResult r = Probe(*svc);
  EXPECT_EQ(r.absent, 1);
  guardian::Overview o = svc->Overview(ctx_).value();
  ASSERT_EQ(o.disks.size(), 2u);
  // Presence is judged against the other disks: sda was seen by the second probe, while sdb kept
  // the time of the first and so falls behind.
  for (const DiskView& d : o.disks) EXPECT_EQ(d.present, d.record.key == "id:ata-sda");
  nlohmann::ordered_json j = ToJSON(o);
  EXPECT_EQ(j["disks"][0]["state"], "present");
  EXPECT_EQ(j["disks"][1]["state"], "absent");
  // The one alert is the absence itself, since sdb had half its space free when last seen.
  EXPECT_EQ(j["disks"][1]["alerts"], 1);
}

TEST_F(ProbeTest, SmartReportsRaiseAndResolveTheirAlerts) {
  Source a = AddSource("a");
  sources_ = {{a.id, "/srv/a", true}};
  volumes_["/srv/a"] = OneDisk(50, 100);
  std::shared_ptr<Service> svc = Make();
  auto report = [&](bool passed, Time at, int64_t reallocated) {
    nlohmann::json table = nlohmann::json::array();
    table.push_back({{"id", 5}, {"raw", {{"value", reallocated}}}});
    // The raw value is 4294967301, and its low 32 bits are 5. Without the cut, the "pending: 5"
    // expected in the steps below would show the large number.
    table.push_back({{"id", 197}, {"raw", {{"value", (uint64_t{1} << 32) + 5}}}});
    nlohmann::json j;
    j["device"] = {{"name", "/dev/sda"}};
    j["local_time"] = {{"time_t", UnixSeconds(at)}};
    j["smart_status"] = {{"passed", passed}};
    j["temperature"] = {{"current", 35}};
    j["ata_smart_attributes"] = {{"table", table}};
    return j;
  };
  struct Step {
    std::string name;
    bool passed;
    Duration age;  // of the report at the probe
    int64_t reallocated;
    std::vector<std::string> open;
  };
  // The steps share one disk and its stored report, so their order matters: the growth from 0 to 3
  // needs the earlier zero. A report exactly 48 hours old is still fresh, and one second more
  // makes it stale.
  const Step steps[] = {
      {"failing", false, hours(1), 0, {"smart_degrading/warning/pending: 5",
                                      "smart_failing/critical/SMART overall assessment: failed"}},
      {"passing again", true, hours(48), 0, {"smart_degrading/warning/pending: 5"}},
      {"stale", true, hours(48) + seconds(1), 0,
       {"smart_degrading/warning/pending: 5", "smart_stale/warning/report of "}},
      {"degrading", true, hours(1), 3, {"smart_degrading/warning/reallocated: 0 → 3, pending: 5"}},
      {"the same counters", true, hours(1), 3, {"smart_degrading/warning/reallocated: 0 → 3, pending: 5"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The ten minutes are those Probe is about to add, so the report has exactly the age of the
    // step when it is read. The time is kept to whole seconds because time_t carries no fraction,
    // and a lost fraction could push the 48 hour case over the limit.
    Time at = TruncateToMillis(now_ + minutes(10) - s.age);
    at = std::chrono::floor<seconds>(at);
    Report("sda.json", report(s.passed, at, s.reallocated));
    Probe(*svc);
    std::vector<std::string> open = Open();
    for (std::string& o : open) {
      // The rest is a time that differs from run to run of the loop, so the text is cut after
      // "report of ", which is 10 characters long.
      if (o.starts_with("smart_stale")) o = o.substr(0, o.find("report of ") + 10);
    }
    EXPECT_EQ(open, s.open);
  }
  std::optional<Smart> smart = store_->Disks(ctx_).value()[0].health.smart;
  ASSERT_TRUE(smart);
  EXPECT_EQ(smart->pending, 5);  // 2^32 + 5 cut to 32 bits
  EXPECT_EQ(smart->temperature_c, 35);
  // One event for "pending: 5", which lasts through the first three steps, and one for the growth
  // to 3. The last step repeats the same counters and adds none, which is also why its detail
  // still reads "0 → 3".
  EXPECT_EQ(Int("SELECT count(*) FROM guardian_events WHERE kind = 'smart_degrading'"), 2);
}

// The letter prefixes fix the order in which the reports are expected, since the checks below go
// by index. Three of the seven files count: b, f and g.
TEST_F(ProbeTest, SmartFilesThatCannotServeAreSkipped) {
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(smart_ + "/" + name, std::ios::binary) << content;
  };
  nlohmann::json good = {{"device", {{"name", "/dev/sdb"}}}, {"smart_status", {{"passed", true}}}};
  std::string padded = good.dump();
  // Both padded files hold the same JSON followed by spaces, which JSON allows, so size is their
  // sole difference: this one is 4194305 bytes, one over 4 MiB, and the next is exactly 4194304.
  // Binary mode keeps the byte count exact.
  write("a-big.json", padded + std::string((4 << 20) + 1 - padded.size(), ' '));
  write("b-exact.json", padded + std::string((4 << 20) - padded.size(), ' '));
  write("c-nameless.json", R"({"device": {"name": ""}, "smart_status": {"passed": false}})");
  write("d-broken.json", "{");
  write("e-other.txt", padded);
  // The report has a device name but no verdict, so it is kept with a reason instead. The reason
  // is the first message that is an error and has text: the empty error and the information
  // message are passed over. The serial loses its surrounding spaces.
  write("f-unanswered.json", R"({"device": {"name": "/dev/sdc"}, "serial_number": "  S3  ",
      "smartctl": {"messages": [{"string": "", "severity": "error"}, {"string": "x", "severity": "information"},
                                {"string": "Device open failed", "severity": "error"}]}})");
  write("g-nvme.json", R"({"device": {"name": "/dev/nvme0"}, "local_time": {"time_t": 0},
      "nvme_smart_health_information_log": {"media_errors": 2, "percentage_used": 7}})");
  std::vector<Smart> reports = ReadSmart(smart_);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].device, "/dev/sdb");
  EXPECT_EQ(reports[1].serial, "S3");
  EXPECT_EQ(reports[1].unavailable, "Device open failed");
  EXPECT_FALSE(reports[1].passed);
  EXPECT_EQ(reports[2].media_errors, 2);
  EXPECT_EQ(reports[2].percent_used, 7);
  EXPECT_NE(reports[2].at, Time{});  // the file's date when the report has none
  EXPECT_TRUE(ReadSmart("").empty());
  EXPECT_TRUE(ReadSmart(tmp_.Join("missing")).empty());

  // Matching: a serial anywhere in the disk's key first, else the device's last element.
  Disk by_serial{.key = "id:ata-Model_S3", .name = "sdq"};
  // The result points into reports, so the vector must outlive it. No report names sdq, so the
  // match comes from "S3" in the key. The sdb report comes first but has no serial; an empty one
  // must not count as contained in the key.
  EXPECT_EQ(FindSmart(reports, by_serial), &reports[1]);
  Disk by_name{.key = "id:ata-X", .name = "sdb", .serial = ""};
  EXPECT_EQ(FindSmart(reports, by_name), &reports[0]);
  // "db" ends "/dev/sdb" but is not its whole last element, so a plain suffix comparison would be
  // wrong here.
  Disk none{.key = "id:ata-X", .name = "db"};
  EXPECT_EQ(FindSmart(reports, none), nullptr);
}

TEST_F(ProbeTest, TheOverviewListsAlertsBySeverityAndCountsThemPerDisk) {
  Source a = AddSource("a");
  sources_ = {{a.id, "/srv/a", true}};
  volumes_["/srv/a"] = OneDisk(50, 100);
  Options o;
  o.store = store_;
  o.verify_every = hours(36);
  o.smart_dir = "";
  o.now = [this] { return now_; };
  std::shared_ptr<Service> svc = New(o);
  // A second service on the same store records the disk, because svc has neither sources nor a
  // locator. This probe bypasses the Probe helper, so the clock stays where it was.
  ASSERT_TRUE(Make()->ProbeDisks(ctx_));
  id::ID disk = store_->Disks(ctx_).value()[0].id;
  auto event = [&](std::string kind, std::string severity, std::optional<id::ID> on) {
    // Distinct times make the order of events certain, and they let the query for the single
    // latest event return the one just added.
    now_ += seconds(1);
    EXPECT_TRUE(svc->AddEvent(ctx_, kind, severity, std::nullopt, on, kind));
    return store_->RecentEvents(ctx_, 1).value()[0].id;
  };
  event("low_space", "warning", disk);
  event("smart_failing", "critical", disk);
  event("io_errors", "warning", std::nullopt);
  event("replaced", "info", disk);
  id::ID acked = event("smart_stale", "warning", disk);
  event("read_only", "critical", disk);
  ASSERT_TRUE(svc->Acknowledge(ctx_, acked));
  ASSERT_TRUE(store_->Resolve(ctx_, {"read_only"}, std::nullopt, disk, now_));
  nlohmann::ordered_json j = ToJSON(svc->Overview(ctx_).value());
  // 36 hours are shown as whole days, rounded down to 1.
  EXPECT_EQ(j["checksums"]["verify_days"], 1);
  EXPECT_EQ(j["checksums"]["enabled"], false);
  std::vector<std::string> kinds;
  for (const auto& a : j["alerts"]) kinds.push_back(a["kind"]);
  // Critical comes before warning, and within a severity the newer event comes first, so io_errors
  // precedes low_space. The info event, the acknowledged one and the resolved one are left out.
  EXPECT_EQ(kinds, (std::vector<std::string>{"smart_failing", "io_errors", "low_space"}));
  // smart_failing and low_space; io_errors was added without a disk and counts for none.
  EXPECT_EQ(j["disks"][0]["alerts"], 2);
  // An event with neither file nor disk has none of their members; an open one no resolution.
  const auto& loose = j["alerts"][1];
  for (const char* key : {"file_id", "source_id", "path", "disk_id", "disk_label", "resolved_at"}) {
    EXPECT_FALSE(loose.contains(key)) << key;
  }
  EXPECT_EQ(j["alerts"][0]["disk_label"], "Disk sda");
  // Unlike the alerts, the recent list keeps the info, acknowledged and resolved events, newest
  // first.
  EXPECT_EQ(j["recent"].size(), 6u);
  EXPECT_EQ(j["recent"][0]["kind"], "read_only");
  EXPECT_TRUE(j["recent"][0].contains("resolved_at"));
  EXPECT_EQ(j["recent"][1]["acknowledged"], true);
  EXPECT_FALSE(j.contains("smart_dir"));
}

TEST(Degrading, TellsCountersAndTheirGrowth) {
  Smart prev{.reallocated = 0, .media_errors = 4};
  struct Case {
    Smart cur;
    bool with_prev;
    std::string text;
    bool grew;
  };
  // A counter is written as "old → new" when the earlier report had it and it rose. Without an
  // earlier value, as for pending in the fourth case, it appears alone and does not count as
  // growth. Counters at zero are left out, as reallocated is in the third case.
  for (const Case& c : {Case{Smart{.reallocated = 3}, false, "reallocated: 3", false},
                        Case{Smart{.reallocated = 3}, true, "reallocated: 0 → 3", true},
                        Case{Smart{.reallocated = 0, .media_errors = 4}, true, "media errors: 4", false},
                        Case{Smart{.pending = 1, .uncorrectable = 2}, true, "pending: 1, uncorrectable: 2", false},
                        Case{Smart{}, true, "", false}}) {
    auto [text, grew] = Degrading(c.cur, c.with_prev ? std::optional<Smart>(prev) : std::nullopt);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(grew, c.grew);
  }
  // With no current report there is nothing to tell, even though the earlier one had 4 media
  // errors.
  EXPECT_EQ(Degrading(std::nullopt, prev), (std::pair<std::string, bool>{"", false}));
}

}  // namespace
}  // namespace quillmere::guardian
