#!/usr/bin/env python3
"""Writes the application's images to share/velk-shell/images/.

Every mark is drawn here for this project from plain shapes: a frame that tells the kind of host (an
operating system, a database, a hosting service, a web or application server, a tool) and an inner
figure that tells the hosts of one kind apart. Template images are black on transparent; the
application tints them. Run it again after changing a figure and commit the output.
"""
import math
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "share", "velk-shell", "images")

STROKE = 'fill="none" stroke="#000" stroke-width="1.4" stroke-linejoin="round" stroke-linecap="round"'

FRAMES = {
    "system": f'<circle cx="8" cy="8" r="7" {STROKE}/>',
    "store": f'<ellipse cx="8" cy="3.4" rx="6" ry="2.2" {STROKE}/>'
             f'<path d="M2 3.4V12.6A6 2.2 0 0 0 14 12.6V3.4" {STROKE}/>',
    "hosting": f'<rect x="0.9" y="2.7" width="14.2" height="10.6" rx="5.3" {STROKE}/>',
    "server": f'<path d="M8 0.9L14.2 4.45V11.55L8 15.1L1.8 11.55V4.45Z" {STROKE}/>',
    "tool": f'<rect x="1.2" y="1.2" width="13.6" height="13.6" rx="2.2" {STROKE}/>',
}

FIGURES = [
    '<circle cx="8" cy="8.4" r="2.3"/>',
    '<rect x="4.8" y="7.5" width="6.4" height="1.8" rx="0.4"/>',
    '<rect x="4.8" y="5.8" width="6.4" height="1.5" rx="0.4"/><rect x="4.8" y="9.2" width="6.4" height="1.5" rx="0.4"/>',
    '<path d="M8 5.2L11 11H5Z"/>',
    '<path d="M7.1 5.2H8.9V7.5H11.2V9.3H8.9V11.6H7.1V9.3H4.8V7.5H7.1Z"/>',
    f'<circle cx="8" cy="8.4" r="2.5" {STROKE.replace("1.4", "1.3")}/>',
    f'<path d="M5.6 5.8L8.6 8.4L5.6 11M9 11H11" {STROKE}/>',
    '<rect x="5.5" y="5.9" width="5" height="5" rx="0.6"/>',
    '<circle cx="5" cy="8.4" r="1.1"/><circle cx="8" cy="8.4" r="1.1"/><circle cx="11" cy="8.4" r="1.1"/>',
    f'<path d="M5.6 6L10.4 10.8M10.4 6L5.6 10.8" {STROKE}/>',
    '<path d="M5 9.6A3 3 0 0 1 11 9.6Z"/>',
    '<rect x="5" y="5.6" width="1.4" height="5.6"/><rect x="7.3" y="5.6" width="1.4" height="5.6"/>'
    '<rect x="9.6" y="5.6" width="1.4" height="5.6"/>',
    '<path d="M8 5.1L11.2 8.4L8 11.7L4.8 8.4Z"/>',
]

KINDS = {
    "system": ["ubuntu", "debian", "centos", "redhat", "fedora", "suse", "linux", "raspberrypi", "freebsd",
               "netbsd", "windows"],
    "store": ["database", "cassandra", "mariadb", "mongodb", "mysql", "oracle", "redis", "postgres",
              "sql server"],
    "hosting": ["docker", "linode", "aws", "digitalocean", "heroku", "openshift", "vmware"],
    "server": ["nginx", "apache", "tomcat", "glassfish", "wildfly", "websphere", "django", "rails", "ghost"],
    "tool": ["jira", "confluence", "subversion", "nagios", "nessus", "hadoop", "cisco", "dell"],
}


def svg(body, size=16, box=16):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 {box} {box}">{body}</svg>\n')


def arrow(down, x=8, top=2.5, bottom=13.5, head=4):
    tip, tail = (bottom, top) if down else (top, bottom)
    back = tip - head if down else tip + head
    return (f'<path d="M{x} {tail}V{tip}M{x - head} {back}L{x} {tip}L{x + head} {back}" '
            f'{STROKE.replace("1.4", "1.6")}/>')


def gear(look=""):
    points = []
    for i in range(16):
        angle = math.pi * 2 * i / 16
        radius = 7 if i % 2 == 0 else 5.4
        points.append(f"{8 + radius * math.cos(angle):.2f} {8 + radius * math.sin(angle):.2f}")
    return (f'<path{look} fill-rule="evenodd" d="M{"L".join(points)}Z'
            'M8 5.6A2.4 2.4 0 1 0 8 10.4A2.4 2.4 0 1 0 8 5.6Z"/>')


def circular_arrow(extra=""):
    return (f'<path d="M12.6 5.2A5.4 5.4 0 1 0 13.4 9" {STROKE}/><path d="M13.8 1.8V6H9.6Z"/>{extra}')


PIN = '<path d="M5.5 1.5H10.5L9.8 6L12 8.6H4L6.2 6Z"/><path d="M8 8.6V14.5" ' + STROKE + '/>'
TAG = '<path d="M1.8 2.8V7.4L8.6 14.2L14.2 8.6L7.4 1.8H2.8Z" ' + STROKE + '/><circle cx="5" cy="5" r="1.2"/>'

OTHERS = {
    # A list of hosts: three rows, each with a status dot.
    "Profiles": svg(''.join(f'<circle cx="3" cy="{y}" r="1.5"/><rect x="6" y="{y - 1}" width="8.5" height="2" rx="1"/>'
                            for y in (3.5, 8, 12.5))),
    # A terminal window with a prompt: a tool frame with a title bar, unlike any host's mark.
    "favicon/local-shell": svg(FRAMES["tool"] + f'<path d="M1.2 4.6H14.8" {STROKE}/>' +
                               f'<path d="M4.4 7.2L7 9.4L4.4 11.6M8.4 11.8H11.6" {STROKE}/>'),
    "DownloadFileAnimation": svg(arrow(True, top=1.5, bottom=10.5) +
                                 f'<path d="M2 10.5V14.2H14V10.5" {STROKE}/>', size=96),
    "SidebarTagIcon": svg(TAG),
    "UntaggedPlaceholderIcon": svg(TAG.replace('stroke-linecap="round"', 'stroke-dasharray="2 1.6"')),
    "action-gear": svg(gear()),
    "action-pin": svg(PIN),
    "action-unpin": svg(PIN + f'<path d="M2 2L14 14" {STROKE}/>'),
    "action-trash": svg(f'<path d="M2.5 4H13.5M6 4V2.4H10V4M3.8 4L4.8 14.2H11.2L12.2 4M6.7 6.5V11.8M9.3 6.5V11.8" {STROKE}/>'),
    "action-duplicate": svg(f'<rect x="1.5" y="1.5" width="9" height="9" rx="1.5" {STROKE}/>'
                            '<rect x="5.5" y="5.5" width="9" height="9" rx="1.5"/>'),
    # The inspector: an "i" in a ring.
    "action-info": svg(f'<circle cx="8" cy="8" r="6.3" {STROKE}/>'
                       '<rect x="7.1" y="7" width="1.8" height="5" rx="0.4"/><circle cx="8" cy="4.9" r="1.05"/>'),
    "TransferUploading": svg(arrow(False)),
    "TransferDownloading": svg(arrow(True)),
    "TransferUploadDisabled": svg(f'<g opacity="0.35">{arrow(False)}</g>'),
    "TransferDownloadDisabled": svg(f'<g opacity="0.35">{arrow(True)}</g>'),
    "DownloadUpload": svg(arrow(True, x=4.8, head=3) + arrow(False, x=11.2, head=3)),
    "TabsPreferences": svg(f'<path d="M1.5 5.5V14.5H14.5V5.5M1.5 5.5V2H6.5V5.5M6.5 5.5V2H11V5.5H14.5" {STROKE}/>'),
    "SoftReset": svg(circular_arrow()),
    "HardReset": svg(circular_arrow('<rect x="6.8" y="5.6" width="2.4" height="5" rx="0.5"/>')),
    "Reconnect": svg(f'<path d="M3 6.5H12.5M10 3.8L12.8 6.5L10 9.2M13 9.5H3.5M6 6.8L3.2 9.5L6 12.2" {STROKE}/>'),
    # The application's icon: a prompt in a terminal window.
    "AppIcon": svg('<rect x="0.8" y="1.6" width="14.4" height="12.8" rx="2.6" fill="#1f2a36"/>'
                   '<rect x="0.8" y="1.6" width="14.4" height="2.8" rx="1.2" fill="#3a4a5c"/>'
                   '<path d="M3.6 7L6.4 9.2L3.6 11.4M7.6 11.6H11.6" fill="none" stroke="#6fe3a1" '
                   'stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"/>', size=64),
    # Our own pictures of the system images, used when the icon theme has none.
    "system/status-none": svg('<circle cx="8" cy="8" r="6.2" fill="#b8b8b8" stroke="#8a8a8a"/>'),
    "system/status-partially-available": svg('<circle cx="8" cy="8" r="6.2" fill="#f2c230" stroke="#c99a12"/>'),
    "system/status-unavailable": svg('<circle cx="8" cy="8" r="6.2" fill="#e5484d" stroke="#b8363a"/>'),
    "system/status-available": svg('<circle cx="8" cy="8" r="6.2" fill="#3fb950" stroke="#2a8a3a"/>'),
    "system/folder": svg('<path d="M1.5 3.5H6.2L7.6 5H14.5V13.2H1.5Z" fill="#7fb2e5" stroke="#4a86c2" '
                         'stroke-width="0.8" stroke-linejoin="round"/>', size=32),
    "system/multiple-documents": svg(''.join(
        f'<path d="M{x} {y}H{x + 6.5}L{x + 9} {y + 2.5}V{y + 10}H{x}Z" fill="#fff" stroke="#707070" '
        'stroke-width="0.7" stroke-linejoin="round"/>' for x, y in ((2, 1.5), (4.5, 4.5))), size=32),
    "system/touchbar-download": svg(arrow(True)),
    # The General pane of the preferences: a grey gear, seen on light and dark tabs alike.
    "system/preferences-general": svg(gear(' fill="#8a8a8a" stroke="#5c5c5c" stroke-width="0.6" '
                                           'stroke-linejoin="round"'), size=32),
}


def main():
    out = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else ROOT)
    images = dict(OTHERS)
    for kind, names in KINDS.items():
        for index, name in enumerate(names):
            images["favicon/" + name] = svg(FRAMES[kind] + FIGURES[index % len(FIGURES)])
    for name, text in images.items():
        path = os.path.join(out, name + ".svg")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    print(f"{len(images)} images in {out}")


if __name__ == "__main__":
    main()
