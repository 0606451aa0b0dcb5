// The asset bundle: reading it (also when it is malformed), writing and replacing it,
// the real program's resources, and the resource stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "engine/uBundle.hpp"
#include "engine/uFLAC.hpp"

namespace {

// Replaces eight bytes by eight, so the string keeps its length and offsets worked out earlier
// stay valid.
void PatchU64(std::string& bytes, std::size_t at, std::uint64_t v) {
  std::string field;
  PutU64(field, v);
  bytes.replace(at, 8, field);
}

// No bounds are checked, and the pointer is invalid once the string changes or ends; use it within
// one expression.
const std::uint8_t* At(const std::string& bytes, std::size_t at) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
}

// The literal is split because E is a hexadecimal digit and would otherwise be read as part of the
// escape. The text is 26 bytes long, which BundleAt below relies on.
const std::string FakeProgram = "\x7f" "ELF not really a program\n";

// One resource as the bundle stores it; its checksum is that of its bytes unless
// `WrongChecksum`.
struct TStored {
  std::string Name;
  std::string Bytes;
  // 0 is stored as it is, 1 is a zstd frame and 2 is FLAC.
  std::uint32_t Storage;
  // The length after unpacking. For storage 0 the reader wants it equal to the stored length; the
  // damage tests set it apart on purpose.
  std::uint64_t Size;
  bool WrongChecksum = false;
};

TStored Raw(const std::string& name, const std::string& content) { return {name, content, 0, content.size()}; }

// `content` as one zstd frame, with a checksum unless `checksum` is false.
std::string Frame(const std::string& content, bool checksum = true) {
  // The checksum flag is a parameter of the context, which ZSTD_compress2 honours.
  // ZSTD_compressBound gives a buffer large enough for the worst case, and the string is then cut
  // to the length really used.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  // zstd returns errors in the same number as the length, so the result has to be tested before it
  // can count as a size.
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

TStored Compressed(const std::string& name, const std::string& content) {
  return {name, Frame(content), 1, content.size()};
}

// PutU32 as an expression, for chunk lengths in the middle of a concatenation.
std::string U32(std::uint32_t v) {
  std::string bytes;
  PutU32(bytes, v);
  return bytes;
}

// One second of a WAV file at 44100 Hz: in each channel a tone with some noise, as
// samples of `bits` (8, 16 or 24 bits of PCM, or 32-bit floats for format 3), with
// `between` behind the format chunk and `behind` behind the samples.
std::string ToneWave(std::uint16_t channels, std::uint16_t bits, std::uint16_t format = 1,
                     const std::string& between = "", const std::string& behind = "") {
  constexpr std::uint32_t rate = 44100;
  std::string samples;
  // A fixed start value makes two calls with the same arguments give identical bytes.
  std::uint32_t noise = 12345;
  for (std::uint32_t i = 0; i < rate; ++i)
    for (std::uint16_t c = 0; c < channels; ++c) {
      // A linear congruential generator; the unsigned product wraps at 32 bits, which is its
      // modulus. One state runs through all channels, so their noise differs.
      noise = noise * 1664525u + 1013904223u;
      // Channel 0 is a tone of 440 Hz, channel 1 one of 550 Hz. The noise adds at most 0.01 to an
      // amplitude of 0.4, so no sample reaches full scale and clips.
      double value = 0.4 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * i / rate) + 0.02 * (double(noise >> 8) / (1 << 24) - 0.5);
      if (format == 3) {
        auto sample = float(value);
        char bytes[4];
        std::memcpy(bytes, &sample, 4);
        samples.append(bytes, 4);
      } else if (bits == 8) {
        // 8-bit WAV samples are unsigned with silence at 128, unlike the signed wider ones.
        samples.push_back(char(std::lround(value * 127) + 128));
      } else {
        // Scaled to the largest positive sample: 0.4 at 16 bits becomes 0.4 x 32767, rounded to
        // 13107. The loop below then writes the low byte first, two bytes for 16 bits and three
        // for 24.
        auto sample = std::int32_t(std::lround(value * double((1 << (bits - 1)) - 1)));
        for (int k = 0; k < bits / 8; ++k) samples.push_back(char(sample >> (8 * k)));
      }
    }
  std::string out = "RIFF";
  // A RIFF length leaves out its own first 8 bytes, so the 44 header bytes count as 36. Plain
  // 16-bit mono gives 36 + 88200 = 88236.
  PutU32(out, std::uint32_t(36 + between.size() + samples.size() + behind.size()));
  out += "WAVEfmt ";
  PutU32(out, 16);
  PutU16(out, format);
  PutU16(out, channels);
  PutU32(out, rate);
  // Bytes per second: 44100 x 2 x 16 / 8 = 176400 for 16-bit stereo.
  PutU32(out, rate * channels * bits / 8);
  PutU16(out, std::uint16_t(channels * bits / 8));
  PutU16(out, bits);
  // `between` is inserted as it is, so a caller's chunk must bring its own header and, for an odd
  // length, its pad byte.
  out += between + "data" + U32(std::uint32_t(samples.size()));
  return out + samples + behind;
}

// `wave` as the bundle stores it as FLAC, and where its FLAC stream begins there.
TStored Flac(const std::string& name, const std::string& wave) {
  // The size is that of the complete WAV file, since the reader gives back the file and not just
  // its samples.
  return {name, EncodeFLAC(wave), 2, wave.size()};
}
// The stored form opens with two 64-bit lengths, and the stream follows the bytes they count. With
// lengths of 44 and 12 it begins at 16 + 44 + 12 = 72.
std::size_t StreamAt(const std::string& stored) { return 16 + GetU64(At(stored, 0)) + GetU64(At(stored, 8)); }

// A program file with a bundle laid out by hand as the reader documents it, so that the
// reader is checked against the layout and not against the writer.
std::string BuildBundleFile(const std::vector<TStored>& resources) {
  // The bundle is a 16-byte header, a table of entries (48 bytes and the name), then the contents
  // at multiples of 64. Offsets count from the bundle's first byte, so they do not depend on the
  // program's length.
  std::string bundle = "TLVBNDL4";
  PutU32(bundle, std::uint32_t(resources.size()));
  PutU32(bundle, 0);
  // First the table's length is summed up, because the contents start behind it. Resources FONT
  // and SONG make 16 + 52 + 52 = 120.
  std::uint64_t at = 16;
  for (const TStored& r : resources) at += 48 + r.Name.size();
  std::vector<std::uint64_t> offsets;
  for (const TStored& r : resources) {
    // Rounds up to the next multiple of 64: 120 becomes 128, and 128 stays 128. With 100 bytes of
    // FONT at 128, SONG follows at 256.
    at = (at + 63) / 64 * 64;
    offsets.push_back(at);
    at += r.Bytes.size();
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    PutU32(bundle, std::uint32_t(resources[i].Name.size()));
    // This word and the next are the type and the language, which the layout test expects back as
    // ResourceTypeRawData and ResourceLanguage.
    PutU32(bundle, 10);
    PutU32(bundle, 1033);
    PutU32(bundle, resources[i].Storage);
    PutU64(bundle, offsets[i]);
    PutU64(bundle, resources[i].Bytes.size());
    PutU64(bundle, resources[i].Size);
    // The checksum covers the stored bytes, not the unpacked ones. Flipping its lowest bit is
    // certain to make it wrong.
    PutU64(bundle, XXH64(resources[i].Bytes.data(), resources[i].Bytes.size(), 0) ^ (resources[i].WrongChecksum ? 1 : 0));
    bundle += resources[i].Name;
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    // Pads with zeros up to the aligned offset. This relies on the offsets ascending; a smaller
    // one would cut off what is already written.
    bundle.resize(offsets[i], '\0');
    bundle += resources[i].Bytes;
  }
  std::string file = FakeProgram + bundle;
  // The trailer has 24 bytes: where the bundle starts in the file, how long it is, and the closing
  // mark. A reader finds the bundle from the end of the file.
  PutU64(file, FakeProgram.size());
  PutU64(file, bundle.size());
  return file + "TLVBEND1";
}

// Where the fields of a hand-made bundle file lie.
constexpr std::size_t BundleAt = 26;  // FakeProgram.size()
// The count follows the 8-byte mark at the start of the bundle.
constexpr std::size_t CountAt = BundleAt + 8;
// The first entry. From here the name length lies at 0, the storage at 12, the content's offset at
// 16, its stored length at 24, its size at 32, the checksum at 40 and the name at 48.
constexpr std::size_t EntryAt = BundleAt + 16;
// Ties the number to the text, so that editing one without the other does not compile. sizeof
// counts the closing zero byte, hence the 1 taken off.
static_assert(BundleAt == sizeof("\x7f" "ELF not really a program\n") - 1);

// Text that compresses well, different in every line.
std::string Compressible(std::size_t lines) {
  // The squares 0, 1, 4, 9 make the lines differ while the words around them repeat.
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i * i) + " of the resource\n";
  return text;
}

// Bytes that no compressor shrinks.
std::string Incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  // An xorshift generator. The state must not be 0, because shifts and XORs would keep it there.
  // Being fixed, it gives the same bytes in each run, and a shorter result is the beginning of a
  // longer one.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = char(state >> 56);
  }
  return bytes;
}

// The storage of each resource in the table of the bundle that `file` carries, by name.
std::map<std::string, std::uint32_t> StorageOf(const std::string& file) {
  std::map<std::string, std::uint32_t> storage;
  // The trailer's first field, 24 bytes from the end, is the start of the bundle. Nothing is
  // checked on the way, so the file must carry a well-formed bundle.
  std::size_t bundle = std::size_t(GetU64(At(file, file.size() - 24)));
  std::size_t at = bundle + 16;
  for (std::uint32_t i = 0; i < GetU32(At(file, bundle + 8)); ++i) {
    std::uint32_t nameLength = GetU32(At(file, at));
    storage[file.substr(at + EntryNameAt, nameLength)] = GetU32(At(file, at + EntryStorageAt));
    // Entries follow each other without padding: the next begins right behind this one's name.
    at += EntryNameAt + nameLength;
  }
  return storage;
}

// Reads the items in the order the bundle gives them, so comparing the result checks order, names
// and bytes at once. ReadBuffer throws if a stream holds less than its Size says.
std::vector<std::pair<std::string, std::string>> Contents(const TResourceBundle& bundle) {
  std::vector<std::pair<std::string, std::string>> contents;
  for (std::size_t i = 0; i < bundle.Count(); ++i) {
    TResource item = bundle.Item(i);
    std::string bytes(item.Stream.Size(), '\0');
    item.Stream.ReadBuffer(bytes.data(), bytes.size());
    contents.emplace_back(item.Name, bytes);
  }
  return contents;
}

// Returns the path, so that a fixture can be written in the middle of an argument list.
std::string WriteFixture(const std::string& directory, const std::string& name, const std::string& bytes) {
  std::string path = directory + "/" + name;
  WriteFile(path, bytes);
  return path;
}

TEST(BundleReader, ReadsTheDocumentedLayout) {
  std::string directory = MakeTestDirectory("bundle-layout");
  const std::string text = Compressible(200);
  const std::string wave = ToneWave(1, 16);
  // One resource of each storage, an empty one, and one of 65 bytes that just crosses an alignment
  // step. They are laid out unsorted, while the expected list is in name order, so the sorting is
  // the reader's work.
  std::vector<TStored> resources = {Raw("SONG", "RIFF...."), Raw("EMPTY", ""), Compressed("TEX_B", text),
                                    Raw("TEX_A", std::string(65, 'a')), Flac("WAVE", wave)};
  TResourceBundle bundle = TResourceBundle::Open(WriteFixture(directory, "program", BuildBundleFile(resources)));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"EMPTY", ""}, {"SONG", "RIFF...."}, {"TEX_A", std::string(65, 'a')}, {"TEX_B", text}, {"WAVE", wave}};
  EXPECT_EQ(Contents(bundle), expected);
  for (std::size_t i = 0; i < bundle.Count(); ++i) {
    EXPECT_EQ(bundle.Item(i).Type, ResourceTypeRawData);
    EXPECT_EQ(bundle.Item(i).Language, ResourceLanguage);
  }
}

struct TMalformedCase {
  const char* label;
  std::string bytes;
  const char* problem;
};

// Every case must give EBundleError; the far-off numbers would fault if the reader
// followed them.
TEST(BundleReader, RefusesMalformedBundlesWithOneClearLine) {
  std::string directory = MakeTestDirectory("bundle-malformed");
  // The bundle is 266 bytes long: the table ends at 120, FONT fills 128 to 228 and SONG 256 to
  // 266. With 26 bytes of program and 24 of trailer the file has 316.
  const std::string good = BuildBundleFile({Raw("FONT", std::string(100, 'f')), Raw("SONG", std::string(10, 's'))});
  const std::size_t trailerAt = good.size() - 24;
  const std::uint64_t bundleSize = good.size() - 24 - BundleAt;
  // Both helpers patch a fresh copy, so a case carries just the one piece of damage it names.
  auto patched32 = [&](std::size_t at, std::uint32_t v) {
    std::string bytes = good;
    PatchU32(bytes, at, v);
    return bytes;
  };
  auto patched64 = [&](std::size_t at, std::uint64_t v) {
    std::string bytes = good;
    PatchU64(bytes, at, v);
    return bytes;
  };
  // A table cut short: the bundle ends (and the trailer follows) inside the first entry
  // or inside its name.
  auto cutAt = [&](std::size_t bundleLength) {
    // The trailer is written anew to match the shortened bundle. With the old one missing or
    // wrong, the trailer check would answer before the table is looked at.
    std::string bytes = good.substr(0, BundleAt + bundleLength);
    PutU64(bytes, BundleAt);
    PutU64(bytes, bundleLength);
    return bytes + "TLVBEND1";
  };
  // 66 bytes hold the header, the fixed part of one entry and two letters of "FONT". The count is
  // lowered to 1 because two entries could not fit, and the reader would then complain about the
  // count instead of the name.
  std::string cutInName = cutAt(16 + 48 + 2);
  PatchU32(cutInName, CountAt, 1);

  // The two wrap-around cases defeat a plain sum: an offset of 2^64 - 1 plus 100 bytes gives 99,
  // and offset 128 plus a length of 2^64 - 11 gives 117. Both look as if they lay inside the 266
  // bytes, so the range check must not add first.
  const std::vector<TMalformedCase> cases = {
      {"empty file", "", "is missing"},
      {"program without a trailer", FakeProgram, "is missing"},
      {"trailer alone", std::string(16, '\0') + "TLVBEND1", "(bad trailer)"},
      {"bundle start outside the file", patched64(trailerAt, 1ull << 62), "(bad trailer)"},
      {"bundle start one byte off", patched64(trailerAt, BundleAt + 1), "(bad trailer)"},
      {"bundle larger than the file", patched64(trailerAt + 8, good.size()), "(bad trailer)"},
      {"bundle size near 2^64", patched64(trailerAt + 8, ~0ull), "(bad trailer)"},
      {"bundle header damaged", patched32(BundleAt, 0x58585858), "(bad header)"},
      {"count too large", patched32(CountAt, 0xFFFFFFFFu), "(bad count)"},
      {"table cut inside an entry", cutAt(16 + 30), "(bad count)"},
      {"table cut inside a name", cutInName, "(bad name)"},
      {"name length near 2^32", patched32(EntryAt, 0xFFFFFFF0u), "(bad name)"},
      {"content starts past the bundle", patched64(EntryAt + 16, bundleSize + 1), "(content out of range)"},
      {"content ends past the bundle", patched64(EntryAt + 24, bundleSize), "(content out of range)"},
      {"content offset wraps around", patched64(EntryAt + 16, ~0ull), "(content out of range)"},
      {"content length wraps around", patched64(EntryAt + 24, ~0ull - 10), "(content out of range)"},
      {"unknown storage", patched32(EntryAt + 12, 3), "(bad storage)"},
      {"stored as it is, with a size apart from its stored size", patched64(EntryAt + 32, 99), "(bad storage)"},
      // One would silently stand in for the other.
      {"two resources of one name", BuildBundleFile({Raw("FONT", "a"), Raw("SONG", "b"), Raw("FONT", "c")}),
       "is damaged (duplicate name FONT)"},
  };
  int index = 0;
  for (const TMalformedCase& c : cases) {
    std::string path = WriteFixture(directory, "case" + std::to_string(index++), c.bytes);
    try {
      // Opening alone has to throw: faults of the trailer and the table are found before an item
      // is asked for.
      TResourceBundle::Open(path);
      ADD_FAILURE() << c.label << ": opened";
    } catch (const EBundleError& error) {
      std::string message = error.what();
      // rfind with position 0 looks at the very start, so this tests that the message begins with
      // the text.
      EXPECT_EQ(message.rfind("[uBundle] ERROR: the asset bundle in " + path + " is ", 0), 0u) << c.label << ": " << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << c.label << ": " << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << c.label;
    }
  }
}

// Damage inside a content shows only when it is read: the bundle opens, its other
// resources read, and the damaged one is refused with one line that names it, whether
// it was read ahead on another thread or not, compressed, stored as FLAC or as it is.
TEST(BundleReader, RefusesDamagedContentByName) {
  std::string directory = MakeTestDirectory("bundle-damaged");
  const std::string content = Compressible(300);
  // BuildBundleFile takes its checksum over the bytes it is given, damage included. The stored
  // checksum therefore matches in these cases, and the damage must be caught by the unpacking
  // behind it, except where WrongChecksum is set.
  const std::string frame = Frame(content);
  std::string flippedChecksum = frame;
  // A frame ends with its checksum, so this leaves the data intact and the mere comparison fails.
  flippedChecksum.back() = char(flippedChecksum.back() ^ 0x01);
  std::string flippedData = frame;
  flippedData[frame.size() / 2] = char(flippedData[frame.size() / 2] ^ 0x10);
  // A song stored as FLAC, with chunks around its samples, and its stream's damage.
  const std::string wave = ToneWave(1, 16, 1, "", "LIST" + U32(4) + "tail");
  const std::string flac = Flac("TEX_X", wave).Bytes;
  // The head and tail lengths stay the same in the variants below, so this one position serves for
  // them too.
  const std::size_t streamAt = StreamAt(flac);
  std::string flacFlipped = flac;
  flacFlipped[flac.size() / 2] = char(flacFlipped[flac.size() / 2] ^ 0x10);
  // The samples of another song in a stream that keeps the first one's MD5, which lies
  // 26 bytes into the stream ("fLaC", a block header, 18 bytes of the stream's figures).
  std::string otherWave = wave;
  // Byte 1000 lies behind the 44-byte header, in the low half of a sample, so the two songs differ
  // by a single step in one sample.
  otherWave[1000] = char(otherWave[1000] ^ 0x01);
  // The other song decodes without a fault and its block checksums are right. With the first
  // song's MD5 put in, the comparison over all samples is the check left to notice.
  std::string otherSamples = EncodeFLAC(otherWave);
  otherSamples.replace(streamAt + 26, 16, flac, streamAt + 26, 16);
  std::string withoutMD5 = flac;
  withoutMD5.replace(streamAt + 26, 16, std::string(16, '\0'));
  std::string headTooLong = flac;
  // The first length counts the bytes of the file before the samples; here it claims more than the
  // complete file has.
  PatchU64(headTooLong, 0, wave.size() + 1);
  struct TCase {
    const char* label;
    TStored stored;
    const char* problem;  // empty: whatever zstd or FLAC says
  };
  // Cutting 5 bytes off a frame takes its 4-byte checksum and one byte of what lies before it. The
  // sizes that are off by 1 or 2 test that the table is held against the frame or the stream in
  // both directions.
  const std::vector<TCase> cases = {
      {"checksum does not match", {"TEX_X", flippedChecksum, 1, content.size()}, "(Restored data doesn't match checksum)"},
      {"a byte of the data flipped", {"TEX_X", flippedData, 1, content.size()}, ""},
      {"the table's size larger than the frame's", {"TEX_X", frame, 1, content.size() + 1}, "(wrong size)"},
      {"the table's size smaller than the frame's", {"TEX_X", frame, 1, content.size() - 1}, "(wrong size)"},
      {"a frame without a checksum", {"TEX_X", Frame(content, false), 1, content.size()}, "(a frame without a checksum)"},
      {"a frame cut short", {"TEX_X", frame.substr(0, frame.size() - 5), 1, content.size()}, ""},
      {"two frames", {"TEX_X", frame + Frame("more"), 1, content.size()}, "(not one whole frame)"},
      {"bytes behind the frame", {"TEX_X", frame + "junk", 1, content.size()}, ""},
      {"no frame at all", {"TEX_X", content, 1, content.size()}, "(not a zstd frame)"},
      {"nothing stored", {"TEX_X", "", 1, content.size()}, "(not a zstd frame)"},
      {"stored bytes that are not those checked", {"TEX_X", frame, 1, content.size(), true}, "(wrong checksum)"},
      {"stored as it is, bytes that are not those checked", {"TEX_X", content, 0, content.size(), true},
       "(wrong checksum)"},
      // Frame and table agree on it, and the frame is long enough for it: no memory is
      // taken for it all the same.
      {"a size no resource can have", {"TEX_X", RunLengthFrame(50000000000ull), 1, 50000000000ull},
       "(a size no resource can have)"},
      {"FLAC: stored bytes that are not those checked", {"TEX_X", flac, 2, wave.size(), true}, "(wrong checksum)"},
      {"FLAC: the stream cut short", {"TEX_X", flac.substr(0, flac.size() - 100), 2, wave.size()}, ""},
      {"FLAC: the stream cut in its first block", {"TEX_X", flac.substr(0, streamAt + 20), 2, wave.size()}, ""},
      {"FLAC: a byte of the stream flipped", {"TEX_X", flacFlipped, 2, wave.size()}, ""},
      {"FLAC: samples unlike the stream's MD5", {"TEX_X", otherSamples, 2, wave.size()}, "(wrong MD5)"},
      {"FLAC: a stream without an MD5", {"TEX_X", withoutMD5, 2, wave.size()}, "(a stream without an MD5)"},
      {"FLAC: the table's size larger than the file's", {"TEX_X", flac, 2, wave.size() + 2}, "(wrong size)"},
      {"FLAC: the table's size smaller than the file's", {"TEX_X", flac, 2, wave.size() - 2}, "(wrong size)"},
      {"FLAC: a head longer than the file", {"TEX_X", headTooLong, 2, wave.size()}, "(wrong size)"},
      {"FLAC: no stream behind the head", {"TEX_X", flac.substr(0, streamAt), 2, wave.size()}, "(not a FLAC stream)"},
      {"FLAC: nothing stored", {"TEX_X", "", 2, wave.size()}, "(not a FLAC stream)"},
      {"FLAC: a zstd frame", {"TEX_X", Frame(wave), 2, wave.size()}, ""},
      // More than any stream of its length can hold: no memory is taken for it.
      {"FLAC: a size far beyond the stream's", {"TEX_X", flac, 2, 3000000000ull}, "(wrong size)"},
  };
  int index = 0;
  for (const TCase& c : cases) {
    // The names sort as FONT, TEX_X, TEX_Y, so the damaged resource is Item(1) with a good one on
    // either side.
    std::string path = WriteFixture(directory, "case" + std::to_string(index++),
                                    BuildBundleFile({Compressed("FONT", content), c.stored, Raw("TEX_Y", "yy")}));
    TResourceBundle bundle = TResourceBundle::Open(path);
    ASSERT_EQ(bundle.Count(), 3u) << c.label;
    // The second pass opens the file again, so that nothing the first pass has unpacked or refused
    // is left over.
    for (bool readAhead : {false, true}) {
      if (readAhead) {
        bundle = TResourceBundle::Open(path);
        // A call outside the try block: the failure met on the other thread must not surface here
        // but wait until the item is asked for.
        bundle.ReadAhead();
      }
      try {
        bundle.Item(1);
        ADD_FAILURE() << c.label << ": read";
      } catch (const EBundleError& error) {
        std::string message = error.what();
        EXPECT_EQ(message.rfind("[uBundle] ERROR: the resource TEX_X in " + path + " is damaged (", 0), 0u)
            << c.label << ": " << message;
        // An empty `problem` is found at position 0 in whatever text there is, so those cases rest
        // on the other checks of the message.
        EXPECT_NE(message.find(c.problem), std::string::npos) << c.label << ": " << message;
        EXPECT_EQ(message.back(), ')') << c.label;
        EXPECT_EQ(message.find('\n'), std::string::npos) << c.label;
      }
      // Reading the neighbours after the refusal shows that one bad resource does not spoil the
      // bundle.
      TResource font = bundle.Item(0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(font.Stream.Content().data()), font.Stream.Size()), content)
          << c.label;
      EXPECT_EQ(bundle.Item(2).Stream.Size(), 2u) << c.label;
    }
  }
}

// The program itself with a damaged picture: one line that names it, exit code 217,
// and nothing beside the program, wherever the damage lies among the resources.
TEST(BundleReader, AProgramWithADamagedResourceEndsWithOneLineAndCode217) {
  // The damage is made in a finished program file and its checksum is left as it was, unlike in
  // the test above. What is tested here is how the whole program ends.
  REQUIRE_SERVER("DISPLAY");
  std::map<std::string, std::string> real;
  for (const auto& [name, path] : RealResources()) real[name] = path;
  // The song is stored as FLAC.
  for (const auto& [damagedName, storage] : {std::pair<std::string, std::uint32_t>{"FONT", 1}, {"TEX_SUN", 1},
                                             {"SONG", 2}}) {
    std::string directory = MakeTestDirectory("bundle-damaged-program");
    std::string program = directory + "/tolvane";
    WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, program,
                        {{"FONT", real["FONT"]}, {"SONG", real["SONG"]}, {"TEX_SUN", real["TEX_SUN"]}}, 3);
    // A byte in the middle of the resource's stored bytes.
    std::string file = ReadFile(program);
    const TBundleEntry entry = FindBundleEntry(file, damagedName);
    // An Entry of 0 stands for a name that was not found; going on would damage some other place
    // in the file.
    ASSERT_NE(entry.Entry, 0u) << damagedName;
    // Makes sure that the case damages the kind of storage it is meant for, should the writer's
    // choice ever change.
    ASSERT_EQ(GetU32(At(file, entry.Entry + EntryStorageAt)), storage) << damagedName;
    std::size_t middle = entry.Stored + entry.StoredSize / 2;
    // XOR with a value other than 0 is certain to change the byte.
    file[middle] = char(file[middle] ^ 0x55);
    WriteFile(program, file);
    // The file has to be executable to be started in the next step, whatever mode the rewriting
    // left.
    chmod(program.c_str(), 0755);

    TProgramResult result = RunProgram(program, {"--device", "null"});
    EXPECT_EQ(result.ExitCode, 217) << result.Output;
    std::string output = result.Output;
    // The search starts before the final newline, so it finds the end of the line before the last.
    // If there is none, npos + 1 is 0, the start of the output.
    std::size_t lastLine = output.rfind('\n', output.size() - 2) + 1;
    // The program names itself by the path the system gives it, without "..".
    char* absolute = realpath(program.c_str(), nullptr);
    ASSERT_NE(absolute, nullptr);
    std::string named = absolute;
    // With a null second argument realpath allocates the result with malloc, so it is released
    // with free.
    std::free(absolute);
    // Finding the message at exactly `lastLine` shows both that it is there and that it ends the
    // output.
    EXPECT_EQ(output.find("An unhandled error ended the program: [uBundle] ERROR: the resource " + damagedName + " in " +
                          named + " is damaged ("),
              lastLine)
        << output;
    // The first and the last occurrence are the same one, so the text appears once.
    EXPECT_EQ(output.find("[uBundle]"), output.rfind("[uBundle]")) << "one line";
    EXPECT_EQ(FilesIn(directory), std::vector<std::string>{program}) << "nothing left behind";
  }
}

TEST(BundleReader, RefusesFilesItCannotOpenOrMap) {
  std::string directory = MakeTestDirectory("bundle-unreadable");
  // A directory can be opened for reading but not mapped, which leads to the second message. The
  // comparison covers the beginning, so the system's reason may follow.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {directory + "/absent", "cannot open the asset bundle in " + directory + "/absent: No such file or directory"},
      {directory, "cannot map the asset bundle in " + directory},
  };
  for (const auto& [path, message] : cases) {
    try {
      TResourceBundle::Open(path);
      ADD_FAILURE() << path << ": opened";
    } catch (const EBundleError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("[uBundle] ERROR: " + message, 0), 0u) << error.what();
    }
  }
}

TEST(BundleReaderDeathTest, AProgramWithoutABundleEndsWithOneLineAndCode217) {
  // The test binary has no bundle at its end, so opening its own fails. The pattern leaves the
  // path open, as it depends on where the binary was built.
  EXPECT_EXIT(STDOUT_TO_STDERR({
                try {
                  TResourceBundle::OpenOwn();
                } catch (const std::exception& error) {
                  HaltUnhandled(error);
                }
              }),
              testing::ExitedWithCode(217),
              "^An unhandled error ended the program: \\[uBundle\\] ERROR: the asset bundle in "
              "/[^\n]* is missing\n$");
}

TEST(BundleWriter, EnumeratesInByteOrderWhateverTheWritingOrder) {
  std::string directory = MakeTestDirectory("bundle-order");
  // Names that differ in case, one that is the beginning of others, and one with bytes above 0x7F.
  // The last must sort behind the letters, which comparing bytes as signed numbers would get
  // wrong.
  const std::vector<std::string> written = {"tex_sun", "TEX_SUN", "TEX_", "SONG", "TEX_Sun",
                                            "FONT",    "TEX_A",   "\xC3\xA9", "TEX_BOAT", "EMPTY"};
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, std::string> contents;
  int index = 0;
  for (const std::string& name : written) {
    // The dots grow by 7 with each name, so mixed-up contents differ in length as well; SONG, the
    // fourth, gets 21.
    std::string content = name == "EMPTY" ? "" : "content of " + name + std::string(std::size_t(index) * 7, '.');
    contents[name] = content;
    files.emplace_back(name, WriteFixture(directory, "file" + std::to_string(index++), content));
  }
  std::string program = MakeProgramWithResources(directory, files);
  TResourceBundle bundle = TResourceBundle::Open(program);

  // Capitals come before small letters: TEX_SUN precedes TEX_Sun because U is 0x55 and u is 0x75.
  const std::vector<std::string> order = {"EMPTY",   "FONT",    "SONG",    "TEX_",    "TEX_A",
                                          "TEX_BOAT", "TEX_SUN", "TEX_Sun", "tex_sun", "\xC3\xA9"};
  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::string& name : order) expected.emplace_back(name, contents[name]);
  EXPECT_EQ(Contents(bundle), expected);
}

TEST(BundleWriter, ReplacesTheBundleAProgramAlreadyCarries) {
  std::string directory = MakeTestDirectory("bundle-replace");
  std::string small = WriteFixture(directory, "small", "tiny");
  std::string output = directory + "/replaced";
  // The input already ends with a bundle, which has to be cut off and not kept under the new one.
  WriteBundledProgram(TOLVANE_PROGRAM, output, {{"TEX_SUN", small}});

  TResourceBundle bundle = TResourceBundle::Open(output);
  EXPECT_EQ(Contents(bundle), (std::vector<std::pair<std::string, std::string>>{{"TEX_SUN", "tiny"}}));
  // The program's own bytes end where its trailer says the old bundle began.
  std::string original = ReadFile(TOLVANE_PROGRAM);
  ASSERT_GT(original.size(), 24u);
  std::uint64_t programSize = GetU64(At(original, original.size() - 24));
  ASSERT_LT(programSize, original.size());
  std::string replaced = ReadFile(output);
  ASSERT_GT(replaced.size(), programSize);
  // Laid out as in BuildBundleFile, the new bundle would take 132 bytes and its trailer 24, so
  // 4096 is ample, while the old pictures would exceed it by far.
  EXPECT_LT(replaced.size(), programSize + 4096) << "the old bundle is gone";
  // Compared inside EXPECT_TRUE so that a difference does not print the program's bytes.
  EXPECT_TRUE(replaced.compare(0, programSize, original, 0, programSize) == 0) << "the program's own bytes are kept";
  struct stat st {};
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // Again, in place.
  WriteBundledProgram(output, output, {{"FONT", small}, {"SONG", small}});
  // Here the program read and the program written were the same file, so the writer must not
  // destroy its input before it has taken what it needs.
  EXPECT_EQ(Contents(TResourceBundle::Open(output)),
            (std::vector<std::pair<std::string, std::string>>{{"FONT", "tiny"}, {"SONG", "tiny"}}));
  EXPECT_TRUE(ReadFile(output).compare(0, programSize, original, 0, programSize) == 0);
  EXPECT_EQ(FilesIn(directory), (std::vector<std::string>{output, small})) << "no temporary file left";
}

// What compression shrinks by an eighth or more is stored as a frame, the rest as it is;
// both read back byte for byte. At the raw level everything is stored as it is. The
// bundle of another file is taken over byte for byte.
TEST(BundleWriter, CompressesWhatShrinksAndReadsEveryResourceBack) {
  std::string directory = MakeTestDirectory("bundle-compress");
  // A map runs in name order, which is the order the bundle returns, so `expected` needs no
  // sorting.
  const std::map<std::string, std::string> contents = {{"FONT", Compressible(3000)},
                                                       {"SONG", Incompressible(100000)},
                                                       {"TEX_EMPTY", ""},
                                                       {"TEX_TINY", "0123456789"},
                                                       {"TEX_LARGE", Compressible(200000)}};
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [name, content] : contents) files.emplace_back(name, WriteFixture(directory, name, content));
  const std::vector<std::pair<std::string, std::string>> expected(contents.begin(), contents.end());
  struct TCase {
    int level;
    std::map<std::string, std::uint32_t> storage;
  };
  // The table follows the rule at level 3: repeated text shrinks, noise does not, and for ten
  // bytes the frame's own header and checksum cost more than they save. An empty resource has
  // nothing to shrink.
  const std::vector<TCase> cases = {
      {3, {{"FONT", 1}, {"SONG", 0}, {"TEX_EMPTY", 0}, {"TEX_TINY", 0}, {"TEX_LARGE", 1}}},
      {BundleLevelRaw, {{"FONT", 0}, {"SONG", 0}, {"TEX_EMPTY", 0}, {"TEX_TINY", 0}, {"TEX_LARGE", 0}}},
  };
  for (const TCase& c : cases) {
    std::string output = directory + "/level" + std::to_string(c.level);
    WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, output, files, c.level);
    EXPECT_EQ(StorageOf(ReadFile(output)), c.storage) << "level " << c.level;
    EXPECT_EQ(Contents(TResourceBundle::Open(output)), expected) << "level " << c.level;
  }

  std::string copy = directory + "/copy";
  WriteProgramWithBundleOf(TOLVANE_PROGRAM, directory + "/level3", copy);
  std::string source = ReadFile(directory + "/level3"), copied = ReadFile(copy);
  // The second field of the trailer, 16 bytes from the end, is the bundle's length.
  std::size_t bundleSize = std::size_t(GetU64(At(source, source.size() - 16)));
  // Both bundles end 24 bytes before the end of their file, so they are located from there. The
  // trailers are left out of the comparison because the start they record depends on the program
  // in front.
  EXPECT_TRUE(copied.compare(copied.size() - 24 - bundleSize, bundleSize, source, source.size() - 24 - bundleSize,
                             bundleSize) == 0)
      << "the bundle taken over as it lies";
  EXPECT_EQ(Contents(TResourceBundle::Open(copy)), expected);
  // zstd's highest level is 22.
  EXPECT_THROW(WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, directory + "/level23", files, 23), EBundleError)
      << "no such level";
}

// A WAV file of 16-bit PCM samples, mono or stereo, is stored as FLAC, whatever its
// name, and reads back byte for byte with every chunk around its samples; any other
// WAV file is stored by zstd or as it is. At the raw level everything is stored as it is.
TEST(BundleWriter, StoresSixteenBitWavFilesAsFLACByteForByte) {
  std::string directory = MakeTestDirectory("bundle-flac");
  // A chunk of an odd length, with its pad byte, before the samples, and one behind them.
  const std::string oddChunk = "LIST" + U32(5) + "INFOx" + std::string(1, '\0');
  // The length of the samples, at byte 40, drops from 176400 to 176398. A stereo frame has 4
  // bytes, so the last one is now incomplete.
  std::string halfFrame = ToneWave(2, 16);
  PatchU32(halfFrame, 40, GetU32(At(halfFrame, 40)) - 2);
  // The header still promises 88200 bytes of samples, of which fewer than 30000 are there.
  const std::string cut = ToneWave(1, 16).substr(0, 30000);
  struct TCase {
    std::string name;
    std::string content;
    bool flac;
  };
  // Names and contents are mixed on purpose: what decides on FLAC is the format found in the
  // bytes.
  const std::vector<TCase> cases = {
      {"SONG", ToneWave(1, 16), true},
      {"TEX_STEREO", ToneWave(2, 16), true},
      {"CHUNKS", ToneWave(1, 16, 1, oddChunk, "id3 " + U32(3) + "abc" + std::string(1, '\0')), true},
      {"EIGHT_BITS", ToneWave(1, 8), false},
      {"FLOATS", ToneWave(1, 32, 3), false},
      {"STEREO_24_BITS", ToneWave(2, 24), false},
      {"HALF_A_FRAME", halfFrame, false},
      {"CUT_SHORT", cut, false},
      {"NOT_A_WAVE", Incompressible(50000), false},
  };
  std::vector<std::pair<std::string, std::string>> files, expected;
  for (const TCase& c : cases) {
    files.emplace_back(c.name, WriteFixture(directory, c.name, c.content));
    expected.emplace_back(c.name, c.content);
  }
  // The reader returns the resources by name, while `files` keeps the order in which they are
  // given to the writer.
  std::sort(expected.begin(), expected.end());
  for (int level : {3, BundleLevelRaw}) {
    std::string output = directory + "/level" + std::to_string(level);
    WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, output, files, level);
    std::map<std::string, std::uint32_t> storage = StorageOf(ReadFile(output));
    // Compares two truths: stored as FLAC, and expected to be. Whether the others end up as zstd
    // frames or as they are is left open.
    for (const TCase& c : cases)
      EXPECT_EQ(storage[c.name] == StorageFLAC, c.flac && level != BundleLevelRaw) << c.name << " at level " << level;
    TResourceBundle bundle = TResourceBundle::Open(output);
    EXPECT_EQ(Contents(bundle), expected) << "level " << level;
    // Opened again so that the read-ahead starts with nothing unpacked by the comparison above.
    bundle = TResourceBundle::Open(output);
    bundle.ReadAhead();
    EXPECT_EQ(Contents(bundle), expected) << "level " << level << ", read ahead";
  }
}

// Two writers of the same program at once (two builds of one tree) each write a file of
// their own and rename it into place: both succeed, and the program is whole.
TEST(BundleWriter, WritersAtOnceDoNotWriteIntoEachOthersFile) {
  std::string directory = MakeTestDirectory("bundle-at-once");
  // 8 MiB that do not shrink, stored twice, keep both writers busy long enough to make an overlap
  // likely.
  std::string content = Incompressible(8 << 20);
  std::string file = WriteFixture(directory, "content", content);
  std::string output = directory + "/tolvane";
  // From the second round on the output already exists, so replacing a finished program is tested
  // as well as creating one.
  for (int round = 0; round < 3; ++round) {
    // An exception leaving a thread's function would end the process, so it is kept as text. The
    // threads use separate slots that are read after both joins, so no lock is needed.
    std::string errors[2];
    auto write = [&](int which) {
      try {
        // Both write the same contents, so the result is the same whichever rename comes last.
        WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, output, {{"TEX_A", file}, {"TEX_B", file}});
      } catch (const EBundleError& error) {
        errors[which] = error.what();
      }
    };
    std::thread first(write, 0), second(write, 1);
    first.join();
    second.join();
    EXPECT_EQ(errors[0], "") << "round " << round;
    EXPECT_EQ(errors[1], "") << "round " << round;
    EXPECT_EQ(Contents(TResourceBundle::Open(output)),
              (std::vector<std::pair<std::string, std::string>>{{"TEX_A", content}, {"TEX_B", content}}))
        << "round " << round;
    EXPECT_EQ(FilesIn(directory), (std::vector<std::string>{file, output})) << "round " << round;
  }
}

TEST(BundleWriter, RefusesWhatItCannotWriteSoundly) {
  std::string directory = MakeTestDirectory("bundle-writer-errors");
  std::string small = WriteFixture(directory, "small", "tiny");
  std::string broken = BuildBundleFile({Raw("FONT", "x")});
  // The start of the bundle, 24 bytes from the end, now says 3 instead of 26.
  PatchU64(broken, broken.size() - 24, 3);  // a trailer that points into the program
  std::string brokenProgram = WriteFixture(directory, "broken", broken);
  struct TCase {
    const char* label;
    std::string program;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
  };
  // The messages are compared whole and carry no "[uBundle] ERROR: " in front. A name that is too
  // long is shown by its beginning, so the message stays short.
  const std::vector<TCase> cases = {
      {"a malformed old bundle", brokenProgram, {{"FONT", small}},
       brokenProgram + " carries an asset bundle that is malformed (bad trailer)"},
      {"a name given twice", TOLVANE_UNBUNDLED_PROGRAM, {{"FONT", small}, {"SONG", small}, {"FONT", small}},
       "duplicate name FONT"},
      {"a name the reader would refuse", TOLVANE_UNBUNDLED_PROGRAM, {{std::string(4097, 'N'), small}},
       "the resource name NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN... is longer than 4096 bytes"},
      {"a missing resource file", TOLVANE_UNBUNDLED_PROGRAM, {{"FONT", directory + "/absent"}},
       "cannot open " + directory + "/absent: No such file or directory"},
      {"an unwritable output", TOLVANE_UNBUNDLED_PROGRAM, {{"FONT", small}},
       "cannot create a temporary file beside " + directory + "/absent/out: No such file or directory"},
  };
  for (const TCase& c : cases) {
    // The case is recognised by its label, so the label here and in the table must be changed
    // together.
    std::string output = std::string(c.label) == "an unwritable output" ? directory + "/absent/out" : directory + "/out";
    try {
      WriteBundledProgram(c.program, output, c.files);
      ADD_FAILURE() << c.label << ": written";
    } catch (const EBundleError& error) {
      EXPECT_EQ(error.what(), c.message) << c.label;
    }
    // The list holds just the two fixtures, so neither an output nor a temporary file remains
    // after the refusal.
    EXPECT_EQ(FilesIn(directory), (std::vector<std::string>{brokenProgram, small})) << c.label << ": nothing left";
  }

  // Another file's bundle is taken over only when the reader would take it.
  std::string twice = WriteFixture(directory, "twice", BuildBundleFile({Raw("FONT", "a"), Raw("FONT", "b")}));
  try {
    WriteProgramWithBundleOf(TOLVANE_UNBUNDLED_PROGRAM, twice, directory + "/out");
    ADD_FAILURE() << "a bundle with a name twice taken over";
  } catch (const EBundleError& error) {
    EXPECT_EQ(error.what(), "the asset bundle in " + twice + " is damaged (duplicate name FONT)");
  }
  EXPECT_EQ(FilesIn(directory), (std::vector<std::string>{brokenProgram, small, twice})) << "nothing left";
}

// Writes a program with the resource `content` while files may not grow beyond 512 KiB
// and ends: 3 with the writer's error on standard error, 0 when it was written.
[[noreturn]] void WriteUnderAFileSizeLimit(const std::string& output, const std::string& content) {
  // Soft and hard limit are both 512 KiB. The limit holds for the whole process, which is why this
  // function runs in a child that ends with it.
  rlimit limit{512 << 10, 512 << 10};
  setrlimit(RLIMIT_FSIZE, &limit);
  // By default the signal sent at the limit ends the process. Ignored, it lets the write fail with
  // "File too large", and the writer can clean up and report.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, output, {{"FONT", content}});
  } catch (const EBundleError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    // _Exit leaves without running destructors or exit handlers, which in a forked child would
    // belong to the parent test.
    std::_Exit(3);
  }
  // Ending with 0 makes the test fail, since it waits for a 3.
  std::_Exit(0);
}

// A write that fails half-way (here the file size limit, as on a full disk) leaves
// neither the program nor the temporary file.
TEST(BundleWriter, LeavesNoPartialFileWhenAWriteFails) {
  std::string directory = MakeTestDirectory("bundle-full");
  // 1 MiB of noise cannot be compressed to fit under the 512 KiB limit. It is written here by the
  // parent, which has no such limit.
  std::string content = WriteFixture(directory, "content", Incompressible(1 << 20));
  std::string output = directory + "/out";
  // The pattern fixes the temporary name as well: the output's path, six letters or digits, and
  // ".partial".
  EXPECT_EXIT(WriteUnderAFileSizeLimit(output, content), testing::ExitedWithCode(3),
              "^cannot write " + EscapeRegex(output) + "\\.[A-Za-z0-9]{6}\\.partial: File too large\n$");
  EXPECT_EQ(FilesIn(directory), std::vector<std::string>{content});
}

struct TTableRow {
  std::string name;
  std::uint64_t bytes;
  // 0 marks a resource that is not a picture and skips the header checks.
  std::uint32_t width, height;
};

TEST(RealBundle, CarriesTheTwentySevenResources) {
  const std::string font = "/usr/share/fonts/truetype/quicksand/Quicksand-Regular.ttf";
  // The sizes follow from the figures: a picture of 1920x1080 is 8294400 pixel bytes and 70 of
  // header, and the song is 44 + 81 x 44100 x 2 = 7144244. The font's size is taken from the
  // installed file.
  std::vector<TTableRow> table = {
      {"FONT", ReadFile(font).size(), 0, 0},
      {"SONG", 7144244, 0, 0},
      {"TEX_BACKGROUND", 8294470, 1920, 1080},
      {"TEX_BOAT", 26019690, 5855, 1111},
      {"TEX_SUN", 1048646, 512, 512},
      {"TEX_WATER", 8294470, 1920, 1080},
      {"TEX_PLANKS", 360070, 300, 300},
      {"TEX_STICK", 1094, 16, 16},
      {"TEX_PORKCHOP", 1094, 16, 16},
      {"TEX_OLD_BACKGROUND", 8294470, 1920, 1080},
      {"TEX_OLD_WATER", 8294470, 1920, 1080},
      {"TEX_SZENE", 8294470, 1920, 1080},
      {"TEX_BOOT", 8294470, 1920, 1080},
      {"TEX_BLUESCREEN", 8294470, 1920, 1080},
      {"TEX_OLD_BOAT", 2963058, 3649, 203},
      {"TEX_OLD_SUN", 4000070, 1000, 1000},
      {"TEX_GREETZ", 47308870, 1920, 6160},
  };
  // 138 bytes of header and 8 x 8 x 4 = 256 of pixels make 394. With the 17 rows above and the two
  // below, this comes to 27.
  for (int i = 0; i < 8; ++i) table.push_back({"TEX_SPARK" + std::to_string(i), 394, 8, 8});
  // The two textures whose names are free: one of each size.
  std::vector<TTableRow> further = {{"", 8294470, 1920, 1080}, {"", 47308870, 1920, 6160}};

  std::map<std::string, std::string> files;
  for (const auto& [name, path] : RealResources()) files[name] = path;
  EXPECT_EQ(ReadFile(font), ReadFile(files["FONT"])) << "FONT is Debian's Quicksand";

  TResourceBundle bundle = TResourceBundle::Open(TOLVANE_PROGRAM);
  ASSERT_EQ(bundle.Count(), 27u);
  std::string previous;
  for (std::size_t i = 0; i < bundle.Count(); ++i) {
    TResource item = bundle.Item(i);
    // Strictly ascending order also rules out a name that appears twice.
    EXPECT_LT(previous, item.Name) << "ascending byte order";
    previous = item.Name;

    const TTableRow* row = nullptr;
    for (const TTableRow& r : table)
      if (r.name == item.Name) row = &r;
    // A row without a name is claimed by the first texture of its size that the table does not
    // list. Writing the name into the row keeps a second one from claiming it.
    for (TTableRow& r : further)
      if (row == nullptr && r.name.empty() && item.Name.rfind("TEX_", 0) == 0 && r.bytes == item.Stream.Size()) {
        r.name = item.Name;
        row = &r;
      }
    ASSERT_NE(row, nullptr) << "unexpected resource " << item.Name;
    EXPECT_EQ(item.Stream.Size(), row->bytes) << item.Name;
    EXPECT_EQ(item.Type, ResourceTypeRawData);
    EXPECT_EQ(item.Language, ResourceLanguage);

    std::string content(item.Stream.Size(), '\0');
    item.Stream.ReadBuffer(content.data(), content.size());
    ASSERT_TRUE(files.count(item.Name)) << item.Name;
    EXPECT_TRUE(content == ReadFile(files[item.Name])) << item.Name << " differs from its file";
    if (row->width != 0) {
      EXPECT_EQ(content.substr(0, 2), "BM") << item.Name;
      // The eight sparks have the 124-byte header, so their pixels begin at 138; the other
      // pictures have the 56-byte one.
      EXPECT_EQ(GetU32(At(content, 10)), row->width == 8 ? 138u : 70u) << item.Name;
      EXPECT_EQ(GetU32(At(content, 18)), row->width) << item.Name;
      EXPECT_EQ(GetU32(At(content, 22)), row->height) << item.Name;
      // Bits per pixel is a 16-bit field at 28, and the mask drops the start of the next field.
      EXPECT_EQ(GetU32(At(content, 28)) & 0xFFFF, 32u) << item.Name;
    }
  }
  // A row that still has no name was not claimed, so its texture is not in the bundle.
  for (const TTableRow& r : further) EXPECT_FALSE(r.name.empty()) << "no further texture of " << r.bytes << " bytes";
}

// The address range and permissions of the mapping that holds `address`, and its file.
std::string MappingOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    // A line begins with "from-to" in hexadecimal, followed by the permissions and, for a mapped
    // file, its path at the end. The second number is read from behind the dash, and stoull stops
    // at the blank after it.
    std::uintptr_t from = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    std::uintptr_t to = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    // The upper address is the first one behind the mapping, so it does not belong to it.
    if (at >= from && at < to) return line;
  }
  return "";
}

TEST(ResourceStream, ReadsSeeksAndFailsAsTheContractSays) {
  auto owner = std::make_shared<const std::string>("0123456789");
  TResourceStream stream(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
  char buffer[16] = {};
  EXPECT_EQ(stream.Size(), 10u);
  EXPECT_EQ(stream.Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // After four of ten bytes, six are left: Read gives what there is, whereas ReadBuffer below
  // throws when it cannot fill the buffer.
  EXPECT_EQ(stream.Read(buffer, 10), 6u) << "a short count at the end";
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(stream.Read(buffer, 1), 0u);

  stream.Seek(1000);
  EXPECT_EQ(stream.Read(buffer, 1), 0u) << "past the end nothing is read";
  stream.Seek(8);
  EXPECT_THROW(stream.ReadBuffer(buffer, 3), EStreamError);
  // The position is set again after the failed read, so the test assumes nothing about where a
  // failure leaves it.
  stream.Seek(8);
  stream.ReadBuffer(buffer, 2);
  EXPECT_EQ(std::string(buffer, 2), "89");
  stream.Seek(2);
  try {
    stream.ReadBuffer(buffer, 9);
    ADD_FAILURE() << "a short exact read succeeded";
  } catch (const EStreamError& error) {
    EXPECT_STREQ(error.what(), "Stream read error");
  }

  stream.Seek(3);
  // Positions 3 to 6 are viewed and the stream moves on to 7. From there three bytes are left, so
  // the next request for four must throw.
  TUInt8DynArray view = stream.ReadArray(4);
  EXPECT_EQ(view.data(), reinterpret_cast<const std::uint8_t*>(owner->data()) + 3) << "no copy";
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(stream.Position(), 7u);
  // The three shares are the test's own pointer, the stream and the view.
  EXPECT_EQ(owner.use_count(), 3) << "the view keeps the bytes alive";
  EXPECT_THROW(stream.ReadArray(4), EStreamError);
  stream.Seek(11);
  EXPECT_THROW(stream.ReadArray(1), EStreamError);
  // The position is 2^64 - 2. Adding 4 to it would wrap to 2, which looks as if it lay inside the
  // ten bytes, so the check must not rest on that sum.
  stream.Seek(~0ull - 1);
  EXPECT_THROW(stream.ReadArray(4), EStreamError) << "no wrap-around";
}

// A resource stored as it is is a view of the program file's read-only mapping; a
// compressed one lies in the process's own memory. Either outlives the bundle.
TEST(ResourceStream, ViewsTheBytesWhereTheyLie) {
  // One resource of each storage: as it is, by zstd and by FLAC.
  std::string directory = MakeTestDirectory("stream-views");
  const std::string program = directory + "/program";
  WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, program,
                      {{"NOISE", WriteFixture(directory, "noise", Incompressible(100000))},
                       {"TEX_TEXT", WriteFixture(directory, "text", Compressible(3000))},
                       {"SONG", WriteFixture(directory, "song", ToneWave(1, 16))}},
                      3);
  // The mapping names the file by its absolute path.
  char* absolute = realpath(program.c_str(), nullptr);
  ASSERT_NE(absolute, nullptr);
  const std::string named = absolute;
  std::free(absolute);
  // Checked first, because the cases below are worthless if the writer picked another storage than
  // the one meant.
  ASSERT_EQ(StorageOf(ReadFile(program)),
            (std::map<std::string, std::uint32_t>{{"NOISE", StorageRaw}, {"TEX_TEXT", StorageZstd}, {"SONG", StorageFLAC}}));
  struct TCase {
    std::string name;
    bool inTheFile;
  };
  for (const TCase& c : {TCase{"NOISE", true}, TCase{"TEX_TEXT", false}, TCase{"SONG", false}}) {
    TResourceBundle bundle = TResourceBundle::Open(program);
    std::size_t index = 0;
    while (index < bundle.Count() && bundle.Item(index).Name != c.name) ++index;
    ASSERT_LT(index, bundle.Count()) << c.name;
    TResource item = bundle.Item(index);
    std::string expected(64, '\0');
    item.Stream.Seek(10);
    item.Stream.ReadBuffer(expected.data(), expected.size());
    item.Stream.Seek(10);
    TUInt8DynArray view = item.Stream.ReadArray(64);
    // Asking for the same item twice must lead to the same bytes in memory, and not unpack them a
    // second time.
    EXPECT_EQ(view.data(), bundle.Item(index).Stream.Content().data() + 10) << c.name << ": one copy of the bytes";
    // Dropping the bundle and the item leaves the view as the remaining owner. What follows then
    // shows that the view alone keeps the mapping or the memory alive.
    bundle = TResourceBundle();
    item = TResource();

    std::string mapping = MappingOf(view.data());
    // "r--p" is a private mapping that can be read but not written. Unpacked bytes lie in ordinary
    // writable memory, so for them this and the path are expected to be absent.
    EXPECT_EQ(mapping.find(" r--p ") != std::string::npos, c.inTheFile) << mapping;
    EXPECT_EQ(mapping.find(named) != std::string::npos, c.inTheFile) << mapping;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), expected)
        << c.name << ": still readable after the bundle is gone";
  }
}

TEST(ResourceStream, CopyToWritesTheWholeContent) {
  std::string directory = MakeTestDirectory("stream-copy");
  std::string content(3 << 20, '\0');
  // The pattern repeats after 256 bytes, and the second term shifts it by one every 4096.
  // Neighbouring blocks of that size therefore differ, and one that is skipped or written twice
  // shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + (i >> 12));
  auto owner = std::make_shared<const std::string>(content);
  TResourceStream stream(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
  char buffer[100];
  // Moves the position to 100, so that a copy starting from the position would lack the first
  // hundred bytes.
  stream.ReadBuffer(buffer, sizeof(buffer));

  std::string path = directory + "/copy";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  stream.CopyTo(fd);
  close(fd);
  EXPECT_TRUE(ReadFile(path) == content) << "from the first byte, whatever the position";

  // The system refuses to write through a descriptor opened for reading, which stands in for a
  // write error of another kind such as a full disk.
  int readOnly = open(path.c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  try {
    stream.CopyTo(readOnly);
    ADD_FAILURE() << "wrote to a read-only descriptor";
  } catch (const EStreamError& error) {
    EXPECT_STREQ(error.what(), "Stream write error");
  }
  close(readOnly);
}

}  // namespace
