"""vorn for Python: a remote resource, named by a URL, read as a file.

    import vorn, zipfile
    with vorn.open("https://example.org/data.zip") as f:
        print(zipfile.ZipFile(f).namelist())

vorn.open returns a binary file object (io.BufferedReader over a
vorn.RawFile, an io.RawIOBase; the raw file itself with buffering=0) that
reads with HTTP range requests through libvorn and the transport stack of
libvorn_stack (libvorn_curl under the cache layer of libvorn_cache), loaded
with ctypes (see vorn._native for where the libraries are looked for).
Files opened from one vorn.Session share its transports: connections, the cache layer and its prefetch; vorn.open uses a
default session unless it is given settings of the transport. vorn.fsspec is
a filesystem for fsspec (and pandas, zarr, dask) over vorn+http://,
vorn+https:// and vorn+s3:// URLs. s3://BUCKET/KEY URLs are read with
signed requests, with the keys of the s3_* settings (see vorn.Session).
mem: URLs are served by the simulated transport from
bytes given as data=, with fault flags (the FAKE_* constants) as
fault_flags=.

Failures raise vorn.Error (an OSError) or one of its subclasses, with vorn's
error code in .code, its name in .name and the recorded text in .message;
URLs in errors, names and reprs have their credentials hidden. Opening asks
for the resource's length, so a missing resource, a refused connection or a
failed TLS handshake fails the open (lazy=True makes no request there).
"""
import threading as _threading

from . import _backend, _settings
from ._errors import (Error, HostNotFoundError, NotFoundError, RefusedError, TimedOutError,
                      TruncatedError)
from ._file import BufferedFile, RawFile
from ._session import STACK_SETTINGS as _STACK_SETTINGS
from ._session import Session
from ._version import __version__

__all__ = ["open", "Session", "RawFile", "BufferedFile", "Error", "NotFoundError",
           "TimedOutError", "RefusedError", "HostNotFoundError", "TruncatedError",
           "__version__"]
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


_default = None
_default_lock = _threading.Lock()


def default_session():
    """The session vorn.open uses when given no transport settings."""
    global _default
    with _default_lock:
        if _default is None or _default.closed:
            _default = Session()
        return _default


def open(url, mode="rb", buffering=-1, *, headers=None, strategy=None, cache_size=None,
         seek_threshold=None, large_read_bypass=None, require_accept_ranges=None, lazy=None,
         **transport):
    """Opens url for reading, as Session.open does (see there for mode,
    buffering, headers and the handle's settings).

    Without transport settings the file is opened on the default session,
    sharing its connections and cache layer with every other such file.
    Given any of the settings of a Session's transport (network settings
    such as retries or total_timeout_ms, cache_layer, cache_budget, ...,
    and data and fault_flags for mem: URLs) the file gets a session of its
    own, closed with it; its cache_stats() are then the file's alone.
    """
    unknown = sorted(k for k in transport if k not in _STACK_SETTINGS)
    if unknown:
        raise TypeError(f"open() got an unexpected keyword argument {unknown[0]!r}")
    handle = {"headers": headers, "strategy": strategy, "cache_size": cache_size,
              "seek_threshold": seek_threshold, "large_read_bypass": large_read_bypass,
              "require_accept_ranges": require_accept_ranges, "lazy": lazy}
    if not transport:
        return default_session().open(url, mode, buffering, **handle)
    kind = _backend.url_kind(_settings.url(url))
    mem_only = sorted(k for k in transport if k in ("data", "fault_flags"))
    if kind == _backend.MEM and len(mem_only) < len(transport):
        others = sorted(k for k in transport if k not in mem_only)
        raise ValueError(f"{', '.join(others)} apply to http:// and https:// URLs only")
    if kind in (_backend.HTTP, _backend.S3) and mem_only:
        raise ValueError(f"{', '.join(mem_only)} apply to mem: URLs only")
    session = Session(**transport)
    try:
        return session.open(url, mode, buffering, _owns_session=True, **handle)
    except BaseException:
        session.close()
        raise
