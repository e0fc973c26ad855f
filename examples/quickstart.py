"""A first look at Quorvel from Python: a table, a small graph, embeddings,
and a save.

Run with `make demo`.
"""

import os
import tempfile

from _native import QueryRouter


def show(router, statement):
    print(f"> {statement}")
    print(f"  {router.execute(statement)}")


def main() -> None:
    db = QueryRouter()

    print("-- relational")
    show(db, "CREATE TABLE people (name:text, age:int?)")
    show(db, "INSERT people name='Ada', age=36")
    show(db, "INSERT people name='Grace', age=45")
    show(db, "UPDATE people SET age=37 WHERE name = 'Ada'")
    show(db, "SELECT people WHERE age > 40")

    print("-- graph")
    show(db, "NODE CREATE Person name='Ada'")
    show(db, "NODE CREATE Person name='Grace'")
    show(db, "EDGE CREATE 1 -> 2 KNOWS")
    show(db, "NEIGHBORS 1 OUT")
    show(db, "PATH 1 TO 2")

    print("-- vectors")
    show(db, "EMBED doc:a [1.0, 0.0, 0.5]")
    show(db, "EMBED doc:b [0.9, 0.1, 0.4]")
    show(db, "EMBED doc:c [0.0, 1.0, 0.0]")
    show(db, "SIMILAR [1.0, 0.0, 0.5] TOP 2")

    print("-- errors are exceptions")
    try:
        db.execute("SELECT nobody")
    except RuntimeError as error:
        print(f"  RuntimeError: {error}")

    print("-- save and reload")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "quickstart.db")
        db.save(path)
        reloaded = QueryRouter.with_path(path)
        show(reloaded, "SELECT people")
        show(reloaded, "NODE GET 2")
        show(reloaded, "SIMILAR doc:c TOP 1")


if __name__ == "__main__":
    main()
