#!/usr/bin/env python3
"""Writes what mutter's monitor shows, as raw RGB (3 bytes a pixel, rows top
to bottom), to the file named by the one argument: a frame recorded through
mutter's ScreenCast D-Bus interface and PipeWire, on the session bus and
runtime folder of the environment. Ends with status 1 where there is none."""
import os
import re
import subprocess
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.ScreenCast"


def call(bus, path, iface, method, args=None, reply=None):
    return bus.call_sync(NAME, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 10000, None)


def main():
    out = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session = call(bus, "/org/gnome/Mutter/ScreenCast", NAME, "CreateSession",
                   GLib.Variant("(a{sv})", ({},)), "(o)")[0]
    stream = call(bus, session, NAME + ".Session", "RecordMonitor",
                  GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})), "(o)")[0]
    loop = GLib.MainLoop()
    node = []

    def added(_conn, _sender, _path, _iface, _signal, params):
        node.append(params[0])
        loop.quit()

    bus.signal_subscribe(None, NAME + ".Stream", "PipeWireStreamAdded", stream, None,
                         Gio.DBusSignalFlags.NONE, added)
    call(bus, session, NAME + ".Session", "Start")
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    if not node:
        return 1
    # The stream's first frame can be one painted before it started: the
    # last of three is kept. Mutter sends a frame only when the screen
    # changes, so on a still screen fewer come: then the last that did.
    # The frames go to one file (filesink, of GStreamer's core: Debian's
    # multifilesink comes with the whole of gst-plugins-good), cut at the
    # size the negotiated caps give.
    stream_file = out + ".stream"
    try:
        done = subprocess.run(["gst-launch-1.0", "-v", "pipewiresrc", "path=%d" % node[0], "num-buffers=3", "!",
                               "videoconvert", "!", "video/x-raw,format=RGB", "!", "filesink",
                               "location=" + stream_file], timeout=8, check=False, capture_output=True, text=True)
        caps = done.stdout
    except subprocess.TimeoutExpired as expired:
        caps = expired.stdout.decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
    call(bus, session, NAME + ".Session", "Stop")
    sizes = [(re.search(r"width=\(int\)(\d+)", line), re.search(r"height=\(int\)(\d+)", line))
             for line in caps.splitlines() if "format=(string)RGB" in line]
    sizes = [(w.group(1), h.group(1)) for w, h in sizes if w and h]
    data = b""
    if os.path.exists(stream_file):
        with open(stream_file, "rb") as f:
            data = f.read()
        os.remove(stream_file)
    if not sizes or not data:
        return 1
    frame = int(sizes[-1][0]) * int(sizes[-1][1]) * 3
    if len(data) < frame:
        return 1
    start = (len(data) // frame - 1) * frame
    with open(out + ".tmp", "wb") as f:
        f.write(data[start:start + frame])
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
