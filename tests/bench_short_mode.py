#!/usr/bin/env python3
"""Checks that every benchmark honours the short mode of bench/bench_support.hpp.

`make bench SHORT=1` runs each row once with a few iterations: that holds only while
every benchmark sets its repetitions, iterations and minimum times through the helpers
there (tavo::bench::repetitions, iterations, min_time) and starts Google Benchmark
through tavo::bench::initialize (or TAVO_BENCH_MAIN), which shortens the rows that set
none. Flags, in bench/*.cpp and bench/*.hpp, a ->Repetitions(), ->Iterations() or
->MinTime() whose argument is not such a helper, and a BENCHMARK_MAIN or a call of
benchmark::Initialize outside bench_support.hpp; and, in a benchmark (bench/*_bench.cpp),
an argument read from argv past its name: `make bench` passes Google Benchmark's flags
to every benchmark, so one that reads its own takes them through
tavo::bench::own_arguments, which leaves those flags out (comments and string literals
are ignored). Prints every offending line and exits 1; exits 0 when there is none.

usage: bench_short_mode.py BENCH_DIR
       bench_short_mode.py --self-test
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from thread_starts import blank  # noqa: E402 (comments and literals blanked alike)

ALLOWED = ("bench_support.hpp",)

HELPER = {"Repetitions": "repetitions", "Iterations": "iterations", "MinTime": "min_time"}
SETTER = re.compile(r'->\s*(Repetitions|Iterations|MinTime)\s*\(\s*((?:tavo::)?bench::(\w+)\s*\()?')
STARTS = [re.compile(r'\bBENCHMARK_MAIN\s*\('), re.compile(r'\bbenchmark::Initialize\s*\(')]
# argv[1], argv[i], argv[argc - 1]: anything but the program's name.
OWN_ARGUMENT = re.compile(r'\bargv\s*\[\s*(?!0\s*\])[^\]\s]')


def offending_lines(text, benchmark=False):
    """The 1-based numbers of the lines of `text` that would ignore the short mode (or, in
    a `benchmark`'s own file, read an argument that may be a flag of `make bench`)."""
    code = blank(text)
    lines = set()
    if benchmark:
        for m in OWN_ARGUMENT.finditer(code):
            lines.add(code.count("\n", 0, m.start()) + 1)
    for m in SETTER.finditer(code):
        if m.group(3) != HELPER[m.group(1)]:
            lines.add(code.count("\n", 0, m.start()) + 1)
    for pattern in STARTS:
        for m in pattern.finditer(code):
            lines.add(code.count("\n", 0, m.start()) + 1)
    return sorted(lines)


def check(bench):
    problems = []
    for name in sorted(os.listdir(bench)):
        if not name.endswith((".cpp", ".hpp")) or name in ALLOWED:
            continue
        with open(os.path.join(bench, name), encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.split("\n")
        for n in offending_lines(text, name.endswith("_bench.cpp")):
            problems.append(f"bench/{name}:{n}: ignores the short mode: {lines[n - 1].strip()}")
    return problems


SELF_TEST = [
    ("->Repetitions(kRepetitions)", True),
    ("const auto n = argc > 1 ? std::stoul(argv[1]) : 20;", True),
    ("for (int i = 1; i < argc; ++i) use(argv[ i ]);", True),
    ("->Iterations(20)->UseRealTime()", True),
    ("->MinTime(2.0)", True),
    ("->Iterations(tavo::bench::repetitions(3))", True),
    ("->Repetitions(\n    kRepetitions)", True),
    ("BENCHMARK_MAIN();", True),
    ("benchmark::Initialize(&argc, argv);", True),
    ("->Repetitions(tavo::bench::repetitions(kRepetitions))", False),
    ("->Iterations(bench::iterations(kIterations))", False),
    ("->MinTime(tavo::bench::min_time(1.0))", False),
    ("->Repetitions(\n    tavo::bench::repetitions(5))", False),
    ("// ->Repetitions(5) in a comment", False),
    ('std::puts("->Iterations(3)");', False),
    ("TAVO_BENCH_MAIN()", False),
    ("if (!tavo::bench::initialize(argc, argv)) return 1;", False),
    ("std::fprintf(stderr, \"usage: %s\\n\", argv[0]);", False),
    ("const char* argv[] = {\"cp\", src.c_str(), nullptr};", False),
    ("const auto args = tavo::bench::own_arguments(argc, argv);", False),
]


def self_test():
    failures = 0
    for text, flagged in SELF_TEST:
        if bool(offending_lines(text, benchmark=True)) != flagged:
            print(f"self-test: {'missed' if flagged else 'wrongly flagged'}: {text!r}")
            failures += 1
    return failures


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return 1 if self_test() else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
