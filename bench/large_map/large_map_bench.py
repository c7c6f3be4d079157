#!/usr/bin/env python3
"""The localizer on maps of building-complex size, made by tiling the real maps.

Maps: intel's own map, then square maps of the given sides with intel at the lower left
corner (so the intel log, its start pose and reference stay valid) and fr079 and wean,
turned and mirrored, in a grid around it (tiled_map). Every run is the offline runner
with the robust profile on one thread, one run at a time (the largest maps take
gigabytes); peak RSS and CPU are the run's own (wait4).

  tracking   100 particles from the known start pose, the first --track-steps steps
  global     1000 particles without a pose, the first --global-steps steps; converged
             at the first key frame from which the error stays below 0.5 m for the next
             10 key frames (as the global-localization table), and the CPU of the run
  search     global_search_bench on the map with the log's first scans: time to the best
             hypothesis and to five hypotheses (the better of --repeat runs)

  kidnap     100 particles from the known pose at step 2713, steps 2713-3012 spliced to
             8000-8399 (the robot is carried off at step 300): when the recovery says lost
             and found (--states), the error at the end, and the largest gap between two
             estimates (the longest cycle; beside the filter at least --cycle-ms), with the
             search inside the update (recovery_async 0) and beside the filter
             (recovery_async 1, cycles paced at --cycle-ms as a sensor would), on the
             intel map and on the --kidnap-side tiled map

  system     the components themselves, per map and build: PoseFinderComp (robust, 100
             particles, the intel log from the known start, --system-frames frames
             lockstep) fetching the whole map from GridHostComp through the map service
             (tools/demo/demo.sh): the localizer's peak RSS, and the longest wait for an
             estimate (the first frame's: the activation fetches the map and builds the
             fields); the map server's peak RSS while
             the whole map is fetched from it in 1 MB windows (map_server_memory)

  bench/large_map/large_map_bench.py --build BUILD [--before OLD_BUILD] [--quick]
      [--sides 1680,4200,10000] [--out DIR] [--track-steps N] [--global-steps N]
      [--timeout S] [--skip tracking,global,search,kidnap,system] [--kidnap-side 4200]
      [--cycle-ms 100] [--system-frames 100]

--search-threads N: the search also on N threads (new build), and a kidnap row beside the
filter with N search threads (recovery_search_threads).
--before runs the same with another build (of an earlier commit) and prints both rows.
--quick: the intel map and the 1680 x 1680 map, shorter runs. Maps are kept in --out
(default BUILD/large_map) and reused.
"""
import argparse
import math
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATASETS = os.environ.get("MOVO_DATASETS", os.path.join(os.path.dirname(ROOT), "shared", "datasets"))
INTEL_START = ["--USE_INIT_POSE", "1", "--INIT_X", "21.500266", "--INIT_Y", "24.267967",
               "--INIT_HEADING", "-0.354665"]


def measured(cmd, out_path, timeout):
    """Runs cmd with stdout to out_path; returns (peak RSS MB, CPU s, wall s, status)."""
    t0 = time.time()
    with open(out_path, "w") as out, open(out_path + ".err", "w") as err:
        p = subprocess.Popen(cmd, stdout=out, stderr=err)
        status = None
        while status is None:
            pid, st, ru = os.wait4(p.pid, os.WNOHANG)
            if pid == 0:
                if time.time() - t0 > timeout:
                    p.kill()
                    pid, st, ru = os.wait4(p.pid, 0)
                    return ru.ru_maxrss / 1024.0, ru.ru_utime + ru.ru_stime, time.time() - t0, "timeout"
                time.sleep(0.05)
                continue
            status = os.waitstatus_to_exitcode(st)
    return ru.ru_maxrss / 1024.0, ru.ru_utime + ru.ru_stime, time.time() - t0, status


def keyframes():
    ref = {}
    for line in open(os.path.join(DATASETS, "intel", "reference_keyframes.txt")):
        if not line.startswith("#"):
            f = line.split()
            ref[int(f[0])] = (float(f[1]), float(f[2]))
    return ref


def converged_step(run_path, ref):
    """First key frame from which the error stays below 0.5 m for the next 10 key frames."""
    errors = []
    for line in open(run_path):
        f = line.split()
        if len(f) < 3:
            continue
        step = int(f[0])
        if step in ref:
            errors.append((step, math.hypot(float(f[1]) - ref[step][0], float(f[2]) - ref[step][1])))
    for i in range(len(errors) - 10):
        if all(e < 0.5 for _, e in errors[i:i + 11]):
            return str(errors[i][0]), "%.2f" % errors[-1][1]
    return "-", ("%.2f" % errors[-1][1]) if errors else "-"


def make_map(build, side, out):
    if side == 0:
        return os.path.join(DATASETS, "intel", "map.png")
    path = os.path.join(out, "tiled_%d.png" % side)
    if not os.path.exists(path):
        subprocess.run([os.path.join(build, "bench", "large_map", "tiled_map"), "--out", path,
                        "--width", str(side), "--height", str(side),
                        os.path.join(DATASETS, "intel", "map.png"), os.path.join(DATASETS, "fr079", "map.png"),
                        os.path.join(DATASETS, "wean", "map.png")], check=True, stdout=subprocess.DEVNULL)
    return path


def timed_search(searcher, mp, log, repeat, out_path, timeout, extra=()):
    """global_search_bench's best times (s) to one and to five hypotheses, and its status."""
    with open(out_path, "w") as f:
        r = subprocess.run([searcher, "--map", mp, "--log", log, "--hypotheses", "5",
                            "--repeat", str(repeat)] + list(extra), stdout=f,
                           stderr=subprocess.STDOUT, timeout=timeout)
    best = five = None
    for line in open(out_path):
        m = re.search(r"best hypothesis ([\d.]+) ms, 5 hypotheses ([\d.]+) ms", line)
        if m:
            b, v = float(m.group(1)) / 1000.0, float(m.group(2)) / 1000.0
            best = b if best is None else min(best, b)
            five = v if five is None else min(five, v)
    return best, five, r.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--before", default=None)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sides", default=None)
    ap.add_argument("--out", default=None)
    ap.add_argument("--track-steps", type=int, default=None)
    ap.add_argument("--global-steps", type=int, default=None)
    ap.add_argument("--timeout", type=float, default=1800.0)
    ap.add_argument("--repeat", type=int, default=None)
    ap.add_argument("--skip", default="")
    ap.add_argument("--kidnap-side", type=int, default=None)
    ap.add_argument("--cycle-ms", type=int, default=None)
    ap.add_argument("--system-frames", type=int, default=100)
    ap.add_argument("--search-threads", type=int, default=1)
    a = ap.parse_args()
    log = os.path.join(DATASETS, "intel", "log")
    if not os.path.isdir(os.path.join(log, "data")):
        print("(large-map figures skipped: %s missing)" % log)
        return 0
    sides = [0] + [int(s) for s in (a.sides or ("1680" if a.quick else "1680,4200,10000")).split(",") if s]
    track_steps = a.track_steps or (100 if a.quick else 300)
    global_steps = a.global_steps or (150 if a.quick else 400)
    repeat = a.repeat or (1 if a.quick else 3)
    skip = set(a.skip.split(","))
    a.kidnap_side = a.kidnap_side if a.kidnap_side is not None else (1680 if a.quick else 4200)
    a.cycle_ms = a.cycle_ms or (20 if a.quick else 100)
    out = a.out or os.path.join(a.build, "large_map")
    os.makedirs(out, exist_ok=True)
    builds = [("new", a.build)] + ([("old", a.before)] if a.before else [])
    ref = keyframes()

    print("== Large maps (intel log, robust, one thread; tracking %d steps at 100 particles, "
          "global %d steps at 1000)" % (track_steps, global_steps))
    print("| map | cells | build | tracking: peak RSS MB (B/cell), CPU s | global: peak RSS MB, CPU s, "
          "converged at step, final error m | search: best, 5 hypotheses s |")
    print("|---|---|---|---|---|---|")
    for side in sides:
        mp = make_map(a.build, side, out)
        if side == 0:
            w, h = 407, 381
        else:
            w = h = side
        cells = w * h
        for label, build in builds:
            runner = os.path.join(build, "tools", "offline", "pose_finder_offline")
            searcher = os.path.join(build, "tools", "offline", "global_search_bench")
            name = os.path.join(out, "%s_%d" % (label, side))
            track = glob = search = "-"
            if "tracking" not in skip:
                rss, cpu, _, st = measured([runner, "--map", mp, "--log", log, "--profile", "robust",
                                            "--Particle", "100", "--seed", "1", "--threads", "1",
                                            "--steps", str(track_steps)] + INTEL_START,
                                           name + ".track", a.timeout)
                track = "%.0f (%.1f), %.1f%s" % (rss, rss * 1048576.0 / cells, cpu,
                                                 "" if st == 0 else " [%s]" % st)
            if "global" not in skip:
                rss, cpu, _, st = measured([runner, "--map", mp, "--log", log, "--profile", "robust",
                                            "--Particle", "1000", "--seed", "1", "--threads", "1",
                                            "--steps", str(global_steps)], name + ".global", a.timeout)
                conv, final = converged_step(name + ".global", ref)
                glob = "%.0f, %.1f, %s, %s%s" % (rss, cpu, conv, final, "" if st == 0 else " [%s]" % st)
            if "search" not in skip:
                best, five, code = timed_search(searcher, mp, log, repeat, name + ".search", a.timeout)
                search = "%.3f, %.3f" % (best, five) if best is not None else "[%s]" % code
                if a.search_threads > 1 and label == "new":
                    # The same search on several threads (the same hypotheses).
                    tb, tf, _ = timed_search(searcher, mp, log, repeat, name + ".search_threads",
                                             a.timeout, ["--threads", str(a.search_threads)])
                    if tb is not None:
                        search += "; %d threads %.3f, %.3f" % (a.search_threads, tb, tf)
            print("| %s | %.2f·10^6 | %s | %s | %s | %s |" % (
                "intel %d x %d" % (w, h) if side == 0 else "%d x %d" % (w, h), cells / 1e6, label,
                track, glob, search))
            sys.stdout.flush()
    if "system" not in skip:
        system(a, sides, builds, out)
    if "kidnap" not in skip:
        kidnap(a, out, ref)
    return 0


def system(a, sides, builds, out):
    """The localizer and the map server as components (see the module text)."""
    print()
    print("== Components (PoseFinderComp robust, 100 particles, fetching the whole map from "
          "GridHostComp; %d frames lockstep)" % a.system_frames)
    print("| map | cells | build | localizer peak RSS MB (bytes/cell) | longest wait for an estimate s "
          "| map server peak RSS MB (bytes/cell) |")
    print("|---|---|---|---|---|---|")
    for side in sides:
        mp = make_map(a.build, side, out)
        w, h = (407, 381) if side == 0 else (side, side)
        cells = w * h
        for label, build in builds:
            name = os.path.join(out, "%s_%d.system" % (label, side))
            cmd = [os.path.join(ROOT, "tools", "demo", "demo.sh"), build, "--log",
                   os.path.join(DATASETS, "intel", "log"), "--map", mp, "--profile", "robust",
                   "--localizer-seed", "1", "--camera", "off", "--frames", str(a.system_frames),
                   "--init", ",".join(INTEL_START[i] for i in (3, 5, 7)), "--out", name + ".out"]
            with open(name, "w") as f:
                subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, timeout=a.timeout)
            peak = first = "-"
            for line in open(name):
                m = re.match(r"localizer peak resident memory\s+(\d+) MB", line)
                if m:
                    peak = "%s (%.1f)" % (m.group(1), int(m.group(1)) * 1048576.0 / cells)
                m = re.match(r"estimate age median / p99 / max\s+\S+ / \S+ / (\d+) ms", line)
                if m:
                    first = "%.1f" % (int(m.group(1)) / 1000.0)
            server = "-"
            tool = os.path.join(build, "bench", "large_map", "map_server_memory")
            if os.path.exists(tool):
                r = subprocess.run([tool, mp], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, timeout=a.timeout)
                m = re.search(r"map server peak (\d+) MB \(([\d.]+) bytes per cell\)", r.stdout)
                if m:
                    server = "%s (%s)" % (m.group(1), m.group(2))
            print("| %s | %.2f·10^6 | %s | %s | %s | %s |" % (
                "intel %d x %d" % (w, h) if side == 0 else "%d x %d" % (w, h), cells / 1e6, label,
                peak, first, server))
            sys.stdout.flush()


def kidnap(a, out, ref):
    view = os.path.join(out, "kidnap_2713_8000")
    if not os.path.exists(os.path.join(view, "steps.txt")):
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "global", "log_view.py"), "splice",
                        os.path.join(DATASETS, "intel", "log"), view, "2713", "300", "8000", "400"], check=True)
    steps = [int(l) for l in open(os.path.join(view, "steps.txt")) if l.strip()]
    x = y = h = None
    for line in open(os.path.join(DATASETS, "intel", "reference_keyframes.txt")):
        f = line.split()
        if f and f[0] == "2713":
            x, y, h = f[1], f[2], f[3]
    start = ["--USE_INIT_POSE", "1", "--INIT_X", x, "--INIT_Y", y, "--INIT_HEADING", h]
    sides = [0] + ([a.kidnap_side] if a.kidnap_side else [])
    print()
    print("== Kidnap (intel 2713-3012 then 8000-8399, robust, 100 particles, one thread)")
    print("| map | search | lost at | found at (steps after) | final error m | largest gap between estimates ms |")
    print("|---|---|---|---|---|---|")
    runner = os.path.join(a.build, "tools", "offline", "pose_finder_offline")
    for side in sides:
        mp = make_map(a.build, side, out)
        modes = ["0", "1"] + (["1t"] if a.search_threads > 1 else [])
        for mode in modes:
            name = os.path.join(out, "kidnap_%d_async%s" % (side, mode))
            cmd = [runner, "--map", mp, "--log", view, "--profile", "robust", "--Particle", "100",
                   "--seed", "1", "--threads", "1", "--recovery_async", mode[0], "--states",
                   name + ".states"] + start
            if mode != "0":
                cmd += ["--cycle-ms", str(a.cycle_ms)]
            if mode == "1t":
                cmd += ["--recovery_search_threads", str(a.search_threads)]
            measured(cmd, name + ".txt", a.timeout)
            lost = found = "-"
            for line in open(name + ".states"):
                f = line.split()
                if int(f[0]) >= 300 and f[1] != "0" and lost == "-":
                    lost = f[0]
                if lost != "-" and f[1] == "0" and found == "-":
                    found = "%s (%d)" % (f[0], int(f[0]) - 300)
            rows = [l.split() for l in open(name + ".txt") if l.strip()]
            longest = max(float(r[4]) for r in rows) if rows else float("nan")
            final = "-"
            if rows:
                step = steps[int(rows[-1][0])] if int(rows[-1][0]) < len(steps) else None
                refs = {}
                for line in open(os.path.join(DATASETS, "intel", "reference.txt")):
                    f = line.split()
                    if f and not f[0].startswith("#"):
                        refs[int(f[0])] = (float(f[1]), float(f[2]))
                if step in refs:
                    final = "%.2f" % math.hypot(float(rows[-1][1]) - refs[step][0], float(rows[-1][2]) - refs[step][1])
            print("| %s | %s | %s | %s | %s | %.1f |" % (
                "intel" if side == 0 else "%d x %d" % (side, side),
                "inside the update" if mode == "0" else "beside the filter (%d ms cycles%s)" % (
                    a.cycle_ms, "" if mode == "1" else ", %d search threads" % a.search_threads),
                lost, found, final, longest if mode == "0" else max(longest, a.cycle_ms)))
            sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
