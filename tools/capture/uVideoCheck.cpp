#include "uVideoCheck.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// A box of the file: its type and where its content lies.
struct TBox {
  std::string Type;
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
};

// More boxes side by side than any index of a video has: past it, the file is not one.
static constexpr std::size_t MaxBoxes = 1 << 16;

static std::uint64_t BigEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// The boxes that lie side by side from `start` to `end` of the file, in order, as far
// as they are whole.
static std::vector<TBox> BoxesIn(int fd, std::uint64_t start, std::uint64_t end) {
  std::vector<TBox> boxes;
  for (std::uint64_t at = start; end - at >= 8 && boxes.size() < MaxBoxes;) {
    std::uint8_t header[16];
    if (pread(fd, header, 8, off_t(at)) != 8) break;
    std::uint64_t size = BigEndian(header, 4), headerSize = 8;
    // 1: the size follows in 64 bits; 0: the box runs to the end.
    if (size == 1) {
      if (end - at < 16 || pread(fd, header + 8, 8, off_t(at + 8)) != 8) break;
      size = BigEndian(header + 8, 8);
      headerSize = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < headerSize || size > end - at) break;
    boxes.push_back({std::string(reinterpret_cast<const char*>(header + 4), 4), at + headerSize, at + size});
    at += size;
  }
  return boxes;
}

// The first box of `type` in `within`, following the path of types; Start == End == 0
// when there is none.
static TBox Find(int fd, const TBox& within, const std::vector<std::string>& path) {
  TBox box = within;
  for (const std::string& type : path) {
    TBox found;
    for (const TBox& inner : BoxesIn(fd, box.Start, box.End))
      if (inner.Type == type) {
        found = inner;
        break;
      }
    if (found.End == 0) return {};
    box = found;
  }
  return box;
}

// `count` bytes at `offset` into the box's content, big-endian; -1 when the box is shorter.
static std::int64_t FieldOf(int fd, const TBox& box, std::uint64_t offset, int count) {
  std::uint8_t bytes[8];
  if (box.End - box.Start < offset + std::uint64_t(count) ||
      pread(fd, bytes, std::size_t(count), off_t(box.Start + offset)) != count)
    return -1;
  return std::int64_t(BigEndian(bytes, count));
}

// A track's kind ("vide", "soun") and its number of samples (-1 when unknown).
struct TTrack {
  std::string Kind;
  std::int64_t Samples = -1;
};

static TTrack ReadTrack(int fd, const TBox& track) {
  TTrack result;
  // The handler's type follows its version, flags and a field of four bytes.
  const TBox handler = Find(fd, track, {"mdia", "hdlr"});
  const std::int64_t kind = FieldOf(fd, handler, 8, 4);
  if (kind >= 0)
    for (int shift = 24; shift >= 0; shift -= 8) result.Kind += char((kind >> shift) & 0xFF);
  // The sample sizes (or their compact form) give the count after version, flags and
  // four bytes.
  TBox sizes = Find(fd, track, {"mdia", "minf", "stbl", "stsz"});
  if (sizes.End == 0) sizes = Find(fd, track, {"mdia", "minf", "stbl", "stz2"});
  result.Samples = FieldOf(fd, sizes, 8, 4);
  return result;
}

std::string VideoProblem(const std::string& path, std::int64_t frames) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("its file cannot be read: ") + std::strerror(errno);
  const off_t size = lseek(fd, 0, SEEK_END);
  const TBox file{"", 0, size > 0 ? std::uint64_t(size) : 0};
  const TBox index = Find(fd, file, {"moov"});
  std::vector<TTrack> tracks;
  for (const TBox& box : BoxesIn(fd, index.Start, index.End))
    if (box.Type == "trak") tracks.push_back(ReadTrack(fd, box));
  close(fd);

  if (index.End == 0) return "its file is not an MP4 video (it has no index)";
  const TTrack* video = nullptr;
  const TTrack* sound = nullptr;
  for (const TTrack& track : tracks) {
    if (track.Kind == "vide" && !video) video = &track;
    if (track.Kind == "soun" && !sound) sound = &track;
  }
  if (!video) return "its file has no video track";
  if (video->Samples < 0) return "its video track has no index of its frames";
  if (video->Samples != frames)
    return "its video track holds " + std::to_string(video->Samples) + " frames instead of " + std::to_string(frames);
  if (!sound || sound->Samples <= 0) return "its file has no sound";
  return "";
}
