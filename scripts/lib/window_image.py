#!/usr/bin/env python3
"""Reads the installer window from screenshots of the X display it is shown on (Wine draws the
Windows launcher's window there), and closes it, for scripts/windows_window_e2e.sh. The dark
theme paints fixed colours, so the parts a run needs are found by colour alone: the first check
box that can be ticked, the Install button, the feedback strip at the bottom and the colour of
its text.

  window_image.py grab <x> <y> <width> <height> <png>   the window's rectangle of $DISPLAY
  window_image.py close <window id>     asks the X window to close, as a window manager does
  window_image.py drawn <png>           fails unless the window is drawn (not blank or black)
  window_image.py first-box <png>       "x y": the centre of the first tickable check box
  window_image.py ticked <png> <x> <y>  fails unless the check box at x y is ticked
  window_image.py install <png>         "x y": the centre of the Install button
  window_image.py strip <png>           the strip's text: "muted", "ok" or "error"
"""
import ctypes
import ctypes.util
import os
import sys

from PIL import Image, ImageGrab

BG = (0x23, 0x23, 0x23)
CARD = (0x2B, 0x2B, 0x2B)
INPUT = (0x1F, 0x1F, 0x1F)
ACCENT = (0x00, 0x78, 0xD4)
OK = (0x4C, 0xAF, 0x74)
ERR = (0xFF, 0x6B, 0x6B)
# The window's padding: the strip lies this far above the window's bottom edge.
PAD_WIN = 18


def fail(message):
    print(f"window_image: {message}", file=sys.stderr)
    sys.exit(1)


def load(path):
    return Image.open(path).convert("RGB")


def components(image, colour):
    """Bounding boxes (left, top, right, bottom) and pixel counts of the 4-connected areas of
    exactly `colour`, in reading order of their top-left corners."""
    width, height = image.size
    pixels = image.load()
    seen = set()
    found = []
    for y in range(height):
        for x in range(width):
            if (x, y) in seen or pixels[x, y] != colour:
                continue
            stack, box, count = [(x, y)], [x, y, x, y], 0
            seen.add((x, y))
            while stack:
                px, py = stack.pop()
                count += 1
                box = [min(box[0], px), min(box[1], py), max(box[2], px), max(box[3], py)]
                for nx, ny in ((px + 1, py), (px - 1, py), (px, py + 1), (px, py - 1)):
                    if 0 <= nx < width and 0 <= ny < height and (nx, ny) not in seen \
                            and pixels[nx, ny] == colour:
                        seen.add((nx, ny))
                        stack.append((nx, ny))
            found.append((tuple(box), count))
    return sorted(found, key=lambda item: (item[0][1], item[0][0]))


def centre(box):
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


def grab(x, y, width, height, path):
    shot = ImageGrab.grab(bbox=(x, y, x + width, y + height), xdisplay=os.environ["DISPLAY"])
    shot.save(path)


def drawn(path):
    image = load(path)
    colours = image.getcolors(maxcolors=1 << 20) or []
    present = {colour for _, colour in colours}
    if len(colours) < 16:
        fail(f"{path} shows only {len(colours)} colours: the window is not drawn")
    for name, colour in (("background", BG), ("card", CARD), ("Install button", ACCENT)):
        if colour not in present:
            fail(f"{path} lacks the theme's {name} colour #{bytes(colour).hex()}")


def first_box(path):
    # An enabled, unticked box is a square of the field colour inside its border; at the start
    # nothing else in the window has that colour (the detail pane is hidden).
    for box, _ in components(load(path), INPUT):
        side = box[2] - box[0] + 1
        if 6 <= side <= 40 and abs((box[3] - box[1] + 1) - side) <= 1:
            print(*centre(box))
            return
    fail(f"{path} shows no check box that can be ticked")


def ticked(path, x, y):
    # A ticked box is filled with the accent colour around its white check mark.
    image = load(path)
    around = [image.getpixel((x + dx, y + dy)) for dx in range(-5, 6) for dy in range(-5, 6)]
    if around.count(ACCENT) * 4 < len(around):
        fail(f"the check box at {x},{y} of {path} is not ticked")


def install_button(path):
    areas = components(load(path), ACCENT)
    if not areas:
        fail(f"{path} shows no Install button")
    box, _ = max(areas, key=lambda item: item[1])
    print(*centre(box))


def close_to(colour, reference, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, reference))


def card_row(pixels, width, y):
    return sum(1 for x in range(width) if pixels[x, y] == CARD) * 2 > width


def strip(path):
    # The strip is the lowest band whose rows are mostly the card colour, the full width of the
    # content; its text is drawn in one of three colours, blended into the card colour at the
    # glyphs' edges.
    image = load(path)
    width, height = image.size
    pixels = image.load()
    bottom = height - 1
    while bottom > 0 and not card_row(pixels, width, bottom):
        bottom -= 1
    top = bottom
    while top > 0 and card_row(pixels, width, top - 1):
        top -= 1
    if bottom - top < 8 or bottom < height - 4 * PAD_WIN:
        fail(f"{path} shows no feedback strip at its bottom")
    counts = {"ok": 0, "error": 0}
    for y in range(top, bottom + 1):
        for x in range(width):
            colour = pixels[x, y]
            if close_to(colour, OK):
                counts["ok"] += 1
            elif close_to(colour, ERR):
                counts["error"] += 1
    print("error" if counts["error"] else "ok" if counts["ok"] else "muted")


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def close(window):
    """WM_DELETE_WINDOW, which Wine turns into the close command of the window's system menu."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        fail("cannot open the display")
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def main(args):
    commands = {
        "grab": lambda a: grab(*map(int, a[:4]), a[4]),
        "close": lambda a: close(int(a[0], 0)),
        "drawn": lambda a: drawn(a[0]),
        "first-box": lambda a: first_box(a[0]),
        "ticked": lambda a: ticked(a[0], int(a[1]), int(a[2])),
        "install": lambda a: install_button(a[0]),
        "strip": lambda a: strip(a[0]),
    }
    if not args or args[0] not in commands:
        fail("usage: see the top of window_image.py")
    commands[args[0]](args[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
