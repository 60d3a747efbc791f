"""vorn for Python: a remote resource, named by a URL, read as a file.

    import vorn, zipfile
    with vorn.open("https://example.org/data.zip") as f:
        print(zipfile.ZipFile(f).namelist())

vorn.open returns a binary file object (io.BufferedReader over a
vorn.RawFile, an io.RawIOBase; the raw file itself with buffering=0) that
reads with HTTP range requests through libvorn and libvorn_curl, under the
cache layer of libvorn_cache, loaded with ctypes: installed beside this
package, or from the directory named by VORN_LIBRARY_DIR. mem: URLs are served by the simulated transport from bytes
given as data=, with fault flags (the FAKE_* constants) as fault_flags=.

Failures raise vorn.Error (an OSError) or one of its subclasses, with vorn's
error code in .code, its name in .name and the recorded text in .message.
Opening makes no request: the first read or seek reports a missing resource.
"""
import io as _io

from . import _backend
from ._errors import (Error, HostNotFoundError, NotFoundError, RefusedError, TimedOutError,
                      TruncatedError)
from ._file import STRATEGIES, BufferedFile, RawFile

__all__ = ["open", "RawFile", "BufferedFile", "Error", "NotFoundError", "TimedOutError",
           "RefusedError", "HostNotFoundError", "TruncatedError"]

# Fault flags of the simulated transport (VORN_FAKE_* in vorn.h).
FAKE_NO_ACCEPT_RANGES = 0x0001
FAKE_IGNORE_RANGE_ADVERTISED = 0x0002
FAKE_ALWAYS_416 = 0x0004
FAKE_TRICKLE = 0x0008
FAKE_WRONG_ENTITY_LENGTH = 0x0010
FAKE_SHORT_ENTITY_LENGTH = 0x0020
FAKE_UNKNOWN_LENGTH = 0x0040
FAKE_TRUNCATE = 0x0080
FAKE_TIMEOUT = 0x0100
FAKE_DNS_FAIL = 0x0200
FAKE_REFUSED = 0x0400
FAKE_NOT_FOUND = 0x0800
FAKE_IGNORE_RANGE = 0x2000


def open(url, mode="rb", buffering=-1, *, strategy="stream", cache_size=None,
         seek_threshold=None, large_read_bypass=None, require_accept_ranges=False, headers=(),
         data=None, fault_flags=0, connect_timeout_ms=None, stall_timeout_s=None,
         total_timeout_ms=None, no_redirects=None, max_redirects=None, insecure=None,
         ca_file=None, proxy=None, user_agent=None, retries=None, cache_layer=True,
         cache_budget=None):
    """Opens url for reading.

    mode: "rb" only. buffering: 0 for the raw file, -1 for a buffer of
    io.DEFAULT_BUFFER_SIZE, or the buffer's size in bytes.

    The handle's settings, None keeping vorn's defaults:
      strategy            "stream" (one open-ended GET, read sequentially) or
                          "block" (bounded GETs through a block cache; best
                          for scattered reads such as a zip's directory)
      cache_size          block cache size in bytes
      seek_threshold      forward seeks up to this many bytes read and discard
      large_read_bypass   block reads above this size skip the cache
      require_accept_ranges  warn when the length probe sees no Accept-Ranges
      headers             header lines ("Name: value") sent with every request
    mem: URLs: data (bytes-like, the resource's bytes), fault_flags.
    http:// and https:// URLs, as in vorn_curl_options: connect_timeout_ms,
    stall_timeout_s, total_timeout_ms, no_redirects, max_redirects,
    insecure, ca_file, proxy, user_agent, and retries (0 = none); and the
    cache layer they are read through: cache_layer=False leaves it out,
    cache_budget is its memory budget in bytes (default 64 MiB, allocated as
    blocks are first used). The file's cache_stats() gives its counts.
    """
    if mode not in ("rb", "br"):
        raise ValueError(f"invalid mode {mode!r}: vorn files are read-only binary ('rb')")
    if strategy not in STRATEGIES:
        raise ValueError(f"strategy must be 'stream' or 'block', not {strategy!r}")
    if isinstance(headers, (str, bytes)):
        raise TypeError("headers is a sequence of 'Name: value' lines")
    headers = list(headers)
    network = {"connect_timeout_ms": connect_timeout_ms, "stall_timeout_s": stall_timeout_s,
               "total_timeout_ms": total_timeout_ms, "no_redirects": no_redirects,
               "max_redirects": max_redirects, "insecure": insecure, "ca_file": ca_file,
               "proxy": proxy, "user_agent": user_agent, "retries": retries}
    backend = _backend.make_backend(url, data, fault_flags, network, cache_layer, cache_budget)
    raw = RawFile(url, backend, headers, STRATEGIES[strategy])
    try:
        raw.configure(cache_size=cache_size, seek_threshold=seek_threshold,
                      large_read_bypass=large_read_bypass,
                      require_accept_ranges=require_accept_ranges)
    except BaseException:
        raw.close()
        raise
    if buffering == 0:
        return raw
    size = _io.DEFAULT_BUFFER_SIZE if buffering < 0 else buffering
    return BufferedFile(raw, size)
