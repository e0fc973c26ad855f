"""What an install puts beside the module, and the stub that describes the module to type
checkers: it must name the methods and parameters the module has, and the result kinds it
answers."""

import ast
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import _native
from _native import QueryRouter

SOURCE = pathlib.Path(__file__).resolve().parent.parent
STUB = SOURCE / "src" / "_native" / "_native.pyi"
MODULE_DIR = pathlib.Path(_native.__file__).resolve().parent


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_an_install_keeps_everything_but_the_module_in_folders_of_its_own(tmp_path):
    build = MODULE_DIR.parent
    if not (build / "cmake_install.cmake").is_file():
        pytest.skip("the module was not loaded from a build tree")
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    top = sorted(p.name for p in tmp_path.iterdir())
    assert [n for n in top if n.startswith("_native.")] and all(
        n.startswith("_native.") or n in ("quorvel-data", "_native-stubs") for n in top), top
    assert sorted(p.name for p in (tmp_path / "_native-stubs").iterdir()) == ["__init__.pyi", "py.typed"]
    if (SOURCE / ".cache" / "vocab" / "cl100k_base.json").is_file():
        assert [p.name for p in (tmp_path / "quorvel-data").iterdir()] == ["cl100k_base.json"]
    # The installed module imports and runs from there.
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = subprocess.run(
        [sys.executable, "-c",
         "import _native; print(_native.QueryRouter().execute('NODE CREATE a'))"],
        env=env, capture_output=True, text=True)
    assert done.stdout.strip() == "{'type': 'ids', 'data': [1]}", done.stderr


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def test_the_stub_names_the_methods_and_parameters_the_module_has():
    tree = stub_tree()
    (router,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "QueryRouter"]
    methods = {n.name: n for n in router.body if isinstance(n, ast.FunctionDef)}
    public = {name for name in dir(QueryRouter) if not name.startswith("_")}
    assert public == {name for name in methods if not name.startswith("_")}
    for name in public:
        runtime = inspect.signature(getattr(QueryRouter, name))
        stubbed = methods[name].args
        names = [a.arg for a in stubbed.args if a.arg != "self"]
        assert names == [p for p in runtime.parameters if p != "self"], name
        defaults = [ast.literal_eval(d) for d in stubbed.defaults]
        assert defaults == [p.default for p in runtime.parameters.values()
                            if p.default is not inspect.Parameter.empty], name
    assert ast.get_docstring(tree).startswith(_native.__doc__.split("\n")[0])


def test_help_shows_what_the_stub_says():
    tree = stub_tree()
    assert _native.__doc__ == ast.get_docstring(tree)
    (router,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "QueryRouter"]
    assert QueryRouter.__doc__ == ast.get_docstring(router)
    for method in router.body:
        if isinstance(method, ast.FunctionDef) and not method.name.startswith("_"):
            assert getattr(QueryRouter, method.name).__doc__ == ast.get_docstring(method), method.name


def test_the_stub_knows_every_result_kind_the_module_converts():
    text = STUB.read_text(encoding="utf-8")
    stubbed = set(re.findall(r'type: Literal\["([a-z_]+)"\]', text))
    kinds = ["empty", "value", "count", "ids", "rows", "nodes", "edges", "path", "similar",
             "unified", "table_list", "blob", "artifact_info", "artifact_list", "blob_stats",
             "checkpoint_list", "chain", "pagerank", "centrality", "communities", "constraints",
             "graph_indexes", "aggregate", "batch", "pattern_match"]
    assert stubbed == set(kinds)
    source = (SOURCE / "src" / "_native" / "convert.cpp").read_text()
    for kind in kinds:
        assert f'"{kind}"' in source, kind
