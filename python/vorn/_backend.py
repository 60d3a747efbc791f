"""The transport stack of a session, a vorn_stack of libvorn_stack: the
one place that builds transports and knows which URL each serves.

mem:NAME is served by the simulated transport from the bytes given as data
(with the fault flags fault_flags); http:// and https:// go through
libvorn_curl with the network settings given, and s3://BUCKET/KEY the same
with every request signed with the S3_SETTINGS' keys, under the cache layer
(libvorn_cache) unless cache_layer is false. Each transport is built when
the first URL of its kind is opened and then shared by every handle of
that kind: one pool of connections, one cache of blocks, one set of counts.
"""
import ctypes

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

# Object-store settings (fields of vorn_curl_sigv4, and whether the stack
# may complete them from the AWS_* variables and the credentials file).
S3_TEXTS = {"s3_key_id": "access_key_id", "s3_secret": "secret_key",
            "s3_token": "session_token", "s3_region": "region", "s3_endpoint": "endpoint"}
S3_SETTINGS = tuple(S3_TEXTS) + ("s3_path_style", "s3_from_environment")

# URL kinds, by the beginning of the URL alone.
OTHER, MEM, HTTP = _native.STACK_URL_OTHER, _native.STACK_URL_MEM, _native.STACK_URL_HTTP
S3 = _native.STACK_URL_S3
# The longest text the stack writes into its error buffers.
_ERR_SIZE = 512


def url_kind(url):
    return _native.stack.vorn_stack_url_kind(url.encode())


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


def s3_options(s3, options, keep):
    """Fills options.s3 and .s3_from_environment from a dict of S3_SETTINGS
    (None = not given), each checked; keep holds the texts."""
    for name, value in s3.items():
        if value is None:
            continue
        if name in S3_TEXTS:
            keep.append(_settings.text(value, name).encode())
            setattr(options.s3, S3_TEXTS[name], keep[-1])
        elif name == "s3_path_style":
            options.s3.path_style = _settings.flag(value, name)
        else:
            options.s3_from_environment = _settings.flag(value, name)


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
    but free must not race with anything else: the session sees to it."""

    def __init__(self, network=None, cache_layer=True, layer=None, data=None, fault_flags=0,
                 s3=None):
        options = _native.StackOptions()
        options.network, self._texts = curl_options(network or {})
        s3_options(s3 or {}, options, self._texts)
        options.cache = cache_options(layer or {})
        options.layer = _native.STACK_LAYER_AUTO if cache_layer else _native.STACK_LAYER_OFF
        options.fake_flags = _settings.integer(fault_flags, "fault_flags")
        self._has_data = data is not None
        if data is not None:
            payload = data if isinstance(data, bytes) else bytes(memoryview(data).cast("B"))
            options.fake_data = ctypes.cast(ctypes.c_char_p(payload), ctypes.c_void_p)
            options.fake_size = len(payload)
        else:
            options.fake_size = -1
        err = ctypes.create_string_buffer(_ERR_SIZE)
        # The stack copies the strings and the bytes: nothing here need live on.
        self._stack = _native.stack.vorn_stack_new(ctypes.byref(options), err, _ERR_SIZE)
        if not self._stack:
            message = err.value.decode("utf-8", "replace")
            if options.cache.budget and "budget" in message:
                raise ValueError(f"cache_budget {options.cache.budget} is below one block of "
                                 f"the layer")
            raise ValueError(message or "the stack's settings are out of range")
        self._cache_budget = options.cache.budget

    def _check_url(self, url):
        kind = url_kind(url)
        if kind == OTHER:
            scheme = url.partition(":")[0] if ":" in url else ""
            raise ValueError(f"unsupported URL scheme {scheme[:20]!r}: "
                             f"mem:, http://, https:// and s3:// only")
        if kind == MEM and not self._has_data:
            raise ValueError("a mem: URL needs data=BYTES")
        if not self._stack:
            raise ValueError("the session is closed")
        return kind

    def _failure(self, rc, err, url):
        message = err.value.decode("utf-8", "replace")
        if rc == _errors.INVALID_ARG and "budget" in message and self._cache_budget:
            return ValueError(f"cache_budget {self._cache_budget} is below one block of the "
                              f"layer")
        if rc == _errors.TRANSPORT and "cache layer" in message:
            return ValueError(message)
        name = _native.core.vorn_strerror(rc).decode()
        return _errors.error(rc, name, message or "cannot open the URL", url)

    def open(self, url, lines):
        """A new handle on url sending the header lines (bytes, kept alive
        by the caller as long as the handle)."""
        self._check_url(url)
        array = (ctypes.c_char_p * len(lines))(*lines)
        handle = ctypes.c_void_p()
        err = ctypes.create_string_buffer(_ERR_SIZE)
        rc = _native.stack.vorn_stack_open(self._stack, url.encode(), array if lines else None,
                                           len(lines), ctypes.byref(handle), err, _ERR_SIZE)
        if rc != 0 or not handle.value:
            raise self._failure(rc, err, url)
        return handle.value

    def prefetch(self, url, lines, ranges):
        """Brings the (offset, length) ranges of url into the layer; the
        library's code (0 when all came in). Without a layer, nothing."""
        self._check_url(url)
        array = (_native.CacheRange * len(ranges))(*[
            _native.CacheRange(_settings.integer(o, "offset", _settings.INT64),
                               _settings.integer(n, "length", _settings.INT64))
            for o, n in ranges])
        headers = (ctypes.c_char_p * len(lines))(*lines)
        return _native.stack.vorn_stack_prefetch(self._stack, url.encode(),
                                                 headers if lines else None, len(lines), array,
                                                 len(ranges))

    def counts(self):
        """The layer's counts and the wire's, as dicts (None for those not
        built)."""
        if not self._stack:
            return None, None
        c = _native.StackCounts()
        if _native.stack.vorn_stack_stats(self._stack, ctypes.byref(c)) != 0:
            return None, None
        layer = {n: getattr(c.layer, n) for n in _native.CACHE_COUNTS} if c.has_layer else None
        wire = {n: getattr(c.wire, n) for n in _native.WIRE_COUNTS} if c.has_wire else None
        return layer, wire

    def free(self):
        """Frees every transport; every handle on them must be closed."""
        stack, self._stack = self._stack, None
        if stack:
            _native.stack.vorn_stack_free(stack)
