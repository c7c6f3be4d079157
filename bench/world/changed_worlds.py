#!/usr/bin/env python3
"""Tracking in worlds that differ from the map: the simulated route of the demo in seeded
changed worlds (furniture moved or added, doors closed, people walking, all together),
and the intel and fr079 logs with simulated people's legs drawn into the real ranges.
The localizer (offline runner, 100 particles, one thread, start pose given) always gets
the original map. Prints a row per scenario and profile over the seeds:
  RMSE over the seeds' runs (worst run), share within 0.2 m (worst run), max error,
  wrong jumps (the estimate moved over 1 m more than the robot in one step and landed
  over 1 m off), lost runs (10 or more steps in a row over 1 m off), recovery messages.
  bench/world/changed_worlds.py --build build [--seeds 1-10] [--scenarios all]
      [--profiles classic,robust] [--logs intel,fr079] [--log-people 5] [--jobs 8]
      [--out build/changed_worlds] [-- extra runner options]
Simulated scenarios: unchanged, boxes80 (80 boxes of 0.4-1.2 m, 0.4 m off the route),
moved30 (30 % of the furniture moved), doors (every door off the route closed), people5,
people20, all (all of these, 3 openings in thin walls and 10 % of the furniture removed
as well). The log scenarios are LOG (unchanged) and LOG+people.
"""
import argparse
import math
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "accuracy"))
import accuracy  # noqa: E402

MAP = os.path.join(ROOT, "maps", "sample_map.png")
ROUTE = os.path.join(ROOT, "tools", "sim", "routes", "sample_tour.txt")
START = ("3.0", "10.5", "0.0")  # the route's first waypoint, looking at the second

SCENARIOS = {
    "unchanged": [],
    "boxes80": ["--world_furniture_added", "80"],
    "moved30": ["--world_furniture_moved", "0.3"],
    "doors": ["--world_doors_closed", "1"],
    "people5": ["--world_people", "5"],
    "people20": ["--world_people", "20"],
    "all": ["--world_furniture_added", "80", "--world_furniture_moved", "0.3",
            "--world_furniture_removed", "0.1", "--world_doors_closed", "1",
            "--world_doors_opened", "3", "--world_people", "20"],
}


def run(cmd, out_path, err_path):
    with open(out_path + ".part", "w") as out, open(err_path, "w") as err:
        code = subprocess.call(cmd, stdout=out, stderr=err)
    os.replace(out_path + ".part", out_path)
    return code


def errors_of(est, truth):
    """Per step (sorted): (step, error, estimate, truth)."""
    rows = []
    for k in sorted(est):
        if k == 0 or k not in truth:
            continue
        ex, ey, _ = est[k]
        tx, ty, _ = truth[k]
        rows.append((k, math.hypot(ex - tx, ey - ty), (ex, ey), (tx, ty)))
    return rows


def judge(rows):
    if not rows:
        return None
    errs = [r[1] for r in rows]
    jumps = 0
    for a, b in zip(rows, rows[1:]):
        moved = math.hypot(b[2][0] - a[2][0], b[2][1] - a[2][1])
        true_moved = math.hypot(b[3][0] - a[3][0], b[3][1] - a[3][1])
        if moved - true_moved > 1.0 and b[1] > 1.0:
            jumps += 1
    run_len, longest = 0, 0
    for e in errs:
        run_len = run_len + 1 if e > 1.0 else 0
        longest = max(longest, run_len)
    return {"rmse": math.sqrt(sum(e * e for e in errs) / len(errs)),
            "within": 100.0 * sum(1 for e in errs if e <= 0.2) / len(errs),
            "max": max(errs), "jumps": jumps, "lost": longest >= 10}


def messages(err_path):
    counts = {"lost": 0, "corrected": 0, "jumped": 0}
    try:
        with open(err_path) as f:
            for line in f:
                for key in counts:
                    if line.startswith("Localization " + key):
                        counts[key] += 1
    except OSError:
        pass
    return counts


def read_truth_csv(path):
    truth = {}
    with open(path) as f:
        next(f)
        for line in f:
            k, x, y, h = line.strip().split(",")
            truth[int(k)] = (float(x), float(y), float(h))
    return truth


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seeds", default="1-10")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--profiles", default="classic,robust")
    ap.add_argument("--particles", type=int, default=100)
    ap.add_argument("--logs", default="", help="also the shared logs, e.g. intel,fr079")
    ap.add_argument("--log-people", type=int, default=5)
    ap.add_argument("--log-steps", type=int, default=0, help="only the first K steps of each log")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--out", default=None)
    ap.add_argument("--tag", default="")
    ap.add_argument("--reuse", action="store_true", help="keep runs whose output exists")
    ap.add_argument("extra", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    extra = args.extra[1:] if args.extra[:1] == ["--"] else args.extra
    out = os.path.abspath(args.out or os.path.join(args.build, "changed_worlds"))
    os.makedirs(os.path.join(out, "worlds"), exist_ok=True)
    tools = os.path.join(os.path.abspath(args.build), "tools")
    runner = os.path.join(tools, "offline", "pose_finder_offline")
    seeds = accuracy.parse_range(args.seeds)
    profiles = args.profiles.split(",")
    scenarios = [s for s in args.scenarios.split(",") if s]
    logs = [l for l in args.logs.split(",") if l]

    jobs = []  # (scenario, profile, seed, prepare, command, out, truth)
    for scenario in scenarios:
        for seed in seeds:
            world = os.path.join(out, "worlds", "%s_w%d" % (scenario, seed))
            prepare = [os.path.join(tools, "sim", "movo_sim_log"), "--map", MAP, "--route", ROUTE,
                       "--out", world, "--camera", "off", "--speed", "0.6", "--frame-period", "0.4",
                       "--seed", str(seed), "--world_seed", str(seed),
                       "--world-image", world + ".png"] + SCENARIOS[scenario]
            for profile in profiles:
                name = "%s_%s_s%d%s" % (scenario, profile, seed, ("_" + args.tag) if args.tag else "")
                cmd = [runner, "--log", world, "--map", MAP, "--Particle", str(args.particles),
                       "--seed", str(seed), "--threads", "1", "--USE_INIT_POSE", "1",
                       "--INIT_X", START[0], "--INIT_Y", START[1], "--INIT_HEADING", START[2],
                       "--profile", profile, "--verbose"] + extra
                jobs.append((scenario, profile, seed, prepare, cmd, os.path.join(out, name + ".txt"),
                             ("csv", os.path.join(world, "truth.csv"))))
    for log in logs:
        data = os.path.join(accuracy.DATASETS, log)
        sx, sy, sh = ("%.6f" % v for v in accuracy.read_reference(log)[0])
        for people in (0, args.log_people):
            scenario = log if people == 0 else "%s+people%d" % (log, people)
            for seed in seeds:
                if people == 0:
                    log_dir, prepare = os.path.join(data, "log"), None
                else:
                    log_dir = os.path.join(out, "worlds", "%s_w%d" % (scenario, seed))
                    prepare = [os.path.join(tools, "sim", "movo_people_log"), "--log",
                               os.path.join(data, "log"), "--map", os.path.join(data, "map.png"),
                               "--reference", os.path.join(data, "reference.txt"),
                               "--timestamps", os.path.join(data, "timestamps.txt"), "--out", log_dir,
                               "--people", str(people), "--seed", str(seed)]
                for profile in profiles:
                    name = "%s_%s_s%d%s" % (scenario, profile, seed, ("_" + args.tag) if args.tag else "")
                    cmd = [runner, "--log", log_dir, "--map", os.path.join(data, "map.png"),
                           "--Particle", str(args.particles), "--seed", str(seed), "--threads", "1",
                           "--USE_INIT_POSE", "1", "--INIT_X", sx, "--INIT_Y", sy, "--INIT_HEADING", sh,
                           "--profile", profile, "--verbose"] + extra
                    if args.log_steps:
                        cmd += ["--steps", str(args.log_steps)]
                    jobs.append((scenario, profile, seed, prepare, cmd, os.path.join(out, name + ".txt"),
                                 ("ref", log)))

    # Worlds first (each once), then the runs, several at once.
    prepared = {}
    for job in jobs:
        if job[3] and tuple(job[3]) not in prepared:
            prepared[tuple(job[3])] = True
            target = job[3][job[3].index("--out") + 1]
            if not (args.reuse and os.path.isdir(target)):
                subprocess.check_call(job[3], stdout=subprocess.DEVNULL)
    todo = [j for j in jobs if not (args.reuse and os.path.exists(j[5]))]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                job = todo.pop(0)
            run(job[4], job[5], job[5] + ".err")

    threads = [threading.Thread(target=worker) for _ in range(max(1, args.jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    rows = {}
    for scenario, profile, seed, _, _, path, (kind, truth_path) in jobs:
        truth = read_truth_csv(truth_path) if kind == "csv" else accuracy.read_reference(truth_path)
        result = judge(errors_of(accuracy.read_run(path), truth))
        if result is None:
            continue
        result["msgs"] = messages(path + ".err")
        rows.setdefault((scenario, profile), []).append((seed, result))
    print("| world | profile | runs | RMSE (worst run) | within 0.2 m (worst) | max error | wrong jumps"
          " | lost runs | lost / corrected / jumped messages |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (scenario, profile), results in rows.items():
        r = [x[1] for x in results]
        rmses = [x["rmse"] for x in r]
        worst = max(results, key=lambda x: x[1]["rmse"])[0]
        print("| %s | `%s` | %d | %.3f-%.3f m (seed %d) | %.1f %% (%.1f %%) | %.2f m | %d | %d | %d / %d / %d |" % (
            scenario, profile, len(r), min(rmses), max(rmses), worst,
            sum(x["within"] for x in r) / len(r), min(x["within"] for x in r), max(x["max"] for x in r),
            sum(x["jumps"] for x in r), sum(1 for x in r if x["lost"]),
            sum(x["msgs"]["lost"] for x in r), sum(x["msgs"]["corrected"] for x in r),
            sum(x["msgs"]["jumped"] for x in r)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
