#!/usr/bin/python3
"""adaptervalue --image on disk images made from scratch (make_test_image.sh): every format
qemu reads, MBR and GPT, several installations, the refusals, NBD URIs, an unprivileged user,
hostile images, and the power-cut states of a change at the block level. Results are read back
apart from the tool: the image converted to a raw disk, the files read with libntfs-3g's
ntfscat, the volume checked with ntfsfix, the hive with reglookup and a replay written here.
"""
import concurrent.futures
import hashlib
import lzma
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import hive_bytes  # noqa: E402
import ntfs_bytes  # noqa: E402

ADAPTERVALUE = os.environ["ADAPTERVALUE"]
MAKE_SAMPLE_HIVE = os.environ["MAKE_SAMPLE_HIVE"]
MAKE_IMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_test_image.sh")
REAL_HIVES = os.environ["REAL_HIVES"]
NET = "{4d36e972-e325-11ce-bfc1-08002be10318}"
E1000 = f"/ControlSet001/Control/Class/{NET}/0001"
NICDRV = f"/ControlSet001/Control/Class/{NET}/0003"
CONFIG = "Windows/System32/config"
MIB = 1 << 20
WORK = {}


def setUpModule():
    WORK["dir"] = tempfile.mkdtemp(prefix="adaptervalue-images-")
    os.chmod(WORK["dir"], 0o755)
    real = os.path.join(WORK["dir"], "real")
    os.mkdir(real)
    for name in ("SYSTEM_B", "SYSTEM_B.LOG1", "SYSTEM_B.LOG2"):
        with lzma.open(os.path.join(REAL_HIVES, name + ".xz")) as packed:
            with open(os.path.join(real, name.replace("SYSTEM_B", "SYSTEM")), "wb") as out:
                shutil.copyfileobj(packed, out)
    WORK["real"] = os.path.join(real, "SYSTEM")
    # A clean sample hive with a log as Windows keeps one: its base block, room after it.
    sample = os.path.join(WORK["dir"], "sample")
    os.mkdir(sample)
    WORK["sample"] = os.path.join(sample, "SYSTEM")
    subprocess.run([MAKE_SAMPLE_HIVE, WORK["sample"], "--driver-params"], check=True)
    with open(WORK["sample"] + ".LOG1", "wb") as log:
        log.write(hive_bytes.log_base_block(read(WORK["sample"])) + bytes(64 * 1024 - 512))


def tearDownModule():
    shutil.rmtree(WORK["dir"])


def digest(path):
    with open(path, "rb") as source:
        return hashlib.file_digest(source, "sha256").hexdigest()


def read(path):
    with open(path, "rb") as source:
        return source.read()


def partition_bounds(raw, number=1):
    """Where an MBR or GPT partition of a raw disk lies: its offset and length in bytes. A
    logical partition (5 on) is the first of the extended partition in slot 1."""
    if number >= 5:
        extended = hive_bytes.le32(raw, 446 + 8)
        record = extended
        for _ in range(number - 5):
            record = extended + hive_bytes.le32(raw, record * 512 + 462 + 8)
        at = record * 512 + 446
        return ((record + hive_bytes.le32(raw, at + 8)) * 512,
                hive_bytes.le32(raw, at + 12) * 512)
    at = 446 + 16 * (number - 1)
    if raw[446 + 4] == 0xEE:
        at = 1024 + 128 * (number - 1)
        first, last = (int.from_bytes(raw[at + n:at + n + 8], "little") for n in (32, 40))
        return first * 512, (last - first + 1) * 512
    first, count = hive_bytes.le32(raw, at + 8), hive_bytes.le32(raw, at + 12)
    return first * 512, count * 512


def partition_of(raw, number=1):
    """The bytes of an MBR or GPT partition of a raw disk."""
    start, length = partition_bounds(raw, number)
    return bytearray(raw[start:start + length])


def ntfscat(volume_path, path):
    result = subprocess.run(["ntfscat", volume_path, path], capture_output=True)
    return result.stdout if result.returncode == 0 else None


class Case(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="case-", dir=WORK["dir"])
        os.chmod(self.directory, 0o777)
        self.addCleanup(shutil.rmtree, self.directory)

    def path(self, name):
        return os.path.join(self.directory, name)

    def image(self, name, *options, hive=None):
        path = self.path(name)
        subprocess.run([MAKE_IMAGE, path, hive or WORK["sample"], *options], check=True)
        return path

    def assertHas(self, rows, row):
        self.assertTrue(row in rows, f"no row {row}")

    def run_tool(self, *arguments, user=None):
        command = [ADAPTERVALUE, *arguments]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                       "--inh-caps=-all", *command]
        return subprocess.run(command, cwd=self.directory, capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))

    def raw(self, image):
        """The image as a raw disk's bytes."""
        out = self.path("raw")
        subprocess.run(["qemu-img", "convert", "-O", "raw", image, out], check=True)
        data = read(out)
        os.unlink(out)
        return data

    def read_back(self, image, number=1):
        """The config directory's files, read with ntfscat; the values, with reglookup."""
        volume = self.path("volume")
        with open(volume, "wb") as out:
            out.write(partition_of(self.raw(image), number))
        self.assertEqual(subprocess.run(["ntfsfix", "-n", volume], capture_output=True)
                         .returncode, 0, "the volume reads")
        self.assertIs(ntfs_bytes.flagged_dirty(read(volume)), False, "not left flagged dirty")
        files = {name: ntfscat(volume, f"/{CONFIG}/{name}")
                 for name in ("SYSTEM", "SYSTEM.LOG1", "SYSTEM.LOG2")}
        hive = self.path("SYSTEM.read")
        with open(hive, "wb") as out:
            out.write(files["SYSTEM"])
        values = subprocess.run(["reglookup", hive], capture_output=True, text=True,
                                errors="replace", check=True).stdout.splitlines()
        return files, values


class Changes(Case):
    def test_a_change_is_made_in_every_format_and_layout(self):
        cases = [
            # name, make_test_image.sh options, the image's file name
            ("qcow2", [], "win.qcow2"),
            ("raw", ["--format", "raw"], "win.img"),
            ("vmdk", ["--format", "vmdk"], "win.vmdk"),
            ("vhdx (512-byte blocks)", ["--format", "vhdx"], "win.vhdx"),
            ("vpc", ["--format", "vpc"], "win.vhd"),
            ("GPT", ["--gpt"], "gpt.qcow2"),
            ("an MBR logical partition, /dev/sda5", ["--logical"], "logical.qcow2"),
        ]
        for name, options, file_name in cases:
            with self.subTest(name):
                image = self.image(file_name, *options)
                result = self.run_tool("--image", image, "/s:nicdrv", "/v:16")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                files, values = self.read_back(image, 5 if "--logical" in options else 1)
                self.assertHas(values, f"{NICDRV}/LogLinkStateEvent,SZ,16,")
                self.assertEqual(files["SYSTEM"][4:8], files["SYSTEM"][8:12], "saved clean")
                self.assertEqual(len(files["SYSTEM.LOG1"]), 64 * 1024, "the log keeps its size")
                self.assertEqual(files["SYSTEM.LOG1"][512:1024], bytes(512),
                                 "no entry left at 512")

    def test_a_dirty_hive_is_recovered_and_changed_as_on_a_local_disk(self):
        image = self.image("win.qcow2", hive=WORK["real"])

        result = self.run_tool("--image", image, "--verbose", "/s:e1iexpress", "/v:16")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("reconciled the hive with its transaction logs first", result.stdout)
        self.assertRegex(result.stdout, r"image: connect \d+ ms, find \d+ ms, mount \d+ ms, "
                                        r"read \d+ ms, save \d+ ms, unmount \d+ ms")
        files, lines = self.read_back(image)
        self.assertEqual(len([line for line in lines if ",KEY," in line]), 35595,
                         "what only the logs held is there")
        self.assertHas(lines, f"{E1000}/LogLinkStateEvent,SZ,16,")
        self.assertEqual(files["SYSTEM.LOG2"], read(WORK["real"] + ".LOG2"))

    def test_a_qcow2_overlay_is_written_and_its_backing_file_is_not(self):
        base = self.image("base.qcow2")
        before = digest(base)
        overlay = self.path("overlay.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2",
                        overlay], check=True)
        result = self.run_tool("--image", overlay, "/s:nicdrv", "/v:16")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(digest(base), before)
        _, values = self.read_back(overlay)
        self.assertHas(values, f"{NICDRV}/LogLinkStateEvent,SZ,16,")

    def test_root_picks_one_of_two_installations(self):
        image = self.image("two.qcow2", "--two")
        result = self.run_tool("--image", image, "--list", "/s:nicdrv")
        self.assertEqual(result.returncode, 2)
        self.assertIn("the image holds 2 Windows installations; choose one with --root: "
                      "/dev/sda1, /dev/sda2", result.stderr)
        result = self.run_tool("--image", image, "--root", "/dev/sda2", "/s:nicdrv", "/v:16")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(f"{NICDRV}/LogLinkStateEvent,SZ,16," in self.read_back(image, 1)[1], "the other installation is untouched")
        self.assertHas(self.read_back(image, 2)[1], f"{NICDRV}/LogLinkStateEvent,SZ,16,")
        result = self.run_tool("--image", image, "--root", "/dev/sda3", "--list", "/s:nicdrv")
        self.assertIn("--root /dev/sda3 is no Windows installation on the image (it has "
                      "/dev/sda1, /dev/sda2)", result.stderr)

    def test_an_unprivileged_user_changes_an_image_of_their_own(self):
        nobody = pwd.getpwnam("nobody").pw_uid
        image = self.image("win.qcow2")
        os.chown(image, nobody, -1)
        result = self.run_tool("--image", image, "/s:nicdrv", "/v:16", user=nobody)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertHas(self.read_back(image)[1], f"{NICDRV}/LogLinkStateEvent,SZ,16,")

    def test_an_nbd_uri_over_tcp_and_a_unix_socket(self):
        image = self.image("served.qcow2")
        socket = self.path("nbd.sock")
        for name, server, uri in [
            ("unix", ["-k", socket], f"nbd+unix:///?socket={socket}"),
            ("tcp", ["-b", "127.0.0.1", "-p", "10899"], "nbd://127.0.0.1:10899"),
        ]:
            with self.subTest(name):
                served = subprocess.Popen(["qemu-nbd", "-t", "-f", "qcow2", *server, image])
                try:
                    for _ in range(100):
                        if self.run_tool("--image", uri, "--list", "/s:nicdrv").returncode == 0:
                            break
                        time.sleep(0.05)
                    result = self.run_tool("--image", uri, "/s:nicdrv", "/n:DriverDesc",
                                           f"/v:via-{name}")
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                finally:
                    served.terminate()
                    served.wait()
                self.assertHas(self.read_back(image)[1], f"{NICDRV}/DriverDesc,SZ,via-{name},")


class Refusals(Case):
    def test_what_writes_nothing_leaves_the_image_as_it_was(self):
        cases = [
            # name, make_test_image.sh options, words, exit status, what the output holds
            ("a dry run", [], ["--dry-run", "/s:nicdrv", "/v:16"], 0,
             'LogLinkStateEvent: "51" -> "16"'),
            ("a listing", [], ["--list", "/s:nicdrv"], 0, "service nicdrv"),
            ("a hibernated Windows", ["--hibernated"], ["/s:nicdrv", "/v:16"], 2,
             "is hibernated or was shut down with Fast Startup (/hiberfil.sys begins with "
             "HIBR)"),
            ("a Fast Startup", ["--fast-startup"], ["/s:nicdrv", "/v:16"], 2,
             "(the $LogFile of /dev/sda1 is of version 2.0, kept for a fast restart)"),
            ("a hibernated Windows listed", ["--hibernated"], ["--list", "/s:nicdrv"], 0,
             "warning: Windows on this volume is hibernated"),
            ("a volume flagged dirty", ["--dirty"], ["/s:nicdrv", "/v:16"], 2,
             "its volume /dev/sda1 is flagged dirty, so Windows checks it at its next boot; "
             "nothing is written to it before that check"),
            ("a volume flagged dirty listed", ["--dirty"], ["--list", "/s:nicdrv"], 0,
             "warning: its volume /dev/sda1 is flagged dirty"),
            ("no Windows", ["--no-windows"], ["--list", "/s:nicdrv"], 2,
             "no Windows installation found on the image (no NTFS volume holds "
             "/Windows/System32/config/SYSTEM)"),
        ]
        for name, options, words, status, says in cases:
            with self.subTest(name):
                image = self.image("case.qcow2", *options)
                before = digest(image)
                result = self.run_tool("--image", image, *words)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(says, result.stdout + result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1 if status else
                                 result.stderr.count("\n"))
                self.assertEqual(digest(image), before)

    def test_an_image_in_use_or_without_write_permission_is_not_written(self):
        image = self.image("win.qcow2")
        before = digest(image)
        holder = subprocess.Popen(["qemu-nbd", "-f", "qcow2", "-k", self.path("held.sock"),
                                   image])
        try:
            time.sleep(0.3)
            result = self.run_tool("--image", image, "/s:nicdrv", "/v:16")
        finally:
            holder.terminate()
            holder.wait()
        self.assertEqual(result.returncode, 2)
        self.assertRegex(result.stderr, r"^adaptervalue: .*win.qcow2: another program has the "
                                        r"image open \(qemu's image lock refused it: .*lock.*\)\n$")
        os.chmod(image, 0o444)
        result = self.run_tool("--image", image, "/s:nicdrv", "/v:16")
        self.assertEqual(result.returncode, 2)
        self.assertIn("has no write permission bits, so it is not written (not even by root)",
                      result.stderr)
        self.assertEqual(self.run_tool("--image", image, "--list", "/s:nicdrv").returncode, 0)
        self.assertEqual(digest(image), before)

    def test_the_same_image_given_twice_is_one_disk(self):
        image = self.image("win.qcow2")
        result = self.run_tool("--image", image, "--image", os.path.join(".", "win.qcow2"),
                               "/s:nicdrv", "/v:16")
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_a_hostile_or_damaged_image_is_refused_in_one_line_and_left_untouched(self):
        good = self.raw(self.image("win.qcow2"))
        boot = 1 * MIB
        _, record_size, mft, _ = ntfs_bytes.geometry(partition_of(good))

        def changed(at, data):
            raw = bytearray(good)
            raw[at:at + len(data)] = data
            return raw

        past_end = (len(good) // 512 + 10).to_bytes(4, "little")
        cases = [
            # name, the raw disk, what the line says
            ("a truncated image", good[:40 * MIB],
             "its partition table is damaged: partition 1 lies past the disk's end"),
            ("a partition past the disk's end", changed(446 + 12, past_end),
             "its partition table is damaged: partition 1 lies past the disk's end"),
            ("a dynamic disk", changed(446 + 4, b"\x42"), "it is a dynamic disk"),
            ("a corrupt boot sector", changed(boot + 0x0B, b"\x00\x00"),
             "no Windows installation found"),
            ("a corrupt MFT", changed(boot + mft, bytes(4 * record_size)),
             "no Windows installation found"),
            ("an encrypted volume", changed(boot + 3, b"-FVE-FS-"),
             "/dev/sda1 is encrypted with BitLocker, which is not supported"),
        ]
        for name, raw, says in cases:
            with self.subTest(name):
                image = self.path("bad.img")
                with open(image, "wb") as out:
                    out.write(raw)
                before = digest(image)
                result = self.run_tool("--image", image, "/s:nicdrv", "/v:16")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(says, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertEqual(digest(image), before)


TRACED = ("pwrite64", "pwritev", "pwritev2", "write", "writev", "fdatasync", "fsync",
          "ftruncate", "fallocate")
CALL = re.compile(r"^(\d+) +(?:<\.\.\. (\w+) resumed>|(\w+)\((\d+)<([^>]*)>)(.*)$")


def block_events(trace, image):
    """What a process tree did to the image file, from strace -f -yy -e write=all: a list of
    ("write", offset, bytes) and ("flush",), in the order the calls began; a size change or
    an unrecognised call on the image fails the test."""
    events, pending, current = [], {}, None
    for line in trace.splitlines():
        if line.startswith(" | "):
            if current is not None:
                data = line[3:].split("  ", 1)[1][:16 * 3 + 1].split()
                current[2].extend(bytes.fromhex("".join(data)))
            continue
        current = None
        match = CALL.match(line)
        if not match:
            continue
        pid, resumed, call, _, path, rest = match.groups()
        if resumed:
            current = pending.pop(pid, None)
            continue
        if path != image:
            continue
        if call in ("fdatasync", "fsync"):
            events.append(("flush",))
        elif call in ("pwrite64", "pwritev", "pwritev2"):
            numbers = re.findall(r", (\d+)", rest.split(") =")[0].split(" <unfinished")[0])
            offset = int(numbers[-2] if call == "pwritev2" else numbers[-1])  # then its flags
            current = ["write", offset, bytearray()]
            events.append(current)
            if "<unfinished" in rest:
                pending[pid], current = current, None
        else:
            raise AssertionError(f"an unexpected call on the image: {line}")
    return events


def crash_states(events, subsets_up_to=6, most=24):
    """The disks a power cut can leave, as lists of the writes that reached them: everything
    before the last flush done, then some of the writes since (every subset of a few), or one
    of them torn at a sector. Of a long run of writes between two flushes, `most` evenly
    spaced points are taken: each as a prefix, with its write lost, and torn."""
    states, done, epoch = [], [], []

    def cut(epoch):
        n = len(epoch)
        if n <= subsets_up_to:
            for mask in range(1 << n):
                states.append(done + [epoch[i] for i in range(n) if mask >> i & 1])
            points = range(n)
        else:
            points = sorted({i * (n - 1) // (most - 1) for i in range(most)})
            for i in points:
                states.append(done + epoch[:i])
                states.append(done + epoch[:i] + epoch[i + 1:])
            states.append(done + epoch)
        for i in points:
            # Torn after its first sector and in its middle: an NTFS record or index block
            # torn anywhere fails its sequence check alike.
            _, offset, data = epoch[i]
            sectors = len(data) // 512
            for keep in sorted({1, sectors // 2} - {0, sectors}):
                states.append(done + epoch[:i] + [("write", offset, data[:keep * 512])])
                states.append(done + epoch[:i] + [("write", offset + keep * 512,
                                                   data[keep * 512:])])

    for event in events + [("flush",)]:
        if event[0] == "flush":
            cut(epoch)
            done, epoch = done + epoch, []
        else:
            epoch.append(event)
    return states


class PowerCut(Case):
    """Every disk a power cut during one change can leave, from the writes and flushes that
    reached the image (recorded with strace over the tool's process tree, qemu-nbd in it)."""

    def record(self, image, *words):
        trace = self.path("trace")
        result = subprocess.run(
            ["strace", "-f", "-qq", "-yy", "-s", "0", "-o", trace, "-e", "trace=" + ",".join(TRACED),
             "-e", "write=all", ADAPTERVALUE, "--image", image, *words],
            capture_output=True, text=True, timeout=300)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(trace, errors="replace") as source:
            return block_events(source.read(), os.path.realpath(image))

    def judge(self, volume, path, names, old, new):
        """'whole' (the volume reads and the hive is old or new); for a volume flagged dirty,
        read with its flag cleared, 'dirty' (so) or 'dirty, unreadable' (only Windows' check
        can mend it); else why the state is bad."""
        dirty = ntfs_bytes.flagged_dirty(volume)
        if dirty:
            ntfs_bytes.set_dirty(volume, False)  # the tools refuse a dirty volume outright
        with open(path, "wb") as out:
            out.write(volume)
        files = [ntfscat(path, f"/{CONFIG}/{name}") for name in names]
        reads = (subprocess.run(["ntfsfix", "-n", path], capture_output=True).returncode == 0
                 and None not in files)
        os.unlink(path)
        if not reads:
            return ("dirty, unreadable" if dirty else
                    "the volume does not read, and it is not flagged dirty")
        if hive_bytes.loaded_bins(files[0], files[1:]) not in (old, new):
            return "the hive is neither the old one nor the new one"
        return "dirty" if dirty else "whole"

    def check_states(self, name, hive, words, values, *options):
        image = self.image(name, "--format", "raw", "--size", "32", *options, hive=hive)
        before = bytearray(read(image))
        start, length = partition_bounds(before)
        volume = before[start:start + length]
        names, old = self.loaded(volume)
        events = self.record(image, *words)
        after = read(image)
        _, new = self.loaded(bytearray(after[start:start + length]))
        self.assertNotEqual(old, new)
        states = crash_states(events)
        unique = {}
        for state in states:
            unique.setdefault(tuple((offset, hashlib.sha256(data).digest())
                                    for _, offset, data in state), state)
        volume = bytes(volume)
        shm = tempfile.mkdtemp(dir="/dev/shm")
        self.addCleanup(shutil.rmtree, shm)

        def judge(numbered):
            number, state = numbered
            disk = bytearray(volume)
            for _, offset, data in state:
                self.assertTrue(start <= offset and offset + len(data) <= start + length,
                                "a write outside the volume")
                disk[offset - start:offset - start + len(data)] = data
            return self.judge(disk, os.path.join(shm, f"state{number}"), names, old, new)

        verdicts = {}
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for verdict in pool.map(judge, enumerate(unique.values())):
                verdicts[verdict] = verdicts.get(verdict, 0) + 1
        final = bytearray(before)
        for event in events:
            if event[0] == "write":
                final[event[1]:event[1] + len(event[2])] = event[2]
        self.assertEqual(final, after, "the writes recorded are all the run made")
        flushes = sum(1 for event in events if event[0] == "flush")
        writes = len(events) - flushes
        good = ("whole", "dirty", "dirty, unreadable")
        print(f"\n    power cut, {name}: {writes} writes, {flushes} flushes, {len(unique)} states: "
              f"{verdicts.get('whole', 0)} whole, {verdicts.get('dirty', 0)} flagged dirty and "
              f"whole beneath, {verdicts.get('dirty, unreadable', 0)} flagged dirty and not "
              f"readable, {len(unique) - sum(verdicts.get(v, 0) for v in good)} bad",
              file=sys.stderr)
        self.assertEqual(set(verdicts) - set(good), set(), verdicts)
        self.flagged = verdicts.get("dirty", 0) + verdicts.get("dirty, unreadable", 0)
        values(self, new)

    def loaded(self, volume):
        """The hive's files on the volume, and its bins as Windows would load them."""
        path = self.path("state")
        with open(path, "wb") as out:
            out.write(volume)
        files = {name: ntfscat(path, f"/{CONFIG}/{name}")
                 for name in ("SYSTEM", "SYSTEM.LOG1", "SYSTEM.LOG2")}
        names = [name for name, data in files.items() if data is not None]
        return names, hive_bytes.loaded_bins(files["SYSTEM"],
                                             [files[name] for name in names[1:]])

    @staticmethod
    def has_value(test, bins):
        test.assertIn("16".encode("utf-16-le"), bins)

    def test_a_change_in_place_under_the_log_leaves_no_state_that_loses_the_hive(self):
        self.check_states("clean.img", WORK["sample"], ["/s:nicdrv", "/v:16"], self.has_value)
        # The data fits the files' clusters: only their bytes are written, never NTFS's own.
        self.assertEqual(self.flagged, 0)

    def test_a_dirty_hive_recovered_into_sparse_logs_leaves_each_state_whole_or_flagged(self):
        # Writing into the logs' holes makes NTFS allocate clusters: its own metadata written.
        self.check_states("dirty.img", WORK["real"], ["/s:e1iexpress", "/v:16"],
                          self.has_value, "--sparse")
        self.assertGreater(self.flagged, 0, "some states are flagged dirty")

    def test_a_run_killed_at_each_flush_says_so_and_a_second_run_finishes(self):
        image = self.image("killed.img", "--format", "raw", "--size", "32")
        pristine = read(image)
        start, length = partition_bounds(pristine)
        flushes = sum(1 for event in self.record(self.copy(pristine), "/s:nicdrv", "/v:16")
                      if event[0] == "flush")
        self.assertGreater(flushes, 2)
        for number in range(1, flushes + 1):
            with self.subTest(flush=number):
                image = self.copy(pristine)
                result = subprocess.run(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                     "-e", f"inject=fdatasync:signal=KILL:when={number}", ADAPTERVALUE,
                     "--image", image, "/s:nicdrv", "/v:16"],
                    capture_output=True, text=True, timeout=120)
                if result.returncode == 0:
                    # qemu-nbd's own flush as it closes, after the run's last was answered.
                    self.assertEqual(result.stderr, "")
                    self.assertHas(self.read_back(image)[1], f"{NICDRV}/LogLinkStateEvent,SZ,16,")
                    continue
                # The save's failure with the state it left, then the unmount's.
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.splitlines()
                self.assertRegex(lines[0], r"can't save: .* failed at its flush \(Transport "
                                           r"endpoint is not connected\); the hive ")
                self.assertEqual(lines[1:], [lines[0].split(": can't save")[0] +
                                             ": its volume can't be unmounted cleanly "
                                             "(Transport endpoint is not connected)"])
                disk = read(image)
                volume = bytearray(disk[start:start + length])
                dirty = ntfs_bytes.flagged_dirty(volume)
                again = self.run_tool("--image", image, "/s:nicdrv", "/v:16")
                if dirty:
                    self.assertIn("is flagged dirty, so Windows checks it", again.stderr)
                    continue
                self.assertEqual((again.returncode, again.stderr), (0, ""))
                _, values = self.read_back(image)
                self.assertHas(values, f"{NICDRV}/LogLinkStateEvent,SZ,16,")

    def copy(self, data):
        path = self.path("run.img")
        with open(path, "wb") as out:
            out.write(data)
        return path


if __name__ == "__main__":
    unittest.main(verbosity=2)
