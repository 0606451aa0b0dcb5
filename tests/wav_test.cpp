// The song reader: canonical RIFF/WAVE files, every malformed one, and the route
// through the temporary file beside the executable.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "TestSupport.hpp"
#include "audio/uWAV.hpp"

namespace {

// Checks a WAVE reader against byte strings built by Wave, whose fixed 44-byte header gives the
// offsets 36, 40 and 44 used throughout. Malformed files are loaded in child processes that must
// exit with code 217 and one exact report, while good files are loaded in-process and compared
// field by field. The resource route starts a copy of this binary with an environment variable
// set. An initializer in that copy loads the resource, prints a report and halts before main, and
// the parent compares exit code, whole output and the files left on disk.
const char* const TemporaryName = "quendel-epic-tolvane-temp-waveform.wav";

// The 16 bytes of PCM format fields.
std::string FormatFields(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  // The fields go out in file order, and the two derived ones follow from the arguments: 44100 Hz,
  // 1 channel and 16 bits give 88200 bytes a second and blocks of 2 bytes. Zero arguments simply
  // give zeros, as nothing divides by them.
  std::string f;
  PutU16(f, 1);
  PutU16(f, channels);
  PutU32(f, rate);
  PutU32(f, rate * channels * bits / 8);
  PutU16(f, std::uint16_t(channels * bits / 8));
  PutU16(f, bits);
  return f;
}

// A canonical file: RIFF header, 16-byte "fmt " chunk, "data" chunk with `samples`.
std::string Wave(const std::string& samples, std::uint16_t channels = 1, std::uint32_t rate = 44100,
                 std::uint16_t bits = 16) {
  // The RIFF size counts what follows its own 8 bytes: 4 for "WAVE", 8 + 16 for the format chunk,
  // 8 for the data chunk's tag and length, which make 36, and then the samples.
  std::string w = "RIFF";
  PutU32(w, std::uint32_t(36 + samples.size()));
  w += "WAVEfmt ";
  PutU32(w, 16);
  w += FormatFields(channels, rate, bits);
  w += "data";
  PutU32(w, std::uint32_t(samples.size()));
  return w + samples;
}

// The data length lies at 40 in a file from Wave: 12 bytes of RIFF header, 24 of format chunk, 4
// of "data" tag. The samples and the RIFF size stay as they were, and the caller's string too,
// since `wave` is a copy.
std::string WithDataLength(std::string wave, std::uint32_t length) {
  PatchU32(wave, 40, length);
  return wave;
}

// An empty result means that the build lists no SONG, so callers assert on it before they use the
// path.
std::string SongPath() {
  for (const auto& [name, path] : RealResources())
    if (name == "SONG") return path;
  return "";
}

// Resolves symbolic links, because the tests compare paths with those a program prints about
// itself. A path that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// Loads with 1 GiB of address space: a length the file cannot hold must fail before
// anything is allocated for it, or the allocation of up to 4 GiB aborts instead.
void LoadWithLittleMemory(const std::string& path) {
#if !defined(__SANITIZE_ADDRESS__)
  // The limit cannot be raised again without privilege, so this belongs in the child process of a
  // death test, where it ends with the child. AddressSanitizer reserves far more address space
  // than this for itself, hence the condition.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = rlim_t(1) << 30;
  setrlimit(RLIMIT_AS, &limit);
#endif
  // The result is not looked at: if the load returns at all, the child has not exited with the
  // expected code and the death test fails.
  TWAV wav;
  wav.LoadFromFile(path);
}

// `message` and `line` are joined into the exact report expected, so a change to the wording or
// the number that the reader prints must be repeated in the table.
struct TMalformedCase {
  const char* label;
  std::string bytes;
  const char* message;
  int line;
};

TEST(WAVDeathTest, EveryMalformedFileEndsWithItsMessageAndLine) {
  // 44 bytes of header and 8 of samples, 52 in all; the cases below are cuts and splices of these
  // bytes.
  const std::string good = Wave(std::string(8, '\x11'));
  // An empty LIST chunk, tag and zero length, goes in at 36, which moves the "data" tag to 44. The
  // reader is expected to refuse it instead of skipping to the next chunk.
  std::string withList = good.substr(0, 36) + "LIST" + std::string(4, '\0') + good.substr(36);
  // Bytes 4 to 15 are the RIFF size, "WAVE" and "fmt ". With a format chunk of 18 bytes, two zeros
  // stand at 36 and the "data" tag begins at 38.
  std::string longFormat = "RIFF" + good.substr(4, 12);
  PutU32(longFormat, 18);
  longFormat += FormatFields(1, 44100, 16) + std::string(2, '\0') + good.substr(36);

  // The cuts end inside successive parts of the header: 8 before "WAVE", 30 within the format
  // fields, 36 just before the "data" tag, 42 halfway through the data length. The last two cases
  // keep the header whole but promise more samples than follow.
  const std::vector<TMalformedCase> cases = {
      {"empty file", "", "file too short (riff chunk)", 125},
      {"RIFF and size only", good.substr(0, 8), "file too short (riff chunk)", 125},
      {"RIFX", "RIFX" + good.substr(4), "first 4 bytes not RIFF", 135},
      {"lower-case riff", "riff" + good.substr(4), "first 4 bytes not RIFF", 135},
      {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12), "riff type not WAVE", 136},
      {"format chunk cut", good.substr(0, 30), "file too short (\"fmt \" chunk)", 139},
      {"no format chunk", good.substr(0, 12) + "fact" + good.substr(16), "no \"fmt \" chunk where expected", 158},
      {"no data chunk tag", good.substr(0, 36), "file too short (data chunk)", 165},
      {"LIST before data", withList, "no data chunk where expected", 174},
      {"18-byte format chunk", longFormat, "no data chunk where expected", 174},
      {"data length cut", good.substr(0, 42), "file too short (data chunk length)", 181},
      {"data one byte short", good.substr(0, good.size() - 1), "file too short (data)", 194},
      {"data length far beyond the file", WithDataLength(good, 0xFFFFFFF0u), "file too short (data)", 194},
  };
  const std::string directory = MakeTestDirectory("wav-malformed");
  int index = 0;
  for (const TMalformedCase& c : cases) {
    const std::string path = directory + "/case" + std::to_string(index++) + ".wav";
    WriteFile(path, c.bytes);
    const std::string report = std::string(c.message) + " (uWAV, line " + std::to_string(c.line) + ")";
    // EXPECT_EXIT runs the load in a child process, so neither the exit nor the memory limit
    // reaches the next case. The anchors demand that the report and its newline are all that is
    // printed, and escaping keeps the parentheses in it literal.
    EXPECT_EXIT(STDOUT_TO_STDERR(LoadWithLittleMemory(path)),
                testing::ExitedWithCode(217), "^" + EscapeRegex(report) + "\n$")
        << c.label;
  }
}

TEST(WAV, ReadsTheBundledSong) {
  const std::string song = SongPath();
  ASSERT_FALSE(song.empty()) << "no SONG in the build's assets";
  TWAV wav;
  ASSERT_TRUE(wav.LoadFromFile(song));
  // The tags are compared with their first character in the highest byte: 'R' is 0x52, 'I' 0x49,
  // 'F' 0x46.
  EXPECT_EQ(wav.RiffID, 0x52494646u);  // "RIFF"
  // 7144200 bytes at 2 bytes a sample and 44100 samples a second are 81 seconds; a song of another
  // length needs new numbers here and in the resource tests.
  EXPECT_EQ(wav.RiffSize, 36u + 7144200u);
  EXPECT_EQ(wav.RiffType, 0x57415645u);  // "WAVE"
  EXPECT_EQ(wav.FmtID, 0x666D7420u);  // "fmt "
  EXPECT_EQ(wav.AudioFormat, 1);
  EXPECT_EQ(wav.NumChannels, 1);
  EXPECT_EQ(wav.SampleRate, 44100u);
  EXPECT_EQ(wav.BitsPerSample, 16);
  EXPECT_EQ(wav.BlockAlign, 2);
  ASSERT_EQ(wav.Data.size(), 7144200u);
  const std::string file = ReadFile(song);
  // Compared inside EXPECT_TRUE so that a failure prints the short message below and not two
  // strings of 7 MB.
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(wav.Data.data()), wav.Data.size()) == file.substr(44))
      << "the samples are not the file's bytes behind the header";
}

// `channels`, `rate`, `bits` and `data` are what the loaded object must hold, not input; `bytes`
// alone goes into the file.
struct TLoadCase {
  const char* label;
  std::string bytes;
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint16_t bits;
  std::string data;
  bool throughLink = false;  // the path is a symbolic link to the file
};

TEST(WAV, LoadsWhatTheFileHoldsAndIgnoresTheRest) {
  const std::string samples = "\x01\x02\x03\x04\x05\x06";
  // The stated data length decides what is loaded: with length 0 before six bytes, Data must stay
  // empty. Format fields of zero are expected to load as they stand.
  const std::vector<TLoadCase> cases = {
      {"data length 0", Wave(""), 1, 44100, 16, ""},
      {"data length 0 before surplus bytes", WithDataLength(Wave(samples), 0), 1, 44100, 16, ""},
      {"surplus bytes after the data", Wave(samples) + "LIST\x04\0\0\0abcd", 1, 44100, 16, samples},
      {"8-bit stereo", Wave(samples, 2, 22050, 8), 2, 22050, 8, samples},
      {"format fields unchecked", Wave(samples, 0, 0, 0), 0, 0, 0, samples},
      {"a symbolic link to a good file", Wave(samples, 2, 48000, 16), 2, 48000, 16, samples, true},
  };
  const std::string directory = MakeTestDirectory("wav-load");
  int index = 0;
  for (const TLoadCase& c : cases) {
    const std::string path = directory + "/case" + std::to_string(index++) + ".wav";
    // For the link case the bytes go to a neighbouring ".target" file and the link takes the
    // case's own path, so the load below is the same for every case.
    WriteFile(c.throughLink ? path + ".target" : path, c.bytes);
    if (c.throughLink) {
      ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0) << c.label;
    }
    TWAV wav;
    ASSERT_TRUE(wav.LoadFromFile(path)) << c.label;
    EXPECT_EQ(wav.NumChannels, c.channels) << c.label;
    EXPECT_EQ(wav.SampleRate, c.rate) << c.label;
    EXPECT_EQ(wav.BitsPerSample, c.bits) << c.label;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.Data.data()), wav.Data.size()), c.data) << c.label;
    EXPECT_EQ(wav.Data.empty(), c.data.empty()) << c.label;
  }
}

TEST(WAV, AFileThatCannotBeOpenedReturnsFalseSilently) {
  const std::string directory = MakeTestDirectory("wav-missing");
  TWAV wav;
  // A value that no load has set, so that a reset of the fields on failure would show.
  wav.SampleRate = 1234;
  testing::internal::CaptureStdout();
  const bool loaded = wav.LoadFromFile(directory + "/no-such-file.wav");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(loaded);
  EXPECT_EQ(wav.SampleRate, 1234u) << "nothing changes";
  EXPECT_TRUE(wav.Data.empty());
}

// ---------------------------------------------------------------------------------
// The resource route. Its temporary file lies beside the executable under a fixed
// name, so each case runs a copy of this test program from a directory of its own.

const char* const ResourceVariable = "TOLVANE_WAV_TEST_RESOURCE";

// The copy: loads the file named by the variable as a resource, reports, and ends.
[[maybe_unused]] const bool ResourceChild = [] {
  // This runs during static initialization. Without the variable it returns at once and the tests
  // start as usual.
  const char* source = std::getenv(ResourceVariable);
  if (source == nullptr) return false;
  try {
    auto bytes = std::make_shared<std::string>(ReadFile(source));
    TResource resource;
    resource.Name = "SONG";
    resource.Stream = TResourceStream(bytes, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    TWAV wav;
    wav.LoadFromResourceLazinessHack(resource);
    // The minimum keeps substr from throwing when the resource is shorter than the 44-byte header;
    // it then yields an empty string.
    const bool same = std::string(reinterpret_cast<const char*>(wav.Data.data()), wav.Data.size()) ==
                      bytes->substr(std::min<std::size_t>(44, bytes->size()));
    // The tests compare this text in full, so its wording must change together with theirs.
    WriteLine("loaded: channels " + std::to_string(wav.NumChannels) + ", rate " +
              std::to_string(wav.SampleRate) + ", bytes " + std::to_string(wav.Data.size()) +
              (same ? ", as the resource holds" : ", NOT as the resource holds"));
  } catch (const std::exception& error) {
    // An exception that left a static initializer would end in std::terminate, without the exit
    // code and message the tests look for.
    HaltUnhandled(error);
  }
  // Ending before main keeps the copy from running the tests itself and starting further copies.
  Halt(0);
}();

struct TResourceRun {
  std::string directory;  // resolved, as the program sees itself
  std::string temporary;  // the path the program builds
  TProgramResult result;
};

// Runs a copy of this program from a fresh directory, or from `directory`, after
// `prepare` has had its say.
TResourceRun RunResourceRoute(const std::string& label, const std::string& resourcePath,
                              const std::function<void(const std::string& temporary)>& prepare = {},
                              const std::string& directory = "") {
  TResourceRun run;
  // A given directory is used as it is, so the caller must pass one already resolved, or the
  // expected output will not match.
  run.directory = directory.empty() ? RealPath(MakeTestDirectory(label)) : directory;
  // The double slash is part of the text the program prints; to the file system it names the same
  // file as a single one.
  run.temporary = run.directory + "//" + TemporaryName;
  const std::string copy = run.directory + "/wav_test";
  std::error_code error;
  // A hard link gives the binary a name in the new directory without copying it, but cannot cross
  // file systems; then a real copy is made.
  std::filesystem::create_hard_link(ExecutablePath(), copy, error);
  if (error) std::filesystem::copy_file(ExecutablePath(), copy, error);
  // The directory exists by now and the program has not started, so this is the moment to put
  // something at the temporary name.
  if (prepare) prepare(run.directory + "/" + TemporaryName);
  run.result = RunProgram(copy, {}, {std::string(ResourceVariable) + "=" + resourcePath}, 60);
  return run;
}

// What the route prints before the file is read, and so also before the report of a malformed
// resource.
std::string ResourceLines(const TResourceRun& run) {
  return "[uWAV] Loading song from resource (laziness hack)\n"
         "[uWAV] LoadFromResourceLazinessHack: Creating temporary song file: " +
         run.temporary + "\n";
}

TEST(WAVResource, LoadsTheSongThroughATemporaryFileThatIsDeletedAfterwards) {
  const std::string song = SongPath();
  ASSERT_FALSE(song.empty());
  TResourceRun run = RunResourceRoute("wav-resource", song);
  EXPECT_EQ(run.result.ExitCode, 0);
  EXPECT_EQ(run.result.Output,
            ResourceLines(run) + "loaded: channels 1, rate 44100, bytes 7144200, as the resource holds\n");
  EXPECT_FALSE(FileExists(run.temporary));
}

TEST(WAVResource, ALeftoverFileIsReplacedAndDeleted) {
  const std::string song = SongPath();
  ASSERT_FALSE(song.empty());
  // Longer than the song, so that any byte left of it would show.
  TResourceRun run = RunResourceRoute("wav-leftover", song, [](const std::string& temporary) {
    WriteFile(temporary, Wave(std::string(4000000, 'x')));
    chmod(temporary.c_str(), 0666);
  });
  EXPECT_EQ(run.result.ExitCode, 0);
  EXPECT_EQ(run.result.Output,
            ResourceLines(run) + "loaded: channels 1, rate 44100, bytes 7144200, as the resource holds\n");
  EXPECT_FALSE(FileExists(run.temporary));
}

// Whatever stands at the name loses only the name; what it points to stays as it was.
TEST(WAVResource, ALinkAtTheTemporaryNameIsNeitherFollowedNorWrittenThrough) {
  const std::string song = SongPath();
  ASSERT_FALSE(song.empty());
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
    const std::string target = MakeTestDirectory("wav-link-target") + "/keep.txt";
    WriteFile(target, "keep me");
    chmod(target.c_str(), 0644);
    TResourceRun run = RunResourceRoute("wav-link", song, [&](const std::string& temporary) {
      // A failed assertion here leaves only the lambda; the program is still run afterwards.
      ASSERT_EQ(hard ? link(target.c_str(), temporary.c_str()) : symlink(target.c_str(), temporary.c_str()), 0);
    });
    EXPECT_EQ(run.result.ExitCode, 0);
    EXPECT_EQ(run.result.Output,
              ResourceLines(run) + "loaded: channels 1, rate 44100, bytes 7144200, as the resource holds\n");
    EXPECT_EQ(ReadFile(target), "keep me");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // With the hard link in place the count was 2, so 1 shows that only the extra name was
    // removed.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(FileExists(run.temporary));
  }
}

TEST(WAVResource, AMalformedResourceEndsTheProgramAndLeavesNothingBehind) {
  const std::string directory = MakeTestDirectory("wav-bad-resource");
  const std::string bad = directory + "/bad.wav";
  // Only the first four bytes are wrong, so the failure comes after the temporary file has been
  // made.
  WriteFile(bad, "RIFX" + Wave("ab").substr(4));
  TResourceRun run = RunResourceRoute("wav-bad-resource-run", bad);
  EXPECT_EQ(run.result.ExitCode, 217);
  EXPECT_EQ(run.result.Output, ResourceLines(run) + "first 4 bytes not RIFF (uWAV, line 135)\n");
  EXPECT_FALSE(FileExists(run.temporary));
}

// Cut to 255 bytes, the path of a program in "<P>/notes.txt-presentation" would be
// "<P>/notes.txt"; from a directory of 253 to 255 bytes, the directory itself.
TEST(WAVResource, TheTemporaryPathIsWholeHoweverLongTheDirectory) {
  const std::string song = SongPath();
  ASSERT_FALSE(song.empty());
  // 0 selects the notes case; the other values are the length of the whole directory path.
  for (const std::size_t length : {0, 253, 254, 255}) {
    SCOPED_TRACE(length);
    const std::string base = RealPath(MakeTestDirectory("wav-long"));
    // Pads the parent to exactly 245 bytes, so that "/notes.txt", 10 bytes, ends at 255. The
    // scratch path must be shorter than 244 bytes, or the unsigned subtraction wraps round.
    const std::string parent = base + "/" + std::string(245 - base.size() - 1, 'p');
    const std::string notes = parent + "/notes.txt";
    const std::string directory =
        length == 0 ? parent + "/notes.txt-presentation" : base + "/" + std::string(length - base.size() - 1, 'd');
    std::filesystem::create_directories(directory);
    // Needed for the lengths other than 0, whose directory does not lie under `parent`, since the
    // notes are written there each time.
    std::filesystem::create_directories(parent);
    WriteFile(notes, "the user's notes");
    TResourceRun run = RunResourceRoute("", song, {}, directory);
    EXPECT_EQ(run.result.ExitCode, 0);
    EXPECT_EQ(run.result.Output,
              ResourceLines(run) + "loaded: channels 1, rate 44100, bytes 7144200, as the resource holds\n");
    // Confirms that the case really passes the limit: a directory of 253 bytes, two slashes and
    // the 38-byte name make 293.
    EXPECT_GT(run.temporary.size(), 255u);
    EXPECT_FALSE(FileExists(run.temporary));
    EXPECT_EQ(ReadFile(notes), "the user's notes");
  }
}

}  // namespace
