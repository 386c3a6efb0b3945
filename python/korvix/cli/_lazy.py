"""Submodules imported on first use: korvix.keys pulls in hashlib, korvix.files its own
readers, and only the commands that use them pay for them."""

from __future__ import annotations

import sys


class LazyModule:
    """A module imported on first attribute access."""

    def __init__(self, name: str) -> None:
        self._name = name

    def __getattr__(self, attr: str) -> object:
        __import__(self._name)
        return getattr(sys.modules[self._name], attr)


def lazy(name: str) -> LazyModule:
    return LazyModule(name)
