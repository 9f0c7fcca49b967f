"""The exceptions of the karvex package: one base class, one subclass per kind that callers
branch on. Each carries the card service's text as its message, and the card component's own
message (as its box would show it) in component_message when the component gave one."""

from typing import Optional


class Error(Exception):
    """Something the cards, the card library or the bench refused."""

    component_message: Optional[str] = None


class NoCard(Error):
    """No card is plugged in at that number (or the card library gave no handle)."""


class CardHeld(Error):
    """Another program holds the card; program and pid name it."""

    def __init__(self, message: str, program: str = "", pid: int = 0) -> None:
        super().__init__(message)
        self.program = program
        self.pid = pid


class CheckFailed(Error):
    """The card failed the opening check: with all 24 lines driven high, not all of them read
    back high (the lines may be held low from outside: check=False opens without driving them)."""


class CardPulled(Error):
    """The card was pulled (or its handle lost); it answers again once it is back."""


class WriteRefused(Error):
    """A write the card's rules refuse: the card is open read-only, or a line is on a port that
    is an input."""


class UsageError(Error, ValueError):
    """The call asks for something that cannot be done: a card, line, port, value or option
    out of range or of the wrong kind."""
