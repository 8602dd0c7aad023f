#!/usr/bin/env python3
"""Writes the look packs of pmr_app_tintara/looks: each pack's pack.json and its .cube files.

Every look is a small colour grade built from the operations below and sampled on a 33-point
grid. The output is deterministic: run it again after changing a look and commit the result.

    python3 tools/make_looks.py [output folder]
"""

import json
import math
import pathlib
import sys

SIZE = 33
ROOT = pathlib.Path(__file__).resolve().parent.parent / "pmr_app_tintara" / "looks"
HEADER = "# Made by tools/make_looks.py; change the generator, not this file."


# Operations on one colour (r, g, b in 0..1). Each returns a function of a colour.

def luma(c):
    r, g, b = c
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def clamp(x):
    return min(1.0, max(0.0, x))


def smoothstep(lo, hi, x):
    t = clamp((x - lo) / (hi - lo))
    return t * t * (3.0 - 2.0 * t)


def s_curve(x, amount):
    """Blends x with a smooth S through 0, 0.5 and 1; a negative amount flattens."""
    s = x * x * (3.0 - 2.0 * x)
    return x + amount * (s - x)


def per_channel(fr, fg, fb):
    return lambda c: (fr(c[0]), fg(c[1]), fb(c[2]))


def contrast(amount):
    f = lambda x: s_curve(clamp(x), amount)
    return per_channel(f, f, f)


def gamma(gr, gg=None, gb=None):
    gg = gr if gg is None else gg
    gb = gr if gb is None else gb
    return lambda c: (clamp(c[0]) ** gr, clamp(c[1]) ** gg, clamp(c[2]) ** gb)


def levels(black=0.0, white=1.0):
    """Maps 0..1 onto black..white: a raised black fades, a lowered white dims."""
    return lambda c: tuple(black + x * (white - black) for x in c)


def gain(r, g, b):
    return lambda c: (c[0] * r, c[1] * g, c[2] * b)


def temperature(t):
    """Warms (t > 0) or cools (t < 0) while keeping the brightness."""
    def op(c):
        k = (1.0 + 0.12 * t, 1.0 + 0.02 * t, 1.0 - 0.16 * t)
        out = (c[0] * k[0], c[1] * k[1], c[2] * k[2])
        l0, l1 = luma(c), luma(out)
        scale = l0 / l1 if l1 > 1e-9 else 1.0
        return tuple(x * scale for x in out)
    return op


def saturation(s):
    def op(c):
        l = luma(c)
        return tuple(l + s * (x - l) for x in c)
    return op


def tint_vector(rgb):
    """The colour's offset from its own grey: adding it changes hue, not brightness."""
    l = luma(rgb)
    return tuple(x - l for x in rgb)


def split_tone(shadows, highlights, amount_s, amount_h, balance=0.5):
    ts, th = tint_vector(shadows), tint_vector(highlights)
    def op(c):
        l = clamp(luma(c))
        wh = smoothstep(balance - 0.35, balance + 0.35, l)
        ws = 1.0 - wh
        # Fade the toning out towards pure black and white, so they stay neutral.
        edge = smoothstep(0.0, 0.12, l) * smoothstep(1.0, 0.88, l)
        return tuple(x + edge * (amount_s * ws * a + amount_h * wh * b)
                     for x, a, b in zip(c, ts, th))
    return op


def mono(wr, wg, wb):
    total = wr + wg + wb
    def op(c):
        y = (wr * c[0] + wg * c[1] + wb * c[2]) / total
        return (y, y, y)
    return op


def hue_push(target, strength, width=0.5):
    """Draws saturated colours near the hue of `target` further towards it."""
    tr, tg, tb = tint_vector(target)
    norm = math.sqrt(tr * tr + tg * tg + tb * tb)
    tr, tg, tb = tr / norm, tg / norm, tb / norm
    def op(c):
        v = tint_vector(c)
        m = math.sqrt(sum(x * x for x in v))
        if m < 1e-6:
            return c
        cos = (v[0] * tr + v[1] * tg + v[2] * tb) / m
        w = strength * smoothstep(1.0 - width, 1.0, cos) * min(1.0, m * 4.0)
        return tuple(x + w * m * t for x, t in zip(c, (tr, tg, tb)))
    return op


def chain(*ops):
    def look(c):
        for op in ops:
            c = op(c)
        return tuple(clamp(x) for x in c)
    return look


# The packs: (pack id, pack title, [(file, look title, grade), ...]).

PACKS = [
    ("free", "Everyday Light", [
        ("warm_morning.cube", "Warm Morning",
         chain(temperature(0.9), levels(0.02, 1.0), contrast(0.15), saturation(1.05))),
        ("cool_harbour.cube", "Cool Harbour",
         chain(temperature(-0.9), gain(0.98, 1.0, 1.0), contrast(0.12))),
        ("soft_fade.cube", "Soft Fade",
         chain(contrast(-0.1), levels(0.09, 0.95), saturation(0.82))),
        ("crisp_contrast.cube", "Crisp Contrast",
         chain(contrast(0.6), saturation(1.12))),
        ("silver_print.cube", "Silver Print",
         chain(mono(0.30, 0.56, 0.14), contrast(0.35), levels(0.02, 0.98))),
        ("golden_hour.cube", "Golden Hour",
         chain(temperature(0.6),
               split_tone((0.85, 0.45, 0.30), (1.0, 0.82, 0.45), 0.25, 0.35),
               contrast(0.2), saturation(1.05))),
    ]),
    ("pmr_app_tintara_pack_1", "Cinema Nights", [
        ("teal_amber.cube", "Teal and Amber",
         chain(split_tone((0.10, 0.45, 0.55), (1.0, 0.65, 0.35), 0.55, 0.40, balance=0.45),
               hue_push((1.0, 0.62, 0.42), 0.25), contrast(0.3), saturation(1.08))),
        ("midnight_street.cube", "Midnight Street",
         chain(temperature(-0.7), gamma(1.12), contrast(0.35),
               split_tone((0.15, 0.25, 0.55), (0.95, 0.90, 0.80), 0.45, 0.15),
               saturation(0.8))),
        ("cross_lab.cube", "Cross Lab",
         chain(per_channel(lambda x: s_curve(x, 0.7),
                           lambda x: s_curve(x, 0.35) * 0.97 + 0.02,
                           lambda x: 0.14 + 0.7 * s_curve(x, -0.4)),
               saturation(1.1))),
        ("violet_dusk.cube", "Violet Dusk",
         chain(split_tone((0.45, 0.25, 0.60), (1.0, 0.78, 0.62), 0.50, 0.35),
               levels(0.03, 0.98), contrast(0.2))),
        ("pale_steel.cube", "Pale Steel",
         chain(saturation(0.45), contrast(0.55), temperature(-0.35), levels(0.01, 0.99))),
        ("deep_forest.cube", "Deep Forest",
         chain(hue_push((0.25, 0.55, 0.20), 0.35, width=0.6),
               split_tone((0.05, 0.35, 0.30), (0.95, 0.95, 0.80), 0.35, 0.10),
               gamma(1.08), levels(0.04, 0.97), saturation(0.95))),
    ]),
    ("pmr_app_tintara_pack_2", "Film Drawer", [
        ("sunbleached.cube", "Sunbleached",
         chain(temperature(0.5), saturation(0.7), contrast(-0.15),
               split_tone((0.80, 0.70, 0.40), (1.0, 0.95, 0.85), 0.30, 0.10),
               levels(0.10, 0.97))),
        ("blue_hour.cube", "Blue Hour",
         chain(temperature(-1.4),
               split_tone((0.20, 0.30, 0.70), (0.95, 0.80, 0.85), 0.35, 0.25),
               contrast(0.15))),
        ("matte_charcoal.cube", "Matte Charcoal",
         chain(mono(0.25, 0.60, 0.15), contrast(0.4), levels(0.11, 0.93),
               split_tone((0.50, 0.50, 0.56), (0.56, 0.53, 0.50), 0.25, 0.25))),
        ("rose_quartz.cube", "Rose Quartz",
         chain(split_tone((0.30, 0.50, 0.52), (1.0, 0.70, 0.75), 0.35, 0.40),
               saturation(0.9), levels(0.04, 1.0), contrast(0.1))),
        ("citrus_pop.cube", "Citrus Pop",
         chain(hue_push((0.85, 0.90, 0.20), 0.3), saturation(1.3), contrast(0.3))),
        ("winter_light.cube", "Winter Light",
         chain(gamma(0.85), temperature(-0.6), saturation(0.75),
               split_tone((0.40, 0.45, 0.55), (0.85, 0.92, 1.0), 0.20, 0.30), contrast(0.1))),
        ("old_letter.cube", "Old Letter",
         chain(mono(0.33, 0.5, 0.17), contrast(0.25),
               split_tone((0.45, 0.30, 0.20), (0.95, 0.85, 0.65), 0.6, 0.5),
               levels(0.06, 0.95))),
    ]),
]


def number(x):
    text = f"{x:.6f}".rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def cube_text(title, grade):
    lines = [HEADER, f'TITLE "{title}"', f"LUT_3D_SIZE {SIZE}", ""]
    step = 1.0 / (SIZE - 1)
    for b in range(SIZE):
        for g in range(SIZE):
            for r in range(SIZE):
                out = grade((r * step, g * step, b * step))
                lines.append(" ".join(number(x) for x in out))
    return "\n".join(lines) + "\n"


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT
    total = 0
    for pack_id, pack_title, looks in PACKS:
        folder = root / pack_id
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("*.cube"):
            old.unlink()
        index = {"title": pack_title,
                 "looks": [{"file": file, "title": title} for file, title, _ in looks]}
        (folder / "pack.json").write_text(json.dumps(index, indent=2) + "\n", encoding="utf-8")
        for file, title, grade in looks:
            data = cube_text(title, grade).encode("utf-8")
            (folder / file).write_bytes(data)
            total += len(data)
    print(f"wrote {sum(len(p[2]) for p in PACKS)} looks, {total / 1e6:.1f} MB, to {root}")


if __name__ == "__main__":
    main()
