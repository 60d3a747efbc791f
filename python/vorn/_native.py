"""The shared libraries, loaded with ctypes, and the C declarations used.

libvorn.so.1, libvorn_curl.so.1 and libvorn_cache.so.1 are looked for, in
order:

1. beside the installed package: it lies in LIBDIR/pythonX.Y/site-packages/,
   so the libraries are three directories up;
2. in the directory named by the environment variable VORN_LIBRARY_DIR (a
   build tree, say);
3. by the system's dynamic loader (LD_LIBRARY_PATH, the ld.so cache).

libvorn_curl and libvorn_cache are loaded only when a network URL is first
opened, so a build without them still serves mem: URLs.
"""
import ctypes
import json
import os
import threading

LIBRARY_DIR_VARIABLE = "VORN_LIBRARY_DIR"

_HERE = os.path.dirname(os.path.abspath(__file__))


def _candidates(soname):
    yield os.path.normpath(os.path.join(_HERE, os.pardir, os.pardir, os.pardir, soname))
    env = os.environ.get(LIBRARY_DIR_VARIABLE)
    if env:
        yield os.path.join(env, soname)


def _load(soname):
    for path in _candidates(soname):
        if os.path.exists(path):
            return ctypes.CDLL(path)
    try:
        return ctypes.CDLL(soname)
    except OSError as e:
        raise ImportError(
            f"cannot load {soname}: not beside the package, not in ${LIBRARY_DIR_VARIABLE}, "
            f"and not found by the dynamic loader ({e})") from None


class Backend(ctypes.Structure):
    """vorn_backend: a context and twelve operations, handled as opaque words."""
    _fields_ = [("ctx", ctypes.c_void_p)] + [
        (name, ctypes.c_void_p) for name in (
            "open", "read", "close", "http_status", "content_length", "entity_length",
            "accept_ranges", "range_start", "range_end", "xport", "err_msg", "bytes_from_wire")]


class CurlOptions(ctypes.Structure):
    """vorn_curl_options, field for field; all zero means the defaults."""
    _fields_ = [
        ("connect_timeout_ms", ctypes.c_int32),
        ("stall_timeout_s", ctypes.c_int32),
        ("total_timeout_ms", ctypes.c_int32),
        ("no_redirects", ctypes.c_int32),
        ("max_redirects", ctypes.c_int32),
        ("insecure", ctypes.c_int32),
        ("ca_file", ctypes.c_char_p),
        ("proxy", ctypes.c_char_p),
        ("user_agent", ctypes.c_char_p),
        ("max_retries", ctypes.c_int32),
        ("retry_delay_ms", ctypes.c_int32),
        ("retry_max_delay_ms", ctypes.c_int32),
        ("no_resume", ctypes.c_int32),
        ("no_change_detection", ctypes.c_int32),
        ("no_head_fallback", ctypes.c_int32),
        ("http_version", ctypes.c_int32),
        ("low_speed_limit", ctypes.c_int32),
        ("max_host_connections", ctypes.c_int32),
        ("sigv4", ctypes.c_void_p),
    ]


class CacheOptions(ctypes.Structure):
    """vorn_cache_options, field for field; all zero means the defaults."""
    _fields_ = [
        ("budget", ctypes.c_int64),
        ("block_size", ctypes.c_int32),
        ("max_readahead", ctypes.c_int32),
        ("parallel", ctypes.c_int32),
        ("prefetch_gap", ctypes.c_int32),
        ("call_timeout_ms", ctypes.c_int32),
        ("validator", ctypes.c_void_p),
    ]


CACHE_COUNTS = ("hits", "misses", "inner_requests", "inner_bytes", "bytes_served", "evictions",
                "prefetched_bytes", "probe_hits", "dropped", "passed", "waits", "windows",
                "window_drops")


class CacheCounts(ctypes.Structure):
    """vorn_cache_counts, field for field."""
    _fields_ = [(name, ctypes.c_uint64) for name in CACHE_COUNTS]


class CacheRange(ctypes.Structure):
    """vorn_cache_range."""
    _fields_ = [("offset", ctypes.c_int64), ("length", ctypes.c_int64)]


WIRE_COUNTS = ("requests", "retries", "resumes", "fallbacks", "changes", "wire_bytes",
               "connections")


class CurlCounts(ctypes.Structure):
    """vorn_curl_counts, field for field."""
    _fields_ = [(name, ctypes.c_uint64) for name in WIRE_COUNTS]


_h = ctypes.c_void_p
_i64 = ctypes.c_int64
_u64 = ctypes.c_uint64
_size = ctypes.c_size_t
_int = ctypes.c_int
_str = ctypes.c_char_p

# name: (result type, argument types)
_CORE = {
    "vorn_open_with_headers": (_h, [ctypes.POINTER(Backend), _str, ctypes.POINTER(_str), _int]),
    "vorn_close": (None, [_h]),
    "vorn_set_cache_size": (_int, [_h, _size]),
    "vorn_set_seek_threshold": (_int, [_h, _i64]),
    "vorn_set_large_read_bypass": (_int, [_h, _size]),
    "vorn_set_strategy": (_int, [_h, _int]),
    "vorn_set_require_accept_ranges": (_int, [_h, _int]),
    "vorn_read": (_int, [_h, ctypes.c_void_p, _size, ctypes.POINTER(_size)]),
    "vorn_seek": (_int, [_h, _i64, _int]),
    "vorn_position": (_i64, [_h]),
    "vorn_length": (_int, [_h, ctypes.POINTER(_i64)]),
    "vorn_eof": (_int, [_h]),
    "vorn_last_error": (_int, [_h]),
    "vorn_last_error_msg": (_str, [_h]),
    "vorn_strerror": (_str, [_int]),
    "vorn_result_json": (_str, [_h]),
    "vorn_stat_requests": (_u64, [_h]),
    "vorn_stat_bytes_fetched": (_u64, [_h]),
    "vorn_backend_fake_mode": (Backend, [ctypes.c_void_p, _size, _int]),
    "vorn_backend_fake_free": (None, [ctypes.POINTER(Backend)]),
}
_CURL = {
    "vorn_backend_curl": (Backend, [ctypes.POINTER(CurlOptions)]),
    "vorn_backend_curl_free": (None, [ctypes.POINTER(Backend)]),
    "vorn_backend_curl_stats": (_int, [ctypes.POINTER(Backend), ctypes.POINTER(CurlCounts)]),
}
_CACHE = {
    "vorn_backend_cache": (Backend, [ctypes.POINTER(Backend), ctypes.POINTER(CacheOptions)]),
    "vorn_backend_cache_free": (None, [ctypes.POINTER(Backend)]),
    "vorn_cache_stats": (_int, [ctypes.POINTER(Backend), ctypes.POINTER(CacheCounts)]),
    "vorn_cache_prefetch": (_int, [ctypes.POINTER(Backend), _str, ctypes.POINTER(_str), _int,
                                   ctypes.POINTER(CacheRange), _size]),
}


def _declare(lib, table):
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


core = _declare(_load("libvorn.so.1"), _CORE)
_curl = None


def curl():
    """libvorn_curl, loaded on first use."""
    global _curl
    if _curl is None:
        _curl = _declare(_load("libvorn_curl.so.1"), _CURL)
    return _curl


_cache = None
_mask_record = None
_mask_lock = threading.Lock()


def mask_url(url):
    """url with its password and credential parameters hidden, as vorn's
    report shows it: the core's own masking, read back from the report of a
    handle opened (without a request) on an empty simulated transport."""
    global _mask_record
    with _mask_lock:
        if _mask_record is None:
            _mask_record = core.vorn_backend_fake_mode(None, 0, 0)
    handle = core.vorn_open_with_headers(ctypes.byref(_mask_record), url.encode(), None, 0)
    if not handle:
        return "(a URL)"
    try:
        text = core.vorn_result_json(handle).decode("utf-8", "replace")
    finally:
        core.vorn_close(handle)
    return json.loads(text)["url"]


def cache():
    """libvorn_cache, loaded on first use."""
    global _cache
    if _cache is None:
        _cache = _declare(_load("libvorn_cache.so.1"), _CACHE)
    return _cache
