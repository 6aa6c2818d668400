#!/usr/bin/env python3
"""Test account web service, with the sign-on and bandwidth-on-demand paths on the same port.

Usage: account_service.py STATE.json OUTDIR

Serves HTTPS (the certificate and key named by "cert" and "key" in the state; plain HTTP when
they are absent) on 127.0.0.1 and prints "PORT <n>" once listening. Every request is appended to
OUTDIR/requests.jsonl as {"method", "path", "query", "headers", "body"} before it is answered.
Stops on SIGTERM or when standard input closes.

The state (JSON) holds the service's data; every member is optional:
  users        [{"user", "password", "partner_id" (default -1), "partners": [{"partner_id",
               "partner_name", "name"}]}]; /client/ calls need Basic with the lower-hex SHA-1 of
               the user name (or of "partner_id user"), /login/oauth/ calls the plain name
  machines     [{"id", "alias", "info", "flag", "quota", "spaceused", "encryption",
               "key_hash"}]
  new_machines {member: value, ...}: a machine unknown to machine_get_info is added with
               these members (for `make run`, whose machine id is the host's); without it
               an unknown machine is an error
  keys         [{"name", "label", "key" (base64)}]
  config       {"headers": {...}, "body": text, "body_file": path}: the configuration answer,
               its body the text or the file's bytes (a configuration database)
  login_href   text
  seeds        {"seed id": {"key": "value", ...}}   (set_seed_status updates the members it
               sends, get_seed_status reads)
  seeding      true: the configuration answer enables seeding ("X-Data-Seed") and lists every
               seed's status ("X-Seed-Statuses", "id:status,..."), as the service keeps them
  destinations {"id": [{"path", "username", "password", "threshold"}]}
  oauth1       {"path", "consumer_key", "consumer_secret", "token", "token_secret"}: the
               token is also accepted on /client/ calls signed with it
  oauth2       {"client_id", "client_secret" (the client may then fetch tokens with its own
               Basic credentials), "access_token", "total_storage",
               "devices": [{"kind": "backup"|"kesto", "id", "device_hash", "alias"}]}
  sso          {"user", "password", "clients": {"user": "password"} (more clients it takes,
               such as the restore client), "subdomains": {"name": {answer members}},
               "codes": [...], "code_challenges": {"code": S256 challenge (PKCE): the code
               is then redeemed only with its verifier, and may be by the public client
               (client_id = "user" in the form, no Authorization)},
               "assertions": [...], "assertion_subjects": [...] (an assertion is also taken
               when its saml:NameID is one of these, whatever else it carries, such as the
               Kerberos token of the sign-on library's stand-in), "token_delay_ms": the
               token answer comes that late, as from a slow directory,
               "token": {answer members; its "access_token" as a Bearer
               token also signs /client/ calls},
               "sign_in_code": code: a visit of the organisation's sign-in page
               (GET /<subdomain>/authorize, as the user's browser makes it) issues this code
               for the challenge the visit carries, and redirects to the visit's
               redirect_uri with the code and the state; /oauth/client_redirect_helper then
               redirects to its own redirect_uri with them, as the desktop's handler gets it}
  bod          {"services": [...], "failure": text}
  line_end     line end of text answers (default "\n")
  answers      {"/path": {"status", "headers", "body", "repeat", "delay_ms", "cut_after"}}:
               a fixed answer for that path after the request is recorded: the body repeated
               "repeat" times, sent after "delay_ms", or cut (connection closed) after
               "cut_after" bytes of it although its length was announced whole.
"""

import base64
import hashlib
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from oauthlib.oauth1.rfc5849 import signature

from tls_server import TLSServer

STATE = {}
LOCK = threading.Lock()
OUTDIR = "."
SAML_BEARER = "http://oauth.net/grant_type/assertion/saml/2.0/bearer"
OPEN_PATHS = ("/client/load_users", "/client/get_config", "/client/get_key")


def assertion_subject(assertion):
    """The saml:NameID of a base64 assertion; None when it has none."""
    try:
        saml = base64.b64decode(assertion).decode("utf-8")
    except ValueError:
        return None
    start = saml.find("<saml:NameID>")
    end = saml.find("</saml:NameID>", start)
    return saml[start + len("<saml:NameID>"):end] if start >= 0 and end > start else None


def sha1_hex(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


def account_hashes():
    hashes = {}
    for user in STATE.get("users", []):
        pid = user.get("partner_id", -1)
        name = user["user"] if pid == -1 else "%d %s" % (pid, user["user"])
        hashes[sha1_hex(name)] = user
    return hashes


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer's head and body go out as separate writes (and TLS sends its session tickets
    # in two): with Nagle's algorithm the second waited for the client's delayed
    # acknowledgement, some 40 ms per request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    # ---- plumbing --------------------------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_GET

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        self.route = url.path
        self.raw_query = url.query
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length", "0") or "0")
        self.body = self.rfile.read(length) if length else b""
        self.form = dict(urllib.parse.parse_qsl(self.body.decode("latin-1"),
                                                keep_blank_values=True))
        record = {"method": self.command, "path": self.route, "query": self.raw_query,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": self.body.decode("latin-1")}
        with LOCK:
            with open(os.path.join(OUTDIR, "requests.jsonl"), "a") as log:
                log.write(json.dumps(record) + "\n")
        fixed = STATE.get("answers", {}).get(self.route)
        if fixed is not None:
            return self.fixed_answer(fixed)
        try:
            self.serve()
        except (KeyError, ValueError) as error:
            self.answer(400, "bad request: %s" % error)

    def fixed_answer(self, fixed):
        body = fixed.get("body", "").encode("latin-1") * fixed.get("repeat", 1)
        if fixed.get("delay_ms"):
            time.sleep(fixed["delay_ms"] / 1000.0)
        self.send_response(fixed.get("status", 200))
        for name, value in fixed.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = fixed.get("cut_after")
        if cut is None:
            self.wfile.write(body)
            return
        self.wfile.write(body[:cut])
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, status, body="", headers=None, content_type="text/plain"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def json_answer(self, status, value, headers=None):
        self.answer(status, json.dumps(value), headers, "application/json")

    def lines(self, lines):
        end = STATE.get("line_end", "\n")
        self.answer(200, "".join(line + end for line in lines))

    def basic(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Basic "):
            return None
        try:
            user, _, password = base64.b64decode(value[6:]).decode("utf-8").partition(":")
        except ValueError:
            return None
        return user, password

    def bearer(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None
        try:
            return base64.b64decode(value[7:]).decode("utf-8")
        except ValueError:
            return None

    def challenge(self, scheme):
        self.answer(401, "unauthorized", {"WWW-Authenticate": '%s realm="account"' % scheme})

    # ---- routes ----------------------------------------------------------------------------

    def serve(self):
        route = self.route
        oauth1 = STATE.get("oauth1", {})
        if route == oauth1.get("path", "/oauth/token"):
            return self.oauth1_token()
        if route == "/config":
            return self.sso_config()
        if route.endswith("/authorize") and route.count("/") == 2:
            return self.sso_sign_in_page(urllib.parse.unquote(route.split("/")[1]))
        if route == "/oauth/client_redirect_helper":
            return self.redirect_with_code(self.query.get("redirect_uri", ""))
        if route.endswith("/token") and route.count("/") == 2:
            return self.sso_token(urllib.parse.unquote(route.split("/")[1]))
        if route.startswith("/bod/"):
            return self.bod(route[5:])
        if route == "/login/oauth/authorize":
            return self.authorize()
        if route == "/login/oauth/access_token":
            return self.access_token()
        if route.startswith("/client/devices/") and route.endswith("/activate"):
            return self.activate(urllib.parse.unquote(route[len("/client/devices/"):-9]))
        if route == "/client/user/resources":
            return self.resources()
        if route not in OPEN_PATHS and (route.startswith("/client/") or
                                        route.startswith("/corvane/")):
            credentials = self.basic()
            user = account_hashes().get(credentials[0]) if credentials else None
            if ((not user or user["password"] != credentials[1]) and not self.oauth1_client_ok()
                    and not self.sso_bearer_ok()):
                return self.challenge("Basic")
        handler = getattr(self, "call_" + route.strip("/").replace("/", "_"), None)
        if route.startswith("/corvane/destination/"):
            return self.destination(route.rsplit("/", 1)[1])
        if handler is None:
            return self.answer(404, "error: no such call")
        return handler()

    def machine(self, key="machineid"):
        for machine in STATE.get("machines", []):
            if machine["id"] == self.query.get(key):
                return machine
        return None

    def call_client_machine_get_info(self):
        machine = self.machine()
        if machine is None and "new_machines" in STATE and self.query.get("machineid"):
            machine = dict(STATE["new_machines"], id=self.query["machineid"])
            machine.setdefault("alias", self.query.get("alias", ""))
            STATE.setdefault("machines", []).append(machine)
        if machine is None:
            return self.answer(200, "error: unknown machine")
        lines = ["quota:%s" % machine.get("quota", 0),
                 "user_spaceused:%s" % machine.get("spaceused", 0),
                 "encryption:%s" % machine.get("encryption", "NOT SET")]
        if machine.get("key_hash"):
            lines.append("encryption_key_hash:%s" % machine["key_hash"])
        self.lines(lines)

    def call_client_machine_set_encryption(self):
        machine = self.machine()
        words = {"default": "0", "blowfish": "1", "aes": "17"}
        if machine is None or self.query.get("encryption") not in words:
            return self.answer(200, "error: cannot set encryption")
        machine["encryption"] = words[self.query["encryption"]]
        machine["key_hash"] = self.query.get("key_hash", "")
        key = self.headers.get("X-Encryption-Key")
        if key is not None:
            machine["key"] = key
        self.answer(200, "OK")

    def call_client_get_config(self):
        config = STATE.get("config", {})
        if "codename" not in self.query:
            return self.answer(400, "codename missing")
        body = config.get("body", "")
        if "body_file" in config:
            with open(config["body_file"], "rb") as f:
                body = f.read()
        headers = dict(config.get("headers", {}))
        if STATE.get("seeding"):
            headers["X-Data-Seed"] = "1"
            with LOCK:
                seeds = STATE.get("seeds", {})
                headers["X-Seed-Statuses"] = ",".join(
                    "%s:%s" % (ident, seed["status"]) for ident, seed in sorted(seeds.items())
                    if "status" in seed)
        self.answer(200, body, headers)

    def call_client_get_encryption_keys(self):
        self.lines(["%s,%s,%s" % (k["name"], k["label"], k["key"]) for k in STATE.get("keys", [])])

    def call_client_get_login_href(self):
        self.answer(200, STATE.get("login_href", ""))

    def call_client_replace_machine(self):
        if self.machine("replace_machineid") is None:
            return self.answer(200, "error: no such machine")
        self.answer(200, "OK")

    def call_client_get_machines(self):
        self.lines(["%s,%s,%s,%s" % (m["id"], m["alias"], m.get("info", ""),
                                     "1" if m.get("flag") else "0")
                    for m in STATE.get("machines", [])])

    def call_client_log_transfer(self):
        self.answer(200, "OK")

    def call_client_set_seed_status(self):
        seed = dict(self.query)
        seed_id = seed.pop("seed_id")
        seed.pop("machine_id")
        with LOCK:
            STATE.setdefault("seeds", {}).setdefault(seed_id, {}).update(seed)
        self.answer(200, "OK")

    def call_client_get_seed_status(self):
        seed = STATE.get("seeds", {}).get(self.query.get("seed_id"))
        if seed is None:
            return self.answer(200, "error: unknown seed\n")
        end = STATE.get("line_end", "\n")
        self.answer(200, "".join("%s=%s%s" % (k, v, end) for k, v in seed.items()) + end)

    def destination(self, ident):
        items = STATE.get("destinations", {}).get(ident)
        if items is None and STATE.get("seeding"):
            items = []
        if items is None:
            return self.answer(200, "error: unknown destination")
        self.json_answer(200, {"link": "/corvane/destination",
                               "items": [{"data": item, "meta": {}} for item in items]})

    # ---- OAuth 2.0 -------------------------------------------------------------------------

    def authorize(self):
        credentials = self.basic()
        user = None
        for candidate in STATE.get("users", []):
            if credentials == (candidate["user"], candidate["password"]):
                user = candidate
        if user is None:
            return self.challenge("Basic")
        oauth2 = STATE.get("oauth2", {})
        if self.query.get("client_id") != oauth2.get("client_id"):
            return self.json_answer(400, {"error": "invalid_client"})
        if user.get("partners") and not self.query.get("partner_id"):
            return self.json_answer(409, user["partners"])
        code = secrets.token_hex(16)
        STATE.setdefault("issued_codes", []).append(code)
        self.json_answer(200, {"code": code})

    def access_token(self):
        credentials = self.basic()
        if not (any(credentials == (u["user"], u["password"]) for u in STATE.get("users", []))
                or self.oauth2_client_ok(credentials)):
            return self.challenge("Basic")
        if (self.form.get("grant_type") != "authorization_code" or
                self.form.get("code") not in STATE.get("issued_codes", [])):
            return self.json_answer(400, {"error": "invalid_grant",
                                          "error_description": "unknown code"})
        STATE["issued_codes"].remove(self.form["code"])
        self.json_answer(200, {"access_token": STATE.get("oauth2", {}).get("access_token", ""),
                               "token_type": "bearer"})

    def bearer_ok(self):
        if self.bearer() != STATE.get("oauth2", {}).get("access_token"):
            self.json_answer(401, {"error": "invalid_token"},
                             {"WWW-Authenticate": 'Bearer realm="account"'})
            return False
        return True

    def activate(self, device_hash):
        if not self.bearer_ok():
            return
        if not self.form.get("alias"):
            return self.json_answer(400, {"error": "alias is required"})
        devices = STATE.setdefault("oauth2", {}).setdefault("devices", [])
        devices.append({"kind": "backup", "id": len(devices) + 1,
                        "device_hash": device_hash, "alias": self.form["alias"]})
        self.json_answer(200, {"status": "activated"})

    def resources(self):
        if not self.bearer_ok():
            return
        oauth2 = STATE.get("oauth2", {})
        answer = {"total_storage": oauth2.get("total_storage", 0)}
        for kind in ("backup", "kesto"):
            answer[kind] = {"active_devices": [
                {k: d[k] for k in ("id", "device_hash", "alias")}
                for d in oauth2.get("devices", []) if d["kind"] == kind]}
        self.json_answer(200, answer)

    def oauth2_client_ok(self, credentials):
        """The client's own credentials, "client_id" and "client_secret" of "oauth2"."""
        oauth2 = STATE.get("oauth2", {})
        return (credentials is not None and "client_secret" in oauth2 and
                credentials == (oauth2.get("client_id"), oauth2["client_secret"]))

    def code_challenge(self, sso):
        """The S256 challenge an authorization code was issued with (sso "code_challenges")."""
        if self.form.get("grant_type") != "authorization_code":
            return None
        return sso.get("code_challenges", {}).get(self.form.get("code"))

    def pkce_ok(self, challenge):
        """A code issued with a challenge is redeemed only with its verifier."""
        if challenge is None:
            return True
        verifier = self.form.get("code_verifier", "")
        digest = hashlib.sha256(verifier.encode("ascii")).digest()
        return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=") == challenge

    # ---- OAuth 1.0 -------------------------------------------------------------------------

    def oauth1_token(self):
        oauth1 = STATE.get("oauth1", {})
        auth = self.headers.get("Authorization", "")
        params = signature.collect_parameters(uri_query=self.raw_query, body=self.body.decode(),
                                              headers={"Authorization": auth})
        given = dict(signature.collect_parameters(headers={"Authorization": auth},
                                                  exclude_oauth_signature=False))
        host = self.headers.get("Host")
        base = signature.signature_base_string(
            self.command, signature.base_string_uri("https://%s%s" % (host, self.route)),
            signature.normalize_parameters(params))
        expected = signature.sign_hmac_sha1(base, oauth1.get("consumer_secret", ""), "")
        if (given.get("oauth_consumer_key") != oauth1.get("consumer_key") or
                given.get("oauth_signature_method") != "HMAC-SHA1" or
                given.get("oauth_signature") != expected):
            return self.challenge("OAuth")
        user = self.form.get("username")
        if not any((u["user"], u["password"]) == (user, self.form.get("password"))
                   for u in STATE.get("users", [])):
            return self.challenge("OAuth")
        self.answer(200, urllib.parse.urlencode({"oauth_token": oauth1.get("token", ""),
                                                 "oauth_token_secret":
                                                 oauth1.get("token_secret", "")}),
                    content_type="application/x-www-form-urlencoded")

    def oauth1_client_ok(self):
        """An account call signed (HMAC-SHA1) with the consumer and the token "oauth1" issues."""
        oauth1 = STATE.get("oauth1", {})
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("OAuth ") or not oauth1.get("token"):
            return False
        given = dict(signature.collect_parameters(headers={"Authorization": auth},
                                                  exclude_oauth_signature=False))
        params = signature.collect_parameters(uri_query=self.raw_query, body=self.body.decode(),
                                              headers={"Authorization": auth})
        base = signature.signature_base_string(
            self.command,
            signature.base_string_uri("https://%s%s" % (self.headers.get("Host"), self.route)),
            signature.normalize_parameters(params))
        expected = signature.sign_hmac_sha1(base, oauth1.get("consumer_secret", ""),
                                            oauth1.get("token_secret", ""))
        return (given.get("oauth_consumer_key") == oauth1.get("consumer_key") and
                given.get("oauth_token") == oauth1["token"] and
                given.get("oauth_signature") == expected)

    # ---- sign-on ---------------------------------------------------------------------------

    def sso_clients(self):
        sso = STATE.get("sso", {})
        clients = dict(sso.get("clients", {}))
        clients[sso.get("user")] = sso.get("password")
        return clients

    def sso_client_ok(self):
        user, password = self.basic() or (None, None)
        if user is None or self.sso_clients().get(user) != password:
            self.challenge("Basic")
            return False
        return True

    def sso_config(self):
        if not self.sso_client_ok():
            return
        subdomain = self.form.get("partner_subdomain")
        answer = STATE.get("sso", {}).get("subdomains", {}).get(subdomain)
        if answer is None:
            return self.json_answer(400, {"error": "invalid_subdomain",
                                          "error_description": "no such subdomain"})
        self.json_answer(200, answer)

    def sso_bearer_ok(self):
        """An account call with the access token the sign-on issued, as a Bearer token."""
        token = STATE.get("sso", {}).get("token", {}).get("access_token")
        return bool(token) and self.bearer() == token

    def sso_sign_in_page(self, subdomain):
        """The user signed in on the organisation's page: the code answers this visit's
        challenge, which is known only now (the client makes a verifier per sign-in)."""
        sso = STATE.get("sso", {})
        code = sso.get("sign_in_code")
        if (code is None or subdomain not in sso.get("subdomains", {}) or
                self.query.get("code_challenge_method") != "S256"):
            return self.answer(400, "no sign-in page for this request")
        with LOCK:
            sso.setdefault("code_challenges", {})[code] = self.query.get("code_challenge", "")
            if code not in sso.setdefault("codes", []):
                sso["codes"].append(code)
        self.redirect_with_code(self.query.get("redirect_uri", ""), code)

    def redirect_with_code(self, target, code=None):
        code = self.query.get("code") if code is None else code
        if not target or code is None:
            return self.answer(400, "nowhere to send the code")
        joiner = "&" if "?" in target else "?"
        self.answer(302, "", {"Location": target + joiner + urllib.parse.urlencode(
            {"code": code, "state": self.query.get("state", "")})})

    def sso_token(self, subdomain):
        sso = STATE.get("sso", {})
        challenge = self.code_challenge(sso)
        # A code issued with a PKCE challenge may be redeemed by the public client, which
        # names itself and proves the sign-in with the verifier instead of a secret; every
        # other grant needs the client's credentials.
        if challenge is not None and "Authorization" not in self.headers:
            if self.form.get("client_id") not in self.sso_clients():
                return self.json_answer(401, {"error": "invalid_client"})
        elif not self.sso_client_ok():
            return
        if subdomain not in sso.get("subdomains", {}):
            return self.json_answer(400, {"error": "invalid_subdomain"})
        grant = self.form.get("grant_type")
        valid = ((grant == "authorization_code" and self.form.get("code") in sso.get("codes", [])
                  and "redirect_uri" in self.form and self.pkce_ok(challenge)) or
                 (grant == SAML_BEARER and
                  (self.form.get("assertion") in sso.get("assertions", []) or
                   assertion_subject(self.form.get("assertion", "")) in
                   sso.get("assertion_subjects", []))))
        if not valid:
            return self.json_answer(400, {"error": "invalid_grant",
                                          "error_description": "grant refused"})
        time.sleep(sso.get("token_delay_ms", 0) / 1000.0)
        self.json_answer(200, sso.get("token", {}))

    # ---- bandwidth on demand ---------------------------------------------------------------

    def bod(self, call):
        bod = STATE.setdefault("bod", {})
        sessions = bod.setdefault("sessions", [])
        if call == "createSession.do" and self.query.get("SERVICENAME") in bod.get("services", []):
            sessions.append("S%d-%s-%s" % (len(sessions) + 1, self.query["DESTIP"],
                                           self.query["DESTPORT"]))
            return self.bod_answer("success", sessions[-1])
        if call == "deleteSession.do" and self.query.get("SSID") in sessions:
            sessions.remove(self.query["SSID"])
            return self.bod_answer("success", "")
        self.bod_answer("failure", "", bod.get("failure", "refused"))

    def bod_answer(self, status, ssid, reason=""):
        self.answer(200, "<?xml version=\"1.0\"?>\n<RESPONSE>\n  <STATUS>%s</STATUS>\n"
                    "  <SSID>%s</SSID>\n  <FAILUREREASON>%s</FAILUREREASON>\n</RESPONSE>\n"
                    % (status, ssid, reason), content_type="text/xml")


def main():
    global STATE, OUTDIR
    with open(sys.argv[1]) as f:
        STATE = json.load(f)
    OUTDIR = sys.argv[2]
    server = (TLSServer if STATE.get("cert") else ThreadingHTTPServer)(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # Accepted connections inherit it, so the TLS handshake's own writes go at once too.
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if STATE.get("cert"):
        # Not the listening socket: its accept would shake hands with one client at a time.
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(STATE["cert"], STATE["key"])
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Standard input closing means the test has gone.
    sys.stdin.read()


if __name__ == "__main__":
    main()
