"""The karvex pytest plugin: the fixture karvex_bench.

Installed with the package and registered through its entry point (pytest11), so that a test
needs nothing more than the fixture's name:

    def test_my_program(karvex_bench):
        karvex_bench.inputs(1, 0x00FF00)
        subprocess.run(["./myprogram"], check=True)

Each test gets a fresh simulated bench of its own (card 1 plugged in, free), named uniquely, also
across pytest processes that run at once; KARVEX_BENCH names it for the programs the test starts;
the test's own karvex.Card calls work on it too. At the end the cards the test left open are
closed, this process goes to a private bench and the bench's file is removed. Built against the
card vendor's library, which has no bench, the fixture skips its test, saying why.
"""

import os
import secrets
from typing import Iterator

import pytest

import karvex
from karvex import _karvex


@pytest.fixture
def karvex_bench(monkeypatch: pytest.MonkeyPatch) -> Iterator[karvex.Bench]:
    """A fresh simulated bench of this test's own, KARVEX_BENCH set to it for the programs the
    test starts; removed after the test."""
    if not _karvex._simulated:
        pytest.skip(karvex._NO_BENCH)
    name = f"pytest-{os.getpid()}-{secrets.token_hex(6)}"
    # Set before the card library's first look, which would otherwise map the user's own bench.
    monkeypatch.setenv("KARVEX_BENCH", name)
    bench = karvex.Bench(name)
    path = bench.path
    try:
        yield bench
    finally:
        _karvex._close_all()
        _karvex._use_bench("private")
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
