"""What the package's tests share: the command-line tool to compare with, and a child Python that
holds a card or waits, on the test's bench."""

import os
import shutil
import subprocess
import sys
import textwrap
import time
from typing import Iterator, List, Optional

import pytest

PYTHON = sys.executable


def karvex_tool() -> Optional[str]:
    """The `karvex` command line of this build (KARVEX_CLI), or the one on the PATH."""
    return os.environ.get("KARVEX_CLI") or shutil.which("karvex")


@pytest.fixture
def cli() -> str:
    tool = karvex_tool()
    if not tool:
        pytest.skip("no karvex command line to compare with")
    return tool


class Child:
    """A Python program of the test's own, started on the test's bench; ended by its pid."""

    def __init__(self, code: str, ready: str = "ready") -> None:
        self.proc = subprocess.Popen([PYTHON, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline().strip()
        if line != ready:
            self.proc.kill()
            raise AssertionError(f"the child said {line!r}: {self.proc.stderr.read() if self.proc.stderr else ''}")

    def end(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def child() -> Iterator[List[Child]]:
    started: List[Child] = []
    yield started
    for c in started:
        c.end()


def hold_card(children: List[Child], number: int = 1) -> Child:
    """A child program that holds card `number` open until it is ended."""
    c = Child(f"""
        import sys, time, karvex
        card = karvex.Card({number}, check=False)
        print("ready", flush=True)
        time.sleep(60)
    """)
    children.append(c)
    return c


def wait_until(condition, seconds: float = 5.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()
