"""The transport stack of a session: the one place that knows about URL
schemes and builds transports.

mem:NAME is served by the simulated transport from the bytes given as data
(with the fault flags fault_flags); http:// and https:// go through
libvorn_curl with the network settings given, under the cache layer
(libvorn_cache) unless cache_layer is false. Each transport is built when
the first URL of its kind is opened and then shared by every handle of
that kind: one pool of connections, one cache of blocks, one set of counts.
"""
import ctypes
import threading

from . import _errors, _native, _settings

# Network settings (fields of vorn_curl_options) and their checks. retries is
# the tool's --retries: 0 means none.
NETWORK_INTS = ("connect_timeout_ms", "stall_timeout_s", "total_timeout_ms", "max_redirects",
                "retries", "retry_delay_ms", "retry_max_delay_ms", "low_speed_limit",
                "max_host_connections")
NETWORK_FLAGS = ("no_redirects", "insecure", "no_resume", "no_change_detection",
                 "no_head_fallback")
NETWORK_TEXTS = ("ca_file", "proxy", "user_agent")
HTTP_VERSIONS = {"1.1": 0, "2": 1, "2-prior": 2}
NETWORK_SETTINGS = NETWORK_INTS + NETWORK_FLAGS + NETWORK_TEXTS + ("http_version",)
# The cache layer's settings (fields of vorn_cache_options).
LAYER_SETTINGS = {"cache_budget": ("budget", _settings.INT64),
                  "cache_block_size": ("block_size", _settings.INT32),
                  "cache_readahead": ("max_readahead", _settings.INT32),
                  "prefetch_parallel": ("parallel", _settings.INT32),
                  "prefetch_gap": ("prefetch_gap", _settings.INT32)}

# URL kinds, by the beginning of the URL alone.
OTHER, MEM, HTTP = 0, 1, 2


def url_kind(url):
    lower = url[:8].lower()
    if lower.startswith("mem:"):
        return MEM
    if lower.startswith("http://") or lower.startswith("https://"):
        return HTTP
    return OTHER


def curl_options(network):
    """vorn_curl_options from a dict of NETWORK_SETTINGS (None = default),
    each value checked; the record keeps no reference to the strings, so
    the caller keeps the returned texts alive with it."""
    o = _native.CurlOptions()
    keep = []
    for name, value in network.items():
        if value is None:
            continue
        if name not in NETWORK_SETTINGS:
            raise TypeError(f"unknown network setting {name!r}")
        if name in NETWORK_TEXTS:
            keep.append(_settings.text(value, name).encode())
            setattr(o, name, keep[-1])
        elif name in NETWORK_FLAGS:
            setattr(o, name, _settings.flag(value, name))
        elif name == "http_version":
            if value not in HTTP_VERSIONS:
                raise ValueError(f"http_version must be one of {', '.join(HTTP_VERSIONS)}, "
                                 f"not {value!r}")
            o.http_version = HTTP_VERSIONS[value]
        elif name == "retries":
            n = _settings.integer(value, name)
            if n < 0:
                raise ValueError(f"retries {n} is negative")
            o.max_retries = -1 if n == 0 else n
        else:
            setattr(o, name, _settings.integer(value, name))
    return o, keep


def cache_options(layer):
    o = _native.CacheOptions()
    for name, value in layer.items():
        if value is None:
            continue
        field, bounds = LAYER_SETTINGS[name]
        setattr(o, field, _settings.integer(value, name, bounds))
    return o


class Stack:
    """The transports of one session, built on first use, shared by every
    handle opened on it, freed together. Safe from any number of threads,
    but free must not race with anything else."""

    def __init__(self, network=None, cache_layer=True, layer=None, data=None, fault_flags=0):
        self._curl_options, self._texts = curl_options(network or {})
        self._cache_options = cache_options(layer or {})
        self._layered = bool(cache_layer)
        if data is not None:
            data = data if isinstance(data, bytes) else bytes(memoryview(data).cast("B"))
        self._data = data
        self._fault_flags = _settings.integer(fault_flags, "fault_flags")
        self._lock = threading.Lock()
        self._fake = None
        self._curl = None
        self._cache = None
        self._freed = False

    # -- building ---------------------------------------------------------

    def _fake_record(self):
        if self._fake is None:
            if self._data is None:
                raise ValueError("a mem: URL needs data=BYTES")
            # The simulated transport keeps its own copy.
            record = _native.core.vorn_backend_fake_mode(self._data, len(self._data),
                                                         self._fault_flags)
            if not record.open:
                raise MemoryError("cannot build the simulated transport")
            self._fake = record
        return self._fake

    def _network_record(self):
        if self._curl is None:
            lib = _native.curl()
            record = lib.vorn_backend_curl(ctypes.byref(self._curl_options))
            if not record.open:
                raise MemoryError("cannot build the transport")
            self._curl = record
        if not self._layered:
            return self._curl
        if self._cache is None:
            lib = _native.cache()
            record = lib.vorn_backend_cache(ctypes.byref(self._curl),
                                            ctypes.byref(self._cache_options))
            if not record.open:
                if self._cache_options.budget:
                    raise ValueError(f"cache_budget {self._cache_options.budget} is below one "
                                     f"block of the layer")
                raise ValueError("the cache layer's settings are out of range")
            self._cache = record
        return self._cache

    def record(self, url):
        """The record that handles on url use, built on first need."""
        kind = url_kind(url)
        if kind == OTHER:
            scheme = url.partition(":")[0] if ":" in url else ""
            raise ValueError(f"unsupported URL scheme {scheme[:20]!r}: "
                             f"mem:, http:// and https:// only")
        with self._lock:
            if self._freed:
                raise ValueError("the session is closed")
            return self._fake_record() if kind == MEM else self._network_record()

    # -- use --------------------------------------------------------------

    def open(self, url, lines):
        """A new handle on url sending the header lines (bytes, kept alive
        by the caller as long as the handle)."""
        record = self.record(url)
        array = (ctypes.c_char_p * len(lines))(*lines)
        handle = _native.core.vorn_open_with_headers(ctypes.byref(record), url.encode(),
                                                     array if lines else None, len(lines))
        if not handle:
            raise _errors.error(_errors.INVALID_ARG, "invalid_arg", "cannot open the URL", url)
        return handle

    def prefetch(self, url, lines, ranges):
        """Brings the (offset, length) ranges of url into the layer; the
        library's code (0 when all came in). Without a layer, nothing."""
        record = self.record(url)
        if url_kind(url) != HTTP or not self._layered:
            return 0
        array = (_native.CacheRange * len(ranges))(*[
            _native.CacheRange(_settings.integer(o, "offset", _settings.INT64),
                               _settings.integer(n, "length", _settings.INT64))
            for o, n in ranges])
        headers = (ctypes.c_char_p * len(lines))(*lines)
        return _native.cache().vorn_cache_prefetch(ctypes.byref(record), url.encode(),
                                                   headers if lines else None, len(lines), array,
                                                   len(ranges))

    def has_layer(self):
        return self._cache is not None

    def counts(self):
        """The layer's counts and the wire's, as dicts (None for those not
        built)."""
        layer = wire = None
        with self._lock:
            if self._cache is not None:
                c = _native.CacheCounts()
                if _native.cache().vorn_cache_stats(ctypes.byref(self._cache),
                                                    ctypes.byref(c)) == 0:
                    layer = {name: getattr(c, name) for name in _native.CACHE_COUNTS}
            if self._curl is not None:
                c = _native.CurlCounts()
                if _native.curl().vorn_backend_curl_stats(ctypes.byref(self._curl),
                                                          ctypes.byref(c)) == 0:
                    wire = {name: getattr(c, name) for name in _native.WIRE_COUNTS}
        return layer, wire

    def free(self):
        """Frees every transport; every handle on them must be closed."""
        with self._lock:
            self._freed = True
            if self._cache is not None:
                _native.cache().vorn_backend_cache_free(ctypes.byref(self._cache))
                self._cache = None
            if self._curl is not None:
                _native.curl().vorn_backend_curl_free(ctypes.byref(self._curl))
                self._curl = None
            if self._fake is not None:
                _native.core.vorn_backend_fake_free(ctypes.byref(self._fake))
                self._fake = None
