"""Python's standard HTTP clients against heartbeatd on localhost:9000; prints the number of
queries that reached the handler, or exits non-zero with the first fault."""

import datetime
import email.utils
import http.client
import socket
import sys
import time
import urllib.request

HOST, PORT = "localhost", 9000
queries = 0


def fail(what):
    sys.exit("FAIL: " + what)


def expect(what, got, want):
    if got != want:
        fail(f"{what}: got {got!r}, want {want!r}")


def check_date(what, value):
    """The Date field is an IMF-fixdate that email.utils reads as an aware time in UTC."""
    if value is None:
        fail(f"{what}: no Date field")
    when = email.utils.parsedate_to_datetime(value)
    expect(f"{what}: Date's zone", when.utcoffset(), datetime.timedelta(0))
    expect(f"{what}: Date written back", email.utils.format_datetime(when, usegmt=True), value)


def check_204(what, response):
    """A 204 from the handler: exact reason, no body, a Date; counts the query."""
    global queries
    expect(f"{what}: status", (response.status, response.reason), (204, "No Content"))
    expect(f"{what}: body", response.read(), b"")
    check_date(what, response.getheader("Date"))
    queries += 1


def kept_connection():
    """One HTTPConnection, every kind of request: the same socket serves them all."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=5)
    conn.connect()
    sock = conn.sock
    for method, body, headers in [
        ("GET", None, {}),
        ("HEAD", None, {}),
        ("POST", b"k=v" * 1000, {"Content-Type": "application/x-www-form-urlencoded"}),
        ("PUT", b"", {}),
        ("GET", None, {"Connection": "keep-alive"}),
        ("POST", b'{"beat": 1}', {"Content-Type": "application/json"}),
        ("DELETE", None, {}),
    ]:
        conn.request(method, "/health?x=1", body=body, headers=headers)
        response = conn.getresponse()
        check_204(f"{method} on a kept connection", response)
        if response.will_close:
            fail(f"{method}: the reply closes a kept connection")
        if conn.sock is not sock:
            fail(f"{method}: the connection was not reused")
    conn.close()


def pieces(count):
    """A body sent as it is made, a piece at a time, after the head."""
    for _ in range(count):
        yield b"a" * 1000
        time.sleep(0.01)


def streamed_bodies():
    """A body streamed chunked: on a kept connection the reply comes after it and the socket
    serves the next request; on a closing one (close, 100-continue, which http.client does not
    wait for, an Expect refused) the reply comes at once, and the pieces still sent after it must
    not fail."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=5)
    conn.request("POST", "/", body=pieces(3), encode_chunked=True)
    check_204("chunked POST", conn.getresponse())
    sock = conn.sock
    conn.request("GET", "/")
    check_204("GET after a chunked POST", conn.getresponse())
    if conn.sock is not sock:
        fail("the connection was not reused after a chunked POST")
    conn.close()
    for headers, status in [({"Connection": "close"}, 204), ({"Expect": "100-continue"}, 204),
                            ({"Expect": "200-ok"}, 417)]:
        conn = http.client.HTTPConnection(HOST, PORT, timeout=5)
        try:
            conn.request("PUT", "/", body=pieces(3), headers=headers, encode_chunked=True)
        except OSError as error:
            fail(f"streaming a body with {headers}: {error!r}")
        response = conn.getresponse()
        expect(f"{headers}: Connection field", response.getheader("Connection"), "close")
        if status == 204:
            check_204(f"streamed body with {headers}", response)
        else:
            expect(f"{headers}: status", (response.status, response.reason),
                   (417, "Expectation Failed"))
        conn.close()


def read_head(sock):
    """Reads one body-less reply head from a kept socket."""
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            fail(f"closed after {data!r}")
        data += chunk
    return data


def http10():
    """HTTP/1.0 from a raw socket: closed after the reply unless it asks for keep-alive."""
    global queries
    with socket.create_connection((HOST, PORT), timeout=5) as sock:
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        lines = read_head(sock).split(b"\r\n")
        expect("1.0: status line", lines[0], b"HTTP/1.0 204 No Content")
        check_date("1.0", lines[1].decode().removeprefix("Date: "))
        expect("1.0: fields after Date", lines[2:], [b"", b""])
        expect("1.0: bytes after the reply", sock.recv(1), b"")
        queries += 1

    with socket.create_connection((HOST, PORT), timeout=5) as sock:
        for request in [b"GET /", b"HEAD /x", b"POST /y"]:
            body = b"Content-Length: 2\r\n\r\nab" if request.startswith(b"POST") else b"\r\n"
            sock.sendall(request + b" HTTP/1.0\r\nConnection: keep-alive\r\n" + body)
            lines = read_head(sock).split(b"\r\n")
            expect("1.0 keep-alive", (lines[0], lines[2]),
                   (b"HTTP/1.0 204 No Content", b"Connection: keep-alive"))
            queries += 1


def url_opener():
    """urllib.request.urlopen, GET and POST."""
    global queries
    for data in [None, b"ping=1"]:
        with urllib.request.urlopen(f"http://{HOST}:{PORT}/", data=data, timeout=5) as response:
            expect("urlopen: status", (response.status, response.reason), (204, "No Content"))
            expect("urlopen: body", response.read(), b"")
        queries += 1


def closing_replies():
    """Each error reply, and each 204 that closes, reaches http.client as its status and exact
    reason, and the server's close follows at once."""
    big = b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 1000) for i in range(1100))
    for request, status, reason in [
        (b"GET / HTTP/1.1\r\nHost: h\r\n" + big + b"\r\n", 431,
         "Request Header Fields Too Large"),
        (b"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505,
         "HTTP Version Not Supported: unsupported protocol version"),
        (b"GET / HTTP/1.1\r\n\r\n", 400, "Bad Request: missing required Host header"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Bad Request: too many Host headers"),
        (b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n", 400, "Bad Request: invalid header value"),
        (b"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "Not Implemented"),
        (b"GET / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", 417, "Expectation Failed"),
        (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "Bad Request"),
        (b"GET /a/../b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 301, "Moved Permanently"),
        (b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 204, "No Content"),
        (b"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n", 204,
         "No Content"),
    ]:
        what = repr(request[:40])
        with socket.create_connection((HOST, PORT), timeout=5) as sock:
            sock.sendall(request)
            response = http.client.HTTPResponse(sock, method="GET")
            response.begin()
            expect(f"{what}: status", (response.status, response.reason), (status, reason))
            expect(f"{what}: closes", response.will_close, True)
            if status == 204:
                check_204(what, response)
            response.read()
            expect(f"{what}: bytes after the reply", sock.recv(1), b"")


kept_connection()
streamed_bodies()
http10()
url_opener()
closing_replies()
print(queries)
