#!/usr/bin/python3
"""The desktop's side of a panel icon and its notices, on the session bus of a window test.

Owns org.kde.StatusNotifierWatcher (a panel that shows StatusNotifierItems) and
org.freedesktop.Notifications (a notification server), and writes what programs send them to
the file named by the first argument, one line each:
    ready
    item <bus name of the sender> <the item's service or path>
    notify <summary><TAB><body>
The line "ready" comes once both names are owned, in the file and on standard output. Runs
until it is ended (SIGTERM).
"""
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

NOTIFICATIONS = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class StandIn:
    def __init__(self, record_path):
        self.record = open(record_path, "a", buffering=1)
        self.items = []
        self.next_id = 1
        self.owned = set()

    def write(self, line):
        self.record.write(line.replace("\n", " ") + "\n")

    def watcher_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append(service)
            self.write("item %s %s" % (sender, service))
            connection.emit_signal(None, "/StatusNotifierWatcher", interface,
                                   "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def watcher_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def notifications_call(self, connection, sender, path, interface, method, params,
                           invocation):
        if method == "Notify":
            values = params.unpack()
            self.write("notify %s\t%s" % (values[3], values[4]))
            replaced = values[1]
            number = replaced if replaced else self.next_id
            self.next_id += 1
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))
        else:
            invocation.return_value(None)

    def acquired(self, connection, name):
        self.owned.add(name)
        if len(self.owned) == 2:
            self.write("ready")
            print("ready", flush=True)

    def bus_acquired(self, connection, name):
        watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER).interfaces[0]
        notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS).interfaces[0]
        connection.register_object("/StatusNotifierWatcher", watcher, self.watcher_call,
                                   self.watcher_property, None)
        connection.register_object("/org/freedesktop/Notifications", notifications,
                                   self.notifications_call, None, None)


def main():
    stand_in = StandIn(sys.argv[1])
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher",
                     Gio.BusNameOwnerFlags.NONE, stand_in.bus_acquired, stand_in.acquired,
                     lambda *_: loop.quit())
    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                     Gio.BusNameOwnerFlags.NONE, None, stand_in.acquired,
                     lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
