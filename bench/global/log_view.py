#!/usr/bin/env python3
"""Log folders for global-localization runs, made of links to a shared log (nothing
is copied): a replay that starts at a later step, and a spliced replay whose pose
jumps (a kidnap): part A, then part B with B's odometry moved so that it continues
from A's last odometry pose (the odometry does not jump, the robot does).

  log_view.py start LOG OUT FIRST COUNT        steps FIRST .. FIRST+COUNT-1 as 0 ..
  log_view.py splice LOG OUT A COUNT_A B COUNT_B

Writes OUT/data/ and OUT/steps.txt (one line per new step: the original step).
"""
import math
import os
import sys


def read_pose(path):
    with open(path) as f:
        v = [float(x) for x in f.read().split()[:3]]
    return v


def link(src, dst):
    if os.path.lexists(dst):
        os.remove(dst)
    os.symlink(os.path.abspath(src), dst)


def main():
    mode, log, out = sys.argv[1], sys.argv[2], sys.argv[3]
    data = os.path.join(log, "data")
    os.makedirs(os.path.join(out, "data"), exist_ok=True)
    steps = []
    if mode == "start":
        first, count = int(sys.argv[4]), int(sys.argv[5])
        steps = [(first + i, None) for i in range(count)]
    elif mode == "splice":
        a, na, b, nb = (int(x) for x in sys.argv[4:8])
        last = read_pose(os.path.join(data, "pose%06d.txt" % (a + na - 1)))
        b0 = read_pose(os.path.join(data, "pose%06d.txt" % b))
        turn = last[2] - b0[2]
        c, s = math.cos(turn), math.sin(turn)

        def moved(p):
            dx, dy = p[0] - b0[0], p[1] - b0[1]
            return [last[0] + c * dx - s * dy, last[1] + s * dx + c * dy, p[2] + turn]

        steps = [(a + i, None) for i in range(na)] + [(b + j, moved) for j in range(nb)]
    else:
        sys.exit("mode is start or splice")
    for new, (old, move) in enumerate(steps):
        lrf = os.path.join(data, "lrf%06d.txt" % old)
        pose = os.path.join(data, "pose%06d.txt" % old)
        if not os.path.exists(lrf) or not os.path.exists(pose):
            break
        link(lrf, os.path.join(out, "data", "lrf%06d.txt" % new))
        dst = os.path.join(out, "data", "pose%06d.txt" % new)
        if move is None:
            link(pose, dst)
        else:
            if os.path.lexists(dst):
                os.remove(dst)
            with open(dst, "w") as f:
                f.write("%.6f\n%.6f\n%.6f\n" % tuple(move(read_pose(pose))))
    with open(os.path.join(out, "steps.txt"), "w") as f:
        for old, _ in steps:
            f.write("%d\n" % old)


if __name__ == "__main__":
    main()
