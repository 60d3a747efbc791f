"""The SQLite database of the index-scan benchmarks."""
import random
import sqlite3


def make_database(path, rows, spread_index=True):
    """A table of the given rows (about 290 bytes each, so 280,000 make
    about 87 MB) and an index on each of two columns. With spread_index the
    indexes are made before the rows are inserted: the category index,
    whose keys come in random order, then has its pages spread through the
    whole file, out of key order, as an index that grew with its table has.
    Otherwise they are built after the rows, contiguous and in order."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA page_size=4096")
    db.execute("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, category INTEGER, "
               "body TEXT)")
    indexes = ("CREATE INDEX items_name ON items(name)",
               "CREATE INDEX items_category ON items(category)")
    if spread_index:
        for sql in indexes:
            db.execute(sql)
    rnd = random.Random(5)
    db.executemany("INSERT INTO items VALUES(?,?,?,?)",
                   ((i, f"name-{i:08d}", rnd.randrange(100),
                     "".join(rnd.choice("abcdefgh ") for _ in range(240)))
                    for i in range(rows)))
    if not spread_index:
        for sql in indexes:
            db.execute(sql)
    db.commit()
    db.close()
