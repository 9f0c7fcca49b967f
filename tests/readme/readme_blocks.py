#!/usr/bin/env python3
"""Runs README.md's blocks as a reader copies them, and fails when a block and the code drift apart.

    tests/readme/readme_blocks.py [README.md] [--plan]

It takes any copy of the README (to see a broken step fail, say) and runs it against this tree;
--plan checks the marks and lists what would run, and runs nothing.

Which blocks run, and how:
- Every ```sh block runs line by line from the repository root, each line under
  `bash -e -o pipefail`; a line ending in a backslash goes on on the next one. The environment a
  line exports (`export NAME=...`) holds for the lines and blocks after it, as in a reader's shell.
- ```cmake and ```cpp blocks are the files of a reader's own program: the next sh block after them
  builds them (it runs `cmake -S .` or names main.cpp) and runs in a fresh folder that holds the
  cmake block as CMakeLists.txt and the cpp block as main.cpp. A cmake or cpp block that the next
  sh block does not build fails, and so do two of a kind before it.
- A block that is not to run says why on the line before its fence:
  <!-- readme-test: skip: the reason -->
  A block with no such mark is run; a mark without a reason fails.
- `karvex ...` lines: a line still running after a few seconds (one that drives a card "until
  Ctrl+C") gets SIGINT; every line must exit 0, and one whose comment says "until Ctrl+C" must
  still be running then. A line whose comment mentions Enter gets Enter presses on standard input.
- `karvex serve ...` lines start the server in the background; the lines after it run against it,
  and it is stopped with SIGINT (it must then exit 0) before the next serve line or the block's end.
- `mbpoll ... -c N ...` must print N values.
- A comment that starts with a literal value says what the line's first line of standard output
  is: a 0x number (`# 0xff: ...`), or the text after `prints:` (`# prints: card 1 reads 00A5A5`).
- The README's example C++ block must be examples/card_in_a_window/main.cpp as it is.
- Every ```python block runs as a reader runs it, in the environment the sh blocks before it left
  (their PYTHONPATH and PATH), with Debian's python3 (/usr/bin/python3 where it is), from a fresh
  folder; it must exit 0. A block that defines a pytest test (`def test_...`) is the reader's test
  file instead: it is written to test_readme.py and run with `python3 -m pytest`.

Everything runs on a private environment: HOME is a temporary folder (so the README's ~/karvex
lands there), XDG_RUNTIME_DIR a private folder of its own, KARVEX_BENCH a bench name of this run
alone, QT_QPA_PLATFORM=offscreen. The one change made to the README's text: its TCP port 1502 is
replaced by a free port, so that the run neither needs nor disturbs a server on 1502. Files that a
line names and creates in the repository root (a capture, say) are removed at the end. The install
block builds build/kit in the tree, the README's own build folder, and leaves it there.

Exit status: 0 when every block ran as the README says, 1 when one did not (each failure names the
README line, the command and its output), 2 on a usage error.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join("examples", "card_in_a_window", "main.cpp")
README_PORT = "1502"

SH_LANGS = {"sh", "bash", "shell"}
PYTHON_LANGS = {"python", "py"}
PYTHON_LIMIT = 120.0  # seconds a python block has to run
FILE_LANGS = {"cmake": "CMakeLists.txt", "cpp": "main.cpp"}
MARK = re.compile(r"^\s*<!--\s*readme-test:(.*?)-->\s*$")

KARVEX_GRACE = 3.0  # seconds before a karvex line that is still running gets SIGINT
STOP_LIMIT = 15.0  # seconds a program has to end after SIGINT
SERVE_READY = 15.0  # seconds a server has to say where it listens
LINE_LIMIT = 3600.0  # any other line (builds included)
MBPOLL_LIMIT = 30.0
OUTPUT_TAIL = 60  # lines of a failed command's output shown


@dataclass
class Block:
    lang: str
    fence: int  # line number of the opening fence
    lines: list = field(default_factory=list)  # (line number, text)
    skip: str = None


@dataclass
class Failure:
    line: int
    what: str
    output: str = ""


class Problem(Exception):
    def __init__(self, what, output=""):
        super().__init__(what)
        self.what = what
        self.output = output


def parse(text):
    """The fenced blocks of a Markdown text, with their marks, and the problems of the marks."""
    blocks, problems = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        mark = MARK.match(line)
        if mark:
            nxt = lines[i + 1] if i + 1 < len(lines) else ""
            if not nxt.startswith("```"):
                problems.append(Failure(i + 1, "a readme-test mark not right before a fence"))
        if line.startswith("```"):
            block = Block(line[3:].strip().split(" ")[0].lower(), i + 1)
            prev = MARK.match(lines[i - 1]) if i > 0 else None
            if prev:
                words = prev.group(1).strip()
                verb, _, reason = words.partition(":")
                if verb.strip() != "skip":
                    problems.append(Failure(i, f"unknown readme-test mark '{words}'"))
                elif not reason.strip():
                    problems.append(Failure(i, "a skip mark with no reason"))
                else:
                    block.skip = reason.strip()
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                block.lines.append((i + 1, lines[i]))
                i += 1
            if i == len(lines):
                problems.append(Failure(block.fence, "a fence that is never closed"))
            blocks.append(block)
        i += 1
    return blocks, problems


def split_comment(line):
    """A shell line's command and its comment (text after an unquoted ' #'), both stripped."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i].strip(), line[i + 1 :].strip()
    return line.strip(), ""


def commands(block):
    """The commands of an sh block: (line number, command, comment), continuation lines joined."""
    out, pending, first = [], "", None
    for number, text in block.lines:
        if pending:
            pending += "\n" + text
        else:
            pending, first = text, number
        if text.endswith("\\"):
            continue
        command, comment = split_comment(pending)
        if command:
            out.append((first, command, comment))
        pending = ""
    if pending:
        command, comment = split_comment(pending)
        out.append((first, command, comment))
    return out


def expected_first_line(comment):
    """What the first line of standard output must be, when the comment starts with it."""
    m = re.match(r"(0x[0-9a-fA-F]+)(?=$|[\s:(,])", comment)
    if m:
        return m.group(1)
    m = re.match(r"prints:\s*(.*)$", comment)
    if m:
        return m.group(1).strip()
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def status_text(status):
    if status is not None and status < 0:
        return f"killed by {signal.Signals(-status).name}"
    return f"exit status {status}"


def tail(text, n=OUTPUT_TAIL):
    lines = text.rstrip("\n").split("\n")
    if len(lines) > n:
        lines = [f"... ({len(lines) - n} lines before)"] + lines[-n:]
    return "\n".join(lines)


class Run:
    """One run of the README's blocks in a private environment; cleans up after itself."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="karvex-readme-")
        self.live = []  # processes to end if the run is cut short
        self.created = []  # files the README made in the tree
        self.port = free_port()
        self.failures = []
        self.env = self.private_environment()
        self.serial = 0

    def private_environment(self):
        env = dict(os.environ)
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        os.chmod(runtime, 0o700)
        # The compiler cache keeps its own folder: a HOME of our own would start it cold.
        if "CCACHE_DIR" not in env and shutil.which("ccache"):
            got = subprocess.run(["ccache", "--get-config", "cache_dir"], capture_output=True, text=True)
            if got.returncode == 0 and got.stdout.strip():
                env["CCACHE_DIR"] = got.stdout.strip()
        for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            env.pop(name, None)
        env.update(
            HOME=home,
            XDG_RUNTIME_DIR=runtime,
            KARVEX_BENCH=f"readme-{os.getpid()}-{os.urandom(3).hex()}",
            QT_QPA_PLATFORM="offscreen",
        )
        return env

    # ----- processes

    def start(self, command, cwd, stdin_text=None, tag="line"):
        self.serial += 1
        proc_files = [os.path.join(self.tmp, f"{tag}{self.serial}.{name}") for name in ("out", "err")]
        with open(proc_files[0], "w") as out, open(proc_files[1], "w") as err:
            proc = subprocess.Popen(
                ["bash", "-e", "-o", "pipefail", "-c", command],
                cwd=cwd,
                env=self.env,
                stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                start_new_session=True,
            )
        proc.files = proc_files
        self.live.append(proc)
        if stdin_text is not None:
            try:
                proc.stdin.write(stdin_text.encode())
                proc.stdin.close()
            except BrokenPipeError:
                pass  # it ended without reading: its status tells
        return proc

    @staticmethod
    def output(proc):
        """Its standard output and error so far (read apart from the program's own offset)."""
        texts = []
        for path in proc.files:
            with open(path, errors="replace") as f:
                texts.append(f.read())
        return texts

    def signal(self, proc, sig):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass

    def finish(self, proc):
        self.live.remove(proc)
        return self.output(proc)

    def stop(self, proc):
        """SIGINT, then the exit status; SIGKILL and None when it does not end in time."""
        self.signal(proc, signal.SIGINT)
        try:
            return proc.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.signal(proc, signal.SIGKILL)
            proc.wait()
            return None

    def kill_all(self):
        for proc in list(self.live):
            self.signal(proc, signal.SIGKILL)
            proc.wait()
            self.finish(proc)

    # ----- lines

    def run_line(self, command, comment, cwd):
        words = command.split()
        interactive = words[0] == "karvex"
        limit = KARVEX_GRACE if interactive else MBPOLL_LIMIT if words[0] == "mbpoll" else LINE_LIMIT
        enter = "\n" * 16 if "Enter" in comment else None
        before = set(os.listdir(cwd))
        proc = self.start(command, cwd, stdin_text=enter)
        status, note, interrupted = None, "", False
        try:
            status = proc.wait(limit)
        except subprocess.TimeoutExpired:
            if interactive:
                interrupted = True
                status = self.stop(proc)
                note = f" after SIGINT ({KARVEX_GRACE:g} s in)"
                if status is None:
                    note = f" did not end within {STOP_LIMIT:g} s of SIGINT"
            else:
                self.signal(proc, signal.SIGKILL)
                proc.wait()
                note = f" still running after {limit:g} s, killed"
        out, err = self.finish(proc)
        if cwd == REPO:
            for name in set(os.listdir(cwd)) - before:
                path = os.path.join(cwd, name)
                if name in command and os.path.isfile(path):
                    self.created.append(path)
        both = (out + ("\n" if out and not out.endswith("\n") else "") + err).strip("\n")
        if status != 0:
            raise Problem(status_text(status) + note if status is not None else note.strip(), both)
        if "until Ctrl+C" in comment and not interrupted:
            raise Problem("ended by itself where the README says it runs until Ctrl+C", both)
        want = expected_first_line(comment)
        first = out.split("\n", 1)[0].strip()
        if want is not None and first != want:
            raise Problem(f"first line of output is '{first}', the README says '{want}'", both)
        if words[0] == "mbpoll" and "-c" in words:
            count = int(words[words.index("-c") + 1], 0)
            values = re.findall(r"^\[\d+\]:\s+\S+", out, re.M)
            if len(values) != count:
                raise Problem(f"{len(values)} values printed, not {count}", both)
        return both

    def apply_export(self, command, cwd):
        dump = os.path.join(self.tmp, "env")
        self.env["READMETEST_ENV"] = dump
        proc = self.start(command + '\nenv -0 >"$READMETEST_ENV"', cwd, tag="export")
        status = proc.wait(LINE_LIMIT)
        out, err = self.finish(proc)
        del self.env["READMETEST_ENV"]
        if status != 0:
            raise Problem(f"exit status {status}", out + err)
        with open(dump, "rb") as f:
            pairs = [entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry]
        env = {k.decode(): v.decode() for k, v in pairs}
        for name in ("READMETEST_ENV", "SHLVL", "_", "PWD", "OLDPWD"):
            env.pop(name, None)
        self.env = env

    def start_server(self, command, cwd):
        proc = self.start(command, cwd, tag="serve")
        deadline = time.monotonic() + SERVE_READY
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                out, err = self.finish(proc)
                raise Problem(f"the server ended at once, {status_text(proc.returncode)}", out + err)
            if f":{self.port}" in self.output(proc)[1]:
                return proc
            time.sleep(0.05)
        self.stop(proc)
        out, err = self.finish(proc)
        raise Problem(f"the server did not say it listens on port {self.port}", out + err)

    def stop_server(self, server):
        proc, line, command = server
        status = self.stop(proc)
        out, err = self.finish(proc)
        if status != 0:
            what = "did not end after SIGINT" if status is None else f"{status_text(status)} after SIGINT"
            self.fail(line, command, what, out + err)

    # ----- blocks

    def fail(self, line, command, what, output=""):
        self.failures.append(Failure(line, f"{command}\n    {what}", output))
        print(f"readme: FAILED README line {line}: {command}\n  {what}", flush=True)
        if output.strip():
            print("  " + tail(output).replace("\n", "\n  "), flush=True)

    def run_sh(self, block, cwd):
        server = None
        for line, command, comment in commands(block):
            command = re.sub(rf"(?<!\d){README_PORT}(?!\d)", self.port, command)
            print(f"readme: README line {line}: {command}", flush=True)
            try:
                if command.split()[0] == "export":
                    self.apply_export(command, cwd)
                elif command.split()[:2] == ["karvex", "serve"]:
                    if server:
                        self.stop_server(server)
                    server = None
                    server = (self.start_server(command, cwd), line, command)
                else:
                    self.run_line(command, comment, cwd)
            except Problem as p:
                self.fail(line, command, p.what, p.output)
        if server:
            self.stop_server(server)

    def run_python(self, block):
        self.serial += 1
        cwd = os.path.join(self.tmp, f"python{self.serial}")
        os.makedirs(cwd)
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else "python3"
        text = source_text(block)
        if re.search(r"^def test_", text, re.M):
            with open(os.path.join(cwd, "test_readme.py"), "w") as f:
                f.write(text)
            command = [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_readme.py"]
        else:
            command = [python, "-c", text]
        print(f"readme: README line {block.fence}: {' '.join(command[:-1])} (the block)", flush=True)
        try:
            done = subprocess.run(command, cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=PYTHON_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(block.fence, "the python block", f"still running after {PYTHON_LIMIT:.0f} s")
            return
        if done.returncode != 0:
            self.fail(block.fence, "the python block", status_text(done.returncode),
                      done.stdout + done.stderr)

    def run(self, steps):
        for block, files in steps:
            if block.skip:
                print(f"readme: README line {block.fence}: skipped ({block.skip})", flush=True)
                continue
            if block.lang in PYTHON_LANGS:
                self.run_python(block)
                continue
            cwd = REPO
            if files:
                self.serial += 1
                cwd = os.path.join(self.tmp, f"program{self.serial}")
                os.makedirs(cwd)
                for name, source in files.items():
                    with open(os.path.join(cwd, name), "w") as f:
                        f.write(source_text(source))
                shown = ", ".join(f"{name} (line {b.fence})" for name, b in files.items())
                print(f"readme: README line {block.fence}: in a folder with {shown}", flush=True)
            self.run_sh(block, cwd)

    def cleanup(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)  # a second Ctrl+C does not cut the cleaning short
        self.kill_all()
        for path in self.created:
            if os.path.isfile(path):
                os.remove(path)
        shutil.rmtree(self.tmp, ignore_errors=True)


def source_text(block):
    return "\n".join(text for _, text in block.lines) + "\n"


def plan(blocks):
    """The steps of a run, (sh block, {file name: block}), and the blocks that nothing would run."""
    steps, problems, files = [], [], {}
    for block in blocks:
        if block.lang in SH_LANGS:
            text = source_text(block)
            builds = "main.cpp" in text or re.search(r"\bcmake\b.*\s-S\s*\.(\s|$)", text, re.M)
            if block.skip or not builds:
                for waiting in files.values():
                    problems.append(Failure(waiting.fence, f"a {waiting.lang} block that the sh block after "
                                            f"it (line {block.fence}) does not build"))
                files = {}
            steps.append((block, files))
            files = {}
        elif block.lang in PYTHON_LANGS:
            steps.append((block, {}))
        elif block.lang in FILE_LANGS and not block.skip:
            name = FILE_LANGS[block.lang]
            if name in files:
                problems.append(Failure(block.fence, f"a second {block.lang} block (the first at line "
                                        f"{files[name].fence}) before an sh block builds the first"))
            files[name] = block
    for block in files.values():
        problems.append(Failure(block.fence, f"a {block.lang} block that no sh block after it builds"))
    with open(os.path.join(REPO, EXAMPLE)) as f:
        example = f.read()
    if not any(b.lang == "cpp" and source_text(b) == example for b in blocks):
        problems.append(Failure(0, f"no cpp block of the README is {EXAMPLE} as it is"))
    return steps, problems


def where(line):
    return f"README line {line}" if line else "README"


def main(argv):
    parser = argparse.ArgumentParser(description="Runs README.md's blocks as a reader copies them.")
    parser.add_argument("readme", nargs="?", default=os.path.join(REPO, "README.md"))
    parser.add_argument("--plan", action="store_true", help="check the marks and list the steps, run nothing")
    options = parser.parse_args(argv)
    readme = os.path.abspath(options.readme)
    if not os.path.isfile(readme):
        parser.error(f"no file {readme}")
    with open(readme) as f:
        blocks, problems = parse(f.read())
    steps, more = plan(blocks)
    problems += more
    for p in problems:
        print(f"readme: FAILED {where(p.line)}: {p.what}", flush=True)
    if options.plan or problems:
        for block, files in steps:
            shown = ", ".join(f"{name} (line {b.fence})" for name, b in files.items())
            print(f"  line {block.fence}: " + (f"skipped: {block.skip}" if block.skip else
                                               f"runs in a folder with {shown}" if files else "runs"))
        return 1 if problems else 0

    def interrupted(signum, frame):
        raise SystemExit(128 + signum)

    # Ctrl+C ends the run and its programs too, also where a shell started this in the background
    # (which leaves SIGINT ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    started = time.monotonic()
    run = Run()
    try:
        print(f"readme: {readme}: port {run.port} for {README_PORT}, bench {run.env['KARVEX_BENCH']}, "
              f"HOME {run.env['HOME']}", flush=True)
        run.run(steps)
    except KeyboardInterrupt:
        print("readme: interrupted", flush=True)
        return 130
    finally:
        run.cleanup()
    took = time.monotonic() - started
    if run.failures:
        print(f"readme: {len(run.failures)} failed in {took:.0f} s:", flush=True)
        for f in run.failures:
            print(f"  {where(f.line)}: {f.what}")
        return 1
    print(f"readme: every block ran as written ({took:.0f} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
