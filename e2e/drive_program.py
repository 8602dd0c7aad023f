#!/usr/bin/python3
"""Runs pelmora_tintara the way a new user does and checks what it shows and what it writes.

The driver starts its own X server (Xvfb on a free display, cookie authentication, no TCP),
gives the program a fresh per-user folder, and works it with real key presses and mouse clicks
(xdotool): it opens a folder of photos through the program's own folder dialog (two of them
named alike but for letter case, both listed and exported), clicks a look in the look tree and
moves on to the next one with the arrow key, sets the strength, switches After / Before / Split
and drags the divider, chooses an interface zoom, exports all photos as JPEG and as PNG and quits through the menu.
Widgets are found on root-window screenshots from the window's known layout (the preview is
the large area of its background colour; the bar with the view combo and the strength slider
lies under it; the look tree is the column right of it), never by fixed coordinates.

It checks the screenshots (the preview changes with the mode, Split shows both images and a
white divider where it was dragged), the exported files (names, the look at the chosen strength
against a reference computed here from the .cube file, the source's ICC profile), the zoom file
and the exit code, then starts the program once more to see the zoom take effect.

First, the developer tools of a developer build: the inspector, on an endpoint in the user's
home, answers with the code stand and the window title; Ctrl+Shift+F1 and a click on the preview
put the preview's report on the clipboard, and so does a click on an entry of the open File menu,
which opens no dialog. A production build has none of them, and the driver then checks that.

Only the standard library, Xvfb, xauth, xdotool, xclip and ImageMagick (import, convert) are
used.

    drive_program.py --program build/bin/pelmora_tintara --looks pmr_app_tintara/looks \
        --shots build/e2e/shots [--docs docs]
"""

import argparse
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

SCREEN_W, SCREEN_H = 2048, 1280
WINDOW_TITLE = "Pelmora® Tintara"
WINDOW_SIZE = (1280, 800)
PREVIEW_BACKGROUND = (24, 24, 24)
DIVIDER = (255, 255, 255)
PROFILE_FILE = Path("/usr/share/color/icc/ghostscript/a98.icc")

# What the user chooses.
LOOK_PACK = "free"  # the first pack of the tree
LOOK_INDEX = 4  # its fifth look
STRENGTH = 60  # End, then four page steps of 10 down
SPLIT_AT = 0.3  # where the divider is dragged to, as a share of the image width
ZOOM_CHOICES = [100, 125, 150, 175, 200]  # the entries of the "Interface zoom" submenu
ZOOM_PERCENT = 150

# The developer tools: the application's version, and the reports of the preview and of the
# first entry of the File menu (the source path relative to the checkout, else absolute).
VERSION = "1.0.2"
PREVIEW_REPORT = ["Widget: (PreviewWidget) (see ", "pmr_app_tintara/preview_widget.cpp)",
                  "Path: (MainWindow) > (PreviewWidget)"]
MENU_REPORT = ["Menu entry: Open photos...", "Menu path: File > Open photos...",
               "Widget: (MainWindow) (see ", "pmr_app_tintara/main_window.cpp)"]

WAIT = 30.0  # the longest any single step may take before the run counts as stuck

# The photos of the folder, drawn here; a text file beside them must be passed over. Two names
# differ in letter case alone, distinct files here, each listed and exported. The last one's
# name is Latin-1, no UTF-8 ("zürich.jpg" as one byte 0xFC), as older cameras and archives write
# them; Python holds that byte as the lone surrogate U+DCFC.
PHOTOS = {
    "hills.jpg": [
        "-size", "960x640", "gradient:#6f9fd8-#f6dcae",
        "-fill", "#fff2c4", "-draw", "circle 690,200 690,165",
        "-fill", "#7d8fa6", "-draw",
        "polygon 0,380 120,300 260,360 420,250 560,350 700,300 830,360 960,320 960,640 0,640",
        "-fill", "#4f7a5a", "-draw",
        "polygon 0,450 180,390 360,440 540,400 760,455 960,420 960,640 0,640",
        "-fill", "#2d4f36", "-draw",
        "polygon 0,540 240,480 470,530 700,490 960,550 960,640 0,640",
        "(", "-size", "960x640", "-seed", "11", "plasma:grey50-grey50", "-colorspace", "gray",
        "-blur", "0x1", ")", "-compose", "overlay", "-composite", "-quality", "92",
    ],
    "sunset.png": [
        "-size", "640x800", "gradient:#2b3a67-#f08a5d",
        "-fill", "#ffd27f", "-draw", "circle 320,470 320,420",
        "-fill", "#1d3557", "-draw", "rectangle 0,520 640,800",
        "-fill", "#457b9d", "-draw", "polygon 0,560 640,540 640,600 0,620",
        "-fill", "#a8dadc", "-draw", "polygon 120,600 520,590 540,610 100,625",
        "(", "-size", "640x800", "-seed", "5", "plasma:grey50-grey50", "-colorspace", "gray",
        "-blur", "0x1", ")", "-compose", "overlay", "-composite",
    ],
    "WOOD.jpg": [
        "-size", "600x400", "gradient:#e8c890-#7a4a2a",
        "-fill", "#4a2a16", "-draw", "rectangle 0,280 600,400",
        "-fill", "#c09060", "-draw", "ellipse 300,180 120,60 0,360",
        "-quality", "92",
    ],
    "wood.JPG": [
        "-size", "400x600", "gradient:#90c8e8-#2a4a7a",
        "-fill", "#16304a", "-draw", "rectangle 0,420 400,600",
        "-fill", "#f0e0a0", "-draw", "circle 200,200 200,150",
        "-quality", "92",
    ],
    os.fsdecode(b"z\xfcrich.jpg"): [
        "-size", "480x320", "gradient:#d8c8a0-#506070",
        "-fill", "#a04030", "-draw", "rectangle 60,140 200,320",
        "-fill", "#e0e0d0", "-draw", "polygon 260,320 340,90 420,320",
        "-quality", "92",
    ],
}


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.monotonic() - START:6.2f}s] {text}", flush=True)


START = time.monotonic()


def check(condition, text):
    if not condition:
        raise Failure(text)
    log("ok: " + text)


def wait_for(what, probe, timeout=WAIT, interval=0.1):
    """Polls probe() until it returns something true and returns that, or fails naming what."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


# ---- images -----------------------------------------------------------------------------------


class Raster:
    """8-bit RGB pixels, rows top to bottom."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def px(self, x, y):
        i = (y * self.width + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def crop(self, x, y, w, h):
        rows = [self.data[((y + r) * self.width + x) * 3:((y + r) * self.width + x + w) * 3]
                for r in range(h)]
        return Raster(w, h, b"".join(rows))


def read_raster(path):
    """Decodes any image file ImageMagick reads (first frame) into a Raster."""
    out = subprocess.run(["convert", f"{path}[0]", "-depth", "8", "ppm:-"],
                         capture_output=True, check=True).stdout
    # Binary PPM: "P6", width, height, maxval, one white-space byte, then the pixels.
    fields, pos = [], 0
    while len(fields) < 4:
        while out[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not out[end:end + 1].isspace():
            end += 1
        fields.append(out[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    return Raster(width, height, out[pos + 1:pos + 1 + width * height * 3])


def mean_difference(a, b):
    """Mean absolute difference per channel of two equally sized rasters."""
    if (a.width, a.height) != (b.width, b.height):
        raise Failure(f"sizes differ: {a.width}x{a.height} and {b.width}x{b.height}")
    step = 7  # every 7th byte is plenty to tell images apart
    total = sum(abs(a.data[i] - b.data[i]) for i in range(0, len(a.data), step))
    return total / len(range(0, len(a.data), step))


def icc_profile(path):
    """The embedded ICC profile of a JPEG (APP2 segments) or PNG (iCCP chunk), or None."""
    data = Path(path).read_bytes()
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        pos = 8
        while pos < len(data):
            length = int.from_bytes(data[pos:pos + 4], "big")
            kind = data[pos + 4:pos + 8]
            body = data[pos + 8:pos + 8 + length]
            if kind == b"iCCP":
                name_end = body.index(b"\0")
                return zlib.decompress(body[name_end + 2:])
            pos += 12 + length
        return None
    if data.startswith(b"\xff\xd8"):
        chunks, pos = {}, 2
        while pos + 4 <= len(data) and data[pos] == 0xFF:
            marker = data[pos + 1]
            if marker in (0xD9, 0xDA):  # end of image, start of scan: no more headers
                break
            length = int.from_bytes(data[pos + 2:pos + 4], "big")
            body = data[pos + 4:pos + 2 + length]
            if marker == 0xE2 and body.startswith(b"ICC_PROFILE\0"):
                chunks[body[12]] = body[14:]
            pos += 2 + length
        return b"".join(chunks[k] for k in sorted(chunks)) if chunks else None
    raise Failure(f"{path} is neither JPEG nor PNG")


def complete_image(path):
    """True when the file is a whole JPEG or PNG (the writer has finished it)."""
    try:
        data = Path(path).read_bytes()
    except OSError:
        return False
    if data.startswith(b"\xff\xd8"):
        return data.rstrip(b"\0").endswith(b"\xff\xd9")
    if data.startswith(b"\x89PNG"):
        return data.endswith(b"IEND\xaeB`\x82")
    return False


# ---- the reference look -----------------------------------------------------------------------


class Cube:
    """A .cube 3D table read independently of the program, applied trilinearly."""

    def __init__(self, path):
        self.size, self.lo, self.hi, rows = None, [0.0] * 3, [1.0] * 3, []
        for line in Path(path).read_text(encoding="utf-8").splitlines():
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            word = line.split()[0]
            if word == "TITLE":
                continue
            if word == "LUT_3D_SIZE":
                self.size = int(line.split()[1])
            elif word == "DOMAIN_MIN":
                self.lo = [float(v) for v in line.split()[1:4]]
            elif word == "DOMAIN_MAX":
                self.hi = [float(v) for v in line.split()[1:4]]
            else:
                rows.append([float(v) for v in line.split()])
        if not self.size or len(rows) != self.size ** 3:
            raise Failure(f"{path}: unexpected table")
        self.rows = rows

    def apply(self, rgb):
        n = self.size
        pos = []
        for c in range(3):
            v = (rgb[c] / 255.0 - self.lo[c]) / (self.hi[c] - self.lo[c])
            x = min(max(v, 0.0), 1.0) * (n - 1)
            i = min(int(x), n - 2)
            pos.append((i, x - i))
        (ri, rf), (gi, gf), (bi, bf) = pos
        out = [0.0, 0.0, 0.0]
        for db, wb in ((0, 1 - bf), (1, bf)):
            for dg, wg in ((0, 1 - gf), (1, gf)):
                for dr, wr in ((0, 1 - rf), (1, rf)):
                    w = wr * wg * wb
                    if w == 0.0:
                        continue
                    row = self.rows[(ri + dr) + n * ((gi + dg) + n * (bi + db))]
                    for c in range(3):
                        out[c] += w * row[c]
        return [min(max(v, 0.0), 1.0) * 255.0 for v in out]


def look_distances(exported, source, cube, factor):
    """Mean per-channel distance of an exported photo to the source blended with the look at
    factor, to the source and to the full look, over a grid of sample points."""
    if (exported.width, exported.height) != (source.width, source.height):
        raise Failure(f"exported size {exported.width}x{exported.height} is not the source's "
                      f"{source.width}x{source.height}")
    to_blend = to_source = to_full = 0.0
    count = 0
    for y in range(3, source.height, 9):
        for x in range(5, source.width, 9):
            src = source.px(x, y)
            got = exported.px(x, y)
            full = cube.apply(src)
            for c in range(3):
                blend = src[c] + (full[c] - src[c]) * factor
                to_blend += abs(got[c] - blend)
                to_source += abs(got[c] - src[c])
                to_full += abs(got[c] - full[c])
            count += 3
    return to_blend / count, to_source / count, to_full / count


# ---- the X server and the program -------------------------------------------------------------


class Display:
    """An Xvfb of its own on a free display, reachable only with its cookie."""

    def __init__(self, work):
        self.auth = work / "xauthority"
        cookie = secrets.token_hex(16)
        self.auth.touch(mode=0o600)
        # The server takes every cookie of the file; the client entry follows once the
        # display number is known.
        subprocess.run(["xauth", "-q", "-f", str(self.auth), "add", ":0", ".", cookie],
                       check=True)
        read_fd, write_fd = os.pipe()
        # -noreset: without it the server resets when its last client leaves, and a program
        # started right after the first one has quit may find no server to connect to.
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset",
             "-auth", str(self.auth),
             "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-dpi", "96", "-nocursor"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=open(work / "xvfb.log", "wb"))
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                byte = pipe.read(1)
                if not byte:
                    raise Failure("Xvfb did not start; see xvfb.log")
                number += byte
        self.name = ":" + number.decode().strip()
        subprocess.run(["xauth", "-q", "-f", str(self.auth), "add", self.name, ".", cookie],
                       check=True)
        self.env = {"DISPLAY": self.name, "XAUTHORITY": str(self.auth)}
        wait_for("the X server", lambda: self.run(["xdpyinfo"], check=False).returncode == 0)
        log(f"X server on {self.name}")

    def run(self, args, check=True):
        return subprocess.run(args, env={**os.environ, **self.env}, capture_output=True,
                              check=check)

    def xdotool(self, *args):
        return self.run(["xdotool", *[str(a) for a in args]]).stdout.decode()

    def key(self, *keys):
        self.xdotool("key", "--delay", "40", *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", "10", text)

    def move(self, x, y):
        # Not `mousemove --sync`: it waits for motion, and there is none when the pointer is
        # there already.
        self.xdotool("mousemove", x, y)
        wait_for(f"the pointer at {x},{y}", lambda: self.xdotool("getmouselocation", "--shell")
                 .split()[:2] == [f"X={x}", f"Y={y}"])

    def click(self, x, y, button=1):
        self.move(x, y)
        self.xdotool("click", button)

    def drag(self, x0, y, x1, steps=12):
        self.move(x0, y)
        self.xdotool("mousedown", 1)
        for k in range(1, steps + 1):
            self.move(round(x0 + (x1 - x0) * k / steps), y)
            time.sleep(0.02)
        self.xdotool("mouseup", 1)

    def find_window(self, title):
        """The id of the visible window with exactly this title, or None."""
        found = self.run(["xdotool", "search", "--onlyvisible", "--name", title], check=False)
        for wid in found.stdout.decode().split():
            name = self.run(["xdotool", "getwindowname", wid], check=False).stdout
            if name.decode().strip() == title:
                return wid
        return None

    def focus(self, wid):
        self.xdotool("windowfocus", wid)
        wait_for("keyboard focus", lambda: self.xdotool("getwindowfocus").strip() == wid)

    def clipboard(self):
        """The text on the clipboard, or None while nobody offers one."""
        got = self.run(["xclip", "-selection", "clipboard", "-o"], check=False)
        return got.stdout.decode("utf-8") if got.returncode == 0 else None

    def geometry(self, wid):
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", wid).split():
            key, _, value = line.partition("=")
            values[key] = int(value) if value.isdigit() else value
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def grab(self):
        raw = self.run(["import", "-window", "root", "-depth", "8", "rgb:-"]).stdout
        return Raster(SCREEN_W, SCREEN_H, raw)

    def close(self):
        self.server.terminate()
        try:
            self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.server.kill()


def save_png(raster, path, width=None):
    """Writes the raster as PNG; with a width, scaled to it and reduced to 256 colours, which
    keeps a screenshot meant for the repository small."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    args = ["convert", "-size", f"{raster.width}x{raster.height}", "-depth", "8", "rgb:-"]
    if width:
        args += ["-resize", f"{width}x", "-strip", "-dither", "FloydSteinberg", "-colors", "256",
                 f"PNG8:{path}"]
    else:
        args += [f"PNG24:{path}"]
    subprocess.run(args, input=raster.data, check=True)


class Program:
    """One run of pelmora_tintara under the display, as a user whose home and application-data
    folders are the given ones. Nothing of the caller's Qt, XDG or session-bus settings leaks
    in: no scale factor the user set, no desktop portal, no platform theme."""

    def __init__(self, display, program, home, appdata, log_path):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "XDG_", "DBUS_")) and k != "DISPLAY"}
        env.update(display.env)
        env.update({
            "HOME": str(home), "APPDATA": str(appdata), "QT_QPA_PLATFORM": "xcb",
            "XDG_CONFIG_HOME": str(home / ".config"), "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_DATA_HOME": str(home / ".local" / "share"),
            "XDG_RUNTIME_DIR": str(home / "runtime"), "LC_ALL": "C.UTF-8",
            # The inspector of a developer build listens in the user's home, never on the
            # shared default endpoint.
            "PMR_APP_TINTARA_PYTHON_REMOTING_SOCKET": str(inspector_endpoint(home)),
        })
        (home / "runtime").mkdir(mode=0o700, parents=True, exist_ok=True)
        self.display = display
        self.process = subprocess.Popen([str(program)], cwd=home, env=env,
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(log_path, "wb"))
        self.wid = wait_for("the main window", self._main_window)

    def _main_window(self):
        if self.process.poll() is not None:
            raise Failure(f"the program ended at start with exit code {self.process.returncode}")
        return self.display.find_window(WINDOW_TITLE)

    def popups(self):
        """The program's visible windows other than the main window: menus, combo lists."""
        found = self.display.run(["xdotool", "search", "--onlyvisible", "--pid",
                                  str(self.process.pid)], check=False)
        return [w for w in found.stdout.decode().split() if w != self.wid]

    def wait(self, timeout=WAIT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not exit") from None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


# ---- the inspector ----------------------------------------------------------------------------


def inspector_endpoint(home):
    return home / "inspector.sock"


def inspector_eval(endpoint, code):
    """The answer of the program's inspector to one eval request, as a dict."""
    token = Path(str(endpoint) + ".secret").read_text("utf-8")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(WAIT)
        client.connect(str(endpoint))
        client.sendall(json.dumps({"secret": token, "eval": code}).encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            part = client.recv(65536)
            if not part:
                raise Failure("the inspector closed the connection without an answer")
            answer += part
    return json.loads(answer)


# ---- the window's layout ----------------------------------------------------------------------


def runs(values, accept):
    """(start, end) index pairs, end exclusive, of consecutive values that accept() takes."""
    out, start = [], None
    for i, v in enumerate(values + [None]):
        if v is not None and accept(v):
            if start is None:
                start = i
        elif start is not None:
            out.append((start, i))
            start = None
    return out


class Layout:
    """Where the widgets are on screen, found on a screenshot of the window without a photo."""

    def __init__(self, shot, window):
        wx, wy, ww, wh = window
        self.window = window
        # The preview: the widest run of its background colour across the window's middle row,
        # then the tallest run down that run's middle column.
        mid_y = wy + wh // 2
        row = [shot.px(x, mid_y) for x in range(wx, wx + ww)]
        x0, x1 = max(runs(row, lambda p: p == PREVIEW_BACKGROUND), key=lambda r: r[1] - r[0])
        x0, x1 = wx + x0, wx + x1
        col = [shot.px((x0 + x1) // 2, y) for y in range(wy, wy + wh)]
        y0, y1 = max(runs(col, lambda p: p == PREVIEW_BACKGROUND), key=lambda r: r[1] - r[0])
        y0, y1 = wy + y0, wy + y1
        self.preview = (x0, y0, x1 - x0, y1 - y0)
        check(x1 - x0 > 500 and y1 - y0 > 400,
              f"the preview is a large empty area of its background colour at {self.preview}")

        # The bar under the preview: the rows with anything on them before the next empty rows.
        # The combo boxes are found on a row just inside their frame, above their text, as the
        # first wide run of one colour; the slider's groove on the bar's middle row as the
        # longest such run.
        face = shot.px(x0, y1 + 2)
        busy = [any(shot.px(x, y) != face for x in range(x0, x1, 2)) for y in range(y1, y1 + 80)]
        top, bottom = runs(busy, bool)[0]
        self.bar_y = y1 + (top + bottom) // 2
        fields = wide_fields(shot, x0, x1, y1 + top + 3, face, 30)
        check(bool(fields), "the bar shows the view combo")
        self.mode_combo = (x0 + (fields[0][0] + fields[0][1]) // 2, self.bar_y)
        grooves = wide_fields(shot, x0, x1, self.bar_y, face, 100)
        check(bool(grooves), "the bar shows the strength slider")
        groove = max(grooves, key=lambda r: r[1] - r[0])
        self.groove = (x0 + groove[0], x0 + groove[1])

        # The photo list and the look tree: the columns left and right of the preview.
        self.photo_list = (wx + 4, y0, x0 - wx - 12, y1 - y0)
        self.tree = (x1 + 8, y0, wx + ww - (x1 + 8), y1 - y0)

        # The status bar: the last rows with something at the window's right end; the format
        # combo is the last wide field there.
        below = [any(shot.px(x, y) != face for x in range(wx + ww - 200, wx + ww - 20))
                 for y in range(y1, wy + wh)]
        status = runs(below, bool)[-1]
        self.status_y = y1 + (status[0] + status[1]) // 2
        field = wide_fields(shot, wx, wx + ww - 20, y1 + status[0] + 3, face, 20)[-1]
        self.format_combo = (wx + (field[0] + field[1]) // 2, self.status_y)
        log(f"layout: preview {self.preview}, view combo {self.mode_combo}, "
            f"groove {self.groove} at y {self.bar_y}, format combo {self.format_combo}")


def wide_fields(shot, x0, x1, y, face, least):
    """Runs, as offsets from x0, of at least `least` identical pixels on row y that differ
    from the face colour."""
    pixels = [shot.px(x, y) for x in range(x0, x1)]
    out, start = [], 0
    for i in range(1, len(pixels) + 1):
        if i == len(pixels) or pixels[i] != pixels[start]:
            if pixels[start] != face and i - start >= least:
                out.append((start, i))
            start = i
    return out


def thumbnail_rows(shot, tree):
    """Vertical (top, bottom) spans of the icons shown in a list or tree (and of its highlighted
    row): rows on which a run of at least 40 pixels differs from the background."""
    x, y, w, h = tree
    background = shot.px(x + w - 40, y + h - 10)
    marked = []
    for yy in range(y, y + h):
        row = [shot.px(xx, yy) for xx in range(x, x + w - 20)]
        marked.append(any(e - s >= 40 for s, e in runs(row, lambda p: p != background)))
    return [(y + s, y + e) for s, e in runs(marked, bool) if e - s >= 24]


def image_rect(preview, width, height):
    """Where the preview widget draws an image of this size: fitted and centred."""
    x, y, w, h = preview
    rw = h * width // height
    sw, sh = (rw, h) if rw <= w else (w, w * height // width)
    left = x + (w - 1) // 2 - int((sw - 1) / 2)
    top = y + (h - 1) // 2 - int((sh - 1) / 2)
    return left, top, sw, sh


# ---- the run ----------------------------------------------------------------------------------


class Session:
    """The user's visit: one X server, the photos and folders, and the program's runs."""

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.shots = Path(args.shots)
        self.shots.mkdir(parents=True, exist_ok=True)
        for old in self.shots.glob("*.png"):
            old.unlink()
        self.count = 0
        self.window = (0, 0, SCREEN_W, SCREEN_H)
        self.app = None
        self.display = Display(work)

    # -- screenshots

    def shot(self, name):
        """A screenshot of the screen; its window part is kept as <n>_<name>.png."""
        raster = self.display.grab()
        self.count += 1
        save_png(raster.crop(*self.window), self.shots / f"{self.count:02d}_{name}.png")
        return raster

    def settled(self, name, rect, timeout=WAIT):
        """Screenshots until the area rect has looked the same on three grabs 0.3 s apart,
        then keeps that screen as <n>_<name>.png."""
        deadline = time.monotonic() + timeout
        previous, same = None, 0
        while True:
            area = self.display.grab().crop(*rect).data
            same = same + 1 if area == previous else 0
            previous = area
            if same == 2:
                return self.shot(name)
            if time.monotonic() > deadline:
                raise Failure(f"the screen did not settle for {name}")
            time.sleep(0.3)

    def preview_until(self, what, target, accept):
        """Polls the fitted image area until accept(area) holds; returns that area."""
        return wait_for(what, lambda: (lambda area: area if accept(area) else None)(
            self.display.grab().crop(*target)))

    # -- the program's controls

    def start(self, log_name):
        self.app = Program(self.display, self.args.program, self.home, self.appdata,
                           self.work / log_name)
        self.window = self.display.geometry(self.app.wid)
        wait_for("the window's first paint", lambda: window_painted(self.display.grab(),
                                                                    self.window))

    def stop_on_failure(self):
        """Keeps a screenshot of what the screen showed when a check failed, then ends the
        program."""
        if self.app and self.app.process.poll() is None:
            try:
                self.shot("failure")
            except Exception:  # the screenshot is a help, not a check
                pass
        if self.app:
            self.app.kill()

    def dialog(self, title):
        wid = wait_for(f'the dialog "{title}"', lambda: self.display.find_window(title))
        self.display.focus(wid)
        return wid

    def gone(self, title):
        wait_for(f'the dialog "{title}" to close', lambda: not self.display.find_window(title))

    def popup_opens(self, known):
        """Waits for a window of the program that is not among the known ones: the popup of a
        menu or a combo box. Returns the known ones and the new ones."""
        new = wait_for("a popup", lambda: set(self.app.popups()) - known)
        return known | new

    def popups_close(self, opened):
        wait_for("the popups to close", lambda: not set(self.app.popups()) & opened)

    def menu(self, mnemonic, downs, submenu_downs=None):
        """Opens a menu of the menu bar by its Alt mnemonic (which selects its first entry),
        walks down to an entry, optionally into its submenu, and takes it with Return."""
        log(f"menu alt+{mnemonic}, {downs} down" + (
            f", submenu {submenu_downs} down" if submenu_downs is not None else ""))
        self.display.focus(self.app.wid)
        known = set(self.app.popups())
        self.display.key(f"alt+{mnemonic}")
        opened = self.popup_opens(known)
        if downs:
            self.display.key(*["Down"] * downs)
        if submenu_downs is not None:
            self.display.key("Right")
            opened = self.popup_opens(opened)
            if submenu_downs:
                self.display.key(*["Down"] * submenu_downs)
        self.display.key("Return")
        self.popups_close(opened - known)

    def choose_in_combo(self, point, text):
        """Opens a combo box's list by a click and takes the entry by typing its first
        letter and Return."""
        log(f"choose {text}")
        known = set(self.app.popups())
        self.display.click(*point)
        opened = self.popup_opens(known)
        self.display.type_text(text[0])
        self.display.key("Return")
        self.popups_close(opened - known)

    def folder_dialog(self, title, folder):
        """Answers a folder dialog by typing the path into its line edit and Return."""
        self.dialog(title)
        self.display.type_text(str(folder))
        self.display.key("Return")
        self.gone(title)

    def developer_tools(self, layout):
        """The inspector and the identify-widget picker, or, in a production build, neither."""
        display, endpoint = self.display, inspector_endpoint(self.home)
        if not self.args.developer_tools:
            check(not endpoint.exists(), "a production build starts no inspector")
            return
        answer = inspector_eval(endpoint, "code_stand.version")
        check(answer.get("result") == repr(VERSION),
              f"the inspector answers code_stand.version with {answer}")
        answer = inspector_eval(
            endpoint, "[w.windowTitle for w in app.topLevelWidgets() if w.inherits('QMainWindow')]")
        check(answer.get("result") == repr([WINDOW_TITLE]),
              f"the window title comes through app: {answer}")

        def report_of(first_line):
            def probe():
                text = display.clipboard()
                return text.split("\n") if text and text.startswith(first_line) else None
            return wait_for(f"a report starting {first_line!r} on the clipboard", probe)

        # Ctrl+Shift+F1, then a click on the preview: its report, not a click on it.
        display.focus(self.app.wid)
        display.key("ctrl+shift+F1")
        x, y, w, h = layout.preview
        display.click(x + w // 2, y + h // 2)
        lines = report_of(PREVIEW_REPORT[0])
        check(len(lines) == 2 and lines[0].endswith(PREVIEW_REPORT[1])
              and lines[1] == PREVIEW_REPORT[2], f"the preview's report is {lines}")
        # It also shows in a tooltip, which stays after the click's release has passed.
        time.sleep(0.5)
        tip = inspector_eval(endpoint, "[w.visible for w in app.topLevelWidgets()"
                                       " if w.objectName == 'qtooltip_label']")
        check("True" in tip.get("result", ""), f"the report's tooltip shows after the click: {tip}")

        # In the open File menu: the combination, then a click on its first entry.
        known = set(self.app.popups())
        display.key("alt+f")
        opened = self.popup_opens(known)
        menu = sorted(opened - known)[0]
        mx, my, mw, mh = display.geometry(menu)
        display.key("ctrl+shift+F1")
        display.click(mx + mw // 2, my + mh // 10)
        lines = report_of(MENU_REPORT[0])
        check(len(lines) == 3 and lines[1] == MENU_REPORT[1]
              and lines[2].startswith(MENU_REPORT[2]) and lines[2].endswith(MENU_REPORT[3]),
              f"a click on the File menu's first entry copies its report {lines}")
        time.sleep(1.0)
        check(not display.find_window("Open photos"), "the entry was not triggered")
        check(menu in self.app.popups(), "the menu stays open")
        display.key("Escape")
        wait_for("the menu and the tooltips to close", lambda: not self.app.popups())
        self.shot("developer_tools")

    # -- the visit

    def run(self):
        args, work, display = self.args, self.work, self.display
        looks = json.loads((Path(args.looks) / LOOK_PACK / "pack.json").read_text("utf-8"))
        look = looks["looks"][LOOK_INDEX]
        cube = Cube(Path(args.looks) / LOOK_PACK / look["file"])
        suffix = "_" + look["title"].replace(" ", "_")

        photos = work / "photos"
        photos.mkdir()
        for name, recipe in PHOTOS.items():
            subprocess.run(["convert", *recipe, "-profile", str(PROFILE_FILE),
                            ("PNG24:" if name.endswith(".png") else "") + str(photos / name)],
                           check=True)
        (photos / "notes.txt").write_text("not a photo\n")
        profile = PROFILE_FILE.read_bytes()
        for name in PHOTOS:
            check(icc_profile(photos / name) == profile, f"{name} carries the test profile")

        self.home, self.appdata = work / "home", work / "appdata"
        self.home.mkdir()
        config = self.appdata / "Pelmora" / "Tintara"

        try:
            self.start("program.log")
            check(self.window[2:] == WINDOW_SIZE, f"the window is {WINDOW_SIZE}")
            layout = Layout(self.shot("start"), self.window)
            check(config.is_dir(), "the start made the per-user folder below APPDATA")
            self.developer_tools(layout)

            # Open the folder through the program's own dialog.
            self.menu("f", 1)
            self.folder_dialog("Open folder", photos)
            source = read_raster(photos / "hills.jpg")
            target = image_rect(layout.preview, source.width, source.height)
            tree = layout.tree
            wait_for("the look thumbnails",
                     lambda: len(thumbnail_rows(display.grab(), tree)) > LOOK_INDEX)
            opened = self.settled("opened", self.window)
            thumbs = thumbnail_rows(opened, tree)
            check(len(thumbs) > LOOK_INDEX, f"the look tree shows {len(thumbs)} thumbnails")
            photo = opened.crop(*target)
            check(mean_difference(photo, scaled(source, target)) < 12,
                  "the preview shows the first photo of the folder")
            rows = thumbnail_rows(opened, layout.photo_list)
            # Each row found shows an icon: its photo has loaded, the Latin-1 one too.
            check(len(rows) == len(PHOTOS),
                  f"the photo list shows the {len(PHOTOS)} photos with their icons")

            # Pick the look: a click on the row above it, right of the thumbnail, then the
            # arrow key down. The look the tree highlights is the look applied, in the preview
            # and in the files exported below.
            top, bottom = thumbs[LOOK_INDEX - 1]
            display.click(tree[0] + 160, (top + bottom) // 2)
            self.preview_until("the clicked look in the preview", target,
                               lambda area: mean_difference(area, photo) > 4)
            clicked = self.settled("look_clicked", target).crop(*target)
            display.focus(self.app.wid)
            display.key("Down")
            self.preview_until("the look of the row below in the preview", target,
                               lambda area: mean_difference(area, clicked) > 4)
            full = self.settled("look_full_strength", target).crop(*target)
            check(mean_difference(full, photo) > 4, "the look chosen by keyboard shows")

            # Strength: a click on the groove gives the slider the focus (and moves it a
            # page); End and Page Down then set the value.
            groove_x0, groove_x1 = layout.groove
            display.click(groove_x0 + (groove_x1 - groove_x0) // 4, layout.bar_y)
            display.focus(self.app.wid)
            display.key("End", *["Next"] * ((100 - STRENGTH) // 10))
            after = self.settled("after", target).crop(*target)
            to_photo, to_full = mean_difference(after, photo), mean_difference(after, full)
            check(to_photo > 2 and to_full > 2,
                  f"at {STRENGTH} % the preview lies between the photo ({to_photo:.1f}) and "
                  f"the full look ({to_full:.1f})")

            # Before shows the photo again.
            self.choose_in_combo(layout.mode_combo, "Before")
            before = self.preview_until("Before", target,
                                        lambda area: mean_difference(area, photo) < 1)
            check(mean_difference(before, after) > 2, "Before and After differ in the preview")
            self.shot("before")

            # Split: the photo left of the divider, the look right of it; then the drag.
            self.choose_in_combo(layout.mode_combo, "Split")
            middle = target[0] + int(target[2] * 0.5)
            wait_for("Split", lambda: is_divider(display.grab(), middle, target))
            self.shot("split_middle")
            cut = target[0] + int(target[2] * SPLIT_AT)
            display.drag(middle, target[1] + target[3] // 2, cut)
            wait_for("the divider to follow the mouse",
                     lambda: is_divider(display.grab(), cut, target))
            split = self.settled("split", self.window)
            column = [x for x in range(target[0], target[0] + target[2])
                      if is_divider(split, x, target)]
            check(column and abs(column[0] - cut) <= 2 and len(column) <= 3,
                  f"one white divider stands where it was dragged (columns {column}, {cut})")
            left = split.crop(target[0], target[1], column[0] - 1 - target[0], target[3])
            right = split.crop(column[-1] + 2, target[1],
                               target[0] + target[2] - column[-1] - 2, target[3])
            check(mean_difference(left, before.crop(0, 0, left.width, left.height)) < 1,
                  "left of the divider shows the photo")
            check(mean_difference(right, after.crop(after.width - right.width, 0,
                                                    right.width, right.height)) < 1,
                  "right of the divider shows the look")
            if args.docs:
                save_png(split.crop(*self.window), Path(args.docs) / "main_window_split.png",
                         width=1000)

            # Interface zoom: View > Interface zoom > 150 %, then the confirmation box.
            self.menu("v", 0, submenu_downs=ZOOM_CHOICES.index(ZOOM_PERCENT))
            self.dialog("Interface zoom")
            self.shot("zoom_confirmation")
            display.key("Return")
            self.gone("Interface zoom")
            check((config / "interface.json").read_bytes()
                  == b'{"zoom_percent": %d}' % ZOOM_PERCENT,
                  f"interface.json holds {ZOOM_PERCENT}")

            # Export all as JPEG, then switch "Export as" and export all as PNG.
            for fmt, ext in (("JPEG", ".jpg"), ("PNG", ".png")):
                if fmt != "JPEG":
                    self.choose_in_combo(layout.format_combo, fmt)
                out = work / f"export_{ext[1:]}"
                out.mkdir()
                self.menu("f", 3)
                self.folder_dialog("Export to folder", out)
                names = sorted(Path(n).stem + suffix + ext for n in PHOTOS)
                wait_for(f"the {fmt} files",
                         lambda: all(complete_image(out / n) for n in names))
                self.settled(f"exported_{ext[1:]}", self.window)
                check(sorted(p.name for p in out.iterdir()) == names,
                      f"the {fmt} export wrote exactly {names}")
                for src_name in PHOTOS:
                    name = Path(src_name).stem + suffix + ext
                    blend, to_src, to_look = look_distances(
                        read_raster(out / name), read_raster(photos / src_name), cube,
                        STRENGTH / 100)
                    # JPEG's own error is a level or two; the look's effect is far larger.
                    limit = 1.5 if ext == ".png" else 3.0
                    check(blend < limit and to_src > 3 * blend and to_look > 3 * blend,
                          f"{name} has the look at {STRENGTH} %: {blend:.2f} from the "
                          f"reference, {to_src:.2f} from the photo, {to_look:.2f} from the "
                          f"full look")
                    check(icc_profile(out / name) == profile,
                          f"{name} carries the source's ICC profile")

            # The second photo: a click on its row shows it, with the chosen look, in After.
            self.choose_in_combo(layout.mode_combo, "After")
            display.click(layout.photo_list[0] + layout.photo_list[2] // 2, sum(rows[1]) // 2)
            second = read_raster(photos / "sunset.png")
            target2 = image_rect(layout.preview, second.width, second.height)
            wait_for("the second photo", lambda: (lambda shot: shot.px(
                target2[0] + 2, target2[1] + target2[3] // 2) != PREVIEW_BACKGROUND
                and shot.px(target[0] + 2, target[1] + target[3] // 2)
                == PREVIEW_BACKGROUND)(display.grab()))
            wait_for("its thumbnails",
                     lambda: len(thumbnail_rows(display.grab(), tree)) > LOOK_INDEX)
            shown = self.settled("second_photo", self.window)
            check(mean_difference(shown.crop(*target2), scaled(second, target2)) > 4,
                  "the second photo shows with the look")
            if args.docs:
                save_png(shown.crop(*self.window), Path(args.docs) / "main_window_after.png",
                         width=1000)

            # Quit through the File menu.
            self.menu("f", 4)
            code = self.app.wait()
            check(code == 0, f"File > Quit ends the program with exit code 0 (got {code})")
            crash_log = config / "crash.log"
            check(crash_log.is_file() and crash_log.stat().st_size == 0,
                  "the per-user folder holds the crash log, empty after a run without a crash")

            # The next start takes the stored zoom as Qt's scale factor.
            self.start("program2.log")
            expected = tuple(v * ZOOM_PERCENT // 100 for v in WINDOW_SIZE)
            check(self.window[2:] == expected,
                  f"after a restart the window is {expected} device pixels ({self.window[2:]})")
            self.shot("zoomed")
            self.menu("f", 4)
            code = self.app.wait()
            check(code == 0, f"the second run ends with exit code 0 (got {code})")
        finally:
            self.stop_on_failure()


def window_painted(shot, window):
    wx, wy, ww, wh = window
    return shot.px(wx + ww // 2, wy + wh // 2) == PREVIEW_BACKGROUND


def is_divider(shot, x, target):
    """Whether column x is white over the fitted image's height."""
    return all(shot.px(x, y) == DIVIDER for y in range(target[1] + 1, target[1] + target[3] - 1,
                                                         7))


def scaled(raster, target):
    """The raster resized to the target's size, for comparing with the preview."""
    out = subprocess.run(["convert", "-size", f"{raster.width}x{raster.height}", "-depth", "8",
                          "rgb:-", "-resize", f"{target[2]}x{target[3]}!", "rgb:-"],
                         input=raster.data, capture_output=True, check=True).stdout
    return Raster(target[2], target[3], out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--looks", required=True, help="the program's looks folder")
    parser.add_argument("--shots", required=True, help="folder for the screenshots")
    parser.add_argument("--docs", help="folder for the two README screenshots")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--developer-tools", action="store_true",
                        help="the program is a developer build, with the developer tools")
    args = parser.parse_args()
    # File names that are no UTF-8 print with their bytes escaped.
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")

    for tool in ("Xvfb", "xauth", "xdotool", "xdpyinfo", "xclip", "import", "convert"):
        if not shutil.which(tool):
            print(f"missing tool: {tool} (make test installs it)", file=sys.stderr)
            return 1
    if not PROFILE_FILE.is_file():
        print(f"missing {PROFILE_FILE} (package libgs-common)", file=sys.stderr)
        return 1

    work = Path(tempfile.mkdtemp(prefix="pmr_e2e_"))
    session = None
    try:
        session = Session(args, work)
        session.run()
        log("passed")
        return 0
    except (Failure, subprocess.CalledProcessError) as error:
        print(f"FAILED: {error}", file=sys.stderr)
        for name in ("program.log", "program2.log"):
            if (work / name).exists():
                print(f"--- {name}\n" + (work / name).read_text(errors="replace"),
                      file=sys.stderr)
        return 1
    finally:
        if session:
            session.display.close()
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
