"""The base of korvix.keys' immutable value classes (Identity, ScryptCost, IdentityInfo).

They were frozen dataclasses; importing dataclasses (and, through it, inspect, ast and dis)
cost a command-line run more than all of its own work, so they are plain classes with
__slots__ built on this base instead. Each subclass lists its attributes, in constructor
order, in __match_args__, declares them Final (so type checkers refuse an assignment, as they
did for the dataclasses) and sets each one once in __init__; after that every assignment or
deletion raises AttributeError. The base gives the repr, equality and hash a frozen
dataclass has (a subclass may replace them), and pickles and copies through the
constructor, so that a copy is checked as the original was."""

from __future__ import annotations

TYPE_CHECKING = False


class Frozen:
    """Attributes set once, then read-only; repr, ==, hash and pickling from the attributes
    named in __match_args__."""

    __slots__ = ()
    __match_args__: tuple[str, ...] = ()

    def _values(self) -> tuple[object, ...]:
        return tuple(getattr(self, name) for name in self.__match_args__)

    if not TYPE_CHECKING:  # type checkers go by the Final declarations instead

        def __setattr__(self, name: str, value: object) -> None:
            if name not in self.__match_args__ or hasattr(self, name):
                raise AttributeError(f"cannot assign to field {name!r}")
            object.__setattr__(self, name, value)

        def __delattr__(self, name: str) -> None:
            raise AttributeError(f"cannot delete field {name!r}")

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__match_args__)
        return f"{type(self).__qualname__}({fields})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Frozen) or other.__class__ is not self.__class__:
            return NotImplemented
        return self._values() == other._values()

    def __hash__(self) -> int:
        return hash(self._values())

    def __reduce__(self) -> tuple[type[Frozen], tuple[object, ...]]:
        return type(self), self._values()
