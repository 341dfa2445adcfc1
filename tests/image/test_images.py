#!/usr/bin/python3
"""adaptervalue --image on disk images made from scratch (make_test_image.sh), through
libguestfs's appliance. Results are read back apart from libguestfs: the image converted to a
raw disk, its partition mounted read-only with ntfs-3g, the hive read with reglookup.

Each appliance launch costs 15-20 s under TCG, so the cases are few.
"""
import hashlib
import lzma
import os
import shutil
import subprocess
import tempfile
import unittest

ADAPTERVALUE = os.environ["ADAPTERVALUE"]
MAKE_SAMPLE_HIVE = os.environ["MAKE_SAMPLE_HIVE"]
MAKE_IMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_test_image.sh")
REAL_HIVES = os.environ["REAL_HIVES"]
NET = "{4d36e972-e325-11ce-bfc1-08002be10318}"
E1000 = f"/ControlSet001/Control/Class/{NET}/0001"
WORK = {}


def environment():
    env = dict(os.environ, MAKE_SAMPLE_HIVE=MAKE_SAMPLE_HIVE)
    with open("/proc/cpuinfo") as cpu:
        flags = cpu.read()
    # Without hardware virtualisation, KVM hangs the appliance: qemu's own emulation works.
    if " vmx" not in flags and " svm" not in flags:
        env["LIBGUESTFS_BACKEND_SETTINGS"] = "force_tcg"
    return env


def setUpModule():
    WORK["dir"] = tempfile.mkdtemp(prefix="adaptervalue-images-")
    for name in ("SYSTEM_B", "SYSTEM_B.LOG1", "SYSTEM_B.LOG2"):
        with lzma.open(os.path.join(REAL_HIVES, name + ".xz")) as packed:
            with open(os.path.join(WORK["dir"], name.replace("SYSTEM_B", "SYSTEM")), "wb") as out:
                shutil.copyfileobj(packed, out)
    WORK["env"] = environment()
    probe = subprocess.run(["guestfish", "-a", "/dev/null", "run"], env=WORK["env"],
                           capture_output=True, text=True, timeout=300)
    WORK["skip"] = None if probe.returncode == 0 else \
        f"libguestfs's appliance can't start here: {probe.stderr.strip()[-300:]}"


def tearDownModule():
    shutil.rmtree(WORK["dir"])


def digest(path):
    with open(path, "rb") as source:
        return hashlib.file_digest(source, "sha256").hexdigest()


class Images(unittest.TestCase):
    def setUp(self):
        if WORK["skip"]:
            self.skipTest(WORK["skip"])
        self.directory = tempfile.mkdtemp(prefix="adaptervalue-image-", dir=WORK["dir"])
        self.addCleanup(shutil.rmtree, self.directory)

    def image(self, name, *options, hive=None):
        path = os.path.join(self.directory, name)
        subprocess.run([MAKE_IMAGE, path, hive or os.path.join(WORK["dir"], "SYSTEM"),
                        *options], env=WORK["env"], check=True)
        return path

    def run_tool(self, *arguments):
        return subprocess.run([ADAPTERVALUE, *arguments], cwd=self.directory,
                              env=WORK["env"], capture_output=True, text=True, timeout=600)

    def read_back(self, image):
        """The config directory's files, from the image's first partition, without libguestfs."""
        raw, part = os.path.join(self.directory, "raw"), os.path.join(self.directory, "part")
        subprocess.run(["qemu-img", "convert", "-f", "qcow2", "-O", "raw", image, raw],
                       check=True)
        subprocess.run(["dd", f"if={raw}", f"of={part}", "bs=1M", "skip=1", "count=64",
                        "status=none"], check=True)
        mount = os.path.join(self.directory, "mnt")
        os.mkdir(mount)
        subprocess.run(["ntfs-3g", "-o", "ro", part, mount], check=True)
        try:
            config = os.path.join(mount, "Windows", "System32", "config")
            files = {name: open(os.path.join(config, name), "rb").read()
                     for name in os.listdir(config)}
            values = subprocess.run(["reglookup", os.path.join(config, "SYSTEM")],
                                    capture_output=True, text=True, errors="replace",
                                    check=True).stdout.splitlines()
        finally:
            subprocess.run(["umount", mount], check=True)
        return files, values

    def test_a_dirty_hive_in_an_image_is_changed_as_on_a_local_disk(self):
        image = self.image("win.qcow2")

        result = self.run_tool("--image", image, "/s:e1iexpress", "/v:16")

        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        files, lines = self.read_back(image)
        keys = [line for line in lines if ",KEY," in line]
        self.assertEqual(len(keys), 35595, "what only the logs held is there")
        self.assertIn(f"{E1000}/LogLinkStateEvent,SZ,16,", lines)
        hive = files["SYSTEM"]
        self.assertEqual(hive[4:8], hive[8:12], "saved clean")
        self.assertEqual(len(files["SYSTEM.LOG1"]), 512, "its one entry retired")
        with open(os.path.join(WORK["dir"], "SYSTEM.LOG2"), "rb") as log2:
            self.assertEqual(files["SYSTEM.LOG2"], log2.read())

    def test_a_hive_without_logs_is_saved_whole_in_the_image(self):
        hive = os.path.join(self.directory, "sample", "SYSTEM")
        os.makedirs(os.path.dirname(hive))
        subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
        image = self.image("sample.qcow2", hive=hive)

        result = self.run_tool("--image", image, "--verbose", "/s:nicdrv", "/v:16")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0],
                         "saved whole: a new file, renamed over the hive")
        files, lines = self.read_back(image)
        self.assertEqual(sorted(files), ["SOFTWARE", "SYSTEM"], "no file left beside it")
        self.assertIn(f"/ControlSet001/Control/Class/{NET}/0003/LogLinkStateEvent,SZ,16,", lines)

    def test_what_writes_nothing_leaves_the_image_as_it_was(self):
        image = self.image("win.qcow2")
        hibernated = self.image("hibernated.qcow2", "--hibernated")
        cases = [
            # name, image, words, exit status, what standard output or error holds
            ("a dry run", image, ["--dry-run", "/s:e1iexpress", "/v:16"], 0,
             f'{E1000[1:].replace("/", chr(92))}: LogLinkStateEvent: "51" -> "16"'),
            ("a listing", image, ["--list", "/s:e1iexpress"], 0, "Log Link State Event"),
            ("a hibernated Windows", hibernated, ["/s:e1iexpress", "/v:16"], 2,
             "is hibernated or was shut down with Fast Startup (/hiberfil.sys begins with "
             "HIBR)"),
        ]
        for name, path, words, status, says in cases:
            with self.subTest(name):
                before = digest(path)
                result = self.run_tool("--image", path, *words)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(says, result.stdout if status == 0 else result.stderr)
                self.assertEqual(digest(path), before)

    def test_root_picks_one_of_two_installations(self):
        image = self.image("two.qcow2", "--two")
        result = self.run_tool("--image", image, "--list", "/s:kdnic")
        self.assertEqual(result.returncode, 2)
        self.assertIn("the image holds 2 Windows installations; choose one with --root: "
                      "/dev/sda1 (Windows 10 Pro), /dev/sda2 (Windows 10 Pro)", result.stderr)
        result = self.run_tool("--image", image, "--root", "/dev/sda2", "--list", "/s:kdnic")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("service kdnic: /s:kdnic changes this instance", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
