// A ZIP read as the final extraction reads it: its end records, its central directory and
// every entry, stored or deflated. No entry may give more than it declares, and an entry
// read to its end gave exactly its declared size.
#include <cstring>

#include "downloads/zipfile/zipfile.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  using namespace quillmere::downloads;
  std::string_view in = fuzz::Text(data, size);
  zipfile::ReadAt read = [in](int64_t off, std::span<char> buf) -> Result<size_t> {
    if (off < 0) return Fail(Error::New("negative offset"));
    if (off >= static_cast<int64_t>(in.size())) return size_t{0};
    size_t n = std::min(buf.size(), in.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), in.data() + off, n);
    return n;
  };
  int64_t n = static_cast<int64_t>(in.size());
  Result<zipfile::Bounds> b = zipfile::DirectoryBounds(read, n);
  if (!b || b->records > 10000 || b->dir_size > (uint64_t{32} << 20)) return 0;
  Result<std::vector<zipfile::Entry>> entries = zipfile::List(read, n, *b);
  if (!entries) return 0;
  fuzz::Check(entries->size() == b->records, "a listing of another count");
  for (const zipfile::Entry& e : *entries) {
    fuzz::Check(e.data_offset <= n, "a data offset past the end", e.name);
    Result<std::unique_ptr<zipfile::EntryReader>> r = zipfile::EntryReader::Open(read, n, e);
    if (!r) continue;
    char buf[4096];
    uint64_t got = 0;
    // Bounded work: an entry that declares gigabytes is read for its first megabyte only.
    while (got < (1u << 20)) {
      Result<size_t> k = (*r)->Read(buf);
      if (!k) break;
      if (*k == 0) {
        fuzz::Check(got == e.size, "an entry ended at another size than declared", e.name);
        break;
      }
      got += *k;
      fuzz::Check(got <= e.size, "an entry gave more than it declares", e.name);
    }
  }
  return 0;
}
