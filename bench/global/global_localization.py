#!/usr/bin/env python3
"""Global localization and kidnap runs of the robust profile with the offline runner.

Tables (one row per run, one thread per run, several runs at once):
  intel, fr079   the replay starts at ten different steps without a pose (USE_INIT_POSE 0);
                 start k uses seed k. Scored against the reference: the step (counted from
                 the replay's start) from which the error stays below 0.5 m for the next 10
                 key frames and for at least 95 % of the later ones; the final error; the
                 steps the recovery reported tracking while more than 0.5 m off (reference
                 of every step), all of them and the longest stretch.
  wean1, wean2   from the log's start, seeds 1-10, scored by the scan fit (share of the
                 beams within 0.2 m of a wall): the step from which the fit is above 0.8
                 for the next 10 steps and for at least 90 % of the later ones.
  kidnap         intel steps A..A+299 from the known pose at A, then steps B..B+399 with
                 the odometry continued (the robot jumps); the step after the jump from
                 which the error stays below 0.5 m, and the states the recovery reported.
  kidnap079      the same on fr079 (A = 200 + 200 k, B = 2600 + 200 k).
Each row also gives the CPU seconds of the map searches and of the whole run.

  bench/global/global_localization.py --build BUILD [--tables intel,fr079,wean1,wean2,kidnap,kidnap079]
      [--seeds 1-10] [--particles 1000] [--length 600] [--jobs 6] [--out DIR] [--reuse]
      [-- extra runner options]
"""
import argparse
import os
import resource
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATASETS = os.path.join(os.path.dirname(ROOT), "shared", "datasets")
STEPS = {"intel": 13415, "fr079": 4933}


def parse_range(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out += list(range(int(a), int(b) + 1))
        else:
            out.append(int(part))
    return out


def keyframes(log):
    ref = {}
    for line in open(os.path.join(DATASETS, log, "reference_keyframes.txt")):
        if not line.startswith("#"):
            f = line.split()
            ref[int(f[0])] = (float(f[1]), float(f[2]), float(f[3]))
    return ref


def run(cmd, out_path, err_path):
    """Runs cmd; returns the child's CPU seconds (user + system)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(out_path, "w") as out, open(err_path, "w") as err:
        subprocess.run(cmd, stdout=out, stderr=err, check=False)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tables", default="intel,fr079,wean1,wean2,kidnap,kidnap079")
    ap.add_argument("--seeds", default="1-10")
    ap.add_argument("--particles", type=int, default=1000)
    ap.add_argument("--length", type=int, default=600)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--out", default=None)
    ap.add_argument("--reuse", action="store_true")
    a = ap.parse_args(argv)
    runner = os.path.join(a.build, "tools", "offline", "pose_finder_offline")
    fitter = os.path.join(a.build, "tools", "offline", "run_scan_fit")
    out = a.out or os.path.join(a.build, "global")
    os.makedirs(out, exist_ok=True)
    seeds = parse_range(a.seeds)
    tables = a.tables.split(",")

    jobs = []  # (table, name, view, cmd, info)
    for table in tables:
        for k, seed in enumerate(seeds):
            if table in ("intel", "fr079"):
                spacing = 1000 if table == "intel" else 450
                start = k * spacing
                view = os.path.join(out, "views", "%s_%d" % (table, start))
                if not os.path.exists(os.path.join(view, "steps.txt")):
                    subprocess.run([sys.executable, os.path.join(HERE, "log_view.py"), "start",
                                    os.path.join(DATASETS, table, "log"), view, str(start), str(a.length)],
                                   check=True)
                mp = os.path.join(DATASETS, table, "map.png")
                info = {"log": table, "start": start}
                init = []
            elif table in ("wean1", "wean2"):
                view = os.path.join(DATASETS, "wean", "log" + table[-1])
                mp = os.path.join(DATASETS, "wean", "map.png")
                info = {"log": table, "start": 0}
                init = []
            elif table in ("kidnap", "kidnap079"):
                log = "intel" if table == "kidnap" else "fr079"
                A, B = (1000 + 300 * k, 6000 + 400 * k) if table == "kidnap" else (200 + 200 * k, 2600 + 200 * k)
                ref = keyframes(log)
                A = min(i for i in ref if i >= A)
                view = os.path.join(out, "views", "%s_%d_%d" % (table, A, B))
                if not os.path.exists(os.path.join(view, "steps.txt")):
                    subprocess.run([sys.executable, os.path.join(HERE, "log_view.py"), "splice",
                                    os.path.join(DATASETS, log, "log"), view, str(A), "300", str(B), "400"],
                                   check=True)
                mp = os.path.join(DATASETS, log, "map.png")
                info = {"log": log, "start": A, "jump": B}
                x, y, h = ref[A]
                init = ["--USE_INIT_POSE", "1", "--INIT_X", repr(x), "--INIT_Y", repr(y), "--INIT_HEADING", repr(h)]
            else:
                sys.exit("unknown table " + table)
            name = "%s_%d_s%d" % (table, info["start"], seed)
            cmd = [runner, "--map", mp, "--log", view, "--profile", "robust", "--Particle", str(a.particles),
                   "--seed", str(seed), "--threads", "1", "--states", os.path.join(out, name + ".states")] + init + extra
            info.update(table=table, seed=seed, view=view, map=mp)
            jobs.append((name, cmd, info))

    results = {}
    lock = threading.Lock()
    queue = list(jobs)

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                name, cmd, info = queue.pop(0)
            table_path = os.path.join(out, name + ".txt")
            cpu_path = os.path.join(out, name + ".cpu")
            if a.reuse and os.path.exists(cpu_path):
                cpu = float(open(cpu_path).read())
            else:
                cpu = run(cmd, table_path, os.path.join(out, name + ".err"))
                with open(cpu_path, "w") as f:
                    f.write("%.2f\n" % cpu)
            with lock:
                results[name] = cpu

    threads = [threading.Thread(target=worker) for _ in range(a.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    current = None
    for name, cmd, info in jobs:
        table = info["table"]
        if table != current:
            current = table
            print("\n## %s (%d particles, robust, USE_INIT_POSE %s)" % (table, a.particles,
                                                                         "1, jump at step 300" if table.startswith("kidnap") else "0"))
            print("| start | seed | converged at step | final error / fit | wrong tracking steps (all / longest run) | searches | search CPU s | run CPU s | states |")
            print("|---|---|---|---|---|---|---|---|---|")
        base = os.path.join(out, name)
        states = [l.split() for l in open(base + ".states")] if os.path.exists(base + ".states") else []
        searches = states[-1][4] if states else "-"
        search_s = "%.2f" % (float(states[-1][5]) / 1000.0) if states else "-"
        seq = []
        for s in states:
            st = {"0": "T", "1": "L", "2": "S"}[s[1]]
            if not seq or seq[-1][0] != st:
                seq.append([st, int(s[0])])
        seq_text = " ".join("%s@%d" % (st, step) for st, step in seq[:8])
        steps_file = os.path.join(info["view"], "steps.txt")
        if table in ("wean1", "wean2"):
            fit_path = base + ".fit"
            with open(fit_path, "w") as f:
                subprocess.run([fitter, "--map", info["map"], "--log", info["view"], "--run", base + ".txt"], stdout=f,
                               check=False)
            if not os.path.exists(steps_file):
                steps_file = base + ".steps"
                n = sum(1 for _ in open(base + ".txt")) + 1
                with open(steps_file, "w") as f:
                    f.write("".join("%d\n" % i for i in range(n)))
            score = subprocess.run([sys.executable, os.path.join(HERE, "score_run.py"), "--run", base + ".txt",
                                    "--steps", steps_file, "--fit", fit_path], capture_output=True, text=True).stdout.split()
        else:
            log = info["log"]
            args = [sys.executable, os.path.join(HERE, "score_run.py"), "--run", base + ".txt", "--steps", steps_file,
                    "--reference", os.path.join(DATASETS, log, "reference_keyframes.txt"),
                    "--reference-all", os.path.join(DATASETS, log, "reference.txt"), "--states", base + ".states"]
            if table.startswith("kidnap"):
                args += ["--from-step", "300"]
            score = subprocess.run(args, capture_output=True, text=True).stdout.split()
        if len(score) < 3:
            score = ["?", "?", "?"]
        conv = score[0]
        if table.startswith("kidnap") and conv not in ("-", "?"):
            conv = "%s (+%d)" % (conv, int(conv) - 300)
        print("| %d | %d | %s | %s | %s | %s | %s | %.1f | %s |" % (info["start"], info["seed"], conv, score[1], score[2],
                                                            searches, search_s, results.get(name, 0.0), seq_text))


if __name__ == "__main__":
    main()
