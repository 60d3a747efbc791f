"""The remote file: an io.RawIOBase over one vorn handle."""
import ctypes
import io
import json

from . import _errors, _native

_core = _native.core

STRATEGIES = {"block": 0, "stream": 1}

# Failures the library returns without recording a message.
_UNRECORDED = {_errors.INVALID_ARG: "invalid argument", _errors.OOM: "out of memory"}

# The largest single read of readall: one call to the library per MiB.
_READALL_CHUNK = 1 << 20


class RawFile(io.RawIOBase):
    """Unbuffered reading of one remote resource. Made by vorn.open with
    buffering=0; every readinto is one vorn_read, seek and tell are
    vorn_seek and vorn_position. Not to be shared between threads."""

    def __init__(self, url, backend, headers, strategy):
        super().__init__()
        self.name = url
        self._handle = None
        self._backend = backend
        self._strategy = strategy
        # The handle keeps pointers to the header strings: they live here.
        self._headers = [h.encode() for h in headers]
        array = (ctypes.c_char_p * len(self._headers))(*self._headers)
        self._handle = _core.vorn_open_with_headers(
            ctypes.byref(backend.record), url.encode(), array if self._headers else None,
            len(self._headers))
        if not self._handle:
            backend.free()
            raise _errors.error(_errors.INVALID_ARG, "invalid_arg", "cannot open the URL", url)
        _core.vorn_set_strategy(self._handle, strategy)

    # -- the handle's state -------------------------------------------------

    def _check(self, rc):
        """Raises the error for a nonzero code. Argument errors and a cache
        that cannot be resized are not recorded on the handle; every other
        failure is, with its message."""
        if rc == 0:
            return
        name = _core.vorn_strerror(rc).decode()
        if rc in _UNRECORDED:
            raise _errors.error(rc, name, _UNRECORDED[rc], self.name)
        message = (_core.vorn_last_error_msg(self._handle) or b"").decode("utf-8", "replace")
        raise _errors.error(rc, name, message, self.name)

    def configure(self, cache_size=None, seek_threshold=None, large_read_bypass=None,
                  require_accept_ranges=False):
        """Applies the handle's settings (None keeps the library's default)."""
        if cache_size is not None:
            self._check(_core.vorn_set_cache_size(self._handle, cache_size))
        if seek_threshold is not None:
            self._check(_core.vorn_set_seek_threshold(self._handle, seek_threshold))
        if large_read_bypass is not None:
            self._check(_core.vorn_set_large_read_bypass(self._handle, large_read_bypass))
        if require_accept_ranges:
            self._check(_core.vorn_set_require_accept_ranges(self._handle, 1))

    def _open_handle(self):
        if self.closed:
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
        h = self._open_handle()
        view = memoryview(b).cast("B")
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
                                f"the body ended at byte {position} of {length.value}", self.name)

    def readall(self):
        parts = []
        while True:
            part = self.read(_READALL_CHUNK)
            if not part:
                return b"".join(parts)
            parts.append(part)

    def seek(self, offset, whence=io.SEEK_SET):
        h = self._open_handle()
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        # A seek to or past the end succeeds, as on a local file: the core
        # drops the live stream rather than asking for bytes not there.
        rc = _core.vorn_seek(h, offset, whence)
        self._check(rc)
        return _core.vorn_position(h)

    def tell(self):
        return _core.vorn_position(self._open_handle())

    def close(self):
        if self._handle:
            handle, self._handle = self._handle, None
            _core.vorn_close(handle)
        if getattr(self, "_backend", None) is not None:
            self._backend.free()
        super().close()

    # -- diagnostics -------------------------------------------------------

    def report(self):
        """vorn's JSON report of the handle, as a dict: the last error, what
        the server said, and the traffic counters."""
        return json.loads(_core.vorn_result_json(self._open_handle()).decode("utf-8"))

    def cache_stats(self):
        """The counts of the cache layer the file reads through, as a dict
        (hits, misses, inner_requests, inner_bytes, ...: what the layer asked
        of the server), or None when it reads without one."""
        self._open_handle()
        return self._backend.cache_stats()


class BufferedFile(io.BufferedReader):
    """io.BufferedReader over a RawFile, with its report() and cache_stats()."""

    def report(self):
        return self.raw.report()

    def cache_stats(self):
        return self.raw.cache_stats()
