"""The remote file: an io.RawIOBase over one vorn handle."""
import ctypes
import io
import json
import threading

from . import _errors, _native, _settings

_core = _native.core

STRATEGIES = {"block": 0, "stream": 1}

# Failures the library returns without recording a message.
_UNRECORDED = {_errors.INVALID_ARG: "invalid argument", _errors.OOM: "out of memory"}

# The largest single read of readall: one call to the library per MiB.
_READALL_CHUNK = 1 << 20


class RawFile(io.RawIOBase):
    """Unbuffered reading of one remote resource. Made by Session.open and
    vorn.open with buffering=0; every readinto is one vorn_read, seek and
    tell are vorn_seek and vorn_position. Safe to share between threads:
    each call on the handle holds the file's lock, and close waits for a
    call in progress; after it every call raises ValueError.

    name is the URL with its credentials hidden, as vorn's report shows it;
    mode is "rb"."""

    mode = "rb"

    def __init__(self, url, session, handle, lines, owns_session=False):
        super().__init__()
        self.name = _native.mask_text(url)
        self._url = url
        self._session = session
        self._owns_session = owns_session
        self._lock = threading.Lock()
        # The handle keeps pointers to the header strings: they live here.
        self._lines = lines
        self._handle = handle

    def __repr__(self):
        state = " closed" if self.closed else ""
        return f"<vorn.RawFile{state} name={self.name!r} mode={self.mode!r}>"

    # -- the handle's state -------------------------------------------------

    def _check(self, rc):
        """Raises the error for a nonzero code. Argument errors and a cache
        that cannot be resized are not recorded on the handle; every other
        failure is, with its message."""
        if rc == 0:
            return
        name = _core.vorn_strerror(rc).decode()
        if rc in _UNRECORDED:
            raise _errors.error(rc, name, _UNRECORDED[rc], self._url)
        message = (_core.vorn_last_error_msg(self._handle) or b"").decode("utf-8", "replace")
        raise _errors.error(rc, name, message, self._url)

    def configure(self, strategy=None, cache_size=None, seek_threshold=None, large_read_bypass=None,
                  require_accept_ranges=False):
        """Applies the handle's settings (None keeps the library's default)."""
        with self._lock:
            h = self._open_handle()
            if strategy is not None:
                self._check(_core.vorn_set_strategy(h, strategy))
            if cache_size is not None:
                self._check(_core.vorn_set_cache_size(h, cache_size))
            if seek_threshold is not None:
                self._check(_core.vorn_set_seek_threshold(h, seek_threshold))
            if large_read_bypass is not None:
                self._check(_core.vorn_set_large_read_bypass(h, large_read_bypass))
            if require_accept_ranges:
                self._check(_core.vorn_set_require_accept_ranges(h, 1))

    def length(self):
        """The resource's length from the length probe (one request, or
        none when the cache layer or an earlier answer knows it), None when
        the server gives none. A missing resource, a refused connection or a
        failed TLS handshake raises here; open calls it unless lazy."""
        with self._lock:
            length = ctypes.c_int64(-1)
            rc = _core.vorn_length(self._open_handle(), ctypes.byref(length))
            if rc == _errors.LENGTH_UNKNOWN:
                return None
            self._check(rc)
            return length.value

    def _open_handle(self):
        if self._handle is None:
            raise ValueError("I/O operation on closed file")
        return self._handle

    # -- io.RawIOBase ------------------------------------------------------

    def readable(self):
        self._open_handle()
        return True

    def seekable(self):
        self._open_handle()
        return True

    def readinto(self, b):
        view = memoryview(b).cast("B")
        with self._lock:
            h = self._open_handle()
            if len(view) == 0:
                return 0
            got = ctypes.c_size_t(0)
            buf = (ctypes.c_char * len(view)).from_buffer(view)
            self._check(_core.vorn_read(h, buf, len(view), ctypes.byref(got)))
            if got.value == 0:
                self._check_whole()
            return got.value

    def _check_whole(self):
        # No bytes before the known length: the body ended early. Returning
        # the end of file here would pass a cut resource off as a whole one.
        length = ctypes.c_int64(-1)
        position = _core.vorn_position(self._handle)
        if _core.vorn_eof(self._handle) or _core.vorn_length(self._handle, ctypes.byref(length)):
            return
        if position < length.value:
            raise _errors.error(_errors.TRUNCATED, "truncated",
                                f"the body ended at byte {position} of {length.value}", self._url)

    def readall(self):
        parts = []
        while True:
            part = self.read(_READALL_CHUNK)
            if not part:
                return b"".join(parts)
            parts.append(part)

    def seek(self, offset, whence=io.SEEK_SET):
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        offset = _settings.integer(offset, "offset", _settings.INT64)
        with self._lock:
            h = self._open_handle()
            # A seek to or past the end succeeds, as on a local file: the
            # core drops the live stream rather than asking for bytes not
            # there.
            self._check(_core.vorn_seek(h, offset, whence))
            return _core.vorn_position(h)

    def tell(self):
        with self._lock:
            return _core.vorn_position(self._open_handle())

    def close(self):
        # Waits for a call in progress on another thread.
        with self._lock:
            handle, self._handle = self._handle, None
            if handle:
                _core.vorn_close(handle)
            session, self._session = self._session, None
        if session is not None and self._owns_session:
            session.close()
        super().close()

    # -- diagnostics -------------------------------------------------------

    def report(self):
        """vorn's JSON report of the handle, as a dict: the last error, what
        the server said, and the traffic counters."""
        with self._lock:
            text = _core.vorn_result_json(self._open_handle())
        return json.loads(text.decode("utf-8"))

    def cache_stats(self):
        """The counts of the cache layer the file reads through, as a dict
        (hits, misses, inner_requests, inner_bytes, ...: what the layer asked
        of the server), or None when it reads without one. The layer is the
        session's: its counts are those of every file of the session."""
        with self._lock:
            self._open_handle()
            session = self._session
        return session.cache_stats()


class BufferedFile(io.BufferedReader):
    """io.BufferedReader over a RawFile, with its report() and cache_stats()."""

    def report(self):
        return self.raw.report()

    def cache_stats(self):
        return self.raw.cache_stats()
