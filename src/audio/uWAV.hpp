// The song: a canonical 44-byte-header RIFF/WAVE file, its header fields and samples.
#pragma once

#include <cstdint>
#include <string>

#include "engine/uBundle.hpp"
#include "scene/uShared.hpp"

class TWAV {
 public:
  TWAV() = default;

  // False, changing nothing, when the file cannot be opened; true once it has been
  // read. Every malformed file ends the program with an assertion report.
  bool LoadFromFile(const std::string& path);
  // Copies the resource to a temporary file beside the executable, whose name is
  // removed as soon as it is written, and loads it back through its descriptor.
  void LoadFromResourceLazinessHack(TResource& resource);

  std::uint32_t RiffID = 0;
  std::uint32_t RiffSize = 0;
  std::uint32_t RiffType = 0;
  std::uint32_t FmtID = 0;
  std::uint32_t FmtSize = 0;
  std::uint16_t AudioFormat = 0;
  std::uint16_t NumChannels = 0;
  std::uint32_t SampleRate = 0;
  std::uint32_t ByteRate = 0;
  std::uint16_t BlockAlign = 0;
  std::uint16_t BitsPerSample = 0;
  TUInt8DynArray Data;

 private:
  // Reads the file open at `fd` from its current position; false when `fd` is not open.
  bool LoadFromDescriptor(int fd);
};
