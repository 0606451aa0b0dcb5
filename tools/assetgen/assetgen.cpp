// Makes the resources the program carries but the song: the pictures and the font,
// each into a file named after the resource, and a manifest of NAME=PATH lines of
// every resource, the song included, which tools/song plays into SONG beside them.
// The output is the same, byte for byte, on every run. It says on standard output
// what it is making and how far it has come, since the first build waits on it.
//
//   tolvane-assetgen --font FONT.ttf --output DIR
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pictures.hpp"

namespace {

struct TJob {
  std::string Name;
  std::function<std::string()> Make;
};

std::string OutputDirectory;
std::mutex ErrorLock;
std::string FirstError;

std::mutex ProgressLock;
const auto Start = std::chrono::steady_clock::now();
std::size_t Done = 0, Total = 0;

// One line of progress: what is being made, how many resources are finished and
// the seconds since the start. The jobs' threads share standard output.
void Progress(const std::string& what) {
  std::lock_guard<std::mutex> lock(ProgressLock);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("[tolvane-assetgen] %s (%zu of %zu done, %.0f s)\n", what.c_str(), Done, Total, seconds);
  std::fflush(stdout);
}

void SaveResource(const std::string& name, const std::string& bytes) {
  std::string path = OutputDirectory + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) {
    std::lock_guard<std::mutex> lock(ErrorLock);
    if (FirstError.empty()) FirstError = "cannot write " + path;
  }
}

// Runs the jobs on a few threads; each job's bytes depend on nothing but the job.
void RunJobs(std::vector<TJob>& jobs) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      Progress("making " + jobs[i].Name);
      SaveResource(jobs[i].Name, jobs[i].Make());
      std::lock_guard<std::mutex> lock(ProgressLock);
      ++Done;
    }
  };
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::string font;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--font") font = argv[i + 1];
    if (option == "--output") OutputDirectory = argv[i + 1];
  }
  if (font.empty() || OutputDirectory.empty()) {
    std::fprintf(stderr, "usage: tolvane-assetgen --font FONT.ttf --output DIR\n");
    return 2;
  }
  if (mkdir(OutputDirectory.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "tolvane-assetgen: cannot create %s: %s\n", OutputDirectory.c_str(), std::strerror(errno));
    return 1;
  }
  std::ifstream in(font, std::ios::binary);
  std::string fontBytes;
  if (in) fontBytes.assign(std::istreambuf_iterator<char>(in), {});
  if (fontBytes.empty()) {
    std::fprintf(stderr, "tolvane-assetgen: cannot read the font %s\n", font.c_str());
    return 1;
  }
  SaveResource("FONT", fontBytes);

  // The scene is put together from the four drawn pictures, so they come first.
  std::optional<TCanvas> background, sun, boat, water;
  auto keep = [](std::optional<TCanvas>& slot, TCanvas (*paint)()) {
    return [&slot, paint] {
      slot.emplace(paint());
      return slot->EncodeBMP(false);
    };
  };
  auto picture = [](TCanvas (*paint)()) { return [paint] { return paint().EncodeBMP(false); }; };
  std::vector<TJob> first = {
      {"TEX_BOAT", keep(boat, PaintBoat)},
      {"TEX_BACKGROUND", keep(background, PaintBackground)},
      {"TEX_WATER", keep(water, PaintWater)},
      {"TEX_SUN", keep(sun, PaintSun)},
  };
  std::vector<TJob> second = {
      {"TEX_GREETZ", picture(PaintGreetings)},
      {"TEX_CREDITS", picture(PaintCredits)},
      {"TEX_SZENE", [&] { return PaintScene(*background, *sun, *boat, *water).EncodeBMP(false); }},
      {"TEX_OLD_BACKGROUND", picture(PaintOldBackground)},
      {"TEX_OLD_WATER", picture(PaintOldWater)},
      {"TEX_NIGHT", picture(PaintNight)},
      {"TEX_BOOT", picture(PaintBoot)},
      {"TEX_BLUESCREEN", picture(PaintBlueScreen)},
      {"TEX_OLD_SUN", picture(PaintOldSun)},
      {"TEX_OLD_BOAT", picture(PaintOldBoat)},
      {"TEX_PLANKS", picture(PaintPlanks)},
      {"TEX_STICK", picture(PaintStick)},
      {"TEX_PORKCHOP", picture(PaintPorkchop)},
  };
  for (int i = 0; i < 8; ++i)
    second.push_back({"TEX_SPARK" + std::to_string(i), [i] { return PaintSpark(i).EncodeBMP(true); }});
  Total = 1 + first.size() + second.size();
  Done = 1;  // the font, copied above
  RunJobs(first);
  RunJobs(second);
  Progress("every resource made");
  if (!FirstError.empty()) {
    std::fprintf(stderr, "tolvane-assetgen: %s\n", FirstError.c_str());
    return 1;
  }

  std::vector<std::string> names = {"FONT", "SONG"};
  for (const std::vector<TJob>* jobs : {&first, &second})
    for (const TJob& job : *jobs) names.push_back(job.Name);
  std::sort(names.begin(), names.end());
  std::ofstream manifest(OutputDirectory + "/manifest.txt", std::ios::trunc);
  for (const std::string& name : names) manifest << name << "=" << OutputDirectory << "/" << name << "\n";
  manifest.close();
  if (!manifest) {
    std::fprintf(stderr, "tolvane-assetgen: cannot write %s/manifest.txt\n", OutputDirectory.c_str());
    return 1;
  }
  return 0;
}
