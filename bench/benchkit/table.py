"""The printed table: one line per row or sub-row, notes indented below."""
import math

COLUMNS = (("row", 34), ("acmeter", 22), ("peer (Qt Modbus)", 22), ("acm/peer", 9),
           ("anchor (same run)", 29), ("ratio", 9), ("goal", 20), ("met", 0))


def fmt(form, v):
    """A number as `form`, or "-" where it could not be measured."""
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    return form % v


def x(v):
    return fmt("%.2fx", v)


def met(ok):
    return "" if ok is None else ("yes" if ok else "NO")


class Table:
    def __init__(self, columns=COLUMNS):
        self.columns = columns
        self.lines = []
        self.row(*(c[0] for c in columns))
        self.row(*("-" * len(c[0]) for c in columns))

    def row(self, *cells):
        cells = list(cells) + [""] * (len(self.columns) - len(cells))
        parts = [f"{c:<{w}}" if w else str(c) for c, (_, w) in zip(cells, self.columns)]
        self.lines.append(" ".join(parts).rstrip())

    def note(self, text):
        self.lines.append("   " + text)

    def text(self):
        return "\n".join(self.lines)
