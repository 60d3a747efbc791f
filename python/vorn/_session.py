"""Sessions: one transport stack shared by every file opened from it."""
import contextlib
import io
import threading
import weakref

from . import _backend, _settings
from ._file import STRATEGIES, BufferedFile, RawFile


# The read size of cat_ranges for a range to the end of a resource.
_WHOLE_READ = 8 << 20

# The settings of a session that are the stack's, not a handle's.
STACK_SETTINGS = _backend.NETWORK_SETTINGS + tuple(_backend.LAYER_SETTINGS) + (
    "cache_layer", "data", "fault_flags") + _backend.S3_SETTINGS
# The settings a session gives every handle, each file may change them.
HANDLE_SETTINGS = ("strategy", "cache_size", "seek_threshold", "large_read_bypass",
                   "require_accept_ranges", "lazy")


def _handle_settings(strategy, cache_size, seek_threshold, large_read_bypass,
                     require_accept_ranges, lazy):
    if strategy is not None and strategy not in STRATEGIES:
        raise ValueError(f"strategy must be 'stream' or 'block', not {strategy!r}")
    return {"strategy": strategy,
            "cache_size": _settings.integer(cache_size, "cache_size", _settings.SIZE),
            "seek_threshold": _settings.integer(seek_threshold, "seek_threshold",
                                                _settings.INT64),
            "large_read_bypass": _settings.integer(large_read_bypass, "large_read_bypass",
                                                   _settings.SIZE),
            "require_accept_ranges": _settings.flag(require_accept_ranges,
                                                    "require_accept_ranges"),
            "lazy": _settings.flag(lazy, "lazy")}


class Session:
    """A transport stack shared by every file opened from it: one pool of
    connections, one cache layer (one memory budget, one prefetch), one set
    of counts. Safe to use from any number of threads.

        with vorn.Session(retries=2, headers={"Authorization": "Bearer ..."}) as s:
            with s.open("https://example.org/a.zip", strategy="block") as f:
                ...
            parts = s.cat_ranges("https://example.org/b.bin", [(0, 100), (5000, 6000)])

    Settings, None keeping vorn's defaults:
      headers             a dict {name: value} or a list of "Name: value"
                          lines, sent with every request
      strategy, cache_size, seek_threshold, large_read_bypass,
      require_accept_ranges, lazy
                          every file's handle settings (see open)
      connect_timeout_ms, stall_timeout_s, total_timeout_ms, low_speed_limit,
      no_redirects, max_redirects, insecure, ca_file, proxy, user_agent,
      retries (0 = none), retry_delay_ms, retry_max_delay_ms, no_resume,
      no_change_detection, no_head_fallback, max_host_connections,
      http_version ("1.1", "2" or "2-prior")
                          the network transport's, as in vorn_curl_options
      cache_layer         False: no cache layer over the network transport
      cache_budget, cache_block_size, cache_readahead, prefetch_parallel,
      prefetch_gap        the cache layer's, as in vorn_cache_options
      data, fault_flags   the bytes and faults of the simulated transport
                          that serves mem: URLs
      s3_key_id, s3_secret, s3_token, s3_region, s3_endpoint, s3_path_style
                          the keys and the store of s3://BUCKET/KEY URLs, as
                          in vorn_curl_sigv4 (the secret and the token are
                          never shown in any message)
      s3_from_environment True: keys not given come from AWS_ACCESS_KEY_ID,
                          AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION
                          and the credentials file; False (the default): the
                          environment is not read
    """

    def __init__(self, *, headers=None, strategy=None, cache_size=None, seek_threshold=None,
                 large_read_bypass=None, require_accept_ranges=None, lazy=None, cache_layer=True,
                 data=None, fault_flags=0, **transport):
        layer = {k: transport.pop(k) for k in list(transport) if k in _backend.LAYER_SETTINGS}
        s3 = {k: transport.pop(k) for k in list(transport) if k in _backend.S3_SETTINGS}
        unknown = sorted(k for k in transport if k not in _backend.NETWORK_SETTINGS)
        if unknown:
            raise TypeError(f"unknown setting {unknown[0]!r}")
        self._lines = _settings.headers(headers)
        self._defaults = _handle_settings(strategy, cache_size, seek_threshold,
                                          large_read_bypass, require_accept_ranges, lazy)
        self._stack = _backend.Stack(transport, cache_layer, layer, data, fault_flags, s3)
        self._lock = threading.Condition()
        self._files = weakref.WeakSet()
        self._closed = False
        self._calls = 0   # calls on the stack in progress, which close waits for
        # A session dropped unclosed frees its transports: its files hold it,
        # so none is open then. Not at exit, when files may still be open.
        weakref.finalize(self, self._stack.free).atexit = False

    def __repr__(self):
        return f"<vorn.Session{' closed' if self._closed else ''}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def closed(self):
        return self._closed

    @contextlib.contextmanager
    def _using(self):
        """Holds the stack open for a call: close waits for it to end."""
        with self._lock:
            if self._closed:
                raise ValueError("the session is closed")
            self._calls += 1
        try:
            yield self._stack
        finally:
            with self._lock:
                self._calls -= 1
                self._lock.notify_all()

    # -- files ------------------------------------------------------------

    def _lines_for(self, headers):
        return [line.encode() for line in self._lines + _settings.headers(headers)]

    def open(self, url, mode="rb", buffering=-1, *, headers=None, strategy=None,
             cache_size=None, seek_threshold=None, large_read_bypass=None,
             require_accept_ranges=None, lazy=None, _owns_session=False):
        """Opens url for reading, as a binary file object.

        mode: "rb" only. buffering: 0 for the raw file (a vorn.RawFile),
        -1 for a buffer of io.DEFAULT_BUFFER_SIZE, or the buffer's size.
        headers: lines sent besides the session's. The handle's settings
        (None keeps the session's):
          strategy            "stream" (one open-ended GET, read sequentially)
                              or "block" (bounded GETs through a block cache;
                              best for scattered reads such as a zip's
                              directory)
          cache_size          the handle's block cache size in bytes
          seek_threshold      forward seeks up to this many bytes read and
                              discard
          large_read_bypass   block reads above this size skip the cache
          require_accept_ranges  warn when the length probe sees no
                              Accept-Ranges
          lazy                True: make no request at open, so a missing
                              resource fails the first read; by default
                              open asks for the length and fails there
        """
        url = _settings.url(url)
        if mode not in ("rb", "br"):
            raise ValueError(f"invalid mode {mode!r}: vorn files are read-only binary ('rb')")
        buffering = _settings.integer(buffering, "buffering", _settings.INT64)
        given = _handle_settings(strategy, cache_size, seek_threshold, large_read_bypass,
                                 require_accept_ranges, lazy)
        settings = {k: given[k] if given[k] is not None else self._defaults[k] for k in given}
        lines = self._lines_for(headers)
        with self._lock:
            if self._closed:
                raise ValueError("the session is closed")
            handle = self._stack.open(url, lines)
            raw = RawFile(url, self, handle, lines, _owns_session)
            self._files.add(raw)
        try:
            strategy = settings["strategy"] or "stream"
            raw.configure(strategy=STRATEGIES[strategy], cache_size=settings["cache_size"],
                          seek_threshold=settings["seek_threshold"],
                          large_read_bypass=settings["large_read_bypass"],
                          require_accept_ranges=bool(settings["require_accept_ranges"]))
            if not settings["lazy"]:
                raw.length()
        except BaseException:
            raw.close()
            raise
        if buffering == 0:
            return raw
        size = io.DEFAULT_BUFFER_SIZE if buffering < 0 else buffering
        return BufferedFile(raw, size)

    # -- ranges -----------------------------------------------------------

    @staticmethod
    def _pairs(ranges):
        """Each (start, end) as checked ints: start None is 0, end None stays."""
        out = []
        for start, end in ranges:
            start = 0 if start is None else _settings.integer(start, "start", _settings.INT64)
            end = None if end is None else _settings.integer(end, "end", _settings.INT64)
            out.append((start, end))
        return out

    @staticmethod
    def _bounds(f, pairs):
        """(offset, length) of each (start, end) pair: end exclusive, None
        for the end of the resource, negative ones counted from the end."""
        out = []
        size = None
        for start, end in pairs:
            if start < 0 or end is None or end < 0:
                if size is None:
                    size = f.seek(0, io.SEEK_END)
                start = max(0, size + start) if start < 0 else start
                end = size if end is None else (max(0, size + end) if end < 0 else end)
            out.append((start, max(0, end - start)))
        return out

    def prefetch(self, url, ranges, headers=None):
        """Brings the (start, end) byte ranges of url (end exclusive) into the
        cache layer ahead of use, several requests at once; returns when all
        are in or have failed (a failed one fails again when read). Without a
        layer (mem: URLs, cache_layer=False) fetches nothing."""
        url = _settings.url(url)
        pairs = [(_settings.integer(s, "start", _settings.INT64),
                  _settings.integer(e, "end", _settings.INT64)) for s, e in ranges]
        if any(s < 0 or e < s for s, e in pairs):
            raise ValueError("prefetch ranges are (start, end) with 0 <= start <= end")
        with self._using() as stack:
            stack.prefetch(url, self._lines_for(headers), [(s, e - s) for s, e in pairs])

    def cat_ranges(self, url, ranges, headers=None):
        """The bytes of each (start, end) range of url, as a list: end
        exclusive, None meaning the end of the resource, negative values
        counted from the end, cut at the end as slices are. The ranges are
        prefetched together through the cache layer first; one range to the
        end is one read of the rest."""
        pairs = self._pairs(ranges)
        if len(pairs) == 1 and pairs[0][0] >= 0 and pairs[0][1] is None:
            # The rest of the resource, of a length not known yet: reads as
            # large as the layer fetches at once, without a probe first.
            with self.open(url, buffering=0, headers=headers, strategy="block", cache_size=0,
                           lazy=True) as f:
                f.seek(pairs[0][0])
                parts = []
                while True:
                    part = f.read(_WHOLE_READ)
                    if not part:
                        return [b"".join(parts)]
                    parts.append(part)
        with self.open(url, buffering=0, headers=headers, strategy="block", cache_size=0,
                       lazy=True) as f:
            bounds = self._bounds(f, pairs)
            with self._using() as stack:
                stack.prefetch(url, f._lines, bounds)
            out = []
            for offset, length in bounds:
                f.seek(offset)
                buf = bytearray(length)
                view = memoryview(buf)
                got = 0
                while got < length:
                    n = f.readinto(view[got:])
                    if not n:
                        break
                    got += n
                out.append(bytes(view[:got]))
            return out

    def info(self, url, headers=None):
        """What the length probe says of url: {"name", "size" (None when the
        server gives no length), "type": "file"}. A missing resource raises
        vorn.NotFoundError (a FileNotFoundError)."""
        with self.open(url, buffering=0, headers=headers, strategy="block", lazy=True) as f:
            return {"name": url, "size": f.length(), "type": "file"}

    # -- counts and the end -----------------------------------------------

    def cache_stats(self):
        """The cache layer's counts as a dict (hits, misses, inner_requests,
        inner_bytes, windows, ...), or None while no file of the session reads
        through a layer."""
        return self.stats()["layer"]

    def stats(self):
        """{"layer": the cache layer's counts, "wire": what reached the
        network (requests, connections, ...)}; None for each not built."""
        with self._using() as stack:
            layer, wire = stack.counts()
        return {"layer": layer, "wire": wire}

    def close(self):
        """Closes every file still open on the session (waiting for reads in
        progress), then frees its transports. Closing twice does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            files = list(self._files)
        for f in files:
            f.close()
        with self._lock:
            while self._calls:
                self._lock.wait()
        self._stack.free()
