#!/usr/bin/python3
"""The release artifacts as users get them: the Windows ZIP and the Debian package.

    test_packages.py NATIVE-BUILD-DIR WINDOWS-BUILD-DIR

Both build trees must be built; cpack is run here in each.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import pefile

NATIVE, WINDOWS = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:3]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = "/usr/lib/wine/wine64"
NET = "{4d36e972-e325-11ce-bfc1-08002be10318}"


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake:
        return re.search(r"project\(AdapterValue VERSION (\d+\.\d+\.\d+)", cmake.read()).group(1)


VERSION = project_version()


def cpack(build):
    subprocess.run(["cpack"], cwd=build, check=True, capture_output=True)


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cpack(WINDOWS)
        cls.zip_path = os.path.join(WINDOWS, f"AdapterValue-{VERSION}-win64.zip")
        cls.unpacked = tempfile.mkdtemp(prefix="adaptervalue-zip-")
        with zipfile.ZipFile(cls.zip_path) as archive:
            archive.extractall(cls.unpacked)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.unpacked)

    def test_holds_the_program_its_readme_licence_and_checksums(self):
        self.assertEqual(sorted(os.listdir(self.unpacked)),
                         ["AdapterValue.exe", "LICENSE", "README.md", "SHA256SUMS"])
        result = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"],
                                cwd=self.unpacked, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 3)
        with open(os.path.join(self.unpacked, "LICENSE")) as licence:
            self.assertIn("MIT License", licence.read())

    def test_the_version_resource_carries_the_project_version(self):
        pe = pefile.PE(os.path.join(self.unpacked, "AdapterValue.exe"))
        fixed = pe.VS_FIXEDFILEINFO[0]
        numbers = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                   fixed.FileVersionLS >> 16)
        self.assertEqual(".".join(map(str, numbers)), VERSION)
        strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if hasattr(info, "StringTable")
                   for table in info.StringTable for k, v in table.entries.items()}
        self.assertEqual(strings["ProductVersion"], VERSION)

    def test_the_unpacked_program_runs_the_main_path_under_wine(self):
        prefix = os.path.join(WINDOWS, "wine-prefix")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL="C")
        script = os.path.join(SOURCE, "tests", "wine", "wine_prefix.sh")
        subprocess.run([script, "start", prefix], check=True, env=env)
        self.addCleanup(subprocess.run, [script, "stop", prefix], env=env)
        key = f"System\\CurrentControlSet\\Control\\Class\\{NET}\\0042"
        reg = os.path.join(self.unpacked, "adapter.reg")
        with open(reg, "w", newline="\r\n") as out:
            out.write(f'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control'
                      f'\\Class\\{NET}]\n"Class"="Net"\n\n[HKEY_LOCAL_MACHINE\\{key}]\n'
                      f'"LogLinkStateEvent"="1"\n\n[HKEY_LOCAL_MACHINE\\{key}\\Ndi]\n'
                      f'"Service"="zipdrv"\n')
        subprocess.run([WINE, "regedit", "/S", "Z:" + reg.replace("/", "\\")], check=True,
                       env=env)
        self.addCleanup(subprocess.run, [WINE, "reg", "delete", f"HKLM\\{key}", "/f"], env=env,
                        capture_output=True)

        subprocess.run([WINE, "AdapterValue.exe", "/s:zipdrv", "/v:0", "/l"], cwd=self.unpacked,
                       check=True, env=env, timeout=60)

        regdump = os.path.join(WINDOWS, "tests", "regdump.exe")
        result = subprocess.run([WINE, regdump, key, "LogLinkStateEvent"], env=env,
                                capture_output=True, text=True)
        self.assertEqual(result.stdout.strip(), "1 30 00")
        self.assertFalse(os.path.exists(os.path.join(self.unpacked, "failed.log")))


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cpack(NATIVE)
        cls.deb = os.path.join(NATIVE, f"adaptervalue_{VERSION}_amd64.deb")
        cls.root = tempfile.mkdtemp(prefix="adaptervalue-deb-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr", "bin", "adaptervalue")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "adaptervalue")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), "amd64")
        # The libraries found by dpkg-shlibdeps; qemu-nbd, which --image starts, named.
        depends = self.field("Depends")
        for package in ("libhivex0", "libnbd0", "libntfs-3g89", "libseccomp2", "qemu-utils"):
            self.assertIn(package, depends)
        self.assertNotIn("libguestfs", depends + self.field("Recommends"))
        self.assertIn("SYSTEM hive", self.field("Description"))

    def test_installed_files(self):
        installed = sorted(os.path.relpath(p, self.root)
                           for p in glob.glob(os.path.join(self.root, "**"), recursive=True)
                           if os.path.isfile(p))
        self.assertEqual(installed, ["usr/bin/adaptervalue",
                                     "usr/share/doc/adaptervalue/README.md",
                                     "usr/share/doc/adaptervalue/changelog.gz",
                                     "usr/share/doc/adaptervalue/copyright",
                                     "usr/share/man/man1/adaptervalue.1.gz"])

    def test_version_and_manual_page(self):
        result = subprocess.run([self.program, "--version"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines()[0], f"adaptervalue {VERSION}")
        page = os.path.join(self.root, "usr", "share", "man", "man1", "adaptervalue.1.gz")
        result = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                                env=dict(os.environ, MANPAGER="cat", MANWIDTH="100"))
        self.assertEqual(result.returncode, 0, result.stderr)
        for text in ("adaptervalue - set a network adapter", "--hive PATH", "Exit status",
                     "Example", f"AdapterValue {VERSION}"):
            self.assertIn(text, result.stdout)
        # The whole command under SYNOPSIS, the command tail included.
        synopsis = result.stdout.split("SYNOPSIS", 1)[1].split("DESCRIPTION", 1)[0]
        self.assertIn("/s:SERVICE [/n:NAME] /v:DATA [/l]", " ".join(synopsis.split()))

    def test_lintian_finds_nothing(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                                capture_output=True, text=True)
        findings = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((result.returncode, findings), (0, []), result.stdout + result.stderr)

    def test_the_installed_program_runs_the_main_path(self):
        with tempfile.TemporaryDirectory() as work:
            hive = os.path.join(work, "SYSTEM")
            subprocess.run([os.path.join(NATIVE, "tests", "make_sample_hive"), hive,
                            "--service", "debdrv"], check=True)
            result = subprocess.run([self.program, "--hive", hive, "/s:debdrv", "/v:0"],
                                    capture_output=True, text=True, cwd=work)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            value = subprocess.run(
                ["hivexget", hive, f"ControlSet001\\Control\\Class\\{NET}\\0003",
                 "LogLinkStateEvent"], capture_output=True, text=True, check=True)
            self.assertEqual(value.stdout, "0\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
