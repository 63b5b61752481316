"""The benchmarks' judge of figures against upper bounds (times, sizes, CPU shares).

A full run judges each figure against its target as it stands, and any miss makes the exit
status non-zero. A smoke run is one short run inside the test suite, on a machine the rest
of the suite keeps busy: it never sets this machine's figures against a target, it checks
that every figure was measured and that the judge works, by judging each figure again
against a target out of reach (every one must miss it) and against one every figure meets.
The C++ benchmarks judge the same way (bench_figures.hpp)."""

import math


def meets(figure, bound):
    """Whether a figure meets an upper bound: only a measured one (not None) can."""
    return figure is not None and figure <= bound


class Judge:
    def __init__(self, smoke):
        self.smoke = smoke
        self.judged = []  # (figure, target)

    def at_most(self, figure, target, unit="s"):
        """Keeps the figure (None when it was not measured) and says how it stands."""
        self.judged.append((figure, target))
        if self.smoke:
            return f"target <= {target:g} {unit}, not judged in a smoke run"
        return f"target <= {target:g} {unit}: {'met' if meets(figure, target) else 'MISSED'}"

    def missed(self):
        """Targets missed by a full run (a smoke run judges none)."""
        return 0 if self.smoke else sum(not meets(f, t) for f, t in self.judged)

    def status(self, failure=1):
        """The exit status: a full run's is `failure` on any miss; a smoke run's when a figure
        was not measured, or when the judge passes a target out of reach or fails one that
        every figure meets."""
        if not self.smoke:
            return failure if self.missed() else 0
        out_of_reach = sum(not meets(f, -math.inf) for f, _ in self.judged)
        in_reach = sum(not meets(f, math.inf) for f, _ in self.judged)
        works = self.judged and out_of_reach == len(self.judged) and in_reach == 0
        return 0 if works else failure

    def finish(self, failure=1):
        """Prints the verdict and returns the exit status."""
        code = self.status(failure)
        if not self.smoke:
            print("targets met" if code == 0 else "targets MISSED", flush=True)
        else:
            print(f"smoke run: {len(self.judged)} figures judged against no target of this machine; the judge "
                  + ("misses a target out of reach and meets one in reach" if code == 0
                     else "is broken or a figure was not measured"), flush=True)
        return code
