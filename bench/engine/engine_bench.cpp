// Engine benchmarks. Figures (per run, same machine):
//   BM_MatchScanPerParticle/F/K / BM_MatchScanLiteral/F   matchScan of one particle with
//                                                   kernel K (scalar, AVX2, AVX-512) and
//                                                   the literal steps, on the benchmark
//                                                   room (F = 0) or a real fr079 scan and
//                                                   map (F = 1); BM_MatchScanTurnedGrid/F
//                                                   the earlier path over the turned grid
//   BM_SetScan                                      drawing a 361-beam scan
//   BM_LaserCycle/N/threads                         whole laser-only cycle
//   BM_Resample/N, BM_CollectBlocks/N               linear in N
//   BM_MemoryAfter20Cycles/N                        bytes per particle (counter) on the Wean
//                                                   map (a synthetic map if it is absent)
//   BM_CameraCycle/N/threads/copy                   whole camera cycle (SIFT, landmark and
//                                                   laser updates) on a rendered textured
//                                                   room after 30 warm-up cycles; copy = 1
//                                                   gives every particle its own landmark
//                                                   list after each cycle, as resampling
//                                                   did before the lists were shared
// At the end a summary prints the ratios of each optimised path to its straightforward
// version and the scaling figures, all from this run.
// The engine's progress messages are discarded while the benchmarks run.
// Each subject is in its own file (scan_match, laser_cycle, resample, memory and
// camera_cycle _bench.cpp); this file holds the shared fixtures, the summary and main.
#include "bench/engine/engine_bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <iostream>

using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::placeParticles;

namespace engine_bench {

// A 20 m x 15 m room with pillars and wall pieces: walls in view in every direction.
const FloatMap& benchMap() {
  // A static local, so the room is built on the first call and each later call returns the same
  // object. Callers may keep the reference for the life of the program, and scans and particle
  // sets made from it share one map.
  static const FloatMap map = [] {
    // 150 rows of 200 characters for 15 m by 20 m, so one cell is 0.1 m.
    std::vector<std::string> rows(150, std::string(200, '.'));
    rows.front() = rows.back() = std::string(200, '#');
    for (auto& r : rows) r.front() = r.back() = '#';
    // 3 x 3 cell pillars start at x = 15, 38, ... 176 and y = 12, 43, ... 136, which makes 8 x 5 =
    // 40 of them. The bounds 190 and 140 leave room for the two extra cells of each block: the
    // last one ends at x = 178, y = 138, clear of the outer wall at 199 and 149.
    for (int x = 15; x < 190; x += 23)
      for (int y = 12; y < 140; y += 31)
        for (int d = 0; d < 3; ++d)
          for (int e = 0; e < 3; ++e)
            rows[static_cast<std::size_t>(y + d)][static_cast<std::size_t>(x + e)] = '#';
    return test_world::mapFromRows(rows);
  }();
  return map;
}

// Pose of a robot driving a loop through the room (mm, rad).
PoseMm loopPose(int k) {
  // 0.02 rad per step closes the loop after about 314 steps, each 80 to 100 mm long. Step 0 is at
  // (15000, 7500) facing +y. The heading is the tangent of a circle, so on this ellipse it matches
  // the direction of travel exactly only at the ends of the axes, and it grows with k without
  // being wrapped.
  const double a = 0.02 * k;
  return PoseMm{10000.0 + 5000.0 * std::cos(a), 7500.0 + 4000.0 * std::sin(a), a + kPi / 2};
}

LaserScan scanAt(const PoseMm& p) {
  return test_world::simulateScan(benchMap(), p.x, p.y, p.heading, 361, 180.0);
}

// The position is in metres here, while loopPose and scanAt work in millimetres, so a caller
// starting from a PoseMm divides by 1000 first, as the camera benchmark does.
InitialParticleSet initialSet(const FloatMap& map, int n, double xM, double yM, double heading) {
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = xM;
  staging.initialPoseY = yM;
  staging.initialPoseHeading = heading;
  return std::move(*placeParticles(staging, map, n, droppedMessages()));
}

namespace {
// A stream buffer that drops everything.
struct NullBuffer : std::streambuf {
  // With no put area each character arrives here. Returning it unchanged reports success; the base
  // class version returns end-of-file, which would set the stream's bad bit.
  int overflow(int c) override { return c; }
};
}  // namespace

std::ostream& droppedMessages() {
  // The buffer is constructed before the stream that points to it and is therefore destroyed after
  // it. Both are static because engines keep using the returned reference after this call.
  static NullBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace engine_bench

namespace {

using namespace engine_bench;

// Console output, then the figures that compare paths measured in this run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Passing OO_Tabular alone leaves the colour option off, so no colour codes end up in the
  // report.
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  // The library calls this as results come in. It prints them as usual and also files them under
  // the run's name, where Finalize looks them up once everything has run.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A failed run leaves no entry, so the summary drops the lines that need it instead of
      // printing a ratio from nothing.
      if (run.error_occurred || run.iterations == 0) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // run_name carries no aggregate suffix, so the median is stored under the same key as the
      // single repetitions, which are reported before it, and replaces their values.
      std::string name = run.run_name.str();
      // Times are per iteration in the unit the benchmark was registered with, nanoseconds by
      // default. Finalize relies on that: it divides some values by 1e3 or 1e6 and prints others
      // directly as ms, so changing a benchmark's Unit means changing its summary line too.
      wall_[name] = run.GetAdjustedRealTime();
      cpu_[name] = run.GetAdjustedCPUTime();
      // Counters share one map under "run name#counter", for example
      // "BM_CameraCycle/100/1/0/iterations:20#threads".
      for (const auto& c : run.counters) counters_[name + "#" + c.first] = c.second.value;
    }
  }
  // Each block below rebuilds the exact names under which the library reported the runs, including
  // suffixes such as "/iterations:20". A name that doesn't match is skipped silently, so a
  // filtered run gives a shorter summary, but so does a registration whose arguments were changed
  // without changing the name here.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    // snprintf cuts a piece at 255 characters; lines with a varying number of parts are therefore
    // gathered in a std::string, piece by piece.
    char line[256];
    auto say = [&](const char* text) { out << text << '\n'; };
    say("");
    say("== Summary (ratios from this run)");
    std::snprintf(line, sizeof line, "hardware threads: %u", std::thread::hardware_concurrency());
    say(line);
    for (int fixture : {0, 1}) {
      const std::string lit = "BM_MatchScanLiteral/" + std::to_string(fixture);
      // The literal steps are the numerator of each ratio in this block, so without them the whole
      // fixture is left out.
      if (!has(cpu_, lit)) continue;
      const std::string base = "BM_MatchScanPerParticle/" + std::to_string(fixture) + "/";
      // The flag is read from the run with kernel 0. operator[] gives 0 for an absent counter,
      // which selects the benchmark room label.
      const bool real = counters_[base + "0#real_log"] > 0;
      std::snprintf(line, sizeof line,
                    "matchScan per particle, one thread, %s: literal steps %.1f us",
                    real ? "real fr079 scan and map" : "benchmark room", cpu_[lit] / 1e3);
      std::string text = line;
      const std::string turned = "BM_MatchScanTurnedGrid/" + std::to_string(fixture);
      if (has(cpu_, turned)) {
        // Ratios are literal time over path time: 800 us against 100 us prints 8.0x.
        std::snprintf(line, sizeof line, "; turned-grid path %.1f us (%.1fx)", cpu_[turned] / 1e3,
                      cpu_[lit] / cpu_[turned]);
        text += line;
      }
      // k is both the last argument in the benchmark's name and the index into kKernelNames, so
      // the two orders must agree.
      for (int k = 0; k < 3; ++k) {
        const std::string name = base + std::to_string(k);
        if (!has(cpu_, name)) continue;
        std::snprintf(line, sizeof line, "; %s %.1f us (%.1fx)", kKernelNames[k], cpu_[name] / 1e3,
                      cpu_[lit] / cpu_[name]);
        text += line;
      }
      say(text.c_str());
    }
    // The targets are only printed for the reader; nothing compares the figures with them or
    // changes the exit code.
    say("  (targets: widest kernel >= 30x, scalar >= 8x the literal steps)");
    if (has(cpu_, "BM_SetScan")) {
      std::snprintf(line, sizeof line, "drawing a 361-beam scan (once per cycle): %.2f ms",
                    cpu_["BM_SetScan"] / 1e6);
      say(line);
    }
    for (int n : {100, 500, 1000, 10000}) {
      // "process_time" means CPU time is summed over all threads of the process, which is what
      // makes the CPU comparison between thread counts below meaningful; "real_time" marks timing
      // by the wall clock.
      const std::string one = "BM_LaserCycle/" + std::to_string(n) + "/1/process_time/real_time";
      if (!has(wall_, one)) continue;
      std::snprintf(line, sizeof line,
                    "laser-only cycle N=%d, 361 beams: 1 thread %.2f ms (CPU %.2f ms)", n,
                    wall_[one], cpu_[one]);
      std::string text = line;
      for (const char* t : {"2", "0"}) {
        const std::string other =
            "BM_LaserCycle/" + std::to_string(n) + "/" + t + "/process_time/real_time";
        if (!has(wall_, other)) continue;
        // The thread count printed comes from the run's counter, since the argument "0" in the
        // name is not itself a number of threads.
        const double threads = counters_[other + "#threads"];
        // Speed-up compares wall times and the percentage compares CPU: 4.0 ms wall against 2.5 ms
        // is 1.60x, and 4.0 ms CPU growing to 4.2 ms is +5.0 %.
        std::snprintf(line, sizeof line,
                      "; %d threads %.2f ms (speed-up %.2fx, CPU %.2f ms = %+.1f %%)",
                      static_cast<int>(threads), wall_[other], wall_[one] / wall_[other],
                      cpu_[other], 100.0 * (cpu_[other] / cpu_[one] - 1.0));
        text += line;
      }
      say(text.c_str());
    }
    for (const char* n : {"100/", "1000/"}) {
      // The fixed iteration count is part of the name. n[3] is '/' in "100/" and '0' in "1000/",
      // so the first gets 300 and the second 40.
      const std::string one = std::string("BM_LaserCycleSame/") + n +
                              "1/iterations:" + (n[1] == '0' && n[3] == '0' ? "40" : "300") +
                              "/process_time/real_time";
      const std::string two = std::string("BM_LaserCycleSame/") + n +
                              "2/iterations:" + (n[1] == '0' && n[3] == '0' ? "40" : "300") +
                              "/process_time/real_time";
      if (!has(wall_, one) || !has(wall_, two)) continue;
      // The precision strlen(n) - 1 drops the trailing slash, so "1000/" prints as 1000.
      std::snprintf(
          line, sizeof line,
          "the same laser-only cycles N=%.*s: 1 thread %.2f ms (CPU %.2f ms); 2 threads %.2f ms "
          "(speed-up %.2fx, CPU %.2f ms = %+.1f %%)",
          static_cast<int>(std::strlen(n)) - 1, n, wall_[one], cpu_[one], wall_[two],
          wall_[one] / wall_[two], cpu_[two], 100.0 * (cpu_[two] / cpu_[one] - 1.0));
      say(line);
    }
    for (const char* n : {"100/2/iterations:300", "100/4/iterations:300", "100/15/iterations:300",
                          "1000/2/iterations:40", "1000/15/iterations:40"}) {
      const std::string name = std::string("BM_LaserCycleThreadCost/") + n;
      if (!has(counters_, name + "#cpu1_ms")) continue;
      // atoi stops at the first non-digit: from "100/15/iterations:300" the text after the first
      // slash gives 15, and atoi(n) below gives 100.
      const int threads = std::atoi(std::strchr(n, '/') + 1);
      // The note at the end appears unless the same_estimate counter is above 0, so an absent
      // counter triggers it as well.
      std::snprintf(line, sizeof line,
                    "laser-only cycles taking turns on 1 and %d threads, N=%d: CPU %.2f / %.2f ms "
                    "(%+.1f %%), "
                    "wall %.2f / %.2f ms (speed-up %.2fx)%s",
                    threads, std::atoi(n), counters_[name + "#cpu1_ms"],
                    counters_[name + "#cpuT_ms"], counters_[name + "#cpu_extra_pct"],
                    counters_[name + "#wall1_ms"], counters_[name + "#wallT_ms"],
                    counters_[name + "#wall1_ms"] / counters_[name + "#wallT_ms"],
                    counters_[name + "#same_estimate"] > 0 ? "" : " (ENGINES DIFFER)");
      say(line);
    }
    for (const char* fixture : {"0", "1"}) {
      const std::string name = std::string("BM_ScoringThreadCost/") + fixture + "/iterations:300";
      if (!has(counters_, name + "#cpu1_ms")) continue;
      std::snprintf(line, sizeof line,
                    "scoring 64 particles against a fixed scan (%s) in turns on 1 and 2 threads: "
                    "CPU %.3f / %.3f ms "
                    "(%+.1f %%)",
                    fixture[0] == '0' ? "room" : "fr079", counters_[name + "#cpu1_ms"],
                    counters_[name + "#cpu2_ms"], counters_[name + "#cpu_extra_pct"]);
      say(line);
    }
    for (const char* between : {"0/0", "700/1"}) {
      for (const char* n : {"2", "4", "15"}) {
        // The "#" is already at the end of this name, so counter names are appended without one,
        // unlike in the blocks above.
        const std::string name =
            std::string("BM_ScoringCallCost/1/") + n + "/" + between + "/iterations:200#";
        if (!has(counters_, name + "caller_us")) continue;
        std::snprintf(line, sizeof line,
                      "one warm scoring call, 64 particles on %s threads%s: %.2f us on the calling "
                      "thread, %.2f us "
                      "on the workers (slowest %.2f us)",
                      n,
                      between[0] == '0' ? ", runs back to back"
                                        : ", 0.7 ms serial and a new scan grid between runs",
                      counters_[name + "caller_us"], counters_[name + "workers_us"],
                      counters_[name + "slowest_us"]);
        say(line);
      }
    }
    for (const char* n : {"100/2", "100/15", "1000/15"}) {
      const std::string name = std::string("BM_RunnerThreadCost/") + n + "/iterations:300#";
      if (!has(counters_, name + "cpu1_ms")) continue;
      std::snprintf(line, sizeof line,
                    "the runner alone, nothing shared (0.7 ms serial + %d x 9 us) in turns on 1 "
                    "and %d threads "
                    "(%.0f woken): CPU %.3f / %.3f ms (%+.1f %%, %+.0f us per run), wall %.3f / "
                    "%.3f ms (speed-up %.2fx)",
                    std::atoi(n), std::atoi(std::strchr(n, '/') + 1),
                    counters_[name + "threads_used"], counters_[name + "cpu1_ms"],
                    counters_[name + "cpuT_ms"], counters_[name + "cpu_extra_pct"],
                    counters_[name + "extra_us_per_run"], counters_[name + "wall1_ms"],
                    counters_[name + "wallT_ms"],
                    counters_[name + "wall1_ms"] / counters_[name + "wallT_ms"]);
      say(line);
    }
    say("  (targets: N=100 <= 5 ms and N=1000 <= 50 ms on 1 and on 2 threads; CPU of a parallel "
        "cycle <= +5 %)");
    for (const char* what : {"BM_Resample", "BM_CollectBlocks"}) {
      const std::string small = std::string(what) + "/10000", large = std::string(what) + "/100000";
      if (!has(wall_, small) || !has(wall_, large)) continue;
      // what + 3 skips "BM_". Linear work going from 2 ms to 20 ms gives 10.0, n log n would give
      // about 12.5 and quadratic work 100.
      std::snprintf(line, sizeof line,
                    "%s: N=10000 %.3f ms, N=100000 %.3f ms, ratio %.1f for 10x the particles "
                    "(linear: about 10)",
                    what + 3, wall_[small], wall_[large], wall_[large] / wall_[small]);
      say(line);
    }
    for (int n : {100, 1000, 10000}) {
      const std::string name = "BM_MemoryAfter20Cycles/" + std::to_string(n) + "/iterations:1";
      if (!has(counters_, name + "#bytes_per_particle")) continue;
      // Megabytes are decimal: 50000 bytes per particle at N=10000 print as 500.0 MB.
      const double perParticle = counters_[name + "#bytes_per_particle"];
      std::snprintf(
          line, sizeof line,
          "memory after 20 cycles (%s map), N=%d: %.0f bytes per particle, %.1f MB in all%s",
          counters_[name + "#wean_map"] > 0 ? "Wean" : "synthetic", n, perParticle,
          perParticle * n / 1e6, n == 10000 ? " (target < 2000 MB)" : "");
      say(line);
    }
    const std::string base = "BM_CameraCycle/100/";
    for (const char* t : {"1", "0"}) {
      // The third argument is the copy switch of BM_CameraCycle: 0 keeps the lists shared, 1
      // unshares them inside the timed part. The times are already in ms, as that benchmark sets
      // its unit.
      const std::string shared = base + t + "/0/iterations:20",
                        copied = base + t + "/1/iterations:20";
      if (!has(wall_, shared) || !has(wall_, copied)) continue;
      std::snprintf(line, sizeof line,
                    "camera cycle N=100, %d thread(s), %.0f landmarks per particle: landmark lists "
                    "copied %.1f ms, shared %.1f ms (%.2fx)",
                    static_cast<int>(counters_[shared + "#threads"]),
                    counters_[shared + "#landmarks_per_particle"], wall_[copied], wall_[shared],
                    wall_[copied] / wall_[shared]);
      say(line);
    }
    // Combines both gains, threads and sharing, by comparing the slowest setup with the fastest
    // intended one.
    if (has(wall_, base + "1/1/iterations:20") && has(wall_, base + "0/0/iterations:20")) {
      std::snprintf(line, sizeof line,
                    "camera cycle N=100: one thread with copied lists %.1f ms -> all threads with "
                    "shared lists %.1f ms (%.1fx)",
                    wall_[base + "1/1/iterations:20"], wall_[base + "0/0/iterations:20"],
                    wall_[base + "1/1/iterations:20"] / wall_[base + "0/0/iterations:20"]);
      say(line);
    }
    out.flush();
  }

 private:
  // Looks up without inserting, and requires a value above 0 so that a tested entry can serve as a
  // divisor.
  static bool has(const std::map<std::string, double>& m, const std::string& k) {
    return m.count(k) != 0 && m.at(k) > 0;
  }
  std::map<std::string, double> wall_, cpu_, counters_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever remains is unrecognised. This is
  // checked before standard output is redirected.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The report goes to the original standard output; the engine's messages go to
  // droppedMessages() and the block pool's overflow texts (standard output) nowhere.
  const int reportFd = dup(STDOUT_FILENO);
  // The duplicate descriptor still refers to the original output after dup2 below has replaced
  // descriptor 1.
  FILE* reportFile = fdopen(reportFd, "w");
  // The reporter needs a std::ostream, and this libstdc++ extension makes a stream buffer from a C
  // FILE.
  __gnu_cxx::stdio_filebuf<char> reportBuffer(reportFile, std::ios::out);
  std::ostream report(&reportBuffer);
  // Text still waiting in stdout's buffer must leave before the switch, or it would be written to
  // /dev/null.
  std::fflush(stdout);
  const int devNull = open("/dev/null", O_WRONLY);
  // Replacing the descriptor itself silences both printf and std::cout; devNull is then a spare
  // copy and can be closed.
  dup2(devNull, STDOUT_FILENO);
  close(devNull);
  SummaryReporter reporter;
  // Both streams must be set before the run, since the reporter otherwise writes to std::cout,
  // which now leads to /dev/null.
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report.flush();
  benchmark::Shutdown();
  return 0;
}
