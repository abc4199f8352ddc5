// What losing a disk would take: one table of worlds (files, their versions, verified
// contents and works, the sources' links to disks), run through ComputeLoss and, seeded as
// rows of a migrated database, through DiskLoss.
#include <map>

#include "guardian/fixture.h"

namespace quillmere::guardian {
namespace {

// A file: its source, version ("" none), verified content ("" none), item ("" none; an
// episode "Series/E1" has the work "Series"), size.
struct F {
  // Within a world, equal names mean the same source, version, content or item. Both tests fill a
  // digest with the name's second character alone, so "d1" and "d12" would be the same content.
  std::string source, version, digest, item;
  int64_t size = 100;
};
// A source on RAID has one link for each member disk, all marked redundant. A source that appears
// in no link, like s9 below, lies on no known disk.
struct L {
  std::string source, disk;
  bool redundant = false;
};
// What one disk would take: the summary, and the titles of the works lost and weakened.
struct Want {
  std::string disk;
  // The exact JSON text, so the names and the order of its fields count too.
  std::string summary;
  std::vector<std::string> lost, weakened;
};
// The list in want may leave out disks that have links; only those listed are checked.
struct World {
  std::string name;
  std::vector<F> files;
  std::vector<L> links;
  std::vector<Want> want;
};

// One table for both tests, so the pure analysis and the database path must agree. In the series
// world disk A holds ten episodes of 100 bytes, and E1 to E3 have their versions on B as well: 3
// are protected, 7 are lost with 700 bytes, and the series is listed once among the lost works.
// With two different versions of a film on two disks, losing either one only weakens the film, yet
// the 100 bytes of the file that goes still count in lost_bytes.
const std::vector<World>& Worlds() {
  // In the world of unidentified files disk A holds 150 bytes in two files. The 50-byte one has
  // the same content on B, so only the other, of 100 bytes, counts in other_files, other_bytes and
  // lost_bytes.
  static const std::vector<World> worlds = {
      {"a film on a plain disk is lost",
       {{"s1", "v1", "d1", "Amélie"}},
       {{"s1", "A"}},
       {{"A", R"({"files":1,"bytes":100,"lost":1,"weakened":0,"protected":0,"other_files":0,"other_bytes":0,"lost_bytes":100})",
         {"Amélie"}, {}}}},
      {"on RAID 1 it is protected",
       {{"s1", "v1", "d1", "Amélie"}},
       {{"s1", "A", true}, {"s1", "B", true}},
       {{"A", R"({"files":1,"bytes":100,"lost":0,"weakened":0,"protected":1,"other_files":0,"other_bytes":0,"lost_bytes":0})",
         {}, {}}}},
      {"two versions on two disks weaken it on each",
       {{"s1", "v1", "d1", "Amélie"}, {"s2", "v2", "d2", "Amélie"}},
       {{"s1", "A"}, {"s2", "B"}},
       {{"A", R"({"files":1,"bytes":100,"lost":0,"weakened":1,"protected":0,"other_files":0,"other_bytes":0,"lost_bytes":100})",
         {}, {"Amélie"}},
        {"B", R"({"files":1,"bytes":100,"lost":0,"weakened":1,"protected":0,"other_files":0,"other_bytes":0,"lost_bytes":100})",
         {}, {"Amélie"}}}},
      {"copies by version, by content, or in an unlinked source protect",
       {{"s1", "v1", "", "Amélie"}, {"s2", "v1", "", "Amélie"},
        {"s1", "v2", "d2", "Brazil"}, {"s2", "v3", "d2", "Brazil"},
        {"s1", "v4", "d4", "Casablanca"}, {"s9", "v5", "d4", "Casablanca"}},
       {{"s1", "A"}, {"s2", "B"}},
       {{"A", R"({"files":3,"bytes":300,"lost":0,"weakened":0,"protected":3,"other_files":0,"other_bytes":0,"lost_bytes":0})",
         {}, {}},
        {"B", R"({"files":2,"bytes":200,"lost":0,"weakened":0,"protected":2,"other_files":0,"other_bytes":0,"lost_bytes":0})",
         {}, {}}}},
      {"a series with three episodes copied elsewhere",
       {{"s1", "e1", "", "Série/E1"}, {"s1", "e2", "", "Série/E2"}, {"s1", "e3", "", "Série/E3"},
        {"s1", "e4", "", "Série/E4"}, {"s1", "e5", "", "Série/E5"}, {"s1", "e6", "", "Série/E6"},
        {"s1", "e7", "", "Série/E7"}, {"s1", "e8", "", "Série/E8"}, {"s1", "e9", "", "Série/E9"},
        {"s1", "e10", "", "Série/E10"}, {"s2", "e1", "", "Série/E1"}, {"s2", "e2", "", "Série/E2"},
        {"s2", "e3", "", "Série/E3"}},
       {{"s1", "A"}, {"s2", "B"}},
       {{"A", R"({"files":10,"bytes":1000,"lost":7,"weakened":0,"protected":3,"other_files":0,"other_bytes":0,"lost_bytes":700})",
         {"Série"}, {}}}},
      {"a version in two parts on two disks",
       {{"s1", "v1", "", "Amélie"}, {"s2", "v1", "", "Amélie"}},
       {{"s1", "A"}, {"s2", "B"}},
       {{"A", R"({"files":1,"bytes":100,"lost":0,"weakened":0,"protected":1,"other_files":0,"other_bytes":0,"lost_bytes":0})",
         {}, {}}}},
      {"unidentified files, alone or copied",
       {{"s1", "", "", ""}, {"s1", "", "d7", "", 50}, {"s2", "", "d7", "", 50}},
       {{"s1", "A"}, {"s2", "B"}},
       {{"A", R"({"files":2,"bytes":150,"lost":0,"weakened":0,"protected":0,"other_files":1,"other_bytes":100,"lost_bytes":100})",
         {}, {}}}},
      {"works of one title ordered by id",
       {{"s1", "v1", "", "Twin#1"}, {"s1", "v2", "", "Twin#2"}, {"s1", "v3", "", "Alpha"}},
       {{"s1", "A"}},
       {{"A", R"({"files":3,"bytes":300,"lost":3,"weakened":0,"protected":0,"other_files":0,"other_bytes":0,"lost_bytes":300})",
         {"Alpha", "Twin", "Twin"}, {}}}},
  };
  return worlds;
}

// The work's title: the part before "/" and "#".
std::string WorkOf(const std::string& item) { return item.substr(0, item.find_first_of("/#")); }

// The order is kept, so comparing the result also checks how the works are sorted.
std::vector<std::string> Titles(const std::vector<LossWork>& works) {
  std::vector<std::string> out;
  for (const LossWork& w : works) out.push_back(w.title);
  return out;
}

// The caller passes in how a disk's loss is obtained, so both tests are held to the same
// expectations.
void Check(const World& w, const std::function<LossDetail(const std::string& disk)>& detail) {
  for (const Want& want : w.want) {
    SCOPED_TRACE(want.disk);
    LossDetail d = detail(want.disk);
    EXPECT_EQ(ToJSON(d.summary).dump(), want.summary);
    EXPECT_EQ(Titles(d.lost_works), want.lost);
    EXPECT_EQ(Titles(d.weakened_works), want.weakened);
    // Works of the same title come by public id.
    for (size_t i = 1; i < d.lost_works.size(); ++i) {
      if (d.lost_works[i].title == d.lost_works[i - 1].title) {
        // Equal titles would pass the comparison above in either order, as with the two "Twin"
        // works; the order is checked on the encoded ids, the form it is defined by.
        EXPECT_LT(id::Encode("itm", d.lost_works[i - 1].item_id), id::Encode("itm", d.lost_works[i].item_id));
      }
    }
  }
}

TEST(ComputeLoss, EachWorldAsTheAnalysisSeesIt) {
  for (const World& w : Worlds()) {
    SCOPED_TRACE(w.name);
    std::map<std::string, id::ID> ids;
    // try_emplace keeps the first id given to a name, so later uses of the name refer to the same
    // thing. The prefixes "src:", "ver:", "itm:" and "dsk:" keep equal names of different kinds
    // apart.
    auto id_of = [&](const std::string& name) {
      auto [it, fresh] = ids.try_emplace(name, id::New());
      return it->second;
    };
    std::vector<LossFile> files;
    for (const F& f : w.files) {
      LossFile lf{.file_id = id::New(), .source_id = id_of("src:" + f.source), .size = f.size};
      if (!f.version.empty()) lf.version_id = id_of("ver:" + f.version);
      // "d7" becomes 32 bytes that each hold the character 7, so equal names give equal digests.
      if (!f.digest.empty()) lf.digest = Digest(32, static_cast<uint8_t>(f.digest[1]));
      if (!f.item.empty()) {
        lf.item_id = id_of("itm:" + f.item);
        // Only an episode gets a root id, that of its series; a film leaves it unset and stands
        // for itself.
        if (f.item.find('/') != std::string::npos) lf.root_id = id_of("itm:" + WorkOf(f.item));
        lf.root_title = WorkOf(f.item);
        // The checks do not read the kind, so one value serves films and episodes alike.
        lf.root_kind = "movie";
      }
      files.push_back(std::move(lf));
    }
    std::vector<SourceLink> links;
    for (const L& l : w.links) {
      links.push_back({.source_id = id_of("src:" + l.source), .disk_id = id_of("dsk:" + l.disk), .redundant = l.redundant});
    }
    std::unordered_map<id::ID, LossDetail> loss = ComputeLoss(files, links);
    // at throws when the analysis has no entry for the disk, so a missing disk cannot pass as an
    // empty loss.
    Check(w, [&](const std::string& disk) { return loss.at(id_of("dsk:" + disk)); });
  }
  EXPECT_TRUE(ComputeLoss({}, {}).empty());
}

class DiskLossTest : public testing::Fixture {};

TEST_F(DiskLossTest, EachWorldSeededInTheDatabase) {
  int n = 0;
  for (const World& w : Worlds()) {
    SCOPED_TRACE(w.name);
    (void)db_->Close();
    // Each world gets a database file of its own, so rows of an earlier world cannot count as
    // copies. The store belongs to the database it was built over and has to be remade with it.
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("world" + std::to_string(n++) + ".db"));
    store_ = sqlstore::New(*db_);
    std::map<std::string, id::ID> sources, disks, versions, items;
    id::ID lib = id::New();
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', 'movies', 1, 1)",
         {lib.Bytes()});
    // The row is inserted on the first use of a name only. Files and links can therefore name
    // sources in any order and get the same id.
    auto source = [&](const std::string& s) {
      auto [it, fresh] = sources.try_emplace(s, id::New());
      if (fresh) {
        Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
             "VALUES (?, ?, ?, 'online', 1, 1)",
             {it->second.Bytes(), lib.Bytes(), "/srv/" + s});
      }
      return it->second;
    };
    // Works like source above; calling it with a new name also makes a disk that has no links.
    auto disk = [&](const std::string& d) {
      auto [it, fresh] = disks.try_emplace(d, id::New());
      if (fresh) {
        Exec("INSERT INTO guardian_disks (id, disk_key, kind, label, first_seen_at, last_seen_at) "
             "VALUES (?, ?, 'disk', ?, 1, 1)",
             {it->second.Bytes(), "id:" + d, d});
      }
      return it->second;
    };
    // Works and items: a film is its own work; an episode hangs under its series.
    int episode = 0;
    auto item = [&](const std::string& name) {
      std::string work = WorkOf(name);
      // The key stops at "/" but keeps "#", so "Twin#1" and "Twin#2" are two works although both
      // have the title "Twin". All episodes of a series share one key.
      auto [wit, wfresh] = items.try_emplace("work:" + name.substr(0, name.find('/')), id::New());
      const bool series = name.find('/') != std::string::npos;
      id::ID season;
      if (wfresh) {
        // ?1 fills both id and root_id, as a film or a series is its own root; ?5 is both title
        // and sort title.
        Exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
             "added_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?1, ?4, ?5, ?5, 'unmatched', 1, 1, 1)",
             {wit->second.Bytes(), lib.Bytes(), series ? "series" : "movie", wit->second.String(), work});
        if (series) {
          // Adding to a std::map leaves its iterators valid, so wit can still be used after this.
          items["season:" + work] = id::New();
          // The season's parent and its root are both the series, hence ?3 twice.
          Exec("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, match_key, title, "
               "sort_title, match_state, added_at, created_at, updated_at) "
               "VALUES (?1, ?2, 'season', ?3, ?3, 1, ?4, 'Saison 1', 'saison 1', 'unmatched', 1, 1, 1)",
               {items["season:" + work].Bytes(), lib.Bytes(), wit->second.Bytes(), items["season:" + work].String()});
        }
      }
      // A film has no row below the work, so the work's id is the item's.
      if (!series) return wit->second;
      season = items["season:" + work];
      auto [it, fresh] = items.try_emplace(name, id::New());
      if (fresh) {
        // The episode hangs under the season but has the series as its root, which is how its loss
        // is counted for the series. The index number runs on through the whole world, so no two
        // episodes share one.
        Exec("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, match_key, title, "
             "sort_title, match_state, added_at, created_at, updated_at) "
             "VALUES (?1, ?2, 'episode', ?3, ?4, ?5, ?6, ?7, ?7, 'unmatched', 1, 1, 1)",
             {it->second.Bytes(), lib.Bytes(), season.Bytes(), wit->second.Bytes(), ++episode, it->second.String(),
              name});
      }
      return it->second;
    };
    // A version gets its own edition when first named. For a later file of the same version
    // of_item is not used: the version stays with the item it was made for.
    auto version = [&](const std::string& v, const id::ID& of_item) {
      auto [it, fresh] = versions.try_emplace(v, id::New());
      if (fresh) {
        id::ID ed = id::New();
        Exec("INSERT INTO editions (id, item_id, label, created_at) VALUES (?, ?, ?, 1)",
             {ed.Bytes(), of_item.Bytes(), v});
        Exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1)", {it->second.Bytes(), ed.Bytes()});
      }
      return it->second;
    };
    int f_n = 0;
    for (const F& f : w.files) {
      id::ID file = id::New();
      std::optional<sqlitedb::Bytes> ver;
      // The item reaches the database only by way of a version, so a world that gives a file an
      // item must give it a version too. With none, ver stays empty and the file is unidentified.
      if (!f.version.empty()) {
        // A version without a work still needs an item to hang on.
        ver = version(f.version, item(f.item.empty() ? "Sans titre#" + f.version : f.item)).Bytes();
      }
      // The paths f0, f1 and so on differ for each file of the world, even within one source.
      Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
           "first_seen_at, last_seen_at, created_at, updated_at, version_id) "
           "VALUES (?, ?, ?, ?, 1, 'present', 1, 1, 1, 1, 1, ?)",
           {file.Bytes(), source(f.source).Bytes(), "f" + std::to_string(f_n++), f.size, ver});
      if (!f.digest.empty()) {
        // The file's row has to be there before its checksum. The digest is built as in the
        // ComputeLoss test, and the size is the one in the row.
        ASSERT_TRUE(store_->SaveChecksum(ctx_, {.file_id = file,
                                                .digest = Digest(32, static_cast<uint8_t>(f.digest[1])),
                                                .size = f.size,
                                                .state = "ok"}));
      }
    }
    for (const L& l : w.links) {
      // source and disk run while the arguments are built, so the rows the link refers to are in
      // place before it is inserted.
      Exec("INSERT INTO guardian_source_disks (source_id, disk_id, redundant, seen_at) VALUES (?, ?, ?, 1)",
           {source(l.source).Bytes(), disk(l.disk).Bytes(), l.redundant});
    }
    std::shared_ptr<Service> svc = New({.store = store_});
    // By now the disks in want were made by the links, so disk(d) only looks up their ids.
    Check(w, [&](const std::string& d) { return svc->DiskLoss(ctx_, disk(d)).value(); });
    // A known disk without links takes nothing; an unknown one is not found.
    LossDetail none = svc->DiskLoss(ctx_, disk("unlinked")).value();
    // The detail is written with the summary's fields first and the two lists of works after them,
    // empty ones included.
    EXPECT_EQ(ToJSON(none).dump(),
              R"({"files":0,"bytes":0,"lost":0,"weakened":0,"protected":0,"other_files":0,"other_bytes":0,)"
              R"("lost_bytes":0,"lost_works":[],"weakened_works":[]})");
    // A new id has no row in guardian_disks, unlike the disk just made.
    EXPECT_TRUE(Is(svc->DiskLoss(ctx_, id::New()).error(), kErrNotFound));
  }
}

}  // namespace
}  // namespace quillmere::guardian
