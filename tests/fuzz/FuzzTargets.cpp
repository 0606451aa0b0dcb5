#include "FuzzTargets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "audio/uWAV.hpp"
#include "display/uBMP.hpp"
#include "engine/uBundle.hpp"
#include "engine/uEntry.hpp"
#include "scene/uShared.hpp"

namespace {

[[noreturn]] void Broken(const std::string& property) {
  std::fprintf(stderr, "fuzz target: %s\n", property.c_str());
  std::abort();
}

void Require(bool kept, const char* property) {
  if (!kept) Broken(property);
}

// The input copied to the heap, where the sanitizer sees every read past its end (it
// does not watch the mapping of a file).
std::shared_ptr<const std::string> HeapCopy(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
}

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

bool Within(const std::string& whole, const TUInt8DynArray& part) {
  return part.size() == 0 ||
         (part.data() >= Bytes(whole) && part.size() <= whole.size() &&
          part.data() - Bytes(whole) <= std::ptrdiff_t(whole.size() - part.size()));
}

// Reads every byte, so that the sanitizer checks each one.
unsigned Touch(const TUInt8DynArray& bytes) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) sum += bytes.data()[i];
  return sum;
}

// The path of a file of the process's own for an input that must come from a file. In
// memory where there is a tmpfs: on a disk each input would cost a journal write.
std::string InputPath(const std::string& label) {
  return std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/tolvane-fuzz-" + label + "-" +
         std::to_string(getpid());
}

// An assertion or refusal ends the program; here it has to end only the input.
struct THalted {
  int Code;
};

void ThrowHalt(int code) { throw THalted{code}; }

std::string Bitmap(std::uint32_t width, std::uint32_t height, std::uint16_t bitsPerPixel,
                   std::uint32_t infoSize, std::size_t pixelBytes) {
  std::string out = "BM";
  PutU32(out, 14 + infoSize + std::uint32_t(pixelBytes));
  PutU32(out, 0);
  PutU32(out, 14 + infoSize);
  PutU32(out, infoSize);
  PutU32(out, width);
  PutU32(out, height);
  PutU16(out, 1);
  PutU16(out, bitsPerPixel);
  PutU32(out, 3);
  out.resize(14 + infoSize, '\0');
  for (std::size_t i = 0; i < pixelBytes; ++i) out.push_back(char(i * 37 + 11));
  return out;
}

std::string Wave(std::uint16_t channels, std::uint16_t bits, const std::string& samples,
                 const std::string& between = "") {
  std::string out = "RIFF";
  PutU32(out, std::uint32_t(36 + between.size() + samples.size()));
  out += "WAVEfmt ";
  PutU32(out, 16);
  PutU16(out, 1);
  PutU16(out, channels);
  PutU32(out, 44100);
  PutU32(out, 44100u * channels * bits / 8);
  PutU16(out, std::uint16_t(channels * bits / 8));
  PutU16(out, bits);
  out += between + "data";
  PutU32(out, std::uint32_t(samples.size()));
  return out + samples;
}

// A tenth of a second of a tone with some noise, as 16-bit mono samples: the bundle
// stores a WAV file of these as FLAC.
std::string Tone() {
  std::string samples;
  std::uint32_t noise = 1;
  for (int i = 0; i < 4410; ++i) {
    noise = noise * 1664525u + 1013904223u;
    PutU16(samples, std::uint16_t(std::lround(9000 * std::sin(i * 0.0627)) + (noise >> 25)));
  }
  return samples;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program file of a few bytes with a bundle of `resources` (name, content), written
// by the real writer at the compression `level`.
std::string BundledProgram(const std::vector<std::pair<std::string, std::string>>& resources,
                           int level = BundleLevelRaw) {
  char directory[] = "/tmp/tolvane-fuzz-seed.XXXXXX";
  if (mkdtemp(directory) == nullptr) Broken("cannot make a directory for the seeds");
  const std::string base = directory;
  std::vector<std::pair<std::string, std::string>> files;
  std::ofstream(base + "/program", std::ios::binary) << "\x7f" "ELF a tiny stand-in for the program";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    files.emplace_back(resources[i].first, base + "/" + std::to_string(i));
    std::ofstream(files.back().second, std::ios::binary) << resources[i].second;
  }
  WriteBundledProgram(base + "/program", base + "/bundled", files, level);
  std::string bytes = ReadWhole(base + "/bundled");
  for (const auto& file : files) unlink(file.second.c_str());
  unlink((base + "/program").c_str());
  unlink((base + "/bundled").c_str());
  rmdir(directory);
  return bytes;
}

std::string Arguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) out += argument + std::string(1, '\0');
  return out;
}

}  // namespace

int FuzzBundle(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<const std::string> file = HeapCopy(data, size);
  try {
    TResourceBundle bundle = TResourceBundle::FromFileBytes(file, Bytes(*file), file->size(), "input");
    // As the program does: the contents are decompressed meanwhile, on another thread.
    bundle.ReadAhead();
    std::string previous;
    for (std::size_t i = 0; i < bundle.Count(); ++i) {
      TResource resource;
      try {
        resource = bundle.Item(i);
      } catch (const EBundleError&) {
        // Damaged compressed content is refused by name; the other resources still read.
        continue;
      }
      Require(i == 0 || previous <= resource.Name, "the resources are in ascending order of their names");
      previous = resource.Name;
      TResourceStream& stream = resource.Stream;
      Require(stream.Position() == 0, "a resource's stream starts at its first byte");
      TUInt8DynArray content = stream.ReadArray(stream.Size());
      // A content stored as it is lies inside the file; a decompressed one in memory of
      // its own, whose every byte the sanitizer checks.
      Require(content.size() == stream.Size(), "a resource's content has its size");
      Touch(content);
      std::uint8_t buffer[16];
      stream.Seek(stream.Size() / 2);
      Require(stream.Read(buffer, sizeof(buffer)) <= sizeof(buffer), "a read returns at most what was asked");
      stream.Seek(stream.Size() + 1);
      Require(stream.Read(buffer, sizeof(buffer)) == 0, "nothing is read past the end");
    }
  } catch (const EBundleError&) {
    // A malformed bundle is refused; that is the expected answer to most inputs.
  } catch (const EStreamError&) {
    Broken("reading a whole resource failed");
  }
  return 0;
}

int FuzzBitmap(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<const std::string> file = HeapCopy(data, size);
  TResourceStream stream(file, Bytes(*file), file->size());
  TBitmapHeader header;
  if (!ReadBitmapHeader(stream, header).empty()) return 0;
  if (!CheckBitmapUpload(header).empty()) return 0;
  try {
    TUInt8DynArray pixels = ReadBitmapPixels(stream, header);
    // GL reads four bytes for each pixel of width x height from the array.
    Require(pixels.size() == std::uint64_t(header.Width) * header.Height * 4,
            "an accepted picture holds exactly what the upload reads");
    Require(Within(*file, pixels), "the pixels lie inside the resource");
    Touch(pixels);
  } catch (const EStreamError&) {
    // Short pixel data: the stream read error, which ends the program.
  }
  return 0;
}

int FuzzWave(const std::uint8_t* data, std::size_t size) {
  static const std::string path = InputPath("wave");
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Require(out >= 0, "the input file can be written");
  Require(write(out, data, size) == ssize_t(size), "the input file can be written");
  close(out);

  // LoadFromFile's descriptor is the lowest free one. The program ends with it still
  // open on an assertion; here it has to be closed.
  int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(next);
  SetHaltHook(ThrowHalt);
  TWAV wave;
  try {
    Require(wave.LoadFromFile(path), "an existing file is read");
    Require(wave.Data.size() <= size, "the samples come from the file");
    Touch(wave.Data);
  } catch (const THalted& halted) {
    Require(halted.Code == ExitUnhandled, "a malformed file ends with an assertion report");
    struct stat left {}, ours {};
    if (fstat(next, &left) == 0 && stat(path.c_str(), &ours) == 0 && left.st_ino == ours.st_ino) close(next);
  }
  SetHaltHook(nullptr);
  // libFuzzer may end the process without running destructors: nothing is left behind.
  unlink(path.c_str());
  return 0;
}

int FuzzCommandLine(const std::uint8_t* data, std::size_t size) {
  // The input is the argument list, each argument ended by a zero byte.
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      current.push_back(char(data[i]));
      continue;
    }
    arguments.push_back(current);
    current.clear();
  }
  if (!current.empty() || arguments.empty()) arguments.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  std::string device = "default";
  ParseCommandLine(device, int(arguments.size()), argv.data());
  bool found = device == "default";
  for (std::size_t i = 1; i < arguments.size() && !found; ++i)
    found = arguments[i - 1] == "--device" && arguments[i] == device;
  Require(found, "the device is \"default\" or the value of a \"--device\"");
  return 0;
}

const std::vector<std::string>& FuzzTargetNames() {
  static const std::vector<std::string> names = {"bundle", "bitmap", "wave", "commandline"};
  return names;
}

TFuzzTarget FuzzTargetNamed(const std::string& name) {
  if (name == "bundle") return FuzzBundle;
  if (name == "bitmap") return FuzzBitmap;
  if (name == "wave") return FuzzWave;
  if (name == "commandline") return FuzzCommandLine;
  return nullptr;
}

std::vector<std::string> FuzzSeeds(const std::string& name) {
  if (name == "bundle")
    return {
        BundledProgram({{"FONT", "ttf bytes"}, {"SONG", Wave(1, 16, "abcd")}, {"TEX_SUN", Bitmap(1, 1, 32, 56, 4)}}),
        BundledProgram({}),
        BundledProgram({{"TEX_", ""}, {"A_LONGER_RESOURCE_NAME_OF_FORTY_LETTERS", "x"}}),
        // Compressed: the font and the picture as frames, the short song as it is.
        BundledProgram({{"FONT", std::string(200, 'f') + "ttf"}, {"SONG", Wave(1, 16, "abcd")},
                        {"TEX_SUN", Bitmap(8, 8, 32, 56, 0) + std::string(256, '\x7f')}},
                       3),
        // The song stored as FLAC.
        BundledProgram({{"SONG", Wave(1, 16, Tone())}}, 3),
    };
  if (name == "bitmap")
    return {
        Bitmap(2, 2, 32, 56, 16),         // as the bundle's pictures
        Bitmap(2, 1, 32, 124, 8),         // the sparks' longer information header
        Bitmap(2, 2, 24, 56, 12),         // not 32 bits per pixel
        Bitmap(2, 0xFFFFFFFE, 32, 56, 16),  // top-down
        Bitmap(3, 3, 32, 56, 8),          // short pixel data
        "BM" + std::string(18, '\0'),     // short information header
    };
  if (name == "wave")
    return {
        Wave(1, 16, "abcdefgh"),
        Wave(2, 8, ""),
        Wave(1, 16, "abcd", "LIST" + std::string(4, '\0')),
        Wave(1, 16, "abcd").substr(0, 46),  // shorter than its data length says
        "RIFF" + std::string(4, '\0'),
    };
  if (name == "commandline")
    return {
        Arguments({"tolvane"}),
        Arguments({"tolvane", "--device", "hw:0"}),
        Arguments({"tolvane", "--device", "--device"}),
        Arguments({"tolvane", "--device", "a", "--device", "b", "other"}),
        Arguments({"tolvane", "--Device=x", "--device"}),
    };
  return {};
}
