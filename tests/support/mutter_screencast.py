#!/usr/bin/env python3
"""Writes what mutter's monitor shows, as raw RGB (3 bytes a pixel, rows top
to bottom), to the file named by the one argument: a frame recorded through
mutter's ScreenCast D-Bus interface and PipeWire, on the session bus and
runtime folder of the environment. Ends with status 1 where there is none."""
import os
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
    prefix = out + ".frame"
    try:
        subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % node[0], "num-buffers=3", "!",
                        "videoconvert", "!", "video/x-raw,format=RGB", "!", "multifilesink",
                        "location=" + prefix + "-%d"], timeout=8, check=False)
    except subprocess.TimeoutExpired:
        pass
    call(bus, session, NAME + ".Session", "Stop")
    frames = [prefix + "-%d" % i for i in (2, 1, 0) if os.path.exists(prefix + "-%d" % i)]
    if not frames:
        return 1
    os.replace(frames[0], out)
    for frame in frames[1:]:
        os.remove(frame)
    return 0


if __name__ == "__main__":
    sys.exit(main())
