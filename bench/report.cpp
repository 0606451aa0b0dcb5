// Turns the files of one bench run into its report: every figure beside its floor, as a
// ratio of medians, with the bar it is held to.
//
//   tolvane-bench-report <run directory>
//
// The directory holds, for each run i, what scripts/bench.sh collected:
//   startup-program-i.{result,trace,log}, startup-floor-i.{result,trace,log}
//   whole-program-i.{result,trace,log,sound}, whole-floor-i.{result,trace,log}
// (result: the launcher's figures; trace: the preloaded tracer's and the floor's lines;
// log: the program's output with arrival times; sound: the listener's), and machine.txt
// and upload.txt. The report goes to standard output as Markdown.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using TLines = std::vector<std::string>;

// Set once by main from its argument, before anything is read. ReadLines and Exists put it before
// each name, so the names elsewhere are relative to the run directory.
std::string Directory;

// A file that cannot be opened gives no lines, just as an empty one does. Nothing stops there: the
// lookups below then answer NAN, and the figure comes out as a dash in the report.
TLines ReadLines(const std::string& name) {
  TLines lines;
  std::ifstream file(Directory + "/" + name);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Tries to open the file for reading, so a file that is there but cannot be read counts as absent.
bool Exists(const std::string& name) { return std::ifstream(Directory + "/" + name).good(); }

// The number after `key` on the first line that begins with it (and a space), or NAN.
double Value(const TLines& lines, const std::string& key) {
  // The comparison takes in the space after the key, so a key never matches a longer one that
  // begins with it: "pcm" passes over "pcm_full 12". The number ends at the first character that
  // cannot belong to it, so further fields on the line do no harm.
  for (const std::string& line : lines)
    if (line.compare(0, key.size() + 1, key + " ") == 0) return std::atof(line.c_str() + key.size() + 1);
  // NAN stands for "not measured" throughout: it survives the sums and differences made with it,
  // Median leaves it out, and Format shows it as a dash.
  return NAN;
}

// Like Value, but takes every matching line. The numbers keep the order of the file, which
// FramesOf needs for its differences and main for finding the first burst.
std::vector<double> Values(const TLines& lines, const std::string& key) {
  std::vector<double> values;
  for (const std::string& line : lines)
    if (line.compare(0, key.size() + 1, key + " ") == 0) values.push_back(std::atof(line.c_str() + key.size() + 1));
  return values;
}

// The arrival time of the first log line that contains `text` (the last one when
// `last`), or NAN.
double LineTime(const TLines& log, const std::string& text, bool last = false) {
  // The arrival time has to be the first thing on a log line, since the number is read from the
  // line's start. It must be in nanoseconds on the clock of exec_ns, because main subtracts one
  // from the other.
  double found = NAN;
  for (const std::string& line : log)
    if (line.find(text) != std::string::npos) {
      // With `last` the search goes on and each later match replaces the one before.
      found = std::atof(line.c_str());
      if (!last) break;
    }
  return found;
}

// Takes a copy, so sorting leaves the caller's vector in run order; the per-run tables index those
// vectors afterwards.
double Median(std::vector<double> values) {
  // NANs must go before the sort: they compare false with everything, which breaks the ordering
  // std::sort relies on. A run without a figure thus drops out instead of spoiling the median.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Five values give the one at index 2; four give the mean of those at 1 and 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Gives a value that was really measured, with no interpolation. It does not filter NANs as Median
// does, so the input must have none, and p must be above 0 for the rank to start at 1.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // For 150 values and p = 0.99 the rank is 148.5, rounded up to 149, which is index 148. The
  // minimum keeps the index inside the vector.
  return values[std::min(values.size() - 1, std::size_t(std::ceil(p * double(values.size())) - 1))];
}

// `format` must take exactly one double. The dash for NAN lets the tables print unmeasured figures
// without a check at each place.
std::string Format(double value, const char* format) {
  if (std::isnan(value)) return "—";
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Times are held in nanoseconds up to this point: 16683333 becomes "16.7 ms".
std::string Ms(double ns) { return Format(ns / 1e6, "%.1f ms"); }
// Takes units of 1024 bytes, as the _kb figures are summed here: 153600 becomes "150.0 MiB".
std::string Mb(double kb) { return Format(kb / 1024.0, "%.1f MiB"); }
// Comparisons with NAN are false, so a bar whose figure could not be measured is reported as not
// held.
std::string Verdict(bool holds) { return holds ? "holds" : "**does not hold**"; }

// Runs are numbered from 1 and the count ends at the first gap: with results 1, 2 and 4 the answer
// is 2.
int Count(const std::string& prefix) {
  int n = 0;
  while (Exists(prefix + std::to_string(n + 1) + ".result")) ++n;
  return n;
}

// The frames of one run, with times in nanoseconds. Frames counts swaps, so it is one more than
// the number of intervals once there is a swap; Slow counts the intervals longer than twice the
// run's own median.
struct TFrames {
  double Median = NAN, P99 = NAN, Longest = NAN;
  int Frames = 0, Slow = 0;
};

// Intervals between presented frames, from the second frame on.
TFrames FramesOf(const TLines& trace) {
  std::vector<double> swaps = Values(trace, "swap"), intervals;
  // Swaps at 0, 16, 33 and 83 ms give intervals of 16, 17 and 50 ms: the median is 17, the longest
  // 50, and Slow is 1 because only 50 exceeds 34. The time before the first swap belongs to
  // start-up and is not counted.
  for (std::size_t i = 1; i < swaps.size(); ++i) intervals.push_back(swaps[i] - swaps[i - 1]);
  TFrames frames;
  frames.Frames = int(swaps.size());
  // With fewer than two swaps the times stay NAN. Returning here also keeps max_element below from
  // being dereferenced on an empty range.
  if (intervals.empty()) return frames;
  frames.Median = Median(intervals);
  frames.P99 = Percentile(intervals, 0.99);
  frames.Longest = *std::max_element(intervals.begin(), intervals.end());
  for (double interval : intervals)
    if (interval > 2 * frames.Median) ++frames.Slow;
  return frames;
}

}  // namespace

// Gathers one figure per run into vectors, then prints medians of them. The exit code is 2 for
// wrong usage and 1 when there are no paired runs; a bar that does not hold shows only in the
// text, and the code is still 0.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <run directory>\n", argv[0]);
    return 2;
  }
  // Has to come before the counting, which already looks into the directory.
  Directory = argv[1];
  // Program and floor runs are used in pairs, so ten of one and nine of the other give nine.
  const int startups = std::min(Count("startup-program-"), Count("startup-floor-"));
  const int wholes = std::min(Count("whole-program-"), Count("whole-floor-"));
  // From here on there is at least one pair of each kind, which the largest underrun count further
  // down needs.
  if (startups == 0 || wholes == 0) {
    std::fprintf(stderr, "%s: %s holds no complete bench run\n", argv[0], argv[1]);
    return 1;
  }
  // The first line becomes part of the report's title, the others its list of machine facts.
  TLines machine = ReadLines("machine.txt");

  // Start-up: exec to the end of the first swap; the floor's preparation (mapping its
  // pack) is taken off.
  std::vector<double> startProgram, startFloor;
  // The digit that starts each key sets the order of the table, as a map is walked in key order,
  // and is cut off when printed. A step must have the same key in both maps for its floor to be
  // found.
  std::map<std::string, std::vector<double>> stepsProgram, stepsFloor;
  for (int i = 1; i <= startups; ++i) {
    const std::string p = "startup-program-" + std::to_string(i), f = "startup-floor-" + std::to_string(i);
    TLines pr = ReadLines(p + ".result"), pt = ReadLines(p + ".trace"), pl = ReadLines(p + ".log");
    TLines fr = ReadLines(f + ".result"), ft = ReadLines(f + ".trace"), fl = ReadLines(f + ".log");
    // Preparation is removed by moving the floor's starting point later: exec at 1000, prep 50 and
    // first swap at 1300 count as 250. The floor's GL context step is measured from the same moved
    // point.
    const double pExec = Value(pr, "exec_ns"), fExec = Value(fr, "exec_ns") + Value(ft, "prep");
    startProgram.push_back(Value(pt, "swap") - pExec);
    startFloor.push_back(Value(ft, "swap") - fExec);
    // These texts tie the report to the wording of the program's log. If a message changes there,
    // its time becomes NAN and the steps that use it print a dash.
    const double context = LineTime(pl, "created glx context"), render = LineTime(pl, "Rendering Bitmap");
    const double upload = LineTime(pl, "Creating GL Texture"), song = LineTime(pl, "found resource \"SONG\"");
    const double device = LineTime(pl, "using audio device"), ready = LineTime(pl, "ALSA setup done");
    // One such line comes for each texture, so the last one marks the end of the picture uploads.
    const double pictures = LineTime(pl, "registered texture:", true);
    // A step runs from one log line to another, and the steps need not add up to the whole: the
    // time between the context and the start of the atlas rendering, for one, is in none of them.
    stepsProgram["1 GL context"].push_back(context - pExec);
    stepsProgram["2 font atlas rendered"].push_back(upload - render);
    stepsProgram["3 font atlas uploaded"].push_back(song - upload);
    stepsProgram["4 song and sound device"].push_back(ready - song);
    (void)device;
    stepsProgram["5 25 pictures uploaded"].push_back(pictures - ready);
    stepsProgram["6 window mapped to first swap"].push_back(Value(pt, "swap") - Value(pt, "map"));
    const double fContext = LineTime(fl, "context made"), fAtlas = LineTime(fl, "atlas uploaded");
    const double fPictures = LineTime(fl, "pictures uploaded");
    // The floor renders no atlas and opens no sound device, so steps 2 and 4 get no entry here and
    // the table shows a dash for them.
    stepsFloor["1 GL context"].push_back(fContext - fExec);
    stepsFloor["3 font atlas uploaded"].push_back(fAtlas - fContext);
    stepsFloor["5 25 pictures uploaded"].push_back(fPictures - fAtlas);
    stepsFloor["6 window mapped to first swap"].push_back(Value(ft, "swap") - Value(ft, "map"));
  }
  const double startupRatio = Median(startProgram) / Median(startFloor);

  // Whole runs: frames, memory, sound, CPU.
  std::vector<double> medianProgram, medianFloor, p99Program, p99Floor, slowestRatio, slowestFloor, anonProgram, mustLive;
  std::vector<double> hwmProgram, fileProgram, baseline, gl, touched, pictures, underruns, delays, cpuProgram, cpuFloor;
  std::vector<double> userProgram, systemProgram, userFloor, systemFloor;
  std::vector<TFrames> framesProgram, framesFloor;
  std::map<std::string, std::vector<double>> threads;
  // Each pass adds exactly one entry to every vector above, NAN where nothing was measured, so
  // index i - 1 belongs to run i. The tables below depend on that; skipping an entry would shift
  // all later runs.
  for (int i = 1; i <= wholes; ++i) {
    const std::string p = "whole-program-" + std::to_string(i), f = "whole-floor-" + std::to_string(i);
    TLines pr = ReadLines(p + ".result"), pt = ReadLines(p + ".trace"), pl = ReadLines(p + ".log");
    TLines ps = ReadLines(p + ".sound"), fr = ReadLines(f + ".result"), ft = ReadLines(f + ".trace");
    TFrames a = FramesOf(pt), b = FramesOf(ft);
    framesProgram.push_back(a);
    framesFloor.push_back(b);
    medianProgram.push_back(a.Median);
    medianFloor.push_back(b.Median);
    p99Program.push_back(a.P99);
    p99Floor.push_back(b.P99);
    // The longest interval is divided by the median of its own run, so runs with different frame
    // rates can be compared: 50 ms against a median of 20 ms gives 2.5.
    slowestRatio.push_back(a.Longest / a.Median);
    slowestFloor.push_back(b.Longest / b.Median);
    anonProgram.push_back(Value(pr, "peak_anon_kb"));
    hwmProgram.push_back(Value(pr, "maxrss_kb"));
    fileProgram.push_back(Value(pr, "peak_file_kb"));
    // What the floor's anonymous memory grew by over its uploads is taken as the size of GL's
    // texture storage.
    gl.push_back(Value(ft, "anon_after_kb") - Value(ft, "anon_before_kb"));
    // Before its uploads the floor holds the atlas's written pages already.
    baseline.push_back(Value(ft, "anon_before_kb") - Value(ft, "atlas_touched_kb"));
    touched.push_back(Value(ft, "atlas_touched_kb"));
    // The pictures' pixel arrays live for the whole run too: decompressed, they are the
    // program's own memory.
    double pixels = 0;
    // Sums the sizes over all log lines that state one. The 19 is the length of the searched text
    // and must change with it; bytes are divided by 1024 to match the other figures, so 4194304
    // adds 4096.
    for (const std::string& line : pl) {
      const std::size_t at = line.find("Pixel Data size is ");
      if (at != std::string::npos) pixels += std::atof(line.c_str() + at + 19) / 1024.0;
    }
    pictures.push_back(pixels);
    // The memory floor is made of these three parts. The baseline of a GL process is not in it and
    // gets a row of its own. Each part must be in the same unit of 1024 bytes.
    mustLive.push_back(gl.back() + touched.back() + pixels);
    // Counts log lines, so a line that mentions an underrun twice counts once.
    int count = 0;
    for (const std::string& line : pl)
      if (line.find("underrun") != std::string::npos) ++count;
    underruns.push_back(count);
    // The first burst after the window was mapped, less the song's own lead-in.
    const double map = Value(pt, "map");
    // Bursts from more than 50 ms before the mapping are passed over. With the window mapped at
    // 1000 ms, bursts at 900 and 1060 and a lead-in of 20, the burst at 1060 is taken and the
    // delay is 40 ms. Without a matching burst, or without a mapping time, the delay is NAN.
    double first = NAN;
    for (double burst : Values(ps, "burst"))
      if (burst > map - 50e6) {
        first = burst;
        break;
      }
    delays.push_back(first - map - Value(ps, "song_lead_ns"));
    userProgram.push_back(Value(pr, "user_us") / 1e6);
    systemProgram.push_back(Value(pr, "system_us") / 1e6);
    userFloor.push_back(Value(fr, "user_us") / 1e6);
    systemFloor.push_back(Value(fr, "system_us") / 1e6);
    cpuProgram.push_back(userProgram.back() + systemProgram.back());
    cpuFloor.push_back(userFloor.back() + systemFloor.back());
    // Threads by name; the main thread is the one whose id is the process's.
    const double clockTicks = double(sysconf(_SC_CLK_TCK));
    // Made anew for each run, so numbering starts again at 1 and the k-th thread of a name is
    // pooled with the k-th of that name in the other runs, in the order of the trace lines.
    std::map<std::string, int> seen;
    // Value stops at the first thread line, so the first thread listed in the trace is the one
    // called main.
    const double mainTid = Value(pt, "thread");
    for (const std::string& line : pt) {
      if (line.compare(0, 7, "thread ") != 0) continue;
      // Splitting at blanks works because the tracer has already replaced spaces in thread names
      // with underscores.
      std::istringstream fields(line.substr(7));
      std::string tid, name;
      double user = 0, system = 0;
      fields >> tid >> name >> user >> system;
      // On Linux a new thread inherits its creator's name until it is given another, so a thread
      // other than main that is still called tolvane is shown as unnamed.
      if (std::atof(tid.c_str()) == mainTid) name = "main";
      else if (name == "tolvane") name = "unnamed";
      // The number keeps threads of one name apart: two called worker become "worker #1" and
      // "worker #2".
      name += " #" + std::to_string(++seen[name]);
      // Each thread gets two keys that differ only in their ending, and the thread table relies on
      // both being there. A thread absent from some runs has fewer entries, so its median covers
      // just the runs that had it.
      threads[name + " user"].push_back(user / clockTicks);
      threads[name + " system"].push_back(system / clockTicks);
    }
  }
  const double frameRatio = Median(medianProgram) / Median(medianFloor);
  const double memoryRatio = Median(anonProgram) / Median(mustLive);
  const double longest = Median(slowestRatio);

  std::printf("# Tolvane bench, %s\n\n", machine.empty() ? "" : machine[0].c_str());
  for (std::size_t i = 1; i < machine.size(); ++i) std::printf("- %s\n", machine[i].c_str());
  std::printf("\nEach figure beside its floor in the same bench run: start-up as the median of %d runs\n"
              "of each, interleaved; the whole-run figures as the median of %d runs of 77 s each,\n"
              "interleaved with the reference loop.\n\n",
              startups, wholes);
  // Six columns, the last without a heading for the verdict. Each row below has to fill or leave
  // blank all six.
  std::printf("| Figure | Program | Floor | Ratio | Bar | |\n|---|---|---|---|---|---|\n");
  // The bar stands twice in each such row, once in the printed text and once in the comparison,
  // and both must be changed together.
  std::printf("| Start-up: exec to the end of the first swap | %s | %s | %s | ≤ 1.20 | %s |\n",
              Ms(Median(startProgram)).c_str(), Ms(Median(startFloor)).c_str(), Format(startupRatio, "%.3f").c_str(),
              Verdict(startupRatio <= 1.2).c_str());
  std::printf("| Frame interval, median | %s | %s | %s | ≤ 1.05 | %s |\n", Ms(Median(medianProgram)).c_str(),
              Ms(Median(medianFloor)).c_str(), Format(frameRatio, "%.3f").c_str(),
              Verdict(frameRatio <= 1.05).c_str());
  std::printf("| Frame interval, 99th percentile | %s | %s | %s | | |\n", Ms(Median(p99Program)).c_str(),
              Ms(Median(p99Floor)).c_str(), Format(Median(p99Program) / Median(p99Floor), "%.3f").c_str());
  // Both figures are multiples of a median interval, not times, so they are printed without a
  // unit.
  std::printf("| Longest frame interval after the first frame, in medians of its run | %s | %s | | ≤ 2 | %s |\n",
              Format(longest, "%.2f").c_str(), Format(Median(slowestFloor), "%.2f").c_str(),
              Verdict(longest <= 2).c_str());
  // The floor cell gives the median of the sums, then the median of each part. Each median is
  // taken by itself, so the parts need not add up exactly to the figure before them.
  std::printf("| Anonymous memory, peak, against GL's texture storage + the atlas's touched pages + the "
              "pictures' pixel arrays | %s | %s (%s + %s + %s) | %s | ≤ 1.10 | %s |\n",
              Mb(Median(anonProgram)).c_str(), Mb(Median(mustLive)).c_str(), Mb(Median(gl)).c_str(),
              Mb(Median(touched)).c_str(), Mb(Median(pictures)).c_str(), Format(memoryRatio, "%.3f").c_str(),
              Verdict(memoryRatio <= 1.1).c_str());
  std::printf("| Anonymous memory of a GL process before any texture (the floor's) | | %s | | | |\n",
              Mb(Median(baseline)).c_str());
  std::printf("| Resident memory, peak (VmHWM), and its file-backed part (the bundle's pages) | %s, %s | | | | |\n",
              Mb(Median(hwmProgram)).c_str(), Mb(Median(fileProgram)).c_str());
  // The worst run decides here, not the median, so one underrun in one run is enough to miss the
  // bar.
  const double maxUnderruns = *std::max_element(underruns.begin(), underruns.end());
  std::printf("| Sound: underruns in a whole run (most of any run) | %.0f | | | 0 | %s |\n", maxUnderruns,
              Verdict(maxUnderruns == 0).c_str());
  const double delay = Median(delays);
  std::printf("| Sound: window mapped to the first sound at the sink | %s | | | ≤ 100 ms | %s |\n", Ms(delay).c_str(),
              Verdict(delay <= 100e6).c_str());
  std::printf("| CPU of a whole run, user + system | %s s (%s + %s) | %s s (%s + %s) | %s | | |\n",
              Format(Median(cpuProgram), "%.1f").c_str(), Format(Median(userProgram), "%.1f").c_str(),
              Format(Median(systemProgram), "%.1f").c_str(), Format(Median(cpuFloor), "%.1f").c_str(),
              Format(Median(userFloor), "%.1f").c_str(), Format(Median(systemFloor), "%.1f").c_str(),
              Format(Median(cpuProgram) / Median(cpuFloor), "%.3f").c_str());

  std::vector<double> perFrameProgram, perFrameFloor;
  for (int i = 0; i < wholes; ++i) {
    // Seconds are turned into nanoseconds for Ms: 7.7 s over 4620 frames is about 1666667 ns,
    // shown as 1.7 ms.
    perFrameProgram.push_back(cpuProgram[std::size_t(i)] * 1e9 / framesProgram[std::size_t(i)].Frames);
    perFrameFloor.push_back(cpuFloor[std::size_t(i)] * 1e9 / framesFloor[std::size_t(i)].Frames);
  }
  std::printf("| CPU per presented frame | %s | %s | %s | | |\n", Ms(Median(perFrameProgram)).c_str(),
              Ms(Median(perFrameFloor)).c_str(),
              Format(Median(perFrameProgram) / Median(perFrameFloor), "%.3f").c_str());

  // The program beside the same program with the raw bundle (and with its bundle
  // decompressed without reading ahead), cold and warm.
  const std::vector<std::string> kinds = {"compressed", "sequential", "raw"}, caches = {"cold", "warm"};
  // Keys are the cache state followed directly by the kind, such as "coldraw" or "warmcompressed".
  std::map<std::string, std::vector<double>> start, anon, file;
  // The cold raw results alone set the number of rounds. A file lacking for another combination
  // gives NAN entries, so each vector still has one entry per round. With no rounds this whole
  // section is left out.
  const int rounds = Count("bundle-cold-raw-");
  for (int i = 1; i <= rounds; ++i)
    for (const std::string& kind : kinds)
      for (const std::string& cache : caches) {
        const std::string name = "bundle-" + cache + "-" + kind + "-" + std::to_string(i);
        TLines r = ReadLines(name + ".result"), t = ReadLines(name + ".trace");
        start[cache + kind].push_back(Value(t, "swap") - Value(r, "exec_ns"));
        anon[cache + kind].push_back(Value(r, "peak_anon_kb"));
        file[cache + kind].push_back(Value(r, "peak_file_kb"));
      }
  if (rounds > 0) {
    TLines sizes = ReadLines("sizes.txt");
    std::istringstream sizeFields(sizes.empty() ? "" : sizes[0]);
    std::string word;
    // The line holds one word, which is skipped, then the sizes in bytes in the order of `kinds`.
    // Sizes that an empty or short line does not reach stay NAN and print as dashes.
    double size[3] = {NAN, NAN, NAN};
    sizeFields >> word >> size[0] >> size[1] >> size[2];
    std::printf("\n## Size and start-up against the raw bundle (medians of %d runs each, interleaved)\n\n"
                "Start-up from the exec to the end of the first swap; cold: the program's file dropped from the\n"
                "page cache just before. Memory: the peaks of the warm runs, anonymous + file-backed.\n\n"
                "| Figure | Compressed, reading ahead | Compressed, one after the other | Raw | Ratio | Bar | |\n"
                "|---|---|---|---|---|---|---|\n",
                rounds);
    // File sizes are in decimal megabytes, so the bar of 12 MB is 12e6 bytes, unlike the MiB of
    // the memory figures.
    std::printf("| Size of the program file | %s MB | %s MB | %s MB | %s | ≤ 12 MB | %s |\n",
                Format(size[0] / 1e6, "%.2f").c_str(), Format(size[1] / 1e6, "%.2f").c_str(),
                Format(size[2] / 1e6, "%.2f").c_str(), Format(size[0] / size[2], "%.3f").c_str(),
                Verdict(size[0] <= 12e6).c_str());
    for (const std::string& cache : caches) {
      const double ratio = Median(start[cache + "compressed"]) / Median(start[cache + "raw"]);
      // A cold start must be strictly faster than with the raw bundle, while a warm one may take
      // up to a tenth longer: 108 ms against 100 ms holds warm but not cold.
      const bool holds = cache == "cold" ? ratio < 1 : ratio <= 1.1;
      std::printf("| Start-up, %s | %s | %s | %s | %s | %s | %s |\n", cache.c_str(),
                  Ms(Median(start[cache + "compressed"])).c_str(), Ms(Median(start[cache + "sequential"])).c_str(),
                  Ms(Median(start[cache + "raw"])).c_str(), Format(ratio, "%.3f").c_str(),
                  cache == "cold" ? "< 1" : "≤ 1.10", Verdict(holds).c_str());
    }
    // Anonymous and file-backed peaks are added run by run before the median is taken. The index
    // follows `kinds`: 0 compressed, 1 sequential, 2 raw.
    std::vector<double> total[3];
    for (int k = 0; k < 3; ++k)
      for (std::size_t i = 0; i < anon["warm" + kinds[std::size_t(k)]].size(); ++i)
        total[k].push_back(anon["warm" + kinds[std::size_t(k)]][i] + file["warm" + kinds[std::size_t(k)]][i]);
    const double memoryRatioRaw = Median(total[0]) / Median(total[2]);
    // Builds a cell with the median of the sums first and the medians of its two parts in
    // brackets.
    auto memory = [&](int k) {
      const std::string& kind = kinds[std::size_t(k)];
      return Mb(Median(total[k])) + " (" + Mb(Median(anon["warm" + kind])) + " + " + Mb(Median(file["warm" + kind])) + ")";
    };
    std::printf("| Resident memory, peak, anonymous + file | %s | %s | %s | %s | ≤ 1 | %s |\n", memory(0).c_str(),
                memory(1).c_str(), memory(2).c_str(), Format(memoryRatioRaw, "%.3f").c_str(),
                Verdict(memoryRatioRaw <= 1).c_str());
    for (const std::string& cache : caches) {
      std::printf("\n%s start-up of each round, compressed / one after the other / raw:", cache.c_str());
      for (int i = 0; i < rounds; ++i)
        std::printf(" %s / %s / %s;", Format(start[cache + "compressed"][std::size_t(i)] / 1e6, "%.0f").c_str(),
                    Format(start[cache + "sequential"][std::size_t(i)] / 1e6, "%.0f").c_str(),
                    Format(start[cache + "raw"][std::size_t(i)] / 1e6, "%.0f").c_str());
      std::printf(" ms\n");
    }
    TLines evictions = ReadLines("evictions.txt");
    double left = 0;
    // Each line must end in ": " and a count. The last such mark is looked for, so one earlier in
    // the line does not matter; "a: b: 3" gives 3.
    for (const std::string& line : evictions) left = std::max(left, std::atof(line.c_str() + line.rfind(": ") + 2));
    std::printf("\nPages of a program file left in the cache after an eviction, at most: %.0f\n", left);
  }

  std::printf("\n## Start-up steps (medians; from the program's log lines and the floor's)\n\n"
              "| Step | Program | Floor |\n|---|---|---|\n");
  // Walks the program's steps and looks up the floor's by the same key; a step known only to the
  // floor would not be printed.
  for (const auto& [step, values] : stepsProgram) {
    auto floor = stepsFloor.find(step);
    std::printf("| %s | %s | %s |\n", step.substr(2).c_str(), Ms(Median(values)).c_str(),
                floor == stepsFloor.end() ? "—" : Ms(Median(floor->second)).c_str());
  }
  std::printf("\nStart-up of each run, program / floor:");
  for (int i = 0; i < startups; ++i)
    std::printf(" %s / %s;", Format(startProgram[std::size_t(i)] / 1e6, "%.0f").c_str(),
                Format(startFloor[std::size_t(i)] / 1e6, "%.0f").c_str());
  std::printf(" ms\n");

  std::printf("\n## Whole runs\n\n| Run | Frames | Median | 99th percentile | Longest | Over 2 x median "
              "| Anonymous peak | Underruns | Sound delay |\n|---|---|---|---|---|---|---|---|---|\n");
  for (int i = 0; i < wholes; ++i) {
    const TFrames& a = framesProgram[std::size_t(i)];
    const TFrames& b = framesFloor[std::size_t(i)];
    std::printf("| program %d | %d | %s | %s | %s | %d | %s | %.0f | %s |\n", i + 1, a.Frames, Ms(a.Median).c_str(),
                Ms(a.P99).c_str(), Ms(a.Longest).c_str(), a.Slow, Mb(anonProgram[std::size_t(i)]).c_str(),
                underruns[std::size_t(i)], Ms(delays[std::size_t(i)]).c_str());
    std::printf("| reference loop %d | %d | %s | %s | %s | %d | | | |\n", i + 1, b.Frames, Ms(b.Median).c_str(),
                Ms(b.P99).c_str(), Ms(b.Longest).c_str(), b.Slow);
  }

  std::printf("\n## CPU seconds of the program's threads (median of the whole runs)\n\n"
              "| Thread | User | System |\n|---|---|---|\n");
  // Takes the " user" keys only, so each thread gets one row: "main #1 user" is cut to "main #1",
  // and its system time is fetched under the matching key.
  for (const auto& [name, values] : threads) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, " user") != 0) continue;
    const std::string thread = name.substr(0, name.size() - 5);
    std::printf("| %s | %s | %s |\n", thread.c_str(), Format(Median(values), "%.2f").c_str(),
                Format(Median(threads[thread + " system"]), "%.2f").c_str());
  }

  // The benchmark's output is optional and is copied as it stands into a code block, which keeps
  // its columns aligned.
  TLines upload = ReadLines("upload.txt");
  if (!upload.empty()) {
    std::printf("\n## In-process costs of the start-up's big steps (Google Benchmark)\n\n```\n");
    for (const std::string& line : upload) std::printf("%s\n", line.c_str());
    std::printf("```\n");
  }
  return 0;
}
