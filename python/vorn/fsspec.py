"""A filesystem for fsspec over vorn: vorn+http://, vorn+https:// and
vorn+s3:// URLs (s3:// with the s3_* settings' keys),
read with range requests through one vorn.Session per filesystem.

Installed with the package, the protocols are registered through the
fsspec.specs entry point, so fsspec.open, pandas, zarr and dask take these
URLs without an import; importing this module registers them too.

    import pandas
    df = pandas.read_csv("vorn+https://example.org/table.csv",
                         storage_options={"retries": 2,
                                          "headers": {"Authorization": "Bearer ..."}})

storage_options are the settings of vorn.Session, every one of them (header
lines, time limits, retries, http_version, ca_file, insecure, the cache
layer's budget, the handles' strategy, ...). The filesystem pickles by its
options, so a worker process that unpickles it builds a session of its own.
Paths are the URLs without "vorn+"; reading only (no listing: a URL names one
file).
"""
import concurrent.futures

import fsspec
from fsspec import AbstractFileSystem

from . import _session

# The scheme after "vorn+" of each protocol: where a protocol of another
# transport (signed object stores, say) maps its URLs.
_SCHEMES = {"vorn+http": "http", "vorn+https": "https", "vorn+s3": "s3"}
_PREFIX = "vorn+"
# Files and ranges read at once by cat and cat_ranges over many paths.
_WORKERS = 8


class VornFileSystem(AbstractFileSystem):
    """vorn+http://, vorn+https:// and vorn+s3:// through one vorn.Session."""

    protocol = tuple(_SCHEMES)
    root_marker = ""

    def __init__(self, **storage_options):
        super().__init__(**storage_options)
        options = {k: v for k, v in storage_options.items() if not k.startswith("skip_instance")}
        options.pop("asynchronous", None)
        options.pop("loop", None)
        # Freed when neither the instance nor a file of it holds it.
        self.session = _session.Session(**options)

    # -- paths ------------------------------------------------------------

    @classmethod
    def _strip_protocol(cls, path):
        """The URL itself: "vorn+https://h/f" is read as "https://h/f"."""
        if isinstance(path, list):
            return [cls._strip_protocol(p) for p in path]
        path = fsspec.utils.stringify_path(path)
        if path[:len(_PREFIX)].lower() == _PREFIX:
            path = path[len(_PREFIX):]
        return path

    def unstrip_protocol(self, name):
        if name[:len(_PREFIX)].lower() == _PREFIX:
            return name
        return _PREFIX + name

    @classmethod
    def _parent(cls, path):
        path = cls._strip_protocol(path).rstrip("/")
        parent = path.rsplit("/", 1)[0]
        return parent if "://" in parent and not parent.endswith(":/") else ""

    def _url(self, path):
        return self._strip_protocol(path)

    # -- what a URL names ---------------------------------------------------

    def info(self, path, **kwargs):
        """From the length probe: name, size (None when unknown), type
        "file". A 404 raises FileNotFoundError."""
        url = self._url(path)
        found = self.session.info(url, headers=kwargs.get("headers"))
        found["name"] = url
        return found

    def ls(self, path, detail=True, **kwargs):
        """A URL names one file: its own info."""
        found = self.info(path)
        return [found] if detail else [found["name"]]

    def glob(self, path, **kwargs):
        """A URL is no pattern: "?" starts its query, "*" and "[" are its
        own characters. The URL itself, found or not (its open says)."""
        url = self._url(path)
        return {url: self.info(url)} if kwargs.get("detail") else [url]

    def isdir(self, path):
        return False

    def ukey(self, path):
        info = self.info(path)
        return fsspec.utils.tokenize(info["name"], info["size"])

    # -- reading ----------------------------------------------------------

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None,
              **kwargs):
        if mode not in ("rb", "br"):
            raise ValueError(f"vorn files are read-only: mode {mode!r}")
        handle = {k: kwargs[k] for k in _session.HANDLE_SETTINGS + ("headers",) if k in kwargs}
        buffering = -1 if block_size in (None, "default") else int(block_size)
        return self.session.open(self._url(path), buffering=buffering, **handle)

    def cat_file(self, path, start=None, end=None, **kwargs):
        """The bytes of path from start to end (end exclusive, None = the
        end, negative = from the end)."""
        return self.session.cat_ranges(self._url(path), [(start, end)],
                                       headers=kwargs.get("headers"))[0]

    def cat_ranges(self, paths, starts, ends, max_gap=None, **kwargs):
        """The bytes of each (path, start, end): the ranges of each path are
        prefetched together through the cache layer, several requests at
        once, and the paths are read concurrently."""
        if not isinstance(paths, list):
            raise TypeError("paths must be a list")
        n = len(paths)
        starts = [starts] * n if not isinstance(starts, list) else starts
        ends = [ends] * n if not isinstance(ends, list) else ends
        if len(starts) != n or len(ends) != n:
            raise ValueError("paths, starts and ends must be of the same length")
        by_url = {}
        for i, (p, s, e) in enumerate(zip(paths, starts, ends)):
            by_url.setdefault(self._url(p), []).append((i, (s, e)))
        out = [None] * n

        def read(url):
            wanted = by_url[url]
            for (i, _), data in zip(wanted, self.session.cat_ranges(url, [r for _, r in wanted])):
                out[i] = data

        self._each(read, list(by_url))
        return out

    def cat(self, path, recursive=False, on_error="raise", **kwargs):
        """As fsspec's cat, with the files of a list read concurrently."""
        if not isinstance(path, (list, tuple)):
            return self.cat_file(path, **kwargs)
        paths = self.expand_path(path)
        out = {}

        def read(p):
            try:
                out[p] = self.cat_file(p, **kwargs)
            except Exception as e:
                if on_error == "raise":
                    raise
                if on_error == "return":
                    out[p] = e

        self._each(read, paths)
        return {p: out[p] for p in paths if p in out}

    def expand_path(self, path, recursive=False, maxdepth=None, **kwargs):
        """URLs name files: a path is itself (no globbing, no listing)."""
        paths = path if isinstance(path, (list, tuple)) else [path]
        return [self._url(p) for p in paths]

    @staticmethod
    def _each(fn, items):
        if len(items) <= 1:
            for item in items:
                fn(item)
            return
        with concurrent.futures.ThreadPoolExecutor(min(_WORKERS, len(items))) as pool:
            for f in [pool.submit(fn, item) for item in items]:
                f.result()


for _protocol in VornFileSystem.protocol:
    if _protocol not in fsspec.registry:
        fsspec.register_implementation(_protocol, VornFileSystem)
