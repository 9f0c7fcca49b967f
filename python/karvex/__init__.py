"""The Karvex kit's 24-line USB I/O cards from Python.

Cards are numbered 1 to 8, ports 0 to 2 (eight lines each), lines 0 to 23; a word of the 24
lines has bit n for line n. Reading drives nothing; a card opened with the opening check drives
all 24 lines high for a moment and reads them back (check=False opens without driving anything,
read_only=True never drives a line). A port is driven only once it is made an output. Every card
is closed on every way out of a `with` block, an exception included, and when the program ends.

    import karvex
    with karvex.Card(1, check=False) as card:
        print(hex(card.read()))

Errors are exceptions (karvex.Error and its kinds), never text on standard error. On the simulated
bench (`karvex.Bench`) every program of a user shares the cards; KARVEX_BENCH names another bench
and the pytest fixture `karvex_bench` gives each test one of its own. Built against the card
vendor's library the package has no bench (karvex.Bench() raises karvex.Error, the fixture skips
its test), and a watch reads the card every millisecond instead of following the bench's events.
"""

import asyncio
import atexit
import os
from dataclasses import dataclass
from typing import AsyncIterator, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _karvex
from ._errors import CardHeld, CardPulled, CheckFailed, Error, NoCard, UsageError, WriteRefused
from ._karvex import Change, PlayResult

__all__ = [
    "Bench",
    "Card",
    "CardHeld",
    "CardInfo",
    "CardPulled",
    "Change",
    "CheckFailed",
    "Error",
    "Holder",
    "NoCard",
    "Place",
    "PlayResult",
    "UsageError",
    "Watch",
    "WriteRefused",
    "cards",
]

__version__ = "1.0.0"

atexit.register(_karvex._at_exit)

_EDGES = ("both", "rising", "falling")

_NO_BENCH = ("the bench exists only with the simulated card library: this karvex was built against "
            "the card vendor's library")


@dataclass(frozen=True)
class Holder:
    """The program that holds a card open: its short name and process id."""

    name: str
    pid: int


@dataclass(frozen=True)
class CardInfo:
    """A card that answers, and who holds it (None: free)."""

    number: int
    holder: Optional[Holder]

    def __str__(self) -> str:
        if self.holder is None:
            return f"card {self.number}: free"
        return f"card {self.number}: held by {self.holder.name} (pid {self.holder.pid})"


def cards() -> List[CardInfo]:
    """Lists the cards that answer, with the program that holds each, if any.

    On the simulated bench every attached card is listed with the program that holds it, if any;
    the bench is only looked at, no card is opened. On the vendor's library each card is opened
    and closed again at once, without the opening check: a card this program has open is listed
    as held by it, one another program holds does not answer and is not listed. An empty list
    when no card answers."""
    return [
        CardInfo(number, None if name is None or pid is None else Holder(name, pid))
        for number, name, pid in _karvex._cards()
    ]


class Watch:
    """The changes of a card's lines from the moment it was made, in order, none missed on the
    simulated bench: `for change in watch` waits for each (the GIL let go, Ctrl+C heard at once),
    `async for change in watch` does the same in an asyncio program. Each change is a
    karvex.Change: the line, its new level and the bench's time stamp in nanoseconds of the
    monotonic clock. On the vendor's library the card is read every millisecond instead: a change
    is the difference between two reads, stamped with the time of the read that saw it, and a
    pulse shorter than a millisecond may go unseen. A card pulled from its socket (or whose read
    no longer reaches it) ends the watch with karvex.CardPulled, never with lines falling. With a
    timeout, the iteration ends when no change came for that many seconds."""

    def __init__(self, card: "Card", lines: Optional[Iterable[int]], edges: str,
                 timeout: Optional[float]) -> None:
        if edges not in _EDGES:
            raise UsageError(f"edges '{edges}' is not an edge: give rising, falling or both")
        self._card = card  # the card stays alive while its watch does
        self._timeout = timeout
        self._watch = card._watch(None if lines is None else list(lines), edges != "falling",
                                  edges != "rising")
        self._ready: List[Change] = []

    def __iter__(self) -> Iterator[Change]:
        return self

    def __next__(self) -> Change:
        change = self._watch.next(self._timeout)
        if change is None:
            raise StopIteration
        return change

    def next(self, timeout: Optional[float] = None) -> Optional[Change]:
        """The next change, waiting up to timeout seconds (None: without end); None on a
        timeout."""
        return self._watch.next(timeout)

    def fileno(self) -> int:
        """A descriptor that is readable while changes wait (for select or an event loop)."""
        return self._watch.fileno()

    def pending(self) -> List[Change]:
        """The changes that came and were not taken yet, at once, without waiting."""
        ready, self._ready = self._ready + self._watch.take(), []
        return ready

    def __aiter__(self) -> AsyncIterator[Change]:
        return self

    async def __anext__(self) -> Change:
        while not self._ready:
            self._ready = self._watch.take()
            if self._ready:
                break
            loop = asyncio.get_running_loop()
            woken: "asyncio.Future[None]" = loop.create_future()
            fd = self._watch.fileno()

            def wake() -> None:
                if not woken.done():
                    woken.set_result(None)

            loop.add_reader(fd, wake)
            try:
                await asyncio.wait_for(woken, self._timeout)
            except asyncio.TimeoutError:
                raise StopAsyncIteration from None
            finally:
                loop.remove_reader(fd)
        return self._ready.pop(0)


class Card(_karvex._Card):
    """One card, opened as the kit's programs open it; closed on every way out.

    Card(1) opens card 1 with the opening check: it drives all 24 lines high for a moment and
    reads them back, and a card whose lines do not all read back high is refused (CheckFailed).
    check=False opens without the check: no direction is sent and no line is driven, so it reads
    inputs that something outside holds low; read_only=True (with check=False) drives nothing at
    all, and every write is refused (WriteRefused). language ("en" or "de") is the language of the
    card component's messages, which the exceptions carry as component_message.

    A card another program holds is refused with its holder (CardHeld: program, pid); a card that
    is not there with NoCard. A pulled card answers CardPulled until it is back; it is then opened
    again the way it was first opened, at the next call.

    card.read() gives the 24 lines as one number; card.write(word) drives the whole latch (the
    output ports drive it, the input ports keep their share for later); card[5] reads line 5,
    card[5] = 1 and card.set({5: 1, 7: 0}) drive lines, which must be on output ports;
    card.directions and card.set_direction(port, "out") are the ports' directions; card.latch is
    what the outputs drive (or will drive once they are outputs)."""

    def __init__(self, number: int = 1, *, check: bool = True, read_only: bool = False,
                 language: str = "en") -> None:
        super().__init__(number, check, read_only, language)

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __getitem__(self, line: int) -> int:
        """The level of one line, 0 or 1, read now."""
        return self.line(line)

    def __setitem__(self, line: int, level: int) -> None:
        """Drives one line of an output port at level 0 or 1; the port's other lines keep theirs."""
        self.set_line(line, level)

    def __repr__(self) -> str:
        try:
            return f"<karvex.Card {self.number} {'closed' if self.closed else 'open'}>"
        except Error:
            return "<karvex.Card never opened>"

    def watch(self, lines: Optional[Iterable[int]] = None, edges: str = "both",
              timeout: Optional[float] = None) -> Watch:
        """The changes of the lines from now on (all 24 unless lines names some), of the edges
        asked for: "rising", "falling" or "both". A change of other lines alone, or of the other
        edge, gives nothing. See karvex.Watch: `for`, `async for`, fileno() for an event loop."""
        return Watch(self, lines, edges, timeout)

    def wait_edge(self, line: int, edge: str = "both",
                  timeout: Optional[float] = None) -> Optional[Change]:
        """Waits for the line's next edge ("rising", "falling" or "both") from now on, up to
        timeout seconds (None: without end); the change, or None on a timeout. Ctrl+C ends the
        wait with KeyboardInterrupt at once."""
        return Watch(self, [line], edge, timeout).next(timeout)


@dataclass(frozen=True)
class Place:
    """A card place of the simulated bench as `karvex bench show` shows it: empty, or plugged
    in with its holder, port directions, output latch, outside levels, stuck-low lines and the
    levels a read gives."""

    card: int
    plugged: bool
    holder: Optional[Holder] = None
    directions: Tuple[str, ...] = ()
    latch: int = 0
    outside: int = 0
    stuck: int = 0
    lines: int = 0
    text: str = ""

    def __str__(self) -> str:
        return self.text


LinesArg = Union[int, str, Iterable[int]]
Recording = Union[str, "os.PathLike[str]", Sequence[Tuple[float, int]]]


class Bench:
    """The simulated bench, acted on as the outside world, without opening a card: each change is
    one event in the bench's ring, as the front panel's are, so the panel and karvex probe see it at
    once. Only on the simulated bench: built against the card vendor's library, Bench() raises
    karvex.Error.

    Bench() is the bench this program works on (KARVEX_BENCH names it; "default" unless set).
    Bench(name) moves this program to the bench of that name (1 to 64 of A-Z a-z 0-9 . _ -;
    "private": a fresh one inside the process), which it may only while it holds no card open."""

    def __init__(self, name: Optional[str] = None) -> None:
        if not _karvex._simulated:
            raise Error(_NO_BENCH)
        if name is not None:
            _karvex._use_bench(name)
        self.name: str = _karvex._bench_name()
        self._generation = _karvex._bench_generation()

    def _here(self) -> None:
        if _karvex._bench_generation() == self._generation:
            return
        if self.name == "private":
            raise UsageError("this program moved to another bench since: its private bench is gone")
        _karvex._use_bench(self.name)
        self._generation = _karvex._bench_generation()

    @property
    def path(self) -> str:
        """The bench's file ("" for a private bench)."""
        self._here()
        return _karvex._bench_path()

    def __repr__(self) -> str:
        return f"<karvex.Bench {self.name}>"

    def show(self) -> List[Place]:
        """Every card place: empty, or plugged in with its holder, port directions, output latch,
        outside levels, stuck-low lines and the levels a read gives."""
        self._here()
        places = []
        for p in _karvex._bench_show():
            if not p["plugged"]:
                places.append(Place(p["card"], False, text=p["text"]))
                continue
            holder = None if p["holder"] is None else Holder(*p["holder"])
            places.append(Place(p["card"], True, holder, tuple(p["directions"].split(",")),
                                p["latch"], p["outside"], p["stuck"], p["lines"], p["text"]))
        return places

    def plug(self, card: int) -> bool:
        """Plugs a fresh card into its place (nothing when one is there); True when it changed."""
        self._here()
        return _karvex._bench_plug(card)

    def unplug(self, card: int) -> bool:
        """Pulls the card out, and the handle of the program that held it goes with it (nothing
        when the place is empty); True when it changed."""
        self._here()
        return _karvex._bench_unplug(card)

    def inputs(self, card: int, value: int, lines: Optional[LinesArg] = None) -> int:
        """Sets the outside levels that drive the card's input lines (all high: pulled up); with
        lines (such as "0-7,12", [0, 5] or a mask) only those lines take value's levels, the
        others keep theirs. Gives the outside levels now. Refused (NoCard) for an empty place."""
        self._here()
        return _karvex._bench_inputs(card, value, lines)

    def stuck(self, card: int, lines: LinesArg) -> int:
        """Holds those lines low, broken, and mends the others (lines such as "3,8-11", "none",
        "all", a list or a mask); a card with a stuck line fails its opening check. Gives the
        stuck lines as a mask."""
        self._here()
        return _karvex._bench_stuck(card, lines)

    def reset(self, force: bool = False) -> List[Tuple[int, str, int]]:
        """Starts the bench over in place: every card pulled and a fresh card 1 plugged in, every
        handle dead, the counts at zero; the event numbers go on. Refused (CardHeld) while a
        running program holds a card, unless force=True, which takes the cards from them. Gives
        the (card, program, pid) taken."""
        self._here()
        return [tuple(t) for t in _karvex._bench_reset(force)]  # type: ignore[misc]

    def play(self, card: int, recording: Recording, speed: float = 1.0, loop: bool = False,
             lines: Optional[LinesArg] = None) -> PlayResult:
        """Acts as the outside world: sets the levels that drive the card's input lines as the
        recording says, at the times it says, whether or not a program holds the card, and returns
        when it is done. The recording is a file (a VCD file as karvex probe --vcd writes it, or
        CSV rows of seconds,value) or a list of (seconds, value) pairs. Each change is applied at
        its own deadline from the start, so that lateness does not add up; the result says how
        many changes it applied and the largest and 99th-percentile lateness. A file that cannot
        be read, a time that goes back or an unknown wire is a UsageError naming its line, and
        nothing is played; so is a recording whose last change lies more than 100 years ahead at
        this speed, or a loop shorter than 1 ms. speed plays it that many times as fast (0.001 to
        1000); loop starts over at the end until Ctrl+C; lines drives only those lines. A card
        pulled mid-play raises CardPulled, saying how many changes reached the card. Ctrl+C
        (KeyboardInterrupt) leaves the levels as they are at that moment."""
        self._here()
        return _karvex._bench_play(card, recording, speed, loop, lines)
