#!/usr/bin/env python3
"""Writes what kwin's screen shows, as raw RGB (3 bytes a pixel, rows top to
bottom), to the file named by the one argument: a screenshot through kwin's
org.kde.KWin.ScreenShot2 interface on the session bus of the environment,
which kwin hands out to any caller when it runs with
KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1. Ends with status 1 where there is
none, saying why on stderr."""
import os
import sys
import threading

from gi.repository import Gio, GLib

NAME = "org.kde.KWin"
PATH = "/org/kde/KWin/ScreenShot2"
IFACE = "org.kde.KWin.ScreenShot2"

# QImage formats kwin sends, by their number: 32-bit pixels, the first
# group stored (in little-endian memory) blue, green, red, alpha, the other
# red, green, blue, alpha.
BGRA = {4, 5, 6}
RGBA = {16, 17, 18}


def capture(bus, method, args):
    """The image of one ScreenShot2 method, as (results, bytes); None where
    kwin refuses it."""
    read, write = os.pipe()
    data = []

    def drain():
        with os.fdopen(read, "rb") as pipe:
            data.append(pipe.read())

    reader = threading.Thread(target=drain)
    reader.start()
    fds = Gio.UnixFDList.new()
    index = fds.append(write)
    os.close(write)
    try:
        reply, _ = bus.call_with_unix_fd_list_sync(
            NAME, PATH, IFACE, method, GLib.Variant("(" + args[0] + "a{sv}h)", args[1] + ({}, index)),
            GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 10000, fds, None)
    except GLib.Error as error:
        # The pipe's other end went with the message: the reader sees its end.
        del fds
        reader.join(10)
        sys.stderr.write("kwin_screenshot: %s: %s\n" % (method, error.message))
        return None
    del fds
    reader.join(10)
    return reply.unpack()[0], data[0] if data else b""


def main():
    out = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    # The whole screen: the one output of the session, however kwin names
    # it; CaptureWorkspace, where kwin refuses the active screen.
    shot = capture(bus, "CaptureActiveScreen", ("", ())) or capture(bus, "CaptureWorkspace", ("", ()))
    if shot is None:
        return 1
    results, pixels = shot
    width, height = int(results.get("width", 0)), int(results.get("height", 0))
    stride, fmt = int(results.get("stride", width * 4)), int(results.get("format", 0))
    if results.get("type", "raw") != "raw" or fmt not in BGRA | RGBA or len(pixels) < stride * height:
        sys.stderr.write("kwin_screenshot: an image that is not raw 32-bit: %r, %d bytes\n" % (results, len(pixels)))
        return 1
    rows = b"".join(pixels[y * stride:y * stride + width * 4] for y in range(height))
    rgb = bytearray(width * height * 3)
    red, blue = (2, 0) if fmt in BGRA else (0, 2)
    rgb[0::3] = rows[red::4]
    rgb[1::3] = rows[1::4]
    rgb[2::3] = rows[blue::4]
    with open(out + ".tmp", "wb") as f:
        f.write(rgb)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
