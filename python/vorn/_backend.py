"""The transport for a URL: the one place that knows about URL schemes.

mem:NAME is served by the simulated transport from the bytes given as data
(with the fault flags fault_flags); http:// and https:// go through
libvorn_curl with the network settings given.
"""
import ctypes

from . import _native

# Network settings accepted by open(), as fields of vorn_curl_options. retries
# is the tool's --retries: 0 means none.
NETWORK_SETTINGS = ("connect_timeout_ms", "stall_timeout_s", "total_timeout_ms", "no_redirects",
                    "max_redirects", "insecure", "ca_file", "proxy", "user_agent", "retries")


class Backend:
    """A filled vorn_backend and the function that frees it."""

    def __init__(self, record, free):
        self.record = record
        self._free = free

    def free(self):
        if self._free is not None:
            self._free(ctypes.byref(self.record))
            self._free = None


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


def make_backend(url, data, fault_flags, network):
    """The transport for url. data and fault_flags apply to mem: URLs only,
    network (a dict of NETWORK_SETTINGS) to http:// and https:// only."""
    given = sorted(k for k, v in network.items() if v is not None)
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
        free = lib.vorn_backend_curl_free
    else:
        raise ValueError(f"unsupported URL {url!r}: mem:, http:// and https:// only")
    if not record.open:
        raise MemoryError("cannot build the transport")
    return Backend(record, free)
