// A source file still being written (a download in progress), fed to the engine through a
// pipe that follows its growth: the engine would stop at the file's current end. A start
// at a seek point in a Matroska file is spliced: the engine gets the file's header (every
// byte before the first cluster) followed by the file from the last cluster at or before
// the seek point, and drops the rest of the seek on its output side.
//
//   transcoding::Follow f = *spec.follow;
//   Splice(f, spec);                                // Head, From, At; never fails
//   FollowedInput in = TRY(FollowInput(ctx, spec));  // in.read_end: the engine's input
//
// The Matroska scan reads untrusted bytes: element sizes are checked against the file
// before they are used, and no product of values read overflows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/file.h"
#include "transcoding/transcoding.h"

namespace quillmere::ffmpeg {

// Positioned reads: the count of bytes read at an offset (an error reads as nothing).
using ReadAtFunc = std::function<size_t(char* buf, size_t n, int64_t off)>;
ReadAtFunc ReadAtOf(const storage::File& f);

// Matroska element identifiers, marker bits included.
inline constexpr uint64_t kEBMLHeader = 0x1A45DFA3;
inline constexpr uint64_t kSegment = 0x18538067;
inline constexpr uint64_t kInfo = 0x1549A966;
inline constexpr uint64_t kTimestampScale = 0x2AD7B1;
inline constexpr uint64_t kCluster = 0x1F43B675;
inline constexpr uint64_t kClusterTimestamp = 0xE7;
inline constexpr uint64_t kCRC32 = 0xBF;
inline constexpr uint64_t kVoid = 0xEC;
// The size of an element whose size is left open: larger than any file.
inline constexpr uint64_t kOpenSize = uint64_t{1} << 62;

// One element header; header 0 when none could be read there.
struct Element {
  uint64_t id = 0;
  uint64_t size = 0;
  int header = 0;
};
Element ReadElement(const ReadAtFunc& r, int64_t off);
// An unsigned big-endian value of 1 to 8 bytes, when all of them were read.
std::optional<uint64_t> ReadUint(const ReadAtFunc& r, int64_t off, uint64_t len);

struct MkvStart {
  int64_t cluster = 0;  // offset of the first Cluster
  int64_t scale = 0;    // nanoseconds per timestamp tick
};
std::optional<MkvStart> MkvHead(const ReadAtFunc& r, int64_t size);
std::optional<int64_t> InfoScale(const ReadAtFunc& r, int64_t off, uint64_t size);
struct ClusterAt {
  int64_t offset = 0;
  Duration time{0};
};
// The first Cluster found by its identifier at or after from (at most 32 MiB scanned)
// whose structure holds a Timestamp.
std::optional<ClusterAt> NextCluster(const ReadAtFunc& r, int64_t from, int64_t end, int64_t scale);
std::optional<Duration> ClusterTime(const ReadAtFunc& r, int64_t off, int64_t end, int64_t scale);
struct SplicePoint {
  int64_t head = 0;  // the first Cluster's offset: the bytes sent before the rest
  int64_t from = 0;  // the last Cluster at or before the seek point
};
std::optional<SplicePoint> MkvSplice(const ReadAtFunc& r, int64_t size, Duration seek);
// Fills Head, From and At of f from the request's file; leaves f as it was when the file
// cannot be read, is not Matroska or has no usable cluster at or before the seek.
void Splice(transcoding::Follow& f, const transcoding::Spec& spec);

// The engine's end of the pipe and the task copying the file into it. The task ends when
// the expected size was copied, the file stopped growing (its rest copied), the engine
// closed its input or ctx ended; it then closes the pipe and the file.
struct FollowedInput {
  std::jthread copier;
  storage::File read_end;
};
Result<FollowedInput> FollowInput(const Context& ctx, const transcoding::Spec& spec);

// Advises the kernel that a range of a file will not be read again.
void DropCache(int fd, int64_t off, int64_t len);

}  // namespace quillmere::ffmpeg
