#!/usr/bin/env python3
"""The floor checker on small trees: each case plants one include and says whether it must fail."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_floors.py")
RULES = """# bottom up
platform:
base: platform
record: platform base
analytics: platform base
live: platform base record analytics engine
"""

# (case, file, included text, expected message part or None when it must pass)
CASES = [
    ("own folder", "live/A.cpp", "live/B.h", None),
    ("floor below", "live/A.cpp", "record/R.h", None),
    ("two floors below", "record/R.cpp", "platform/P.h", None),
    ("same folder by bare name", "live/A.cpp", "B.h", None),
    ("listed library by bare name", "live/A.cpp", "Engine.h", None),
    ("upward", "base/Log.cpp", "live/B.h", "base/ may include only its own folder and platform; live/ is not below it"),
    ("sideways", "record/R.cpp", "analytics/V.h", "analytics/ is not below it"),
    ("platform includes nothing", "platform/P.cpp", "base/Log.h", "platform/ may include only its own folder and nothing of ours"),
    ("unknown folder", "live/A.cpp", "client/W.h", "client/ is no floor of the core"),
    ("library not listed", "record/R.cpp", "Engine.h", "a public header of engine"),
    ("bare name of another floor's file", "live/A.cpp", "Log.h", "no such file in live/"),
]


def make_tree(root, planted_file, planted_include):
    files = ["platform/P.h", "platform/P.cpp", "base/Log.h", "base/Log.cpp", "record/R.h", "record/R.cpp",
             "analytics/V.h", "live/A.cpp", "live/B.h"]
    for f in files:
        path = os.path.join(root, "core", f)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write("// a file\n")
    with open(os.path.join(root, "core", planted_file), "a") as out:
        out.write("#include <vector>\n\n#include \"%s\"\n" % planted_include)
    os.makedirs(os.path.join(root, "engine"), exist_ok=True)
    open(os.path.join(root, "engine", "Engine.h"), "w").close()
    with open(os.path.join(root, "floors.txt"), "w") as out:
        out.write(RULES)


def run_checker(root):
    return subprocess.run([sys.executable, CHECKER, os.path.join(root, "floors.txt"), os.path.join(root, "core"),
                           "engine=" + os.path.join(root, "engine")], capture_output=True, text=True)


class FloorChecker(unittest.TestCase):
    def test_cases(self):
        for name, planted_file, inc, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, planted_file, inc)
                r = run_checker(root)
                if expected is None:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(r.stdout, "")
                else:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    # The line names the file and the line of the include (line 4 of the planted file).
                    self.assertIn(f"core/{planted_file}:4: includes \"{inc}\"", r.stdout)
                    self.assertIn(expected, r.stdout)

    def test_file_outside_every_floor(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, "live/A.cpp", "live/B.h")
            os.makedirs(os.path.join(root, "core", "misc"))
            open(os.path.join(root, "core", "misc", "M.cpp"), "w").close()
            r = run_checker(root)
            self.assertEqual(r.returncode, 1)
            self.assertIn("core/misc/M.cpp: is in no floor", r.stdout)

    def test_floor_named_in_the_opening_line(self):
        # With levels in the rules, each file must open with its floor; "// a file" does not.
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, "live/A.cpp", "live/B.h")
            with open(os.path.join(root, "floors.txt"), "w") as out:
                out.write(RULES.replace("live:", "live 6:"))
            b = os.path.join(root, "core", "live", "B.h")
            with open(b, "w") as out:
                out.write("// Floor 6, live/ (includes platform).\n")
            r = run_checker(root)
            self.assertEqual(r.returncode, 1)
            self.assertIn('core/live/A.cpp:1: does not open with "// Floor 6, live/ ..."', r.stdout)
            self.assertNotIn("core/live/B.h", r.stdout)
            self.assertNotIn("core/base/", r.stdout)  # a folder without a level is not checked

    def test_bad_rules_file(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, "live/A.cpp", "live/B.h")
            with open(os.path.join(root, "floors.txt"), "w") as out:
                out.write("live platform\n")
            self.assertEqual(run_checker(root).returncode, 2)


if __name__ == "__main__":
    unittest.main()
