#!/usr/bin/env python3
"""Signatures computed by botocore's signer (Debian's python3-botocore),
for comparing the transport's signer with an independent one.

Reads one JSON case a line on stdin: method, url, key_id, secret, token
(or null), region, service, when (seconds since the epoch) and lines (the
caller's header lines, "Name: value"). Writes one JSON line a case:
canonical, to_sign and authorization, as botocore makes them for a request
carrying x-amz-date, x-amz-content-sha256 (the empty body's hash), the
token, and the caller's x-amz-* lines; the Host comes from the URL, as
botocore derives it.
"""
import datetime
import hashlib
import json
import sys

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

for text in sys.stdin:
    case = json.loads(text)
    stamp = datetime.datetime.utcfromtimestamp(case["when"]).strftime("%Y%m%dT%H%M%SZ")
    req = AWSRequest(method=case["method"], url=case["url"])
    req.headers["x-amz-date"] = stamp
    req.headers["X-Amz-Content-SHA256"] = hashlib.sha256(b"").hexdigest()
    if case["token"]:
        req.headers["x-amz-security-token"] = case["token"]
    for line in case["lines"]:
        name, _, value = line.partition(":")
        if name.strip().lower().startswith("x-amz-") and value.strip():
            req.headers[name.strip()] = value
    req.context["timestamp"] = stamp
    cls = S3SigV4Auth if case["service"] == "s3" else SigV4Auth
    signer = cls(Credentials(case["key_id"], case["secret"]), case["service"], case["region"])
    canonical = signer.canonical_request(req)
    to_sign = signer.string_to_sign(req, canonical)
    headers = signer.headers_to_sign(req)
    auth = "AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s" % (
        signer.scope(req), signer.signed_headers(headers), signer.signature(to_sign, req))
    print(json.dumps({"canonical": canonical, "to_sign": to_sign, "authorization": auth}),
          flush=True)
