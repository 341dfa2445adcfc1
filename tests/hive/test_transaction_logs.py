#!/usr/bin/python3
"""adaptervalue on real Windows 10 hives with their transaction logs, and the files beside a
hive that must never lead a run astray (links, FIFOs, parallel runs).

Results are read back with reglookup, an independent reader of the format. Every run that
writes nothing must leave the hive and its logs byte- and time-identical.
"""
import calendar
import fcntl
import hashlib
import json
import lzma
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hive_bytes import fix_checksum, le32, log_base_block, marvin32  # noqa: E402

ADAPTERVALUE = os.environ["ADAPTERVALUE"]
REPLAY_HIVE = os.environ["REPLAY_HIVE"]
MAKE_SAMPLE_HIVE = os.environ["MAKE_SAMPLE_HIVE"]
REAL_HIVES = os.environ["REAL_HIVES"]

NET = "{4d36e972-e325-11ce-bfc1-08002be10318}"
KDNIC = f"ControlSet001\\Control\\Class\\{NET}\\0000"
DISK_DRIVE = "/ControlSet001/Control/Class/{4d36e967-e325-11ce-bfc1-08002be10318}/0003"
REAL = {}  # the decompressed files, made once


def setUpModule():
    REAL["dir"] = tempfile.mkdtemp(prefix="adaptervalue-real-")
    for name in ("SYSTEM_B", "SYSTEM_B.LOG1", "SYSTEM_B.LOG2"):
        with lzma.open(os.path.join(REAL_HIVES, name + ".xz")) as packed:
            with open(os.path.join(REAL["dir"], name), "wb") as out:
                shutil.copyfileobj(packed, out)


def tearDownModule():
    shutil.rmtree(REAL["dir"])


def read(path):
    with open(path, "rb") as source:
        return source.read()


def digest(path):
    with open(path, "rb") as source:
        return hashlib.file_digest(source, "sha256").hexdigest()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def rehash(log, at):
    size = le32(log, at + 4)
    log[at + 24:at + 32] = marvin32(bytes(log[at + 40:at + size])).to_bytes(8, "little")
    log[at + 32:at + 40] = marvin32(bytes(log[at:at + 32])).to_bytes(8, "little")


def entry_offsets(log):
    """Offset of each entry that follows the base block copy back to back, with its number."""
    at, found = 512, {}
    while log[at:at + 4] == b"HvLE":
        found[le32(log, at + 12)] = at
        at += le32(log, at + 4)
    return found


def reglookup(path):
    result = subprocess.run(["reglookup", path], capture_output=True, text=True,
                            errors="replace", check=True)
    lines = result.stdout.splitlines()[1:]
    keys = {line.split(",")[0] for line in lines if ",KEY," in line}
    values = {line for line in lines if ",KEY," not in line}
    return keys, values


class Case(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="adaptervalue-logs-")
        self.addCleanup(shutil.rmtree, self.directory)

    def path(self, name):
        return os.path.join(self.directory, name)

    def empty_directory(self):
        """For the next row of a table: the case's directory as it was made."""
        for leftover in os.listdir(self.directory):
            path = self.path(leftover)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def run_tool(self, *arguments, timeout=60):
        return subprocess.run([ADAPTERVALUE, *arguments], cwd=self.directory,
                              capture_output=True, text=True, timeout=timeout)

    FILETIME = "133000000000000000"  # fixed, so that two saves of one change give one result

    def loaded_bins(self, hive, logs):
        """The hive bins as Windows would load them: replayed when the hive is dirty."""
        data = read(hive)
        if le32(data, 4) != le32(data, 8):
            out = self.path("loaded")
            subprocess.run([REPLAY_HIVE, hive, out, *logs], check=True, capture_output=True)
            data = read(out)
            os.unlink(out)
        return data[4096:4096 + le32(data, 40)]

    def snapshot(self):
        files = {}
        for name in sorted(os.listdir(self.directory)):
            path = self.path(name)
            status = os.lstat(path)
            content = None
            if stat.S_ISREG(status.st_mode):  # a sparse file of gigabytes: its size and time
                content = digest(path) if status.st_size < 1 << 28 else status.st_size
            files[name] = (content, status.st_mtime_ns, stat.S_IFMT(status.st_mode))
        return files


class RealWindows10Hive(Case):
    """SYSTEM_B: dirty, its newest state in its two logs."""

    def real_files(self, names=("SYSTEM", "SYSTEM.LOG1", "SYSTEM.LOG2")):
        for source, name in zip(("SYSTEM_B", "SYSTEM_B.LOG1", "SYSTEM_B.LOG2"), names):
            if name is not None:
                shutil.copyfile(os.path.join(REAL["dir"], source), self.path(name))
        return [self.path(name) for name in names if name is not None]

    def recovered(self, hive, log1, log2):
        """What the independent reader finds in the hive its logs recover: keys and values."""
        replayed = self.path("replayed")
        subprocess.run([REPLAY_HIVE, hive, replayed, log1, log2], check=True)
        found = reglookup(replayed)
        os.unlink(replayed)
        return found

    def test_a_change_lands_on_the_recovered_hive_and_nothing_else_changes(self):
        hive, log1, log2 = self.real_files()
        logs_before = (read(log1), read(log2))
        keys_before, values_before = self.recovered(hive, log1, log2)

        result = self.run_tool("--hive", hive, "/s:kdnic", "/n:DriverDesc", "/v:X")

        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        keys, values = reglookup(hive)
        # The figures of the replayed hive, from outside: what only the logs held is there.
        self.assertEqual((len(keys), len(values)), (35595, 78901))
        self.assertIn(DISK_DRIVE, keys)
        path = KDNIC.replace("\\", "/")
        self.assertEqual(values_before - values,
                         {f"/{path}/DriverDesc,SZ,Microsoft Kernel Debug Network Adapter,"})
        self.assertEqual(values - values_before, {f"/{path}/DriverDesc,SZ,X,"})
        self.assertEqual(keys, keys_before)
        block = read(hive)[:4096]
        self.assertEqual(le32(block, 4), le32(block, 8), "the saved hive is clean")
        self.assertGreater(le32(block, 4), 2130)
        self.assertGreaterEqual(le32(block, 40), 12591104)
        # Saved in place under LOG1: its one entry retired, it holds its base block alone, at
        # the hive's new number; LOG2 is left alone.
        self.assertEqual(len(read(log1)), 512)
        self.assertEqual(le32(read(log1), 4), le32(block, 4))
        self.assertEqual(read(log2), logs_before[1])
        self.assertEqual(sorted(os.listdir(self.directory)),
                         ["SYSTEM", "SYSTEM.LOG1", "SYSTEM.LOG2"])

    def test_dry_run_and_verbose_tell_the_replay_and_the_change(self):
        hive, _, _ = self.real_files()
        before = self.snapshot()

        result = self.run_tool("--hive", hive, "--dry-run", "--verbose", "/s:kdnic",
                               "/n:DriverDesc", "/v:X")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "replayed 24 log entries, sequence numbers 2107 to 2130, from "
            "SYSTEM.LOG1 (2107-2110) and SYSTEM.LOG2 (2111-2130)",
            f'{KDNIC}: DriverDesc: "Microsoft Kernel Debug Network Adapter" -> "X"'])
        self.assertEqual(self.snapshot(), before)

        # The same as one document, and nothing else on standard output.
        result = self.run_tool("--hive", hive, "--dry-run", "--json", "/s:kdnic",
                               "/n:DriverDesc", "/v:X")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        parsed = json.loads(result.stdout)
        self.assertEqual((parsed["replay"]["entries"], parsed["exit"], parsed["error"]),
                         (24, 0, None))
        self.assertEqual(parsed["replay"], {
            "entries": 24, "firstSequence": 2107, "lastSequence": 2130,
            "logs": [{"name": "SYSTEM.LOG1", "first": 2107, "last": 2110},
                     {"name": "SYSTEM.LOG2", "first": 2111, "last": 2130}]})
        self.assertEqual(parsed["changes"], [{
            "key": KDNIC, "value": "DriverDesc", "driver": None,
            "old": {"type": "REG_SZ", "typeNumber": 1,
                    "text": "Microsoft Kernel Debug Network Adapter"},
            "new": {"type": "REG_SZ", "typeNumber": 1, "text": "X"}}])
        self.assertNotIn("saved", parsed)
        self.assertEqual(self.snapshot(), before)

    def test_the_document_tells_the_way_the_hive_was_saved(self):
        hive, log1, log2 = self.real_files()
        # The pages the live entries (2107 to 2130) write inside the recovered bins, read from
        # the logs here: what the reconcile must write back.
        pages = set()
        for log in (read(log1), read(log2)):
            for sequence, at in entry_offsets(log).items():
                if not 2107 <= sequence <= 2130:
                    continue
                for i in range(le32(log, at + 20)):
                    offset, size = le32(log, at + 40 + 8 * i), le32(log, at + 44 + 8 * i)
                    pages.update(range(offset - offset % 4096, offset + size, 4096))
        result = self.run_tool("--hive", hive, "--json", "/s:kdnic", "/n:DriverDesc", "/v:X")
        self.assertEqual(result.returncode, 0, result.stderr)
        saved = json.loads(result.stdout)["saved"]
        bins = le32(read(hive), 40)
        self.assertEqual(saved["reconciledPages"], len({p for p in pages if p < bins}))
        self.assertEqual((saved["inPlace"], saved["log"], saved["patchedDirectly"]),
                         (True, "SYSTEM.LOG1", True))
        self.assertIn(saved["pages"], (1, 2))

        self.empty_directory()
        subprocess.run([MAKE_SAMPLE_HIVE, self.path("SYSTEM")], check=True)
        result = self.run_tool("--hive", self.path("SYSTEM"), "--json", "/s:nicdrv", "/v:0")
        self.assertEqual(json.loads(result.stdout)["saved"], {
            "inPlace": False, "log": None, "patchedDirectly": False, "pages": 0,
            "reconciledPages": 0})

    def test_verbose_tells_the_way_the_hive_was_saved(self):
        cases = [
            # words, the lines after the replay's, before the change's
            (["/s:kdnic", "/n:DriverDesc", "/v:X"],
             r"saved in place under SYSTEM\.LOG1: patched where the data was, [12] pages? "
             r"written"),
            (["/s:kdnic", "/n:DriverDesc", "/v:" + "A" * 100],
             r"saved in place under SYSTEM\.LOG1: changed through hivex, \d+ pages written"),
        ]
        for words, saved in cases:
            with self.subTest(words=words):
                self.empty_directory()
                hive, _, _ = self.real_files()
                result = self.run_tool("--hive", hive, "--verbose", *words)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertTrue(lines[0].startswith("replayed 24 log entries"), lines)
                self.assertRegex(lines[1], r"^reconciled the hive with its transaction logs "
                                           r"first: \d+ recovered pages written back$")
                self.assertRegex(lines[2], "^" + saved + "$")
                self.assertTrue(lines[3].startswith(KDNIC + ": DriverDesc: "), lines)
        self.empty_directory()
        subprocess.run([MAKE_SAMPLE_HIVE, self.path("SYSTEM")], check=True)
        result = self.run_tool("--hive", self.path("SYSTEM"), "--verbose", "/s:nicdrv", "/v:0")
        self.assertEqual(result.stdout.splitlines()[0],
                         "saved whole: a new file, renamed over the hive")

    def test_list_shows_the_adapters_of_the_recovered_hive_and_writes_nothing(self):
        hive, log1, log2 = self.real_files()
        _, values = self.recovered(hive, log1, log2)
        e1000 = f"ControlSet001\\Control\\Class\\{NET}\\0001"
        outside = {line.split(",")[0].rsplit("/", 1)[1] for line in values
                   if line.startswith("/" + e1000.replace("\\", "/") + "/")
                   and line.split(",")[0].count("/") == e1000.count("\\") + 2}
        before = self.snapshot()

        text = self.run_tool("--hive", hive, "--list", "/s:E1IEXPRESS")
        document = self.run_tool("--hive", hive, "--list", "--json", "/s:e1iexpress")

        self.assertEqual((text.returncode, text.stderr), (0, ""))
        self.assertEqual(self.snapshot(), before)
        lines = text.stdout.splitlines()
        self.assertTrue(all(len(line) < 80 for line in lines), text.stdout)
        self.assertIn(e1000, lines)
        self.assertIn('  "Ethernet": Intel(R) 82579LM Gigabit Network Connection', lines)
        self.assertIn("  service e1iexpress: /s:e1iexpress changes this instance", lines)
        self.assertIn('    LogLinkStateEvent           REG_SZ        "51" (Enabled)', lines)
        self.assertIn("      Log Link State Event (enum, default 51 = Enabled): lists 16 "
                      "(Disabled),", lines)
        self.assertEqual(document.returncode, 0, document.stderr)
        parsed = json.loads(document.stdout)
        self.assertEqual((parsed["controlSet"], parsed["exit"], parsed["error"]),
                         ("ControlSet001", 0, None))
        self.assertEqual(parsed["replay"]["lastSequence"], 2130)
        [adapter] = parsed["adapters"]
        self.assertEqual((adapter["key"], adapter["service"], adapter["changedForService"]),
                         (e1000, "e1iexpress", True))
        # Every value the independent reader finds in the recovered hive, and no other.
        self.assertEqual({value["name"] for value in adapter["values"]}, outside)
        [event] = [v for v in adapter["values"] if v["name"] == "LogLinkStateEvent"]
        self.assertEqual(event["data"], {"type": "REG_SZ", "typeNumber": 1, "text": "51"})
        self.assertEqual(event["driver"]["default"], "51")
        self.assertEqual(event["driver"]["choices"], [{"value": "16", "description": "Disabled"},
                                                      {"value": "51", "description": "Enabled"}])
        self.assertTrue(event["driver"]["allowed"])
        [iftype] = [v for v in adapter["values"] if v["name"] == "*IfType"]
        self.assertEqual(iftype["data"], {"type": "REG_DWORD", "typeNumber": 4,
                                          "hex": "06000000", "number": 6})
        self.assertEqual(self.snapshot(), before)

        # Without /s: every instance of the network class, in the job's order.
        everything = json.loads(self.run_tool("--hive", hive, "--list", "--json").stdout)
        services = [a["service"] for a in everything["adapters"]]
        self.assertEqual(services[:4], ["kdnic", "e1iexpress", "BCM43XX", "vwifimp"])
        self.assertEqual(self.snapshot(), before)

    def test_list_shows_what_the_advanced_tab_shows(self):
        hive, log1, log2 = self.real_files()
        _, values = self.recovered(hive, log1, log2)
        # The connection names, from the independent reader: by NetCfgInstanceId.
        network = f"/ControlSet001/Control/Network/{NET.upper()}/"
        names = {line[len(network):].split("/")[0].upper(): line.split(",")[2]
                 for line in values if line.startswith(network)
                 and line.split(",")[0].endswith("/Connection/Name")}
        self.assertEqual(names["{08BA0CD8-E98C-475C-BADF-65130C043BD6}"], "Ethernet")
        listed = json.loads(self.run_tool("--hive", hive, "--list", "--json").stdout)
        adapters = {a["key"].rsplit("\\", 1)[1]: a for a in listed["adapters"]}
        self.assertEqual(sorted(adapters), [f"{i:04d}" for i in range(15)])
        self.assertEqual(listed["notInstances"], [f"ControlSet001\\Control\\Class\\{NET}\\"
                                                  f"{name}" for name in ("Configuration",
                                                                         "Properties")])
        for adapter in listed["adapters"]:
            self.assertEqual(adapter["connectionName"],
                             names.get((adapter["netCfgInstanceId"] or "").upper()))
        e1000 = adapters["0001"]
        [event] = [v for v in e1000["values"] if v["name"] == "LogLinkStateEvent"]
        self.assertEqual((event["driver"]["displayValue"], event["driver"]["defaultDisplayValue"]),
                         ("Enabled", "Enabled"))
        [buffers] = [v for v in e1000["values"] if v["name"] == "*TransmitBuffers"]
        self.assertEqual((buffers["driver"]["base"], buffers["driver"]["step"]), (10, 8))
        [address] = e1000["notPresent"]
        self.assertEqual(address["name"], "NetworkAddress")
        self.assertEqual({k: address["driver"][k] for k in ("type", "optional", "limitText",
                                                             "upperCase", "default")},
                         {"type": "edit", "optional": True, "limitText": 12, "upperCase": True,
                          "default": ""})

        # The same as lines: the name on the description line, the display value after the
        # data, the data whole however long, the property that isn't there.
        text = self.run_tool("--hive", hive, "--list").stdout.splitlines()
        self.assertIn('  "Ethernet": Intel(R) 82579LM Gigabit Network Connection', text)
        self.assertIn('    *SpeedDuplex                REG_SZ        "0" (Auto Negotiation)', text)
        self.assertIn("    NetworkAddress              (not present)", text)
        self.assertIn("passed over, not adapter instances: Configuration, Properties", text)
        self.assertTrue(all(len(line) < 80 for line in text))
        block = text.index(f"ControlSet001\\Control\\Class\\{NET}\\0001")
        at = next(i for i in range(block, len(text)) if text[i].startswith("    DeviceInstanceID"))
        self.assertTrue(text[at + 1].startswith("      "), "a value this long is wrapped")
        data = text[at].split("REG_SZ", 1)[1].strip() + text[at + 1].strip()
        row = next(line for line in values if line.startswith(
            f"/ControlSet001/Control/Class/{NET}/0001/DeviceInstanceID,"))
        self.assertEqual(data, '"' + row.split(",")[2].replace("\\", "\\\\") + '"')

    def test_a_value_the_driver_does_not_list_is_written_with_a_warning(self):
        e1000 = f"/ControlSet001/Control/Class/{NET}/0001"
        listed = "e1iexpress's driver lists 16 (Disabled), 51 (Enabled) for LogLinkStateEvent"
        cases = [
            # words, the value as reglookup reads it afterwards, the warning
            (("/s:e1iexpress", "/v:16"), f"{e1000}/LogLinkStateEvent,SZ,16,", None),
            (("/s:e1iexpress", "/v:0"), f"{e1000}/LogLinkStateEvent,SZ,0,",
             f'adaptervalue: warning: {listed}; writing "0" anyway'),
            (("/s:e1iexpress", "/n:*TransmitBuffers", "/v:81"), f"{e1000}/*TransmitBuffers,SZ,81,",
             "adaptervalue: warning: e1iexpress's driver allows 80 to 2048 in steps of 8 for "
             '*TransmitBuffers; writing "81" anyway'),
            (("/s:e1iexpress", "/n:DriverDesc", "/v:Mine"), f"{e1000}/DriverDesc,SZ,Mine,", None),
        ]
        for words, value, warning in cases:
            with self.subTest(words=words):
                hive, _, _ = self.real_files()
                dry = self.run_tool("--hive", hive, "--dry-run", *words)
                self.assertEqual(dry.returncode, 0, dry.stderr)
                self.assertEqual(dry.stderr, f"{warning}\n" if warning else "")
                if "LogLinkStateEvent" in value:
                    self.assertTrue(dry.stdout.endswith(
                        " (the driver lists 16 (Disabled), 51 (Enabled))\n"), dry.stdout)

                result = self.run_tool("--hive", hive, *words)

                self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
                self.assertEqual(result.stderr, dry.stderr)
                self.assertIn(value, reglookup(hive)[1])
                # The listing judges the data as the warning did.
                listed = json.loads(self.run_tool("--hive", hive, "--list", "--json",
                                                  "/s:e1iexpress").stdout)
                name = value.rsplit("/", 1)[1].split(",")[0]
                [written] = [v for v in listed["adapters"][0]["values"] if v["name"] == name]
                self.assertEqual(written["data"]["text"], words[-1][3:])
                if written["driver"] is not None:
                    self.assertEqual(written["driver"]["allowed"], warning is None)

    def test_what_the_logs_beside_it_allow(self):
        def flip_in_entry(sequence):
            def change(files):
                log = bytearray(read(files[1]))
                log[entry_offsets(log)[sequence] + 4096] ^= 0x01
                write(files[1], log)
            return change

        def in_base_blocks(at, value):
            def change(files):
                for path in files[1:]:
                    log = bytearray(read(path))
                    log[at:at + 4] = value.to_bytes(4, "little")
                    fix_checksum(log)
                    write(path, log)
            return change

        def page_outside(sequence):
            def change(files):
                log = bytearray(read(files[1]))
                at = entry_offsets(log)[sequence]
                log[at + 40:at + 44] = le32(log, at + 16).to_bytes(4, "little")
                rehash(log, at)
                write(files[1], log)
            return change

        cases = [
            # name, file names, change, exit status, what stdout or stderr says
            ("a damaged entry: replay stops before it", None, flip_in_entry(2109), 0,
             "replayed 2 log entries, sequence numbers 2107 to 2108, from SYSTEM.LOG1 "
             "(2107-2108)"),
            ("lower-case names", ("system", "system.log1", "system.log2"), None, 0,
             "replayed 24 log entries"),
            ("another hive's logs", None, in_base_blocks(0x70, 0x12345678), 2,
             "SYSTEM.LOG1 belongs to another hive"),
            ("logs older than the hive", None, in_base_blocks(4, 1000), 2,
             "SYSTEM.LOG2 is older than the hive (its base sequence number 1000 is below "
             "the hive's 1621)"),
            ("old-format logs", None, in_base_blocks(28, 1), 2,
             "SYSTEM.LOG1 is a log in the old format of Windows Vista to 8"),
            ("an entry that points outside its hive bins", None, page_outside(2108), 2,
             "SYSTEM.LOG1: the entry at offset 16384 (sequence 2108) has a page at 12398592 "
             "that lies outside its hive bins size 12398592"),
            ("no logs", ("SYSTEM", None, None), None, 2,
             "dirty (its sequence numbers 1622 and 1621 differ), and there is no transaction "
             "log beside it"),
        ]
        # A refusal is the same in a real run, which opens the logs for writing first.
        runs = [(name, names, change, status, says, dry) for name, names, change, status, says
                in cases for dry in ([["--dry-run"]] + ([[]] if status == 2 else []))]
        for name, names, change, status, says, dry in runs:
            with self.subTest(name, dry=dry):
                self.empty_directory()
                files = self.real_files(names or ("SYSTEM", "SYSTEM.LOG1", "SYSTEM.LOG2"))
                if change:
                    change(files)
                before = self.snapshot()

                result = self.run_tool("--hive", files[0], *dry, "--verbose",
                                       "/s:kdnic", "/n:DriverDesc", "/v:X")

                self.assertEqual(result.returncode, status, result.stderr)
                if status == 2:
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith(f"adaptervalue: {files[0]}: "))
                    self.assertIn(says, result.stderr)
                else:
                    self.assertIn(says, result.stdout.splitlines()[0])
                self.assertEqual(self.snapshot(), before)

    def test_refusals_and_failed_jobs_leave_all_three_files_identical(self):
        hive, _, log2 = self.real_files()
        for words, status in (("/s:nosuch", "/v:0"), 1), (("/s:kdnic", "/v:X"), 1):
            with self.subTest(words=words):
                before = self.snapshot()
                result = self.run_tool("--hive", hive, *words)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(self.snapshot(), before)


def new_format_log(hive_path):
    """A log as Windows 8.1 and later leave one beside a clean hive: its base block copy alone."""
    return log_base_block(read(hive_path))


class InPlaceSave(Case):
    """A hive with a log of the new format beside it is changed in place, under that log."""

    def test_the_file_keeps_its_inode_and_only_the_change_is_written(self):
        hive = self.path("SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive, "--driver-params", "--padding", "3000"],
                       check=True)
        write(self.path("SYSTEM.LOG1"), new_format_log(hive))
        write(self.path("SYSTEM.LOG2"), b"")
        os.link(hive, self.path("SYSTEM.hardlink"))
        os.chmod(hive, 0o640)
        os.chown(hive, 1234, 5678)
        before = os.stat(hive)
        keys_before, values_before = reglookup(hive)

        started = time.time()
        result = self.run_tool("--hive", hive, "/s:nicdrv", "/v:16")
        ended = time.time()

        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        after = os.stat(hive)
        self.assertEqual((after.st_ino, after.st_nlink, after.st_uid, after.st_gid,
                          stat.S_IMODE(after.st_mode)),
                         (before.st_ino, 2, 1234, 5678, 0o640))
        self.assertEqual(read(self.path("SYSTEM.hardlink")), read(hive))
        keys, values = reglookup(hive)
        path = f"/ControlSet001/Control/Class/{NET}/0003/LogLinkStateEvent"
        self.assertEqual(values_before - values, {f"{path},SZ,51,"})
        self.assertEqual(values - values_before, {f"{path},SZ,16,"})
        self.assertEqual(keys, keys_before)
        block = read(hive)[:4096]
        self.assertEqual(le32(block, 4), le32(block, 8))
        # The key's last-write time and the base block's are the time of the change.
        key_time = next(line.split(",")[3] for line in subprocess.run(
            ["reglookup", "-t", "KEY", "-p", path.rsplit("/", 1)[0], hive], capture_output=True,
            text=True, check=True).stdout.splitlines()[1:2])
        key_seconds = calendar.timegm(time.strptime(key_time, "%Y-%m-%d %H:%M:%S"))
        self.assertLessEqual(int(started), key_seconds)
        self.assertLessEqual(key_seconds, ended)
        filetime = int.from_bytes(block[12:20], "little")
        self.assertEqual(filetime // 10**7 - 11644473600, key_seconds)
        log = read(self.path("SYSTEM.LOG1"))
        self.assertEqual((len(log), le32(log, 4), le32(log, 28)), (512, le32(block, 4), 6))
        self.assertEqual(read(self.path("SYSTEM.LOG2")), b"")

    def test_a_hive_at_the_last_sequence_number_is_refused_before_anything_is_written(self):
        for with_log in (True, False):
            for dry in ([], ["--dry-run"]):
                with self.subTest(with_log=with_log, dry=dry):
                    self.empty_directory()
                    hive = self.path("SYSTEM")
                    subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
                    data = bytearray(read(hive))
                    data[4:12] = (0xFFFFFFFF).to_bytes(4, "little") * 2
                    fix_checksum(data)
                    write(hive, bytes(data))
                    if with_log:
                        write(self.path("SYSTEM.LOG1"), new_format_log(hive))
                    before = self.snapshot()
                    result = self.run_tool("--hive", hive, *dry, "/s:nicdrv", "/v:0")
                    self.assertEqual((result.returncode, result.stderr), (
                        2, f"adaptervalue: {hive}: its sequence number is 4294967295, the last a "
                           "hive can carry, so no save can number a change after it\n"))
                    self.assertEqual(self.snapshot(), before)
                    listed = self.run_tool("--hive", hive, "--list")
                    self.assertEqual(listed.returncode, 0, listed.stderr)

    def test_a_change_made_through_hivex_frees_the_cells_it_replaces(self):
        def allocated_cells(data):
            cells, at = 0, 4096
            while at < 4096 + le32(data, 40):
                self.assertEqual(data[at:at + 4], b"hbin")
                end, cell = at + le32(data, at + 8), at + 32
                while cell < end:
                    size = int.from_bytes(data[cell:cell + 4], "little", signed=True)
                    self.assertNotEqual(size, 0)
                    cells += size < 0
                    cell += abs(size)
                at = end
            return cells

        hive = self.path("SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
        write(hive + ".LOG1", new_format_log(hive))
        before = allocated_cells(read(hive))

        # Too big for the old data cell: a new value record, data cell and value list.
        result = self.run_tool("--hive", hive, "/s:nicdrv", "/n:DriverDesc", "/v:" + "L" * 300)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(allocated_cells(read(hive)), before)
        self.assertIn(f"/ControlSet001/Control/Class/{NET}/0003/DriverDesc,SZ,{'L' * 300},",
                      reglookup(hive)[1])

        # Small enough to be inline: the data cell freed, the hive no longer, run after run.
        subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
        write(hive + ".LOG1", new_format_log(hive))
        before = allocated_cells(read(hive))
        size = len(read(hive))
        for _ in range(3):
            result = self.run_tool("--hive", hive, "/s:nicdrv", "/n:DriverDesc", "/v:X")
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(allocated_cells(read(hive)), before - 1)
        self.assertEqual(len(read(hive)), size)
        self.assertIn(f"/ControlSet001/Control/Class/{NET}/0003/DriverDesc,SZ,X,",
                      reglookup(hive)[1])

def replay_entry(bins, log, hive_sequence):
    """The one entry of the log we write, read and applied here apart from the tool's reader:
    the bins it gives, and its page offsets."""
    at = 512
    assert log[at:at + 4] == b"HvLE", "no entry at 512"
    size, flags, sequence, bins_size, count = (le32(log, at + o) for o in (4, 8, 12, 16, 20))
    assert sequence == hive_sequence + 1, f"sequence {sequence}, not {hive_sequence + 1}"
    assert size % 512 == 0 and size <= len(log) - at
    assert int.from_bytes(log[at + 24:at + 32], "little") == marvin32(log[at + 40:at + size])
    assert int.from_bytes(log[at + 32:at + 40], "little") == marvin32(log[at:at + 32])
    out = bytearray(bins[:bins_size].ljust(bins_size, b"\0"))
    data, offsets = at + 40 + 8 * count, []
    for i in range(count):
        offset, length = le32(log, at + 40 + 8 * i), le32(log, at + 44 + 8 * i)
        assert offset + length <= bins_size and data + length <= at + size
        out[offset:offset + length] = log[data:data + length]
        offsets.append(offset)
        data += length
    return bytes(out), offsets


class KilledSaves(Case):
    """An in-place save killed at each write and flush: what loads next is whole."""

    def test_killed_at_any_write_the_hive_holds_the_old_or_the_new_content(self):
        if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"]).returncode != 0:
            self.skipTest("strace can't trace here (ptrace is not permitted)")
        def sample(directory):
            hive = os.path.join(directory, "SYSTEM")
            subprocess.run([MAKE_SAMPLE_HIVE, hive, "--driver-params"], check=True)
            write(hive + ".LOG1", new_format_log(hive))
            return hive, ["/s:nicdrv", "/v:16"], [hive + ".LOG1"], \
                f"/ControlSet001/Control/Class/{NET}/0003/LogLinkStateEvent,SZ,16,"

        def real(directory):
            hive = os.path.join(directory, "SYSTEM")
            for suffix in ("", ".LOG1", ".LOG2"):
                shutil.copyfile(os.path.join(REAL["dir"], "SYSTEM_B" + suffix), hive + suffix)
            # Data too big for the old cell: hivex makes this change.
            return hive, ["/s:kdnic", "/n:DriverDesc", "/v:" + "A" * 100], \
                [hive + ".LOG1", hive + ".LOG2"], f"/{KDNIC.replace(chr(92), '/')}/DriverDesc,SZ,{'A' * 100},"

        calls = "pwrite64,write,ftruncate,fsync,fdatasync"
        # LeakSanitizer can't run under ptrace; the sanitized build's leak checks run elsewhere.
        env = dict(os.environ, ADAPTERVALUE_TEST_FILETIME=self.FILETIME,
                   ASAN_OPTIONS="detect_leaks=0")
        for name, make in (("a clean hive with a log", sample), ("a dirty hive", real)):
            with self.subTest(name):
                reference = tempfile.mkdtemp(prefix="adaptervalue-kill-", dir=self.directory)
                hive, words, logs, changed_row = make(reference)
                old = self.loaded_bins(hive, logs)
                trace = os.path.join(reference, "trace")
                subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", f"trace={calls}",
                                ADAPTERVALUE, "--hive", hive, *words], env=env, check=True)
                new = self.loaded_bins(hive, logs)
                self.assertNotEqual(old, new)
                counts = {}
                for line in read(trace).decode().splitlines():
                    syscall = line.split(None, 1)[1].split("(", 1)[0]
                    counts[syscall] = counts.get(syscall, 0) + 1
                points = []
                for syscall, count in sorted(counts.items()):
                    numbers = range(1, count + 1)
                    if count > 8:  # the many page writes: their ends and their middle
                        numbers = sorted({1, 2, 3, count // 2, count - 2, count - 1, count})
                    points += [(syscall, n) for n in numbers]
                self.assertGreater(len(points), 8)
                for syscall, n in points:
                    killed = tempfile.mkdtemp(prefix="adaptervalue-kill-", dir=self.directory)
                    hive, words, logs, _ = make(killed)
                    result = subprocess.run(
                        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
                         "-e", f"inject={syscall}:signal=SIGKILL:when={n}",
                         ADAPTERVALUE, "--hive", hive, *words], env=env, capture_output=True)
                    self.assertNotEqual(result.returncode, 0, f"{syscall} #{n} was not reached")
                    loaded = self.loaded_bins(hive, logs)
                    self.assertTrue(loaded in (old, new),
                                    f"killed at {syscall} #{n}: neither the old nor the new hive")
                    shutil.rmtree(killed)
                # And the independent reader on the finished change: exactly the one row.
                _, values = reglookup(os.path.join(reference, "SYSTEM"))
                self.assertIn(changed_row, values)
                shutil.rmtree(reference)

    def test_the_system_calls_of_each_way_of_saving_come_in_a_safe_order(self):
        if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"]).returncode != 0:
            self.skipTest("strace can't trace here (ptrace is not permitted)")
        calls = "pwrite64,write,ftruncate,fsync,fdatasync,renameat,renameat2,rename"
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")

        def recorded(*words):
            trace = os.path.join(self.directory, "..", os.path.basename(self.directory) + ".trace")
            subprocess.run(["strace", "-f", "-qq", "-yy", "-o", trace, "-e", f"trace={calls}",
                            ADAPTERVALUE, "--hive", self.path("SYSTEM"), *words], env=env,
                           check=True)
            steps = []
            for line in read(trace).decode(errors="replace").splitlines():
                line = line.split(None, 1)[1] if line[:1].isdigit() else line
                name, _, rest = line.partition("(")
                _, _, path = rest.partition("<")
                path = path.partition(">")[0]
                if name.startswith("rename"):
                    steps.append(("rename", rest.split('"')[1], rest.split('"')[3]))
                elif os.path.dirname(path) == self.directory or path == self.directory:
                    shown = "." if path == self.directory else os.path.basename(path)
                    if name == "pwrite64":  # the offset, after the data and the count
                        steps.append((name, shown, line.rsplit(",", 1)[1].split(")")[0].strip()))
                    else:
                        steps.append((name, shown))
            os.unlink(trace)
            return steps

        def with_log(padding):
            def make():
                subprocess.run([MAKE_SAMPLE_HIVE, self.path("SYSTEM"), "--padding", padding],
                               check=True)
                write(self.path("SYSTEM.LOG1"), new_format_log(self.path("SYSTEM")))
            return make

        for name, make, words, grows in (
                ("in place", with_log("0"), ["/s:nicdrv", "/v:7"], False),
                ("in place, the hive grown", with_log("4000"),
                 ["/s:nicdrv", "/n:DriverDesc", "/v:" + "A" * 250], True)):
            with self.subTest(name):
                self.empty_directory()
                make()
                size = os.path.getsize(self.path("SYSTEM"))
                steps = recorded(*words)
                self.assertEqual(os.path.getsize(self.path("SYSTEM")) > size, grows)
                log = [("pwrite64", "SYSTEM.LOG1", "0"), ("pwrite64", "SYSTEM.LOG1", "512"),
                       ("ftruncate", "SYSTEM.LOG1"), ("fsync", "SYSTEM.LOG1")]
                pages = [s for s in steps[6:-5] if s[:2] == ("pwrite64", "SYSTEM")]
                self.assertTrue(pages, steps)
                self.assertEqual(steps, log + [
                    # marked dirty, then the pages, flushed with the size where it grew
                    ("pwrite64", "SYSTEM", "0"), ("fdatasync", "SYSTEM"), *pages,
                    ("fsync" if grows else "fdatasync", "SYSTEM"),
                    # clean again, then the entry retired
                    ("pwrite64", "SYSTEM", "0"), ("fdatasync", "SYSTEM"),
                    ("ftruncate", "SYSTEM.LOG1"), ("fsync", "SYSTEM.LOG1")])

        with self.subTest("whole"):
            self.empty_directory()
            subprocess.run([MAKE_SAMPLE_HIVE, self.path("SYSTEM")], check=True)
            steps = recorded("/s:nicdrv", "/v:7")
            [new] = {s[1] for s in steps if s[1].startswith("SYSTEM.adaptervalue-")}
            writes = [s for s in steps if s[0] in ("write", "pwrite64")]
            self.assertTrue(writes and all(s[1] == new for s in writes), steps)
            # Every write of the new file, then its flush, the rename, the directory's flush.
            self.assertEqual(steps[len(writes):], [("fsync", new), ("rename", new, "SYSTEM"),
                                                   ("fsync", ".")])

    def test_the_log_written_before_the_hive_replays_from_outside_into_the_change(self):
        if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"]).returncode != 0:
            self.skipTest("strace can't trace here (ptrace is not permitted)")
        hive = self.path("SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive, "--driver-params"], check=True)
        write(hive + ".LOG1", new_format_log(hive))
        old = read(hive)
        env = dict(os.environ, ADAPTERVALUE_TEST_FILETIME=self.FILETIME,
                   ASAN_OPTIONS="detect_leaks=0")
        done = tempfile.mkdtemp(prefix="adaptervalue-done-", dir=self.directory)
        shutil.copyfile(hive, os.path.join(done, "SYSTEM"))
        shutil.copyfile(hive + ".LOG1", os.path.join(done, "SYSTEM.LOG1"))
        subprocess.run([ADAPTERVALUE, "--hive", os.path.join(done, "SYSTEM"), "/s:nicdrv",
                        "/v:16"], env=env, check=True)
        new = read(os.path.join(done, "SYSTEM"))

        # Killed at the hive's first flush: the log is whole and flushed, the hive marked dirty.
        result = subprocess.run(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
             "-e", "inject=fdatasync:signal=SIGKILL:when=1",
             ADAPTERVALUE, "--hive", hive, "/s:nicdrv", "/v:16"], env=env, capture_output=True)

        self.assertNotEqual(result.returncode, 0)
        dirty = read(hive)
        self.assertEqual((le32(dirty, 4), le32(dirty, 8)), (le32(old, 4) + 1, le32(old, 4)))
        log = read(hive + ".LOG1")
        self.assertEqual((log[:4], le32(log, 4), le32(log, 28)), (b"regf", le32(old, 4) + 1, 6))
        bins, offsets = replay_entry(dirty[4096:4096 + le32(old, 40)], log, le32(old, 4))
        self.assertEqual(le32(log, 512 + 16), le32(new, 40))
        self.assertEqual(bins, new[4096:4096 + le32(new, 40)])
        self.assertEqual(offsets, sorted(offsets))
        self.assertTrue(all(offset % 4096 == 0 for offset in offsets))


class FilesBesideTheHive(Case):
    """Links, FIFOs and directories where the tool reads or writes a file of its own choice."""

    def make_hive(self, *options):
        subprocess.run([MAKE_SAMPLE_HIVE, self.path("SYSTEM"), *options], check=True)

    def victim(self):
        outside = tempfile.mkdtemp(prefix="adaptervalue-victim-")
        self.addCleanup(shutil.rmtree, outside)
        victim = os.path.join(outside, "victim")
        with open(victim, "wb") as out:
            out.write(b"precious data line\n")
        return victim

    def test_failed_log_is_written_only_when_it_is_a_regular_file(self):
        cases = [
            ("symbolic link", lambda p: os.symlink(self.victim(), p), "is a symbolic link"),
            ("dangling link", lambda p: os.symlink(self.path("nowhere"), p),
             "is a symbolic link"),
            ("FIFO", lambda p: os.mkfifo(p), "is a FIFO"),
            ("directory", lambda p: os.mkdir(p), "is a directory"),
            ("hard link", lambda p: os.link(self.victim(), p), "has 2 hard links"),
            ("regular file", lambda p: write(p, b"#" * 80), None),
        ]
        record = b"search registory not found / s:nosuch / n:LogLinkStateEvent / v:0\0"
        for name, make, says in cases:
            with self.subTest(name):
                self.empty_directory()
                self.make_hive()
                log = self.path("failed.log")
                make(log)
                target = os.path.realpath(log)
                before = read(target) if os.path.isfile(target) else None

                result = self.run_tool("--hive", self.path("SYSTEM"), "/s:nosuch", "/v:0", "/l",
                                       timeout=20)

                self.assertEqual(result.returncode, 1)
                lines = result.stderr.splitlines()
                self.assertEqual(lines[-1], "adaptervalue: " + record[:-1].decode())
                if says is None:
                    self.assertEqual(len(lines), 1)
                    self.assertEqual(read(log), record + b"#" * (80 - len(record)))
                    continue
                self.assertEqual(lines[0], f"adaptervalue: failed.log {says}, so the "
                                           "failure record is not written")
                if before is not None:
                    self.assertEqual(read(target), before)
                self.assertFalse(os.path.exists(self.path("nowhere")))

    def test_a_log_that_cant_be_read_in_full_refuses_a_dirty_hive(self):
        def sparse_past_4_gib(path, source):
            shutil.copyfile(source, path)
            os.truncate(path, 5 << 30)

        cases = [
            # the log that is odd, how it is made, what the line says of it
            ("SYSTEM.LOG1", lambda p, source: os.symlink(source, p),
             "is a symbolic link, which is not followed"),
            ("SYSTEM.LOG1", lambda p, source: os.mkfifo(p), "is a FIFO"),
            ("SYSTEM.LOG2", lambda p, source: os.mkdir(p), "is a directory"),
            ("SYSTEM.LOG2", sparse_past_4_gib,
             "is larger than 4 GiB, too large to be a transaction log"),
        ]
        for odd, make, says in cases:
            for dry in ([], ["--dry-run"]):
                with self.subTest(odd=odd, says=says, dry=dry):
                    self.empty_directory()
                    RealWindows10Hive.real_files(self, ("SYSTEM", "SYSTEM.LOG1", "SYSTEM.LOG2"))
                    elsewhere = tempfile.mkdtemp(prefix="adaptervalue-logs-elsewhere-")
                    self.addCleanup(shutil.rmtree, elsewhere)
                    source = os.path.join(elsewhere, odd)
                    shutil.move(self.path(odd), source)
                    make(self.path(odd), source)
                    source_before = read(source)
                    before = self.snapshot()

                    result = self.run_tool("--hive", self.path("SYSTEM"), *dry, "/s:kdnic",
                                           "/n:DriverDesc", "/v:X", timeout=20)

                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stderr,
                                     f"adaptervalue: {self.path('SYSTEM')}: {odd} {says}; a "
                                     "dirty hive is recovered only from all of its transaction "
                                     "logs\n")
                    self.assertEqual(self.snapshot(), before)
                    self.assertEqual(read(source), source_before)

    def test_a_fifo_in_the_hives_place_does_not_stop_the_run(self):
        os.mkfifo(self.path("SYSTEM"))
        result = self.run_tool("--hive", self.path("SYSTEM"), "/s:nicdrv", "/v:0", timeout=20)
        self.assertEqual(result.returncode, 2)
        self.assertIn("not a regular file", result.stderr)


RACER = r"""
import ctypes, os, struct, sys
directory, victim, swaps = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(0)
libc.inotify_add_watch(watch, directory.encode(), 0x100)  # IN_CREATE
print("watching", flush=True)
while True:
    events = os.read(watch, 65536)
    at = 0
    while at < len(events):
        _, _, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        if name.startswith("SYSTEM.") and not name.upper().startswith("SYSTEM.LOG") \
                and not name.endswith(".swap"):
            path = os.path.join(directory, name)
            try:
                os.symlink(victim, path + ".swap")
                os.rename(path + ".swap", path)
                with open(swaps, "a") as out:
                    out.write(name + "\n")
            except OSError:
                pass
"""

NOBODY = 65534


class SharedDirectory(Case):
    """The hive's directory writable by another user, who must not redirect root's writes."""

    def as_other_user(self):
        return {"user": NOBODY, "group": NOBODY} if os.geteuid() == 0 else {}

    def test_a_racer_that_swaps_each_new_file_for_a_link_redirects_nothing(self):
        outside = tempfile.mkdtemp(prefix="adaptervalue-victim-")
        self.addCleanup(shutil.rmtree, outside)
        victim = os.path.join(outside, "victim")
        write(victim, b"root's own file\n")
        os.chmod(victim, 0o600)
        victim_before = (read(victim), os.stat(victim).st_uid, os.stat(victim).st_mode)
        hive = self.path("SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)  # no log: saved whole
        os.chmod(hive, 0o644)
        os.chmod(self.directory, 0o755)
        if os.geteuid() == 0:
            os.chown(self.directory, NOBODY, NOBODY)
        swaps = os.path.join(outside, "swaps")
        write(swaps, b"")
        os.chmod(outside, 0o777)
        os.chmod(swaps, 0o666)
        racer = subprocess.Popen(["/usr/bin/python3", "-c", RACER, self.directory, victim, swaps],
                                 stdout=subprocess.PIPE, text=True, **self.as_other_user())
        self.addCleanup(racer.wait)
        self.addCleanup(racer.kill)
        self.assertEqual(racer.stdout.readline(), "watching\n")
        racer.stdout.close()
        outcomes = []
        # What is promised whatever the racer's timing: nothing of root's is written, chowned
        # or chmodded through a link; a run that saved says so only with the change in the
        # hive; one that didn't ends with 2 and says what it left. A racer who can write the
        # directory can put a link at the hive's own name as well, and may swap the new file
        # for one right before the rename: then the run says the hive may have been replaced.
        for round in range(20):
            result = self.run_tool("--hive", hive, "/s:nicdrv", f"/v:{round}", timeout=30)
            outcomes.append(result.returncode)
            self.assertEqual((read(victim), os.stat(victim).st_uid, os.stat(victim).st_mode),
                             victim_before, f"round {round}")
            if result.returncode == 0:
                self.assertFalse(os.path.islink(hive), f"round {round}")
                self.assertIn(f"/ControlSet001/Control/Class/{NET}/0003/LogLinkStateEvent,SZ,"
                              f"{round},", reglookup(hive)[1])
                continue
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("the directory changed under this run", result.stderr)
            if os.path.islink(hive):
                self.assertIn("the hive may have been replaced by another file, check it",
                              result.stderr, f"round {round}")
                os.unlink(hive)
                subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
                os.chmod(hive, 0o644)
            else:
                self.assertTrue(result.stderr.endswith(("the hive is untouched\n",
                                                        "check it\n")), result.stderr)
        self.assertNotEqual(read(swaps), b"", "the racer swapped nothing")


class DryRuns(Case):
    """A dry run predicts the real run's line and exit status, and writes nothing."""

    def test_what_a_run_would_need_to_write_is_checked_without_writing(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run as another user and to mount read-only")
        os.chmod(self.directory, 0o755)

        def read_only_mount():
            inner = os.path.join(self.directory, "ro")
            os.mkdir(inner)
            subprocess.run([MAKE_SAMPLE_HIVE, os.path.join(inner, "SYSTEM")], check=True)
            if subprocess.run(["mount", "--bind", inner, inner]).returncode != 0:
                self.skipTest("bind mounts are not permitted here")
            self.addCleanup(subprocess.run, ["umount", inner])
            subprocess.run(["mount", "-o", "remount,bind,ro", inner, inner], check=True)
            return os.path.join(inner, "SYSTEM"), {}

        def hive_mode(mode, log=None, directory_mode=0o755, attribute=None):
            def make():
                hive = self.path("SYSTEM")
                subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
                os.chmod(hive, mode)
                if log is not None:
                    write(hive + ".LOG1", new_format_log(hive))
                    os.chmod(hive + ".LOG1", log)
                if attribute is not None:
                    os.setxattr(hive, attribute, b"label")
                os.chmod(self.directory, directory_mode)
                return hive, {"user": NOBODY, "group": NOBODY}
            return make

        def flagged(flag, which, log=False):
            def make():
                hive = self.path("SYSTEM")
                subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
                if log:
                    write(hive + ".LOG1", new_format_log(hive))
                target = {"hive": hive, "log": hive + ".LOG1", "directory": self.directory}
                if subprocess.run(["chattr", flag, target[which]],
                                  capture_output=True).returncode != 0:
                    self.skipTest("this filesystem has no chattr flags")
                return hive, {}
            return make

        def unflag():
            subprocess.run(["chattr", "-R", "-ai", self.directory], capture_output=True)
        self.addCleanup(unflag)

        cases = [
            # what makes the real run fail, how it is made, what the line says
            ("a hive without write permission", hive_mode(0o644),
             "can't be written: Permission denied"),
            ("a log without write permission", hive_mode(0o666, log=0o444),
             "its transaction log SYSTEM.LOG1 can't be written: Permission denied"),
            ("a directory a whole-file save can't write", hive_mode(0o666),
             f"its directory {self.directory} can't be written: Permission denied"),
            ("another user's hive in a sticky directory", hive_mode(0o666, directory_mode=0o1777),
             f"its directory {self.directory} is sticky and the hive is another user's, so no "
             "new file can be renamed over it"),
            ("an attribute only a privileged user may set",
             hive_mode(0o666, directory_mode=0o777, attribute="security.adaptervalue-test"),
             "it has the extended attribute security.adaptervalue-test, which this user can't "
             "give the new file that replaces it"),
            ("an append-only hive", flagged("+a", "hive"),
             "can't be written: it is append-only (chattr +a)"),
            ("an immutable hive", flagged("+i", "hive"),
             "can't be written: it is immutable (chattr +i)"),
            ("an append-only log", flagged("+a", "log", log=True),
             "its transaction log SYSTEM.LOG1 can't be written: it is append-only (chattr +a)"),
            ("an append-only directory, for a whole-file save", flagged("+a", "directory"),
             f"its directory {self.directory} can't be written: it is append-only (chattr +a), "
             "so the hive can't be replaced by a new file"),
            # last: the mount stays until the test ends
            ("a read-only filesystem", read_only_mount, "can't be written: Read-only file system"),
        ]
        for name, make, says in cases:
            with self.subTest(name):
                self.empty_directory()
                hive, user = make()
                before = self.snapshot()
                lines = []
                for dry in (["--dry-run"], []):
                    result = subprocess.run(
                        [ADAPTERVALUE, "--hive", hive, *dry, "/s:nicdrv", "/v:0", "/l"],
                        cwd=self.directory, capture_output=True, text=True, timeout=20, **user)
                    lines.append((result.returncode, result.stderr))
                self.assertEqual(lines[0], lines[1])
                self.assertEqual(lines[0], (2, f"adaptervalue: {hive}: {says}\n"))
                self.assertEqual(self.snapshot(), before)
                unflag()
                os.chmod(self.directory, 0o755)

    def test_a_dry_run_writes_no_failure_record(self):
        hive = self.path("SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
        before = self.snapshot()
        result = self.run_tool("--hive", hive, "--dry-run", "/s:nosuch", "/v:0", "/l")
        self.assertEqual((result.returncode, result.stderr), (
            1, "adaptervalue: search registory not found / s:nosuch / n:LogLinkStateEvent / "
               "v:0\n"))
        self.assertEqual(self.snapshot(), before)


def security_descriptor():
    """A self-relative NTFS security descriptor that grants SYSTEM alone full control, owned by
    the Administrators: not what ntfs-3g gives a new file."""
    system = b"\x01\x01\0\0\0\0\0\x05" + (18).to_bytes(4, "little")
    admins = b"\x01\x02\0\0\0\0\0\x05" + (32).to_bytes(4, "little") + (544).to_bytes(4, "little")
    ace = bytes([0, 0]) + (20).to_bytes(2, "little") + (0x1F01FF).to_bytes(4, "little") + system
    dacl = bytes([2, 0]) + (28).to_bytes(2, "little") + (1).to_bytes(2, "little") + b"\0\0" + ace
    offsets = b"".join(n.to_bytes(4, "little") for n in (48, 64, 0, 20))
    return bytes([1, 0]) + (0x8004).to_bytes(2, "little") + offsets + dacl + admins + system


class NtfsVolume(Case):
    """A whole-file save on an ntfs-3g mount keeps the hive's NTFS security and attributes."""

    def test_the_new_file_keeps_the_security_descriptor_and_attributes(self):
        image, mount = self.path("ntfs.img"), self.path("mnt")
        with open(image, "wb") as out:
            out.truncate(64 << 20)
        made = subprocess.run(["mkntfs", "-F", "-Q", "-q", image], capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        os.mkdir(mount)
        mounted = subprocess.run(["ntfs-3g", image, mount], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"ntfs-3g can't mount here (FUSE not permitted?): {mounted.stderr}")
        self.addCleanup(subprocess.run, ["umount", mount])
        hive = os.path.join(mount, "SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)  # no log: saved whole
        os.setxattr(hive, "system.ntfs_acl", security_descriptor())
        os.setxattr(hive, "system.ntfs_attrib", (0x26).to_bytes(4, "little"))  # A, S, H
        os.setxattr(hive, "user.note", b"kept")
        kept = {name: os.getxattr(hive, name)
                for name in ("system.ntfs_acl", "system.ntfs_attrib", "user.note")}
        inode = os.stat(hive).st_ino

        result = self.run_tool("--hive", hive, "/s:nicdrv", "/v:7")

        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertNotEqual(os.stat(hive).st_ino, inode, "saved whole, as a new file")
        self.assertIn(f"/ControlSet001/Control/Class/{NET}/0003/LogLinkStateEvent,SZ,7,",
                      reglookup(hive)[1])
        self.assertEqual({name: os.getxattr(hive, name) for name in kept}, kept)
        self.assertEqual([n for n in os.listdir(mount) if n.startswith("SYSTEM")], ["SYSTEM"])


class ParallelRuns(Case):
    def test_parallel_runs_on_one_hive_keep_every_change(self):
        hive = self.path("SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive, "--instances", "9", "--padding", "20000"],
                       check=True)
        for count in (2, 8):
            with self.subTest(runs=count):
                if count == 8:  # saved in place from here on, under a log beside the hive
                    write(hive + ".LOG1", new_format_log(hive))
                runs = [subprocess.Popen([ADAPTERVALUE, "--hive", hive, f"/s:svc{i}",
                                          f"/v:{count}{i}"], cwd=self.directory,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True) for i in range(count)]
                outcomes = [(run.wait(60), run.stdout.read(), run.stderr.read()) for run in runs]
                for run in runs:
                    run.stdout.close()
                    run.stderr.close()
                for status, out, err in outcomes:
                    self.assertEqual(status, 0, err)
                    self.assertEqual(out, "")
                    self.assertNotIn("warning", err)
                _, values = reglookup(hive)
                for i in range(count):
                    self.assertIn(f"/ControlSet001/Control/Class/{NET}/{i:04d}/"
                                  f"LogLinkStateEvent,SZ,{count}{i},", values)
                block = read(hive)[:12]
                self.assertEqual(le32(block, 4), le32(block, 8))
                self.assertEqual(sorted(os.listdir(self.directory)),
                                 ["SYSTEM"] + (["SYSTEM.LOG1"] if count == 8 else []))

    def test_a_run_that_waits_says_so_and_no_wait_ends_at_once(self):
        hive = self.path("SYSTEM")
        subprocess.run([MAKE_SAMPLE_HIVE, hive], check=True)
        # Held by a program that is not ours, which is named.
        holder = f"another process, python3 (process {os.getpid()})"
        with open(hive, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            result = self.run_tool("--hive", hive, "--no-wait", "/s:nicdrv", "/v:0")
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stderr,
                             f"adaptervalue: {hive}: {holder}, holds a lock on it (--no-wait)\n")
            waiting = subprocess.Popen([ADAPTERVALUE, "--hive", hive, "/s:nicdrv", "/v:0"],
                                       cwd=self.directory, stderr=subprocess.PIPE, text=True)
            time.sleep(1.5)
            self.assertIsNone(waiting.poll(), "it waits while the hive is held")
        self.assertEqual(waiting.wait(20), 0)
        self.assertEqual(waiting.stderr.read(),
                         f"adaptervalue: waiting for {holder}, to release its lock on {hive}\n")
        waiting.stderr.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
