#!/usr/bin/env python3
"""A fleet of localizers activated at once against one map server holding a large map.

Every localizer (PoseFinderComp, robust profile, 100 particles, one thread, the intel
start pose) runs on a host of its own in the several-hosts set-up (network namespaces
of tools/hosts/netns_hosts.sh, every host with a static ARP entry for every other), fed
by a log player on the same host (the intel log, lockstep, the first --frames frames).
The naming service, the map server (GridHostComp with a tiled map, intel at its lower
left corner) and rtsys have hosts of their own. Once everything is connected and
configured, one rtsys activate per localizer is started at the same moment (rtsys on
the tools host); then the benchmark waits for every log player to finish.

Printed:
  activations   how many ended Active, failed (rtsys status 1) or did not end within
                --timeout (waits forever)
  map           time from the start of the activations until each localizer was Active
                (its activation fetches the whole map and builds its fields)
  tracking      time until the first key-frame estimate within 0.5 m of the reference
                (intel's key frames), and how many are still within 0.5 m at the last
                key frame they reached
  map server    peak RSS (VmHWM) and CPU seconds over the whole run and during the
                activations
  localizers    peak RSS and CPU seconds of each (min / median / max), the whole
                fleet's peak (the memory cgroup's, with --memory-limit)

  sudo bench/large_map/fleet.py --build BUILD [--hosts 50] [--side 4200] [--frames 200]
      [--particles 100] [--profile robust|classic] [--timeout 600] [--memory-limit 12G] [--out DIR] [--keep] [--each]
      [--mapserver-conf KEY:VALUE]... [--map-after S]

--side 0 is intel's own map. --map-after S starts the activations while the map server
holds no map yet and gives it the map S seconds later: every activation must wait for it
and then go on. --memory-limit runs everything in a memory cgroup (v1)
of that size below the script's own, so that a fleet too large for the machine is
stopped by the kernel there instead of taking the machine down. Needs root, omniNames
and the shared datasets. A small fleet (--hosts 5 --side 1680 --frames 60) takes
about half a minute.
"""
import argparse
import concurrent.futures
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no cache folder beside the sources
from large_map_bench import DATASETS, keyframes, make_map  # noqa: E402

HOSTS_LIB = os.path.join(ROOT, "tools", "hosts", "netns_hosts.sh")
NAMING_PORT = 2809
INTEL_START = ("21.500266", "24.267967", "-0.354665")
TRACKING_M = 0.5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Keeps the hosts for as long as the benchmark runs: the namespaces carry the pid of
# the shell that made them, and a later run removes those whose shell is gone. Ends
# them when its input closes (also when the benchmark dies).
KEEPER = r'''
set -u
source "$0"
hosts_can_create || { echo "SKIP $HOSTS_WHY_NOT"; exit 77; }
hosts_reap_stale
hosts_create "$@" || { echo "FAIL the hosts could not be made"; hosts_destroy; exit 1; }
hosts_static_arp || { echo "FAIL static ARP entries"; hosts_destroy; exit 1; }
echo "PREFIX $HOSTS_PREFIX"
for h in "${HOSTS_NAMES[@]}"; do echo "ADDR $h $(hosts_addr "$h")"; done
echo READY
read -r _ || true
hosts_destroy
'''

# Starts a program on a host (in place of the shell, so the pid is the program's).
ON_HOST = 'source "$0"; HOSTS_PREFIX=$1; shift; hosts_start "$@"'


class Hosts:
    def __init__(self, names):
        self.keeper = subprocess.Popen(["bash", "-c", KEEPER, HOSTS_LIB] + names, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        self.addr = {}
        self.prefix = None
        for line in self.keeper.stdout:
            f = line.split()
            if not f:
                continue
            if f[0] == "READY":
                return
            if f[0] == "PREFIX":
                self.prefix = f[1]
            elif f[0] == "ADDR":
                self.addr[f[1]] = f[2]
            elif f[0] in ("SKIP", "FAIL"):
                raise SystemExit("fleet: %s" % line.strip())
        raise SystemExit("fleet: the hosts could not be made (status %s)" % self.keeper.wait())

    def command(self, host, argv):
        return ["bash", "-c", ON_HOST, HOSTS_LIB, self.prefix, host] + list(argv)

    def destroy(self):
        if self.keeper.poll() is None:
            self.keeper.stdin.close()
            self.keeper.wait()


class MemoryGroup:
    """A cgroup v1 memory group below this process's own; this process and all it starts
    move into it."""

    def __init__(self, limit):
        own = "/"
        for line in open("/proc/self/cgroup"):
            f = line.strip().split(":", 2)
            if len(f) == 3 and "memory" in f[1].split(","):
                own = f[2]
        self.parent = os.path.join("/sys/fs/cgroup/memory", own.lstrip("/"))
        self.path = os.path.join(self.parent, "movo-fleet-%d" % os.getpid())
        os.mkdir(self.path)
        with open(os.path.join(self.path, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit))
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def peak_mb(self):
        with open(os.path.join(self.path, "memory.max_usage_in_bytes")) as f:
            return int(f.read()) / 1048576.0

    def oom_kills(self):
        for line in open(os.path.join(self.path, "memory.oom_control")):
            if line.startswith("oom_kill "):
                return int(line.split()[1])
        return 0

    def close(self):
        with open(os.path.join(self.parent, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        for _ in range(100):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)
        print("fleet: cgroup %s could not be removed" % self.path, file=sys.stderr)


def parse_bytes(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text.upper())
    if not m:
        raise argparse.ArgumentTypeError("a size such as 12G, not %s" % text)
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2)]


def peak_rss_mb(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def cpu_s(pid):
    try:
        f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / CLOCK_TICKS
    except (OSError, IndexError):
        return None


class Program:
    """A program on a host; its error stream is kept with the time of every line."""

    def __init__(self, hosts, host, argv, folder, name, t0, on_line=None):
        self.name = name
        self.log = open(os.path.join(folder, name + ".err"), "w")
        self.proc = subprocess.Popen(hosts.command(host, argv), cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(folder, name + ".out"), "w"),
                                     stderr=subprocess.PIPE)
        self.t0 = t0
        self.on_line = on_line
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            t = time.time() - self.t0[0]
            line = raw.decode("utf-8", "replace").rstrip("\n")
            # Seconds since the activations started (negative before).
            self.log.write("%9.3f %s\n" % (t, line))
            if self.on_line:
                self.on_line(t, line)
        self.log.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        self.log.close()


class Localizer:
    """What one localizer host showed: its estimates (from its log player) and timings."""

    def __init__(self, host, ref):
        self.host = host
        self.ref = ref
        self.active_at = None
        self.status = None  # rtsys activate: 0 active, 1 failed, "timeout"
        self.why = ""
        self.tracking_at = None
        self.last_error = None
        self.finished = threading.Event()
        self.frames = None
        self.rss_mb = None
        self.cpu_s = None

    def player_line(self, t, line):
        m = re.match(r"step (\d+) of (\d+): estimate \( (\S+), (\S+), (\S+) \)", line)
        if m:
            frame = int(m.group(1)) - 1  # log frame index
            # The first frame is the start pose itself: tracking is shown by the next ones.
            if frame > 0 and frame in self.ref:
                x, y = self.ref[frame]
                error = ((float(m.group(3)) - x) ** 2 + (float(m.group(4)) - y) ** 2) ** 0.5
                self.last_error = error
                if self.tracking_at is None and error < TRACKING_M:
                    self.tracking_at = t
            return
        if line.startswith("Replay finished") or line.startswith("Frame counts"):
            self.frames = line
            if line.startswith("Replay finished"):
                self.finished.set()


def cell(value, fmt):
    return fmt % value if value is not None else "-"


def registered_components(listing):
    """(host, component) pairs of an rtsys ls tree: "  HOST.host_cxt/" then "    NAME.rtc  STATE"."""
    found, host = set(), None
    for line in listing.splitlines():
        m = re.match(r"^  (\S+)\.host_cxt/$", line)
        if m:
            host = m.group(1)
            continue
        m = re.match(r"^    (\S+)\.rtc\b", line)
        if m and host:
            found.add((host, m.group(1)))
    return found


def spread(values, fmt="%.1f"):
    if not values:
        return "-"
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--hosts", type=int, default=50, help="localizers, each on a host of its own")
    ap.add_argument("--side", type=int, default=4200, help="side of the tiled map in cells (0: intel's map)")
    ap.add_argument("--frames", type=int, default=200, help="log frames each localizer is fed")
    ap.add_argument("--particles", type=int, default=100)
    ap.add_argument("--profile", default="robust", choices=("robust", "classic"),
                    help="the localizers' profile (classic fetches only the world grid's part)")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds an activation may take")
    ap.add_argument("--memory-limit", type=parse_bytes, default=None)
    ap.add_argument("--out", default=None)
    ap.add_argument("--each", action="store_true", help="also a row per localizer")
    ap.add_argument("--keep", action="store_true", help="keep the run folder with every log")
    ap.add_argument("--map-after", type=float, default=None, metavar="S",
                    help="the map server gets its map only S seconds after the activations start")
    ap.add_argument("--mapserver-conf", action="append", default=[], metavar="KEY:VALUE",
                    help="a line for the map server's rtc.conf (e.g. corba.args:...), repeatable")
    ap.add_argument("--setup-jobs", type=int, default=8, help="rtsys commands run side by side while setting up")
    a = ap.parse_args()
    # A plain kill still ends the programs, removes the hosts and the memory group.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if not 1 <= a.hosts <= 250:
        print("fleet: --hosts is 1 to 250 (the hosts share one /24 subnet)", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("fleet: needs root (network namespaces)", file=sys.stderr)
        return 77
    if subprocess.run(["bash", os.path.join(ROOT, "bench", "build_check.sh"), a.build]).returncode != 0:
        return 1
    log = os.path.join(DATASETS, "intel", "log")
    if not os.path.isdir(os.path.join(log, "data")):
        print("fleet: %s is missing" % log, file=sys.stderr)
        return 77
    if subprocess.run(["sh", "-c", "command -v omniNames"], stdout=subprocess.DEVNULL).returncode != 0:
        print("fleet: omniNames (Debian package omniorb-nameserver) is not installed", file=sys.stderr)
        return 77
    build = os.path.abspath(a.build)
    programs = {
        "rtsys": os.path.join(build, "tools", "rtsys", "rtsys"),
        "map server": os.path.join(build, "mapserver", "GridHostComp"),
        "localizer": os.path.join(build, "localizer", "PoseFinderComp"),
        "player": os.path.join(build, "tools", "player", "LogPlayerComp"),
    }
    for p in programs.values():
        if not os.access(p, os.X_OK):
            print("fleet: %s is missing (build the project first)" % p, file=sys.stderr)
            return 1
    out = os.path.abspath(a.out or os.path.join(build, "large_map"))
    os.makedirs(out, exist_ok=True)
    map_path = make_map(build, a.side, out)
    width, height = (407, 381) if a.side == 0 else (a.side, a.side)
    ref = keyframes()
    run = os.path.join(out, "fleet-%d" % os.getpid())
    os.makedirs(run)

    loc_hosts = ["loc%02d" % (i + 1) for i in range(a.hosts)]
    started = time.time()
    group = hosts = None
    # The activations' start once it is known; until then the start of the hosts.
    t0 = [time.time()]
    running = []
    try:
        group = MemoryGroup(a.memory_limit) if a.memory_limit else None
        hosts = Hosts(["names", "mapper", "tools"] + loc_hosts)
        t0[0] = time.time()
        return fleet(a, hosts, programs, map_path, width, height, log, ref, run, loc_hosts, running, t0,
                     group, started)
    except RuntimeError as e:
        print("fleet: %s" % e, file=sys.stderr)
        return 1
    finally:
        # The clean-up itself is not cut short by a second signal.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for p in reversed(running):
            p.stop()
        if hosts:
            hosts.destroy()
        if group:
            group.close()
        if not a.keep:
            subprocess.run(["rm", "-rf", run])
        else:
            print("logs kept in %s" % run)


def fleet(a, hosts, programs, map_path, width, height, log, ref, run, loc_hosts, running, t0, group,
          started):
    naming = "%s:%d" % (hosts.addr["names"], NAMING_PORT)

    def folder(host):
        path = os.path.join(run, host)
        if not os.path.isdir(path):
            os.makedirs(path)
            with open(os.path.join(path, "rtc.conf"), "w") as f:
                f.write("corba.endpoints: %s\ncorba.nameservers: %s\n" % (hosts.addr[host], naming))
                # The map server and the localizers allow the same message size.
                f.write("corba.giop_max_msg_size: 67108864\n")
                if host == "mapper":
                    f.write("".join(line + "\n" for line in a.mapserver_conf))
        return path

    def start(host, argv, name, on_line=None):
        p = Program(hosts, host, argv, folder(host), name, t0, on_line)
        running.append(p)
        return p

    def rtsys(*args, timeout=5):
        return subprocess.run(hosts.command("tools", [programs["rtsys"], "-t", str(timeout)] + list(args)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=folder("tools"))

    def must(*args):
        r = rtsys(*args)
        if r.returncode != 0:
            raise RuntimeError("rtsys %s: %s" % (" ".join(args), r.stderr.strip()))

    def path(host, name):
        return "%s/%s.host_cxt/%s.rtc" % (naming, host, name)

    names_data = os.path.join(folder("names"), "data")
    os.makedirs(names_data)
    start("names", ["omniNames", "-start", str(NAMING_PORT), "-always", "-datadir", names_data,
                    "-ORBendPoint", "giop:tcp:%s:%d" % (hosts.addr["names"], NAMING_PORT)], "names")
    for _ in range(100):
        if rtsys("ls", naming, timeout=1).returncode == 0:
            break
        time.sleep(0.1)
    else:
        raise RuntimeError("the naming service did not answer at %s" % naming)

    server = start("mapper", [programs["map server"]], "mapserver")
    fleet = {h: Localizer(h, ref) for h in loc_hosts}
    localizers = {}
    for h in loc_hosts:
        localizers[h] = start(h, [programs["localizer"]], "localizer")
        start(h, [programs["player"]], "player", fleet[h].player_line)
    deadline = time.time() + 60 + a.hosts
    while True:
        listing = rtsys("ls", naming, timeout=5).stdout
        with open(os.path.join(run, "ls.txt"), "w") as f:
            f.write(listing)
        registered = registered_components(listing)
        missing = [(h, n) for h in ["mapper"] + loc_hosts
                   for n in (["GridHost0"] if h == "mapper" else ["Localization0", "LogPlayer0"])
                   if (h, n) not in registered]
        if not missing:
            break
        if time.time() > deadline:
            raise RuntimeError("%d components did not register within %.0f s, e.g. %s on %s" %
                               (len(missing), 60 + a.hosts, missing[0][1], missing[0][0]))
        time.sleep(0.5)
    print("fleet: %d localizers and their log players registered, %.1f s after the start" %
          (len(loc_hosts), time.time() - started))
    sys.stdout.flush()

    mapserver = path("mapper", "GridHost0")
    # With --map-after the map server holds no map when the activations start.
    must("conf", mapserver, "set", "MapData", map_path if a.map_after is None else "")
    must("conf", mapserver, "set", "InputMapScale", "0.1")
    must("activate", mapserver)

    def set_up(h):
        loc, player = path(h, "Localization0"), path(h, "LogPlayer0")
        for args in ([loc + ":AbsoluteMapService", mapserver + ":AbsoluteMapService"],
                     [player + ":RobotPose", loc + ":RobotPose"],
                     [player + ":RangeData", loc + ":RangeData"],
                     [loc + ":PosePair", player + ":PosePair"]):
            must("connect", *args)
        for name, value in (("log_dir", log), ("max_frames", str(a.frames)), ("mode", "lockstep"),
                            ("camera", "0"), ("resend_ms", "100")):
            must("conf", player, "set", name, value)
        for name, value in (("Particle", str(a.particles)), ("profile", a.profile), ("threads", "1"),
                            ("seed", "1"), ("USE_INIT_POSE", "1"), ("INIT_X", INTEL_START[0]),
                            ("INIT_Y", INTEL_START[1]), ("INIT_HEADING", INTEL_START[2])):
            must("conf", loc, "set", name, value)
        # The player sends its first frame until the localizer, once active, answers it.
        must("activate", player)

    with concurrent.futures.ThreadPoolExecutor(a.setup_jobs) as pool:
        for f in [pool.submit(set_up, h) for h in loc_hosts]:
            f.result()
    print("fleet: connected and configured, %.1f s after the start" % (time.time() - started))
    sys.stdout.flush()

    # ---- every activation at once -------------------------------------------------
    server_cpu_before = cpu_s(server.proc.pid)
    activations = {}
    t0[0] = time.time()
    for h in loc_hosts:
        activations[h] = subprocess.Popen(
            hosts.command("tools", [programs["rtsys"], "-t", str(int(a.timeout)), "activate",
                                    path(h, "Localization0")]),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=folder("tools"))
    pending = dict(activations)
    if a.map_after is not None:
        time.sleep(a.map_after)
        must("conf", mapserver, "set", "MapData", map_path)
        print("fleet: the map given to the map server %.1f s after the activations started" %
              (time.time() - t0[0]))
    while pending:
        for h, p in list(pending.items()):
            if p.poll() is not None:
                fleet[h].status = p.returncode
                fleet[h].why = p.stderr.read().strip()
                if p.returncode == 0:
                    fleet[h].active_at = time.time() - t0[0]
                del pending[h]
        if time.time() - t0[0] > a.timeout + 30:
            for h, p in pending.items():
                p.kill()
                p.wait()
                fleet[h].status = "timeout"
            break
        time.sleep(0.02)
    activations_s = time.time() - t0[0]
    server_cpu_activations = cpu_s(server.proc.pid)
    for loc in fleet.values():
        if loc.status == 0:
            loc.finished.wait(timeout=max(60.0, 2.0 * a.frames))
    run_s = time.time() - t0[0]

    # ---- figures --------------------------------------------------------------------
    server_rss = peak_rss_mb(server.proc.pid)
    server_cpu = cpu_s(server.proc.pid)
    for h, p in localizers.items():
        fleet[h].rss_mb = peak_rss_mb(p.proc.pid)
        fleet[h].cpu_s = cpu_s(p.proc.pid)
    loc_rss = [l.rss_mb for l in fleet.values() if l.rss_mb is not None]
    loc_cpu = [l.cpu_s for l in fleet.values() if l.cpu_s is not None]
    fleet_peak = group.peak_mb() if group else None
    oom = group.oom_kills() if group else 0
    names_cpu = cpu_s(running[0].proc.pid)

    active = [l for l in fleet.values() if l.status == 0]
    failed = [l for l in fleet.values() if l.status not in (0, "timeout")]
    timed_out = [l for l in fleet.values() if l.status == "timeout"]
    tracking = [l for l in active if l.tracking_at is not None]
    still = [l for l in tracking if l.last_error is not None and l.last_error < TRACKING_M]
    finished = [l for l in active if l.finished.is_set()]
    cells = width * height
    print()
    print("== Fleet: %d localizers on hosts of their own, one map server, map %d x %d (%.1f·10^6 cells); "
          "%s, %d particles, one thread each, intel log %d frames lockstep (machine shared)" %
          (len(fleet), width, height, cells / 1e6, a.profile, a.particles, a.frames))
    print("| figure | value |")
    print("|---|---|")
    print("| activations Active / failed / no end within %.0f s | %d / %d / %d |" %
          (a.timeout, len(active), len(failed), len(timed_out)))
    print("| time to Active (map fetched, fields built), min/median/max s | %s |" %
          spread([l.active_at for l in active]))
    print("| every activation ended after s | %.1f |" % activations_s)
    print("| time to tracking (first key frame after the start within %.1f m), min/median/max s | %s (%d of %d) |" %
          (TRACKING_M, spread([l.tracking_at for l in tracking]), len(tracking), len(fleet)))
    print("| still within %.1f m at the last key frame / replay finished | %d / %d of %d |" %
          (TRACKING_M, len(still), len(finished), len(fleet)))
    print("| map server peak RSS MB (bytes per cell) | %s |" %
          ("%.0f (%.2f)" % (server_rss, server_rss * 1048576.0 / cells) if server_rss else "-"))
    print("| map server CPU s: during the activations / whole run | %.1f / %.1f |" %
          (server_cpu_activations - server_cpu_before, server_cpu))
    print("| naming service CPU s, whole run | %.1f |" % (names_cpu or 0.0))
    print("| localizer peak RSS MB, min/median/max (bytes per cell at the median) | %s (%.1f) |" %
          (spread(loc_rss, "%.0f"), statistics.median(loc_rss) * 1048576.0 / cells if loc_rss else 0.0))
    print("| localizer CPU s (activation and the replay), min/median/max; all localizers | %s; %.0f |" %
          (spread(loc_cpu), sum(loc_cpu)))
    if group:
        print("| whole fleet's peak (memory cgroup, limit %.1f GB) MB; processes killed for memory | %.0f; %d |" %
              (a.memory_limit / 1073741824.0, fleet_peak, oom))
    print("| run (activations to the last replay) s | %.1f |" % run_s)
    if a.each:
        print()
        print("| host | activation | Active s | tracking s | last key-frame error m | peak RSS MB | CPU s |")
        print("|---|---|---|---|---|---|---|")
        for l in sorted(fleet.values(), key=lambda l: l.host):
            print("| %s | %s | %s | %s | %s | %s | %s |" % (
                l.host, {0: "Active", "timeout": "no end"}.get(l.status, "failed"), cell(l.active_at, "%.1f"),
                cell(l.tracking_at, "%.1f"), cell(l.last_error, "%.2f"), cell(l.rss_mb, "%.0f"),
                cell(l.cpu_s, "%.1f")))
    for l in sorted(failed + timed_out, key=lambda l: l.host):
        print("  %s: activation %s: %s" % (l.host, "failed" if l in failed else "did not end", l.why or "-"))
    for l in sorted(set(active) - set(still), key=lambda l: l.host):
        print("  %s: not tracking at the end (last key-frame error %s m)%s" %
              (l.host, "%.2f" % l.last_error if l.last_error is not None else "-",
               "" if l.finished.is_set() else "; replay not finished"))
    sys.stdout.flush()
    ok = len(active) == len(fleet) and len(still) == len(fleet)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
