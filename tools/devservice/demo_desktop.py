#!/usr/bin/python3
"""Stand-ins for the desktop around the shell when scripts/run has no display of its own.

    demo_desktop.py notifications [--click-after S]   a notification server on the session bus
    demo_desktop.py browser --cert PEM URL            a default browser for https links
    demo_desktop.py close WINDOW                      what a window manager does on "close"

Python 3, GObject introspection (python3-gi) and libX11.
"""

import argparse
import ctypes
import http.client
import signal
import ssl
import sys
from urllib.parse import urlsplit

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
NOTIFICATIONS_XML = f"""
<node>
  <interface name="{NOTIFICATIONS}">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{{sv}}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""


def notifications(args):
    """Shows nothing: prints each notification and, with --click-after, clicks its body."""
    loop = GLib.MainLoop()
    shown = [0]

    def click(connection, notification):
        connection.emit_signal(None, NOTIFICATIONS_PATH, NOTIFICATIONS, "ActionInvoked",
                               GLib.Variant("(us)", (notification, "default")))
        print(f"demo notifications: clicked {notification}", flush=True)
        return GLib.SOURCE_REMOVE

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            shown[0] += 1
            name, _, _, summary, body, actions = parameters.unpack()[:6]
            print(f"demo notifications: {shown[0]} from {name}: {summary!r} {body!r} "
                  f"actions {actions}", flush=True)
            invocation.return_value(GLib.Variant("(u)", (shown[0],)))
            if args.click_after is not None and "default" in actions[::2]:
                GLib.timeout_add(int(args.click_after * 1000), click, connection, shown[0])
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("demo", "quorvin", "1", "1.2")))
        else:
            invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)

    def on_bus(connection, _name):
        connection.register_object(NOTIFICATIONS_PATH, node.interfaces[0], on_call, None, None)

    def on_name(_connection, _name):
        print("demo notifications ready", flush=True)

    def on_lost(_connection, _name):
        sys.exit("demo notifications: the name is taken or the bus is gone")

    Gio.bus_own_name(Gio.BusType.SESSION, NOTIFICATIONS, Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    loop.run()


def browser(args):
    """Opens the address as a browser would, without a window: follows it to the sign-in callback
    and hands that link to the desktop, which starts the link's handler."""
    url = urlsplit(args.url)
    if url.scheme != "https":
        sys.exit(f"demo browser: only https addresses: {args.url}")
    tls = ssl.create_default_context(cafile=args.cert)
    connection = http.client.HTTPSConnection(url.hostname, url.port or 443, context=tls, timeout=10)
    connection.request("GET", url.path + ("?" + url.query if url.query else ""))
    answer = connection.getresponse()
    target = answer.getheader("Location", "")
    print(f"demo browser: {args.url} answered {answer.status} {target}", flush=True)
    if answer.status in (301, 302, 303, 307, 308) and not target.startswith("https:"):
        Gio.AppInfo.launch_default_for_uri(target, None)


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def close(args):
    """Asks the window to close (WM_DELETE_WINDOW), as a window manager does for the user."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("demo close: cannot open the display")
    event = XEvent()
    event.client.type = 33  # ClientMessage
    event.client.window = int(args.window, 0)
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, event.client.window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("notifications")
    serve.add_argument("--click-after", type=float, help="click each notification after S seconds")
    browse = commands.add_parser("browser")
    browse.add_argument("--cert", required=True, help="the local service's certificate")
    browse.add_argument("url")
    shut = commands.add_parser("close")
    shut.add_argument("window", help="X window id")
    args = parser.parse_args(argv)
    {"notifications": notifications, "browser": browser, "close": close}[args.command](args)


if __name__ == "__main__":
    main(sys.argv[1:])
