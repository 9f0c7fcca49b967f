"""A card's changes: every one in order with the bench's time stamps, the lines and edges asked
for, a wait for one edge, a pull, the asyncio form, and Ctrl+C in a wait."""

import asyncio
import signal
import threading
import time

import pytest

import karvex
from conftest import Child


def in_background(fn):
    thread = threading.Thread(target=fn)
    thread.start()
    return thread


def test_every_change_in_order_with_the_bench_time(karvex_bench):
    # A square wave on line 0, one change a millisecond, played by the bench's own player.
    steps = [(i / 1000, 0xFFFFFF if i % 2 else 0xFFFFFE) for i in range(400)]
    with karvex.Card(1, check=False) as card:
        watch = card.watch(timeout=2.0)
        before = time.monotonic_ns()
        player = in_background(lambda: karvex_bench.play(1, steps))
        seen = [change for change, _ in zip(watch, range(400))]
        player.join()
    assert [(c.line, c.level) for c in seen] == [(0, i % 2) for i in range(400)]
    times = [c.time_ns for c in seen]
    assert times == sorted(times) and before < times[0] <= time.monotonic_ns()
    assert seen[-1].lines == 0xFFFFFF and seen[-1].edge == "rising"


def test_lines_and_edges_filter(karvex_bench):
    with karvex.Card(1, check=False) as card:
        watch = card.watch(lines=[0, 5], edges="falling", timeout=0.3)
        karvex_bench.inputs(1, 0xFFFFFF & ~(1 << 7))  # another line: nothing
        karvex_bench.inputs(1, 0xFFFFFF & ~(1 << 7) & ~(1 << 5) & ~1)  # 0 and 5 fall together
        karvex_bench.inputs(1, 0xFFFFFF)  # they rise: the other edge, nothing
        assert [(c.line, c.level) for c in watch] == [(0, 0), (5, 0)]


def test_wait_edge(karvex_bench):
    with karvex.Card(1, check=False) as card:
        start = time.monotonic()
        assert card.wait_edge(4, "rising", timeout=0.1) is None
        assert 0.1 <= time.monotonic() - start < 1.0
        timer = threading.Timer(0.05, lambda: karvex_bench.inputs(1, 0, lines="4"))
        timer.start()
        change = card.wait_edge(4, "falling", timeout=5)
        timer.join()
        assert change is not None and (change.line, change.level) == (4, 0)


def test_a_pull_ends_a_watch(karvex_bench):
    with karvex.Card(1, check=False) as card:
        watch = card.watch()
        karvex_bench.inputs(1, 0xFFFFFE)
        karvex_bench.unplug(1)
        assert next(watch).level == 0
        with pytest.raises(karvex.CardPulled):
            next(watch)  # never lines falling
        with pytest.raises(karvex.CardPulled):
            card.watch()
        karvex_bench.plug(1)
        watch = card.watch(timeout=2)
        karvex_bench.inputs(1, 0xFFFFF0)
        assert [c.line for c, _ in zip(watch, range(4))] == [0, 1, 2, 3]


def test_closing_ends_a_wait_in_another_thread(karvex_bench):
    card = karvex.Card(1, check=False)
    errors = []

    def wait():
        try:
            card.wait_edge(0)
        except karvex.Error as e:
            errors.append(str(e))

    waiter = in_background(wait)
    time.sleep(0.1)
    card.close()
    waiter.join(5)
    assert errors == ["card 1 is closed"]


def test_asyncio_watch(karvex_bench):
    async def main():
        with karvex.Card(1, check=False) as card:
            got = []

            async def drive():
                for value in (0xFFFFFE, 0xFFFFFF, 0xFFFFFD):
                    await asyncio.sleep(0.01)
                    karvex_bench.inputs(1, value)

            driver = asyncio.create_task(drive())
            async for change in card.watch(timeout=1.0):
                got.append((change.line, change.level))
                if len(got) == 3:
                    break
            await driver
            return got

    assert asyncio.run(main()) == [(0, 0), (0, 1), (1, 0)]


@pytest.mark.parametrize("wait", [
    "card.wait_edge(0)",
    "next(iter(card.watch()))",
    "karvex.Bench().play(1, [(0, 0xffffff), (0.5, 0xfffffe)], loop=True)",
])
def test_ctrl_c_ends_a_wait_at_once(karvex_bench, child, wait):
    c = Child(f"""
        import karvex
        card = karvex.Card(1, check=False)
        print("ready", flush=True)
        try:
            {wait}
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    child.append(c)
    time.sleep(0.2)
    sent = time.monotonic()
    c.proc.send_signal(signal.SIGINT)
    out, err = c.proc.communicate(timeout=10)
    assert out.strip() == "interrupted", err
    assert time.monotonic() - sent < 1.0
    assert c.proc.returncode == 0


def test_a_later_watch_starts_from_its_own_start(karvex_bench):
    with karvex.Card(1, check=False) as card:
        first = card.watch(timeout=0.2)
        karvex_bench.inputs(1, 0xFFFFFE)
        assert next(first).level == 0
        del first
        karvex_bench.inputs(1, 0xFFFFFF)  # while no watch is open
        second = card.watch(timeout=0.3)
        karvex_bench.inputs(1, 0xFFFFFD)
        assert [(c.line, c.level) for c in second] == [(1, 0)]


@pytest.fixture
def read_at_interval():
    """Watches read the card every millisecond, as on the vendor's library, for this test."""
    karvex._karvex._read_at_interval(True)
    try:
        yield
    finally:
        karvex._karvex._read_at_interval(False)


def test_reading_at_an_interval_sees_each_lasting_change(karvex_bench, read_at_interval):
    with karvex.Card(1, check=False) as card:
        watch = card.watch(lines=[0, 5], timeout=1.0)
        before = time.monotonic_ns()
        # 0 falls, 5 falls, 5 rises as 7 (not watched) falls, 0 rises
        for value in (0xFFFFFE, 0xFFFFDE, 0xFFFF7E, 0xFFFFFF):
            karvex_bench.inputs(1, value)
            time.sleep(0.02)
        seen = [(c.line, c.level, c.time_ns) for c in watch]
        assert [s[:2] for s in seen] == [(0, 0), (5, 0), (5, 1), (0, 1)]
        times = [s[2] for s in seen]
        assert times == sorted(times) and before < times[0] <= time.monotonic_ns()
        # The card's own calls go on while the follower reads it: a line driven back and forth,
        # low at the end, which the watch then sees.
        card.set_direction(0, "out")
        driven = card.watch(lines=[1], timeout=1.0)
        for i in range(2001):
            card.write(0xFFFFFF if i % 2 else 0xFFFFFD)
            assert card.read() & 0x2 == (0x2 if i % 2 else 0)
        assert [(c.line, c.level) for c in driven][-1] == (1, 0)


def test_reading_at_an_interval_ends_with_a_pull_and_reads_the_card_back(karvex_bench,
                                                                         read_at_interval):
    with karvex.Card(1, check=False) as card:
        watch = card.watch()
        karvex_bench.unplug(1)
        with pytest.raises(karvex.CardPulled):
            watch.next(2.0)
        karvex_bench.plug(1)
        assert card.read() == 0xFFFFFF
        watch = card.watch(timeout=2.0)
        karvex_bench.inputs(1, 0xFFFFF7)
        assert [(c.line, c.level) for c in (watch.next(2.0),) if c] == [(3, 0)]
