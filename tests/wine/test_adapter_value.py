#!/usr/bin/python3
"""AdapterValue.exe under Wine, on Wine's own registry: exact command lines in, exact bytes out.

Each case imports a small REGEDIT4 fixture under Control\\Class (the prefix's own class keys stay
where they are, as on a real machine), starts the program through the launcher with a command
line taken byte for byte, and reads the registry back through the 8-bit query.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from failed_log import read_failed_log  # noqa: E402

WINE = "/usr/lib/wine/wine64"
EXE = os.environ["ADAPTERVALUE_EXE"]
LAUNCHER = os.environ["ADAPTERVALUE_LAUNCHER"]
REGDUMP = os.environ["ADAPTERVALUE_REGDUMP"]
REGDENY = os.environ["ADAPTERVALUE_REGDENY"]

CLASS_ROOT = "System\\CurrentControlSet\\Control\\Class"
NET = "{4d36e972-e325-11ce-bfc1-08002be10318}"
SECOND_NET = "{ffffffff-0000-0000-0000-00000000ab01}"  # sorts after every class of the prefix
FIXTURE_CLASSES = (NET, SECOND_NET)
REG_SZ, REG_DWORD = 1, 4


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*args):
    return subprocess.run([WINE, *args], capture_output=True, timeout=120)


def record(message, fields):
    return f"{message} / {fields}".encode("latin-1") + b"\0"


NICDRV_FIELDS = "s:nicdrv / n:LogLinkStateEvent / v:0"


class Fixture:
    """A REGEDIT4 text that first removes every fixture class, then adds this case's keys."""

    def __init__(self):
        self.lines = ["REGEDIT4", ""]
        for guid in FIXTURE_CLASSES:
            self.lines += [f"[-HKEY_LOCAL_MACHINE\\{CLASS_ROOT}\\{guid}]", ""]

    def key(self, path, **values):
        self.lines.append(f"[HKEY_LOCAL_MACHINE\\{CLASS_ROOT}\\{path}]")
        for name, value in values.items():
            if isinstance(value, int):
                self.lines.append(f'"{name}"=dword:{value:08x}')
            else:
                escaped = value.replace("\\", "\\\\").replace('"', '\\"')
                self.lines.append(f'"{name}"="{escaped}"')
        self.lines.append("")
        return self

    def net_class(self, guid, text="Net"):
        return self.key(guid, Class=text)

    def instance(self, guid, index, service=None, **values):
        self.key(f"{guid}\\{index}", **values)
        if service is not None:
            self.key(f"{guid}\\{index}\\Ndi", Service=service)
        return self

    def install(self, directory):
        path = os.path.join(directory, "fixture.reg")
        with open(path, "w", encoding="latin-1", newline="\r\n") as out:
            out.write("\n".join(self.lines) + "\n")
        result = wine("regedit", "/S", windows_path(path))
        assert result.returncode == 0, result.stderr


class AdapterValueUnderWine(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="adaptervalue-wine-")
        self.addCleanup(shutil.rmtree, self.directory)

    def run_exact(self, command_line, program=EXE):
        """Starts the program with exactly these bytes as its command line, in the case's
        directory, and insists that it ends by itself."""
        line_file = os.path.join(self.directory, "command-line")
        with open(line_file, "wb") as out:
            out.write(command_line if isinstance(command_line, bytes) else command_line.encode())
        result = subprocess.run(
            [WINE, LAUNCHER, windows_path(program), windows_path(line_file), "10000"],
            cwd=self.directory, capture_output=True, timeout=60)
        self.assertNotEqual(result.returncode, 124, "the dialog did not end itself")
        self.assertNotEqual(result.returncode, 125, result.stderr.decode(errors="replace"))
        self.assertEqual(result.returncode, 0, "the exit status carries nothing of the outcome")
        return result

    def value(self, path, name="LogLinkStateEvent"):
        result = subprocess.run([WINE, REGDUMP, f"{CLASS_ROOT}\\{path}", name],
                                capture_output=True, timeout=60)
        words = result.stdout.decode().split()
        if words == ["missing"]:
            return None
        return int(words[0]), bytes(int(w, 16) for w in words[1:])

    def log(self):
        return read_failed_log(self.directory)

    def test_main_path_stores_the_text_and_its_nul(self):
        (Fixture().net_class(NET)
         .instance(NET, "0000", "NICDRV", LogLinkStateEvent=1, DriverDesc="Adapter")
         .install(self.directory))

        self.run_exact("AdapterValue.exe /s:nicdrv /v:0 /l")

        self.assertEqual(self.value(f"{NET}\\0000"), (REG_SZ, b"0\0"))
        self.assertEqual(self.value(f"{NET}\\0000", "DriverDesc"), (REG_SZ, b"Adapter\0"))
        self.assertIsNone(self.log())

    def test_first_match_of_each_network_class(self):
        (Fixture().net_class(NET)
         .instance(NET, "0000", "other", SpeedDuplex="1")
         .instance(NET, "0001", "nicdrv", SpeedDuplex="1")
         .instance(NET, "0002", "nicdrv", SpeedDuplex="1")
         .net_class(SECOND_NET, "NET")
         .instance(SECOND_NET, "0000", "NicDrv", SpeedDuplex="1")
         .install(self.directory))

        self.run_exact("AdapterValue.exe /s:nicdrv /n:SpeedDuplex /v:auto /l")

        changed = (REG_SZ, b"auto\0")
        unchanged = (REG_SZ, b"1\0")
        self.assertEqual(self.value(f"{NET}\\0000", "SpeedDuplex"), unchanged)
        self.assertEqual(self.value(f"{NET}\\0001", "SpeedDuplex"), changed)
        self.assertEqual(self.value(f"{NET}\\0002", "SpeedDuplex"), unchanged)
        self.assertEqual(self.value(f"{SECOND_NET}\\0000", "SpeedDuplex"), changed)
        self.assertIsNone(self.log())

    def test_an_instance_without_ndi_is_skipped(self):
        (Fixture().net_class(NET)
         .instance(NET, "0000", None, LogLinkStateEvent="1")
         .instance(NET, "0001", "nicdrv", LogLinkStateEvent="1")
         .install(self.directory))

        self.run_exact("AdapterValue.exe /s:nicdrv /v:0")

        self.assertEqual(self.value(f"{NET}\\0000"), (REG_SZ, b"1\0"))
        self.assertEqual(self.value(f"{NET}\\0001"), (REG_SZ, b"0\0"))

    def test_a_missing_value_leaves_two_records_the_second_at_the_start(self):
        Fixture().net_class(NET).instance(NET, "0000", "nicdrv").install(self.directory)
        # An old, longer log shows both writes at offset 0 and that nothing is truncated.
        old = b"#" * 200
        with open(os.path.join(self.directory, "failed.log"), "wb") as log:
            log.write(old)

        self.run_exact("AdapterValue.exe /s:nicdrv /v:0 /l")

        second = record("search registory not found", NICDRV_FIELDS)
        self.assertEqual(self.log(), second + old[len(second):])
        self.assertIsNone(self.value(f"{NET}\\0000"))

    def test_a_new_log_ends_right_after_the_nul(self):
        Fixture().net_class(NET).instance(NET, "0000", "other").install(self.directory)

        self.run_exact("AdapterValue.exe /s:nicdrv /v:0 /l")

        self.assertEqual(self.log(), record("search registory not found", NICDRV_FIELDS))

    def test_bad_command_lines(self):
        (Fixture().net_class(NET).instance(NET, "0000", "a", LogLinkStateEvent="1")
         .install(self.directory))
        cases = [
            ("AdapterValue.exe /v:0 /l",
             record("bad commandline", "s:NULL / n:LogLinkStateEvent / v:0")),
            ("AdapterValue.exe /l",
             record("bad commandline", "s:NULL / n:LogLinkStateEvent / v:NULL")),
            ("AdapterValue.exe /s:a /s:b /v:0 /l",
             record("the same option inputed", "s:a / n:LogLinkStateEvent / v:0")),
            ("AdapterValue.exe /s:a /s:b /l",
             record("bad commandline", "s:a / n:LogLinkStateEvent / v:NULL")),
            ("AdapterValue.exe /s: /v:0 /l",
             record("search registory not found", "s: / n:LogLinkStateEvent / v:0")),
        ]
        for command_line, expected in cases:
            with self.subTest(command_line):
                if self.log() is not None:
                    os.remove(os.path.join(self.directory, "failed.log"))
                self.run_exact(command_line)
                self.assertEqual(self.log(), expected)
                self.assertEqual(self.value(f"{NET}\\0000"), (REG_SZ, b"1\0"))

    def test_without_the_log_flag_no_file_is_made(self):
        Fixture().net_class(NET).instance(NET, "0000", "nicdrv").install(self.directory)
        for command_line in ("AdapterValue.exe /s:nicdrv /v:0", "AdapterValue.exe /v:0",
                             "AdapterValue.exe"):
            with self.subTest(command_line):
                self.run_exact(command_line)
                self.assertIsNone(self.log())

    def test_the_tail_is_cut_from_a_quoted_path_with_blanks(self):
        (Fixture().net_class(NET).instance(NET, "0000", "nicdrv", LogLinkStateEvent="1")
         .install(self.directory))
        folder = os.path.join(self.directory, "Program Files", "Adapter Tools")
        os.makedirs(folder)
        program = os.path.join(folder, "Adapter Value.exe")
        shutil.copy(EXE, program)
        # Everything inside the quotes is the name, options included; blanks and a tab before
        # the first option are not part of it; a tab inside a text is, and so is an 8-bit byte
        # of the code page.
        name = windows_path(program) + " /s:wrong /l"
        line = b'"' + name.encode() + b'" \t  /s:nicdrv /v:0\t1\xe9'

        self.run_exact(line, program)

        self.assertEqual(self.value(f"{NET}\\0000"), (REG_SZ, b"0\t1\xe9\0"))
        self.assertIsNone(self.log())

    def test_without_write_access_an_instance_ends_its_class_walk(self):
        (Fixture().net_class(NET)
         .instance(NET, "0000", "other", LogLinkStateEvent="1")
         .instance(NET, "0001", "nicdrv", LogLinkStateEvent="1")
         .net_class(SECOND_NET)
         .instance(SECOND_NET, "0000", "nicdrv", LogLinkStateEvent="1")
         .install(self.directory))
        denied = f"{CLASS_ROOT}\\{NET}\\0000"
        subprocess.run([WINE, REGDENY, denied], check=True, timeout=60)
        self.addCleanup(subprocess.run, [WINE, REGDENY, denied, "allow"], timeout=60)

        self.run_exact("AdapterValue.exe /s:nicdrv /v:0 /l")

        # The instance keys are opened for writing before their Ndi is read: the first one
        # refuses, and the rest of its class is not visited.
        self.assertEqual(self.value(f"{NET}\\0001"), (REG_SZ, b"1\0"))
        self.assertEqual(self.value(f"{SECOND_NET}\\0000"), (REG_SZ, b"0\0"))
        self.assertIsNone(self.log())

    def test_an_unquoted_name_ends_at_a_tab(self):
        (Fixture().net_class(NET).instance(NET, "0000", "nicdrv", LogLinkStateEvent="1")
         .install(self.directory))

        self.run_exact("AdapterValue.exe\t/s:nicdrv\x01/v:7")

        # The tab ends the name; the \x01 is text of the service, which then matches nothing.
        self.assertEqual(self.value(f"{NET}\\0000"), (REG_SZ, b"1\0"))
        self.run_exact("AdapterValue.exe\t/s:nicdrv /v:7")
        self.assertEqual(self.value(f"{NET}\\0000"), (REG_SZ, b"7\0"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
