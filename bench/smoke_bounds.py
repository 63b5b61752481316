"""A smoke run is one short run inside the test suite, on a machine the rest of the suite
keeps busy (CI may have two processors): it judges each time bound at SMOKE_ALLOWANCE times
its target, so that it fails on a gross miss (a freeze, a judge that cannot fail) and not on
its neighbours' load. The full run judges the target itself. The C++ benchmarks use the same
allowance (bench_figures.hpp)."""

SMOKE_ALLOWANCE = 4


def bound(target, smoke):
    """The time bound a run judges: the target, or in a smoke run the allowance times it."""
    return target * SMOKE_ALLOWANCE if smoke else target
