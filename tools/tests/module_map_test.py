#!/usr/bin/env python3
"""The module map's rules: how it takes a module's purpose from its header, and which purposes
its check refuses."""

import io
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import module_map  # noqa: E402


class Purpose(unittest.TestCase):
    def purpose_of(self, header):
        with tempfile.TemporaryDirectory() as top:
            (pathlib.Path(top) / "lib").mkdir()
            (pathlib.Path(top) / "lib" / "mod.h").write_text(header, encoding="utf-8")
            kept, module_map.TOP = module_map.TOP, pathlib.Path(top)
            try:
                return module_map.purpose("lib/mod")
            finally:
                module_map.TOP = kept

    def test_the_first_sentence_is_shown_whole(self):
        header = ("#pragma once\n\n// The gist: what it does, and how. More\n"
                  "// below.\n\nnamespace lib {}\n")
        self.assertEqual(self.purpose_of(header), "The gist: what it does, and how.")

    def test_a_long_sentence_is_cut_at_a_word_boundary(self):
        words = " ".join(["word"] * 60)  # 299 characters
        purpose = self.purpose_of(f"#pragma once\n\n// The gist: {words}.\n")
        self.assertTrue(purpose.endswith(" word …"), purpose)
        self.assertLessEqual(len(purpose), module_map.LONG + 2)
        self.assertTrue(purpose.startswith("The gist: word"), purpose)

    def test_a_comment_below_the_code_is_no_purpose(self):
        header = "#pragma once\n\nnamespace lib {\n\n// Sets things up.\nvoid set_up();\n}\n"
        self.assertEqual(self.purpose_of(header), "")


class Problems(unittest.TestCase):
    CASES = [
        ("pmr_0/code_stand", "The code stand of a package.", "repeats"),
        ("pmr_dui/interface_zoom", "The interface zoom.", "repeats"),
        ("pmr_dui/util", "The toolkit's widget utilities.", "repeats"),
        ("pmr_dui/w_code", "The toolkit's code editor.", "repeats"),
        ("pmr_dui/widget_identify", "Identifying widgets for a developer.", "repeats"),
        ("pmr_app_tintara/windows_process", "", "does not open"),
        ("pmr_0/code_stand",
         "The code stand of a package: its published version and the commit it was built from.",
         None),
        ("pmr_dui/splitter_sizing", "Set up the parts of a QSplitter in one call.", None),
        ("pmr_0/errors", "The standard error kinds.", None),
    ]

    def test_empty_and_name_only_purposes_are_refused(self):
        for module, text, problem in self.CASES:
            with self.subTest(module=module, text=text):
                found = module_map.purpose_problem(module, text)
                if problem is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(problem, found)

    def test_a_purpose_longer_than_the_map_shows_is_refused(self):
        start = "The rows of a streamed photo "
        self.assertIsNone(module_map.purpose_problem("lib/mod", start.ljust(module_map.LONG, "x")))
        found = module_map.purpose_problem("lib/mod", start.ljust(module_map.LONG + 1, "x"))
        self.assertIn("201 characters, more than 200, and would be cut", found)


class Check(unittest.TestCase):
    def check(self, gist):
        """What `module_map.py --check` prints and returns on a tree of one module."""
        with tempfile.TemporaryDirectory() as top:
            top = pathlib.Path(top)
            (top / "lib").mkdir()
            (top / "lib" / "mod.h").write_text(f"#pragma once\n\n// {gist}\n", encoding="utf-8")
            kept = (module_map.TOP, module_map.OUTPUT, module_map.LIBRARIES, module_map.SUBSYSTEMS)
            module_map.TOP, module_map.OUTPUT = top, top / "modules.md"
            module_map.LIBRARIES, module_map.SUBSYSTEMS = ("lib",), [("Lib", ["lib/mod"])]
            printed, sys.stdout = sys.stdout, io.StringIO()
            try:
                module_map.OUTPUT.write_text(module_map.text(), encoding="utf-8")
                sys.argv[1:] = ["--check"]
                return module_map.main(), sys.stdout.getvalue()
            finally:
                sys.stdout = printed
                module_map.TOP, module_map.OUTPUT, module_map.LIBRARIES, module_map.SUBSYSTEMS = kept

    def test_a_gist_that_would_be_cut_fails_naming_its_module(self):
        code, printed = self.check("Rows on their way " + "from a decoder to an encoder " * 7 + ".")
        self.assertEqual(code, 1)
        self.assertIn("module lib/mod:", printed)
        self.assertIn("would be cut", printed)

    def test_a_whole_gist_passes(self):
        self.assertEqual(self.check("Rows on their way from a decoder to an encoder."), (0, ""))


if __name__ == "__main__":
    unittest.main()
