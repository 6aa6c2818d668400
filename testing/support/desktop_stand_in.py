#!/usr/bin/python3
"""The desktop's side of a panel icon and its notices, on the session bus of a window test.

Owns org.kde.StatusNotifierWatcher (a panel that shows StatusNotifierItems) and
org.freedesktop.Notifications (a notification server), and writes what programs send them to
the file named by the first argument, one line each:
    ready
    item <bus name of the sender> <the item's service or path>
    notify <summary><TAB><body>
    close <the notice's number>
    menu opened <the item's menu path>
The line "ready" comes once both names are owned, in the file and on standard output. Runs
until it is ended (SIGTERM).

A test opens the last registered item's menu as a panel does (the menu's AboutToShow, then its
"opened" and "closed" events) by calling OpenMenu of org.brelloc.testing.Desktop at /Desktop on
the watcher's name; the call returns once the item answered.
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

DESKTOP = """
<node>
  <interface name="org.brelloc.testing.Desktop">
    <method name="OpenMenu"/>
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
        self.owners = []
        self.next_id = 1
        self.owned = set()

    def write(self, line):
        self.record.write(line.replace("\n", " ") + "\n")

    def watcher_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append(service)
            self.owners.append(sender)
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

    def desktop_call(self, connection, sender, path, interface, method, params, invocation):
        if not self.items:
            invocation.return_dbus_error("org.brelloc.testing.NoItem", "no item registered")
            return
        # An item names its own bus name (its path is then the standard one) or its path.
        service, owner = self.items[-1], self.owners[-1]
        bus, item = (owner, service) if service.startswith("/") else \
            (service, "/StatusNotifierItem")
        # Asynchronous, as a panel's calls are: the item may send a notice (to this process)
        # before it answers.
        steps = [lambda menu: (item, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu"))),
                 lambda menu: (menu, "com.canonical.dbusmenu", "AboutToShow",
                               GLib.Variant("(i)", (0,)))]
        for event in ("opened", "closed"):
            steps.append(lambda menu, event=event: (
                menu, "com.canonical.dbusmenu", "Event",
                GLib.Variant("(isvu)", (0, event, GLib.Variant("i", 0), 0))))
        state = {"menu": None}

        def next_step(source, result, index):
            if source is not None:
                try:
                    reply = connection.call_finish(result)
                except GLib.Error as error:
                    invocation.return_gerror(error)
                    return
                if index == 1:
                    state["menu"] = reply.unpack()[0].unpack() \
                        if isinstance(reply.unpack()[0], GLib.Variant) else reply.unpack()[0]
            if index == len(steps):
                self.write("menu opened %s" % state["menu"])
                invocation.return_value(None)
                return
            target, iface, name, args = steps[index](state["menu"])
            connection.call(bus, target, iface, name, args, None, Gio.DBusCallFlags.NONE, 10000,
                            None, next_step, index + 1)
        next_step(None, None, 0)

    def notifications_call(self, connection, sender, path, interface, method, params,
                           invocation):
        if method == "Notify":
            values = params.unpack()
            self.write("notify %s\t%s" % (values[3], values[4]))
            replaced = values[1]
            number = replaced if replaced else self.next_id
            self.next_id += 1
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "CloseNotification":
            self.write("close %d" % params.unpack()[0])
            invocation.return_value(None)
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
        desktop = Gio.DBusNodeInfo.new_for_xml(DESKTOP).interfaces[0]
        connection.register_object("/Desktop", desktop, self.desktop_call, None, None)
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
