"""MuJoCo's warning messages during a run, kept and reported once, grouped."""

from typing import TextIO

from simloom import _bindings


class HeldLog:
    """While active, MuJoCo's warnings are kept instead of printed (process-wide).

    Worker threads of a Batch print MuJoCo's warnings as they come, interleaved;
    inside this context they are counted per kind of text, with the last text of
    each kind, and `report` prints them once. Nothing is lost: a kind of text
    beyond the fixed storage is printed as before.
    """

    def __init__(self) -> None:
        self.groups: list[tuple[int, str]] = []

    def __enter__(self) -> "HeldLog":
        _bindings.hold_log(True)
        return self

    def __exit__(self, *exc: object) -> None:
        _bindings.hold_log(False)
        self.groups = _bindings.take_held_log()

    def report(self, stream: TextIO) -> None:
        if not self.groups:
            return
        total = sum(count for count, _ in self.groups)
        print(f"MuJoCo's log during the run: {total:,} warning message"
              f"{'s' if total != 1 else ''}, grouped:", file=stream)
        for count, text in self.groups:
            text = " ".join(text.split()) or "(text not kept)"
            print(f"  {count:>6,} x {text}", file=stream)
