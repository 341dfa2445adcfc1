#!/usr/bin/python3
"""AdapterValue.exe as a file: what it imports and carries, and dialog 102 field by field."""
import struct
import sys
import unittest

import pefile

EXE = sys.argv.pop(1)

RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 5, 14, 16, 24
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll"}


def resources(pe, type_id):
    """(name or id, language, bytes) of every resource of a type."""
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != type_id:
            continue
        for entry in kind.directory.entries:
            for language in entry.directory.entries:
                data = language.data.struct
                found.append((entry.id, language.id,
                              pe.get_data(data.OffsetToData, data.Size)))
    return found


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def text(self):
        end = self.at
        while self.data[end:end + 2] != b"\0\0":
            end += 2
        value = self.data[self.at:end].decode("utf-16-le")
        self.at = end + 2
        return value

    def text_or_ordinal(self):
        first = struct.unpack_from("<H", self.data, self.at)[0]
        if first == 0:
            self.at += 2
            return None
        if first == 0xFFFF:
            self.at += 2
            return ("ordinal", self.take("H"))
        return self.text()

    def align(self):
        self.at = (self.at + 3) & ~3


def parse_dialog_ex(data):
    r = Reader(data)
    dialog = {}
    dialog["version"], dialog["signature"] = r.take("HH")
    dialog["help_id"], dialog["ex_style"], dialog["style"] = r.take("III")
    count = r.take("H")
    dialog["rect"] = r.take("hhhh")
    dialog["menu"] = r.text_or_ordinal()
    dialog["class"] = r.text_or_ordinal()
    dialog["caption"] = r.text()
    dialog["font"] = (r.take("H"), r.take("H"), r.take("B"), r.take("B"), r.text())
    dialog["controls"] = []
    for _ in range(count):
        r.align()
        help_id, ex_style, style = r.take("III")
        rect = r.take("hhhh")
        control_id = r.take("i")
        control_class = r.text_or_ordinal()
        title = r.text_or_ordinal()
        extra = r.take("H")
        r.at += extra
        dialog["controls"].append({"help_id": help_id, "ex_style": ex_style, "style": style,
                                   "rect": rect, "id": control_id, "class": control_class,
                                   "text": title, "extra": extra})
    dialog["trailing"] = data[r.at:].strip(b"\0")
    return dialog


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def test_a_64_bit_gui_program_importing_only_system_dlls(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, 0x8664)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, 2)  # Windows GUI
        imported = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual(imported, SYSTEM_DLLS)
        self.assertIn("advapi32.dll", imported)

    def test_runs_as_invoker_with_a_version_and_no_icon(self):
        manifests = resources(self.pe, RT_MANIFEST)
        self.assertEqual(len(manifests), 1)
        self.assertIn(b'level="asInvoker"', manifests[0][2])
        self.assertEqual(len(resources(self.pe, RT_VERSION)), 1)
        self.assertEqual(resources(self.pe, RT_ICON) + resources(self.pe, RT_GROUP_ICON), [])

    def test_dialog_102_field_by_field(self):
        dialogs = resources(self.pe, RT_DIALOG)
        self.assertEqual([(name, language) for name, language, _ in dialogs], [(102, 0x0411)])
        dialog = parse_dialog_ex(dialogs[0][2])
        self.assertEqual((dialog["version"], dialog["signature"]), (1, 0xFFFF))
        self.assertEqual(dialog["help_id"], 0)
        self.assertEqual(dialog["style"], 0x90C800C0)
        self.assertEqual(dialog["ex_style"], 0x00040000)
        self.assertEqual(dialog["rect"], (0, 0, 320, 200))
        self.assertIsNone(dialog["menu"])
        self.assertIsNone(dialog["class"])
        self.assertEqual(dialog["caption"], "vemo")
        self.assertEqual(dialog["font"], (9, 0, 0, 1, "ＭＳ Ｐゴシック"))
        button, static = ("ordinal", 0x80), ("ordinal", 0x82)
        expected = [
            {"id": 1, "class": button, "text": "OK", "rect": (260, 7, 50, 14),
             "style": 0x50010001},
            {"id": 2, "class": button, "text": "ｷｬﾝｾﾙ", "rect": (260, 23, 50, 14),
             "style": 0x50010000},
            {"id": -1, "class": static, "text": "TODO: ﾀﾞｲｱﾛｸﾞのｺﾝﾄﾛｰﾙをここに配置",
             "rect": (50, 90, 200, 8), "style": 0x50020000},
        ]
        self.assertEqual(len(dialog["controls"]), len(expected))
        for control, want in zip(dialog["controls"], expected):
            with self.subTest(control=want["id"]):
                self.assertEqual({k: control[k] for k in want}, want)
                self.assertEqual((control["help_id"], control["ex_style"], control["extra"]),
                                 (0, 0, 0))
        self.assertEqual(dialog["trailing"], b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
