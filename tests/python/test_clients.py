"""Python's own readers on a vorn file: zipfile, tarfile and csv read the
same members, bytes and rows as from the local bytes, over the simulated
transport and over nginx, in both modes."""
import csv
import io
import tarfile
import unittest
import zipfile

import vorn

import support


def tearDownModule():
    support.stop_server()


def make_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("readme.txt", "hello, remote zip\n", zipfile.ZIP_DEFLATED)
        z.writestr("empty", b"")
        z.writestr("data/big.bin", support.payload(1500000, 2), zipfile.ZIP_STORED)
        z.writestr("data/packed.txt", "line of text\n" * 20000, zipfile.ZIP_DEFLATED)
        for i in range(40):
            z.writestr(f"many/{i}.bin", support.payload(3000, 100 + i), zipfile.ZIP_STORED)
    return out.getvalue()


def make_tar(mode):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode=mode) as t:
        for name, data in [("a.txt", b"first\n"), ("dir/b.bin", support.payload(700000, 3)),
                           ("dir/c.bin", support.payload(5000, 4)), ("empty", b"")]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def make_csv():
    text = io.StringIO(newline="")
    w = csv.writer(text)
    w.writerow(["id", "name", "note"])
    for i in range(20000):
        w.writerow([i, f"name {i}", "quoted, with a comma" if i % 7 == 0 else "Grüße, ünïcode"])
    return text.getvalue().encode("utf-8")


def sources(name, data):
    """(label, url, open keyword arguments) serving data, in both modes."""
    url = support.server().put(name, data)
    for strategy in ("block", "stream"):
        yield f"mem {strategy}", f"mem:{name}", {"data": data, "strategy": strategy}
        yield f"nginx {strategy}", url, {"strategy": strategy}


class ClientsTest(unittest.TestCase):
    def test_zipfile_lists_and_extracts_like_the_local_file(self):
        data = make_zip()
        local = zipfile.ZipFile(io.BytesIO(data))
        for label, url, extra in sources("a.zip", data):
            with self.subTest(label):
                with vorn.open(url, **extra) as f, zipfile.ZipFile(f) as z:
                    self.assertEqual(z.namelist(), local.namelist())
                    self.assertIsNone(z.testzip())   # every CRC checks out
                    for name in local.namelist():
                        self.assertEqual(z.read(name), local.read(name), name)
                    # A member streamed in pieces, beside the directory reads.
                    with z.open("data/big.bin") as member:
                        pieces = iter(lambda: member.read(65536), b"")
                        self.assertEqual(b"".join(pieces), local.read("data/big.bin"))

    def test_zip_directory_alone_is_far_below_the_archive(self):
        data = make_zip()
        for label, url, extra in sources("d.zip", data):
            if "block" not in label:
                continue
            with self.subTest(label):
                with vorn.open(url, **extra) as f:
                    names = zipfile.ZipFile(f).namelist()
                    fetched = f.report()["bytes_fetched"]
                self.assertEqual(len(names), 44)
                self.assertLess(fetched, len(data) // 20)

    def test_tarfile_reads_like_the_local_file(self):
        for mode, read_mode in (("w", "r:*"), ("w:gz", "r:gz"), ("w:gz", "r|gz")):
            data = make_tar(mode)
            local = tarfile.open(fileobj=io.BytesIO(data), mode="r:*")
            want = {m.name: local.extractfile(m).read() for m in local.getmembers()}
            for label, url, extra in sources(f"a.{mode[2:] or 'plain'}.tar", data):
                with self.subTest(label, mode=read_mode):
                    with vorn.open(url, **extra) as f, tarfile.open(fileobj=f, mode=read_mode) as t:
                        got = {m.name: t.extractfile(m).read() for m in t}
                    self.assertEqual(list(got), list(want))
                    self.assertEqual(got, want)

    def test_csv_rows_through_a_text_wrapper(self):
        data = make_csv()
        want = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
        for label, url, extra in sources("table.csv", data):
            with self.subTest(label):
                with vorn.open(url, **extra) as f:
                    rows = list(csv.reader(io.TextIOWrapper(f, encoding="utf-8", newline="")))
                self.assertEqual(len(rows), 20001)
                self.assertEqual(rows, want)


if __name__ == "__main__":
    unittest.main()
