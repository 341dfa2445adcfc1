#!/usr/bin/python3
"""Runs the benchmarks side by side with the tools users know and prints one table.

    report.py NATIVE-BUILD WINDOWS-BUILD WORK-DIR

Ratios are medians of per-round ratios, the programs alternated round by round, so that a slow
moment of the machine weighs on both sides of a ratio alike. Each bounded row is judged against
its figure: a missed bound is marked in the table and listed after it. The run still exits 0:
figures on a shared machine are noisy, and the table is the report.
"""
import json
import lzma
import os
import shutil
import statistics
import subprocess
import sys
import time

NATIVE, WINDOWS, WORK = (os.path.abspath(p) for p in sys.argv[1:4])
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE = "/usr/lib/wine/wine64"
NET = "{4d36e972-e325-11ce-bfc1-08002be10318}"
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "21"))

sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from hive_bytes import log_base_block, marvin32  # noqa: E402


def timed(command, **kwargs):
    """Wall time and peak resident memory (KiB) of one whole process."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command[0]} failed with status {process.returncode}")
    return elapsed, usage.ru_maxrss


def walk():
    result = subprocess.run([os.path.join(NATIVE, "bench", "walk_benchmark"),
                             "--benchmark_format=json"], capture_output=True, text=True,
                            check=True)
    runs = json.loads(result.stdout)["benchmarks"]
    plain = [r for r in runs if r.get("run_type") == "iteration"]
    smallest, largest = plain[0], plain[-1]
    growth = largest["per_key"] / smallest["per_key"]
    allocations = max(r["allocations"] for r in plain)
    size = lambda run: run["name"].split("/")[-1]
    return [("walk: time per visited key, smallest and largest N",
             f"{smallest['per_key'] * 1e9:.1f} ns ({size(smallest)} keys), "
             f"{largest['per_key'] * 1e9:.1f} ns ({size(largest)} keys)", "(shown)", None),
            ("walk: time per key, largest N / smallest N", f"{growth:.2f}", "<= 1.25", growth),
            ("walk: heap allocations in one run", f"{allocations:.0f}", "<= 0", allocations)]


def wine():
    prefix = os.path.join(WORK, "wine-prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL="C")
    script = os.path.join(SOURCE, "tests", "wine", "wine_prefix.sh")
    subprocess.run([script, "start", prefix], check=True, env=env)
    try:
        root = f"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{NET}"
        lines = ["REGEDIT4", "", f"[{root}]", '"Class"="Net"', ""]
        for i in range(12):
            service = "benchdrv" if i == 11 else f"otherdrv{i}"
            lines += [f"[{root}\\{i:04d}]", f'"DriverDesc"="Adapter {i}"',
                      '"LogLinkStateEvent"="1"', "", f"[{root}\\{i:04d}\\Ndi]",
                      f'"Service"="{service}"', ""]
        reg = os.path.join(WORK, "adapters.reg")
        with open(reg, "w", newline="\r\n") as out:
            out.write("\n".join(lines) + "\n")
        subprocess.run([WINE, "regedit", "/S", "Z:" + reg.replace("/", "\\")], check=True,
                       env=env)
        key = f"HKLM\\System\\CurrentControlSet\\Control\\Class\\{NET}\\0011"
        programs = {
            "ours": [WINE, os.path.join(WINDOWS, "AdapterValue.exe"), "/s:benchdrv", "/v:0"],
            "reg": [WINE, "reg", "add", key, "/v", "LogLinkStateEvent", "/t", "REG_SZ",
                    "/d", "0", "/f"],
            "floor": [WINE, os.path.join(WINDOWS, "bench", "DialogFloor.exe")],
        }
        order = list(programs)
        for name in order:  # warm the file cache and the server
            timed(programs[name], env=env, cwd=WORK)
        to_reg, to_floor = [], []
        for round_ in range(ROUNDS):
            times = {}
            for name in order[round_ % 3:] + order[:round_ % 3]:
                times[name] = timed(programs[name], env=env, cwd=WORK)[0]
            to_reg.append(times["ours"] / times["reg"])
            to_floor.append(times["ours"] / times["floor"])
    finally:
        subprocess.run([script, "stop", prefix], env=env)
    floor = statistics.median(to_floor)
    return [("AdapterValue.exe / reg add (Wine, whole processes)",
             f"{statistics.median(to_reg):.3f}", "(shown)", None),
            ("AdapterValue.exe / dialog-102 floor without the job", f"{floor:.3f}", "<= 1.05",
             floor)]


def timed_io(command, **kwargs):
    """Wall time, peak resident memory (KiB) and bytes written to storage of one process."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed, usage.ru_maxrss, usage.ru_oublock * 512


def sample_hive(path, classes):
    subprocess.run([os.path.join(NATIVE, "tests", "make_sample_hive"), path, "--classes",
                    str(classes), "--devices", "100", "--instances", "12", "--padding", "700",
                    "--service", "benchdrv"], check=True)
    return os.path.getsize(path)


def new_format_log(hive):
    """The base block copy that Windows 8.1 and later leave in a clean hive's log."""
    with open(hive, "rb") as source:
        block = log_base_block(source.read(512))
    with open(hive + ".LOG1", "wb") as out:
        out.write(block)


def hivexsh_scripts():
    scripts = {}
    for data in ("0", "1"):
        scripts[data] = os.path.join(WORK, f"setval{data}.hivexsh")
        with open(scripts[data], "w") as out:
            out.write(f"cd ControlSet001\\Control\\Class\\{NET}\\0011\n"
                      f"setval 1\nLogLinkStateEvent\nstring:{data}\ncommit\n")
    return scripts


def hive():
    large, small = os.path.join(WORK, "SYSTEM.large"), os.path.join(WORK, "SYSTEM.small")
    large_size, small_size = sample_hive(large, 500), sample_hive(small, 167)
    scripts = hivexsh_scripts()
    tool = os.path.join(NATIVE, "adaptervalue")
    return in_place(large, small, large_size, small_size, tool, scripts) + \
        whole_file(large, large_size, tool, scripts)


def in_place(large, small, large_size, small_size, tool, scripts):
    """Hives with a log of the new format beside them: changed in place, round after round,
    each round flipping the value so that every run writes."""
    files = {}
    for name, base in (("ours-large", large), ("ours-small", small), ("theirs-large", large),
                       ("theirs-small", small)):
        files[name] = os.path.join(WORK, name, "SYSTEM")
        os.makedirs(os.path.dirname(files[name]), exist_ok=True)
        shutil.copyfile(base, files[name])
        if name.startswith("ours"):
            new_format_log(files[name])
    copy = os.path.join(WORK, "copy-large")
    ratios = {"hivexsh": [], "cp": [], "ours growth": [], "hivexsh growth": []}
    written, peaks = [], {"ours": 0, "hivexsh": 0}
    for round_ in range(ROUNDS):
        data = "0" if round_ % 2 == 0 else "1"
        os.sync()
        t = {}

        def ours(size):
            t["ours " + size], peak, out = timed_io(
                [tool, "--hive", files["ours-" + size], "/s:benchdrv", f"/v:{data}"])
            peaks["ours"] = max(peaks["ours"], peak)
            if size == "large":
                written.append(out)

        def theirs(size):
            target = files["theirs-" + size]
            elapsed, peak, _ = timed_io(["hivexsh", "-w", target, "-f", scripts[data]])
            t["hivexsh " + size] = elapsed + timed_io(["sync", target])[0]
            peaks["hivexsh"] = max(peaks["hivexsh"], peak)

        def copied():
            t["cp"] = timed_io(["cp", large, copy])[0] + timed_io(["sync", copy])[0]

        steps = [lambda: ours("large"), lambda: theirs("large"), copied,
                 lambda: ours("small"), lambda: theirs("small")]
        shift = round_ % len(steps)
        for step in steps[shift:] + steps[:shift]:
            step()
        ratios["hivexsh"].append(t["ours large"] / t["hivexsh large"])
        ratios["cp"].append(t["ours large"] / t["cp"])
        ratios["ours growth"].append(t["ours large"] / t["ours small"])
        ratios["hivexsh growth"].append(t["hivexsh large"] / t["hivexsh small"])
    median = {name: statistics.median(values) for name, values in ratios.items()}
    mb = 2 ** 20
    through_hivex = in_place_through_hivex(large, tool)
    return [(f"in place: adaptervalue / hivexsh -w + sync ({large_size / mb:.0f} MB hive, log "
             "beside it)", f"{median['hivexsh']:.3f}", "<= 0.25", median["hivexsh"]),
            ("in place: adaptervalue / cp + sync of the hive", f"{median['cp']:.3f}", "<= 0.35",
             median["cp"]),
            (f"in place: {large_size / mb:.0f} MB hive / {small_size / mb:.0f} MB hive, "
             "adaptervalue (hivexsh's; set by hivex's open, which checks every cell)",
             f"{median['ours growth']:.2f} ({median['hivexsh growth']:.2f})", "<= 2.1",
             median["ours growth"]),
            ("in place: bytes written per run, patched (largest)",
             f"{max(written) / 1024:.0f} KiB", "<= 256 KiB", max(written) / 1024),
            ("in place: bytes written per run, through hivex (data bigger than its old cell)",
             f"{through_hivex / 1024:.0f} KiB", "<= 256 KiB", through_hivex / 1024),
            ("in place: peak memory, adaptervalue and hivexsh",
             f"{peaks['ours'] / 1024:.0f} MiB, {peaks['hivexsh'] / 1024:.0f} MiB", "(shown)",
             None)]


def in_place_through_hivex(large, tool):
    """The most a change that hivex must make writes in place: data too big for its old cell,
    a new value each round so that every run writes."""
    target = os.path.join(WORK, "hivex-large", "SYSTEM")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(large, target)
    new_format_log(target)
    written = 0
    for round_ in range(min(ROUNDS, 7)):
        os.sync()
        # Each longer than the last, so never in its old cell, and within the job's 255 bytes.
        data = chr(ord("a") + round_) * (30 + 30 * round_)
        written = max(written, timed_io([tool, "--hive", target, "/s:benchdrv",
                                         "/n:DriverDesc", f"/v:{data}"])[2])
    return written


def whole_file(large, large_size, tool, scripts):
    """A hive alone, without logs: rewritten whole into a new file that replaces it."""
    ours_file, theirs_file = os.path.join(WORK, "ours"), os.path.join(WORK, "theirs")
    copy = os.path.join(WORK, "copy")
    to_synced, to_plain, to_copy = [], [], []
    for round_ in range(ROUNDS):
        for path in (ours_file, theirs_file):
            shutil.copyfile(large, path)
        os.sync()
        measured = {}

        def run_ours():
            measured["ours"] = timed_io([tool, "--hive", ours_file, "/s:benchdrv", "/v:0"])[0]

        def run_theirs():
            elapsed = timed_io(["hivexsh", "-w", theirs_file, "-f", scripts["0"]])[0]
            measured["plain"] = elapsed
            measured["synced"] = elapsed + timed_io(["sync", theirs_file])[0]

        def run_copy():
            measured["copy"] = timed_io(["cp", large, copy])[0] + timed_io(["sync", copy])[0]

        steps = [run_ours, run_theirs, run_copy]
        steps = steps[round_ % 3:] + steps[:round_ % 3]
        for step in steps:
            step()
        to_synced.append(measured["ours"] / measured["synced"])
        to_plain.append(measured["ours"] / measured["plain"])
        to_copy.append(measured["ours"] / measured["copy"])
    synced, copied = statistics.median(to_synced), statistics.median(to_copy)
    return [(f"whole file: adaptervalue / hivexsh -w + sync ({large_size / 2**20:.0f} MB hive, "
             "no logs)", f"{synced:.3f}", "<= 1.3", synced),
            ("whole file: adaptervalue / hivexsh -w without fsync",
             f"{statistics.median(to_plain):.3f}", "(shown)", None),
            ("whole file: adaptervalue / cp + sync of the hive", f"{copied:.3f}", "<= 2.0",
             copied)]


def replay():
    """A real Windows 10 hive with its logs against the same hive already recovered."""
    real = os.path.join(SOURCE, "tests", "data", "realhives")
    base = os.path.join(WORK, "real")
    os.makedirs(base, exist_ok=True)
    for name in ("SYSTEM_B", "SYSTEM_B.LOG1", "SYSTEM_B.LOG2"):
        with lzma.open(os.path.join(real, name + ".xz")) as packed:
            with open(os.path.join(base, name), "wb") as out:
                shutil.copyfileobj(packed, out)
    recovered = os.path.join(base, "recovered")
    subprocess.run([os.path.join(NATIVE, "tests", "replay_hive"), "--with-pages",
                    os.path.join(base, "SYSTEM_B"), recovered,
                    os.path.join(base, "SYSTEM_B.LOG1"), os.path.join(base, "SYSTEM_B.LOG2")],
                   check=True)
    dirty_dir, clean_dir = os.path.join(WORK, "dirty"), os.path.join(WORK, "clean")
    floor_dir = os.path.join(WORK, "reconcile")
    for directory in (dirty_dir, clean_dir, floor_dir):
        os.makedirs(directory, exist_ok=True)
    words = ["/s:kdnic", "/n:DriverDesc", "/v:X"]
    tool = os.path.join(NATIVE, "adaptervalue")
    # The pages the replay writes, worked out once: the floor writes them back alone.
    reconcile = [os.path.join(NATIVE, "tests", "replay_hive"), "--write-back",
                 os.path.join(floor_dir, "SYSTEM"), recovered]
    ratios, peaks = [], {"dirty": 0, "clean": 0}
    times = {"dirty": [], "clean": [], "reconcile": []}
    for round_ in range(ROUNDS):
        real_copy(base, dirty_dir)
        real_copy(base, floor_dir)
        shutil.copyfile(recovered, os.path.join(clean_dir, "SYSTEM"))
        new_format_log(os.path.join(clean_dir, "SYSTEM"))  # both saved in place, under a log
        os.sync()  # a hive on a disk has nothing pending; a flush must not pay for the copies
        measured = {}
        order = ["dirty", "clean", "reconcile"]
        for name in order[round_ % 3:] + order[:round_ % 3]:
            if name == "reconcile":
                measured[name] = timed(reconcile)[0]
            else:
                directory = dirty_dir if name == "dirty" else clean_dir
                measured[name], peak = timed([tool, "--hive", os.path.join(directory, "SYSTEM"),
                                              *words])
                peaks[name] = max(peaks[name], peak)
            times[name].append(measured[name])
        # The floor: the recovered run, and writing the recovered pages back with their flushes.
        ratios.append(measured["dirty"] / (measured["clean"] + measured["reconcile"]))
    dirty_ms, clean_ms, reconcile_ms = (statistics.median(times[name]) * 1000
                                        for name in ("dirty", "clean", "reconcile"))
    ratio = statistics.median(ratios)
    claimed = claiming_log_memory(base, words, tool)
    listing = list_against_dry_run(base, tool)
    return [("adaptervalue on SYSTEM_B with its logs / its floor: the run on it recovered plus "
             "writing the recovered pages back alone, with their flushes",
             f"{ratio:.3f} ({dirty_ms:.0f} ms; {clean_ms:.0f} ms + {reconcile_ms:.0f} ms)",
             "<= 1.3", ratio),
            ("peak memory: with its logs, recovered",
             f"{peaks['dirty'] / 1024:.0f} MiB, {peaks['clean'] / 1024:.0f} MiB", "(shown)",
             None),
            ("peak memory of a dry run: a log entry claiming 1 GiB / the real logs",
             f"{claimed[0] / claimed[1]:.3f} ({claimed[0] / 1024:.0f} MiB, "
             f"{claimed[1] / 1024:.0f} MiB)", "<= 1.2", claimed[0] / claimed[1]),
            ("--list on SYSTEM_B with its logs / --dry-run of one change on the same files",
             f"{listing[0]:.3f}", "<= 1.3", listing[0]),
            ("peak memory: --list, --dry-run", f"{listing[1] / 1024:.0f} MiB, "
             f"{listing[2] / 1024:.0f} MiB", "(shown)", None)]


def real_copy(base, directory):
    """SYSTEM_B and its logs copied into directory as SYSTEM, SYSTEM.LOG1, SYSTEM.LOG2; the
    hive's path."""
    os.makedirs(directory, exist_ok=True)
    for suffix in ("", ".LOG1", ".LOG2"):
        shutil.copyfile(os.path.join(base, "SYSTEM_B" + suffix),
                        os.path.join(directory, "SYSTEM" + suffix))
    return os.path.join(directory, "SYSTEM")


def list_against_dry_run(base, tool):
    """The listing of SYSTEM_B with its logs against a dry run of one change: the ratio of
    their times, and each one's peak memory (KiB)."""
    hive = real_copy(base, os.path.join(WORK, "listed"))
    commands = {"list": [tool, "--hive", hive, "--list"],
                "dry": [tool, "--hive", hive, "--dry-run", "/s:e1iexpress", "/v:16"]}
    ratios, peaks = [], {"list": 0, "dry": 0}
    for round_ in range(ROUNDS):
        measured = {}
        for name in (["list", "dry"] if round_ % 2 == 0 else ["dry", "list"]):
            measured[name], peak = timed(commands[name])
            peaks[name] = max(peaks[name], peak)
        ratios.append(measured["list"] / measured["dry"])
    return statistics.median(ratios), peaks["list"], peaks["dry"]


def claiming_log_memory(base, words, tool):
    """Peak memory (KiB) of dry runs on SYSTEM_B: LOG2's first entry claiming 1 GiB in a sparse
    file, its header hash right, and the real logs."""
    claiming = os.path.dirname(real_copy(base, os.path.join(WORK, "claiming")))
    log2 = os.path.join(claiming, "SYSTEM.LOG2")
    with open(log2, "r+b") as log:
        log.seek(512)
        header = bytearray(log.read(40))
        header[4:8] = (1 << 30).to_bytes(4, "little")
        header[32:40] = marvin32(bytes(header[:32])).to_bytes(8, "little")
        log.seek(512)
        log.write(header)
        log.truncate(512 + (1 << 30) + 4096)
    peaks = []
    for hive in (os.path.join(claiming, "SYSTEM"), real_copy(base, os.path.join(WORK, "dirty"))):
        peaks.append(max(timed([tool, "--hive", hive, "--dry-run", *words])[1]
                         for _ in range(3)))
    return peaks


def growth():
    """How a run's time grows with what a hostile hive holds, and a listing's memory with the
    hive's size."""
    tool = os.path.join(NATIVE, "adaptervalue")
    make = os.path.join(NATIVE, "tests", "make_sample_hive")
    base = os.path.join(WORK, "growth")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    shapes = {
        "an Enum of n choices": lambda n: ["--driver-params", "--instances", "2", "--match-at",
                                           "0", "--enum-values", str(n)],
        "n instances after the match": lambda n: ["--instances", str(n), "--match-at", "0"],
    }
    rows = []
    for shape, options in shapes.items():
        times = {}
        for n in (2000, 20000):
            made = os.path.join(base, f"made-{n}")
            subprocess.run([make, made, *options(n)], check=True)
            hive = os.path.join(base, "SYSTEM")
            runs = []
            for round_ in range(max(3, ROUNDS // 4)):
                shutil.copyfile(made, hive)
                runs.append(timed([tool, "--hive", hive, "/s:nicdrv",
                                   f"/v:{16 if round_ % 2 else 51}"])[0])
            times[n] = statistics.median(runs)
        ratio = times[20000] / times[2000]
        rows.append((f"growth: a change with {shape}, time at n = 20,000 / at n = 2,000 "
                     f"({times[2000] * 1e3:.1f} ms, {times[20000] * 1e3:.1f} ms)",
                     f"{ratio:.2f}", "<= 12", ratio))
    hive = os.path.join(base, "SYSTEM")
    subprocess.run([make, hive, "--instances", "1000", "--padding", "100000"], check=True)
    size = os.path.getsize(hive)
    peak = max(timed([tool, "--hive", hive, "--list", "--json"])[1] for _ in range(3)) * 1024
    rows.append((f"growth: --list --json peak memory / the hive's size ({size / 2**20:.0f} MB "
                 f"hive, {peak / 2**20:.0f} MiB)", f"{peak / size:.2f}", "<= 3", peak / size))
    return rows


def judged(bound, measured):
    """"met", "missed", or "" for a row shown without a bound."""
    if measured is None:
        return ""
    limit = float(bound.split()[1])
    return "met" if measured <= limit else "missed"


def tree_peak(command, **kwargs):
    """Wall time of a whole process tree, and its peak memory (KiB): each process's own peak
    (VmHWM, sampled every 2 ms while it lives) summed, an upper bound of the tree's at once."""
    peaks = {}
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               **kwargs)
    while process.poll() is None:
        parents = {}
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (ValueError, OSError):
                continue
        tree = {process.pid}
        for pid in sorted(parents):  # children have larger numbers than parents, mostly
            if parents[pid] in tree:
                tree.add(pid)
        for pid in tree:
            try:
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            peaks[pid] = max(peaks.get(pid, 0), int(line.split()[1]))
            except OSError:
                continue
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    if process.returncode != 0:
        raise SystemExit(f"{command[0]} failed with status {process.returncode}")
    return elapsed, sum(peaks.values())


def images():
    """A change on a disk image: --image against the ways users have today through
    libguestfs's appliance (installed here if missing; under TCG where KVM can't run it), and
    the peak memory of --image's whole process tree. Few rounds: each launch costs 15-30 s."""
    env = dict(os.environ, MAKE_SAMPLE_HIVE=os.path.join(NATIVE, "tests", "make_sample_hive"))
    base = os.path.join(WORK, "images")
    os.makedirs(base, exist_ok=True)
    hive = os.path.join(WORK, "real", "SYSTEM_B")
    image = os.path.join(base, "win.qcow2")
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run([os.path.join(SOURCE, "tests", "image", "make_test_image.sh"), image, hive],
                   env=env, check=True)
    tool = os.path.join(NATIVE, "adaptervalue")
    change = lambda data: [tool, "--image", image, "/s:e1iexpress", f"/v:{data}"]
    peaks = [tree_peak(change(data))[1] for data in ("16", "51", "16")]
    rows = [("image: peak memory of --image's process tree (qemu-nbd and the volume's reader)",
             f"{max(peaks) / 1024:.1f} MiB", "<= 96", max(peaks) / 1024)]
    with open("/proc/cpuinfo") as cpu:
        if not any(flag in cpu.read() for flag in (" vmx", " svm")):
            env["LIBGUESTFS_BACKEND_SETTINGS"] = "force_tcg"
    if shutil.which("guestfish") is None:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends",
                        "libguestfs-tools", "linux-image-amd64"],
                       env=dict(env, DEBIAN_FRONTEND="noninteractive"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe = subprocess.run(["guestfish", "-a", "/dev/null", "run"], env=env,
                           capture_output=True, text=True) if shutil.which("guestfish") else None
    if probe is None or probe.returncode != 0:
        reason = "skipped: libguestfs's appliance can't be installed or started here"
        return rows + [("image: --image / guestmount + --hive + guestunmount", reason,
                        "(shown)", None)]
    mount, pid = os.path.join(base, "mnt"), os.path.join(base, "pid")
    os.makedirs(mount, exist_ok=True)

    def ours(data):
        return timed(change(data), env=env)[0]

    def guestmount(data):
        start = time.perf_counter()
        subprocess.run(["guestmount", "-a", image, "-m", "/dev/sda1", "--rw", "--pid-file", pid,
                        mount],
                       env=env, check=True)
        subprocess.run([tool, "--hive", os.path.join(mount, "Windows", "System32", "config",
                                                     "SYSTEM"), "/s:e1iexpress", f"/v:{data}"],
                       check=True)
        with open(pid) as source:
            process = int(source.read())
        subprocess.run(["guestunmount", mount], check=True)
        while os.path.exists(f"/proc/{process}"):  # the image is final only then
            time.sleep(0.05)
        return time.perf_counter() - start

    def floor(data):
        return timed(["guestfish", "-a", image, "run"], env=env)[0]

    programs = {"ours": ours, "guestmount": guestmount, "floor": floor}
    ratios = {"guestmount": [], "floor": []}
    measured_ours = []
    for round_ in range(min(ROUNDS, 3)):
        data = "16" if round_ % 2 == 0 else "51"
        order = list(programs)[round_ % 3:] + list(programs)[:round_ % 3]
        measured = {name: programs[name](data) for name in order}
        measured_ours.append(measured["ours"])
        for name in ratios:
            ratios[name].append(measured["ours"] / measured[name])
    median = {name: statistics.median(values) for name, values in ratios.items()}
    return rows + [
        ("image: --image change on the qcow2 disk (SYSTEM_B, dirty), wall time",
         f"{statistics.median(measured_ours):.3f} s", "(shown)", None),
        ("image: --image / guestmount + --hive + guestunmount with its wait",
         f"{median['guestmount']:.4f}", "<= 0.05", median["guestmount"]),
        ("image: --image / a bare appliance launch and shutdown (guestfish -a IMAGE run)",
         f"{median['floor']:.4f}", "<= 0.05", median["floor"])]


def main():
    os.makedirs(WORK, exist_ok=True)
    rows = [(name, figure, bound, judged(bound, measured))
            for name, figure, bound, measured in walk() + wine() + hive() + growth() + replay() + images()]
    width = max(len(r[0]) for r in rows)
    value = max(len(r[1]) for r in rows)
    print(f"| {'measure':<{width}} | {'figure':<{value}} | bound | judged |")
    print(f"|{'-' * (width + 2)}|{'-' * (value + 2)}|-------|--------|")
    for name, figure, bound, verdict in rows:
        print(f"| {name:<{width}} | {figure:<{value}} | {bound} | {verdict} |")
    missed = [(name, figure, bound) for name, figure, bound, verdict in rows
              if verdict == "missed"]
    print()
    if missed:
        print(f"Missed bounds ({len(missed)}):")
        for name, figure, bound in missed:
            print(f"- {name}: {figure}, bound {bound}")
    else:
        print("Every bound met.")


if __name__ == "__main__":
    main()
