#!/usr/bin/env python3
"""Tracking accuracy of the offline runner against the reference key frames of the shared logs.

Runs tools/offline/pose_finder_offline from the logs' start poses (one thread per run,
several runs at once), keeps every run's output, and prints one table row per run and a
summary per log, profile and particle count:
  RMSE, median, p95, max of the position error over the key frames (m), share of key
  frames within 0.2 m, key frames over 0.5 m off, heading RMSE (rad), CPU seconds of
  the whole replay (user + system, from the operating system).
For fr079 also the RMSE over key frames 0-820 (before its first long reversed-odometry run).

  bench/accuracy/accuracy.py --build build [--logs intel,fr079] [--seeds 1-5]
      [--particles 100,1000] [--profiles classic,robust] [--jobs 8] [--out build/accuracy]
      [--steps K] [--reuse] [--datasets DIR] [-- extra runner options, e.g. --update_min_distance 0.2]

With --reuse a run whose output file is complete is not run again (the table can be
printed from earlier runs). Runs are named <log>_<profile>_<N>_s<seed>[_<tag>].
"""
import argparse
import math
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATASETS = os.path.join(os.path.dirname(ROOT), "shared", "datasets")

EARLY_LAST_KEYFRAME = {"fr079": 820}


def parse_range(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        else:
            out.append(int(part))
    return out


def read_reference(log):
    ref = {}
    with open(os.path.join(DATASETS, log, "reference_keyframes.txt")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            i, x, y, h = line.split()[:4]
            ref[int(i)] = (float(x), float(y), float(h))
    return ref


def read_run(path):
    est = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 4:
                continue
            # The runner's step s is the cycle of log index s (index 0 is the start pose).
            est[int(parts[0])] = (float(parts[1]), float(parts[2]), float(parts[3]))
    return est


def wrap(a):
    return math.atan2(math.sin(a), math.cos(a))


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * q
    lo = math.floor(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def score(est, ref, last_index=None):
    errors, heading_sq = [], []
    for i, (x, y, h) in sorted(ref.items()):
        if i == 0 or (last_index is not None and i > last_index):
            continue
        if i not in est:
            continue
        ex, ey, eh = est[i]
        errors.append(math.hypot(ex - x, ey - y))
        heading_sq.append(wrap(eh - h) ** 2)
    if not errors:
        return None
    s = sorted(errors)
    n = len(errors)
    return {
        "frames": n,
        "rmse": math.sqrt(sum(e * e for e in errors) / n),
        "median": percentile(s, 0.5),
        "p95": percentile(s, 0.95),
        "max": s[-1],
        "within": 100.0 * sum(1 for e in errors if e <= 0.2) / n,
        "over": sum(1 for e in errors if e > 0.5),
        "heading": math.sqrt(sum(heading_sq) / n),
    }


def log_length(log):
    return len([n for n in os.listdir(os.path.join(DATASETS, log, "log", "data")) if n.startswith("lrf")])


def run_one(runner, log, profile, particles, seed, steps, extra, out_txt):
    # The start pose: the reference at index 0.
    sx, sy, sh = ("%.6f" % v for v in read_reference(log)[0])
    cmd = [runner, "--log", os.path.join(DATASETS, log, "log"), "--map", os.path.join(DATASETS, log, "map.png"),
           "--Particle", str(particles), "--seed", str(seed), "--threads", "1", "--USE_INIT_POSE", "1",
           "--INIT_X", sx, "--INIT_Y", sy, "--INIT_HEADING", sh, "--profile", profile] + extra
    if steps:
        cmd += ["--steps", str(steps)]
    tmp = out_txt + ".part"
    with open(tmp, "w") as out, open(out_txt + ".err", "w") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    cpu = usage.ru_utime + usage.ru_stime
    with open(out_txt + ".cpu", "w") as f:
        f.write("%.2f\n" % cpu)
    os.replace(tmp, out_txt)
    return proc.returncode


def main():
    global DATASETS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--datasets", default=DATASETS, help="folder of the logs (each LOG/log/data, LOG/map.png, "
                    "LOG/reference_keyframes.txt with index 0 = start pose)")
    ap.add_argument("--logs", default="intel,fr079")
    ap.add_argument("--seeds", default="1-5")
    ap.add_argument("--particles", default="100,1000")
    ap.add_argument("--profiles", default="classic,robust")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--out", default=None)
    ap.add_argument("--steps", type=int, default=0)
    ap.add_argument("--tag", default="", help="suffix of the run names (parameter studies)")
    ap.add_argument("--reuse", action="store_true")
    ap.add_argument("--no-run", action="store_true", help="only print the table of existing outputs")
    ap.add_argument("extra", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    DATASETS = args.datasets
    extra = args.extra[1:] if args.extra[:1] == ["--"] else args.extra
    runner = os.path.join(args.build, "tools", "offline", "pose_finder_offline")
    out_dir = args.out or os.path.join(args.build, "accuracy")
    os.makedirs(out_dir, exist_ok=True)
    if not os.path.isdir(DATASETS):
        print("accuracy: %s is missing; nothing measured" % DATASETS)
        return 0
    if not args.no_run and not os.access(runner, os.X_OK):
        print("accuracy: %s is not built" % runner)
        return 1

    runs = []
    for log in args.logs.split(","):
        for profile in args.profiles.split(","):
            for n in parse_range(args.particles):
                for seed in parse_range(args.seeds):
                    name = "%s_%s_%d_s%d%s" % (log, profile, n, seed, ("_" + args.tag) if args.tag else "")
                    runs.append((log, profile, n, seed, os.path.join(out_dir, name + ".txt")))

    expected = {log: (args.steps or log_length(log) - 1) for log in args.logs.split(",")}

    def complete(path, log):
        if not (os.path.exists(path) and os.path.exists(path + ".cpu")):
            return False
        with open(path) as f:
            return sum(1 for _ in f) >= expected[log]

    todo = [r for r in runs if not (args.reuse or args.no_run) or not complete(r[4], r[0])]
    if args.no_run:
        todo = []
    # Longest first: 1000-particle runs of the long log.
    todo.sort(key=lambda r: -(r[2] * expected[r[0]] * (3 if r[1] == "classic" else 1)))
    lock = threading.Lock()
    pending = list(todo)
    started = time.time()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                log, profile, n, seed, path = pending.pop(0)
            rc = run_one(runner, log, profile, n, seed, args.steps, extra, path)
            with lock:
                print("  ran %s (rc %d, %.0f s since start)" % (os.path.basename(path), rc, time.time() - started),
                      file=sys.stderr, flush=True)

    threads = [threading.Thread(target=worker) for _ in range(min(args.jobs, len(todo)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    refs = {log: read_reference(log) for log in args.logs.split(",")}
    header = "| log | profile | N | seed | RMSE m | median m | p95 m | max m | within 0.2 m | over 0.5 m | heading RMSE rad | CPU s | early RMSE m |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    summary = {}
    for log, profile, n, seed, path in runs:
        if not os.path.exists(path):
            # A run still going (or stopped): its output so far, marked with its length.
            if not os.path.exists(path + ".part"):
                continue
            path = path + ".part"
        est = read_run(path)
        s = score(est, refs[log])
        if s is None:
            continue
        cpu = float(open(path + ".cpu").read()) if os.path.exists(path + ".cpu") and not path.endswith(".part") else float("nan")
        early = score(est, refs[log], EARLY_LAST_KEYFRAME[log]) if log in EARLY_LAST_KEYFRAME else None
        partial = "" if len(est) >= expected[log] else " (%d steps)" % len(est)
        print("| %s | %s | %d | %d%s | %.3f | %.3f | %.3f | %.2f | %.1f %% | %d | %.3f | %.1f | %s |" % (
            log, profile, n, seed, partial, s["rmse"], s["median"], s["p95"], s["max"], s["within"], s["over"],
            s["heading"], cpu, "%.3f" % early["rmse"] if early else "-"))
        summary.setdefault((log, profile, n), []).append((s, cpu, early, bool(partial)))
    print()
    print("| log | profile | N | seeds | RMSE m (min-max) | median m | p95 m | max m | within 0.2 m (min) | over 0.5 m (max) | heading RMSE rad | CPU s (mean) | early RMSE m (max) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (log, profile, n), rows in summary.items():
        ss = [r[0] for r in rows]
        cpus = [r[1] for r in rows]
        early = [r[2]["rmse"] for r in rows if r[2]]
        partial = sum(1 for r in rows if r[3])
        cpus = [c for c in cpus if not math.isnan(c)] or [float("nan")]
        print("| %s | %s | %d | %d%s | %.3f-%.3f | %.3f | %.3f | %.2f | %.1f %% | %d | %.3f | %.1f | %s |" % (
            log, profile, n, len(rows), " (%d unfinished)" % partial if partial else "", min(s["rmse"] for s in ss), max(s["rmse"] for s in ss),
            max(s["median"] for s in ss), max(s["p95"] for s in ss), max(s["max"] for s in ss),
            min(s["within"] for s in ss), max(s["over"] for s in ss), max(s["heading"] for s in ss),
            sum(cpus) / len(cpus), "%.3f" % max(early) if early else "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
