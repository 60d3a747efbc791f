#!/usr/bin/env python3
"""A small S3-compatible object store for the tests, that checks the
signature of every request with botocore's signer (Debian's
python3-botocore), an implementation independent of the one under test.

Binds two listeners on 127.0.0.1, free ports: the store, and a plain web
server (another origin) that serves the same objects unsigned and notes
what credentials reached it. Prints "PORTS <store> <plain>" as the first
line of stdout and serves until its stdin closes, so it never outlives the
test process that started it.

Options:
  --key ID:SECRET[:TOKEN]   a key pair the store knows (repeatable); with a
                            token, requests must carry it as
                            x-amz-security-token
  --expired TOKEN           a session token that has expired
  --region NAME             the store's region (default us-east-1)
  --skew SECONDS            the store's clock runs this far ahead
  --object BUCKET/KEY=FILE  an object (repeatable); FILE's bytes
  --redirect BUCKET/KEY=WHERE:BUCKET2/KEY2
                            a 307 to BUCKET2/KEY2, WHERE "store" (the same
                            origin) or "plain" (the other one)
  --break BUCKET/KEY=N      the first GET of the object sends N body bytes
                            of its answer, then closes the connection
  --busy BUCKET/KEY         the first request of the object gets 503 SlowDown
  --log FILE                one JSON line per request: listener, method,
                            path, host, status, code, and the names of the
                            credential headers that came (authorization,
                            x-amz-*)

Objects are addressed path-style (/BUCKET/KEY) or virtual-host style (Host
BUCKET.localhost:PORT). GET honours "Range: bytes=A-B" and "bytes=A-";
answers carry ETag, Last-Modified and Accept-Ranges. Refusals are S3's XML
error documents: AccessDenied, InvalidAccessKeyId, SignatureDoesNotMatch,
RequestTimeTooSkewed (more than 15 minutes apart), ExpiredToken,
InvalidToken, InvalidRequest (no x-amz-content-sha256), NoSuchBucket and
NoSuchKey.
"""
import argparse
import datetime
import email.utils
import hashlib
import hmac
import json
import os
import re
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_RE = re.compile(
    r"AWS4-HMAC-SHA256 Credential=([^/,]+)/(\d{8})/([^/,]+)/([^/,]+)/aws4_request,\s*"
    r"SignedHeaders=([a-z0-9;-]+),\s*Signature=([0-9a-f]{64})$")


class Store:
    def __init__(self, args):
        self.keys = {}
        for k in args.key:
            parts = k.split(":", 2)
            self.keys[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else None)
        self.expired = set(args.expired)
        self.region = args.region
        self.skew = args.skew
        self.objects = {}
        for o in args.object:
            name, path = o.split("=", 1)
            with open(path, "rb") as f:
                self.objects[name] = f.read()
        self.redirects = dict(r.split("=", 1) for r in args.redirect)
        self.breaks = {b.split("=", 1)[0]: int(b.split("=", 1)[1]) for b in args.break_}
        self.busy = set(args.busy)
        self.lock = threading.Lock()
        self.log = open(args.log, "a") if args.log else None
        self.plain_port = 0

    def note(self, entry):
        if not self.log:
            return
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    def once(self, table, name):
        """Whether the object's one-time behaviour in table is still due."""
        with self.lock:
            if name in table:
                if isinstance(table, set):
                    table.discard(name)
                    return True
                return table.pop(name)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "teststore"

    def log_message(self, *a):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this, each
        # answer on a kept connection waits for the client's delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # What the request names: (bucket, key) from the Host or the path.
    def target(self):
        path = self.path.split("?", 1)[0]
        host = self.headers.get("Host", "").split(":")[0].lower()
        if host.endswith(".localhost"):
            return host[: -len(".localhost")], unquote(path[1:])
        bucket, _, key = path[1:].partition("/")
        return unquote(bucket), unquote(key)

    def credential_headers(self):
        return sorted({n.lower() for n in self.headers.keys()
                       if n.lower() == "authorization" or n.lower().startswith("x-amz-")})

    def send(self, status, headers, body=b"", code=None, head=False):
        self.server.store.note({
            "listener": self.server.name, "method": self.command, "path": self.path,
            "host": self.headers.get("Host", ""), "status": status, "code": code,
            "credentials": self.credential_headers()})
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def refuse(self, status, code, message, extra=""):
        bucket, key = self.target()
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code>"
                "<Message>%s</Message>%s<Resource>/%s/%s</Resource><RequestId>1</RequestId>"
                "</Error>" % (code, message, extra, bucket, key)).encode()
        self.send(status, [("Content-Type", "application/xml")], body, code,
                  head=self.command == "HEAD")

    # The refusal the request earns, as (status, code, message, extra), or None.
    def check(self):
        store = self.server.store
        auth = self.headers.get("Authorization")
        if not auth:
            return 403, "AccessDenied", "Anonymous access is forbidden", ""
        m = AUTH_RE.match(auth)
        if not m:
            return 400, "AuthorizationHeaderMalformed", "The authorization header is malformed", ""
        key_id, date, region, service, signed, signature = m.groups()
        if key_id not in store.keys:
            return 403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist", ""
        if region != store.region or service != "s3":
            return 400, "AuthorizationHeaderMalformed", "the region '%s' is wrong" % region, ""
        if "x-amz-content-sha256" not in self.headers:
            return 400, "InvalidRequest", \
                "Missing required header for this request: x-amz-content-sha256", ""
        if self.headers["x-amz-content-sha256"] not in (
                hashlib.sha256(b"").hexdigest(), "UNSIGNED-PAYLOAD"):
            return 400, "XAmzContentSHA256Mismatch", "The content SHA-256 does not match", ""
        amz_date = self.headers.get("x-amz-date", "")
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
        except ValueError:
            return 403, "AccessDenied", "x-amz-date is missing or malformed", ""
        now = datetime.datetime.utcnow() + datetime.timedelta(seconds=store.skew)
        if abs((now - when).total_seconds()) > 900:
            return 403, "RequestTimeTooSkewed", \
                "The difference between the request time and the current time is too large.", ""
        names = signed.split(";")
        if "host" not in names or "x-amz-date" not in names or date != amz_date[:8]:
            return 403, "AccessDenied", "host and x-amz-date must be signed", ""
        for n in self.credential_headers():
            if n != "authorization" and n not in names:
                return 403, "AccessDenied", \
                    "There were headers present in the request which were not signed", ""
        secret, token = store.keys[key_id]
        sent_token = self.headers.get("x-amz-security-token")
        if sent_token in store.expired:
            return 400, "ExpiredToken", "The provided token has expired.", ""
        if token is not None and sent_token != token:
            return 400, "InvalidToken", "The provided token is malformed or otherwise invalid.", ""

        headers = {}
        for n in names:
            values = self.headers.get_all(n)
            if values is None:
                return 403, "AccessDenied", "signed header %s is missing" % n, ""
            headers[n] = ",".join(values)
        req = AWSRequest(method=self.command, url="http://%s%s" % (headers["host"], self.path),
                         headers=headers)
        req.context["timestamp"] = amz_date
        signer = S3SigV4Auth(Credentials(key_id, secret), "s3", region)
        canonical = signer.canonical_request(req)
        to_sign = signer.string_to_sign(req, canonical)
        if not hmac.compare_digest(signer.signature(to_sign, req), signature):
            # As S3 does, the document quotes what was signed and the key id.
            extra = "<AWSAccessKeyId>%s</AWSAccessKeyId><StringToSign>%s</StringToSign>" % (
                key_id, to_sign)
            return 403, "SignatureDoesNotMatch", \
                "The request signature we calculated does not match the signature you " \
                "provided. Check your key and signing method.", extra
        return None

    def serve(self, signed):
        store = self.server.store
        head = self.command == "HEAD"
        if signed:
            refusal = self.check()
            if refusal:
                return self.refuse(*refusal)
        bucket, key = self.target()
        name = bucket + "/" + key
        if signed and store.once(store.busy, name):
            return self.refuse(503, "SlowDown", "Please reduce your request rate.")
        where = store.redirects.get(name)
        if signed and where:
            origin, _, to = where.partition(":")
            port = self.server.server_address[1] if origin == "store" else store.plain_port
            return self.send(307, [("Location", "http://127.0.0.1:%d/%s" % (port, to))],
                             head=head)
        if not any(n.startswith(bucket + "/") for n in store.objects):
            return self.refuse(404, "NoSuchBucket", "The specified bucket does not exist")
        data = store.objects.get(name)
        if data is None:
            return self.refuse(404, "NoSuchKey", "The specified key does not exist.")
        size = len(data)
        common = [("ETag", '"%s"' % hashlib.md5(data).hexdigest()),
                  ("Last-Modified", email.utils.formatdate(1700000000, usegmt=True)),
                  ("Accept-Ranges", "bytes")]
        rng = self.headers.get("Range")
        m = re.match(r"bytes=(\d+)-(\d*)$", rng or "")
        if head or not m:
            return self.send(200, common, data, head=head)
        start = int(m.group(1))
        end = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
        if start >= size:
            return self.send(416, common + [("Content-Range", "bytes */%d" % size)])
        body = data[start:end + 1]
        cut = store.once(store.breaks, name)
        if cut is not None:
            self.server.store.note({"listener": self.server.name, "method": "GET",
                                    "path": self.path, "status": 206, "code": "broken",
                                    "credentials": self.credential_headers()})
            self.send_response(206)
            for k, v in common + [("Content-Range", "bytes %d-%d/%d" % (start, end, size)),
                                  ("Content-Length", str(len(body)))]:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            return None
        return self.send(206, common + [("Content-Range", "bytes %d-%d/%d" % (start, end, size))],
                         body)

    def do_GET(self):
        self.serve(self.server.name == "store")

    def do_HEAD(self):
        self.serve(self.server.name == "store")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--key", action="append", default=[])
    p.add_argument("--expired", action="append", default=[])
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--skew", type=int, default=0)
    p.add_argument("--object", action="append", default=[])
    p.add_argument("--redirect", action="append", default=[])
    p.add_argument("--break", dest="break_", action="append", default=[])
    p.add_argument("--busy", action="append", default=[])
    p.add_argument("--log")
    args = p.parse_args()
    store = Store(args)
    servers = []
    for name in ("store", "plain"):
        s = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        s.daemon_threads = True
        s.name = name
        s.store = store
        servers.append(s)
        threading.Thread(target=s.serve_forever, daemon=True).start()
    store.plain_port = servers[1].server_address[1]
    print("PORTS %d %d" % (servers[0].server_address[1], store.plain_port), flush=True)
    try:
        sys.stdin.read()
    finally:
        os._exit(0)


if __name__ == "__main__":
    main()
