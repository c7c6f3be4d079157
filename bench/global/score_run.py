#!/usr/bin/env python3
"""Scores an offline run (pose_finder_offline table: step x y heading ms) of a log view
made by log_view.py.

With --reference (reference_keyframes.txt of the original log): the error at every key
frame of the view; "converged" is the first key frame from which the error stays below
0.5 m for the next 10 key frames and for at least 95 % of all later ones; "wrong" counts
the steps at which the run reported tracking (state column of --states) while more than
0.5 m off (against --reference-all when given: a pose for every step).
With --fit (run_scan_fit output): the first step from which the scan fit is above 0.8 for
the next 10 steps and for at least 90 % of all later steps (the fit dips below 0.8 for a
few dozen steps where the robot crosses open halls even on a correct track).

Prints one line: converged_step final_error_m wrong_tracking_steps/longest_consecutive
"""
import argparse
import math


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", required=True)
    ap.add_argument("--steps", required=True, help="steps.txt of the view")
    ap.add_argument("--reference")
    ap.add_argument("--reference-all", help="reference.txt (every step) for the wrong-tracking count")
    ap.add_argument("--fit")
    ap.add_argument("--states", help="step state lines (0 tracking, 1 lost, 2 searching)")
    ap.add_argument("--from-step", type=int, default=0, help="score only steps from here (after a splice)")
    a = ap.parse_args()
    original = [int(x) for x in open(a.steps).read().split()]
    est = {}
    for line in open(a.run):
        f = line.split()
        if len(f) >= 4:
            est[int(f[0])] = (float(f[1]), float(f[2]), float(f[3]))
    states = {}
    if a.states:
        for line in open(a.states):
            f = line.split()
            if len(f) >= 2:
                states[int(f[0])] = int(float(f[1]))
    if a.reference:
        ref = {}
        for line in open(a.reference):
            if line.startswith("#"):
                continue
            f = line.split()
            ref[int(f[0])] = (float(f[1]), float(f[2]))
        errs = []  # (step, error)
        for step in sorted(est):
            if step < a.from_step or step >= len(original):
                continue
            o = original[step]
            if o in ref:
                e = est[step]
                errs.append((step, math.hypot(e[0] - ref[o][0], e[1] - ref[o][1])))
        conv = None
        for i, (step, _) in enumerate(errs):
            nxt = errs[i:i + 10]
            later = errs[i:]
            if len(nxt) < 10:
                break
            if all(e < 0.5 for _, e in nxt) and sum(e < 0.5 for _, e in later) >= 0.95 * len(later):
                conv = step
                break
        final = errs[-1][1] if errs else float("nan")
        wrong = 0
        longest = 0  # longest stretch of consecutive such steps
        run = 0
        if states:
            every = dict(ref)
            if a.reference_all:
                for line in open(a.reference_all):
                    if not line.startswith("#"):
                        f = line.split()
                        every[int(f[0])] = (float(f[1]), float(f[2]))
            for step in sorted(states):
                st = states[step]
                bad = False
                if st == 0 and step in est and a.from_step <= step < len(original) and original[step] in every:
                    e, r = est[step], every[original[step]]
                    bad = math.hypot(e[0] - r[0], e[1] - r[1]) > 0.5
                wrong += bad
                run = run + 1 if bad else 0
                longest = max(longest, run)
        print("%s %.3f %d/%d" % (conv if conv is not None else "-", final, wrong, longest))
    elif a.fit:
        fits = []
        for line in open(a.fit):
            f = line.split()
            if len(f) >= 2 and int(f[0]) >= a.from_step:
                fits.append((int(f[0]), float(f[1])))
        conv = None
        for i in range(len(fits)):
            nxt = [v for _, v in fits[i:i + 10]]
            later = [v for _, v in fits[i:]]
            if len(nxt) < 10:
                break
            if all(v > 0.8 for v in nxt) and sum(v > 0.8 for v in later) >= 0.9 * len(later):
                conv = fits[i][0]
                break
        final = fits[-1][1] if fits else float("nan")
        print("%s %.3f -" % (conv if conv is not None else "-", final))


if __name__ == "__main__":
    main()
