"""The transport for a URL: the one place that knows about URL schemes.

mem:NAME is served by the simulated transport from the bytes given as data
(with the fault flags fault_flags); http:// and https:// go through
libvorn_curl with the network settings given, under the cache layer
(libvorn_cache) unless cache_layer is false.
"""
import ctypes

from . import _native

# Network settings accepted by open(), as fields of vorn_curl_options. retries
# is the tool's --retries: 0 means none.
NETWORK_SETTINGS = ("connect_timeout_ms", "stall_timeout_s", "total_timeout_ms", "no_redirects",
                    "max_redirects", "insecure", "ca_file", "proxy", "user_agent", "retries")


class Backend:
    """A filled vorn_backend and the function that frees it; for the cache
    layer also the transport under it (freed after it) and its counts."""

    def __init__(self, record, free, inner=None, stats=None):
        self.record = record
        self._free = free
        self._inner = inner
        self._stats = stats

    def free(self):
        if self._free is not None:
            self._free(ctypes.byref(self.record))
            self._free = None
        if self._inner is not None:
            self._inner.free()
            self._inner = None

    def cache_stats(self):
        """The cache layer's counts as a dict, or None without a layer."""
        if self._stats is None or self._free is None:
            return None
        counts = _native.CacheCounts()
        if self._stats(ctypes.byref(self.record), ctypes.byref(counts)) != 0:
            return None
        return {name: getattr(counts, name) for name in _native.CACHE_COUNTS}


def _is_network(url):
    lower = url[:8].lower()
    return lower.startswith("http://") or lower.startswith("https://")


def _curl_options(network):
    o = _native.CurlOptions()
    for name, value in network.items():
        if value is None:
            continue
        if name in ("ca_file", "proxy", "user_agent"):
            setattr(o, name, value.encode())
        elif name == "retries":
            o.max_retries = -1 if value == 0 else int(value)
        else:
            setattr(o, name, int(value))
    return o


def _layered(curl, cache_budget):
    """The cache layer over the libcurl transport curl, which it then owns."""
    lib = _native.cache()
    options = _native.CacheOptions(budget=int(cache_budget or 0))
    record = lib.vorn_backend_cache(ctypes.byref(curl.record), ctypes.byref(options))
    if not record.open:
        curl.free()
        if cache_budget is not None:
            raise ValueError(f"cache_budget {cache_budget} is below one block of the layer")
        raise MemoryError("cannot build the cache layer")
    return Backend(record, lib.vorn_backend_cache_free, inner=curl, stats=lib.vorn_cache_stats)


def make_backend(url, data, fault_flags, network, cache_layer=True, cache_budget=None):
    """The transport for url. data and fault_flags apply to mem: URLs only,
    network (a dict of NETWORK_SETTINGS) and cache_budget to http:// and
    https:// only, which go through the cache layer unless cache_layer is
    false."""
    given = sorted(k for k, v in network.items() if v is not None)
    if cache_budget is not None:
        given.append("cache_budget")
    if url.startswith("mem:"):
        if data is None:
            raise ValueError("a mem: URL needs data=BYTES")
        if given:
            raise ValueError(f"{', '.join(given)} apply to http:// and https:// URLs only")
        payload = data if isinstance(data, bytes) else bytes(memoryview(data).cast("B"))
        # The simulated transport keeps its own copy.
        record = _native.core.vorn_backend_fake_mode(payload, len(payload), int(fault_flags))
        free = _native.core.vorn_backend_fake_free
    elif _is_network(url):
        if data is not None or fault_flags:
            raise ValueError("data and fault_flags apply to mem: URLs only")
        options = _curl_options(network)
        lib = _native.curl()
        record = lib.vorn_backend_curl(ctypes.byref(options))
        if not record.open:
            raise MemoryError("cannot build the transport")
        curl = Backend(record, lib.vorn_backend_curl_free)
        return _layered(curl, cache_budget) if cache_layer else curl
    else:
        raise ValueError(f"unsupported URL {url!r}: mem:, http:// and https:// only")
    if not record.open:
        raise MemoryError("cannot build the transport")
    return Backend(record, free)
