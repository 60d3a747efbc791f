"""Checking what callers pass before anything reaches the library: URLs,
header lines, and every numeric and text setting against its C type, so a
bad value is a TypeError or ValueError naming the argument, never a value
cut short or wrapped around on its way into a C field."""
import re as _re

INT32 = (-(1 << 31), (1 << 31) - 1)
INT64 = (-(1 << 63), (1 << 63) - 1)
SIZE = (0, (1 << 64) - 1)

# A header line's name: an HTTP token.
_NAME = _re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+\Z")


def url(value, argument="url"):
    """value as a URL string: a str without NUL bytes."""
    if not isinstance(value, str):
        raise TypeError(f"{argument} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{argument} holds a NUL byte")
    return value


def text(value, argument):
    """A text setting: a str without NUL bytes (None stays None)."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{argument} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{argument} holds a NUL byte")
    return value


def integer(value, argument, bounds=INT32):
    """A numeric setting: an int (or bool) within the C type's bounds."""
    if value is None:
        return None
    if not isinstance(value, int):
        raise TypeError(f"{argument} must be an int, not {type(value).__name__}")
    low, high = bounds
    if not low <= value <= high:
        raise ValueError(f"{argument} {value} is out of range ({low} to {high})")
    return int(value)


def flag(value, argument):
    """A yes/no setting: a bool or an int, kept as 0 or 1."""
    if value is None:
        return None
    if not isinstance(value, int):
        raise TypeError(f"{argument} must be a bool, not {type(value).__name__}")
    return 1 if value else 0


def _line(line, argument):
    if not isinstance(line, str):
        raise TypeError(f"{argument}: each header line must be a str, not {type(line).__name__}")
    if any(c in line for c in "\r\n\0"):
        raise ValueError(f"{argument}: a header line holds a line break or a NUL byte")
    name, colon, _ = line.partition(":")
    if not colon or not _NAME.match(name):
        # The line itself may hold a secret: only its shape is told.
        raise ValueError(f"{argument}: a header line is not 'Name: value' "
                         f"(name {'missing' if not colon else 'not a token'})")
    return line


def headers(value, argument="headers"):
    """Header lines from a dict {name: value} or a list or tuple of
    "Name: value" strings; None is none."""
    if value is None:
        return []
    if isinstance(value, dict):
        lines = []
        for name, v in value.items():
            if not isinstance(name, str) or not isinstance(v, str):
                raise TypeError(f"{argument}: names and values must be str")
            lines.append(_line(f"{name}: {v}", argument))
        return lines
    if isinstance(value, (list, tuple)):
        return [_line(line, argument) for line in value]
    raise TypeError(f"{argument} must be a dict or a list of 'Name: value' lines, "
                    f"not {type(value).__name__}")
