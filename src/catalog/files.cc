/*
 * Reduces a list of files to one availability word in two passes, so that a present file online
 * wins over an arriving one wherever it stands.
 */
#include "catalog/files.h"

namespace quillmere::catalog {

std::string_view Availability(const std::vector<FileInfo>& files) {
  if (files.empty()) return "";
  for (const FileInfo& f : files) {
    if (f.presence == "present" && f.source_online) return kAvailable;
  }
  bool offline_present = false;
  for (const FileInfo& f : files) {
    if (f.arriving && f.source_online) return kArriving;
    // Only noted, since a later file may still be arriving.
    if (f.presence == "present") offline_present = true;
  }
  return offline_present ? kSourceOffline : kMissing;
}

}  // namespace quillmere::catalog
