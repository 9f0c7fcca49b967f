"""A card from Python: opening, reading, driving, directions, the latch, closing on every way out,
and every kind of refusal, each as its exception with the card service's text."""

import os

import pytest

import karvex
from conftest import Child, hold_card


def test_cards_lists_who_holds_each(karvex_bench, child):
    karvex_bench.plug(3)
    assert [str(c) for c in karvex.cards()] == ["card 1: free", "card 3: free"]
    holder = hold_card(child, 3)
    info = karvex.cards()[1]
    assert info.number == 3 and info.holder is not None
    assert info.holder.pid == holder.proc.pid
    assert str(info) == f"card 3: held by {info.holder.name} (pid {holder.proc.pid})"
    karvex_bench.unplug(1)
    karvex_bench.unplug(3)
    assert karvex.cards() == []


def test_read_write_lines_directions_and_latch(karvex_bench):
    karvex_bench.inputs(1, 0x00FF00)
    with karvex.Card(1, check=False) as card:
        assert card.read() == 0x00FF00
        assert (card[8], card[0]) == (1, 0)
        assert card.directions == ("in", "in", "in")
        # Without the check nothing was driven: the latch starts as the lines read.
        assert card.latch == 0x00FF00
        card.set_direction(0, "out")
        assert card.directions == ("out", "in", "in")
        card[3] = 1
        card.set({0: 1, 1: 1, 3: 0})
        assert card.read() == 0x00FF03
        card.write(0xABCDA5)
        assert card.latch == 0xABCDA5
        assert card.read() == 0x00FFA5  # ports 1 and 2 are inputs: their share waits
        place = karvex_bench.show()[0]
        assert place.directions == ("out", "in", "in") and place.latch == 0xABCDA5
        card.set_direction(0, "in")
        assert card.read() == 0x00FF00
    assert card.closed


def test_checked_opening_and_closing_on_an_exception(karvex_bench):
    with pytest.raises(RuntimeError):
        with karvex.Card(1) as card:
            card.set_direction(2, "out")
            card.write(0x000000)
            assert card.read() == 0x00FFFF
            raise RuntimeError("in the block")
    assert card.closed
    place = karvex_bench.show()[0]
    assert place.holder is None and place.directions == ("in", "in", "in")
    assert place.lines == 0xFFFFFF


def test_no_card(karvex_bench):
    with pytest.raises(karvex.NoCard) as e:
        karvex.Card(4)
    assert str(e.value) == "card 4 could not be opened: no card is attached at that number"
    assert e.value.component_message.startswith("Could not start your USB card.")


def test_held_by_another_program(karvex_bench, child):
    holder = hold_card(child)
    with pytest.raises(karvex.CardHeld) as e:
        karvex.Card(1, check=False)
    assert e.value.pid == holder.proc.pid
    assert e.value.program and str(e.value) == (
        f"card 1 could not be opened: {e.value.program} (pid {holder.proc.pid}) holds it")


def test_a_card_that_never_opened_refuses_every_call(karvex_bench):
    card = karvex.Card.__new__(karvex.Card)
    assert repr(card) == "<karvex.Card never opened>"
    for call in (card.read, lambda: card.write(1), lambda: card.latch, card.close, lambda: card[0]):
        with pytest.raises(karvex.Error, match="the card was never opened"):
            call()


def test_held_by_this_program(karvex_bench):
    with karvex.Card(1, check=False):
        with pytest.raises(karvex.CardHeld, match="this program .* has it open already") as e:
            karvex.Card(1, check=False)
        assert e.value.pid == os.getpid()


def test_failed_check(karvex_bench):
    karvex_bench.stuck(1, "3")
    with pytest.raises(karvex.CheckFailed) as e:
        karvex.Card(1)
    assert "it failed the opening check" in str(e.value)
    assert e.value.component_message
    # Without the check it opens, and reads the line low.
    with karvex.Card(1, check=False) as card:
        assert card[3] == 0


def test_pulled_card_answers_again_once_back(karvex_bench):
    card = karvex.Card(1, check=False)
    card.set_direction(1, "out")
    karvex_bench.unplug(1)
    for call in (card.read, lambda: card.write(1), lambda: card[0], lambda: card.latch):
        with pytest.raises(karvex.CardPulled) as e:
            call()
        assert str(e.value) == "card 1 was pulled: it answers again once it is back"
    karvex_bench.plug(1)
    # Opened again the way it was first opened: fresh, all inputs.
    assert card.read() == 0xFFFFFF
    assert card.directions == ("in", "in", "in")
    card.close()


@pytest.mark.parametrize("call, kind, text", [
    (lambda c: c.write(1), karvex.WriteRefused, "card 1 is open read-only: write drives nothing"),
    (lambda c: c.set_direction(0, "out"), karvex.WriteRefused, "is open read-only"),
])
def test_read_only_drives_nothing(karvex_bench, call, kind, text):
    with karvex.Card(1, check=False, read_only=True) as card:
        with pytest.raises(kind, match=text):
            call(card)
        assert card.read() == 0xFFFFFF
    assert karvex_bench.show()[0].directions == ("in", "in", "in")


def test_a_line_of_an_input_port_is_refused(karvex_bench):
    with karvex.Card(1, check=False) as card:
        with pytest.raises(karvex.WriteRefused, match="port that is an input"):
            card[9] = 0
        with pytest.raises(karvex.WriteRefused):
            card.set({1: 0, 9: 0})
        assert karvex_bench.show()[0].latch == 0  # nothing reached the card


@pytest.mark.parametrize("call, text", [
    (lambda c: c.write(0x1000000), "value '16777216' does not fit: allowed is 0 to 16777215 (0xffffff)"),
    (lambda c: c.write(-1), "value '-1' does not fit"),
    (lambda c: c[24], "line '24' is not a line number: lines are numbered 0 to 23"),
    (lambda c: c.set({5: 2}), "level '2' for line 5 is not a level: give 0 or 1"),
    (lambda c: c.set_direction(3, "out"), "port '3' is not a port number: ports are 0, 1 and 2"),
    (lambda c: c.set_direction(0, "up"), "direction 'up' is not a direction: give in or out"),
    (lambda c: c.watch(edges="up"), "edges 'up' is not an edge: give rising, falling or both"),
    (lambda c: c.watch(lines=[30]), "line '30' is not a line number"),
])
def test_usage_errors(karvex_bench, call, text):
    with karvex.Card(1, check=False) as card:
        with pytest.raises(karvex.UsageError, match=text.replace("(", r"\(").replace(")", r"\)")) as e:
            call(card)
        assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("number, kwargs, text", [
    (1, {"check": True, "read_only": True}, "read_only opens without the opening check"),
    (1, {"language": "fr"}, "language 'fr' is not offered: give en or de"),
    (0, {}, "card '0' is not a card number: cards are numbered 1 to 8"),
    (9, {"check": False}, "card '9' is not a card number: cards are numbered 1 to 8"),
])
def test_usage_errors_on_opening(karvex_bench, number, kwargs, text):
    with pytest.raises(karvex.UsageError, match=text):
        karvex.Card(number, **kwargs)
    assert karvex.cards()[0].holder is None


def test_a_card_left_open_is_closed_when_the_program_ends(karvex_bench, child):
    # Not closed by the program itself: its ports go back to inputs as it exits all the same.
    c = Child("""
        import sys, karvex
        card = karvex.Card(1)
        card.set_direction(0, "out")
        print("ready", flush=True)
        sys.stdin.readline()
    """)
    child.append(c)
    assert karvex_bench.show()[0].directions == ("out", "in", "in")
    c.proc.communicate("\n", timeout=10)
    assert c.proc.returncode == 0
    place = karvex_bench.show()[0]
    assert place.holder is None and place.directions == ("in", "in", "in")


def test_a_bench_gone_from_under_the_program_is_said_in_the_exception(karvex_bench, capfd):
    os.remove(karvex_bench.path)
    with pytest.raises(karvex.NoCard, match=r"\(karvex: the bench file .* was deleted under this program"):
        karvex.Card(1, check=False)
    assert capfd.readouterr().err == ""  # said once, in the exception, not on standard error
