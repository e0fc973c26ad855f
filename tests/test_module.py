"""The `_native` module's class: its surface, arguments, errors, saves, loads and locking."""

import os
import stat
import subprocess
import sys
import threading

import pytest

import _native
from _native import QueryRouter


def test_module_holds_only_the_router_class_with_its_docs_and_signatures():
    assert [n for n in dir(_native) if not n.startswith("__")] == ["QueryRouter"]
    assert _native.__doc__.startswith("Python module definition.\n\n")
    assert "no query parameters" in _native.__doc__ and "identity='alice'" in _native.__doc__
    assert QueryRouter.__doc__ == "Python-accessible `QueryRouter` wrapper."
    assert QueryRouter.__text_signature__ == "()"
    expected = {
        "execute": ("($self, query, identity=None)",
                    "Execute a query and return the result as a Python dict.\n\n"
                    "The dict's \"type\" names the kind of answer; every kind but \"empty\" also "
                    "has \"data\".\n"
                    "Raises RuntimeError with the router's message when the statement fails. "
                    "There are no\n"
                    "query parameters: pass the caller identity by keyword, `identity='alice'`."),
        "save": ("($self, path)",
                 "Save state to a snapshot file.\n\n"
                 "The compressed form when it can hold the whole store (keyed records, graph "
                 "nodes and\n"
                 "embeddings only: no tables, graph edges or blobs) and comes out no larger; "
                 "otherwise the\n"
                 "uncompressed form, as `save_uncompressed()` writes it."),
        "save_uncompressed": (
            "($self, path)",
            "Save state to a snapshot file in the whole form.\n\n"
            "Every part of the store, its vectors as they are, without the vector compression of\n"
            "`save()` (tensor trains, id lists): a 20-byte header, then all the records compressed\n"
            "together with zstd. `save()` writes this same form too unless the compressed form can\n"
            "hold the whole store and comes out no larger, so only then do the two differ."),
        "with_path": (
            "(path)",
            "Create a `QueryRouter` over the store saved in the snapshot file at `path`.\n\n"
            "The file is read in the form its first bytes name: the compressed form `save()` may\n"
            "write, or the whole form of `save_uncompressed()` (or an older whole file without a\n"
            "header). When nothing is at `path` (it or a parent directory is missing, a parent "
            "is a\n"
            "regular file, or `path` is ''), answers a fresh, empty router and creates no file;\n"
            "anything else that does not load (a damaged or cut file, a directory) raises\n"
            "RuntimeError \"Failed to load: ...\". The path is not remembered: later saves name "
            "it\n"
            "again."),
    }
    for name, (signature, doc) in expected.items():
        method = getattr(QueryRouter, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.execute(1), "argument 'query': "),
        (lambda r: r.execute(b"NODE LIST"), "argument 'query': "),
        (lambda r: r.execute("NODE LIST", 7), "argument 'identity': "),
        (lambda r: r.execute(query=None, identity=7), "argument 'query': "),
        (lambda r: r.execute("\ud800"), "argument 'query': "),
        (lambda r: r.save(3), "argument 'path': "),
        (lambda r: r.save_uncompressed(path=None), "argument 'path': "),
        (lambda r: QueryRouter.with_path(1.5), "argument 'path': "),
    ],
)
def test_a_wrong_argument_type_names_the_parameter_and_chains_the_cause(call, message):
    with pytest.raises(TypeError) as raised:
        call(QueryRouter())
    assert str(raised.value).startswith(message)
    assert raised.value.__cause__ is not None
    assert str(raised.value) == message + str(raised.value.__cause__)


@pytest.mark.parametrize(
    "call",
    [
        lambda r: QueryRouter(1),
        lambda r: QueryRouter(path="x"),
        lambda r: r.execute(),
        lambda r: r.execute("a", None, 3),
        lambda r: r.execute("a", query="b"),
        lambda r: r.execute("a", ident="x"),
        lambda r: r.save(),
        lambda r: r.save("a", "b"),
        lambda r: QueryRouter.with_path(),
    ],
)
def test_argument_shape_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call(QueryRouter())


def test_arguments_go_by_position_or_keyword(tmp_path):
    router = QueryRouter()
    assert router.execute(query="NODE CREATE A") == {"type": "ids", "data": [1]}
    assert router.execute("NODE CREATE A", identity=None)["data"] == [2]
    router.save(path=str(tmp_path / "a"))
    router.save_uncompressed(path=str(tmp_path / "b"))
    assert QueryRouter.with_path(path=str(tmp_path / "b")).execute("NODE GET 2")["data"][0]["id"] == 2


@pytest.mark.parametrize("text", ["", "   ", "\n\t"])
def test_empty_text_is_the_routers_parse_error(text):
    with pytest.raises(RuntimeError, match=r"^Parse error: Empty command$"):
        QueryRouter().execute(text)


def test_a_failed_statement_raises_the_routers_message_and_keeps_earlier_effects():
    router = QueryRouter()
    router.execute("CREATE TABLE t (a:int)")
    router.execute("INSERT t a=1")
    for statement, message in [
        ("INSERT t a='x'", "Relational error: Type mismatch for column a: expected Int"),
        ("SELECT nobody", "Relational error: Table not found: nobody"),
        ("FROB x", "Unknown command: FROB"),
        ("NODE GET 99", "Graph error: Node not found: 99"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            router.execute(statement)
        assert str(raised.value) == message
    assert router.execute("SELECT t")["data"] == [{"a": 1}]


# The router's own text names SET IDENTITY, a statement that Python does not have.
ANONYMOUS = ("Authentication required: pass identity='...' to execute() (the statement's service"
             " is not attached either, and Python cannot attach it)")


def test_service_statements_ask_for_an_identity_that_stays_set():
    router = QueryRouter()
    for statement, identity, message in [
        ("CACHE STATS", None, ANONYMOUS),
        ("VAULT GET 'k'", None, "Vault error: Vault not initialized"),
        ("CACHE STATS", "alice", "Cache error: Cache not initialized"),
        ("CHAIN HEIGHT", None, "Chain error: Chain not initialized"),  # alice is still calling
        ("CHECKPOINT", None, "Checkpoint error: Checkpoint manager not initialized"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            router.execute(statement, identity)
        assert str(raised.value) == message
    assert router.execute("CLUSTER STATUS") == {
        "type": "value", "data": "Cluster: single-node mode (not connected)"}


@pytest.mark.parametrize("statement, identity, message", [
    ("BLOB INIT", None, ANONYMOUS),
    ("BLOB INIT", "alice", "Blob error: No blob store is attached, and Python cannot attach one"
                           " (only a C++ host can)"),
    ("CLUSTER CONNECT 'node2:7000'", None,
     "Invalid argument: CLUSTER CONNECT 'node2:7000': no cluster is attached, and Python cannot"
     " attach one (only a C++ host can)"),
    ("CLUSTER DISCONNECT", None, "Invalid argument: Not connected to cluster"),
    # A long address is quoted as the router quotes any payload: cut, and the cut counted.
    ("CLUSTER CONNECT '" + "a" * 400 + "'", None,
     "Invalid argument: CLUSTER CONNECT '" + "a" * 283 + "\u2026 (194 more characters)"),
])
def test_messages_that_name_calls_of_a_cpp_host_say_what_holds_from_python(
        statement, identity, message):
    router = QueryRouter()
    with pytest.raises(RuntimeError) as raised:
        router.execute(statement, identity)
    assert str(raised.value) == message
    for call in ("SET IDENTITY", "init_blob", "init_cluster", "shell"):
        assert call not in str(raised.value)


def test_identity_is_stored_only_from_a_valid_call_and_then_kept():
    router = QueryRouter()
    needs_identity = "CACHE STATS"
    anonymous = ANONYMOUS
    identified = "Cache error: Cache not initialized"

    def answer():
        with pytest.raises(RuntimeError) as raised:
            router.execute(needs_identity)
        return str(raised.value)

    # A query of the wrong type stops the call before the identity is looked at.
    with pytest.raises(TypeError):
        router.execute(1, identity="alice")
    assert answer() == anonymous
    # Stored before the statement runs, and kept although it fails.
    with pytest.raises(RuntimeError, match="^Unknown command: FROB$"):
        router.execute("FROB", identity="alice")
    assert answer() == identified
    router.execute("NODE LIST", identity=None)
    assert answer() == identified
    # The empty text replaces the identity like any other, and names nobody.
    router.execute("NODE LIST", identity="")
    assert answer() == anonymous


def test_a_string_path_with_a_nul_is_refused_before_touching_any_file(tmp_path):
    router = QueryRouter()
    target = tmp_path / "db"
    for call in (router.save, router.save_uncompressed, QueryRouter.with_path):
        with pytest.raises(ValueError):
            call(str(target) + "\0.bak")
    assert not target.exists()


def _populate(router):
    router.execute("CREATE TABLE people (name:text, age:int?)")
    router.execute("INSERT people name='Ada', age=36")
    router.execute("INSERT people name='Bo'")
    router.execute("NODE CREATE Person name='Ada'")
    router.execute("NODE CREATE Person name='Bo'")
    router.execute("EDGE CREATE 1 -> 2 KNOWS")


def _contents(router):
    return [router.execute(q) for q in ("SELECT people", "NODE LIST", "EDGE GET 1", "PATH 1 TO 2")]


@pytest.mark.parametrize("save", ["save", "save_uncompressed"])
def test_a_saved_store_comes_back_whole_through_with_path(tmp_path, save):
    router = QueryRouter()
    _populate(router)
    path = str(tmp_path / "db")
    getattr(router, save)(path)
    loaded = QueryRouter.with_path(path)
    assert _contents(loaded) == _contents(router)
    # The loaded router remembers no path: changing it leaves the file alone until saved.
    before = open(path, "rb").read()
    loaded.execute("INSERT people name='Cy'")
    assert open(path, "rb").read() == before
    loaded.save(path)
    assert len(QueryRouter.with_path(path).execute("SELECT people")["data"]) == 3


def test_a_store_without_tables_round_trips_through_the_compressed_form(tmp_path):
    router = QueryRouter()
    router.execute("NODE CREATE Person name='Ada', score=2.5")
    router.execute("NODE CREATE City")
    router.execute("EDGE CREATE 1 -> 2 LIVES_IN")
    # Embeddings of two lengths: the one the compression is shaped for and another.
    wide = ", ".join(str((i % 7) / 7.0) for i in range(64))
    router.execute(f"EMBED wide [{wide}]")
    router.execute("EMBED near [1.0, 0.0, 0.5]")
    router.execute("EMBED far [0.0, 1.0, 0.0]")
    path = str(tmp_path / "g")
    router.save(path)
    loaded = QueryRouter.with_path(path)
    for query in ("NODE LIST", "EDGE GET 1", "NEIGHBORS 1"):
        assert loaded.execute(query) == router.execute(query)
    for query in ("SIMILAR [1.0, 0.0, 0.5] TOP 2", f"SIMILAR [{wide}] TOP 1"):
        want, got = router.execute(query)["data"], loaded.execute(query)["data"]
        assert [h["key"] for h in got] == [h["key"] for h in want]
        assert all(abs(g["score"] - w["score"]) < 1e-3 for g, w in zip(got, want))


def test_with_path_on_a_missing_file_is_a_fresh_router_and_creates_nothing(tmp_path):
    for path in (tmp_path / "none", tmp_path / "no" / "dir" / "db"):
        router = QueryRouter.with_path(str(path))
        assert router.execute("NODE LIST") == {"type": "nodes", "data": []}
        assert not path.exists()
    (tmp_path / "file").write_text("x")
    # A parent that is a file cannot hold a database either, nor can the empty path name one.
    for path in (str(tmp_path / "file" / "db"), ""):
        assert QueryRouter.with_path(path).execute("NODE LIST") == {"type": "nodes", "data": []}
    assert (tmp_path / "file").read_text() == "x"


def test_with_path_refuses_what_exists_but_does_not_load(tmp_path):
    garbage = tmp_path / "garbage"
    garbage.write_bytes(b"definitely not a snapshot")
    os.symlink(tmp_path / "loop_b", tmp_path / "loop_a")
    os.symlink(tmp_path / "loop_a", tmp_path / "loop_b")
    for path in (garbage, tmp_path, tmp_path / "loop_a"):
        with pytest.raises(RuntimeError, match=r"^Failed to load: .+"):
            QueryRouter.with_path(str(path))
    assert garbage.read_bytes() == b"definitely not a snapshot"


def test_a_failed_save_says_so(tmp_path):
    graph_only = QueryRouter()
    graph_only.execute("NODE CREATE A")
    with_table = QueryRouter()
    _populate(with_table)
    for router in (graph_only, with_table):
        for save in (router.save, router.save_uncompressed):
            with pytest.raises(RuntimeError, match=r"^Failed to save: .*No such file or directory"):
                save(str(tmp_path / "missing" / "db"))
            with pytest.raises(RuntimeError, match=r"^Failed to save: "):
                save(str(tmp_path))
    assert tmp_path.is_dir()


@pytest.mark.parametrize("save", ["save", "save_uncompressed"])
def test_both_saves_say_alike_what_kept_them_from_writing(tmp_path, save):
    router = QueryRouter()
    _populate(router)
    refused = [
        ("", "Failed to save: I/O error: cannot save to an empty path"),
        (str(tmp_path), f"Failed to save: I/O error: cannot save to {tmp_path}: it is a directory, "
                        "not a regular file"),
    ]
    for path, message in refused:
        with pytest.raises(RuntimeError) as raised:
            getattr(router, save)(path)
        assert str(raised.value) == message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
@pytest.mark.parametrize("save", ["save", "save_uncompressed"])
def test_a_save_over_a_file_keeps_who_may_use_it(tmp_path, save, mode):
    router = QueryRouter()
    _populate(router)
    path = tmp_path / "db"
    path.write_bytes(b"old")
    os.chmod(path, mode)
    before = os.stat(path)
    getattr(router, save)(str(path))
    after = os.stat(path)
    assert stat.S_IMODE(after.st_mode) == mode
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
    assert _contents(QueryRouter.with_path(str(path))) == _contents(router)
    # A new file is made as any other file is.
    fresh = tmp_path / "fresh"
    getattr(router, save)(str(fresh))
    plain = tmp_path / "plain"
    plain.touch()
    assert stat.S_IMODE(os.stat(fresh).st_mode) == stat.S_IMODE(os.stat(plain).st_mode)


@pytest.mark.parametrize("save", ["save", "save_uncompressed"])
def test_a_damaged_version_field_is_not_taken_for_a_newer_build_alone(tmp_path, save):
    router = QueryRouter()
    router.execute("EMBED a [1.0, 0.0]")
    path = tmp_path / "db"
    getattr(router, save)(str(path))
    damaged = bytearray(path.read_bytes())
    damaged[5] ^= 0x80  # the high byte of the version, which both forms keep after "QUOR"
    path.write_bytes(bytes(damaged))
    with pytest.raises(RuntimeError, match=r"^Failed to load: Serialization error: unsupported "
                       r"version: \d+ \(the file is damaged, or was written by a newer build\)$"):
        QueryRouter.with_path(str(path))


_NEWER = " (the file is damaged, or was written by a newer build)"
_SHAPE = "compressed snapshot is damaged or truncated: data does not match its declared shape"


# The version of each form as the file declares it, written over the header of a file this
# build saved: the whole form's of four bytes, the compressed form's of two.
@pytest.mark.parametrize("save, version, answer", [
    ("save_uncompressed", 0, "unsupported version: 0"),
    ("save_uncompressed", 1, "unsupported version: 1"),
    ("save_uncompressed", 2, "unsupported version: 2"),
    ("save_uncompressed", 3, None),
    ("save_uncompressed", 4, "unsupported version: 4" + _NEWER),
    ("save_uncompressed", 65536, "unsupported version: 65536" + _NEWER),
    ("save_uncompressed", 4294967295, "unsupported version: 4294967295" + _NEWER),
    ("save", 0, _SHAPE),
    ("save", 3, _SHAPE),
    ("save", 4, None),
    ("save", 5, "unsupported version: 5" + _NEWER),
    ("save", 65535, "unsupported version: 65535" + _NEWER),
])
def test_a_version_not_read_is_named_as_the_file_declares_it(tmp_path, save, version, answer):
    router = QueryRouter()
    router.execute("EMBED a [1.0, 0.0]")
    path = tmp_path / "db"
    getattr(router, save)(str(path))
    size = 4 if save == "save_uncompressed" else 2
    header = bytearray(path.read_bytes())
    assert header[:4] == b"QUOR"
    header[4:4 + size] = version.to_bytes(size, "little")
    path.write_bytes(bytes(header))
    if answer is None:
        assert QueryRouter.with_path(str(path)).execute("SIMILAR a TOP 1")["data"][0]["key"] == "a"
        return
    with pytest.raises(RuntimeError) as refused:
        QueryRouter.with_path(str(path))
    assert str(refused.value) == "Failed to load: Serialization error: " + answer


def test_saves_replace_only_regular_files_and_write_through_symbolic_links(tmp_path):
    router = QueryRouter()
    _populate(router)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    real = tmp_path / "real.db"
    real.write_bytes(b"old")
    link = tmp_path / "link.db"
    os.symlink(real, link)
    dangling = tmp_path / "dangling.db"
    os.symlink(tmp_path / "nowhere", dangling)
    to_fifo = tmp_path / "to_fifo"
    os.symlink(fifo, to_fifo)
    refused = [
        (fifo, "it is a FIFO, not a regular file"),
        (tmp_path, "it is a directory, not a regular file"),
        (dangling, "it is a symbolic link to no file"),
        (to_fifo, "it leads to .*fifo, a FIFO, not a regular file"),
    ]
    for save in (router.save, router.save_uncompressed):
        for path, reason in refused:
            with pytest.raises(RuntimeError, match=rf"^Failed to save: .*cannot save to .*: {reason}"):
                save(str(path))
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
        assert os.readlink(dangling) == str(tmp_path / "nowhere")
        assert os.readlink(to_fifo) == str(fifo)

        # A link stays a link: the file it leads to takes the new content.
        real.write_bytes(b"old")
        save(str(link))
        assert os.readlink(link) == str(real)
        assert _contents(QueryRouter.with_path(str(real))) == _contents(router)
    assert sorted(os.listdir(tmp_path)) == ["dangling.db", "fifo", "link.db", "real.db", "to_fifo"]


def test_threads_share_one_router_without_losing_a_write(tmp_path):
    router = QueryRouter()
    router.execute("CREATE TABLE t (worker:int, n:int)")
    errors = []

    def insert(worker):
        try:
            for n in range(50):
                router.execute(f"INSERT t worker={worker}, n={n}")
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def save(index):
        try:
            for i in range(3):
                router.save_uncompressed(str(tmp_path / f"s{index}_{i}"))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=insert, args=(w,)) for w in range(4)]
    threads += [threading.Thread(target=save, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    rows = router.execute("SELECT t")["data"]
    assert sorted((r["worker"], r["n"]) for r in rows) == [(w, n) for w in range(4) for n in range(50)]
    for name in os.listdir(tmp_path):
        QueryRouter.with_path(str(tmp_path / name)).execute("SELECT t")


def test_an_error_text_holding_a_nul_reaches_python_whole():
    with pytest.raises(RuntimeError) as raised:
        QueryRouter().execute("ENTITY GET 'a\0b'")
    assert str(raised.value) == (
        "Not found: Entity not found: a\0b (holds U+0000 <control-0000>, which shows nothing)")


def test_with_path_refuses_what_is_not_a_regular_file_before_opening_it(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (fifo, "/dev/zero"):
        with pytest.raises(RuntimeError, match=r"^Failed to load: .*not a regular file"):
            QueryRouter.with_path(str(path))


def test_saves_and_with_path_remove_temporaries_that_no_live_save_holds(tmp_path):
    import fcntl

    target = tmp_path / "db"
    abandoned = [tmp_path / f".db.tmp-{n:016x}" for n in (1, 2)]
    live = tmp_path / f".db.tmp-{3:016x}"
    other = tmp_path / f".other.tmp-{1:016x}"
    for path in abandoned + [live, other]:
        path.write_bytes(b"partial")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        router = QueryRouter()
        router.execute("NODE CREATE A")
        router.save(str(target))
        assert not any(p.exists() for p in abandoned)
        assert live.exists() and other.exists()
    QueryRouter.with_path(str(target))
    assert sorted(os.listdir(tmp_path)) == [".other.tmp-0000000000000001", "db"]


def _compressible():
    """A router of vectors that a tensor train holds in a few numbers, so that `save` writes
    the compressed form."""
    router = QueryRouter()
    for n in range(10):
        a, b, c = [[((n + 1) * (i + 3) * s % 17) / 17.0 - 0.5 for i in range(4)] for s in (1, 2, 5)]
        values = ", ".join(f"{x * y * z:.6f}" for x in a for y in b for z in c)
        router.execute(f"EMBED v{n} [{values}]")
    return router


def test_the_saves_write_the_same_file_unless_save_takes_the_compressed_form(tmp_path):
    whole = QueryRouter()
    _populate(whole)  # a table and an edge, which only the uncompressed form holds
    for router, compressed in ((whole, False), (_compressible(), True)):
        router.save(str(tmp_path / "saved"))
        router.save_uncompressed(str(tmp_path / "uncompressed"))
        saved = (tmp_path / "saved").read_bytes()
        uncompressed = (tmp_path / "uncompressed").read_bytes()
        assert (saved != uncompressed) == compressed
        assert len(saved) <= len(uncompressed)


def test_save_uncompressed_keeps_vectors_as_they_are_in_a_zstd_compressed_whole_file(tmp_path):
    router = _compressible()
    router.save_uncompressed(str(tmp_path / "whole"))
    router.save(str(tmp_path / "compressed"))
    whole = (tmp_path / "whole").read_bytes()
    # "QUOR", version 3, flags with bit 0 (the records are one zstd frame), the entry count;
    # then the frame, which begins with zstd's magic number.
    assert whole[:12] == b"QUOR\x03\x00\x00\x00\x01\x00\x00\x00"
    assert whole[20:24] == b"\x28\xb5\x2f\xfd"
    queries = [f"SIMILAR v{n} TOP 10" for n in range(10)]
    exact = QueryRouter.with_path(str(tmp_path / "whole"))
    assert [exact.execute(q) for q in queries] == [router.execute(q) for q in queries]
    # The tensor trains of `save` give the vectors back only closely.
    trains = QueryRouter.with_path(str(tmp_path / "compressed"))
    assert [trains.execute(q) for q in queries] != [router.execute(q) for q in queries]


# Every length short of the whole file, in both forms, for stores of a few kinds: the whole
# form's header cut to 19 bytes once read as an empty file of the older compressed form.
@pytest.mark.parametrize("save", ["save", "save_uncompressed"])
def test_no_cut_of_a_saved_file_loads(tmp_path, save):
    one_embedding = QueryRouter()
    one_embedding.execute("EMBED a [1.0, 0.0]")
    with_table = QueryRouter()
    _populate(with_table)
    for router in (QueryRouter(), one_embedding, with_table, _compressible()):
        getattr(router, save)(str(tmp_path / "db"))
        whole = (tmp_path / "db").read_bytes()
        QueryRouter.with_path(str(tmp_path / "db"))
        for n in range(len(whole)):
            (tmp_path / "cut").write_bytes(whole[:n])
            with pytest.raises(RuntimeError, match=r"^Failed to load: "):
                QueryRouter.with_path(str(tmp_path / "cut"))


def test_no_bit_flip_of_a_compressed_file_loads_as_other_data(tmp_path):
    router = _compressible()
    path = tmp_path / "db"
    router.save(str(path))
    original = path.read_bytes()
    assert original[:6] == b"QUOR\x04\x00", "the compressed form was not chosen"
    query = "SIMILAR v0 TOP 10"
    want = QueryRouter.with_path(str(path)).execute(query)
    loaded = 0
    for at in range(len(original)):
        damaged = bytearray(original)
        damaged[at] ^= 1 << (at % 8)
        path.write_bytes(bytes(damaged))
        try:
            answer = QueryRouter.with_path(str(path)).execute(query)
        except RuntimeError as error:
            assert str(error).startswith("Failed to load: "), at
            continue
        loaded += 1
        assert answer == want, at
    assert loaded == 0


def test_a_damaged_v3_body_fails_to_load_instead_of_changing_values(tmp_path):
    router = QueryRouter()
    router.execute("CREATE TABLE t (n:int, s:text)")
    for n in range(50):
        router.execute(f"INSERT t n={n}, s='row {n}'")
    path = tmp_path / "db"
    router.save_uncompressed(str(path))
    original = path.read_bytes()
    want = router.execute("SELECT t")
    for at in range(20, len(original)):
        damaged = bytearray(original)
        damaged[at] ^= 1 << (at % 8)
        path.write_bytes(bytes(damaged))
        try:
            loaded = QueryRouter.with_path(str(path))
        except RuntimeError as error:
            assert str(error).startswith("Failed to load: ")
            continue
        assert loaded.execute("SELECT t") == want, at


def test_of_the_v3_header_only_the_flags_and_count_go_unchecked(tmp_path):
    router = QueryRouter()
    router.execute("CREATE TABLE t (n:int)")
    router.execute("INSERT t n=1")
    path = tmp_path / "db"
    router.save(str(path))
    original = path.read_bytes()
    assert original[:8] == b"QUOR\x03\x00\x00\x00", "the uncompressed form was not chosen"
    want = router.execute("SELECT t")
    for at in range(20):
        for bit in range(8):
            damaged = bytearray(original)
            damaged[at] ^= 1 << bit
            path.write_bytes(bytes(damaged))
            # The magic, the version and flag bit 0 (the body is compressed) are read as they
            # stand; the other flags and the count of entries (bytes 12 to 19) by no loader.
            if at < 8 or (at, bit) == (8, 0):
                with pytest.raises(RuntimeError, match="^Failed to load: "):
                    QueryRouter.with_path(str(path))
            else:
                assert QueryRouter.with_path(str(path)).execute("SELECT t") == want, (at, bit)


# A v3 file of 128 bytes whose one embedding, `s`, is a sparse vector of 4294967295 components
# with one non-zero (the same bytes are kept in the snapshot fuzz corpus).
_VAST_SPARSE_FILE = bytes.fromhex(
    "51554f520300000001000000020000000000000028b52ffd2463fd0200b28515"
    "229029e9b77afbffffffef06a95aa3c2870591a65c596b9f6f417113ef8e36b7"
    "dd3205f7dbdf6f8f08190005c19d68be5f3333cd2692e55016fc715c900ae3a1"
    "52a0dfe64e06b315ff089745527470b8144423a24e03010097842a039b156406"
)


def test_a_vast_sparse_vector_from_a_file_is_searched_and_saved_without_being_laid_out(tmp_path):
    path = tmp_path / "vast.db"
    path.write_bytes(_VAST_SPARSE_FILE)
    # Under a 3 GiB address space, so that laying out the 16 GiB dense form fails at once.
    script = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from _native import QueryRouter
router = QueryRouter.with_path({str(path)!r})
print(router.execute("SIMILAR s TOP 2"))
print(router.execute("SIMILAR s"))
router.save({str(tmp_path / "again.db")!r})
print(QueryRouter.with_path({str(tmp_path / "again.db")!r}).execute("SIMILAR s TOP 2"))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    hits = str({"type": "similar", "data": [{"key": "s", "score": 1.0}]})
    assert done.stdout.splitlines() == [hits, hits, hits]
