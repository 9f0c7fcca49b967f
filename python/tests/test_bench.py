"""The simulated bench from Python: the actions and texts of `karvex bench` and `karvex play`, and
the fixture's benches, private to each test even when two pytest runs go at once."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import karvex
from conftest import hold_card


def shown_by_cli(cli):
    return subprocess.run([cli, "bench", "show"], capture_output=True, text=True,
                          check=True).stdout.splitlines()


def test_actions_as_the_command_line_shows_them(karvex_bench, cli):
    assert karvex_bench.plug(2) is True
    assert karvex_bench.plug(2) is False  # there already: nothing changes
    assert karvex_bench.inputs(2, 0x00FF00) == 0x00FF00
    assert karvex_bench.inputs(2, 0x0000FF, lines="0-3") == 0x00FF0F
    assert karvex_bench.stuck(2, [3, 20, 21]) == (1 << 3) | (3 << 20)
    assert karvex_bench.unplug(3) is False
    places = karvex_bench.show()
    # The programs the test starts work on the same bench, and show it in the same words.
    assert [str(p) for p in places] == shown_by_cli(cli)
    two = places[1]
    assert (two.plugged, two.outside, two.stuck, two.lines) == (True, 0x00FF0F, 0x300008, 0x00FF07)
    assert not places[2].plugged and str(places[2]) == "card 3: empty"
    assert karvex_bench.stuck(2, "none") == 0


@pytest.mark.parametrize("call, kind, text", [
    (lambda b: b.inputs(3, 0), karvex.NoCard,
     "card 3 is not plugged in on the bench {bench} (karvex bench plug 3)"),
    (lambda b: b.stuck(4, "all"), karvex.NoCard, "card 4 is not plugged in on the bench {bench}"),
    (lambda b: b.plug(9), karvex.UsageError, "card '9' is not a card number: cards are numbered 1 to 8"),
    (lambda b: b.inputs(1, 1 << 24), karvex.UsageError, "value '16777216' does not fit"),
    (lambda b: b.stuck(1, "3-x"), karvex.UsageError, "lines '3-x' names no lines"),
])
def test_refusals(karvex_bench, call, kind, text):
    with pytest.raises(kind) as e:
        call(karvex_bench)
    assert str(e.value).startswith(text.format(bench=karvex_bench.name))


def test_reset_refused_while_a_program_holds_a_card(karvex_bench, child):
    karvex_bench.plug(2)
    holder = hold_card(child, 2)
    with pytest.raises(karvex.CardHeld) as e:
        karvex_bench.reset()
    assert e.value.pid == holder.proc.pid
    assert str(e.value).startswith(f"the bench {karvex_bench.name} is in use: ")
    assert karvex_bench.show()[1].plugged
    taken = karvex_bench.reset(force=True)
    assert [(card, pid) for card, _, pid in taken] == [(2, holder.proc.pid)]
    assert [p.plugged for p in karvex_bench.show()] == [True] + [False] * 7


def test_play_pairs_and_files(karvex_bench, tmp_path):
    result = karvex_bench.play(1, [(0, 0x000001), (0.01, 0x000002), (0.02, 0x0000F0)], lines="0-7")
    assert (result.changes, result.finished, result.outside) == (3, True, 0xFFFFF0)
    assert str(result).startswith("3 changes played onto card 1 in ")
    csv = tmp_path / "rec.csv"
    csv.write_text("0,0x00ff00\n0.005,0x00ff01\n")
    assert karvex_bench.play(1, csv, speed=2).outside == 0x00FF01
    csv.write_text("0,0x00ff00\n0.5,1\n0.2,2\n")
    with pytest.raises(karvex.UsageError, match=f"^{csv}:3: .*; nothing was played$"):
        karvex_bench.play(1, str(csv))
    with pytest.raises(karvex.UsageError, match="cannot read .*missing.csv: No such file"):
        karvex_bench.play(1, tmp_path / "missing.csv")
    with pytest.raises(karvex.UsageError, match="speed '0.0' is not allowed"):
        karvex_bench.play(1, [(0, 1)], speed=0)
    with pytest.raises(karvex.UsageError, match="lasts no time at all"):
        karvex_bench.play(1, [(0, 1)], loop=True)
    with pytest.raises(karvex.NoCard, match="nothing was played"):
        karvex_bench.play(5, [(0, 1)])


def test_a_card_pulled_mid_play(karvex_bench):
    import threading
    puller = threading.Timer(0.1, lambda: karvex_bench.unplug(1))
    puller.start()
    with pytest.raises(karvex.CardPulled, match=r"^card 1 was pulled .* into the play: \d+ changes? reached it"):
        karvex_bench.play(1, [(i / 100, i & 1) for i in range(100)])
    puller.join()


def test_moving_benches_while_a_card_is_open_is_refused(karvex_bench):
    with karvex.Card(1, check=False):
        with pytest.raises(karvex.UsageError, match="holds a card open on the bench"):
            karvex.Bench("elsewhere")
    with pytest.raises(karvex.UsageError, match="is not a bench name"):
        karvex.Bench("no/such")


ISOLATED = textwrap.dedent('''
    import os, pathlib, subprocess, sys, time
    import karvex

    def test_alone(karvex_bench):
        meet = pathlib.Path(os.environ["MEET"])
        me, other = os.environ["ROLE"], os.environ["OTHER"]
        # What a program the test starts sees, through the command line's own library.
        seen = subprocess.run([sys.executable, "-c", "import karvex; print(karvex.Bench().name)"],
                              capture_output=True, text=True, check=True).stdout.strip()
        assert seen == karvex_bench.name == os.environ["KARVEX_BENCH"]
        if me == "a":
            karvex_bench.plug(3)
            karvex_bench.inputs(1, 0x0000AA)
        (meet / me).write_text(karvex_bench.path)
        deadline = time.monotonic() + 20
        while not (meet / other).exists():
            assert time.monotonic() < deadline, "the other test never ran at the same time"
            time.sleep(0.01)
        assert (meet / other).read_text() != karvex_bench.path
        places = karvex_bench.show()
        assert places[2].plugged == (me == "a")
        assert places[0].outside == (0x0000AA if me == "a" else 0xFFFFFF)
        with karvex.Card(1, check=False) as card:
            assert card.read() == places[0].lines
        (meet / (me + ".done")).write_text("")
        while not (meet / (other + ".done")).exists():
            assert time.monotonic() < deadline
            time.sleep(0.01)
''')


def test_two_pytest_runs_at_once_never_share_a_bench(tmp_path):
    (tmp_path / "test_alone.py").write_text(ISOLATED)
    meet = tmp_path / "meet"
    meet.mkdir()
    runs = []
    for me, other in (("a", "b"), ("b", "a")):
        env = dict(os.environ, MEET=str(meet), ROLE=me, OTHER=other, KARVEX_BENCH="private")
        runs.append(subprocess.Popen(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path / "test_alone.py")],
            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    outputs = [run.communicate(timeout=120)[0] for run in runs]
    for run, out in zip(runs, outputs):
        assert run.returncode == 0, out
    # Each bench's file went with its test.
    for me in "ab":
        assert not os.path.exists((meet / me).read_text())
