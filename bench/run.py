#!/usr/bin/env python3
"""Whole-process comparison of kestrelle with the rewrites a user would do instead.

Builds the bench preset, makes the corpora from fixed seeds, runs every tool on every corpus
interleaved (one warm-up round, then --runs counted rounds, each round running the tools one after
the other, in a new order each round), checks that every output is valid JSON of the same content as the input with every
object's members in byte order, and prints a table of median times, ratios to RapidJSON and to
the I/O floor, MB/s and peak resident memory as a multiple of the input, then the targets.

    python3 bench/run.py                      # everything (about ten minutes)
    python3 bench/run.py --corpora 1kb,1mb    # the quick check CI can afford
    python3 bench/run.py --baseline OLD       # A/B: this build against another binary

With --baseline, the two binaries run back to back in each round, and the table is followed by
the median of their ratio per round with its 95% interval: "within noise" unless the interval
leaves out 1.

Each run gets a fresh copy of the corpus, made and flushed to disk before the clock starts
(so that a tool that flushes waits for its own bytes only): kestrelle rewrites it in place, the RapidJSON peer and the floor read it and write it back over itself, jq and Python write
their standard output to a file beside it. Times are wall-clock times of the whole process,
measured by a small spawner (timed_run) so that the peak resident size is the tool's own.
"""

import argparse
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ALL_CORPORA = ["1kb", "1mb", "64mb", "256mb", "members-250k", "members-1m", "deep"]
ALL_TOOLS = ["kestrelle", "rapidjson", "jq", "floor", "floor-durable"]
# Arguments whose update leaves the generated configurations as they are (see bench/corpus.h).
UPDATE_ARGUMENTS = ["https://api.example.com", "bench-client-id", "bench-client-secret"]
MIB = 1 << 20


def run_checked(command, **kwargs):
    result = subprocess.run(command, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}")


def build(build_dir, preset):
    run_checked(["cmake", "--preset", preset], cwd=ROOT, stdout=subprocess.DEVNULL)
    targets = ["kestrelle", "kestrelle_bench_corpus", "kestrelle_bench_timed_run",
               "kestrelle_bench_copy_floor", "kestrelle_bench_rapidjson",
               "kestrelle_bench_json_same"]
    command = ["cmake", "--build", str(build_dir), "-j2"]
    for target in targets:
        command += ["--target", target]
    run_checked(command, cwd=ROOT, stdout=subprocess.DEVNULL)


def make_corpus(tools, name, directory):
    path = directory / f"{name}.json"
    generator = tools["corpus"]
    if not path.exists() or path.stat().st_mtime < generator.stat().st_mtime:
        directory.mkdir(parents=True, exist_ok=True)
        run_checked([str(generator), name, str(path)])
    return path


def command_for(tool, tools, work, output, round_number=0):
    """The command line of one run and the file its output lands in."""
    if tool in ("kestrelle", "baseline"):
        arguments = list(UPDATE_ARGUMENTS)
        if round_number > 0:
            # A new secret each counted run, so that the file always changes: a rerun that would
            # write the bytes the file holds leaves it untouched and would measure no write.
            arguments[-1] += f"-{round_number}"
        return [str(tools[tool]), str(work)] + arguments, None, work
    if tool == "rapidjson":
        return [str(tools["rapidjson"]), str(work), str(work)], None, work
    if tool == "floor":
        return [str(tools["floor"]), str(work), str(work)], None, work
    if tool == "floor-durable":
        return [str(tools["floor"]), "--durable", str(work), str(work)], None, work
    if tool == "jq":
        return ["jq", "-S", "--indent", "2", ".", str(work)], output, output
    if tool == "python":
        script = ("import json,sys;d=json.load(open(sys.argv[1],encoding='utf-8'));"
                  "open(sys.argv[1],'w',encoding='utf-8').write("
                  "json.dumps(d,indent=2,sort_keys=True,ensure_ascii=False))")
        return [sys.executable, "-c", script, str(work)], None, work
    raise ValueError(tool)


def timed(tools, command, stdout, stderr):
    spawner = [str(tools["timed_run"])]
    if stdout is not None:
        spawner += ["--stdout", str(stdout)]
    spawner += ["--stderr", str(stderr), "--"]
    result = subprocess.run(spawner + command, capture_output=True, text=True)
    if result.returncode != 0:
        return None
    wall, user, system, rss_kib, status = result.stdout.split()
    return {"wall": float(wall), "user": float(user), "system": float(system),
            "rss": int(rss_kib) * 1024, "status": int(status)}


def run_corpus(tools, name, corpus, selected, runs, work_dir):
    """Runs every selected tool on one corpus; returns {tool: list of runs} or a refusal text."""
    results = {tool: [] for tool in selected}
    refused = {}
    for round_number in range(runs + 1):
        # A new order each round (from a fixed seed): what a run costs depends on the run before
        # it, whose freed memory the next one gets back warm or not, and no tool should always
        # follow the same one.
        order = list(selected)
        shuffler = random.Random(round_number)
        shuffler.shuffle(order)
        if "baseline" in order and "kestrelle" in order:
            # An A/B pair runs back to back, in either order, so that the ratio of the two is
            # taken over the same state of the disk and the caches: the medians of separate
            # slots drift apart by several per cent on small files from that state alone.
            order.remove("baseline")
            pair = ["kestrelle", "baseline"]
            shuffler.shuffle(pair)
            at = order.index("kestrelle")
            order[at:at + 1] = pair
        for tool in order:
            if tool in refused:
                continue
            work = work_dir / f"{tool}.json"
            output = work_dir / f"{tool}.out.json"
            stderr = work_dir / f"{tool}.err"
            shutil.copyfile(corpus, work)
            if output.exists():
                output.unlink()
            # Every run starts from a settled disk, so that a tool that flushes its file waits for
            # its own bytes only, not for what the copy and the previous tools left unwritten.
            os.sync()
            command, stdout, produced = command_for(tool, tools, work, output, round_number)
            if stdout is None and tool in ("kestrelle", "baseline"):
                # kestrelle says everything on standard output; a successful run says nothing.
                stdout = work_dir / f"{tool}.stdout"
            measured = timed(tools, command, stdout, stderr)
            said = ""
            if tool in ("kestrelle", "baseline") and stdout.exists():
                said = stdout.read_text(errors="replace").strip()
            if measured is None or measured["status"] != 0 or said:
                message = said or stderr.read_text(errors="replace").strip()
                refused[tool] = (message.splitlines() or ["failed"])[0][:40]
                continue
            if round_number == 0 and tool.startswith("floor"):
                if not filecmp.cmp(corpus, produced, shallow=False):
                    sys.exit(f"{tool} on {name}: the bytes written differ from the input")
            elif round_number == 0:
                check = subprocess.run([str(tools["json_same"]), str(corpus), str(produced)],
                                       capture_output=True, text=True)
                if check.returncode != 0:
                    sys.exit(f"{tool} on {name}: output is wrong: {check.stdout.strip()}")
            else:
                results[tool].append(measured)
        print(f"  {name}: round {round_number}/{runs} done", file=sys.stderr)
    for path in work_dir.iterdir():
        path.unlink()
    return results, refused


def paired_ratio(results):
    """The median over rounds of kestrelle's time over the baseline's in the same round, with the
    95% confidence interval of that median (from the ranks, which assumes nothing of the spread),
    or None when the pairs are too few for an interval."""
    ratios = sorted(k["wall"] / b["wall"]
                    for k, b in zip(results.get("kestrelle", []), results.get("baseline", [])))
    n = len(ratios)
    if n < 6:
        return None
    low = max(0, int((n - 1.96 * n ** 0.5) / 2))
    return statistics.median(ratios), ratios[low], ratios[n - 1 - low]


def summarise(runs):
    return {
        "wall": statistics.median(r["wall"] for r in runs),
        "user": statistics.median(r["user"] for r in runs),
        "system": statistics.median(r["system"] for r in runs),
        "rss": max(r["rss"] for r in runs),
    }


def format_seconds(seconds):
    if seconds < 0.1:
        return f"{seconds * 1000:.2f} ms"
    return f"{seconds:.3f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", default=",".join(ALL_CORPORA),
                        help="comma-separated corpus names (default: all)")
    parser.add_argument("--tools", default=",".join(ALL_TOOLS),
                        help="comma-separated tools among kestrelle, rapidjson, jq, floor, floor-durable, python")
    parser.add_argument("--runs", type=int, default=5, help="counted runs per tool (default 5)")
    parser.add_argument("--preset", default="bench")
    parser.add_argument("--no-build", action="store_true", help="use the binaries as they are")
    parser.add_argument("--baseline", metavar="PATH",
                        help="another kestrelle binary to run beside it, as the tool 'baseline'")
    parser.add_argument("--no-targets", action="store_true",
                        help="do not fail when a target is missed")
    args = parser.parse_args()

    build_dir = ROOT / "build" / args.preset
    if not args.no_build:
        build(build_dir, args.preset)
    tools = {
        "kestrelle": build_dir / "kestrelle",
        "corpus": build_dir / "bench" / "kestrelle_bench_corpus",
        "timed_run": build_dir / "bench" / "kestrelle_bench_timed_run",
        "floor": build_dir / "bench" / "kestrelle_bench_copy_floor",
        "rapidjson": build_dir / "bench" / "kestrelle_bench_rapidjson",
        "json_same": build_dir / "bench" / "kestrelle_bench_json_same",
    }
    if args.baseline:
        tools["baseline"] = Path(args.baseline).resolve()
    for path in tools.values():
        if not path.exists():
            sys.exit(f"missing {path}: build the {args.preset} preset (needs rapidjson-dev)")
    selected = args.tools.split(",")
    if args.baseline and "baseline" not in selected:
        selected.insert(1, "baseline")
    if ("jq" in selected) and shutil.which("jq") is None:
        sys.exit("jq is not installed (Debian: jq); leave it out with --tools")

    if args.baseline:
        # Both binaries of an A/B run from copies made the same way, side by side: the same bytes
        # run about 5% slower on a 1 KiB file from the file the linker wrote than from a copy of
        # it, which would otherwise count as a difference between the two builds.
        copies = build_dir / "bench-binaries"
        copies.mkdir(parents=True, exist_ok=True)
        for tool in ("kestrelle", "baseline"):
            copy = copies / tool
            shutil.copyfile(tools[tool], copy)
            copy.chmod(0o755)
            tools[tool] = copy
        os.sync()

    corpus_dir = build_dir / "bench-corpora"
    work_dir = build_dir / "bench-work"
    work_dir.mkdir(parents=True, exist_ok=True)
    for path in work_dir.iterdir():
        path.unlink()

    table = []
    summaries = {}
    comparisons = []
    for name in args.corpora.split(","):
        corpus = make_corpus(tools, name, corpus_dir)
        size = corpus.stat().st_size
        results, refused = run_corpus(tools, name, corpus, selected, args.runs, work_dir)
        summary = {tool: summarise(runs) for tool, runs in results.items() if runs}
        paired = paired_ratio(results)
        if paired is not None:
            ratio, low, high = paired
            verdict = ("slower" if low > 1 else "faster" if high < 1 else "within noise")
            comparisons.append(f"{name}: kestrelle / baseline, paired by round: {ratio:.3f} "
                               f"(95% interval {low:.3f}–{high:.3f}): {verdict}")
        summaries[name] = (size, summary)
        reference = summary.get("rapidjson")
        floor = summary.get("floor")
        durable = summary.get("floor-durable")
        for tool in selected:
            if tool in refused:
                table.append([name, tool, "refused: " + refused[tool], "", "", "", "", "", "", ""])
                continue
            s = summary[tool]
            table.append([
                name, tool, format_seconds(s["wall"]),
                f"{s['wall'] / reference['wall']:.2f}" if reference else "",
                f"{s['wall'] / floor['wall']:.2f}" if floor else "",
                f"{s['wall'] / durable['wall']:.2f}" if durable else "",
                f"{size / MIB / s['wall']:.1f}",
                f"{s['user']:.3f} + {s['system']:.3f}",
                f"{s['rss'] / MIB:.1f}",
                f"{s['rss'] / size:.2f}",
            ])

    header = ["corpus", "tool", "median", "× RapidJSON", "× floor", "× durable floor", "MB/s",
              "user + sys s", "peak RSS MB", "RSS × input"]
    print(f"\n{args.runs} counted runs each after one warm-up, interleaved; "
          f"load average at the end: {os.getloadavg()[0]:.2f}\n")
    sizes = "; ".join(f"{name} {summaries[name][0]:,} bytes" for name in summaries)
    print(f"Corpus sizes: {sizes}\n")
    widths = [max(len(str(row[i])) for row in table + [header]) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in table:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")

    if comparisons:
        print("\nA/B:")
        for line in comparisons:
            print(f"  {line}")

    missed = check_targets(summaries)
    if missed and not args.no_targets:
        sys.exit(1)


def check_targets(summaries):
    """Prints each target that the measured corpora allow to judge; returns how many were missed."""
    print("\nTargets:")
    missed = 0

    def verdict(text, ok):
        nonlocal missed
        missed += 0 if ok else 1
        print(f"  {'ok  ' if ok else 'MISS'} {text}")

    def wall(name, tool):
        summary = summaries.get(name, (0, {}))[1]
        return summary[tool]["wall"] if tool in summary else None

    for name, (size, summary) in summaries.items():
        k = wall(name, "kestrelle")
        if k is None:
            continue
        r = wall(name, "rapidjson")
        if r is not None and (size >= MIB or name == "deep"):
            verdict(f"{name}: kestrelle at most 0.5 × RapidJSON ({k / r:.2f})", k / r <= 0.5)
        f = wall(name, "floor")
        if name == "64mb" and f is not None:
            verdict(f"{name}: kestrelle at most 2.0 × the floor ({k / f:.2f})", k / f <= 2.0)
        if name == "1kb" and f is not None:
            verdict(f"{name}: kestrelle at most 1.2 × the floor ({k / f:.2f})", k / f <= 1.2)
        d = wall(name, "floor-durable")
        # The work any crash-safe rewrite must do: read, write a new file, flush, rename, flush
        # the folder. Large files and wide objects are held close to it.
        durable_limits = {"64mb": 1.1, "256mb": 1.1, "members-1m": 1.5}
        if d is not None and name in durable_limits:
            limit = durable_limits[name]
            verdict(f"{name}: kestrelle at most {limit} × the durable floor ({k / d:.2f})",
                    k / d <= limit)
        elif d is not None:
            print(f"  info {name}: kestrelle {k / d:.2f} × the durable floor")
        rss_limits = {"64mb": 1.5, "256mb": 1.5, "members-1m": 2.0}
        if name in rss_limits:
            multiple = summary["kestrelle"]["rss"] / size
            limit = rss_limits[name]
            verdict(f"{name}: peak RSS at most {limit} × the input ({multiple:.2f})",
                    multiple <= limit)

    rates = {}
    for name in ("1mb", "64mb", "256mb"):
        if name in summaries and wall(name, "kestrelle") is not None:
            rates[name] = summaries[name][0] / wall(name, "kestrelle")
    if len(rates) >= 2:
        spread = max(rates.values()) / min(rates.values())
        shown = ", ".join(f"{name} {rate / MIB:.1f}" for name, rate in rates.items())
        verdict(f"MB/s within 25% of each other ({shown} MB/s)", spread <= 1.25)
        # The whole-run rate of a small file includes the fixed costs of any careful rewrite
        # (starting the process, two flushes to disk), which the floors show too. The rate between
        # sizes, with those costs taken out, tells whether the work itself grows linearly.
        sizes = [name for name in ("1mb", "64mb", "256mb") if name in rates]
        steps = []
        for smaller, larger in zip(sizes, sizes[1:]):
            grown = summaries[larger][0] - summaries[smaller][0]
            took = wall(larger, "kestrelle") - wall(smaller, "kestrelle")
            steps.append((f"{smaller}→{larger}", grown / took / MIB))
        for tool in ("floor", "floor-durable"):
            floor_rates = [summaries[name][0] / wall(name, tool) / MIB for name in sizes
                           if wall(name, tool) is not None]
            if len(floor_rates) == len(sizes):
                print(f"  info {tool}: MB/s {', '.join(f'{r:.1f}' for r in floor_rates)} "
                      f"(spread {max(floor_rates) / min(floor_rates):.2f})")
        if steps:
            shown = ", ".join(f"{label} {rate:.1f}" for label, rate in steps)
            print(f"  info kestrelle MB/s between sizes: {shown}")

    small, large = wall("members-250k", "kestrelle"), wall("members-1m", "kestrelle")
    if small is not None and large is not None:
        import math
        expected = (1e6 * math.log(1e6)) / (2.5e5 * math.log(2.5e5))
        verdict(f"members 250k → 1m grows {large / small:.2f}× (n log n: {expected:.2f}×, "
                f"at most 1.25 × that)", large / small <= 1.25 * expected)
    return missed


if __name__ == "__main__":
    main()
