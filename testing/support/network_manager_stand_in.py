#!/usr/bin/python3
"""The machine's network manager as the programs ask it over the system bus, for tests.

The one argument is a JSON list of active connections, each an object with "kind" ("wired" or
"wifi"), "interface" (the kernel's interface name), "uuid", "name" and, for "wifi", "ssid".

Starts a bus of its own (ended with this process), serves python3-dbusmock's network manager
template there with one device and one active connection per entry, then writes
"BUS <address>" on standard output. Stops when its standard input closes.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import dbus
from dbusmock import DBusTestCase, MOCK_IFACE

NM = "org.freedesktop.NetworkManager"
SETTINGS = "/org/freedesktop/NetworkManager/Settings"
ACTIVATED_DEVICE = 100
ACTIVATED_CONNECTION = 2

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <keep_umask/>
  <listen>unix:dir={folder}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def end_with_parent():
    # The bus goes when this process does, however it ends; the mock ends with its bus.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def object_name(text):
    return re.sub(r"[^A-Za-z0-9_]", "_", text)


def add_connection(mock, settings, entry):
    name = object_name(entry["interface"])
    kind = entry["kind"]
    if kind == "wired":
        device = mock.AddEthernetDevice("dev_" + name, entry["interface"], ACTIVATED_DEVICE)
        specific = "/"
        connection_type = "802-3-ethernet"
    elif kind == "wifi":
        device = mock.AddWiFiDevice("dev_" + name, entry["interface"], ACTIVATED_DEVICE)
        specific = mock.AddAccessPoint(device, "ap_" + name, entry["ssid"], "02:00:00:00:00:01",
                                       2, 2437, 54000, 80, 0)
        connection_type = "802-11-wireless"
    else:
        raise ValueError("unknown kind " + kind)
    connection = settings.AddConnection(
        dbus.Dictionary({"connection": dbus.Dictionary(
            {"id": entry["name"], "uuid": entry["uuid"], "type": connection_type},
            signature="sv")}, signature="sa{sv}"))
    active = mock.AddActiveConnection([device], connection, specific, "ac_" + name,
                                      ACTIVATED_CONNECTION)
    # The template copies the settings' variants as they came: typed as the network manager
    # types them again.
    bus = DBusTestCase.get_dbus(True)
    dbus.Interface(bus.get_object(NM, active), MOCK_IFACE).UpdateProperties(
        NM + ".Connection.Active",
        {"Id": entry["name"], "Uuid": entry["uuid"], "Type": connection_type})


def main():
    entries = json.loads(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="nm-stand-in.")
    bus = None
    try:
        config = os.path.join(folder, "bus.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write(BUS_CONFIG.format(folder=folder))
        bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                                "--config-file=" + config],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               preexec_fn=end_with_parent, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            sys.exit("the bus did not start")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
        _, manager = DBusTestCase.spawn_server_template(
            "networkmanager", {}, stdout=subprocess.DEVNULL, system_bus=True)
        mock = dbus.Interface(manager, MOCK_IFACE)
        settings = dbus.Interface(
            DBusTestCase.get_dbus(True).get_object(NM, SETTINGS), NM + ".Settings")
        for entry in entries:
            add_connection(mock, settings, entry)
        print("BUS " + address, flush=True)
        sys.stdin.read()
    finally:
        if bus is not None:
            bus.terminate()
            bus.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
