"""The few statistics the rows use, defined once.

Percentiles are nearest-rank on the sorted sample and the median is the
lower middle value, so that every figure is one that was measured.
"""
import math
import statistics


def pct(values, q):
    """Nearest-rank percentile: the ceil(q * n)-th smallest, q in [0, 1]."""
    s = sorted(values)
    if not s:
        return math.nan
    i = min(max(math.ceil(q * len(s) - 1e-6), 1), len(s))
    return s[i - 1]


def median(values):
    """The lower median; nan for an empty sample."""
    return statistics.median_low(values) if values else math.nan


def spread(values):
    """(min, median, max) of a sample."""
    return (min(values), median(values), max(values)) if values else (math.nan,) * 3


def ratio(a, b):
    return a / b if b else math.nan


def intervals_ms(times_us):
    """Gaps between consecutive stamps in microseconds, in milliseconds."""
    return [(b - a) / 1000 for a, b in zip(times_us, times_us[1:])]
