"""Kernel layouts are checked when they are compiled: a layout that breaks a
rule must not build.  Each case is a small translation unit compiled with
-fsyntax-only; a sound one (the matrix form kernel helpers copy) must build,
so a failure below is the rule's and not a broken include."""

import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess

import pytest

LOADER = pathlib.Path(__file__).resolve().parents[2] / "zek_host" / "loader"
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")

PRELUDE = """
#include "kernel_layout.hpp"
using namespace zek;
inline constexpr Input kA{0};
inline constexpr Input kB{1};
inline constexpr Output kC{2};
inline constexpr Integer kM{3}, kN{4}, kK{5};
"""

SOUND = """
inline constexpr ArgSpec kArgs[] = {
    input(kA, "a", len(kM, kK)), input(kB, "b", len(kK, kN)), output(kC, "c", len(kM, kN)),
    integer(kM, "M"), integer(kN, "N"), integer(kK, "K"),
};
inline constexpr Layout kLayout{kArgs, threads_cover(len(kN), len(kM))};
inline constexpr ArgSpec kBatched[] = {
    input(kA, "a", len(kM, kN, kK)), input(kB, "b", fixed(4)), output(kC, "c", len(kM, kN, kK)),
    integer(kM, "batch"), integer(kN, "rows"), integer(kK, "cols"),
};
inline constexpr Layout kBatchedLayout{kBatched, one_thread(len(kM))};
double body(const ArgValues& args) { return args.in(kA)[0] + args.out(kC)[0] + double(args.integer(kK)); }
"""


def matrix(c_rule="len(kM, kN)", coverage="threads_cover(len(kN), len(kM))", **rows):
    """The sound matrix layout with c's rule, the coverage, or whole rows
    (a=..., b=..., c=..., m=..., n=..., k=...) replaced."""
    row = {
        "a": 'input(kA, "a", len(kM, kK))', "b": 'input(kB, "b", len(kK, kN))', "c": f'output(kC, "c", {c_rule})',
        "m": 'integer(kM, "M")', "n": 'integer(kN, "N")', "k": 'integer(kK, "K")',
    }
    row.update(rows)
    return f"inline constexpr ArgSpec kArgs[] = {{{', '.join(row.values())}}};\n" \
           f"inline constexpr Layout kLayout{{kArgs, {coverage}}};\n"


NOT_AN_INTEGER = "a_rule_names_a_slot_that_is_not_an_integer_of_this_layout"
BROKEN = [
    # (id, source after the prelude, pattern the compiler's errors must match)
    ("array-without-rule", matrix(c_rule="Length{}"), "an_array_has_no_length_rule"),
    ("array-built-by-hand", matrix(b='ArgSpec{ArgKind::input_array, 1, "b"}'), "an_array_has_no_length_rule"),
    ("rule-names-an-array", matrix(c_rule="len(kA, kN)"), r"no matching function for call to .len"),
    ("rule-names-a-non-integer-position", matrix(c_rule="len(Integer{1})"), NOT_AN_INTEGER),
    ("rule-names-a-slot-past-the-end", matrix(c_rule="len(Integer{9})"), NOT_AN_INTEGER),
    ("coverage-names-an-array", matrix(coverage="threads_cover(len(kN), len(Integer{2}))"), NOT_AN_INTEGER),
    ("work-names-an-array", matrix(coverage="one_thread(len(Integer{0}))"), NOT_AN_INTEGER),
    ("slot-out-of-place", matrix(m='integer(kN, "N")', n='integer(kM, "M")'),
     "slot_position_differs_from_its_place_in_the_argument_list"),
    ("scalar-with-rule", matrix(k='ArgSpec{ArgKind::integer, 5, "K", len(kM)}'), "a_scalar_has_a_length_rule"),
    ("duplicate-name", matrix(k='integer(kK, "M")'), "two_arguments_share_a_name"),
    ("body-reads-integer-as-array", SOUND + "const double* wrong(const ArgValues& args) { return args.in(kM); }",
     r"Slot<(zek::)?ArgKind::integer>"),
    ("body-writes-an-input", SOUND + "double* wrong(const ArgValues& args) { return args.out(kA); }",
     r"Slot<(zek::)?ArgKind::input_array>"),
]


def compile_source(source):
    cmd = [CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", f"-I{LOADER}", "-x", "c++", "-"]
    return subprocess.run(cmd, input=PRELUDE + source, capture_output=True, text=True, timeout=60)


@pytest.mark.skipif(CXX is None or not (LOADER / "kernel_layout.hpp").exists(),
                    reason="needs a C++ compiler and the source tree")
def test_layout_rules_are_checked_at_compile_time():
    cases = [("sound", SOUND, None), *BROKEN]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda case: compile_source(case[1]), cases))
    for (name, _, expected), result in zip(cases, results):
        if expected is None:
            assert result.returncode == 0, f"{name}: {result.stderr}"
        else:
            assert result.returncode != 0, f"{name} compiled"
            assert re.search(expected, result.stderr), f"{name}: {result.stderr}"
