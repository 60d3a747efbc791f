"""The shared libraries, loaded with ctypes, and the C declarations used.

libvorn.so.1 and libvorn_stack.so.1 (which brings libvorn_curl.so.1 and
libvorn_cache.so.1 in with it) are looked for, in order:

1. beside the installed package: it lies in LIBDIR/pythonX.Y/site-packages/,
   so the libraries are three directories up;
2. in the directory named by the environment variable VORN_LIBRARY_DIR (a
   build tree, say);
3. by the system's dynamic loader (LD_LIBRARY_PATH, the ld.so cache).
"""
import ctypes
import os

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
        ("open_ranges", ctypes.c_void_p),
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


# vorn_stack_options.layer and .strategy (VORN_STACK_LAYER_*, _STRATEGY_*).
STACK_LAYER_AUTO, STACK_LAYER_ON, STACK_LAYER_OFF = 0, 1, 2
STACK_STRATEGY_AUTO, STACK_STRATEGY_BLOCK, STACK_STRATEGY_STREAM = 0, 1, 2
# vorn_stack_url_kind.
STACK_URL_OTHER, STACK_URL_MEM, STACK_URL_HTTP, STACK_URL_S3 = 0, 1, 2, 3


class CurlSigv4(ctypes.Structure):
    """vorn_curl_sigv4, field for field: keys and store for s3:// URLs."""
    _fields_ = [
        ("access_key_id", ctypes.c_char_p),
        ("secret_key", ctypes.c_char_p),
        ("session_token", ctypes.c_char_p),
        ("region", ctypes.c_char_p),
        ("service", ctypes.c_char_p),
        ("endpoint", ctypes.c_char_p),
        ("path_style", ctypes.c_int32),
    ]


class StackOptions(ctypes.Structure):
    """vorn_stack_options, field for field; all zero means the defaults."""
    _fields_ = [
        ("network", CurlOptions),
        ("layer", ctypes.c_int32),
        ("cache", CacheOptions),
        ("strategy", ctypes.c_int32),
        ("block_cache_size", ctypes.c_int64),
        ("seek_threshold", ctypes.c_int64),
        ("fake_file", ctypes.c_char_p),
        ("fake_data", ctypes.c_void_p),
        ("fake_size", ctypes.c_int64),
        ("fake_flags", ctypes.c_int32),
        ("s3", CurlSigv4),
        ("s3_from_environment", ctypes.c_int32),
    ]


class StackCounts(ctypes.Structure):
    """vorn_stack_counts, field for field."""
    _fields_ = [
        ("has_layer", ctypes.c_int32),
        ("has_wire", ctypes.c_int32),
        ("layer", CacheCounts),
        ("wire", CurlCounts),
    ]


_h = ctypes.c_void_p
_i64 = ctypes.c_int64
_u64 = ctypes.c_uint64
_size = ctypes.c_size_t
_int = ctypes.c_int
_str = ctypes.c_char_p

# name: (result type, argument types)
_CORE = {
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
}
_STACK = {
    "vorn_stack_url_kind": (_int, [_str]),
    "vorn_stack_new": (_h, [ctypes.POINTER(StackOptions), ctypes.c_char_p, _size]),
    "vorn_stack_free": (None, [_h]),
    "vorn_stack_open": (_int, [_h, _str, ctypes.POINTER(_str), _int, ctypes.POINTER(_h),
                               ctypes.c_char_p, _size]),
    "vorn_stack_prefetch": (_int, [_h, _str, ctypes.POINTER(_str), _int,
                                   ctypes.POINTER(CacheRange), _size]),
    "vorn_stack_stats": (_int, [_h, ctypes.POINTER(StackCounts)]),
    "vorn_stack_mask_text": (_size, [_str, ctypes.c_char_p, _size]),
}


def _declare(lib, table):
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


core = _declare(_load("libvorn.so.1"), _CORE)
stack = _declare(_load("libvorn_stack.so.1"), _STACK)


def mask_text(text):
    """text with every URL's password and credential parameter hidden: the
    library's own masking, as in vorn's report and messages."""
    raw = text.encode("utf-8", "surrogateescape")
    n = stack.vorn_stack_mask_text(raw, None, 0)
    out = ctypes.create_string_buffer(n + 1)
    stack.vorn_stack_mask_text(raw, out, n + 1)
    return out.value.decode("utf-8", "surrogateescape")
