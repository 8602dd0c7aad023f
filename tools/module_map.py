#!/usr/bin/env python3
"""Writes docs/modules.md: every module of the three libraries with the purpose its header opens
with, grouped by subsystem. With --check it writes nothing and fails when the file is stale, a
module has no subsystem below, or a header's first sentence is empty or only repeats the
module's name or is too long to show whole; the test suite runs it so."""

import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = TOP / "docs" / "modules.md"
LIBRARIES = ("pmr_0", "pmr_dui", "pmr_app_tintara")

# Subsystem title, then its modules as <library>/<module>.
SUBSYSTEMS = [
    ("Look engine", [
        "pmr_app_tintara/cube_lut", "pmr_app_tintara/catalog", "pmr_app_tintara/image_file",
        "pmr_app_tintara/jpeg_pixels", "pmr_app_tintara/file_identity", "pmr_app_tintara/imaging",
        "pmr_app_tintara/lut_filter", "pmr_app_tintara/pending_file",
        "pmr_app_tintara/pixel_filter", "pmr_app_tintara/rgb_image", "pmr_app_tintara/row_ring",
        "pmr_app_tintara/workers", "pmr_app_tintara/export_run", "pmr_app_tintara/worker_pool",
    ]),
    ("Brand, build identity and crash log", [
        "pmr_0/brand", "pmr_0/brand_icon_data", "pmr_0/build_info", "pmr_0/code_stand",
        "pmr_0/crash_log", "pmr_0/loaded_checkout", "pmr_0/packages", "pmr_0/pmr_0",
    ]),
    ("Themes and brand interface", [
        "pmr_dui/pmr_dui", "pmr_dui/theme", "pmr_dui/style", "pmr_dui/color_scheme",
        "pmr_dui/brand_fonts", "pmr_dui/brand_icon", "pmr_dui/brand_text", "pmr_dui/icon_font",
        "pmr_dui/interface_zoom", "pmr_dui/about_dialog", "pmr_dui/constants",
    ]),
    ("Look application window", [
        "pmr_app_tintara/entry", "pmr_app_tintara/main_window", "pmr_app_tintara/preview_widget",
        "pmr_app_tintara/version", "pmr_app_tintara/windows_process",
    ]),
    ("Toolkit utilities and dialogs", [
        "pmr_dui/util", "pmr_dui/dialogs", "pmr_dui/arm_confirm", "pmr_dui/screenshot",
        "pmr_dui/threading",
    ]),
    ("Remote inspector and developer tools", [
        "pmr_0/python_remoting", "pmr_0/python_remoting_asyncio", "pmr_dui/python_remoting_qt",
        "pmr_dui/python_qt_objects", "pmr_dui/w_python_remoting", "pmr_dui/widget_identify",
        "pmr_dui/developer_tools",
    ]),
    ("Reusable widgets", [
        "pmr_dui/sort_table_item", "pmr_dui/number_delegate", "pmr_dui/spin_box_delegate",
        "pmr_dui/check_groups_popup", "pmr_dui/tree_combo", "pmr_dui/elide",
        "pmr_dui/elided_combo", "pmr_dui/percent_axis", "pmr_dui/chart",
        "pmr_dui/visible_window", "pmr_dui/popup",
    ]),
    ("Window framework", [
        "pmr_dui/extension_window", "pmr_dui/mdi_area",
        "pmr_dui/multi_main_window_dock_widget_manager", "pmr_dui/view_registry",
        "pmr_dui/splitter_layout_store", "pmr_dui/splitter_sizing",
    ]),
    ("Code editor", [
        "pmr_dui/w_code", "pmr_dui/w_code_fold", "pmr_dui/w_code_text", "pmr_dui/w_code_find",
        "pmr_dui/w_code_style_kesto", "pmr_dui/syntax_colouring",
    ]),
    ("Debugger", [
        "pmr_dui/debug_session", "pmr_dui/debug_trace", "pmr_dui/debug_value_text",
        "pmr_dui/w_debugger",
    ]),
    ("Diagnostics and base utilities", [
        "pmr_0/logging", "pmr_0/log_category", "pmr_0/log", "pmr_0/stall_watchdog",
        "pmr_0/thread_dump_signal", "pmr_0/timing", "pmr_0/util", "pmr_0/progress",
        "pmr_0/internet", "pmr_0/exclusive_file_lock", "pmr_0/dists",
    ]),
    ("Foundations shared by every subsystem", [
        "pmr_0/errors", "pmr_0/boundary_guard", "pmr_0/file_descriptor", "pmr_0/os_error",
        "pmr_0/python_runtime", "pmr_0/python_package", "pmr_0/scope", "pmr_0/text_lines",
        "pmr_0/utf8_file", "pmr_0/utf8_paths",
    ]),
]

LONG = 200  # the check refuses a longer first sentence; the map would cut it with "…"

# Words that say nothing of what a module does: a purpose needs two words besides these and the
# words of the module's own name.
FILLER = frozenset("""
    a an and as at by for from in into it its of on one or our own that the this to with
    base library module package program application toolkit pmr_0 pmr_dui pmr_app_tintara
    """.split())


def modules():
    """The public modules: every header of a library folder but the private *_p.h ones."""
    return sorted(f"{library}/{header.stem}" for library in LIBRARIES
                  for header in (TOP / library).glob("*.h") if not header.stem.endswith("_p"))


def first_sentence(module):
    """The first sentence of the comment that the module's header opens with, whole."""
    lines = (TOP / f"{module}.h").read_text(encoding="utf-8").splitlines()
    words = []
    for line in lines[1:]:
        if line.startswith("//"):
            words.append(line[2:].strip())
        elif words or (line.strip() and not line.startswith("#pragma")):
            break
    text = " ".join(words)
    return re.split(r"(?<=[.!?])\s", text, maxsplit=1)[0]


def purpose(module):
    """The module's first sentence as the map shows it: cut with "…" beyond LONG characters."""
    sentence = first_sentence(module)
    if len(sentence) > LONG:
        sentence = sentence[:sentence.rindex(" ", 0, LONG)].rstrip(",;:") + " …"
    return sentence


def _word(word):
    """A word as the name check compares it: lower case, without punctuation, a possessive or
    a plural s."""
    word = word.lower().strip(".,;:!?()[]`'\"")
    word = re.sub(r"'s$", "", word)
    return word[:-1] if len(word) > 3 and word.endswith("s") else word


def purpose_problem(module, text):
    """Why `text` is no purpose of `module`, or None when it is one."""
    if not text:
        return ("its header does not open with a comment before its code: give it one whose "
                "first sentence says what the module is for")
    own = [_word(w) for w in module.split("/")[-1].split("_")]

    def named(word):  # a word of the name, or one made of it ("util", "utilities")
        return any(word == w or len(w) > 3 and word.startswith(w) for w in own)

    said = [w for w in map(_word, text.split()) if w and w not in FILLER and not named(w)]
    if len(said) < 2:
        return (f'the first sentence of its header, "{text}", only repeats the module\'s name: '
                "say in it what the module is for")
    if len(text) > LONG:
        return (f"the first sentence of its header has {len(text)} characters, more than {LONG}, "
                "and would be cut: shorten it to the module's gist")
    return None


def text():
    out = ["# Modules", "",
           "Every module of the three libraries, grouped by subsystem, with the first sentence of",
           "its header. Generated by `tools/module_map.py`; a test keeps it current.", ""]
    for title, members in SUBSYSTEMS:
        out += [f"## {title}", ""]
        out += [f"- `{m}`: {purpose(m)}" for m in members]
        out.append("")
    return "\n".join(out)


def main():
    check = sys.argv[1:] == ["--check"]
    listed = [m for _, members in SUBSYSTEMS for m in members]
    unlisted = sorted(set(modules()) - set(listed))
    gone = sorted(set(listed) - set(modules()))
    if unlisted or gone:
        for m in unlisted:
            print(f"module {m} has no subsystem: add it to SUBSYSTEMS in tools/module_map.py")
        for m in gone:
            print(f"module {m} is listed in tools/module_map.py but has no header")
        return 1
    problems = [(m, purpose_problem(m, first_sentence(m))) for m in listed]
    problems = [(m, problem) for m, problem in problems if problem]
    for m, problem in problems:
        print(f"module {m}: {problem} (the module map shows it)")
    if problems:
        return 1
    wanted = text()
    if check:
        if not OUTPUT.exists() or OUTPUT.read_text(encoding="utf-8") != wanted:
            print(f"{OUTPUT.relative_to(TOP)} is stale: run tools/module_map.py")
            return 1
        return 0
    OUTPUT.write_text(wanted, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
