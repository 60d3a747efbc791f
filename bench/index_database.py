"""The SQLite database of the index-scan benchmarks."""
import random
import sqlite3


def make_database(path, rows):
    """A table of the given rows (about 290 bytes each, so 200,000 make
    about 58 MB) and an index on each of two columns, built after the rows."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA page_size=4096")
    db.execute("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, category INTEGER, "
               "body TEXT)")
    rnd = random.Random(5)
    db.executemany("INSERT INTO items VALUES(?,?,?,?)",
                   ((i, f"name-{i:08d}", rnd.randrange(100),
                     "".join(rnd.choice("abcdefgh ") for _ in range(240)))
                    for i in range(rows)))
    db.execute("CREATE INDEX items_name ON items(name)")
    db.execute("CREATE INDEX items_category ON items(category)")
    db.commit()
    db.close()
