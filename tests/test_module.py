import _native


def test_module_imports_and_names_itself():
    assert _native.__version__ == "0.1.0"
    assert "multi-model" in _native.__doc__
