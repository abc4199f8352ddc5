// Release archives written by the tests of the applier: gzip-compressed tar archives of
// entries of any kind, links and devices included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace quillmere::updates {

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string body;
  mode_t perm = 0644;
  std::string link;  // symbolic or hard link target
  int64_t size = -1;  // the declared size when not the body's (sparse bodies of zeros)
};

// A gzip-compressed tar archive of the entries.
inline void Tar(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(en, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
    int64_t size = e.type == AE_IFREG && e.link.empty() ? (e.size >= 0 ? e.size : int64_t(e.body.size())) : 0;
    archive_entry_set_size(en, size);
    archive_write_header(a, en);
    if (size > 0) {
      std::string body = e.body;
      body.resize(static_cast<size_t>(size), '\0');
      archive_write_data(a, body.data(), body.size());
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace quillmere::updates
