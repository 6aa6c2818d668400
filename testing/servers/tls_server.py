"""The test services' https server: each connection's TLS handshake runs on that connection's
own thread, so that a client that is slow or says nothing delays no other (a handshake made in
the listening socket's accept holds every later connection until it times out)."""

import ssl
from http.server import ThreadingHTTPServer


class TLSServer(ThreadingHTTPServer):
    """Serves https with `context` (an ssl.SSLContext set before the first connection)."""

    context = None

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)
