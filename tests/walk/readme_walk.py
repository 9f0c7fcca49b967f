#!/usr/bin/env python3
"""Walks the README's "Try it without a card" as a newcomer would: the front panel and the test
bench as two processes on one private X screen and one bench of their own, driven by real mouse
and key events (xdotool), step by step. What each step does and expects (captions, typed values,
read-backs, the panel's words) is read from the step's own text in the README, so that the README
and the programs cannot drift apart unnoticed: a failure names the step.

The windows are seen through the programs' widget dump (KARVEX_WIDGET_DUMP, answered on SIGUSR1)
and the bench through walk_bench, which reads it with the simulator's watching calls.

Exit status: 0 walked, 1 a step failed, 77 skipped (no Xvfb, xauth or xdotool here)."""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
SCREEN = (1280, 1024)
SECTION = "Try it without a card"
# Generous, for the sanitizer builds on a busy machine; a wait ends as soon as its condition holds.
WAIT = float(os.environ.get("KARVEX_WALK_WAIT", "30"))


class StepFailed(Exception):
    pass


# ---- the README's steps -------------------------------------------------------------------------


class Step:
    def __init__(self, number, text):
        self.number = number
        self.text = " ".join(text.split())
        self.bold = re.findall(r"\*\*(.+?)\*\*", self.text)
        self.code = re.findall(r"`([^`]+)`", self.text)
        self.quoted = re.findall(r'"([^"]+)"', self.text)

    def __str__(self):
        return f"step {self.number} ({self.text[:60]}...)"

    def need(self, kind, count):
        found = getattr(self, kind)
        if len(found) < count:
            raise StepFailed(f"the README's step {self.number} names {len(found)} {kind} "
                             f"item(s) where the walk needs {count}: {self.text}")
        return found

    def match(self, pattern):
        found = re.search(pattern, self.text)
        if not found:
            raise StepFailed(f"the README's step {self.number} no longer says /{pattern}/: "
                             f"{self.text}")
        return found


def read_steps(readme):
    """The numbered list of the section, item by item (an item goes on over indented lines)."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index(f"## {SECTION}")
    except ValueError:
        raise StepFailed(f"{readme} has no section '## {SECTION}'")
    steps, current = {}, None
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        item = re.match(r"(\d+)\. (.*)", line)
        if item:
            current = int(item.group(1))
            steps[current] = [item.group(2)]
        elif current is not None and line.startswith("   ") and line.strip():
            steps[current].append(line.strip())
        elif current is not None and not line.strip():
            current = None
    return {n: Step(n, " ".join(parts)) for n, parts in steps.items()}


# ---- processes ----------------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # A child of this script goes when it goes, even when ctest kills it on a timeout.
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(args, env, log):
    return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for(what, probe, timeout=WAIT):
    """Calls probe until it returns something true; fails naming what and the last value seen."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        ok, last = probe()
        if ok:
            return last
        if time.monotonic() > deadline:
            raise StepFailed(f"{what}; last seen: {last}")
        time.sleep(0.05)


class XScreen:
    """A private Xvfb screen with an authority file of its own."""

    def __init__(self, folder, log):
        self.process = None
        display = 90
        while self.process is None:
            if display > 190:
                raise StepFailed("no Xvfb screen would start (see its log)")
            while os.path.exists(f"/tmp/.X{display}-lock") or \
                    os.path.exists(f"/tmp/.X11-unix/X{display}"):
                display += 1
            auth = os.path.join(folder, f"xauth-{display}")
            open(auth, "w").close()
            cookie = os.urandom(16).hex()
            subprocess.run(["xauth", "-f", auth, "add", f":{display}", ".", cookie], check=True)
            process = start(["Xvfb", f":{display}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                             "-auth", auth, "-nolisten", "tcp"], os.environ.copy(), log)
            for _ in range(200):
                if process.poll() is not None or self._ours(display, process.pid):
                    break
                time.sleep(0.05)
            if self._ours(display, process.pid):
                self.process, self.display, self.auth = process, f":{display}", auth
            else:  # another server took the number at the same moment
                stop(process)
                display += 1

    @staticmethod
    def _ours(display, pid):
        try:
            with open(f"/tmp/.X{display}-lock") as f:
                return int(f.read().strip()) == pid and os.path.exists(f"/tmp/.X11-unix/X{display}")
        except (OSError, ValueError):
            return False

    def env(self):
        return {"DISPLAY": self.display, "XAUTHORITY": self.auth}

    def close(self):
        stop(self.process)


class Program:
    """One window program of the kit, with its widget dump switched on."""

    def __init__(self, name, exe, env, folder):
        self.name = name
        self.dump = os.path.join(folder, f"{name}.json")
        self.log_path = os.path.join(folder, f"{name}.log")
        self.log = open(self.log_path, "w")
        self.process = start([exe], dict(env, KARVEX_WIDGET_DUMP=self.dump), self.log)
        self.pid = self.process.pid
        # The first dump (sequence 0) says that the program takes the signal from now on.
        self.sequence = 0
        wait_for(f"{name} never wrote its first widget dump", self._first_dump)

    def _first_dump(self):
        self.alive()
        return os.path.exists(self.dump), None

    def alive(self):
        if self.process.poll() is not None:
            self.log.flush()
            with open(self.log_path, errors="replace") as f:
                tail = f.read()[-2000:]
            raise StepFailed(f"{self.name} ended with status {self.process.returncode}:\n{tail}")

    def snapshot(self):
        """A fresh snapshot: asks for one and waits until it is there."""
        self.alive()
        os.kill(self.pid, signal.SIGUSR1)

        def fresh():
            self.alive()
            try:
                with open(self.dump, encoding="utf-8") as f:
                    data = json.load(f)
            except (OSError, ValueError):
                return False, None
            return data["sequence"] > self.sequence, data["sequence"]

        wait_for(f"{self.name} did not answer SIGUSR1 with a widget dump", fresh)
        with open(self.dump, encoding="utf-8") as f:
            data = json.load(f)
        self.sequence = data["sequence"]
        return data

    def main_window(self, snapshot=None):
        snapshot = snapshot or self.snapshot()
        for window in snapshot["windows"]:
            if window["class"] != "QMessageBox":
                return window
        raise StepFailed(f"{self.name} shows no window")

    def boxes(self, snapshot=None):
        snapshot = snapshot or self.snapshot()
        return [w for w in snapshot["windows"] if w["class"] == "QMessageBox"]

    def close(self):
        stop(self.process)
        self.log.close()


# ---- finding controls as a user does -------------------------------------------------------------


def centre(widget):
    x, y, w, h = widget["geometry"]
    return x + w // 2, y + h // 2


def inside(inner, outer):
    x, y, w, h = inner["geometry"]
    ox, oy, ow, oh = outer["geometry"]
    return ox <= x and oy <= y and x + w <= ox + ow and y + h <= oy + oh


def find(widgets, what, text=None, within=None, classes=None, start=None):
    """The one visible widget with that text (or text start), inside `within` if given."""
    found = [w for w in widgets
             if (text is None or w["text"] == text or w["text"].strip() == text)
             and (start is None or w["text"].startswith(start))
             and (within is None or (w is not within and inside(w, within)))
             and (classes is None or w["class"] in classes)]
    if len(found) != 1:
        shown = sorted({w["text"] for w in widgets if w["text"]})
        raise StepFailed(f"{len(found)} controls for {what} (the windows show: {shown})")
    return found[0]


def same_row_right_of(widgets, label, within):
    """The control on the label's line to its right, as a row of switches beside its name."""
    lx, ly, lw, lh = label["geometry"]
    middle = ly + lh // 2
    row = [w for w in widgets if inside(w, within) and w is not label and not w["text"]
           and w["geometry"][1] <= middle < w["geometry"][1] + w["geometry"][3]
           and w["geometry"][0] >= lx + lw - 1]
    if not row:
        raise StepFailed(f"no control beside '{label['text']}'")
    return min(row, key=lambda w: w["geometry"][0])


def below(widgets, label, within, classes):
    lx, ly, lw, lh = label["geometry"]
    under = [w for w in widgets if inside(w, within) and w["class"] in classes
             and w["geometry"][1] >= ly + lh - 2 and abs(w["geometry"][0] - lx) < 20]
    if not under:
        raise StepFailed(f"no field under '{label['text']}'")
    return min(under, key=lambda w: w["geometry"][1])


def rightmost_cell(row):
    """A row of square switches: the rightmost one (line 0)."""
    x, y, w, h = row["geometry"]
    return x + w - h // 2, y + h // 2


# ---- the walk -----------------------------------------------------------------------------------

HEX_FIELDS = ("THexEdit", "TInputLevelsField", "QLineEdit")


class Walk:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.steps = read_steps(args.readme)
        self.shots = args.shots
        self.xlog = open(os.path.join(folder, "x.log"), "w")
        self.screen = XScreen(folder, self.xlog)
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, **self.screen.env(), XDG_RUNTIME_DIR=runtime,
                        KARVEX_BENCH=f"walk-{os.getpid()}")
        self.env.pop("QT_QPA_PLATFORM", None)  # the real X screen, not ctest's offscreen
        self.env.pop("KARVEX_WIDGET_DUMP", None)
        self.panel = self.testbench = None
        self.tb_window = None  # where the test bench's window is, once known

    def close(self):
        for program in (self.testbench, self.panel):
            if program:
                program.close()
        self.screen.close()
        self.xlog.close()

    # -- input and state

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=WAIT)

    def click_at(self, x, y, program):
        if program is self.panel and self.tb_window:
            tx, ty, tw, th = self.tb_window["geometry"]
            if tx <= x < tx + tw and ty <= y < ty + th:
                raise StepFailed(f"({x}, {y}) on the panel lies under the test bench's window")
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", 1)

    def click(self, widget, program):
        if not widget["enabled"]:
            raise StepFailed(f"'{widget['text']}' is greyed out")
        x, y = centre(widget)
        if "checked" in widget:
            # A check box or radio button takes clicks on its mark and words, not on the empty
            # rest of its place: aim at the mark.
            x = widget["geometry"][0] + 7
        self.click_at(x, y, program)

    def type_into(self, field, text, program, clicks):
        """Focus the window, click the field `clicks` times as the README says (its digits are
        then selected), and type `text` over them as keys."""
        self.xdotool("windowfocus", "--sync", program.window_id)
        if not field["enabled"]:
            raise StepFailed(f"'{field['text']}' is greyed out")
        self.click_at(*centre(field), program)
        if clicks == 2:
            self.xdotool("click", 1)  # the second click of a double-click, where the first fell
        self.xdotool("type", "--delay", 20, text)
        wait_for(f"the keys '{text}' did not reach {program.name}'s field",
                 lambda: self._field_shows(program, field, text))

    def _field_shows(self, program, field, text):
        now = self.widget_like(program, field)
        return now["text"].upper() == text.upper(), now["text"]

    def widget_like(self, program, widget):
        """The same control in a fresh snapshot (by class and place)."""
        for w in program.main_window()["widgets"]:
            if w["class"] == widget["class"] and w["geometry"] == widget["geometry"]:
                return w
        raise StepFailed(f"{program.name}'s {widget['class']} '{widget['text']}' is gone")

    def bench(self):
        out = subprocess.run([self.args.bench_tool, "1"], env=self.env, check=True,
                             capture_output=True, text=True, timeout=WAIT).stdout
        return json.loads(out)

    def wait_bench(self, what, condition):
        def probe():
            state = self.bench()
            return condition(state), state
        return wait_for(what, probe)

    def shot(self, name, path=None):
        path = path or (self.shots and os.path.join(self.shots, f"{name}.png"))
        if path and self.args.xshot:
            subprocess.run([self.args.xshot, path], env=dict(self.env, QT_QPA_PLATFORM="xcb"),
                           check=False, timeout=WAIT)

    # -- the panel's card 1 and the test bench's controls

    def card(self, number=1):
        window = self.panel.main_window()
        widgets = window["widgets"]
        place = find(widgets, f"the panel's card {number}", text=f"Card {number}",
                     classes=("TCardPlace",))
        return widgets, place

    def card_text(self, number, what, probe_text):
        """Waits until card `number`'s place shows a text for which probe_text is true."""
        def probe():
            widgets, place = self.card(number)
            texts = [w["text"] for w in widgets if inside(w, place) and w is not place and w["text"]]
            return any(probe_text(t) for t in texts), texts
        return wait_for(f"the panel's card {number} never showed {what}", probe)

    def tb(self):
        window = self.testbench.main_window()
        self.tb_window = window
        return window["widgets"]

    def press(self, caption):
        widgets = self.tb()
        self.click(find(widgets, f"the test bench's button '{caption}'", text=caption,
                        classes=("TButton", "QPushButton")), self.testbench)

    def choose(self, group_caption, item):
        """Clicks the item of the test bench's radio group with that caption; waits for it."""
        widgets = self.tb()
        group = find(widgets, f"the group '{group_caption}'", text=group_caption,
                     classes=("TRadioGroup",))
        button = find(widgets, f"'{item}' under '{group_caption}'", text=item, within=group)
        self.click(button, self.testbench)

        def chosen():
            now = self.tb()
            g = find(now, group_caption, text=group_caption, classes=("TRadioGroup",))
            b = find(now, item, text=item, within=g)
            return b.get("checked", False), b
        wait_for(f"'{item}' under '{group_caption}' did not become chosen", chosen)

    def read_field(self):
        return find(self.tb(), "the test bench's hex field", classes=("THexEdit",))

    def read_shows(self, expected, after):
        return wait_for(f"after {after} the test bench's field did not show {expected}",
                        lambda: (self.read_field()["text"] == expected, self.read_field()["text"]))

    def no_box(self):
        boxes = self.testbench.boxes()
        if boxes:
            texts = [[w["text"] for w in b["widgets"] if w["text"]] for b in boxes]
            raise StepFailed(f"the test bench shows a message the README does not mention: {texts}")

    def dismiss_boxes(self, first_within):
        """Waits for the test bench's message boxes and presses OK in each; returns their texts."""
        seen = []
        timeout = first_within
        while True:
            try:
                box = wait_for("no message box", lambda: (bool(self.testbench.boxes()),
                                                          None), timeout)
            except StepFailed:
                return seen
            box = self.testbench.boxes()[0]
            seen.append(" | ".join(w["text"] for w in box["widgets"] if w["text"]))
            self.shot(f"box-{len(seen)}")
            self.click(find(box["widgets"], "the box's OK button", text="OK"), self.testbench)
            wait_for("the message box did not close",
                     lambda: (not any(b["geometry"] == box["geometry"] and
                                      b["title"] == box["title"]
                                      for b in self.testbench.boxes()), None))
            timeout = 2  # boxes of one action follow each other at once

    def holder_is(self, prefix):
        return self.card_text(1, f"'{prefix}'", lambda t: t.startswith(prefix))

    # -- the steps

    def run(self):
        self.panel = Program("karvexpanel", self.args.panel, self.env, self.folder)
        self.panel.window_id = self.window_of(self.panel)
        self.testbench = Program("karvextest", self.args.testbench, self.env, self.folder)
        self.testbench.window_id = self.window_of(self.testbench)
        # Side by side as far as the screen allows: the test bench in the bottom right corner,
        # over nothing of card 1 and the reset button.
        tb = self.testbench.main_window()
        self.xdotool("windowmove", "--sync", self.testbench.window_id,
                     SCREEN[0] - tb["geometry"][2] - 16, SCREEN[1] - tb["geometry"][3])
        wait_for("the test bench did not move", lambda: (
            self.testbench.main_window()["geometry"][1] > 0, None))
        self.tb()
        if sorted(self.steps) != list(range(1, 11)):
            raise StepFailed(f"the section has steps {sorted(self.steps)}, the walk knows 1 to 10")
        for number in range(1, 11):
            step = self.steps[number]
            try:
                getattr(self, f"step{number}")(step)
                self.panel.alive()
                self.testbench.alive()
            except StepFailed as failure:
                self.shot(f"failed-step{number}", self.args.failure_shot)
                if self.args.failure_shot and os.path.exists(self.args.failure_shot):
                    print(f"readme_walk: the screen at the failure: {self.args.failure_shot}",
                          file=sys.stderr)
                raise StepFailed(f"README step {number}: {failure}\n  the step: {step.text}")
            self.shot(f"step{number}")
            print(f"step {number}: as the README says", flush=True)

    def window_of(self, program):
        def probe():
            program.alive()
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                    str(program.pid)], env=self.env, capture_output=True,
                                   text=True, timeout=WAIT).stdout.split()
            return bool(found), found
        return wait_for(f"{program.name} showed no window", probe)[0]

    def step1(self, step):
        plugged, free = step.need("quoted", 2)[:2]
        card = int(step.match(r"card (\d)").group(1))
        widgets, place = self.card(card)
        switch = find(widgets, f"'{plugged}' of card {card}", text=plugged, within=place)
        if not switch.get("checked"):
            raise StepFailed(f"'{plugged}' of card {card} is not ticked")
        self.card_text(card, f"'{free}'", lambda t: t == free)
        self.wait_bench("card 1 is not attached and free on the bench",
                        lambda s: s["attached"] and s["holder"] == 0)

    def step2(self, step):
        (button,) = step.need("bold", 1)[:1]
        (held,) = step.need("quoted", 1)[:1]
        self.press(button)
        # "Held by karvextest (pid …)": the ellipsis stands for the test bench's pid.
        expected = held.replace("…", str(self.testbench.pid))
        self.card_text(1, f"'{expected}'", lambda t: t == expected)
        self.wait_bench("the bench does not show card 1 held by the test bench",
                        lambda s: s["holder"] == 1 and s["holderPid"] == self.testbench.pid)
        self.no_box()

    def step3(self, step):
        outside, read = step.need("bold", 2)[:2]
        (expected,) = step.need("code", 1)[:1]
        line = int(step.match(r"\(line (\d+)\)").group(1))
        level = step.match(r"so it shows (\d)").group(1)
        if step.match(r"the (\w+) \*\*" + re.escape(outside)).group(1) != "rightmost" or line != 0:
            raise StepFailed("the walk clicks the rightmost switch, line 0")
        widgets, place = self.card()
        label = find(widgets, f"'{outside}' of card 1", text=outside, within=place)
        row = same_row_right_of(widgets, label, place)
        self.click_at(*rightmost_cell(row), self.panel)
        self.wait_bench(f"line {line}'s outside level did not become {level}",
                        lambda s: (s["inputs"] >> line) & 1 == int(level))
        self.press(read)
        self.read_shows(expected, f"'{read}'")
        self.no_box()

    def step4(self, step):
        typed, expected = step.need("code", 2)[:2]
        field_name, read = step.need("bold", 2)[:2]
        widgets, place = self.card()
        label = find(widgets, f"'{field_name}' of card 1", text=field_name, within=place)
        field = below(widgets, label, place, HEX_FIELDS)
        step.match(r"^Click the panel's \*\*")
        self.type_into(field, typed, self.panel, clicks=1)
        self.xdotool("key", "Return")
        self.wait_bench(f"the bench's inputs did not become {typed}",
                        lambda s: s["inputs"] & 0xFFFFFF == int(typed, 16))
        self.press(read)
        self.read_shows(expected, f"'{read}'")
        self.no_box()

    def step5(self, step):
        user, common, output, write, out_mark = step.need("bold", 5)[:5]
        (value,) = step.need("code", 1)[:1]
        port = step.match(r"for Port (\d)").group(1)
        self.choose(common, user)
        self.choose(f"Port {port}", output)
        step.match(r"double-click it to select its digits")
        self.type_into(self.read_field(), value, self.testbench, clicks=2)
        self.press(write)
        self.wait_bench(f"port {port} did not become an output driving {value}",
                        lambda s: s["mask"] >> int(port) & 1 and
                        (s["latch"] >> (8 * int(port))) & 0xFF == int(value, 16))
        self.card_text(1, f"Port {port} marked {out_mark}",
                       lambda t: re.fullmatch(rf"Port {port}\W+{out_mark}", t) is not None)
        widgets, place = self.card()
        mark = find(widgets, f"Port {port}'s mark", start=f"Port {port}", within=place)
        leds = [w for w in widgets if w["class"] == "TLed" and inside(w, place)
                and w["geometry"][0] == mark["geometry"][0]]
        if not leds:
            raise StepFailed(f"the panel shows no LEDs under Port {port}")
        self.no_box()

    def step6(self, step):
        output, common, counter = step.need("bold", 3)[:3]
        unit = step.match(r"about \d+ ([\w/]+)").group(1)
        self.choose(common, output)
        self.press(counter)
        self.wait_bench("the counter's writes do not reach card 1",
                        lambda s: s["writes"] > 0 and s["mask"] == 7)
        first = self.bench()["writes"]
        self.wait_bench("the counter stopped writing", lambda s: s["writes"] > first + 10)
        rate = re.compile(r"(\d+) " + re.escape(unit))
        self.card_text(1, f"a non-zero rate in {unit}",
                       lambda t: bool(rate.fullmatch(t)) and int(rate.fullmatch(t).group(1)) > 0)
        self.no_box()

    def step7(self, step):
        plugged, read = step.need("bold", 2)[:2]
        (expected,) = step.need("code", 1)[:1]
        card = int(step.match(r"rate for card (\d) goes blank").group(1))
        widgets, place = self.card(card)
        switch = find(widgets, f"'{plugged}' of card {card}", text=plugged, within=place)
        self.click(switch, self.panel)
        self.wait_bench("card 1 was not pulled with its handle",
                        lambda s: not s["attached"] and s["holder"] == 0)
        self.press(read)
        self.read_shows(expected, f"'{read}'")
        before = self.bench()["writes"]
        time.sleep(0.3)
        if self.bench()["writes"] != before:
            raise StepFailed("writes still reach the pulled card")
        shown = self.card_text(card, "no rate", lambda t: True)
        if any("write" in t for t in shown):
            raise StepFailed(f"the panel still shows a rate for the pulled card: {shown}")
        self.no_box()

    def step8(self, step):
        plugged, open1, open2 = step.need("bold", 3)[:3]
        widgets, place = self.card()
        self.click(find(widgets, f"'{plugged}' of card 1", text=plugged, within=place),
                   self.panel)
        self.wait_bench("card 1 was not plugged in again", lambda s: s["attached"])
        # The first press only closes the dead handle: the card stays free.
        self.press(open1)
        time.sleep(0.5)
        if self.bench()["holder"] != 0:
            raise StepFailed(f"the first '{open1}' opened the card")
        self.no_box()
        self.press(open2)
        self.wait_bench(f"the second '{open2}' did not open the card fresh, all inputs and "
                        "pulled high",
                        lambda s: s["holder"] == 1 and s["mask"] == 0
                        and s["lines"] & 0xFFFFFF == 0xFFFFFF)
        self.no_box()

    def step9(self, step):
        stuck, auto, open_, close_, user, function, close2 = step.need("bold", 7)[:7]
        held, free = step.need("quoted", 2)[:2]
        if not re.search(r"default", step.text) or self.chosen_mode() != auto:
            raise StepFailed(f"the test bench's search mode is {self.chosen_mode()}, not {auto}")
        widgets, place = self.card()
        label = find(widgets, f"'{stuck}' of card 1", text=stuck, within=place)
        row = same_row_right_of(widgets, label, place)
        cell = rightmost_cell(row)
        self.click_at(*cell, self.panel)
        self.wait_bench("no line broke", lambda s: s["stuck"] != 0)
        # "then close and open the card again"
        self.press(close_)
        self.press(open_)
        boxes = self.dismiss_boxes(WAIT)
        if not boxes:
            raise StepFailed("the opening check reported nothing")
        print(f"step 9: the opening check said: {boxes}", flush=True)
        self.holder_is(held)
        # Opening and closing do nothing now, even once the line is mended.
        for button in (open_, close_):
            self.press_for_nothing(button)
            self.holder_is(held)
        self.click_at(*cell, self.panel)
        self.wait_bench("the line was not mended", lambda s: s["stuck"] == 0)
        for button in (open_, close_):
            self.press_for_nothing(button)
            self.holder_is(held)
        self.wait_bench("the rejected card let go in AUTO mode", lambda s: s["holder"] == 1)
        # The way back.
        self.choose(function, user)
        self.press(close2)
        self.card_text(1, f"'{free}'", lambda t: t == free)
        self.wait_bench("the card was not let go", lambda s: s["holder"] == 0)
        self.press(open_)
        self.wait_bench("the mended card did not open again",
                        lambda s: s["holder"] == 1 and s["stuck"] == 0)
        self.holder_is(held)
        self.no_box()

    def press_for_nothing(self, caption):
        """A press that the README says does nothing: no message comes of it either."""
        before = self.bench()
        self.press(caption)
        # Long enough for a box to be up; the bench must not have moved meanwhile.
        time.sleep(0.5)
        self.no_box()
        after = self.bench()
        if (after["holder"], after["holderPid"], after["mask"]) != \
                (before["holder"], before["holderPid"], before["mask"]):
            raise StepFailed(f"'{caption}' changed the card: {before} -> {after}")

    def chosen_mode(self):
        widgets = self.tb()
        group = find(widgets, "the group ' Funktion '", start=" Funktion", classes=("TRadioGroup",))
        chosen = [w["text"] for w in widgets if inside(w, group) and w.get("checked")]
        return chosen[0] if chosen else None

    def step10(self, step):
        reset, anyway = step.need("bold", 2)[:2]
        step.match(r"a fresh card 1 plugged in, free")
        step.match(r"The test bench still holds card 1,\s+so the panel asks first")
        window = self.panel.main_window()
        self.click(find(window["widgets"], f"the panel's '{reset}'", text=reset,
                        classes=("TButton", "QPushButton")), self.panel)
        box = wait_for("the panel did not ask before taking the test bench's card",
                       lambda: (bool(self.panel.boxes()), None))
        box = self.panel.boxes()[0]
        if self.bench()["holder"] != 1:
            raise StepFailed("the panel took the card before it was answered")
        self.shot("reset-question")
        self.click(find(box["widgets"], f"the question's '{anyway}'", text=anyway,
                        classes=("QPushButton",)), self.panel)
        self.wait_bench("the bench was not started over with a fresh card 1, free",
                        lambda s: s["attached"] and s["holder"] == 0 and s["mask"] == 0
                        and s["stuck"] == 0 and s["inputs"] & 0xFFFFFF == 0xFFFFFF)
        widgets, place = self.card()
        plug = [w for w in widgets if inside(w, place) and "checked" in w]
        if not plug or not all(w["checked"] for w in plug):
            raise StepFailed("card 1's plug switch is not ticked")
        self.card_text(1, "'Free'", lambda t: t == "Free")
        for number in range(2, 9):
            self.card_text(number, "no card", lambda t: t == "No card in this place")


def missing_tools():
    return [tool for tool in ("Xvfb", "xauth", "xdotool") if shutil.which(tool) is None]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--panel", required=True, help="the karvexpanel program")
    parser.add_argument("--testbench", required=True, help="the karvextest program")
    parser.add_argument("--bench-tool", required=True, help="the walk_bench program")
    parser.add_argument("--xshot", help="the xshot program, for --shots")
    parser.add_argument("--shots", help="a folder for a picture of the screen after each step")
    parser.add_argument("--failure-shot", help="where to keep a picture of the screen when a step "
                        "fails")
    args = parser.parse_args()

    missing = missing_tools()
    if missing:
        print(f"readme_walk: skipped, {' and '.join(missing)} missing (scripts/setup installs "
              "them)")
        return SKIPPED
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)
    if args.failure_shot and os.path.exists(args.failure_shot):
        os.remove(args.failure_shot)  # from an earlier run

    # A signal ends the walk through its clean-up, like a failure.
    def interrupted(number, _frame):
        raise StepFailed(f"interrupted by signal {number}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)

    folder = tempfile.mkdtemp(prefix="karvex-walk-")
    walk = None
    try:
        walk = Walk(args, folder)
        walk.run()
        print("readme_walk: every step of 'Try it without a card' went as the README says")
        return 0
    except StepFailed as failure:
        print(f"readme_walk: FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        if walk:
            walk.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
