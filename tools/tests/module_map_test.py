#!/usr/bin/env python3
"""The module map's rules: how it takes a module's purpose from its header, and which purposes
its check refuses."""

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


if __name__ == "__main__":
    unittest.main()
