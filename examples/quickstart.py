"""A first look at Quorvel from Python.

Run with `make demo`; it grows with the system.
"""

import _native


def main() -> None:
    print(f"Quorvel {_native.__version__}: {_native.__doc__}")
    router_class = getattr(_native, "QueryRouter", None)
    if router_class is None:
        print("The query router is not part of this build yet; the storage and query-language")
        print("layers are covered by the test suite (make test).")
        return


if __name__ == "__main__":
    main()
