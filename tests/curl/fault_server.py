#!/usr/bin/env python3
"""An HTTP server that misbehaves on cue, for the libcurl transport's tests.

Binds 127.0.0.1 on a free port, and two more listeners for other origins:
::1 (another host) and 127.0.0.1 on another port. Prints the three
ports, space-separated, as the first line of stdout and serves until its
stdin closes, so it never outlives the test process that started it. Python
3 standard library only.

Every resource is `size` bytes where the byte at offset i is
    ((i * 2654435761) mod 2**32) >> 13, low 8 bits
so a byte from the wrong offset shows. The URL path picks the behaviour:

  /ok/<size>                      honest: HEAD, 200, 206 and 416 as HTTP says
  /ignore-range-chunked/<size>    GET ignores Range: 200, chunked, no length
  /ignore-range-close/<size>      GET ignores Range: 200, no length, the body
                                  ends when the connection closes
  /bad-content-range/<kind>[/<size>]  206 whose Content-Range is wrong:
        wrong-start   the answer starts at byte 0, and says so
        past-end      a bounded request gets 100 bytes more than it asked for
                      (an open-ended one is answered honestly)
        missing       no Content-Range at all
        garbage       a Content-Range that does not parse
        only-total    "bytes */SIZE", no bounds
  /long-body/<kind>[/<size>]      headers right, body longer than they say:
        206-length    Content-Length, then 64 bytes more
        206-chunked   no Content-Length, chunked, 64 bytes past the range
        206-close     no Content-Length, 64 bytes past the range, then close
        200-length    the whole resource with Content-Length, then 64 more
  /multipart/<kind>[/<size>]      206 multipart/byteranges with one part
        plain         as servers send it (no top-level Content-Range)
        with-range    plus a correct top-level Content-Range

  /byteranges/<kind>[/<size>]     an answer to "bytes=A-B,C-D,..." (four
                                  ranges or more for the kinds that move
                                  parts about); CR LF and boundary VORNPART
                                  unless the kind says otherwise:
        honest        one part per range
        quoted        boundary quoted (and holding "="), lower-case part
                      header names, a header line more per part
        lf            bare LF line ends, and a preamble
        coalesce      one part per pair of ranges, the bytes between them in it
        single        no multipart: one range from the first byte to the last
        single-wide   no multipart: the whole resource as one 206 range
        single-first  no multipart: the first range alone
        whole         200, the whole resource
        unsatisfiable 416
        extra-before  the first part starts 10 bytes before its range
        extra-after   the last part ends 10 bytes after its range
        missing       the second part left out
        out-of-order  the second and third parts swapped
        short-part    the second part's body 20 bytes shorter than it says
        long-part     the second part's body 20 bytes longer than it says
        total-changes the second part's total 1 more
        cut           the body ends inside the second part (then the close)
        junk          a line of junk after the close delimiter
        no-close      the body ends after the last part, no close delimiter
        split         the second range in two parts
        long-header   a part header line of 10000 bytes
        no-range      the second part without Content-Range
        extra-part    a part nobody asked for after the last
        no-boundary   Content-Type multipart/byteranges without a boundary
        other-total   honest, but every part states a total 5 bytes larger
        busy-once     503 to the first request of each X-Test tag, then honest
  /lengths/<kind>[/<size>]        honest (HEAD too), plus a second
                                  Content-Length line:
        same          the same value again
        conflict      a value 10 bytes larger
        conflict-after  a value 7 bytes smaller, after the true one
  /encoded/<coding>[/<size>]      honest, plus "Content-Encoding: <coding>"
                                  (HEAD too); the bytes are not coded
  /hop?to=URL&status=S            a redirect (default 302) to URL, with a
                                  small body
  /echo/<tag>[/<size>]            honest; keeps the header lines of each
                                  request, read back with /_echo/<tag>: one
                                  request a paragraph, a line per header
  /drip/<size>?every=MS           200 or 206 with a true length and the
                                  first body byte, then one byte every MS
                                  milliseconds; bytes=N sends N bytes a tick,
                                  range=0 answers 200 with the whole resource
                                  whatever the Range
  /cap/<n>[/<size>]               206 bodies end after n bytes, with a true
                                  Content-Range for what they hold
  /per-user/<tag>[/<size>]        honest, with an ETag that depends on the
                                  Authorization header, honouring If-Match
                                  against it; keeps the header lines of each
                                  request like /echo
  /after/<kind>[/<size>[/<tag>]]  bytes on the connection after an answer:
        head-body     HEAD answered with a body of 5000 bytes after it
        second        a whole second response after each answer, written
                      on its own; /_sent/<tag>/<n> answers once n of them
                      went out (a test waits for it, instead of for time)
        junk-on-reuse honest on a connection's first request; the second
                      request on it gets a line of junk and the close
        drop-on-reuse same, with the close and nothing before it

HEAD on any other path is answered honestly (the ignore-range paths without
Accept-Ranges). New behaviours are one method each in Faults, registered in
ROUTES; behaviours that change from one request to the next (fail twice,
then answer) can count their requests with Server.note.

One path keeps state from request to request, per X-Test tag:

  /res/<size>?OPTIONS   a resource with versions: version v serves bytes
                        XORed with (91 * v) & 0xff, ETag "v<v>-<size>" and a
                        Last-Modified one day later per version; it honours
                        If-Match, If-Unmodified-Since and If-Range. OPTIONS:
        fail=S&times=K  the first K requests (any method) get status S, or
                        for S = drop, a connection closed without an answer,
                        or for S = headcut, the true answer's status line
                        and its first header lines, then the close
        headlines=N     how many lines of the header block headcut sends,
                        the status line included (default 2)
        ra=V            Retry-After: V on those answers; ra=date:N gives the
                        HTTP date N seconds ahead
        gap=SEC         a request sooner than SEC after the last failed one
                        is answered 400 "too early"
        validator=K     etag (default), weak (a weak ETag), lm (Last-Modified
                        only) or none
        conditionals=0  ignore If-Match, If-Unmodified-Since and If-Range
        grow=N          version v is N * v bytes longer
        cut=N           the first GET's body ends after N bytes (of its own)
        cutlater=N      and so do the later GETs' bodies
        cutmode=M       close (default), reset (RST), or stall (stop sending
                        until the client hangs up)
        bump_on_cut=1   the resource gets a new version as its body is cut
        flip=1          every GET is answered by a new version (with
                        conditionals=0, a server whose ETag changes under
                        its readers)
        shift=N         GETs after the first are answered from N bytes before
                        the start they ask for (with a true Content-Range)
        head=S          HEAD answered S; head=nolength: 200 without a length
  /_bump                (X-Test: TAG) the next version of that tag's resource
  /_log                 (X-Test: TAG) one line per request of that tag:
                        METHOD|path|Range|If-Range|If-Match|
                        If-Unmodified-Since|status ("-" for absent headers)
"""

import email.utils
import socket
import struct
import select
import time
import urllib.parse
import zlib

import http.server
import os
import re
import socketserver
import sys
import threading

DEFAULT_SIZE = 100000
EXTRA = 64           # bytes sent past what the headers promised
CHUNK = 4096         # chunk size of chunked bodies
BOUNDARY = "VORNPART"

_cache = {}
_cache_lock = threading.Lock()
_echo = {}           # tag -> header lines of each /echo request
_echo_lock = threading.Lock()
_sent = {}           # tag -> second responses written by /after/second
_sent_cond = threading.Condition()


def resource(size):
    """The bytes of a resource of `size` bytes (cached)."""
    with _cache_lock:
        data = _cache.get(size)
        if data is None:
            data = bytes((((i * 2654435761) & 0xFFFFFFFF) >> 13) & 0xFF for i in range(size))
            _cache[size] = data
        return data


def parse_range(value):
    """(start, end) of "bytes=S-" or "bytes=S-E" (end None when open), or None."""
    if not value:
        return None
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d+)\s*-\s*(\d*)\s*", value)
    if not m:
        return None
    return int(m.group(1)), (int(m.group(2)) if m.group(2) else None)


class Answer:
    """One response as it goes on the wire. framing: "length" (Content-Length
    of the body unless `length` says otherwise), "chunked" or "close" (no
    length; the body ends with the connection). `extra` is sent after the
    body, inside the same framing, as if it belonged to it."""

    def __init__(self, status, headers=None, body=b"", framing="length", length=None,
                 extra=b""):
        self.status = status
        self.headers = list(headers or [])
        self.late_headers = []  # sent after the framing's own header line
        self.body = body
        self.framing = framing
        self.length = length
        self.extra = extra


class Faults:
    """The behaviours, one per first path segment. Each takes the handler, the
    rest of the path and the parsed Range, and returns an Answer."""

    @staticmethod
    def size_arg(args, at):
        return int(args[at]) if len(args) > at else DEFAULT_SIZE

    @staticmethod
    def honest(size, rng, accept_ranges=True):
        data = resource(size)
        ar = [("Accept-Ranges", "bytes")] if accept_ranges else []
        if rng is None:
            return Answer(200, ar, data)
        start, end = rng
        if start >= size:
            return Answer(416, [("Content-Range", "bytes */%d" % size)], b"")
        end = size - 1 if end is None or end >= size else end
        return Answer(206, ar + [("Content-Range", "bytes %d-%d/%d" % (start, end, size))],
                      data[start:end + 1])

    def ok(self, h, args, rng):
        return Faults.honest(self.size_arg(args, 0), rng)

    def ignore_range_chunked(self, h, args, rng):
        return Answer(200, [], resource(self.size_arg(args, 0)), framing="chunked")

    def ignore_range_close(self, h, args, rng):
        return Answer(200, [], resource(self.size_arg(args, 0)), framing="close")

    def bad_content_range(self, h, args, rng):
        kind = args[0] if args else ""
        size = self.size_arg(args, 1)
        data = resource(size)
        if rng is None or rng[0] >= size:
            return Faults.honest(size, rng)
        start, end = rng
        last = size - 1 if end is None else min(end, size - 1)
        body = data[start:last + 1]
        if kind == "wrong-start":
            n = last - start + 1
            return Answer(206, [("Content-Range", "bytes 0-%d/%d" % (n - 1, size))], data[:n])
        if kind == "past-end":
            if end is None:
                return Faults.honest(size, rng)
            last = min(end + 100, size - 1)
            return Answer(206, [("Content-Range", "bytes %d-%d/%d" % (start, last, size))],
                          data[start:last + 1])
        if kind == "missing":
            return Answer(206, [], body)
        if kind == "garbage":
            return Answer(206, [("Content-Range", "bytes %d-x%d/%d" % (start, last, size))], body)
        if kind == "only-total":
            return Answer(206, [("Content-Range", "bytes */%d" % size)], body)
        return Answer(400, [], b"unknown kind\n")

    def long_body(self, h, args, rng):
        kind = args[0] if args else ""
        size = self.size_arg(args, 1)
        data = resource(size)
        wrong = data[:EXTRA]  # bytes of another offset
        if kind == "200-length":
            return Answer(200, [], data, extra=wrong)
        if rng is None or rng[0] >= size:
            return Faults.honest(size, rng)
        a = Faults.honest(size, rng)
        a.extra = wrong
        if kind == "206-length":
            return a
        if kind == "206-chunked":
            a.framing = "chunked"
            return a
        if kind == "206-close":
            a.framing = "close"
            return a
        return Answer(400, [], b"unknown kind\n")

    def encoded(self, h, args, rng):
        a = Faults.honest(self.size_arg(args, 1), rng)
        a.headers.append(("Content-Encoding", args[0] if args else "gzip"))
        return a

    def lengths(self, h, args, rng):
        a = Faults.honest(self.size_arg(args, 1), rng)
        kind = args[0] if args else ""
        if kind == "conflict-after":
            a.late_headers.append(("Content-Length", str(len(a.body) - 7)))
            return a
        extra = {"same": 0, "conflict": 10}.get(kind)
        if extra is None:
            return Answer(400, [], b"unknown kind\n")
        a.headers.append(("Content-Length", str(len(a.body) + extra)))
        return a

    def cap(self, h, args, rng):
        cap = int(args[0]) if args else 1000
        size = self.size_arg(args, 1)
        a = Faults.honest(size, rng)
        if a.status == 206 and len(a.body) > cap:
            start = rng[0]
            a.body = a.body[:cap]
            a.headers = [("Accept-Ranges", "bytes"),
                         ("Content-Range", "bytes %d-%d/%d" % (start, start + cap - 1, size))]
        return a

    def per_user(self, h, args, rng):
        a = Faults.honest(self.size_arg(args, 1), rng)
        auth = h.headers.get("Authorization", "")
        etag = '"u-%08x"' % (zlib.crc32(auth.encode()) & 0xFFFFFFFF)
        im = h.headers.get("If-Match")
        if im is not None and im.strip() not in ("*", etag):
            return Answer(412, [("ETag", etag)], b"precondition failed\n")
        a.headers.append(("ETag", etag))
        return a

    def echo(self, h, args, rng):
        return Faults.honest(self.size_arg(args, 1), rng)

    def multipart(self, h, args, rng):
        kind = args[0] if args else ""
        size = self.size_arg(args, 1)
        if rng is None or rng[0] >= size:
            return Faults.honest(size, rng)
        part = Faults.honest(size, rng)
        cr = dict(part.headers)["Content-Range"]
        body = ("--%s\r\nContent-Type: application/octet-stream\r\nContent-Range: %s\r\n\r\n"
                % (BOUNDARY, cr)).encode() + part.body + ("\r\n--%s--\r\n" % BOUNDARY).encode()
        headers = [("Content-Type", "multipart/byteranges; boundary=" + BOUNDARY)]
        if kind == "with-range":
            headers.append(("Content-Range", cr))
        return Answer(206, headers, body)


    def byteranges(self, h, args, rng):
        kind = args[0] if args else ""
        size = self.size_arg(args, 1)
        data = resource(size)
        m = re.fullmatch(r"\s*bytes=(\d+-\d+(?:,\d+-\d+)*)\s*", h.headers.get("Range", ""))
        if not m:
            return Answer(400, [], b"not a list of ranges\n")
        asked = [tuple(int(x) for x in r.split("-")) for r in m.group(1).split(",")]
        first, last = asked[0][0], asked[-1][1]
        if kind == "busy-once" and h.server.note(("busy-once", h.headers.get("X-Test", "-"))) == 1:
            return Answer(503, [], b"try again\n")
        if kind == "whole":
            return Answer(200, [("Accept-Ranges", "bytes")], data)
        if kind == "unsatisfiable":
            return Answer(416, [("Content-Range", "bytes */%d" % size)], b"")
        if kind.startswith("single"):
            a, b = {"single": (first, last), "single-wide": (0, size - 1),
                    "single-first": asked[0]}[kind]
            return Answer(206, [("Content-Range", "bytes %d-%d/%d" % (a, b, size))],
                          data[a:b + 1])
        # Each part: [start, end, total, body, extra header lines].
        parts = [[a, b, size, data[a:b + 1], []] for a, b in asked]
        if kind == "coalesce":
            parts = [[asked[i][0], asked[min(i + 1, len(asked) - 1)][1], size, None, []]
                     for i in range(0, len(asked), 2)]
            for p in parts:
                p[3] = data[p[0]:p[1] + 1]
        elif kind == "extra-before":
            parts[0][0] -= 10
            parts[0][3] = data[parts[0][0]:parts[0][1] + 1]
        elif kind == "extra-after":
            parts[-1][1] += 10
            parts[-1][3] = data[parts[-1][0]:parts[-1][1] + 1]
        elif kind == "missing":
            del parts[1]
        elif kind == "out-of-order":
            parts[1], parts[2] = parts[2], parts[1]
        elif kind == "short-part":
            parts[1][3] = parts[1][3][:-20]
        elif kind == "long-part":
            parts[1][3] = data[parts[1][0]:parts[1][1] + 21]
        elif kind == "total-changes":
            parts[1][2] = size + 1
        elif kind == "other-total":
            for p in parts:
                p[2] = size + 5
        elif kind == "split":
            a, b = parts[1][0], parts[1][1]
            mid = (a + b) // 2
            parts[1:2] = [[a, mid, size, data[a:mid + 1], []],
                          [mid + 1, b, size, data[mid + 1:b + 1], []]]
        elif kind == "long-header":
            parts[1][4] = [("X-Padding", "p" * 10000)]
        elif kind == "extra-part":
            a = last + 100
            parts.append([a, a + 9, size, data[a:a + 10], []])
        eol = "\n" if kind == "lf" else "\r\n"
        boundary = "vorn=part" if kind == "quoted" else BOUNDARY
        out = [b"a preamble nobody reads" + eol.encode() if kind == "lf" else b""]
        for i, (a, b, total, body, extra) in enumerate(parts):
            names = ("content-type", "content-range") if kind == "quoted" else (
                "Content-Type", "Content-Range")
            lines = ["", "--" + boundary, "%s: application/octet-stream" % names[0]]
            if not (kind == "no-range" and i == 1):
                lines.append("%s: bytes %d-%d/%d" % (names[1], a, b, total))
            if kind == "quoted":
                extra = extra + [("x-part", str(i))]
            lines += ["%s: %s" % kv for kv in extra]
            head = (eol.join(lines) + eol + eol).encode()
            if kind == "lf" and i == 0:
                head = head[len(eol):]  # the preamble's line end is the delimiter's
            out.append(head)
            if kind == "cut" and i == 1:
                out.append(body[:len(body) // 2])
                return Answer(206, [("Content-Type", "multipart/byteranges; boundary=" +
                                     boundary)], b"".join(out), framing="close")
            out.append(body)
        if kind != "no-close":
            out.append((eol + "--" + boundary + "--" + eol).encode())
        else:
            out.append(eol.encode())
        if kind == "junk":
            out.append(b"junk after the last boundary\r\n")
        ctype = "multipart/byteranges"
        if kind == "quoted":
            ctype += '; boundary="%s"' % boundary
        elif kind != "no-boundary":
            ctype += "; boundary=" + boundary
        return Answer(206, [("Content-Type", ctype)], b"".join(out))

LM_BASE = 1600000000  # Last-Modified of version 0


class Versioned:
    """State of one tag's /res resource."""

    def __init__(self):
        self.lock = threading.Lock()
        self.version = 0
        self.requests = 0
        self.gets = 0
        self.last_fail = None
        self.log = []


def res_bytes(size, version):
    data = resource(size)
    x = (91 * version) & 0xFF
    return data if x == 0 else bytes(b ^ x for b in data)


def res_answer(h, state, args, q, head):
    """The answer of /res for this request, or None to drop the connection.
    Also returns how to cut the body: (cut_after or None, mode)."""
    size0 = int(args[0]) if args else DEFAULT_SIZE
    opt = lambda k, d=None: q.get(k, [d])[0]
    with state.lock:
        state.requests += 1
        n = state.requests
        if not head:
            state.gets += 1
        gets = state.gets
        now = time.monotonic()
        gap = opt("gap")
        if gap is not None and state.last_fail is not None and now - state.last_fail < float(gap):
            return Answer(400, [], b"too early\n"), None, None
        fail, times = opt("fail"), int(opt("times", "1"))
        headcut = fail == "headcut" and n <= times
        if headcut:
            state.last_fail = now
        elif fail is not None and n <= times:
            state.last_fail = now
            if fail == "drop":
                return None, None, None
            hdrs = []
            ra = opt("ra")
            if ra is not None:
                if ra.startswith("date:"):
                    ra = email.utils.formatdate(time.time() + int(ra[5:]), usegmt=True)
                hdrs.append(("Retry-After", ra))
            return Answer(int(fail), hdrs, b"try again\n"), None, None
        version = state.version
    size = size0 + int(opt("grow", "0")) * version
    etag = '"v%d-%d"' % (version, size)
    lm = email.utils.formatdate(LM_BASE + 86400 * version, usegmt=True)
    kind = opt("validator", "etag")
    vh = []
    if kind == "etag":
        vh = [("ETag", etag), ("Last-Modified", lm)]
    elif kind == "weak":
        vh = [("ETag", "W/" + etag)]
    elif kind == "lm":
        vh = [("Last-Modified", lm)]
    if head:
        hv = opt("head")
        if hv == "nolength":
            return Answer(200, [("Accept-Ranges", "bytes")] + vh, b"", framing="close"), None, None
        if hv is not None:
            return Answer(int(hv), [], b""), None, None
    rng = parse_range(h.headers.get("Range"))
    shift = int(opt("shift", "0"))
    if shift and rng is not None and not head and gets > 1:
        rng = (max(0, rng[0] - shift), rng[1])
    if opt("conditionals", "1") != "0":
        im = h.headers.get("If-Match")
        if im is not None and im.strip() not in ("*", etag):
            return Answer(412, [], b"precondition failed\n"), None, None
        ius = h.headers.get("If-Unmodified-Since")
        if ius is not None:
            t = email.utils.parsedate_to_datetime(ius).timestamp()
            if LM_BASE + 86400 * version > t:
                return Answer(412, [], b"precondition failed\n"), None, None
        ir = h.headers.get("If-Range")
        if ir is not None and ir.strip() not in (etag, lm):
            rng = None
    a = Faults.honest(size, rng)
    a.headers += vh
    if a.status in (200, 206):
        start = 0 if rng is None else rng[0]
        a.body = res_bytes(size, version)[start:start + len(a.body)]
    if opt("flip") == "1" and not head:
        with state.lock:
            state.version += 1
    if headcut:
        return a, 0, "headcut:" + opt("headlines", "2")
    cut = opt("cut") if gets == 1 else opt("cutlater")
    if head or cut is None or a.status not in (200, 206):
        return a, None, None
    if opt("bump_on_cut") == "1":
        with state.lock:
            state.version += 1
    return a, int(cut), opt("cutmode", "close")


ROUTES = {
    "ok": Faults.ok,
    "ignore-range-chunked": Faults.ignore_range_chunked,
    "ignore-range-close": Faults.ignore_range_close,
    "bad-content-range": Faults.bad_content_range,
    "long-body": Faults.long_body,
    "multipart": Faults.multipart,
    "byteranges": Faults.byteranges,
    "encoded": Faults.encoded,
    "echo": Faults.echo,
    "lengths": Faults.lengths,
    "cap": Faults.cap,
    "per-user": Faults.per_user,
}
# Paths whose HEAD is answered by their route, without a body.
HEAD_BY_ROUTE = {"encoded", "lengths", "per-user"}
# Paths whose honest HEAD answer names no range support.
NO_RANGES = {"ignore-range-chunked", "ignore-range-close"}

REASONS = {200: "OK", 204: "No Content", 206: "Partial Content", 400: "Bad Request",
           404: "Not Found", 412: "Precondition Failed", 416: "Range Not Satisfiable",
           503: "Service Unavailable"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass  # quiet: the tests read what they need from the answers

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def serve(self, head):
        parts = [p for p in self.path.split("?")[0].split("/") if p]
        route = ROUTES.get(parts[0]) if parts else None
        self.server.note((self.headers.get("X-Test", "-"), self.path))
        self.on_conn = getattr(self, "on_conn", 0) + 1
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if parts and parts[0] in ("echo", "per-user") and len(parts) > 1:
            with _echo_lock:
                _echo.setdefault(parts[1], []).append(
                    "".join("%s: %s\n" % kv for kv in self.headers.items()))
        if parts and parts[0] == "_echo":
            with _echo_lock:
                text = "\n".join(_echo.get(parts[1] if len(parts) > 1 else "", []))
            self.send(Answer(200, [], text.encode()), head)
            return
        if parts and parts[0] == "hop":
            to = q.get("to", ["/"])[0]
            self.send(Answer(int(q.get("status", ["302"])[0]), [("Location", to)],
                             b"moved\n"), head)
            return
        if parts and parts[0] == "drip":
            self.drip(Faults.size_arg(parts, 1), int(q.get("every", ["1000"])[0]), head,
                      int(q.get("bytes", ["1"])[0]), q.get("range", ["1"])[0] != "0")
            return
        if parts and parts[0] == "after":
            self.after(parts[1] if len(parts) > 1 else "", Faults.size_arg(parts, 2), head,
                       parts[3] if len(parts) > 3 else "")
            return
        if parts and parts[0] == "_sent" and len(parts) > 2:
            want = int(parts[2])
            with _sent_cond:
                ok = _sent_cond.wait_for(lambda: _sent.get(parts[1], 0) >= want, timeout=10)
            self.send(Answer(200 if ok else 504, [], b""), head)
            return
        if parts and parts[0] in ("res", "_bump", "_log"):
            self.serve_stateful(parts, head)
            return
        if route is None:
            self.send(Answer(404, [], b"no such behaviour\n"), head)
            return
        args = parts[1:]
        if head and parts[0] not in HEAD_BY_ROUTE:
            size = Faults.size_arg(args, 0 if parts[0] in ROUTES_SIZE_FIRST else 1)
            self.send(Faults.honest(size, None, parts[0] not in NO_RANGES), head)
            return
        self.send(route(Faults(), self, args, parse_range(self.headers.get("Range"))), head)

    def hung_up(self, timeout):
        """Waits up to timeout seconds; True when the client closed."""
        r, _, _ = select.select([self.connection], [], [], timeout)
        try:
            return bool(r) and not self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return True

    def drip(self, size, every_ms, head, per_tick=1, ranges=True):
        a = Faults.honest(size, parse_range(self.headers.get("Range")) if ranges else None)
        self.close_connection = True
        lines = ["HTTP/1.1 %d %s" % (a.status, REASONS.get(a.status, "Other"))]
        lines += ["%s: %s" % kv for kv in a.headers]
        lines.append("Content-Length: %d" % len(a.body))
        try:
            self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode())
            self.wfile.flush()
            if head:
                return
            for i in range(0, len(a.body), per_tick):
                if i > 0 and self.hung_up(every_ms / 1000.0):
                    return
                self.wfile.write(a.body[i:i + per_tick])
                self.wfile.flush()
        except OSError:
            pass

    def after(self, kind, size, head, tag):
        rng = parse_range(self.headers.get("Range"))
        if kind in ("junk-on-reuse", "drop-on-reuse") and self.on_conn > 1:
            self.close_connection = True
            try:
                if kind == "junk-on-reuse":
                    self.wfile.write(b"stray bytes from an earlier answer\r\n")
                    self.wfile.flush()
            except OSError:
                pass
            return
        a = Faults.honest(size, None if head else rng)
        if kind == "head-body" and head:
            self.send(a, False)  # the body follows the HEAD's answer
            return
        self.send(a, head)
        if kind == "second":
            self.send(Answer(200, [], b"a second answer nobody asked for\n"), False)
            with _sent_cond:
                _sent[tag] = _sent.get(tag, 0) + 1
                _sent_cond.notify_all()

    def serve_stateful(self, parts, head):
        state = self.server.state(self.headers.get("X-Test", "-"))
        if parts[0] == "_bump":
            with state.lock:
                state.version += 1
            self.send(Answer(204, [], b""), head)
            return
        if parts[0] == "_log":
            with state.lock:
                text = "".join("|".join(e) + "\n" for e in state.log)
            self.send(Answer(200, [], text.encode()), head)
            return
        g = lambda k: self.headers.get(k, "-")
        entry = [self.command, self.path, g("Range"), g("If-Range"), g("If-Match"),
                 g("If-Unmodified-Since"), "-"]
        with state.lock:
            state.log.append(entry)
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        a, cut, mode = res_answer(self, state, parts[1:], q, head)
        entry[6] = "drop" if a is None else str(a.status)
        if a is None:
            self.close_connection = True
            return
        if cut is None:
            self.send(a, head)
            return
        # The headers promise the whole body; only `cut` bytes of it follow.
        lines = ["HTTP/1.1 %d %s" % (a.status, REASONS.get(a.status, "Other"))]
        lines += ["%s: %s" % kv for kv in a.headers]
        lines.append("Content-Length: %d" % len(a.body))
        a.body = a.body[:cut]
        self.close_connection = True
        if mode.startswith("headcut:"):
            # The header block breaks off: its blank line never comes.
            try:
                self.wfile.write(("\r\n".join(lines[:int(mode[8:])]) + "\r\n").encode())
                self.wfile.flush()
            except OSError:
                pass
            return
        try:
            self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode() + a.body)
            self.wfile.flush()
            if mode == "stall":
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    r, _, _ = select.select([self.connection], [], [], 0.05)
                    if r and not self.connection.recv(1, socket.MSG_PEEK):
                        break
            elif mode == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
        except OSError:
            pass

    def send(self, a, head):
        lines = ["HTTP/1.1 %d %s" % (a.status, REASONS.get(a.status, "Other"))]
        lines += ["%s: %s" % kv for kv in a.headers]
        if a.framing == "length":
            lines.append("Content-Length: %d" % (len(a.body) if a.length is None else a.length))
        elif a.framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append("Connection: close")
        lines += ["%s: %s" % kv for kv in a.late_headers]
        out = ("\r\n".join(lines) + "\r\n\r\n").encode()
        if not head:
            payload = a.body + a.extra
            if a.framing == "chunked":
                for i in range(0, len(payload), CHUNK):
                    piece = payload[i:i + CHUNK]
                    out += b"%x\r\n" % len(piece) + piece + b"\r\n"
                out += b"0\r\n\r\n"
            else:
                out += payload
        try:
            self.wfile.write(out)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        # A body sent past its framing, or framed by the close, ends the
        # connection.
        if a.framing == "close" or (a.extra and a.framing == "length" and not head):
            self.close_connection = True


# Behaviours whose size is their first argument; the others take a kind first.
ROUTES_SIZE_FIRST = {"ok", "ignore-range-chunked", "ignore-range-close"}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address="127.0.0.1"):
        if ":" in address:
            self.address_family = socket.AF_INET6
        super().__init__((address, 0), Handler)
        self._seen = {}
        self._seen_lock = threading.Lock()

    def note(self, key):
        """How many requests with this key came so far, this one included."""
        with self._seen_lock:
            n = self._seen.get(key, 0) + 1
            self._seen[key] = n
            return n

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-body is part of the tests

    def state(self, tag):
        """The /res state of one X-Test tag."""
        with self._seen_lock:
            if not hasattr(self, "_states"):
                self._states = {}
            st = self._states.get(tag)
            if st is None:
                st = self._states[tag] = Versioned()
            return st


def exit_when_stdin_closes():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main():
    servers = [Server(), Server("::1"), Server()]
    # The other origins share the first one's state.
    for other in servers[1:]:
        other._seen, other._seen_lock = servers[0]._seen, servers[0]._seen_lock
        other._states = servers[0].__dict__.setdefault("_states", {})
    print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    for other in servers[1:]:
        threading.Thread(target=other.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
