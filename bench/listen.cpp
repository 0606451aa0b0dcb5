// Listens to what reaches the sound server's sink: reads raw 16-bit mono samples at
// 44100 Hz from standard input (parec of the sink's monitor, asked for 10 ms pieces)
// and writes the monotonic time at which each burst of sound began.
//
//   parec ... | tolvane-bench-listen <result file> <seconds> <song.wav>
//
// A sample is sound when its magnitude reaches Threshold; a burst begins with a sound
// sample after at least 200 ms without one. The time of a sample is the arrival time of
// its piece less the samples that follow it in the piece. The song's own lead-in (the
// time before its first sound sample) is written too, to be taken off the delay.
//
// Result lines: "song_lead_ns <ns>", "burst <ns>"..., "samples <n>", "sound_samples <n>".
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "BenchClock.hpp"

namespace {

constexpr int Threshold = 100;
constexpr long long Rate = 44100;
constexpr long long Quiet = 200000000;  // ns without sound before a new burst

int Magnitude(const std::uint8_t* sample) {
  const int value = std::int16_t(std::uint16_t(sample[0] | sample[1] << 8));
  return value < 0 ? -value : value;
}

// The time before the first sound sample of a canonical 16-bit mono WAV file.
long long SongLead(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  std::vector<std::uint8_t> bytes(1 << 20);
  std::size_t n = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  for (std::size_t at = 44; at + 1 < n; at += 2)
    if (Magnitude(&bytes[at]) >= Threshold) return (long long)((at - 44) / 2) * 1000000000LL / Rate;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <result file> <seconds> <song.wav>\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "song_lead_ns %lld\n", SongLead(argv[3]));
  std::fflush(out);

  const long long end = MonotonicNanoseconds() + (long long)(std::atof(argv[2]) * 1e9);
  long long lastSound = -Quiet - 1, samples = 0, soundSamples = 0;
  std::vector<std::uint8_t> buffer(1 << 16);
  std::size_t carried = 0;  // an odd byte left from the previous read
  for (long long now = MonotonicNanoseconds(); now < end; now = MonotonicNanoseconds()) {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (poll(&ready, 1, int((end - now) / 1000000) + 1) <= 0) continue;
    ssize_t n = read(STDIN_FILENO, buffer.data() + carried, buffer.size() - carried);
    if (n <= 0) break;
    const long long arrival = MonotonicNanoseconds();
    const std::size_t bytes = carried + std::size_t(n);
    const std::size_t count = bytes / 2;
    for (std::size_t i = 0; i < count; ++i) {
      if (Magnitude(&buffer[2 * i]) < Threshold) continue;
      const long long when = arrival - (long long)(count - i) * 1000000000LL / Rate;
      if (when - lastSound > Quiet) std::fprintf(out, "burst %lld\n", when);
      lastSound = when;
      ++soundSamples;
    }
    samples += (long long)count;
    carried = bytes % 2;
    if (carried) buffer[0] = buffer[bytes - 1];
    std::fflush(out);
  }
  std::fprintf(out, "samples %lld\nsound_samples %lld\n", samples, soundSamples);
  std::fclose(out);
  return 0;
}
