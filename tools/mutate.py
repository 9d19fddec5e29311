#!/usr/bin/env python3
"""Mutation testing: breaks one line of the chosen C++ sources at a time in a copy of the tree, rebuilds, runs the chosen ctest entries, and reports every mutant no test caught.

Usage: tools/mutate.py --tests REGEX [--workers N] [--timeout S] [--only REGEX] [--list] FILE...

Each worker owns a copy of the tree (build/mutate/wN/src, refreshed from the working tree on each
run, only files that changed) and one release build of it (build/mutate/wN/build, configured
once). A mutant is one change to one line: a relational or logical operator flipped, a "!"
dropped, an integer literal n made n+1 or 0, true and false swapped, a call or assignment
statement deleted, a break or continue removed, a function returning at once. Comments, string
and character literals, preprocessor lines and static_assert lines are never touched. The verdict
of each mutant is killed (some test failed), timed out, did not compile, or survived; a survivor
listed in tools/mutate-equivalent.tsv (file, mutation and line text, tab-separated, then why) is
counted as equivalent instead. The report is build/mutate/report.md; build/mutate/survivors.tsv
lists the survivors in the form of the equivalents file.
"""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "mutate"
EQUIVALENTS = ROOT / "tools" / "mutate-equivalent.tsv"


@dataclasses.dataclass
class Mutant:
    file: str  # relative to the tree's root
    line: int  # 1-based
    mutation: str  # what was changed, unique within the line
    original: str  # the line as written, without its line end
    mutated: str  # the line as the mutant has it
    status: str = ""

    def key(self):
        return (self.file, self.mutation, self.original.strip())


# ---- where the code is: comments and literals masked ---------------------------------------------


def code_mask(text):
    """For every character of `text`, whether it is code (not in a comment or literal)."""
    mask = [True] * len(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif c == "R" and text.startswith('R"', i) and not _in_word(text, i):
            delim_end = text.find("(", i)
            delimiter = ")" + text[i + 2 : delim_end] + '"'
            end = text.find(delimiter, delim_end)
            end = n if end < 0 else end + len(delimiter)
        elif c == '"' or (c == "'" and not _digit_separator(text, i)):
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            end = min(end + 1, n)
        else:
            i += 1
            continue
        for j in range(i, end):
            if text[j] != "\n":
                mask[j] = False
        i = end
    return mask


def _in_word(text, i):
    return i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")


def _digit_separator(text, i):
    """Whether the quote at `i` separates the digits of a number (1'000)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "'"):
        j -= 1
    return j < i and text[j].isdigit()


# ---- the mutation operators -------------------------------------------------------------------

RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
LOGICAL = {"&&": "||", "||": "&&"}
KEYWORDS = {"return", "if", "while", "for", "switch", "case", "delete", "throw", "sizeof", "else",
            "do", "goto", "co_return", "static_assert", "using", "typedef", "default"}
ASSIGNMENT = re.compile(r"^[\w.\->\[\]()*:]+\s*(=|\+=|-=|\*=|/=|%=|\|=|&=|\^=|<<=|>>=)\s*[^=]")
INCREMENT = re.compile(r"^(\+\+|--)[\w.\->\[\]]+;$|^[\w.\->\[\]]+(\+\+|--);$")
CALL = re.compile(r"^[\w:.\->\[\]*]+(<[^;]*>)?\(.*\);$")
INTEGER = re.compile(r"(?<![\w.'])(0[xX][0-9a-fA-F']+|\d[\d']*)([uUlLzZ]*)(?![\w.'])")


def ordinal(counts, name):
    counts[name] = counts.get(name, 0) + 1
    return "" if counts[name] == 1 else f" #{counts[name]}"


def line_mutants(code, line):
    """(mutation, mutated line) for the operators that work within one line. `code` is the line
    with its non-code characters replaced by NUL."""
    found = []
    counts = {}

    def replace(start, end, new, what):
        found.append((what + ordinal(counts, what), line[:start] + new + line[end:]))

    for m in re.finditer(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)", code):
        op = m.group(1)
        replace(m.start(), m.end(), RELATIONAL[op], f"`{op}` -> `{RELATIONAL[op]}`")
    for m in re.finditer(r"(?<=\s)(&&|\|\|)(?=\s)", code):
        op = m.group(1)
        replace(m.start(), m.end(), LOGICAL[op], f"`{op}` -> `{LOGICAL[op]}`")
    for m in re.finditer(r"!(?!=)", code):
        replace(m.start(), m.end(), "", "`!` dropped")
    for m in INTEGER.finditer(code):
        digits, suffix = m.group(1), m.group(2)
        value = int(digits.replace("'", ""), 0)
        replace(m.start(), m.end(), f"{value + 1}{suffix}", f"`{digits}` -> `{value + 1}`")
        if value != 0:
            replace(m.start(), m.end(), f"0{suffix}", f"`{digits}` -> `0`")
    for m in re.finditer(r"\b(true|false)\b", code):
        new = "false" if m.group(1) == "true" else "true"
        replace(m.start(), m.end(), new, f"`{m.group(1)}` -> `{new}`")
    for m in re.finditer(r"\b(break|continue);", code):
        replace(m.start(), m.end(), "{}", f"`{m.group(1)}` removed")
    return found


def is_deletable_statement(code, previous_code):
    """Whether the line is a whole statement that calls or assigns, alone on its line."""
    stmt = code.strip()
    if not stmt.endswith(";"):
        return False
    if stmt.count("(") != stmt.count(")") or stmt.count("{") != stmt.count("}"):
        return False
    if not previous_code.rstrip().endswith((";", "{", "}", ":")) or previous_code.rstrip().endswith(
        "::"
    ):
        return False
    first_word = re.match(r"[A-Za-z_]\w*", stmt)
    if first_word and first_word.group(0) in KEYWORDS:
        return False
    return bool(ASSIGNMENT.match(stmt) or INCREMENT.match(stmt) or CALL.match(stmt))


def function_openings(code_text):
    """(offset of "{", returns void) for every function body defined at namespace or class scope."""
    stack = []  # kinds of the open braces: "scope" (namespace, class) or "other"
    openings = []
    head_start = 0
    for i, c in enumerate(code_text):
        if c in ";}":
            if c == "}" and stack:
                stack.pop()
            head_start = i + 1
        elif c == "{":
            head = " ".join(code_text[head_start:i].replace("\0", " ").split())
            head_start = i + 1
            at_scope = all(kind == "scope" for kind in stack)
            if re.search(r"\bnamespace\b", head) or re.match(
                r"^(template\s*<.*>\s*)?(struct|class|enum|union)\b", head
            ):
                stack.append("scope")
                continue
            empty_body = code_text[i + 1 :].lstrip().startswith("}")
            if at_scope and "(" in head and not _top_level_assignment(head) and not empty_body:
                openings.append((i, _returns_nothing(head)))
            stack.append("other")
    return openings


def _top_level_assignment(head):
    depth = 0
    for j, c in enumerate(head):
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "=" and depth == 0:
            before = head[j - 1] if j > 0 else ""
            after = head[j + 1] if j + 1 < len(head) else ""
            if before not in "=!<>" and after != "=":
                return True
    return False


def _returns_nothing(head):
    """Whether the function whose head this is returns void or is a constructor or destructor."""
    head = re.sub(r"^template\s*<[^{]*?>\s*", "", head)
    before_params = head[: head.index("(")].split()
    words = [w for w in before_params if w not in ("static", "inline", "constexpr", "explicit",
                                                   "virtual", "[[nodiscard]]")]
    if not words:
        return True
    if len(words) == 1:  # no return type: a constructor or destructor
        return True
    return words[0] == "void"


def mutants_of(path_text, rel):
    text = path_text
    mask = code_mask(text)
    code_text = "".join(ch if ok or ch == "\n" else "\0" for ch, ok in zip(text, mask))
    lines = text.split("\n")
    code_lines = code_text.split("\n")
    starts = []
    offset = 0
    for line in lines:
        starts.append(offset)
        offset += len(line) + 1
    mutants = []
    previous_code = "{"
    for number, (line, code) in enumerate(zip(lines, code_lines), start=1):
        stripped = code.strip()
        if not stripped.replace("\0", ""):
            continue
        if stripped.startswith("#") or "static_assert" in code:
            previous_code = stripped
            continue
        for mutation, mutated in line_mutants(code, line):
            mutants.append(Mutant(rel, number, mutation, line, mutated))
        if is_deletable_statement(code, previous_code):
            mutants.append(Mutant(rel, number, "statement deleted", line, ""))
        previous_code = stripped
    for offset_of_brace, returns_nothing in function_openings(code_text):
        number = next(k for k in range(len(starts) - 1, -1, -1) if starts[k] <= offset_of_brace)
        column = offset_of_brace - starts[number] + 1
        line = lines[number]
        early = " return;" if returns_nothing else " return {};"
        mutants.append(Mutant(rel, number + 1, "returns at once", line,
                              line[:column] + early + line[column:]))
    mutants.sort(key=lambda m: (m.file, m.line))
    return mutants


# ---- the trees and builds ---------------------------------------------------------------------


def run(cmd, cwd=None, timeout=None):
    """Runs `cmd` in a process group of its own; (exit code or None on time-out, output)."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        output, _ = proc.communicate(timeout=timeout)
        return proc.returncode, output
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        output, _ = proc.communicate()
        return None, output


def tree_files():
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                            check=True, capture_output=True).stdout.decode().split("\0")
    return [f for f in listed if f and (ROOT / f).is_file()]


def sync_tree(src, files):
    """Makes `src` a copy of the working tree, writing only the files that differ (so that the
    build there stays incremental) and removing the ones the tree no longer has."""
    wanted = set(files)
    for rel in files:
        source, target = ROOT / rel, src / rel
        data = source.read_bytes()
        if target.is_file() and target.read_bytes() == data:
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        shutil.copymode(source, target)
    for path in sorted(src.rglob("*"), reverse=True):
        rel = path.relative_to(src).as_posix()
        if path.is_file() and rel not in wanted:
            path.unlink()


class Worker:
    def __init__(self, index, args):
        self.dir = OUT / f"w{index}"
        self.src = self.dir / "src"
        self.build = self.dir / "build"
        self.args = args
        self.targets = []

    def prepare(self, files, build_jobs):
        sync_tree(self.src, files)
        if not (self.build / "build.ninja").exists():
            rc, output = run(["cmake", "-S", str(self.src), "-B", str(self.build), "-G", "Ninja",
                              "-DCMAKE_BUILD_TYPE=Release"])
            if rc != 0:
                sys.exit(f"mutate: configuring {self.build} failed:\n{output}")
        rc, output = run(["ninja", "-C", str(self.build), "-j", str(build_jobs)])
        if rc != 0:
            sys.exit(f"mutate: the unmutated tree does not build in {self.build}:\n{output}")

    def select_targets(self):
        """The build outputs the chosen tests run: all a mutant needs rebuilt."""
        rc, output = run(["ctest", "--test-dir", str(self.build), "-N", "-R", self.args.tests,
                          "--show-only=json-v1"])
        if rc != 0:
            sys.exit(f"mutate: ctest cannot list the tests:\n{output}")
        tests = json.loads(output[output.index("{"):])["tests"]
        if not tests:
            sys.exit(f"mutate: no test matches {self.args.tests!r}")
        outputs = set()
        for test in tests:
            for arg in test.get("command", []):
                path = Path(arg)
                if path.is_absolute() and path.is_file() and self.build in path.parents:
                    outputs.add(path.relative_to(self.build).as_posix())
        self.targets = sorted(outputs) or ["all"]
        return len(tests)

    def run_tests(self):
        """'killed', 'timed out' or 'survived' for the tree as it is built now."""
        rc, output = run(["ctest", "--test-dir", str(self.build), "-R", self.args.tests, "-j",
                          str(self.args.test_jobs), "--stop-on-failure", "--timeout",
                          str(self.args.timeout)], timeout=self.args.timeout * 4 + 30)
        if rc == 0:
            return "survived", output
        failed = re.search(r"\*\*\*(Failed|Exception)|Subprocess aborted|SegFault|Child aborted",
                           output)
        if rc is None or ("***Timeout" in output and not failed):
            return "timed out", output
        return "killed", output

    def try_mutant(self, mutant):
        path = self.src / mutant.file
        text = path.read_text()
        lines = text.split("\n")
        assert lines[mutant.line - 1] == mutant.original, f"{mutant.file}:{mutant.line} moved"
        lines[mutant.line - 1] = mutant.mutated
        try:
            path.write_text("\n".join(lines))
            rc, _ = run(["ninja", "-C", str(self.build), "-j", str(self.args.test_jobs)]
                        + self.targets, timeout=600)
            mutant.status = "did not compile" if rc != 0 else self.run_tests()[0]
        finally:
            path.write_text(text)
        return mutant


# ---- the report -------------------------------------------------------------------------------


def load_equivalents():
    known = {}
    if EQUIVALENTS.exists():
        for raw in EQUIVALENTS.read_text().splitlines():
            if not raw.strip() or raw.startswith("#"):
                continue
            file, mutation, line, why = (raw.split("\t") + ["", "", "", ""])[:4]
            known[(file, mutation, line.strip())] = why
    return known


def write_report(mutants, args, seconds, known, test_count):
    statuses = ["killed", "timed out", "did not compile", "equivalent", "survived"]
    totals = {s: sum(1 for m in mutants if m.status == s) for s in statuses}
    stale = [k for k in known if k[0] in {m.file for m in mutants}
             and k not in {m.key() for m in mutants if m.status == "equivalent"}]
    lines = ["# Mutation run", "",
             f"Files: {', '.join(sorted({m.file for m in mutants}))}  ",
             f"Tests: `{args.tests}` ({test_count} ctest entries)  ",
             f"Time: {seconds:.0f} s with {args.workers} workers", "",
             "| mutants | " + " | ".join(statuses) + " |",
             "|---" * (len(statuses) + 1) + "|",
             f"| {len(mutants)} | " + " | ".join(str(totals[s]) for s in statuses) + " |", "",
             "## Survivors", ""]
    for m in mutants:
        if m.status == "survived":
            lines.append(f"- {m.file}:{m.line} — {m.mutation} — `{m.original.strip()}`")
    if totals["survived"] == 0:
        lines.append("None.")
    if stale and not args.only:
        lines += ["", "## Equivalents listed but not seen surviving (killed now, or gone)", ""]
        lines += [f"- {file} — {mutation} — `{line}`" for file, mutation, line in stale]
    (OUT / "report.md").write_text("\n".join(lines) + "\n")
    (OUT / "survivors.tsv").write_text("".join(
        f"{m.file}\t{m.mutation}\t{m.original.strip()}\t\n" for m in mutants
        if m.status == "survived"))
    with open(OUT / "results.tsv", "w") as results:
        for m in mutants:
            results.write(f"{m.file}:{m.line}\t{m.status}\t{m.mutation}\t{m.original.strip()}\n")
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+", help="source files to mutate, relative to the tree")
    parser.add_argument("--tests", required=True, help="ctest -R regex of the tests to run")
    cores = len(os.sched_getaffinity(0))
    parser.add_argument("--workers", type=int, default=max(1, cores // 2),
                        help="mutants tried at once, each in a tree of its own")
    parser.add_argument("--test-jobs", type=int, default=2, help="ctest -j of each worker")
    parser.add_argument("--timeout", type=int, default=20, help="seconds per test")
    parser.add_argument("--only", help="regex on FILE:LINE: try only the mutants it matches")
    parser.add_argument("--list", action="store_true", help="list the mutants, run nothing")
    args = parser.parse_args()
    if not args.tests:
        parser.error("--tests must name the tests to run: an empty regex runs every one")

    mutants = []
    for rel in args.files:
        mutants += mutants_of((ROOT / rel).read_text(), rel)
    if args.only:
        mutants = [m for m in mutants if re.search(args.only, f"{m.file}:{m.line}")]
    if args.list:
        for m in mutants:
            print(f"{m.file}:{m.line}\t{m.mutation}\t{m.mutated.strip()}")
        print(f"{len(mutants)} mutants")
        return 0

    started = time.monotonic()
    OUT.mkdir(parents=True, exist_ok=True)
    files = tree_files()
    workers = [Worker(i, args) for i in range(max(1, min(args.workers, len(mutants))))]
    build_jobs = max(1, cores // len(workers))
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(lambda w: w.prepare(files, build_jobs), workers))
    test_count = 0
    for worker in workers:
        test_count = worker.select_targets()
        status, output = worker.run_tests()
        if status != "survived":
            sys.exit(f"mutate: the chosen tests fail on the unmutated tree:\n{output}")
    print(f"mutate: {len(mutants)} mutants, {test_count} tests, {len(workers)} workers", flush=True)

    known = load_equivalents()
    free = list(workers)
    lock = threading.Lock()
    done = 0

    def attempt(mutant):
        nonlocal done
        with lock:
            worker = free.pop()
        try:
            worker.try_mutant(mutant)
        finally:
            with lock:
                free.append(worker)
                done += 1
                if mutant.status == "survived" and mutant.key() in known:
                    mutant.status = "equivalent"
                if mutant.status == "survived":
                    print(f"  [{done}/{len(mutants)}] survived {mutant.file}:{mutant.line} "
                          f"{mutant.mutation}: {mutant.original.strip()}", flush=True)
                elif done % 50 == 0:
                    print(f"  [{done}/{len(mutants)}]", flush=True)

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(attempt, mutants))
    totals = write_report(mutants, args, time.monotonic() - started, known, test_count)
    print("mutate: " + ", ".join(f"{n} {s}" for s, n in totals.items())
          + f"; report in {(OUT / 'report.md').relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
