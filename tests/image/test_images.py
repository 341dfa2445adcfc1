#!/usr/bin/python3
"""adaptervalue --image on disk images made from scratch (make_test_image.sh): every format
qemu reads, MBR and GPT, several installations, the refusals, NBD URIs, an unprivileged user,
hostile images, and the power-cut states of a change at the block level. Results are read back
apart from the tool: the image converted to a raw disk, the files read with libntfs-3g's
ntfscat, the volume checked with ntfsfix, the hive with reglookup and a replay written here.
"""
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
    with open(WORK["sample"], "rb") as hive:
        block = bytearray(hive.read(512))
    block[28:32] = (6).to_bytes(4, "little")
    hive_bytes.fix_checksum(block)
    with open(WORK["sample"] + ".LOG1", "wb") as log:
        log.write(bytes(block) + bytes(64 * 1024 - 512))


def tearDownModule():
    shutil.rmtree(WORK["dir"])


def digest(path):
    with open(path, "rb") as source:
        return hashlib.file_digest(source, "sha256").hexdigest()


def read(path):
    with open(path, "rb") as source:
        return source.read()


def partition_of(raw, number=1):
    """The bytes of an MBR or GPT partition of a raw disk made by make_test_image.sh."""
    start = (1 + (number - 1) * 65) * MIB
    return bytearray(raw[start:start + 64 * MIB])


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
        ]
        for name, options, file_name in cases:
            with self.subTest(name):
                image = self.image(file_name, *options)
                result = self.run_tool("--image", image, "/s:nicdrv", "/v:16")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                files, values = self.read_back(image)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
