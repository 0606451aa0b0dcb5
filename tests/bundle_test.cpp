// The asset bundle: reading it (also when it is malformed), writing and replacing it,
// the real program's resources, and the resource stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "engine/uBundle.hpp"

namespace {

void PatchU64(std::string& bytes, std::size_t at, std::uint64_t v) {
  std::string field;
  PutU64(field, v);
  bytes.replace(at, 8, field);
}

const std::string FakeProgram = "\x7f" "ELF not really a program\n";

// A program file with a bundle laid out by hand as the reader documents it, so that the
// reader is checked against the layout and not against the writer.
std::string BuildBundleFile(const std::vector<std::pair<std::string, std::string>>& resources) {
  std::string bundle = "TLVBNDL1";
  PutU32(bundle, std::uint32_t(resources.size()));
  PutU32(bundle, 0);
  std::uint64_t at = 16;
  for (const auto& [name, content] : resources) at += 32 + name.size();
  std::vector<std::uint64_t> offsets;
  for (const auto& [name, content] : resources) {
    at = (at + 63) / 64 * 64;
    offsets.push_back(at);
    at += content.size();
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    PutU32(bundle, std::uint32_t(resources[i].first.size()));
    PutU32(bundle, 10);
    PutU32(bundle, 1033);
    PutU32(bundle, 0);
    PutU64(bundle, offsets[i]);
    PutU64(bundle, resources[i].second.size());
    bundle += resources[i].first;
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    bundle.resize(offsets[i], '\0');
    bundle += resources[i].second;
  }
  std::string file = FakeProgram + bundle;
  PutU64(file, FakeProgram.size());
  PutU64(file, bundle.size());
  return file + "TLVBEND1";
}

// Where the fields of a hand-made bundle file lie.
constexpr std::size_t BundleAt = 26;  // FakeProgram.size()
constexpr std::size_t CountAt = BundleAt + 8;
constexpr std::size_t EntryAt = BundleAt + 16;
static_assert(BundleAt == sizeof("\x7f" "ELF not really a program\n") - 1);

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
}

std::uint64_t U64At(const std::string& bytes, std::size_t at) {
  return std::uint64_t(U32At(bytes, at)) | std::uint64_t(U32At(bytes, at + 4)) << 32;
}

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

std::string WriteFixture(const std::string& directory, const std::string& name, const std::string& bytes) {
  std::string path = directory + "/" + name;
  WriteFile(path, bytes);
  return path;
}

TEST(BundleReader, ReadsTheDocumentedLayout) {
  std::string directory = MakeTestDirectory("bundle-layout");
  std::vector<std::pair<std::string, std::string>> resources = {
      {"SONG", "RIFF...."}, {"EMPTY", ""}, {"TEX_A", std::string(65, 'a')}};
  TResourceBundle bundle = TResourceBundle::Open(WriteFixture(directory, "program", BuildBundleFile(resources)));
  std::vector<std::pair<std::string, std::string>> expected = {resources[1], resources[0], resources[2]};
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
  const std::string good = BuildBundleFile({{"FONT", std::string(100, 'f')}, {"SONG", std::string(10, 's')}});
  const std::size_t trailerAt = good.size() - 24;
  const std::uint64_t bundleSize = good.size() - 24 - BundleAt;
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
    std::string bytes = good.substr(0, BundleAt + bundleLength);
    PutU64(bytes, BundleAt);
    PutU64(bytes, bundleLength);
    return bytes + "TLVBEND1";
  };
  std::string cutInName = cutAt(16 + 32 + 2);
  PatchU32(cutInName, CountAt, 1);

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
      {"table cut inside an entry", cutAt(16 + 20), "(bad count)"},
      {"table cut inside a name", cutInName, "(bad name)"},
      {"name length near 2^32", patched32(EntryAt, 0xFFFFFFF0u), "(bad name)"},
      {"content starts past the bundle", patched64(EntryAt + 16, bundleSize + 1), "(content out of range)"},
      {"content ends past the bundle", patched64(EntryAt + 24, bundleSize), "(content out of range)"},
      {"content offset wraps around", patched64(EntryAt + 16, ~0ull), "(content out of range)"},
      {"content length wraps around", patched64(EntryAt + 24, ~0ull - 10), "(content out of range)"},
  };
  int index = 0;
  for (const TMalformedCase& c : cases) {
    std::string path = WriteFixture(directory, "case" + std::to_string(index++), c.bytes);
    try {
      TResourceBundle::Open(path);
      ADD_FAILURE() << c.label << ": opened";
    } catch (const EBundleError& error) {
      std::string message = error.what();
      EXPECT_EQ(message.rfind("[uBundle] ERROR: the asset bundle in " + path + " is ", 0), 0u) << c.label << ": " << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << c.label << ": " << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << c.label;
    }
  }
}

TEST(BundleReader, RefusesFilesItCannotOpenOrMap) {
  std::string directory = MakeTestDirectory("bundle-unreadable");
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
  const std::vector<std::string> written = {"tex_sun", "TEX_SUN", "TEX_", "SONG", "TEX_Sun",
                                            "FONT",    "TEX_A",   "\xC3\xA9", "TEX_BOAT", "EMPTY"};
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, std::string> contents;
  int index = 0;
  for (const std::string& name : written) {
    std::string content = name == "EMPTY" ? "" : "content of " + name + std::string(std::size_t(index) * 7, '.');
    contents[name] = content;
    files.emplace_back(name, WriteFixture(directory, "file" + std::to_string(index++), content));
  }
  std::string program = MakeProgramWithResources(directory, files);
  TResourceBundle bundle = TResourceBundle::Open(program);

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
  WriteBundledProgram(TOLVANE_PROGRAM, output, {{"TEX_SUN", small}});

  TResourceBundle bundle = TResourceBundle::Open(output);
  EXPECT_EQ(Contents(bundle), (std::vector<std::pair<std::string, std::string>>{{"TEX_SUN", "tiny"}}));
  // The program's own bytes end where its trailer says the old bundle began.
  std::string original = ReadFile(TOLVANE_PROGRAM);
  ASSERT_GT(original.size(), 24u);
  std::uint64_t programSize = U64At(original, original.size() - 24);
  ASSERT_LT(programSize, original.size());
  std::string replaced = ReadFile(output);
  ASSERT_GT(replaced.size(), programSize);
  EXPECT_LT(replaced.size(), programSize + 4096) << "the old bundle is gone";
  EXPECT_TRUE(replaced.compare(0, programSize, original, 0, programSize) == 0) << "the program's own bytes are kept";
  struct stat st {};
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // Again, in place.
  WriteBundledProgram(output, output, {{"FONT", small}, {"SONG", small}});
  EXPECT_EQ(Contents(TResourceBundle::Open(output)),
            (std::vector<std::pair<std::string, std::string>>{{"FONT", "tiny"}, {"SONG", "tiny"}}));
  EXPECT_TRUE(ReadFile(output).compare(0, programSize, original, 0, programSize) == 0);
  EXPECT_FALSE(FileExists(output + ".partial"));
}

TEST(BundleWriter, RefusesWhatItCannotWriteSoundly) {
  std::string directory = MakeTestDirectory("bundle-writer-errors");
  std::string small = WriteFixture(directory, "small", "tiny");
  std::string broken = BuildBundleFile({{"FONT", "x"}});
  PatchU64(broken, broken.size() - 24, 3);  // a trailer that points into the program
  std::string brokenProgram = WriteFixture(directory, "broken", broken);
  struct TCase {
    const char* label;
    std::string program;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
  };
  const std::vector<TCase> cases = {
      {"a malformed old bundle", brokenProgram, {{"FONT", small}},
       brokenProgram + " carries an asset bundle that is malformed (bad trailer)"},
      {"a name the reader would refuse", TOLVANE_UNBUNDLED_PROGRAM, {{std::string(4097, 'N'), small}},
       "the resource name NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN... is longer than 4096 bytes"},
      {"a missing resource file", TOLVANE_UNBUNDLED_PROGRAM, {{"FONT", directory + "/absent"}},
       "cannot open " + directory + "/absent: No such file or directory"},
      {"an unwritable output", TOLVANE_UNBUNDLED_PROGRAM, {{"FONT", small}},
       "cannot create " + directory + "/absent/out.partial: No such file or directory"},
  };
  for (const TCase& c : cases) {
    std::string output = std::string(c.label) == "an unwritable output" ? directory + "/absent/out" : directory + "/out";
    try {
      WriteBundledProgram(c.program, output, c.files);
      ADD_FAILURE() << c.label << ": written";
    } catch (const EBundleError& error) {
      EXPECT_EQ(error.what(), c.message) << c.label;
    }
    EXPECT_FALSE(FileExists(output)) << c.label;
    EXPECT_FALSE(FileExists(output + ".partial")) << c.label;
  }
}

TEST(BundleWriter, LeavesNoPartialFileWhenTheDiskIsFull) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string directory = MakeTestDirectory("bundle-full");
  std::string small = WriteFixture(directory, "small", "tiny");
  std::string output = directory + "/out";
  // The temporary file is a link to a device that refuses every write.
  ASSERT_EQ(symlink("/dev/full", (output + ".partial").c_str()), 0);
  try {
    WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, output, {{"FONT", small}});
    ADD_FAILURE() << "written";
  } catch (const EBundleError& error) {
    EXPECT_EQ(std::string(error.what()), "cannot write " + output + ".partial: No space left on device");
  }
  EXPECT_FALSE(FileExists(output));
  EXPECT_FALSE(FileExists(output + ".partial"));
}

struct TTableRow {
  std::string name;
  std::uint64_t bytes;
  std::uint32_t width, height;
};

TEST(RealBundle, CarriesTheTwentySevenResources) {
  const std::string font = "/usr/share/fonts/truetype/quicksand/Quicksand-Regular.ttf";
  std::vector<TTableRow> table = {
      {"FONT", ReadFile(font).size(), 0, 0},
      {"SONG", 3331666, 0, 0},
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
    EXPECT_LT(previous, item.Name) << "ascending byte order";
    previous = item.Name;

    const TTableRow* row = nullptr;
    for (const TTableRow& r : table)
      if (r.name == item.Name) row = &r;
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
      EXPECT_EQ(U32At(content, 10), row->width == 8 ? 138u : 70u) << item.Name;
      EXPECT_EQ(U32At(content, 18), row->width) << item.Name;
      EXPECT_EQ(U32At(content, 22), row->height) << item.Name;
      EXPECT_EQ(U32At(content, 28) & 0xFFFF, 32u) << item.Name;
    }
  }
  for (const TTableRow& r : further) EXPECT_FALSE(r.name.empty()) << "no further texture of " << r.bytes << " bytes";
}

// The address range and permissions of the mapping that holds `address`, and its file.
std::string MappingOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    std::uintptr_t to = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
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
  EXPECT_EQ(stream.Read(buffer, 10), 6u) << "a short count at the end";
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(stream.Read(buffer, 1), 0u);

  stream.Seek(1000);
  EXPECT_EQ(stream.Read(buffer, 1), 0u) << "past the end nothing is read";
  stream.Seek(8);
  EXPECT_THROW(stream.ReadBuffer(buffer, 3), EStreamError);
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
  TUInt8DynArray view = stream.ReadArray(4);
  EXPECT_EQ(view.data(), reinterpret_cast<const std::uint8_t*>(owner->data()) + 3) << "no copy";
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(stream.Position(), 7u);
  EXPECT_EQ(owner.use_count(), 3) << "the view keeps the bytes alive";
  EXPECT_THROW(stream.ReadArray(4), EStreamError);
  stream.Seek(11);
  EXPECT_THROW(stream.ReadArray(1), EStreamError);
  stream.Seek(~0ull - 1);
  EXPECT_THROW(stream.ReadArray(4), EStreamError) << "no wrap-around";
}

TEST(ResourceStream, ViewsTheReadOnlyMappingOfTheProgram) {
  TResourceBundle bundle = TResourceBundle::Open(TOLVANE_PROGRAM);
  ASSERT_GT(bundle.Count(), 0u);
  TResource item = bundle.Item(bundle.Count() - 1);
  std::string expected(64, '\0');
  item.Stream.Seek(10);
  item.Stream.ReadBuffer(expected.data(), expected.size());
  item.Stream.Seek(10);
  TUInt8DynArray view = item.Stream.ReadArray(64);
  bundle = TResourceBundle();
  item = TResource();

  std::string mapping = MappingOf(view.data());
  EXPECT_NE(mapping.find(" r--p "), std::string::npos) << mapping;
  EXPECT_NE(mapping.find(TOLVANE_PROGRAM), std::string::npos) << mapping;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), expected)
      << "still readable after the bundle is gone";
}

TEST(ResourceStream, CopyToWritesTheWholeContent) {
  std::string directory = MakeTestDirectory("stream-copy");
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + (i >> 12));
  auto owner = std::make_shared<const std::string>(content);
  TResourceStream stream(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
  char buffer[100];
  stream.ReadBuffer(buffer, sizeof(buffer));

  std::string path = directory + "/copy";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  stream.CopyTo(fd);
  close(fd);
  EXPECT_TRUE(ReadFile(path) == content) << "from the first byte, whatever the position";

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
