#!/usr/bin/env python3
"""Writes the themes the application ships to share/velk-shell/themes/.

A theme file is an XML property list whose colours are keyed archives of one colour object (calibrated
RGB components as text), the form the theme catalogue reads. The Solarized pair uses the published
Solarized palette and its usual sixteen-colour terminal mapping. Run it again after changing a colour and
commit the output.
"""
import os
import plistlib
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "share", "velk-shell", "themes")

# The Solarized palette.
BASE03, BASE02, BASE01, BASE00 = 0x002B36, 0x073642, 0x586E75, 0x657B83
BASE0, BASE1, BASE2, BASE3 = 0x839496, 0x93A1A1, 0xEEE8D5, 0xFDF6E3
YELLOW, ORANGE, RED, MAGENTA = 0xB58900, 0xCB4B16, 0xDC322F, 0xD33682
VIOLET, BLUE, CYAN, GREEN = 0x6C71C4, 0x268BD2, 0x2AA198, 0x859900

ANSI = {
    "ANSIBlackColor": BASE02, "ANSIRedColor": RED, "ANSIGreenColor": GREEN, "ANSIYellowColor": YELLOW,
    "ANSIBlueColor": BLUE, "ANSIMagentaColor": MAGENTA, "ANSICyanColor": CYAN, "ANSIWhiteColor": BASE2,
    "ANSIBrightBlackColor": BASE03, "ANSIBrightRedColor": ORANGE, "ANSIBrightGreenColor": BASE01,
    "ANSIBrightYellowColor": BASE00, "ANSIBrightBlueColor": BASE0, "ANSIBrightMagentaColor": VIOLET,
    "ANSIBrightCyanColor": BASE1, "ANSIBrightWhiteColor": BASE3,
}

THEMES = {
    "Solarized.dark": {"BackgroundColor": BASE03, "TextColor": BASE0, "TextBoldColor": BASE1,
                       "CursorColor": BASE1, "SelectionColor": BASE02},
    "Solarized.light": {"BackgroundColor": BASE3, "TextColor": BASE00, "TextBoldColor": BASE01,
                        "CursorColor": BASE01, "SelectionColor": BASE2},
}


def archived_color(rgb):
    components = " ".join(f"{((rgb >> shift) & 0xFF) / 255:.6f}" for shift in (16, 8, 0)) + " 1"
    archive = {
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": plistlib.UID(1)},
        "$objects": [
            "$null",
            {"NSColorSpace": 1, "NSRGB": components.encode("ascii") + b"\0", "$class": plistlib.UID(2)},
            {"$classname": "NSColor", "$classes": ["NSColor", "NSObject"]},
        ],
    }
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY, sort_keys=False)


def main():
    out = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else ROOT)
    os.makedirs(out, exist_ok=True)
    for name, colors in THEMES.items():
        entries = {key: archived_color(value) for key, value in {**colors, **ANSI}.items()}
        with open(os.path.join(out, name + ".terminal"), "wb") as f:
            plistlib.dump(entries, f, fmt=plistlib.FMT_XML)
    print(f"{len(THEMES)} themes in {out}")


if __name__ == "__main__":
    main()
