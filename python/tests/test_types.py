"""The package as its users type-check and copy it: mypy (Debian's) on the stubs and the
pure-Python part, and on every Python block of the README; and each of those blocks run as
written, on a bench of its own (a block that holds tests runs under pytest)."""

import os
import re
import site
import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

import karvex

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks() -> List[str]:
    text = README.read_text()
    return [m.group(1) for m in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S)]


def tool_path() -> str:
    """PATH with this build's karvex first, for the README's test that runs it."""
    tool = os.environ.get("KARVEX_CLI")
    path = os.environ.get("PATH", "")
    return os.path.dirname(tool) + os.pathsep + path if tool else path


def mypy(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    home = str(Path(karvex.__file__).parents[1])
    # mypy finds an installed package on the interpreter's own paths, and refuses them in MYPYPATH.
    if home not in site.getsitepackages():
        env["MYPYPATH"] = home
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, *args], capture_output=True, text=True, env=env)


def test_the_readme_has_python_blocks():
    assert len(python_blocks()) >= 4


def test_mypy_on_the_package():
    checked = mypy("-p", "karvex")
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_mypy_on_the_readme(tmp_path):
    files = []
    for n, block in enumerate(python_blocks()):
        path = tmp_path / f"readme_block_{n}.py"
        path.write_text(block)
        files.append(str(path))
    # The README's test functions are typed as a user writes them: without annotations.
    checked = mypy("--allow-untyped-defs", "--allow-incomplete-defs", *files)
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize("number", range(len(python_blocks())))
def test_readme_block_runs_as_written(karvex_bench, tmp_path, number):
    block = python_blocks()[number]
    path = tmp_path / f"test_readme_block_{number}.py"
    path.write_text(block)
    env = dict(os.environ, PATH=tool_path())
    if "def test_" in block:
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(path)]
    else:
        command = [sys.executable, str(path)]
    ran = subprocess.run(command, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert ran.stderr == "" or "def test_" in block, ran.stderr
