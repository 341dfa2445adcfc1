#!/usr/bin/python3
"""One line per function named: the edges a campaign reached in it (libFuzzer's count, from the
sanitizer build) and the branches and regions of its source that the same corpus reached
(clang's source-based coverage, from the build without sanitizers). An edge count also holds
the sanitizers' checks, exception clean-ups and inlined library code, which no input takes.

    fuzz_coverage.py LIBFUZZER_REPORT COVERAGE_EXPORT FUNCTION...

LIBFUZZER_REPORT is the campaign's output with -print_coverage=1; COVERAGE_EXPORT is what
`llvm-cov export` wrote for the replay. A function that is not in the binary prints nothing.
"""
import json
import re
import subprocess
import sys


def named(function, demangled):
    """Whether a demangled name is function's (in our anonymous namespace or not), not one of
    the lambdas inside it."""
    return (re.match(r"(\(anonymous namespace\)::)?" + re.escape(function) + r"[\[(]",
                     demangled) is not None and
            re.search(r"\)( const)?::(\$_|'lambda)", demangled) is None)


def edges(report, function):
    found = []
    for line in report.splitlines():
        matched = re.match(r"(UN)?COVERED_FUNC: .* edges: (\d+/\d+) (.*)", line)
        if matched and named(function, matched.group(3)):
            found.append(matched.group(2))
    return found


def demangle(names):
    # Functions of internal linkage carry their file as a prefix: "file.cpp:_ZN..."
    bare = [name.split(":", 1)[1] if ":_Z" in name else name for name in names]
    run = subprocess.run(["llvm-cxxfilt"], input="\n".join(bare), capture_output=True,
                         text=True, check=True)
    return run.stdout.splitlines()


def measured(exported):
    """(demangled name, "taken/all branches, reached/all regions") of each function."""
    functions = json.loads(exported)["data"][0]["functions"]
    found = []
    for record, demangled in zip(functions, demangle([f["name"] for f in functions])):
        # A branch is [line, column, end line, end column, times true, times false, ...].
        branches = record["branches"]
        taken = sum((branch[4] > 0) + (branch[5] > 0) for branch in branches)
        # A region is [line, column, end line, end column, count, file, expanded file, kind]:
        # only code regions (kind 0) count, not gaps or lines the preprocessor skipped.
        regions = [region for region in record["regions"] if region[7] == 0]
        reached = sum(1 for region in regions if region[4] > 0)
        found.append((demangled, f"{taken}/{2 * len(branches)} branches, "
                                 f"{reached}/{len(regions)} regions"))
    return found


def main():
    report_path, export_path, *functions = sys.argv[1:]
    with open(report_path, errors="replace") as report_file:
        report = report_file.read()
    with open(export_path) as export_file:
        figures = measured(export_file.read())
    for function in functions:
        counted = sorted(set(edges(report, function)))
        source = sorted({figure for name, figure in figures if named(function, name)})
        if counted or source:
            print(f"coverage: {function} {', '.join(counted) or '-'} edges; source: "
                  f"{'; '.join(source) or '-'}")


main()
