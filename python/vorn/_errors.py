"""Errors: OSError subclasses carrying vorn's error code and message."""
import errno as _errno

from . import _native


class Error(OSError):
    """A failed vorn call. code is vorn's error code (1-14), name its short
    name ("not_found"), message the text recorded on the handle; filename is
    the URL. errno is the nearest POSIX error (EIO when none is nearer).
    The URL's password and credential parameters are hidden in filename, as
    in vorn's report, and in message."""

    def __init__(self, code, name, message, url=None):
        if url is not None:
            url = _native.mask_text(url)
        message = _native.mask_text(message)
        super().__init__(_ERRNO.get(code, _errno.EIO), f"{name}: {message}", url)
        self.code = code
        self.name = name
        self.message = message


class NotFoundError(Error, FileNotFoundError):
    """The server answered 404."""


class TimedOutError(Error, TimeoutError):
    """The transport timed out."""


class RefusedError(Error, ConnectionRefusedError):
    """The connection was refused."""


class HostNotFoundError(Error, ConnectionError):
    """The host name could not be resolved."""


class TruncatedError(Error):
    """A body ended before the resource's known length."""


# vorn's codes as named in vorn.h, and what each maps to.
TRANSPORT, TIMEOUT, HTTP, NOT_FOUND, NO_RANGES, RANGE_NOT_SATISFIABLE, LENGTH_UNKNOWN, \
    TRUNCATED, SEEK_RANGE, NO_IO, INVALID_ARG, OOM, DNS, REFUSED = range(1, 15)

_CLASSES = {
    NOT_FOUND: NotFoundError,
    TIMEOUT: TimedOutError,
    REFUSED: RefusedError,
    DNS: HostNotFoundError,
    TRUNCATED: TruncatedError,
}
_ERRNO = {
    TIMEOUT: _errno.ETIMEDOUT,
    NOT_FOUND: _errno.ENOENT,
    SEEK_RANGE: _errno.EINVAL,
    INVALID_ARG: _errno.EINVAL,
    OOM: _errno.ENOMEM,
    DNS: _errno.EHOSTUNREACH,
    REFUSED: _errno.ECONNREFUSED,
}


def error(code, name, message, url=None):
    """The exception for vorn's code."""
    return _CLASSES.get(code, Error)(code, name, message, url)
