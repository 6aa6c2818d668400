#!/usr/bin/env python3
"""The storage service for tests, benchmarks and `make run` (Python 3 standard library only).

Usage: storage_server.py --root DIR [--port N] [--tls-port N --cert PEM --key PEM]
                         [--page-size N] [--no-compression] [--workers N]

Serves the storage protocol over HTTP/1.1 (keep-alive) on 127.0.0.1, and over HTTPS when a
certificate is given. Port 0 picks a free port. Once listening it prints one line
"PORT <http port> TLSPORT <https port or 0>" on standard output. Stops on SIGTERM or when its
standard input closes (when it was a pipe).

Connections are answered by --workers processes (default 4) forked after the ports are bound:
this process accepts each connection and hands it to the worker with the fewest open ones, which
answers its pipelined requests in order. The processes share the version ids and the manifest
hash chains in memory, and everything else through the files under DIR; they store versions
side by side.

Requests:
  GET  /namedObjects/{c}?...           listing as XML (paged by Limit and --page-size)
  GET|HEAD /namedObjects/{c}/{p}[?versionId=N]   a version; ETag, If-Match, If-None-Match,
                                       Range with If-Range; Content-Encoding as stored
  PUT  /namedObjects/{c}/{p}           plain PUT (body = content), or announcing PUT (with
                                       X-Eventual-*/X-Estimated-* length headers) answered 307
                                       with Location /partialObjects/{c}/{id}
  PUT  /partialObjects/{c}/{id}        data PUT, resumed with Content-Range; "bytes */total"
                                       finishes an upload whose bytes are all held
  HEAD /partialObjects/{c}/{id}        200 with Content-Length = bytes held; 404 unknown
  DELETE /namedObjects/{c}/{p}         marks the object deleted; X-Versionid
  GET|HEAD /manifest/{c}               the manifest text (FILES and USER sections, CRC-32C
                                       record sums, "_hash"), with ETag and If-None-Match
Answers use "Transfer-Encoding: deflate, chunked" where TE asks for deflate. CONNECT is answered
404 (a proxy that refuses a tunnel).

Storage under DIR: objects/{c}/{hex of the path bytes, or "h" + SHA-1 of a name too long for
that, with the name in a file "name"}/{version}.json and .data, uploads/{id}
.json and .part, tmp/. A version exists once its record ({version}.json) is there and whole:
its data is written first (a small body straight under its own name, a larger one under a
temporary name and renamed), then its record, created under its own name and written in one
call; a record that is not whole JSON (being written, or cut short) is no version. So an object
is either absent or whole whatever happens to a request. Version ids go on after the highest
one under DIR when an instance starts. changes.log lists the objects changed (by any process
or instance on DIR), so that a built manifest is kept until they change; objects planted or
removed by hand are seen through the container folder's time (a version planted by hand in a
folder that is already there is not).

The manifest's hash ("_hash" and its ETag) is the chain a client keeps: each new version, in
the order of the version ids, makes it the SHA-1 of its 40 hex digits (none at first), the
name's bytes and the version's object id in hex (the empty content's for a deletion). A client
that extends its copy over what it stored, in the same order, holds the same text and is
answered 304. A container with no version has the tag of a client with no hash (40 zeros).
When the versions the chain counts are not those the objects hold (objects planted or removed
under DIR, another instance's versions, a restart), the chain starts again from the SHA-1 of
the manifest's FILES section.

Names: a path travels as one percent-encoded URI segment and may hold any byte except NUL.
X-Meta names and values percent-decode ("%XX") after header unquoting. A raw path segment "."
or ".." or a name holding NUL is refused with 400.

Test control (files in DIR; faults.json is looked for after each read from a connection, so
a fault written before a request was sent applies to it):
  requests.log   one JSON line per request received: method, path, the client's port (one per
                 connection), headers (written before the answer leaves, at the latest when
                 the connection waits for its client; the answers to pipelined requests leave
                 together)
  faults.json    a JSON list of faults; the first that matches a request is used and its
                 "count" (default 1) goes down. Keys: "method", "path" (substring of the raw
                 path), and one action:
                   "status": N [, "headers": {...}]  take the body, answer N and close
                   "drop_after": N                   take N body bytes (stored as a data PUT
                                                     stores them), then cut the connection
                   "redirect": N, "to": "scheme://host:port"  answer N with Location on that
                                                     host, same path and query
                   "close": true                     process, answer with Connection: close
                   "delay_ms": N                     wait before processing
                   "cut_answer": true                process, then cut instead of answering
                   "held": N                         an upload-status HEAD claims N bytes held
                   "cut_body_after": N               answer, but cut the connection after N
                                                     bytes of the body as sent
                 and, after any of them, "then_rename": [[from, to], ...] (paths under DIR)
                 renames files once the answer is sent, or cut before the connection closes
                 (to change a planted manifest between two requests, for instance).
  manifests/{c}  a planted manifest: served as it is in place of the one built from the
                 objects, with the ETag in manifests/{c}.etag (a quoted text) or else the
                 quoted SHA-1 of the file.
                   "stall_after": N                  send N bytes of the answer's body, then
                                                     send nothing more until the client closes
"""

import argparse
import base64
import calendar
import contextlib
import email.utils
import hashlib
import itertools
import json
import mmap
import multiprocessing
import os
import re
import secrets
import select
import selectors
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from tls_server import TLSServer

LOCK = threading.RLock()  # this process's caches
ARGS = None
SHARED = None  # SharedState of this instance's worker processes
REQUEST_LOG = [None]  # descriptor of requests.log, opened once for appending
OBJECTS = None  # the root's objects folder
PID = [os.getpid()]  # this process's id, for temporary names (a system call each time asked)


# ----------------------------------------------------------------------------------------------
# Helpers


def crc32c(data, crc=0):
    table = CRC_TABLE
    crc ^= 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def _crc_table():
    poly = 0x82F63B78
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def b2s(data):
    """Bytes to a str holding the same bytes (latin-1), the form names are kept in."""
    return data.decode("latin-1")


def s2b(text):
    return text.encode("latin-1")


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def http_date(seconds):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(seconds))


META_TIME = re.compile(r"\w{3}, (\d{2}) (\w{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2})(\.\d+)? GMT")
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def meta_seconds(text):
    """Whole seconds since 1970 of a metadata time ("Wed, 14 Dec 2026 10:00:00.5 GMT"), or None."""
    m = META_TIME.fullmatch(text or "")
    if not m or m.group(2) not in MONTHS:
        return None
    day, month, year = int(m.group(1)), MONTHS.index(m.group(2)) + 1, int(m.group(3))
    return calendar.timegm((year, month, day, int(m.group(4)), int(m.group(5)),
                            int(m.group(6)), 0, 0, 0))


def percent_decode(text):
    if "%" not in text:
        return text
    return b2s(urllib.parse.unquote_to_bytes(s2b(text)))


# X-Meta tokens: a quoted string (a backslash takes the next character as it is, and stays
# when nothing follows it) or bare text up to a stop character, stripped; a name stops at "="
# or ",", a value at ",".
META_QUOTED = r'"((?:[^"\\]|\\.|\\\Z)*)"?'
# What separates pairs, then a pair (its first group empty at the end of the text).
META_PAIR = re.compile(r"[ ,]*((?:%s|([^=,]*))(?:=(?:%s|([^,]*)))?)" % (META_QUOTED, META_QUOTED),
                       re.S)
META_ESCAPE = re.compile(r"\\(.)", re.S)


def parse_meta(text):
    """X-Meta: name=value pairs separated by ", ", quoted strings with backslash escapes."""
    result = {}
    i, n = 0, len(text)
    escaped = "\\" in text
    while True:
        m = META_PAIR.match(text, i)
        if m.start(1) >= n:
            break
        _, quoted_name, name, quoted_value, value = m.groups()
        if quoted_name is not None:
            name = META_ESCAPE.sub(r"\1", quoted_name) if escaped else quoted_name
        else:
            name = name.strip()
        if quoted_value is not None:
            value = META_ESCAPE.sub(r"\1", quoted_value) if escaped else quoted_value
        else:
            value = (value or "").strip()
        if "%" in name:
            name = percent_decode(name)
        result[name] = percent_decode(value) if "%" in value else value
        i = m.end()
    return result


# The parsed fault list and the identity of the file it was read from: most requests meet no
# fault file or an empty list, and a stat tells that without opening and parsing the file.
FAULTS = {"stamp": None, "list": []}


def take_fault(method, path):
    """The fault for a request, None when none matches, False when there is no fault file."""
    name = os.path.join(ARGS.root, "faults.json")
    try:
        os.stat(name)
    except OSError:
        return False  # most requests: no fault file, and no lock taken
    with SHARED.faults_lock, LOCK:
        try:
            st = os.stat(name)
        except OSError:
            return None
        stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        if FAULTS["stamp"] != stamp:
            try:
                with open(name) as f:
                    FAULTS["list"] = json.load(f)
            except (OSError, ValueError):
                FAULTS["list"] = []
            FAULTS["stamp"] = stamp
        faults = FAULTS["list"]
        for index, fault in enumerate(faults):
            if fault.get("method", method) != method:
                continue
            if fault.get("path", "") not in path:
                continue
            count = fault.get("count", 1) - 1
            if count <= 0:
                del faults[index]
            else:
                fault["count"] = count
            tmp = name + ".tmp"
            with open(tmp, "w") as f:
                json.dump(faults, f)
            os.replace(tmp, name)
            st = os.stat(name)
            FAULTS["stamp"] = (st.st_ino, st.st_mtime_ns, st.st_size)
            return fault
    return None


TEMPORARY_NAMES = itertools.count()


def temporary_path():
    """A fresh name under tmp/: this process's id and a counter (two instances may share the
    root)."""
    return os.path.join(ARGS.root, "tmp", "%d.%d" % (PID[0], next(TEMPORARY_NAMES)))


def write_file(path, data):
    # Without the buffered file object's own calls (a terminal check, a seek) per file.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def write_record(path, data):
    """A file that readers take only when whole (load_versions): made under its own name, in
    one write, without the temporary file and rename that write_atomic costs."""
    try:
        write_file(path, data)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(path)
        raise


def write_atomic(path, data):
    # The temporary file lies beside its target: a rename across folders takes the file
    # system's one lock of such renames, and every store's record went through it. Its name
    # ends in no suffix the store reads (".json", ".data") and starts with no digit.
    tmp = "%s/.%d.%d" % (os.path.dirname(path), PID[0], next(TEMPORARY_NAMES))
    write_file(tmp, data)
    os.replace(tmp, path)


# ----------------------------------------------------------------------------------------------
# The store


def folder_name(name):
    """An object's folder: the hex of its name's bytes, or, when that would pass the file
    system's 255 bytes, "h" and the SHA-1 of the name (the name is then kept in "name")."""
    text = s2b(name).hex()
    if len(text) > 200:
        return "h" + hashlib.sha1(s2b(name)).hexdigest()
    return text or "_"


def name_of_folder(container, folder):
    if folder == "_":
        return ""
    if folder.startswith("h"):
        with open(os.path.join(ARGS.root, "objects", str(container), folder, "name"), "rb") as f:
            return b2s(f.read())
    return b2s(bytes.fromhex(folder))


def object_dir(container, name):
    return "%s/%s/%s" % (OBJECTS, container, folder_name(name))


def load_versions(container, name):
    d = object_dir(container, name)
    versions = []
    try:
        entries = os.listdir(d)
    except OSError:
        return versions
    for entry in entries:
        if entry.endswith(".json"):
            with open("%s/%s" % (d, entry)) as f:
                try:
                    versions.append(json.load(f))
                except ValueError:
                    continue  # a record not yet whole, or cut short: no version
    versions.sort(key=lambda v: v["versionId"])
    return versions


def all_names(container):
    d = os.path.join(ARGS.root, "objects", str(container))
    try:
        entries = os.listdir(d)
    except OSError:
        return []
    names = []
    for entry in entries:
        try:
            names.append(name_of_folder(container, entry))
        except OSError:
            continue  # a long name's folder whose first version is still being written
    return sorted(names, key=s2b)


def current_version(container, name):
    versions = load_versions(container, name)
    if not versions or versions[-1].get("deleted"):
        return None
    return versions[-1]


def find_version(container, name, vid):
    for v in load_versions(container, name):
        if v["versionId"] == vid:
            return v
    return None


def data_path(container, name, vid):
    return "%s/%d.data" % (object_dir(container, name), vid)


class HashingSink:
    """Writes to a file and keeps the SHA-1 and length of what went through."""

    def __init__(self, f):
        self.file, self.digest, self.size = f, hashlib.sha1(), 0

    def write(self, data):
        self.digest.update(data)
        self.size += len(data)
        return self.file.write(data)

    def flush(self):
        self.file.flush()


# Bodies up to this size are held in memory and written once.
SMALL_BODY = 1 << 20


class MemorySink(bytearray):
    def write(self, data):
        self.extend(data)

    def flush(self):
        pass


def store_version(container, name, data_file, record, hashed=None, data=None):
    """Moves a whole data file into place, or writes `data`, and records the version (data
    first, then record: a version is listed only once its record is there). `hashed` is the
    HashingSink the file was written through, when there was one."""
    folder = folder_name(name)
    d = "%s/%s/%s" % (OBJECTS, container, folder)
    try:
        os.mkdir(d)
    except FileExistsError:
        pass
    except FileNotFoundError:
        os.makedirs(d, exist_ok=True)
    if folder.startswith("h") and not os.path.exists(d + "/name"):
        write_atomic(d + "/name", s2b(name))
    now = time.time()
    record = dict(record)
    record["stime"] = int(now)
    # A version's times are the file's own, as the client gave them; the manifest lists them and
    # the client compares them with what it recorded.
    meta = record.get("meta") or {}
    for field, key in (("mtime", "filesystem.modification_time"),
                       ("ctime", "filesystem.creation_time")):
        seconds = meta_seconds(meta.get(key))
        if seconds is not None:
            record.setdefault(field, seconds)
    record.setdefault("mtime", int(now))
    record.setdefault("ctime", int(now))
    # The content is hashed only when the client did not name it.
    if data is not None:
        record["size"] = len(data)
        if "objectId" not in record:
            record["objectId"] = hashlib.sha1(data).hexdigest()
    elif data_file is not None:
        if hashed is not None:
            record["size"] = hashed.size
            record.setdefault("objectId", hashed.digest.hexdigest())
        elif "objectId" in record:
            record["size"] = os.path.getsize(data_file)
        else:
            with open(data_file, "rb") as f:
                digest = hashlib.sha1()
                size = 0
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
                    size += len(block)
            record["size"] = size
            record["objectId"] = digest.hexdigest()
    vid = SHARED.begin_store(container, name, record.get("objectId") or EMPTY_OBJECT_ID,
                             int(now))
    try:
        record["versionId"] = vid
        if data is not None:
            write_file("%s/%d.data" % (d, vid), data)
        elif data_file is not None:
            os.replace(data_file, "%s/%d.data" % (d, vid))
        write_record("%s/%d.json" % (d, vid), json.dumps(record).encode())
        # After the record: a manifest built before it is not kept.
        note_change(container, folder)
    finally:
        SHARED.end_store()
    return record


EMPTY_OBJECT_ID = "da39a3ee5e6b4b0d3255bfef95601890afd80709"
NO_HASH = "0" * 40


class SharedState:
    """What the worker processes of one instance share, made before they fork: the last
    version id and each container's hash chain (see the head of this file) in shared memory,
    under a process-shared lock that also excludes the threads of one process. Not in a file: a
    restarted instance, or one whose root another instance shares, counts other versions than
    the objects hold and starts its chain again. With each chain goes the fingerprint of the
    objects (objects_fingerprint) when a manifest built from them last confirmed it: while the
    objects stay so, any process answers a current client's tag without building the text.

    A version's id and its link in the chain are taken together, under the lock (the chain runs
    in the order of the ids); its files are written after, outside it, so that stores go on
    side by side. A manifest is built while no store is under way, and holds new ones back
    until it is done: it never counts a version the chain lacks, nor misses one the chain has.
    A store that fails after its id was taken leaves the chain counting a version the objects
    lack, and the next manifest starts the chain again."""

    HEAD = struct.Struct("<qqq")  # last version id, stores under way, manifest builds
    # used, container, versions counted, hash text, confirming fingerprint (-1 when none)
    SLOT = struct.Struct("<B31sq40sqq")
    SLOTS = 1024

    def __init__(self, last_version=0):
        context = multiprocessing.get_context("fork")
        self.memory = mmap.mmap(-1, self.HEAD.size + self.SLOT.size * self.SLOTS)
        self.HEAD.pack_into(self.memory, 0, last_version, 0, 0)
        self.lock = context.Lock()  # the head and the slots; held for moments only
        self.changed = context.Condition(self.lock)  # the last store or build ended
        self.faults_lock = context.Lock()
        # An upload is finished by one request at a time; uploads share a few locks.
        self.upload_locks = [context.Lock() for _ in range(16)]

    def _head(self):
        return list(self.HEAD.unpack_from(self.memory, 0))

    def last_version(self):
        return self._head()[0]

    def upload_lock(self, upload_id):
        return self.upload_locks[hash(upload_id) % len(self.upload_locks)]

    def begin_store(self, container, name, object_id, now):
        """A new version id (unique and increasing; their low 32 bits serve as backup times),
        already linked into the container's chain; the version's files are written before
        end_store. (The condition's own lock is taken as it is: the condition's methods cost
        more than the store's other work under it.)"""
        with self.lock:
            while self._head()[2]:
                self.changed.wait()
            last, stores, builds = self._head()
            vid = max(now, last + 1)
            self.HEAD.pack_into(self.memory, 0, vid, stores + 1, builds)
            digest, count, _ = self._chain(container)
            digest = hashlib.sha1(digest.encode() + s2b(name) + object_id.encode()).hexdigest()
            # The objects change with this version: what confirmed the chain no longer does.
            self._set_chain(container, digest, count + 1)
        return vid

    def end_store(self):
        with self.lock:
            last, stores, builds = self.HEAD.unpack_from(self.memory, 0)
            self.HEAD.pack_into(self.memory, 0, last, stores - 1, builds)
            if stores == 1 and builds:
                self.changed.notify_all()

    @contextlib.contextmanager
    def building(self):
        """Held while a manifest is built from the objects: no version is being stored."""
        with self.changed:
            last, stores, builds = self._head()
            self.HEAD.pack_into(self.memory, 0, last, stores, builds + 1)
            while self._head()[1]:
                self.changed.wait()
        try:
            yield
        finally:
            with self.changed:
                last, stores, builds = self._head()
                self.HEAD.pack_into(self.memory, 0, last, stores, builds - 1)
                if builds == 1:
                    self.changed.notify_all()

    def _slot(self, container, claim):
        key = str(container).encode()
        if len(key) > 31:
            raise ValueError("container")
        for index in range(self.SLOTS):
            offset = self.HEAD.size + index * self.SLOT.size
            used, name = self.memory[offset], self.memory[offset + 1:offset + 32].rstrip(b"\0")
            if used and name == key:
                return offset
            if not used:
                if not claim:
                    return None
                self.SLOT.pack_into(self.memory, offset, 1, key, 0, b"", -1, -1)
                return offset
        raise RuntimeError("too many containers")

    def _chain(self, container):
        offset = self._slot(container, False)
        if offset is None:
            return "", 0, None
        _, _, count, digest, seen, own = self.SLOT.unpack_from(self.memory, offset)
        return digest.rstrip(b"\0").decode(), count, None if seen < 0 else (seen, own)

    def _set_chain(self, container, digest, count, confirmed=None):
        offset = self._slot(container, True)
        seen, own = confirmed if confirmed is not None else (-1, -1)
        self.SLOT.pack_into(self.memory, offset, 1, str(container).encode(), count,
                            digest.encode(), seen, own)

    def chain(self, container):
        """(hash text, versions counted, confirming fingerprint or None)."""
        with self.lock:
            return self._chain(container)

    def settle_chain(self, container, files, versions, confirmed):
        """The chain's hash once a manifest built (within `building`) from objects with the
        fingerprint `confirmed` listed `versions` versions in its FILES section `files`: the
        chain, or when it did not count what the objects hold, a new one from the section."""
        with self.lock:
            digest, count, _ = self._chain(container)
            if count != versions:
                digest = hashlib.sha1(files).hexdigest() if versions else ""
            self._set_chain(container, digest, versions, confirmed)
        return digest


def highest_version():
    """The highest version id under the root. Ids run ahead of the clock when many versions are
    stored in a second: a restarted instance goes on after them, or its versions would sort
    before those they replace and could take their ids."""
    top = 0
    objects = os.path.join(ARGS.root, "objects")
    for container in os.listdir(objects):
        try:
            folders = os.listdir(os.path.join(objects, container))
        except OSError:
            continue
        for folder in folders:
            try:
                entries = os.listdir(os.path.join(objects, container, folder))
            except OSError:
                continue
            for entry in entries:
                stem = entry.partition(".")[0]
                if stem.isdigit():
                    top = max(top, int(stem))
    return top


def manifest_entity(container):
    """(manifest text, its hash): the chain, started again when it did not count what the
    objects hold."""
    with SHARED.building():
        key, (files, versions) = manifest_text(container)
        digest = SHARED.settle_chain(container, files, versions, key)
    digest = digest or NO_HASH
    return files + b"USER\n_hash|" + digest.encode() + b"\n\n", digest


def confirmed_tag(container):
    """The manifest's hash when a manifest built from the objects as they are now confirmed
    the chain, else None: a client whose copy is current is answered without the text, which
    a process that has not built it would take seconds to build. A store under way has
    already taken the confirmation from the chain."""
    key = objects_fingerprint(container)
    digest, _, confirmed = SHARED.chain(container)
    return (digest or NO_HASH) if confirmed == key else None


def upload_paths(upload_id):
    base = os.path.join(ARGS.root, "uploads", upload_id)
    return base + ".json", base + ".part"


def load_upload(upload_id):
    if not upload_id.isalnum():
        return None
    try:
        with open(upload_paths(upload_id)[0]) as f:
            return json.load(f)
    except OSError:
        return None


def save_upload(upload_id, record):
    write_atomic(upload_paths(upload_id)[0], json.dumps(record).encode())


def parse_range_text(text):
    """ "bytes a-b/size,\\r\\n c-d/*" or "bytes */size" -> (ranges, size)."""
    text = text.strip()
    if not text.startswith("bytes "):
        raise ValueError("range text")
    ranges, size = [], None
    for part in text[6:].split(","):
        spec, total = part.strip().split("/")
        if total != "*":
            size = int(total)
        if spec != "*":
            first, last = spec.split("-")
            ranges.append((int(first), int(last)))
    if size is None:
        raise ValueError("range text without size")
    return ranges, size


def parse_legacy_header(f):
    count = int(f.readline())
    ranges = []
    for _ in range(count - 1):
        first, kind, length = f.readline().decode().strip().split(":")
        if kind != "0":
            raise ValueError("legacy header")
        ranges.append((int(first), int(first) + int(length) - 1))
    size, kind, _ = f.readline().decode().strip().split(":")
    if kind != "2":
        raise ValueError("legacy header")
    return ranges, int(size)


def apply_patch(container, upload, part_file):
    """New content from the previous version with the ranges of the part file written in."""
    base = None
    previous = upload.get("previousObjectId")
    for v in reversed(load_versions(container, upload["name"])):
        if v.get("deleted"):
            continue
        if not previous or v.get("objectId") == previous:
            base = v
            break
    out = temporary_path()
    with open(part_file, "rb") as patch, open(out, "wb") as target:
        if upload.get("legacy"):
            ranges, size = parse_legacy_header(patch)
        else:
            ranges, size = parse_range_text(upload["rangeText"])
        if base is not None and os.path.exists(data_path(container, upload["name"],
                                                         base["versionId"])):
            with open(data_path(container, upload["name"], base["versionId"]), "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    target.write(block)
        target.truncate(size)
        patch_bytes = 0
        for first, last in ranges:
            target.seek(first)
            length = last - first + 1
            data = patch.read(length)
            if len(data) != length:
                raise ValueError("patch shorter than its ranges")
            target.write(data)
            patch_bytes += length
    return out, patch_bytes


# Built manifests by container, with what they were built from: a backup that changed nothing
# asks for the manifest again, and building it reads every object's versions.
MANIFEST_CACHE = {}

# changes.log under the root: a line "<container> <object folder>" for each version stored, or
# "*" when files were renamed under the root, appended by every process and every instance that
# shares the root. Its length tells a process whether anything changed; the lines since it last
# looked tell which objects' records it must build again.
CHANGES = {"fd": None, "seen": 0}


def changes_fd():
    if CHANGES["fd"] is None:
        CHANGES["fd"] = os.open(os.path.join(ARGS.root, "changes.log"),
                                os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    return CHANGES["fd"]


def note_change(container, folder):
    # One write on an appending descriptor: lines of several processes never mix.
    os.write(changes_fd(), b"%s %s\n" % (str(container).encode(), folder.encode())
             if folder else b"*\n")


def changes_seen():
    """Drops the records of objects changed since the last look; the log's length."""
    with LOCK:
        path = os.path.join(ARGS.root, "changes.log")
        try:
            with open(path, "rb") as f:
                f.seek(CHANGES["seen"])
                lines = f.read().splitlines(keepends=True)
        except OSError:
            lines = []
        for line in lines:
            if not line.endswith(b"\n"):
                break  # being written
            CHANGES["seen"] += len(line)
            if line == b"*\n":
                RECORDS.clear()
            else:
                container, _, folder = line.decode().rstrip("\n").partition(" ")
                RECORDS.pop((container, folder), None)
        return CHANGES["seen"]


def objects_fingerprint(container):
    """What tells that objects changed: the change log, and the container folder's time for
    objects planted or removed under the root by hand (a version planted by hand in a folder
    that already was there goes unseen)."""
    try:
        own = os.stat(os.path.join(ARGS.root, "objects", str(container))).st_mtime_ns
    except OSError:
        own = 0
    return changes_seen(), own


def manifest_text(container):
    """(the objects' fingerprint, (FILES section, versions listed))."""
    key = objects_fingerprint(container)
    with LOCK:
        cached = MANIFEST_CACHE.get(container)
        if cached is not None and cached[0] == key:
            return key, cached[1]
    built = build_manifest_text(container)
    with LOCK:
        MANIFEST_CACHE[container] = (key, built)
    return key, built


# Each object's manifest record by (container, folder name): a backup that changed a few files
# rebuilds only their records. The change log drops the records of what changed.
RECORDS = {}


def manifest_record(container, name):
    """(record text, versions in it)."""
    versions = load_versions(container, name)
    if not versions:
        return b"", 0
    name_line = s2b(name).replace(b"\n", "\u21b5\u23ce\u240d".encode())
    lines = []
    for v in versions:
        size = -1 if v.get("deleted") else v.get("size", 0)
        lines.append(b"%d:%d:%d:%d:%d:%s:%d:0" % (
            v["versionId"] & 0xFFFFFFFF, v.get("mtime", 0) & 0xFFFFFFFF,
            v.get("ctime", 0) & 0xFFFFFFFF, size, v.get("compressedSize", size),
            (v.get("objectId") or EMPTY_OBJECT_ID).encode(),
            v.get("patchSize", size)))  # a whole version's patch is all of it
    # The record sum runs over the name and each version line after its first colon as one CRC.
    crc_input = name_line + b"".join(line.split(b":", 1)[1] for line in lines)
    return (name_line + b"\n" + b"".join(l + b"\n" for l in lines) +
            b"%08x\n\n" % crc32c(crc_input)), len(versions)


def build_manifest_text(container):
    """(FILES section, versions listed)."""
    try:
        folders = os.listdir(os.path.join(ARGS.root, "objects", str(container)))
    except OSError:
        folders = []
    named = []
    for folder in folders:
        try:
            named.append((s2b(name_of_folder(container, folder)), folder))
        except OSError:
            continue
    named.sort()
    files = []
    versions = 0
    for raw, folder in named:
        key = (str(container), folder)
        with LOCK:
            record = RECORDS.get(key)
        if record is None:
            record = manifest_record(container, b2s(raw))
            with LOCK:
                RECORDS[key] = record
        files.append(record[0])
        versions += record[1]
    return b"FILES\n" + b"".join(files) + b"\n", versions


def planted_manifest(container):
    """(text, quoted ETag) of a planted manifest, or None."""
    path = os.path.join(ARGS.root, "manifests", str(container))
    try:
        with open(path, "rb") as f:
            body = f.read()
    except OSError:
        return None
    try:
        with open(path + ".etag", "rb") as f:
            etag = f.read().decode().strip()
    except OSError:
        etag = '"%s"' % hashlib.sha1(body).hexdigest()
    return body, etag


# ----------------------------------------------------------------------------------------------
# Requests


class CutConnection(Exception):
    pass


class Headers:
    """A request's header fields: looked up by name whatever its case (the first of a name
    counts), listed as received. The email package's parser, which the standard handler uses,
    cost a fifth of a small upload's time here."""

    def __init__(self, fields):
        self.fields = fields
        # The first of a name counts: the later ones go in first and are replaced.
        self.by_name = {name.lower(): value for name, value in reversed(fields)}

    def get(self, name, default=None):
        return self.by_name.get(name.lower(), default)

    def __getitem__(self, name):
        return self.by_name.get(name.lower())

    def __contains__(self, name):
        return name.lower() in self.by_name

    def items(self):
        return list(self.fields)


MAX_HEADER_LINE = 65536
MAX_HEADERS = 100


# An answer's Date line, made again when the second changes.
DATE_LINE = (None, b"")


def date_line():
    global DATE_LINE
    now = int(time.time())
    if DATE_LINE[0] != now:
        DATE_LINE = (now, b"Date: %s\r\n" % email.utils.formatdate(now, usegmt=True).encode())
    return DATE_LINE[1]


def write_request_log(data):
    with LOCK:
        if REQUEST_LOG[0] is None:
            REQUEST_LOG[0] = os.open(os.path.join(ARGS.root, "requests.log"),
                                     os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    # One write on an appending descriptor: lines of several processes never mix.
    os.write(REQUEST_LOG[0], data)


class Answers:
    """A connection's output: answers, and the requests.log lines of their requests, held
    until the connection would wait for its client (or much is held), then the lines written
    and the answers sent in one go. Pipelined requests are answered by a send per batch rather
    than per request; a request is still logged before its answer leaves."""

    HELD = 1 << 18

    def __init__(self, sock):
        self.sock, self.parts, self.size, self.lines, self.closed = sock, [], 0, [], False

    def write(self, data):
        self.parts.append(data)
        self.size += len(data)
        if self.size >= self.HELD:
            self.flush()
        return len(data)

    def log(self, line):
        self.lines.append(line)

    def waiting(self):
        return bool(self.parts or self.lines)

    def flush(self):
        if self.lines:
            lines, self.lines = self.lines, []
            write_request_log(b"".join(lines))
        if self.parts:
            parts, self.parts, self.size = self.parts, [], 0
            if len(parts) == 1:
                self.sock.sendall(parts[0])
            else:
                self.sock.sendall(b"".join(parts))

    def close(self):
        self.closed = True


class Reader:
    """A connection's input, buffered where the handler can take a whole request head at
    once. Before it waits for the client it sends what `output` holds; `received` counts the
    reads from the connection."""

    def __init__(self, sock, output):
        self.sock, self.buffer, self.pos = sock, b"", 0
        self.output = output
        self.received = 0
        self.tls_pending = getattr(sock, "pending", None)
        self.poll = select.poll()
        self.poll.register(sock.fileno(), select.POLLIN)

    def close(self):
        pass

    def recv(self, n):
        if self.output.waiting() and not (self.tls_pending and self.tls_pending()) and \
                not self.poll.poll(0):
            self.output.flush()
        self.received += 1
        return self.sock.recv(n)

    def fill(self):
        data = self.recv(65536)
        if not data:
            return False
        self.buffer = self.buffer[self.pos:] + data if self.pos < len(self.buffer) else data
        self.pos = 0
        return True

    def take(self, n):
        out = self.buffer[self.pos:self.pos + n]
        self.pos += len(out)
        return out

    def readline(self, limit=-1):
        while True:
            end = self.buffer.find(b"\n", self.pos)
            have = len(self.buffer) - self.pos
            if end >= 0 and (limit < 0 or end + 1 - self.pos <= limit):
                return self.take(end + 1 - self.pos)
            if 0 <= limit <= have:
                return self.take(limit)
            if not self.fill():
                return self.take(have)

    def take_head(self):
        """A request's header lines when all of them are buffered and each ends in CRLF (the
        common case, split at once), or None."""
        if self.buffer.startswith(b"\r\n", self.pos):
            self.pos += 2
            return []
        end = self.buffer.find(b"\r\n\r\n", self.pos)
        if end < 0:
            return None
        block = self.buffer[self.pos:end]
        if block.count(b"\n") != block.count(b"\r\n"):
            return None  # a bare LF ends a line, or the head, before that
        self.pos = end + 4
        return block.split(b"\r\n")

    def read1(self, n):
        if self.pos < len(self.buffer):
            return self.take(n)
        return self.recv(n)

    def read(self, n):
        chunks = [self.take(n)]
        n -= len(chunks[0])
        while n > 0:
            data = self.recv(min(n, 1 << 18))
            if not data:
                break
            chunks.append(data)
            n -= len(data)
        return b"".join(chunks)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "storage-test/1"
    # An answer's head and body go out as separate writes: with Nagle's algorithm the body
    # waited for the client's delayed acknowledgement, some 40 ms per request.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.rfile.close()
        self.wfile = Answers(self.connection)
        self.rfile = Reader(self.connection, self.wfile)
        self.no_faults_at = None  # the connection's reads when no fault file was there

    def handle_one_request(self):
        """The standard handler's, without its flush after each request: answers leave when
        the connection would wait (Answers)."""
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if len(self.raw_requestline) > 65536:
                self.requestline = ""
                self.request_version = ""
                self.command = ""
                self.send_error(414)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            method = getattr(self, "do_" + self.command, None)
            if method is None:
                self.send_error(501, "Unsupported method (%r)" % self.command)
                return
            method()
        except TimeoutError as e:
            self.log_error("Request timed out: %r", e)
            self.close_connection = True

    def handle_expect_100(self):
        super().handle_expect_100()
        self.wfile.flush()
        return True

    def send_response(self, code, message=None):
        self.log_request(code)
        self.send_response_only(code, message)
        self._headers_buffer.append(SERVER_LINE)
        self._headers_buffer.append(date_line())

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def log_request(self, code="-", size="-"):
        pass  # requests.log has every request; a line per answer here only cost time

    def parse_request(self):
        """The request line and header fields of HTTP/1.0 and 1.1 (False when refused)."""
        self.command = None
        self.request_version = self.default_request_version
        self.close_connection = True
        self.requestline = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = self.requestline.split()
        if len(words) != 3 or words[2] not in ("HTTP/1.0", "HTTP/1.1"):
            self.send_error(400, "Bad request line (%r)" % self.requestline)
            return False
        self.command, self.path, self.request_version = words
        self.close_connection = self.request_version != "HTTP/1.1"
        if self.path.startswith("//"):
            self.path = "/" + self.path.lstrip("/")
        fields = []
        lines = self.rfile.take_head()
        if lines is not None and len(lines) <= MAX_HEADERS and \
                max(map(len, lines), default=0) <= MAX_HEADER_LINE:
            # The whole head at hand, within the limits: no line ends it early.
            fields = [(name, value.lstrip(" \t").rstrip("\r\n")) for name, _, value in
                      (str(line, "iso-8859-1").partition(":") for line in lines)]
            lines = ()
        elif lines is None:
            lines = iter(lambda: self.rfile.readline(MAX_HEADER_LINE + 1), None)
        for line in lines:
            if len(line) > MAX_HEADER_LINE:
                self.send_error(431, "Line too long")
                return False
            if line in (b"\r\n", b"\n", b""):
                break
            if len(fields) == MAX_HEADERS:
                self.send_error(431, "Too many headers")
                return False
            name, _, value = str(line, "iso-8859-1").partition(":")
            fields.append((name, value.lstrip(" \t").rstrip("\r\n")))
        self.headers = Headers(fields)
        connection = self.headers.get("Connection", "").lower()
        if connection == "close":
            self.close_connection = True
        elif connection == "keep-alive":
            self.close_connection = False
        if self.headers.get("Expect", "").lower() == "100-continue" and \
                self.request_version == "HTTP/1.1":
            return self.handle_expect_100()
        return True

    # -- plumbing

    def record(self):
        line = json.dumps({"method": self.command, "path": self.path,
                           "port": self.client_address[1],
                           "headers": {k: v for k, v in self.headers.items()}})
        self.wfile.log((line + "\n").encode())

    def answer(self, status, headers=None, body=b"", head_only=False, close=False,
               length=None):
        if self.cut_answer:
            # The request was carried out; its answer is lost on the way.
            raise CutConnection()
        self.send_response(status)
        compress = False
        te = self.headers.get("TE", "")
        if body and not head_only and not ARGS.no_compression and self.stall_after is None and \
                "deflate" in [t.split(";")[0].strip() for t in te.split(",")]:
            compress = True
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if close or self.close_after:
            self.send_header("Connection", "close")
            self.close_connection = True
        if compress:
            self.send_header("Transfer-Encoding", "deflate, chunked")
        else:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        # The head goes out with the body in one write (one TLS record and one system call for
        # a small answer) rather than flushed on its own.
        self._headers_buffer.append(b"\r\n")
        head = b"".join(self._headers_buffer)
        self._headers_buffer = []
        if head_only:
            self.wfile.write(head)
            return
        if compress:
            data = zlib.compress(body)
            wire = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 65536]), data[i:i + 65536])
                            for i in range(0, len(data), 65536)) + b"0\r\n\r\n"
        elif self.stall_after is not None:
            self.wfile.write(head + body[:self.stall_after])
            self.wfile.flush()
            while self.rfile.read(65536):
                pass
            raise CutConnection()
        else:
            wire = body
        if self.cut_body_after is not None and self.cut_body_after < len(wire):
            self.wfile.write(head + wire[:self.cut_body_after])
            self.wfile.flush()
            raise CutConnection()
        if len(wire) <= 65536:
            self.wfile.write(head + wire)
            return
        self.wfile.write(head)
        view = memoryview(wire)
        for i in range(0, len(wire), 1 << 20):
            self.wfile.write(view[i:i + (1 << 20)])

    def fail(self, status, text=""):
        self.answer(status, {"Content-Type": "text/plain"}, text.encode(), close=True)

    def read_body(self, sink, limit=None):
        """Copies the request body to sink; honours a drop fault. Returns bytes read."""
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            total = 0
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return total
                total += self.copy(sink, size, total)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        return self.copy(sink, length, 0)

    def copy(self, sink, length, already):
        done = 0
        drop = self.drop_after
        while done < length:
            want = min(65536, length - done)
            if drop is not None:
                want = min(want, max(drop - already - done, 0))
                if want == 0:
                    sink.flush()
                    raise CutConnection()
            data = self.rfile.read1(want) if hasattr(self.rfile, "read1") else \
                self.rfile.read(want)
            if not data:
                sink.flush()
                raise CutConnection()
            sink.write(data)
            done += len(data)
        return done

    def parse(self):
        raw, _, query = self.path.partition("?")
        segments = raw.split("/")[1:]
        if any(s in (".", "..") for s in segments):
            raise ValueError("dot segment")
        names = [percent_decode(s) for s in segments]
        if any("\0" in n for n in names):
            raise ValueError("NUL in a name")
        if not query:
            return names, {}
        return names, urllib.parse.parse_qs(query, keep_blank_values=True,
                                            encoding="latin-1")

    def reset_request(self):
        self.close_after = False
        self.cut_answer = False
        self.drop_after = None
        self.claimed_held = None
        self.cut_body_after = None
        self.stall_after = None

    def dispatch(self):
        self.reset_request()
        self.record()
        # A fault file written before the client sent this request was there when the
        # connection read it: one look per read does.
        fault = None
        if self.no_faults_at != self.rfile.received:
            fault = take_fault(self.command, self.path)
            if fault is False:
                self.no_faults_at, fault = self.rfile.received, None
        self.pending_rename = fault.get("then_rename") if fault else None
        try:
            self.dispatch_with(fault)
        finally:
            self.apply_rename()

    def apply_rename(self):
        pairs, self.pending_rename = self.pending_rename, None
        if pairs:
            self.wfile.flush()
        for source, target in pairs or []:
            os.replace(os.path.join(ARGS.root, source), os.path.join(ARGS.root, target))
        if pairs:
            note_change(None, None)

    def dispatch_with(self, fault):
        if fault:
            if "delay_ms" in fault:
                self.wfile.flush()
                time.sleep(fault["delay_ms"] / 1000.0)
            if "status" in fault:
                self.discard_body()
                self.answer(fault["status"], fault.get("headers", {}), b"", close=True)
                return
            if "redirect" in fault:
                self.answer(fault["redirect"], {"Location": fault["to"] + self.path})
                self.discard_body()
                return
            if fault.get("close"):
                self.close_after = True
            self.cut_answer = fault.get("cut_answer", False)
            if "drop_after" in fault:
                self.drop_after = fault["drop_after"]
            self.claimed_held = fault.get("held")
            self.cut_body_after = fault.get("cut_body_after")
            self.stall_after = fault.get("stall_after")
        try:
            names, query = self.parse()
        except ValueError as e:
            self.fail(400, str(e))
            return
        try:
            self.route(names, query)
        except CutConnection:
            try:
                self.wfile.flush()  # the answers before this one
            except OSError:
                pass
            # Before the client can notice the cut and ask again.
            self.apply_rename()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def discard_body(self):
        class Null:
            def write(self, data):
                pass

            def flush(self):
                pass
        try:
            self.read_body(Null())
        except (CutConnection, ValueError):
            self.close_connection = True

    # CONNECT names no resource: answered 404, as a proxy that refuses a tunnel would.
    do_GET = do_HEAD = do_PUT = do_DELETE = do_CONNECT = dispatch

    def route(self, names, query):
        kind = names[0] if names else ""
        try:
            container = int(names[1]) if len(names) > 1 else None
            if container is not None and not 0 <= container < 1 << 64:
                raise ValueError("container")
        except ValueError:
            self.fail(400, "container")
            return
        if kind == "namedObjects" and len(names) == 2 and self.command == "GET":
            return self.list_objects(container, query)
        if kind == "namedObjects" and len(names) == 3:
            name = names[2]
            if self.command in ("GET", "HEAD"):
                return self.get_object(container, name, query)
            if self.command == "PUT":
                return self.put_object(container, name)
            if self.command == "DELETE":
                return self.delete_object(container, name)
        if kind == "partialObjects" and len(names) == 3:
            if self.command == "HEAD":
                return self.upload_status(names[2])
            if self.command == "PUT":
                return self.put_data(container, names[2])
        if kind == "manifest" and len(names) == 2 and self.command in ("GET", "HEAD"):
            planted = planted_manifest(container)
            if planted is not None:
                return self.send_entity(planted[0], planted[1], {})
            tag = confirmed_tag(container)
            if tag is not None and self.not_modified('"%s"' % tag):
                return None
            body, digest = manifest_entity(container)
            return self.send_entity(body, '"%s"' % digest, {})
        self.discard_body()
        self.fail(404 if self.command != "PUT" else 405, "no such resource")

    # -- reading

    def not_modified(self, etag):
        """Answers 304 when If-None-Match names `etag` (or is "*")."""
        if_none = self.headers.get("If-None-Match")
        if if_none and (if_none.strip() == "*" or etag in [t.strip() for t in
                                                          if_none.split(",")]):
            self.answer(304, {"ETag": etag}, b"", head_only=True)
            return True
        return False

    def send_entity(self, body, etag, headers):
        head_only = self.command == "HEAD"
        headers = dict(headers)
        headers["ETag"] = etag
        headers["Accept-Ranges"] = "bytes"
        if self.not_modified(etag):
            return
        if_match = self.headers.get("If-Match")
        if if_match and if_match.strip() != "*" and etag not in [t.strip() for t in
                                                                if_match.split(",")]:
            self.answer(412, {}, b"")
            return
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if rng and rng.startswith("bytes=") and (not if_range or if_range.strip() == etag):
            first, _, last = rng[6:].split(",")[0].strip().partition("-")
            total = len(body)
            first = int(first) if first else max(total - int(last), 0)
            last = int(last) if last and rng[6] != "-" else total - 1
            last = min(last, total - 1)
            if first >= total and total > 0 or first > last + 1:
                self.answer(416, {"Content-Range": "bytes */%d" % total}, b"")
                return
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, total)
            self.answer(206, headers, body[first:last + 1], head_only=head_only,
                        length=last + 1 - first)
            return
        self.answer(200, headers, body, head_only=head_only, length=len(body))

    def get_object(self, container, name, query):
        if "versionId" in query:
            version = find_version(container, name, int(query["versionId"][0]))
        else:
            version = current_version(container, name)
        if version is None or version.get("deleted"):
            self.fail(404, "no such version")
            return
        with open(data_path(container, name, version["versionId"]), "rb") as f:
            body = f.read()
        headers = {"Last-Modified": http_date(version["stime"]),
                   "X-Versionid": str(version["versionId"])}
        if version.get("encoding"):
            headers["Content-Encoding"] = version["encoding"]
        self.send_entity(body, '"v%d"' % version["versionId"], headers)

    def list_objects(self, container, query):
        def flag(name, default="0"):
            return query.get(name, [default])[0] == "1"

        def text(name):
            return query.get(name, [""])[0]

        prefix = text("Prefix")
        begin = text("BeginName")
        limit = int(query.get("Limit", [str(ARGS.page_size)])[0])
        limit = min(limit, ARGS.page_size)
        full = set(query.get("FullPath", []))
        recurse = flag("Recurse")
        entries = []
        directories = set()
        for name in all_names(container):
            if not name.startswith(prefix) or (full and name not in full):
                continue
            rest = name[len(prefix):].lstrip("/")
            if not recurse and "/" in rest:
                if flag("IncludeDirectories", "1"):
                    directories.add(name[:len(name) - len(rest)] + rest.split("/")[0])
                continue
            entries.append((name, False))
        entries += [(d, True) for d in directories]
        entries = sorted((e for e in entries if s2b(e[0]) >= s2b(begin)), key=lambda e: s2b(e[0]))
        page, more = entries[:limit], entries[limit:]
        out = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListNamedObjectsResult>']
        for name, is_dir in page:
            versions = [] if is_dir else load_versions(container, name)
            deleted = bool(versions) and versions[-1].get("deleted", False)
            if deleted and flag("ExcludeDeletedFiles"):
                continue
            attrs = ' type="directory"' if is_dir else ' type="file"'
            if deleted:
                attrs += ' deleted="true"'
            out.append("<NamedObject%s><id>%s</id><fullpath>%s</fullpath>" % (
                attrs, s2b(name).hex(), xml_escape(name)))
            if flag("IncludeVersions"):
                chosen = [v for v in versions
                          if not (v.get("deleted") and flag("ExcludeDeletedVersions"))]
                if flag("ReverseVersionOrder"):
                    chosen.reverse()
                if "VersionLimit" in query:
                    chosen = chosen[:int(query["VersionLimit"][0])]
                for v in chosen:
                    out.append(self.version_xml(v, flag("IncludeObjectId"),
                                                flag("IncludeMetadata")))
            out.append("</NamedObject>")
        out.append("<IsTruncated>%s</IsTruncated>" % ("true" if more else "false"))
        if more and not os.path.exists(os.path.join(ARGS.root, "omit-next-begin-name")):
            out.append("<NextBeginName>%s</NextBeginName>" % xml_escape(more[0][0]))
        out.append("<NextMonotonicOrdinal>%d</NextMonotonicOrdinal>" % SHARED.last_version())
        out.append("</ListNamedObjectsResult>\n")
        self.answer(200, {"Content-Type": "application/xml"}, s2b("".join(out)))

    @staticmethod
    def version_xml(v, object_id, metadata):
        attrs = ' type="%s" format="bindiff"' % ("patch" if v.get("patch") else "baseline")
        if v.get("deleted"):
            attrs += ' deleted="true"'
        parts = ["<Version%s><versionId>%d</versionId>" % (attrs, v["versionId"])]
        if not v.get("deleted"):
            parts.append("<size>%d</size>" % v.get("size", 0))
            if v.get("patch"):
                parts.append("<patchSize>%d</patchSize>" % v.get("patchSize", 0))
        parts.append("<monotonicOrdinal>%d</monotonicOrdinal>" % v["versionId"])
        for field in ("stime", "mtime", "ctime"):
            parts.append("<%s>%s</%s>" % (field, http_date(v[field]), field))
        if object_id and v.get("objectId"):
            parts.append("<objectId>%s</objectId>" % v["objectId"])
        if metadata:
            for name, value in sorted(v.get("meta", {}).items()):
                parts.append('<metadata name="%s" value="%s"/>' % (xml_escape(name),
                                                                   xml_escape(value)))
        if v.get("meta", {}).get("filesystem.invalid_file") == "true":
            parts.append('<fileAttributes invalid_file="true"/>')
        parts.append("</Version>")
        return "".join(parts)

    # -- writing

    def common_record(self):
        record = {"meta": parse_meta(self.headers.get("X-Meta", ""))}
        if self.headers.get("X-Objectid"):
            record["objectId"] = self.headers["X-Objectid"]
        if self.headers.get("X-Previous-Objectid"):
            record["previousObjectId"] = self.headers["X-Previous-Objectid"]
        return record

    def stored(self, record, status=201):
        self.answer(status, {"X-Versionid": str(record["versionId"]),
                             "X-Objectid": record.get("objectId", "")})

    def put_object(self, container, name):
        lengths = [h for h in ("X-Eventual-Content-Length", "X-Eventual-Patch-Length",
                               "X-Estimated-Content-Length", "X-Estimated-Patch-Length")
                   if h in self.headers]
        record = self.common_record()
        if self.headers.get("X-Skip-Store") == "true":
            self.discard_body()
            record["skipped"] = True
            return self.stored(store_version(container, name, None, record))
        if lengths:
            return self.announce(container, name, record, lengths[0])
        record["encoding"] = self.headers.get("Content-Encoding", "")
        length = self.headers.get("Content-Length", "")
        if length.isdigit() and int(length) <= SMALL_BODY and \
                "chunked" not in self.headers.get("Transfer-Encoding", ""):
            # A small body is written once, straight to the version's own name.
            body = MemorySink()
            self.read_body(body)
            return self.stored(store_version(container, name, None, record, data=bytes(body)))
        tmp = temporary_path()
        try:
            with open(tmp, "wb") as f:
                sink = HashingSink(f)
                self.read_body(sink)
        except BaseException:
            os.unlink(tmp)
            raise
        self.stored(store_version(container, name, tmp, record, sink))

    def announce(self, container, name, record, length_header):
        body = MemorySink()
        self.read_body(body)
        patch = "Patch" in length_header
        # The same content already held: the version is recorded without data.
        if not patch and record.get("objectId"):
            for v in reversed(load_versions(container, name)):
                if v.get("objectId") == record["objectId"] and not v.get("deleted"):
                    tmp = temporary_path()
                    with open(data_path(container, name, v["versionId"]), "rb") as src, \
                            open(tmp, "wb") as dst:
                        dst.write(src.read())
                    record["encoding"] = v.get("encoding", "")
                    return self.stored(store_version(container, name, tmp, record), 200)
        upload_id = secrets.token_hex(16)
        record.update({
            "container": container, "name": name, "patch": patch,
            "rangeText": b2s(bytes(body)),
            "legacy": self.headers.get("X-Halvex-Legacy-Patch-Headers") == "true",
            "total": int(self.headers[length_header]),
            "exact": length_header.startswith("X-Eventual"),
            "encoding": self.headers.get("X-Eventual-Content-Encoding", ""),
        })
        open(upload_paths(upload_id)[1], "wb").close()
        save_upload(upload_id, record)
        self.answer(307, {"Location": "/partialObjects/%d/%s" % (container, upload_id)})

    def upload_status(self, upload_id):
        upload = load_upload(upload_id)
        if upload is None:
            self.answer(404, {}, b"", head_only=True)
            return
        held = upload["total"] if upload.get("done") else \
            os.path.getsize(upload_paths(upload_id)[1])
        if self.claimed_held is not None:
            held = self.claimed_held
        self.answer(200, {}, b"", head_only=True, length=held)

    def put_data(self, container, upload_id):
        with LOCK:
            upload = load_upload(upload_id)
        if upload is None or upload["container"] != container:
            self.discard_body()
            self.fail(404, "no such upload")
            return
        part = upload_paths(upload_id)[1]
        content_range = self.headers.get("Content-Range")
        start, total = 0, int(self.headers.get("Content-Length", "0"))
        if content_range:
            spec, _, total_text = content_range[6:].partition("/")
            total = int(total_text)
            start = total if spec == "*" else int(spec.split("-")[0])
        if upload.get("done"):
            self.discard_body()
            return self.stored(find_version(container, upload["name"], upload["done"]))
        held = os.path.getsize(part)
        if start > held or (upload.get("exact") and total != upload["total"]):
            self.discard_body()
            self.fail(416, "range does not continue the upload")
            return
        with open(part, "r+b") as f:
            f.truncate(start)
            f.seek(start)
            self.read_body(f)
        if os.path.getsize(part) != total:
            self.fail(400, "upload incomplete")
            return
        record = {k: upload[k] for k in ("meta", "objectId", "previousObjectId", "encoding")
                  if k in upload}
        if self.headers.get("X-Meta") is not None:
            record["meta"] = parse_meta(self.headers["X-Meta"])
        if self.headers.get("X-Objectid"):
            record["objectId"] = self.headers["X-Objectid"]
        if self.headers.get("Content-Encoding"):
            record["encoding"] = self.headers["Content-Encoding"]
        with SHARED.upload_lock(upload_id):
            finished = load_upload(upload_id) or {}
            if finished.get("done"):  # by another process, from a copy of the same bytes
                return self.stored(find_version(container, upload["name"], finished["done"]))
            if upload["patch"]:
                try:
                    data, patch_bytes = apply_patch(container, upload, part)
                except ValueError as e:
                    self.fail(400, str(e))
                    return
                record.update({"patch": True, "patchSize": patch_bytes})
                stored = store_version(container, upload["name"], data, record)
                os.unlink(part)
            else:
                stored = store_version(container, upload["name"], part, record)
            upload["done"] = stored["versionId"]
            upload["total"] = total
            save_upload(upload_id, upload)
        self.stored(stored)

    def delete_object(self, container, name):
        if current_version(container, name) is None:
            self.fail(404, "no such object")
            return
        record = store_version(container, name, None, {"deleted": True})
        self.answer(200, {"X-Versionid": str(record["versionId"])})


# ----------------------------------------------------------------------------------------------


SERVER_LINE = b"Server: %s\r\n" % Handler.version_string(Handler).encode()


def answer_connection(server, sock, channel):
    try:
        address = sock.getpeername()
    except OSError:
        address = ("", 0)  # gone already
    try:
        server.finish_request(sock, address)
    except Exception:
        server.handle_error(sock, address)
    finally:
        server.shutdown_request(sock)
        try:
            channel.send(b"-")  # one connection fewer
        except OSError:
            pass


def serve(servers, channel):
    """A worker process: answers each connection the parent hands it on `channel` (a byte
    naming the server, and the connection) on a thread of its own, and tells the parent when
    one ends; ends when the parent goes."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    PID[0] = os.getpid()
    while True:
        try:
            kinds, fds, _, _ = socket.recv_fds(channel, 64, 64)
        except OSError:
            break
        if not kinds:
            break
        for kind, fd in zip(kinds, fds):
            sock = socket.socket(fileno=fd)
            sock.setblocking(True)
            threading.Thread(target=answer_connection, args=(servers[kind], sock, channel),
                             daemon=True).start()
    os._exit(0)


def hand_out(servers, channels, wake):
    """Accepts every connection and hands it to the worker with the fewest open ones (the
    next in turn among equals), until `wake` is readable: a connection's requests are answered
    one after another by one process, so a client's few busy connections must not share one
    while another process idles."""
    selector = selectors.DefaultSelector()
    for index, server in enumerate(servers):
        server.socket.setblocking(False)
        selector.register(server.socket, selectors.EVENT_READ, ("listen", index))
    for index, channel in enumerate(channels):
        selector.register(channel, selectors.EVENT_READ, ("worker", index))
    selector.register(wake, selectors.EVENT_READ, ("stop", None))
    open_connections = [0] * len(channels)
    turn = 0
    while True:
        for key, _ in selector.select():
            kind, index = key.data
            if kind == "stop":
                return
            if kind == "worker":
                try:
                    ended = channels[index].recv(4096)
                except OSError:
                    ended = b""
                if ended:
                    open_connections[index] -= len(ended)
                else:  # the worker ended: it takes no more
                    selector.unregister(channels[index])
                    open_connections[index] = None
                continue
            try:
                conn, _ = servers[index].socket.accept()
            except OSError:
                continue  # the client gave up, or no descriptor left
            alive = [w for w in range(len(channels)) if open_connections[w] is not None]
            if alive:
                order = sorted(alive, key=lambda w: (open_connections[w],
                                                     (w - turn) % len(channels)))
                worker = order[0]
                turn = worker + 1
                try:
                    socket.send_fds(channels[worker], [bytes([index])], [conn.fileno()])
                    open_connections[worker] += 1
                except OSError:
                    pass
            conn.close()


def main():
    global ARGS, SHARED, OBJECTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-port", type=int, default=None)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--page-size", type=int, default=1000)
    parser.add_argument("--no-compression", action="store_true",
                        help="never use a transfer coding (benchmarks against clients that "
                             "cannot ask for one)")
    parser.add_argument("--workers", type=int, default=4,
                        help="processes answering connections (one connection is answered by "
                             "one of them)")
    ARGS = parser.parse_args()
    OBJECTS = os.path.join(ARGS.root, "objects")
    for sub in ("objects", "uploads", "tmp", "manifests"):
        os.makedirs(os.path.join(ARGS.root, sub), exist_ok=True)

    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    servers = [ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)]
    tls_port = 0
    if ARGS.cert:
        tls = TLSServer(("127.0.0.1", ARGS.tls_port or 0), Handler)
        tls.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.context.load_cert_chain(ARGS.cert, ARGS.key)
        servers.append(tls)
        tls_port = tls.server_address[1]

    # The workers fork after the sockets are bound and before any thread starts; this process
    # hands them the connections. They end when their channel from this process closes,
    # however this process ends.
    SHARED = SharedState(highest_version())
    channels, workers = [], []
    for _ in range(max(ARGS.workers, 1)):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        pid = os.fork()
        if pid == 0:
            ours.close()
            for channel in channels:
                channel.close()
            for server in servers:
                server.socket.close()
            serve(servers, theirs)
        theirs.close()
        channels.append(ours)
        workers.append(pid)
    print("PORT %d TLSPORT %d" % (servers[0].server_address[1], tls_port), flush=True)

    wake, waker = os.pipe()
    signal.signal(signal.SIGTERM, lambda *_: os.write(waker, b"x"))
    try:
        stdin_is_pipe = os.fstat(0).st_mode & 0o170000 == 0o010000
    except OSError:
        stdin_is_pipe = False
    if stdin_is_pipe:
        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            os.write(waker, b"x")
        threading.Thread(target=watch, daemon=True).start()
    hand_out(servers, channels, wake)
    for pid in workers:
        os.kill(pid, signal.SIGTERM)
    for pid in workers:
        os.waitpid(pid, 0)
    # Nothing is left to write: the interpreter's own shutdown took longer than the service's,
    # on every test's way out.
    os._exit(0)


if __name__ == "__main__":
    main()
