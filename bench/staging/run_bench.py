#!/usr/bin/env python3
"""Staging benchmark: whole runs of a big-mode installer against two peers,
on two installation sets (see qvsets.py): "real", about 100 archives of real
files (about 3,250 files, 62 MB), and "big", about 2.2 GB generated in about
200 archives (made once and cached).

What each side's time covers (start of the process to its exit, measured by
the timing helper timed-run from its fork to wait4):
  launcher   installer -r with TMP=DIR: relaunch, host check, both unpack
             passes (members read where they lie in the installer),
             setup.ini and zebrc, the setup program (a stand-in that ends at
             once), the removal of the staging directory;
  makeself   a makeself installer of the same files, run as a user runs it
             (TMPDIR=DIR ./x.run --quiet --nox11): its checksums of the
             archive, the unpacking (gzip | tar) into a new directory, the
             same setup stand-in, the removal of the directory;
  python     one Python process extracting the same f0_ archives with
             zipfile into an empty directory; no setup program, nothing
             removed (the peer the goals are given against).
The "to setup" and "after" columns split the launcher's and makeself's
times at the end of the setup program (the stand-in notes the monotonic
clock): unpacking before, clean-up after.

The launcher runs with QV_JOBS=1 and without QV_JOBS (its default number of
workers), each on all cores and on two (taskset -c 0,1; the peers get the
same cores). A repetition runs every side once, in an order that rotates
from one repetition to the next; ratios are taken within a repetition and
the median and the range of those paired ratios are printed. Output goes to
the same file system for every side (--tmp-root, default the work folder).

Peak memory: "peak" is ru_maxrss from wait4, the largest single process of
the run (the launcher, a worker, or a program it started). Separate runs,
not timed, sample VmHWM of every process of the run's process group every
millisecond (see qvprobe.GroupSampler) and print it per process: the
launcher, its workers (processes forked from the launcher's image), the
programs it started.

Extra measurements (off in --quick): the engine alone (build/kxunzip) on the
pass-2 archives, one process after another and several at once into one
folder, and rm -rf of the result; the costs of single steps measured apart;
system-call counts of one launcher run (--syscalls, strace).

  run_bench.py --build build [--set real|big|both] [--reps N] [--quick]
               [--cores all,two] [--jobs 1,default] [--syscalls] ...
The CMake target bench_staging runs it with the options in QV_BENCH_ARGS.
"""
import argparse
import re
import os
import shlex
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvprobe  # noqa: E402
import qvsets  # noqa: E402

BIG_MODE_RESERVE = 8192000


def say(text):
    print(text, flush=True)


def parse_args():
    ap = argparse.ArgumentParser(description="staging benchmark: launcher against "
                                 "Python's zipfile and makeself")
    ap.add_argument("--build", help="the build folder; sets the four programs and --work")
    ap.add_argument("--launcher", help="the launcher image (build/setup.bin)")
    ap.add_argument("--qvpack")
    ap.add_argument("--kxunzip")
    ap.add_argument("--setup", help="the setup stand-in (build/bench/staging/stage/setup)")
    ap.add_argument("--timed-run", help="the timing helper (build/bench/staging/timed-run)")
    ap.add_argument("--work", help="work folder (default BUILD/bench/staging)")
    ap.add_argument("--cache", help="where the sets are kept (default WORK/cache)")
    ap.add_argument("--tmp-root", help="where every side writes (default WORK/run)")
    ap.add_argument("--set", choices=("real", "big", "both"), default="both")
    ap.add_argument("--reps", type=int, help="repetitions (default 9 for real, 5 for big)")
    ap.add_argument("--cores", default="all,two", help="'all', 'two' (taskset -c 0,1) or both")
    ap.add_argument("--jobs", default="1,default",
                    help="QV_JOBS values of the launcher runs ('default': not set)")
    ap.add_argument("--quick", action="store_true",
                    help="3 repetitions, all cores only, no per-process sampling, no extras")
    ap.add_argument("--syscalls", action="store_true", help="count the launcher's system calls")
    ap.add_argument("--engine-jobs", default="2,4,8",
                    help="process counts for the engine-alone figures ('' for none)")
    ap.add_argument("--no-costs", action="store_true", help="leave out the single-step costs")
    argv = sys.argv[1:] + shlex.split(os.environ.get("QV_BENCH_ARGS", ""))
    args = ap.parse_args(argv)
    if args.build:
        b = os.path.abspath(args.build)
        args.launcher = args.launcher or os.path.join(b, "setup.bin")
        args.qvpack = args.qvpack or os.path.join(b, "qvpack")
        args.kxunzip = args.kxunzip or os.path.join(b, "kxunzip")
        args.setup = args.setup or os.path.join(b, "bench", "staging", "stage", "setup")
        args.timed_run = args.timed_run or os.path.join(b, "bench", "staging", "timed-run")
        args.work = args.work or os.path.join(b, "bench", "staging")
    for need in ("launcher", "qvpack", "setup", "timed_run", "work"):
        if not getattr(args, need):
            ap.error("--%s (or --build) is needed" % need.replace("_", "-"))
    args.work = os.path.abspath(args.work)
    args.cache = os.path.abspath(args.cache or os.path.join(args.work, "cache"))
    args.tmp_root = os.path.abspath(args.tmp_root or os.path.join(args.work, "run"))
    if args.quick:
        args.cores = "all"
        args.engine_jobs = ""
        args.no_costs = True
    args.cores = [c for c in args.cores.split(",") if c]
    args.jobs = [j for j in args.jobs.split(",") if j]
    args.engine_jobs = [int(j) for j in args.engine_jobs.split(",") if j]
    return args


def kib(n):
    return "%.1f MiB" % (n / 1024.0) if n else "-"


def spread(values):
    return "%.3f-%.3f" % (min(values), max(values))


def ratio_text(values):
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


class Sides:
    """The commands of one set; every side writes below TMP_ROOT."""

    def __init__(self, s, args):
        self.s = s
        self.work = os.path.join(args.work, "runs")
        os.makedirs(self.work, exist_ok=True)
        self.tmp = os.path.join(args.tmp_root, "tmp")
        self.dest = os.path.join(args.tmp_root, "python-out")
        self.launcher_exe = s.installer
        self.timed_run = args.timed_run

    def command(self, side):
        kind, _, jobs = side.partition(":")
        if kind == "launcher":
            return qvprobe.launcher_side(self.s.installer, jobs, self.tmp)
        if kind == "makeself":
            return qvprobe.makeself_side(self.s.makeself, self.tmp)
        return qvprobe.python_side(self.s.archives, self.dest)

    def run(self, side, cores=None, sampler=None):
        argv, env = self.command(side)
        out = self.dest if side == "python" else self.tmp
        r = qvprobe.run_once(self.timed_run, argv, env, self.work, out, cores, sampler)
        if r.status != 0:
            sys.exit("%s failed (status %d): %s" % (side, r.status, r.stderr.decode(errors="replace")))
        if side != "python" and os.listdir(self.tmp):
            sys.exit("%s left files behind in %s" % (side, self.tmp))
        qvprobe.clean_dir(out)
        os.sync()  # the next run starts without this one's dirty pages
        return r


def side_label(side):
    kind, _, jobs = side.partition(":")
    if kind == "launcher":
        return "launcher QV_JOBS=%s" % jobs if jobs != "default" else "launcher default"
    return {"python": "python zipfile", "makeself": "makeself .run"}[kind]


def verify(sides, s, jobs):
    """One launcher run that keeps its staging directory: the staged files
    against the set's manifest (sizes; for the real set also the bytes).
    Returns the number of dots of the console progress."""
    argv, env = qvprobe.launcher_side(s.installer, jobs, sides.tmp, ["-dontdeletetemp"])
    r = qvprobe.run_once(sides.timed_run, argv, env, sides.work, sides.tmp)
    staged = [os.path.join(sides.tmp, d) for d in os.listdir(sides.tmp)]
    if r.status != 0 or len(staged) != 1:
        sys.exit("verification run failed (status %d): %s" % (r.status, r.stderr.decode(errors="replace")))
    root = staged[0]
    bad = []
    for name, size in s.files.items():
        p = os.path.join(root, name)
        if not os.path.isfile(p) or os.path.getsize(p) != size:
            bad.append(name)
        elif s.name == "real" and not _same_bytes(p, os.path.join(s.root, "tree", name)):
            bad.append(name)
    qvprobe.clean_dir(sides.tmp)
    if bad:
        sys.exit("%s: the staged tree differs from the set in %d files, e.g. %s" %
                 (side_label("launcher:" + jobs), len(bad), bad[0]))
    # The console progress is the row of dots that ends the output.
    return len(re.search(r"(\.*)\n?$", r.stdout.decode(errors="replace")).group(1))


def _same_bytes(a, b):
    if not os.path.exists(b):
        return True  # the tree of the set is not kept
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def thirty_two_bit(s, dots):
    """What the launcher's 32-bit totals make of this set (pass 1 lists
    every archive, so every size counts), and the dots each launcher
    variant printed."""
    total = s.total_bytes
    need = total + BIG_MODE_RESERVE
    need32 = (need % (1 << 32)) >> 10
    total32 = total % (1 << 32)
    if total32 >= 1 << 31:
        total32 -= 1 << 32
    lines = ["  listed: %d bytes (%.2f GiB); space need %d KiB, as the unsigned 32-bit sum "
             "gives it %d KiB%s" % (total, total / 2.0 ** 30, need >> 10, need32,
                                   "" if need32 == need >> 10 else " (wrapped)")]
    note = ""
    if total32 < 100:
        note = ": below 100, so no progress is drawn until the final 100 %"
    lines.append("  progress total as signed 32-bit: %d%s" % (total32, note))
    lines.append("  console progress (20 dots expected): " +
                 ", ".join("%s %d" % (side_label("launcher:" + j), n) for j, n in dots.items()))
    return lines


def measure(sides, args, reps, cores_name):
    cores = qvprobe.TWO_CORES if cores_name == "two" else None
    order = ["launcher:%s" % j for j in args.jobs] + ["python", "makeself"]
    for side in order:  # warm the page cache for every side
        sides.run(side, cores)
    runs = {side: [] for side in order}
    for rep in range(reps):
        k = rep % len(order)
        for side in order[k:] + order[:k]:
            runs[side].append(sides.run(side, cores))
    return order, runs


def table_rows(set_name, cores_name, order, runs):
    rows = []
    for side in order:
        rs = runs[side]
        times = [r.seconds for r in rs]
        row = ["%s %s" % (set_name, cores_name), side_label(side),
               "%.3f" % statistics.median(times), spread(times)]
        if rs[0].to_setup is not None:
            row += ["%.3f" % statistics.median([r.to_setup for r in rs]),
                    "%.3f" % statistics.median([r.after_setup for r in rs])]
        else:
            row += ["-", "-"]
        if side.startswith("launcher"):
            for peer in ("python", "makeself"):
                ratios = [a.seconds / b.seconds for a, b in zip(rs, runs[peer])]
                row.append(ratio_text(ratios))
        else:
            row += ["", ""]
        row.append(kib(max(r.maxrss_kib for r in rs)))
        rows.append(row)
    return rows


HEAD = ["set cores", "side", "median s", "min-max s", "to setup", "after", "vs python",
        "vs makeself", "peak"]


def print_table(rows):
    widths = [max(len(str(r[i])) for r in rows + [HEAD]) for i in range(len(HEAD))]
    for r in [HEAD] + rows:
        say("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


def memory_per_process(sides, args):
    lines = []
    for j in args.jobs:
        sampler = qvprobe.GroupSampler(sides.launcher_exe)
        r = sides.run("launcher:%s" % j, None, sampler)
        launcher, workers, others = sampler.report(r.setup_hwm_kib)
        w = ("%d, largest %s" % (len(workers), kib(max(workers)))) if workers else "none"
        o = ", ".join("%s %s" % (n, kib(k)) for n, k in others) or "none"
        lines.append("  %s: launcher %s; workers: %s; started programs: %s; largest of the run "
                     "(wait4) %s" % (side_label("launcher:%s" % j), kib(launcher), w, o,
                                      kib(r.maxrss_kib)))
    return lines


def syscalls(sides, s, args):
    argv, env = qvprobe.launcher_side(s.installer, "default", sides.tmp)
    qvprobe.clean_dir(sides.tmp)
    counts = qvprobe.count_calls(argv, env, sides.work, s.installer)
    qvprobe.clean_dir(sides.tmp)
    files = len(s.files)
    return [("  %-12s %9d  %6.2f per file  %s" % (label, n, n / files, detail)).rstrip()
            for label, n, detail in qvprobe.grouped_calls(counts)]


def check_tools(args):
    need = [("makeself", "makeself")]
    if "two" in args.cores:
        need.append(("taskset", "util-linux"))
    if args.syscalls:
        need.append(("strace", "strace"))
    for tool, package in need:
        if not shutil.which(tool):
            sys.exit("run_bench.py: %s is needed (Debian package %s)" % (tool, package))


def main():
    args = parse_args()
    check_tools(args)
    os.makedirs(args.work, exist_ok=True)
    names = ["real", "big"] if args.set == "both" else [args.set]
    all_rows = []
    for name in names:
        s = qvsets.prepare(name, args.cache, args.qvpack, args.launcher, args.setup, say)
        packed = sum(os.path.getsize(a) for a in s.archives)
        say("\n== %s set: %d archives, %d files, %.1f MB unpacked, %.1f MB packed; installer "
            "%.1f MB, makeself %.1f MB" % (name, len(s.archives), len(s.files), s.total_bytes / 1e6,
                                           packed / 1e6, os.path.getsize(s.installer) / 1e6,
                                           os.path.getsize(s.makeself) / 1e6))
        sides = Sides(s, args)
        dots = {j: verify(sides, s, j) for j in args.jobs}
        say("staged tree checked against the set (%s)" %
            ", ".join(side_label("launcher:" + j) for j in args.jobs))
        for line in thirty_two_bit(s, dots):
            say(line)
        reps = args.reps or (3 if args.quick else (9 if name == "real" else 5))
        rows = []
        for cores_name in args.cores:
            say("timing, %s cores, %d repetitions ..." % (cores_name, reps))
            order, runs = measure(sides, args, reps, cores_name)
            rows += table_rows(name, cores_name, order, runs)
        print_table(rows)
        all_rows += rows
        if not args.quick:
            say("peak resident memory per process (VmHWM sampled every ms, all cores):")
            for line in memory_per_process(sides, args):
                say(line)
        if args.syscalls:
            say("system calls of one launcher run (its own image; strace -f), %d files:" %
                len(s.files))
            for line in syscalls(sides, s, args):
                say(line)
        if args.engine_jobs and args.kxunzip:
            er = min(reps, 3)
            say("engine alone (kxunzip -qq) on the %d pass-2 archives into one folder, median of %d:"
                % (len(s.pass2_archives()), er))
            times, removal = qvprobe.engine_spread(args.kxunzip, s.pass2_archives(),
                                                   os.path.join(args.tmp_root, "engine"),
                                                   args.engine_jobs, er)
            say("  " + "; ".join("%d at once %.3f s" % (j, t) for j, t in times.items()) +
                "; rm -rf of the tree %.3f s" % removal)
        if not args.no_costs:
            runs = 7 if name == "real" else 3
            say("costs of single steps, measured apart (medians of %d):" % runs)
            for label, t in qvprobe.fixed_costs(s.installer, s.archives, s.makeself,
                                                os.path.join(args.tmp_root, "costs"), runs):
                say("  %s: %.3f s" % (label, t))
    if len(names) > 1:
        say("\n== summary")
        print_table(all_rows)


if __name__ == "__main__":
    main()
