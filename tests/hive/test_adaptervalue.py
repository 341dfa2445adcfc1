#!/usr/bin/python3
"""adaptervalue from outside, as an image pipeline runs it, on hives made for each case.

Results are read back with hivex (exact type and bytes) and with reglookup, an independent
reader of the format; every path without a write must leave the file byte- and time-identical.
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from failed_log import read_failed_log  # noqa: E402
from hive_bytes import fix_checksum  # noqa: E402

ADAPTERVALUE = os.environ["ADAPTERVALUE"]
MAKE_SAMPLE_HIVE = os.environ["MAKE_SAMPLE_HIVE"]
HIVE_DUMP = os.environ["HIVE_DUMP"]

NET = "{4d36e972-e325-11ce-bfc1-08002be10318}"
REG_SZ = 1


def instance(number, control_set=1):
    return f"ControlSet{control_set:03d}\\Control\\Class\\{NET}\\{number:04d}"


class Adaptervalue(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="adaptervalue-hive-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.hive = os.path.join(self.directory, "SYSTEM")

    def make(self, *options, path=None):
        path = path or self.hive
        subprocess.run([MAKE_SAMPLE_HIVE, path, *options], check=True)
        return path

    def run_tool(self, *arguments, cwd=None, timeout=60):
        return subprocess.run([ADAPTERVALUE, *arguments], cwd=cwd or self.directory,
                              capture_output=True, text=True, timeout=timeout)

    def dump(self, key, name="LogLinkStateEvent", hive=None):
        result = subprocess.run([HIVE_DUMP, hive or self.hive, key, name],
                                capture_output=True, text=True, check=False)
        words = result.stdout.split()
        if words == ["missing"]:
            return None
        return int(words[0]), bytes(int(w, 16) for w in words[1:])

    def values_seen_by_reglookup(self):
        result = subprocess.run(["reglookup", "-t", "SZ", self.hive], capture_output=True,
                                text=True, check=True)
        return set(line for line in result.stdout.splitlines()[1:])

    def snapshot(self, path=None):
        path = path or self.hive
        with open(path, "rb") as hive:
            content = hive.read()
        status = os.stat(path)
        return content, status.st_mtime_ns, stat.S_IMODE(status.st_mode)

    def log(self):
        return read_failed_log(self.directory)

    def test_help_and_version(self):
        result = self.run_tool("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--hive PATH", result.stdout)
        self.assertIn("Exit status", result.stdout)
        result = self.run_tool("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^adaptervalue \d+\.\d+\.\d+\n$")

    def test_main_path_changes_exactly_one_value(self):
        self.make("--classes", "20", "--instances", "12")
        os.chmod(self.hive, 0o600)
        before = self.values_seen_by_reglookup()

        result = self.run_tool("--hive", self.hive, "/s:NICDRV", "/v:0")

        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(self.dump(instance(11)), (REG_SZ, b"0\0\0\0"))
        after = self.values_seen_by_reglookup()
        path = f"/{instance(11)}/LogLinkStateEvent".replace("\\", "/")
        self.assertEqual(before - after, {f"{path},SZ,1,"})
        self.assertEqual(after - before, {f"{path},SZ,0,"})
        self.assertEqual(self.snapshot()[2], 0o600)
        self.assertEqual(sorted(os.listdir(self.directory)), ["SYSTEM"])

    def test_the_control_set_is_the_one_select_current_names(self):
        self.make("--current", "2", "--decoy")

        result = self.run_tool("--hive=" + self.hive, "/s:nicdrv", "/n:LogLinkStateEvent", "/v:5")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.dump(instance(3, 2)), (REG_SZ, b"5\0\0\0"))
        self.assertEqual(self.dump(instance(3, 1)), (REG_SZ, b"1\0\0\0"))

    def test_failures_leave_the_hive_identical(self):
        cases = [
            (("/s:nicdrv",), [], "bad commandline / s:nicdrv / n:LogLinkStateEvent / v:NULL\n"
             "Try 'adaptervalue --help'."),
            (("/s:a", "/s:b", "/v:0"), [],
             "the same option inputed / s:a / n:LogLinkStateEvent / v:0\n"
             "Try 'adaptervalue --help'."),
            (("/s:other", "/v:0"), [],
             "search registory not found / s:other / n:LogLinkStateEvent / v:0"),
            (("/s:nicdrv", "/v:0"), ["--without-value"],
             "search registory not found / s:nicdrv / n:LogLinkStateEvent / v:0"),
            (("/s:nicdrv", "/n:SpeedDuplex", "/v:0"), [],
             "search registory not found / s:nicdrv / n:SpeedDuplex / v:0"),
        ]
        for words, options, message in cases:
            with self.subTest(words=words, options=options):
                self.make(*options)
                before = self.snapshot()

                result = self.run_tool("--hive", self.hive, *words)

                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"adaptervalue: {message}\n")
                self.assertEqual(self.snapshot(), before)
                self.assertIsNone(self.log())

    def test_with_l_the_log_holds_the_same_bytes_as_on_windows(self):
        self.make("--without-value")
        with open(os.path.join(self.directory, "failed.log"), "wb") as old:
            old.write(b"#" * 100)

        result = self.run_tool("--hive", self.hive, "/s:nicdrv", "/v:0", "/l")

        self.assertEqual(result.returncode, 1)
        record = b"search registory not found / s:nicdrv / n:LogLinkStateEvent / v:0\0"
        self.assertEqual(self.log(), record + b"#" * (100 - len(record)))

        # /l is a word of its own wherever it stands in the tail, first or between others.
        for words in (["/l", "/s:nicdrv", "/v:0"], ["/s:nicdrv", "/l", "/v:0"]):
            with self.subTest(words=words):
                os.unlink(os.path.join(self.directory, "failed.log"))
                result = self.run_tool("--hive", self.hive, *words)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(self.log(), record)

    def test_usage_errors(self):
        self.make()
        for arguments in (["/s:nicdrv", "/v:0"], ["--hive"], ["--hive", self.hive, "--force"]):
            with self.subTest(arguments=arguments):
                result = self.run_tool(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("adaptervalue: "))

    def test_the_command_line_as_a_careful_admin_types_it(self):
        net = f"ControlSet001\\Control\\Class\\{NET}"
        usage = "Try 'adaptervalue --help'.\n"
        record = "search registory not found / s:nicdrv / n:LogLinkStateEvent / v:0"
        cases = [
            # name, hive options, arguments (HIVE for the hive), exit status, stdout, stderr
            ("-n is no dry run but an unknown option", [], ["--hive", "HIVE", "-n",
             "/s:nicdrv", "/v:6"], 2, "", f"adaptervalue: unknown option -n\n{usage}"),
            ("an option where the path belongs", [], ["--hive", "--dry-run", "/s:nicdrv",
             "/v:6"], 2, "", f"adaptervalue: --hive needs a PATH\n{usage}"),
            ("prefixes in the wrong case", [], ["--hive", "HIVE", "/S:nicdrv", "/V:6"], 1, "",
             "adaptervalue: bad commandline / s:NULL / n:LogLinkStateEvent / v:NULL\n"
             "adaptervalue: prefixes are lower case: /s:, /n:, /v:, /l\n"
             "Try 'adaptervalue --help'.\n"),
            ("data that is not UTF-8", [], ["--hive", "HIVE", "/s:nicdrv", b"/v:\xe9"], 2, "",
             "adaptervalue: the data of /v: must be UTF-8: the byte 0xE9 at offset 0 is not\n"),
            ("the same in a dry run", [], ["--hive", "HIVE", "--dry-run", "/s:nicdrv",
             b"/v:a\xff"], 2, "",
             "adaptervalue: the data of /v: must be UTF-8: the byte 0xFF at offset 1 is not\n"),
            ("no SYSTEM hive", ["--no-select"], ["--hive", "HIVE", "/s:nicdrv", "/v:0"], 2, "",
             "adaptervalue: HIVE: not a SYSTEM hive (it has no Select\\Current)\n"),
            ("an option after --, which is a tail word", [],
             ["--hive", "HIVE", "--", "/s:other", "/v:0", "--dry-run"], 1, "",
             "adaptervalue: warning: --dry-run comes after --, so it is a word of the command "
             f"tail, not an option\nadaptervalue: {record.replace('nicdrv', 'other')}\n"),
            ("a found instance without the value, in a dry run", ["--without-value"],
             ["--hive", "HIVE", "--dry-run", "/s:nicdrv", "/v:0"], 1,
             f"{net}\\0003 of nicdrv has no value LogLinkStateEvent\n", f"adaptervalue: {record}\n"),
            ("a missing disk, named once", [], ["--image", "nosuch.img", "/s:nicdrv", "/v:0"], 2,
             "", "adaptervalue: nosuch.img: can't be opened: No such file or directory\n"),
            ("a hive given as a disk", [], ["--image", "HIVE", "/s:nicdrv", "/v:0"], 2, "",
             "adaptervalue: HIVE: is a registry hive, not a disk image: give it with --hive HIVE\n"),
            ("a later instance of the service, quietly", ["--match-at", "1", "--also-at", "3"],
             ["--hive", "HIVE", "/s:nicdrv", "/v:0"], 0, "", ""),
            ("a later instance of the service, in a dry run",
             ["--match-at", "1", "--also-at", "3"],
             ["--hive", "HIVE", "--dry-run", "/s:NicDrv", "/v:0"], 0,
             f'{net}\\0001: LogLinkStateEvent: "1" -> "0"\n'
             f"not changed: {net}\\0003 is also served by nicdrv (only the first instance of "
             "each class is changed)\n", ""),
            ("a value that is no string", ["--dword"],
             ["--hive", "HIVE", "/s:nicdrv", "/n:*IfType", "/v:6"], 0, "",
             'adaptervalue: warning: *IfType was REG_DWORD 6; it is written as REG_SZ "6"\n'),
            ("a record beside a change", ["--second-net"],
             ["--hive", "HIVE", "/s:nicdrv", "/v:0", "/l"], 0, "",
             "adaptervalue: warning: inputed value wrong / s:nicdrv / n:LogLinkStateEvent / "
             "v:0 (ControlSet001\\Control\\Class\\{ffffffff-0000-0000-0000-000000000000}\\0000 "
             "of nicdrv has no value LogLinkStateEvent)\n"),
            ("a failure with /l in a dry run", [], ["--hive", "HIVE", "--dry-run",
             "/s:other", "/v:0", "/l"], 1,
             "no instance of a network class is served by other\n",
             f"adaptervalue: {record.replace('nicdrv', 'other')}\n"),
        ]
        after = {  # what the hive holds after a run that wrote
            "a later instance of the service, quietly": [
                (1, "LogLinkStateEvent", (REG_SZ, b"0\0\0\0")),
                (3, "LogLinkStateEvent", (REG_SZ, b"1\0\0\0"))],
            "a value that is no string": [(3, "*IfType", (REG_SZ, b"6\0\0\0"))],
        }
        for name, options, arguments, status, out, err in cases:
            with self.subTest(name):
                for leftover in os.listdir(self.directory):
                    os.unlink(os.path.join(self.directory, leftover))
                self.make(*options)
                before = self.snapshot()
                words = [self.hive if word == "HIVE" else word for word in arguments]

                result = subprocess.run([ADAPTERVALUE, *words], cwd=self.directory,
                                        capture_output=True, text=True, timeout=60)

                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (status, out, err.replace("HIVE", self.hive)))
                if status != 0 or "--dry-run" in words:
                    self.assertEqual(self.snapshot(), before)
                if "--dry-run" in words:
                    self.assertIsNone(self.log())
                for number, value, dumped in after.get(name, []):
                    self.assertEqual(self.dump(instance(number), value), dumped)

    def test_a_hibernated_windows_volume_is_refused_before_anything_is_written(self):
        cases = [
            # what the volume's root holds, whether the run is refused, what the line names
            (b"HIBR" + b"\0" * 8188, True, "begins with HIBR"),
            (b"hibr" + b"\0" * 8188, True, "begins with hibr"),
            (b"\0" * 100, True, "is shorter than 4096 bytes"),
            (b"\0" * 8192, False, None),  # a hibernation file Windows left unused
        ]
        for content, refused, says in cases:
            for dry in ([], ["--dry-run"]):
                with self.subTest(content=content[:4], dry=dry):
                    volume = tempfile.mkdtemp(prefix="volume-", dir=self.directory)
                    config = os.path.join(volume, "Windows", "System32", "config")
                    os.makedirs(config)
                    hive = self.make(path=os.path.join(config, "SYSTEM"))
                    with open(os.path.join(volume, "HiberFil.sys"), "wb") as out:
                        out.write(content)
                    before = self.snapshot(hive)

                    result = self.run_tool("--hive", hive, *dry, "/s:nicdrv", "/v:0")

                    if not refused:
                        self.assertEqual(result.returncode, 0, result.stderr)
                        continue
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(
                        result.stderr,
                        f"adaptervalue: {hive}: Windows on this volume is hibernated or was shut "
                        f"down with Fast Startup ({volume}/HiberFil.sys {says}), and would write "
                        "its old registry back over the change: boot that Windows and shut it "
                        "down fully (shutdown /s /t 0); to keep it so, powercfg /h off; nothing "
                        "was written\n")
                    self.assertEqual(self.snapshot(hive), before)

    def test_the_hibernation_check_holds_however_the_hive_is_named(self):
        volume = os.path.join(self.directory, "volume")
        config = os.path.join(volume, "Windows", "System32", "config")
        os.makedirs(config)
        hive = self.make(path=os.path.join(config, "SYSTEM"))
        with open(os.path.join(volume, "hiberfil.sys"), "wb") as out:
            out.write(b"HIBR" + b"\0" * 8188)
        os.symlink(hive, os.path.join(self.directory, "link-to-SYSTEM"))
        before = self.snapshot(hive)
        spellings = [
            # the path as typed, the directory it is typed in
            ("volume/Windows/System32/config/SYSTEM", self.directory),
            ("SYSTEM", config),
            ("./SYSTEM", config),
            ("volume/Windows/System32/config//SYSTEM", self.directory),
            ("volume/Windows/System32/config/./SYSTEM", self.directory),
            ("volume/Windows/System32/../System32/config/SYSTEM", self.directory),
            ("link-to-SYSTEM", self.directory),
        ]
        for path, cwd in spellings:
            for dry in ([], ["--dry-run"]):
                with self.subTest(path=path, dry=dry):
                    result = self.run_tool("--hive", path, *dry, "/s:nicdrv", "/v:0", cwd=cwd)
                    self.assertEqual(result.returncode, 2, result.stdout)
                    self.assertIn(f"({volume}/hiberfil.sys begins with HIBR)", result.stderr)
                    self.assertEqual(self.snapshot(hive), before)

    def test_the_test_suites_time_switch_takes_digits_only(self):
        self.make()
        before = self.snapshot()
        for value in ("", "soon", "12x", "-1"):
            with self.subTest(value=value):
                result = subprocess.run(
                    [ADAPTERVALUE, "--hive", self.hive, "/s:nicdrv", "/v:0"], cwd=self.directory,
                    capture_output=True, text=True, timeout=60,
                    env=dict(os.environ, ADAPTERVALUE_TEST_FILETIME=value))
                self.assertEqual((result.returncode, result.stderr), (
                    2, f'adaptervalue: {self.hive}: ADAPTERVALUE_TEST_FILETIME is set to "{value}", '
                       "which is not a time in digits; unset it\n"))
                self.assertEqual(self.snapshot(), before)

    def test_no_string_from_the_hive_reaches_the_terminal_raw(self):
        hostile = "\x1b[2J\x1b]0;title\x07\u009b\u009d\x7f"
        self.make("--driver-params", "--match-at", "0", "--also-at", "1", "--hostile", hostile)
        before = self.snapshot()
        for words in (["--list"], ["--dry-run", "/s:nicdrv", "/v:7"],
                      ["--verbose", "/s:nicdrv", "/v:7"]):
            with self.subTest(words=words):
                result = self.run_tool("--hive", self.hive, *words)
                self.assertEqual(result.returncode, 0, result.stderr)
                for stream in (result.stdout, result.stderr):
                    raw = [c for c in stream if (ord(c) < 0x20 and c != "\n") or
                           0x7F <= ord(c) < 0xA0]
                    self.assertEqual(raw, [], stream)
                shown = result.stdout + result.stderr
                self.assertIn("\\x1b[2J\\x1b]0;title\\x07\\u{9b}\\u{9d}\\x7f", shown)
                if words[0] == "--list":
                    self.assertIn("\\x1b[2J\\x1b]0;title\\x07\\u{9b}\\u{9d}\\x7fNetwork "
                                  "adapter 0", shown)
            self.make("--driver-params", "--match-at", "0", "--also-at", "1", "--hostile",
                      hostile)
        result = self.run_tool("--hive", self.hive, "--list", "--json")
        listed = json.loads(result.stdout)
        self.assertIn(hostile + "Network adapter 0",
                      [adapter["driverDesc"] for adapter in listed["adapters"]])

    def test_list_shows_each_adapter_and_what_the_job_would_do(self):
        net = f"ControlSet001\\Control\\Class\\{NET}"
        cases = [
            # name, hive options, a run before the listing, the listing's words, exit status,
            # lines the listing holds, standard error
            ("two instances of one service", ["--match-at", "1", "--also-at", "3"], None, [],
             0, [f"{net}\\0001", "  service nicdrv: /s:nicdrv changes this instance",
                 f"{net}\\0003", f"  service nicdrv: passed over; /s:nicdrv changes {net}\\0001",
                 "  service svc0: /s:svc0 changes this instance"], ""),
            ("only the service asked for", [], None, ["/s:SVC0"], 0,
             [f"{net}\\0000", "  Network adapter 0"], ""),
            ("a value the driver does not allow", ["--driver-params"], ["/s:nicdrv", "/v:0"],
             ["/s:nicdrv"], 0,
             ['    LogLinkStateEvent  REG_SZ        "0"',
              "      Log Link State Event (enum, default 51 = Enabled): lists 16 (Disabled), 51 "
              "(Enabled); the data now is not allowed"], ""),
            ("no adapter of that service", [], None, ["/s:none"], 0, [],
             "adaptervalue: warning: no network adapter is served by none\n"),
            ("no SYSTEM hive", ["--no-select"], None, [], 2, [],
             "adaptervalue: HIVE: not a SYSTEM hive (it has no Select\\Current)\n"),
            ("a command tail that is no listing's", [], None, ["/s:nicdrv", "/v:0"], 2, [],
             "adaptervalue: --list takes no command tail but /s:SERVICE\n"),
            ("a value name, which a listing has no use for", [], None,
             ["/s:nicdrv", "/n:DriverDesc"], 2, [],
             "adaptervalue: --list takes no command tail but /s:SERVICE\n"),
            ("/l, which a listing never needs", [], None, ["/l"], 2, [],
             "adaptervalue: --list takes no command tail but /s:SERVICE\n"),
        ]
        for name, options, first, words, status, lines, err in cases:
            with self.subTest(name):
                for leftover in os.listdir(self.directory):
                    os.unlink(os.path.join(self.directory, leftover))
                self.make(*options)
                if first:
                    self.assertEqual(self.run_tool("--hive", self.hive, *first).returncode, 0)
                before = self.snapshot()

                result = self.run_tool("--hive", self.hive, "--list", *words)
                document = self.run_tool("--hive", self.hive, "--list", "--json", *words)

                self.assertEqual((result.returncode, result.stderr),
                                 (status, err.replace("HIVE", self.hive)))
                listed = result.stdout.splitlines()
                self.assertTrue(all(len(line) < 80 for line in listed), result.stdout)
                flat = " ".join(result.stdout.split())  # lines wrap at 80 columns
                for line in lines:
                    self.assertIn(" ".join(line.split()), flat)
                self.assertEqual(self.snapshot(), before)
                parsed = json.loads(document.stdout)
                self.assertEqual((document.returncode, parsed["exit"]), (status, status))
                if status == 0:
                    keys = [a["key"] for a in parsed["adapters"]]
                    self.assertEqual(keys, [line for line in listed if line.startswith(net)])

    def test_a_hive_that_cannot_be_used_is_refused_untouched(self):
        good = self.make(path=os.path.join(self.directory, "good"))
        with open(good, "rb") as source:
            content = source.read()
        dirty = bytearray(content)
        dirty[4] += 1
        fix_checksum(dirty)
        bad_checksum = bytearray(content)
        bad_checksum[0x1FC] ^= 0xFF
        bad_bins = bytearray(content)
        bad_bins[4096] = ord("X")
        files = {
            "text": (b"REGEDIT4\r\n", "not a registry hive"),
            "truncated": (content[:4096 + 100], "not a usable hive: the file ends at 4196"),
            "dirty": (bytes(dirty), "dirty (its sequence numbers"),
            "bad-checksum": (bytes(bad_checksum), "not a usable hive: its base block checksum"),
            "short": (content[:200], "not a usable hive: its base block is cut short"),
            # hivex's errno is no words for a user: kept for --verbose
            "bad-bins": (bytes(bad_bins),
                         "not a usable hive: its hive bins or cells are malformed\n"),
        }
        for name, (data, reason) in files.items():
            with self.subTest(name):
                path = os.path.join(self.directory, name)
                with open(path, "wb") as out:
                    out.write(data)
                before = self.snapshot(path)

                result = self.run_tool("--hive", path, "/s:nicdrv", "/v:0", "/l")

                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(f"adaptervalue: {path}: {reason}"),
                                result.stderr)
                self.assertEqual(self.snapshot(path), before)
                self.assertIsNone(self.log(), "the job must not have run")
        result = self.run_tool("--hive", os.path.join(self.directory, "missing"), "/s:a", "/v:0")
        self.assertEqual(result.returncode, 2)
        self.assertIn("missing: can't be used", result.stderr)

    def test_a_run_takes_time_in_proportion_to_what_it_reads(self):
        # Work that grows with the square of these took a quarter of a minute here, where a
        # run in proportion takes milliseconds (a tenth of a second under the sanitizers): a
        # run that passes the 5 s limit is that fault back.
        shapes = {
            "an Enum of 20,000 choices": ["--driver-params", "--instances", "2", "--match-at",
                                          "0", "--enum-values", "20000"],
            "20,000 instances after the match": ["--instances", "20000", "--match-at", "0"],
        }
        for shape, options in shapes.items():
            for words in ([], ["--verbose"], ["--list", "--json"]):
                with self.subTest(shape=shape, words=words):
                    self.make(*options)
                    tail = [] if "--list" in words else ["/v:16"]
                    result = self.run_tool("--hive", self.hive, *words, "/s:nicdrv", *tail,
                                           timeout=5)
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_listing_warns_where_a_change_is_refused(self):
        # A dirty hive without its logs, as it stands; a volume whose Windows is hibernated.
        volume = os.path.join(self.directory, "volume")
        config = os.path.join(volume, "Windows", "System32", "config")
        os.makedirs(config)
        hive = self.make(path=os.path.join(config, "SYSTEM"))
        with open(hive, "r+b") as out:
            block = bytearray(out.read(4096))
            block[4] += 1
            fix_checksum(block)
            out.seek(0)
            out.write(block)
        with open(os.path.join(volume, "hiberfil.sys"), "wb") as out:
            out.write(b"HIBR" + b"\0" * 8188)
        before = self.snapshot(hive)
        listed = self.run_tool("--hive", hive, "--list", "/s:nicdrv")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(f"{NET}\\0003", listed.stdout)
        self.assertIn(f"adaptervalue: warning: Windows on this volume is hibernated or was shut "
                      f"down with Fast Startup ({volume}/hiberfil.sys begins with HIBR)",
                      listed.stderr)
        self.assertIn(f"adaptervalue: warning: {hive} is dirty and has no transaction log beside "
                      "it (SYSTEM.LOG1, SYSTEM.LOG2): it is listed as it stands, and Windows' "
                      "newest changes may be missing from it\n", listed.stderr)
        document = json.loads(self.run_tool("--hive", hive, "--list", "--json").stdout)
        self.assertEqual(len(document["warnings"]), 2)
        os.unlink(os.path.join(volume, "hiberfil.sys"))
        changed = self.run_tool("--hive", hive, "/s:nicdrv", "/v:0")
        self.assertEqual(changed.returncode, 2)
        self.assertIn("there is no transaction log beside it", changed.stderr)
        self.assertEqual(self.snapshot(hive), before)

    def test_a_listing_that_cant_read_a_key_is_refused_as_a_run_is(self):
        # more subkeys than hivex lists
        self.make("--classes", "1", "--instances", "70001", "--match-at", "0")
        says = (f"read error: hivex can't list the keys under ControlSet001\\Control\\Class\\"
                f"{NET}: Numerical result out of range")
        result = self.run_tool("--hive", self.hive, "--dry-run", "/s:nicdrv", "/v:0")
        self.assertIn(says, result.stdout)
        for json_ in ([], ["--json"]):
            with self.subTest(json=json_):
                result = self.run_tool("--hive", self.hive, "--list", *json_)
                self.assertEqual(result.returncode, 2, result.stdout[-500:])
                self.assertEqual(result.stderr, f"adaptervalue: {self.hive}: {says}\n")
                if json_:
                    self.assertEqual(json.loads(result.stdout)["error"], says)


if __name__ == "__main__":
    unittest.main(verbosity=2)
