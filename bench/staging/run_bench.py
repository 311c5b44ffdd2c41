#!/usr/bin/env python3
"""Staging benchmark: the launcher staging an installation set in big mode,
from its start to the exit of a setup program that ends at once (the
removal of the staging directory afterwards is not counted), against
Python's zipfile extracting the same archives in one process.

The set is made of real files from this machine (text and binaries): about
100 "f0_" archives holding about 55 MB, most with one file each and two with
many, like a shipped set. Runs alternate launcher and peer; the median of
the paired time ratios is printed, with the launcher's peak resident memory
for this set and for one ten times larger, and the costs of the parts of a
run that the launcher's behaviour fixes, each timed on its own, so that the
ratio can be read against what is left to gain.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

TARGET_BYTES = 55 * 1000 * 1000
SINGLE_ARCHIVES = 94
MULTI_SIZES = (42, 176)
TEXT_ROOTS = ("/usr/share/doc", "/usr/share/common-licenses", "/usr/share/perl5", "/usr/lib/python3")
BINARY_ROOTS = ("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/libexec", "/usr/lib/gcc")

PEER = r"""
import sys, zipfile
dest = sys.argv[1]
for archive in sys.argv[2:]:
    with zipfile.ZipFile(archive) as z:
        z.extractall(dest)
"""


def walk_files(roots, min_size, max_size):
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                if min_size <= st.st_size <= max_size and os.access(path, os.R_OK):
                    yield path, st.st_size


def choose_files():
    """Small text files for the two many-file archives, larger files (text
    and binaries, alternating) for the single-file ones."""
    small = []
    for path, size in walk_files(TEXT_ROOTS, 200, 20000):
        small.append((path, size))
        if len(small) == sum(MULTI_SIZES):
            break
    used = sum(s for _, s in small)
    texts = walk_files(TEXT_ROOTS + ("/usr/share",), 100000, 3000000)
    bins = walk_files(BINARY_ROOTS, 100000, 3000000)
    singles = []
    seen = set(p for p, _ in small)
    sources = [bins, texts]
    i = 0
    while len(singles) < SINGLE_ARCHIVES and sources:
        src = sources[i % len(sources)]
        i += 1
        try:
            path, size = next(src)
        except StopIteration:
            sources.remove(src)
            continue
        if path in seen:
            continue
        # Keep the total near the target: the file must suit the average
        # size still needed.
        remaining = TARGET_BYTES - used - sum(s for _, s in singles)
        need = remaining / (SINGLE_ARCHIVES - len(singles))
        if not need / 2 <= size <= 2 * need:
            continue
        seen.add(path)
        singles.append((path, size))
    return small, singles


def place(src_dir, path, name):
    dest = os.path.join(src_dir, name)
    try:
        os.link(path, dest)
    except OSError:
        shutil.copyfile(path, dest)
    return name


def build_set(work, qvpack, setup, launcher, copies, small, singles):
    """Writes copies x (2 multi + 94 single) archives plus the setup
    archive, and packs them behind the launcher image."""
    set_dir = os.path.join(work, "set%d" % copies)
    installer = os.path.join(work, "installer%d.bin" % copies)
    inputs = max(os.path.getmtime(setup), os.path.getmtime(launcher))
    if os.path.exists(installer) and os.path.getmtime(installer) > inputs:
        return installer, sorted(os.path.join(set_dir, n) for n in os.listdir(set_dir)
                                 if n.startswith("f0_"))
    shutil.rmtree(set_dir, ignore_errors=True)
    src = os.path.join(work, "src%d" % copies)
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(set_dir)
    os.makedirs(src)
    archives = []
    number = 1

    def zip_of(names):
        nonlocal number
        out = os.path.join(set_dir, "f0_%04d" % number)
        number += 1
        subprocess.run([qvpack, "zip", out, "-C", src] + names, check=True)
        archives.append(out)

    for k in range(copies):
        start = 0
        for count in MULTI_SIZES:
            names = [place(src, p, "%d_%04d_%s" % (k, start + j, os.path.basename(p)))
                     for j, (p, _) in enumerate(small[start:start + count])]
            start += count
            zip_of(names)
        for j, (p, _) in enumerate(singles):
            zip_of([place(src, p, "%d_s%03d_%s" % (k, j, os.path.basename(p)))])
    shutil.copyfile(setup, os.path.join(src, "setup"))
    os.chmod(os.path.join(src, "setup"), 0o755)
    zip_of(["setup"])
    subprocess.run([qvpack, "big", "--image", launcher, "-o", installer] + archives, check=True)
    os.chmod(installer, 0o755)
    shutil.rmtree(src)
    return installer, archives


def clean(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def run_launcher(installer, tmp, hwm_file):
    clean(tmp)
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TMP": tmp, "QV_BENCH_HWM": hwm_file}
    start = time.clock_gettime(time.CLOCK_MONOTONIC)
    proc = subprocess.run([installer, "-r"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0 or os.listdir(tmp):
        sys.exit("launcher run failed (%d): %s" % (proc.returncode, proc.stderr.decode()))
    # The span ends when the setup program ends, before the clean-up.
    with open(hwm_file) as f:
        fields = f.read().split()
    hwm_kib, setup_end = int(fields[0]), float(fields[2])
    return setup_end - start, hwm_kib


def run_peer(archives, dest):
    clean(dest)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", PEER, dest] + archives, check=True)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--qvpack", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--tmp-root", help="where both sides write (default: the work folder)")
    ap.add_argument("--skip-large", action="store_true", help="leave out the 10x memory run")
    ap.add_argument("--skip-costs", action="store_true", help="leave out the fixed-cost figures")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    small, singles = choose_files()
    total = sum(s for _, s in small) + sum(s for _, s in singles)
    installer, archives = build_set(args.work, args.qvpack, args.setup, args.launcher, 1,
                                    small, singles)
    print("set: %d archives, %.1f MB of files, installer %.1f MB" %
          (len(archives), total / 1e6, os.path.getsize(installer) / 1e6))
    out_root = args.tmp_root or args.work
    tmp = os.path.join(out_root, "qvbench-tmp")
    dest = os.path.join(out_root, "qvbench-peer")
    hwm_file = os.path.join(args.work, "hwm.txt")
    run_launcher(installer, tmp, hwm_file)  # warm the page cache for both
    run_peer(archives, dest)
    ratios, lt, pt, hwms = [], [], [], []
    for _ in range(args.pairs):
        launcher_s, hwm = run_launcher(installer, tmp, hwm_file)
        peer_s = run_peer(archives, dest)
        lt.append(launcher_s)
        pt.append(peer_s)
        hwms.append(hwm)
        ratios.append(launcher_s / peer_s)
    print("launcher: median %.3f s   python zipfile: median %.3f s" %
          (statistics.median(lt), statistics.median(pt)))
    print("median ratio launcher/python over %d pairs: %.3f (target <= 0.55)" %
          (args.pairs, statistics.median(ratios)))
    print("launcher peak resident memory, 1x set: %d KiB" % max(hwms))
    if not args.skip_costs:
        measure_fixed_costs(installer, archives, out_root)
    if not args.skip_large:
        measure_large(args, small, singles, tmp, hwm_file)
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(dest, ignore_errors=True)


def median_time(action, prepare=None, runs=7):
    times = []
    for _ in range(runs):
        if prepare:
            prepare()
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure_fixed_costs(installer, archives, out_root):
    """Times, apart from the launcher, the parts of a staging run that its
    behaviour fixes, on the same set: output written in 2048-byte blocks
    (against 64 KiB), the archives read in 2048-byte blocks, each archive
    copied out of the installer once per pass and deleted again, and the host
    check's ldconfig pipe. Python adds about a microsecond per call, so the
    block figures are upper bounds."""
    import zipfile
    sizes = []
    for a in archives:
        with zipfile.ZipFile(a) as z:
            sizes += [i.file_size for i in z.infolist()]
    scratch = os.path.join(out_root, "qvbench-costs")
    block = b"x" * 65536

    def write_all(step):
        def run():
            for n, size in enumerate(sizes):
                fd = os.open(os.path.join(scratch, "o%d" % n), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                done = 0
                while done < size:
                    k = min(step, size - done)
                    os.write(fd, block[:k])
                    done += k
                os.close(fd)
        return run

    def read_all(step):
        def run():
            for a in archives:
                fd = os.open(a, os.O_RDONLY)
                while os.read(fd, step):
                    pass
                os.close(fd)
        return run

    def copy_twice():
        src = os.open(installer, os.O_RDONLY)
        for _ in range(2):
            at = 0
            for n, a in enumerate(archives):
                size = os.path.getsize(a)
                path = os.path.join(scratch, "c%d" % n)
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
                left = size
                while left > 0:
                    got = os.copy_file_range(src, fd, left, at)
                    if got <= 0:
                        break
                    at += got
                    left -= got
                os.close(fd)
                os.unlink(path)
        os.close(src)

    def ldconfig():
        subprocess.run("/sbin/ldconfig -v -X -N 2> /dev/null", shell=True,
                       stdout=subprocess.PIPE, check=False)

    prep = lambda: clean(scratch)
    w2k = median_time(write_all(2048), prep)
    w64k = median_time(write_all(65536), prep)
    r2k = median_time(read_all(2048))
    r64k = median_time(read_all(65536))
    clean(scratch)
    copies = median_time(copy_twice)
    ld = median_time(ldconfig) if os.path.exists("/sbin/ldconfig") else 0.0
    shutil.rmtree(scratch, ignore_errors=True)
    print("fixed costs, measured apart (medians of 7):")
    print("  %d output files in 2048-byte writes: %.3f s (in 64 KiB writes: %.3f s)" %
          (len(sizes), w2k, w64k))
    print("  the archives read in 2048-byte blocks: %.3f s (in 64 KiB blocks: %.3f s)" % (r2k, r64k))
    print("  each archive copied out of the installer in both passes and deleted: %.3f s" % copies)
    print("  the host check's ldconfig pipe: %.3f s" % ld)


def measure_large(args, small, singles, tmp, hwm_file):
    big_installer, big_archives = build_set(args.work, args.qvpack, args.setup, args.launcher,
                                            10, small, singles)
    _, big_hwm = run_launcher(big_installer, tmp, hwm_file)
    print("launcher peak resident memory, 10x set (%d archives, installer %.1f MB): %d KiB" %
          (len(big_archives), os.path.getsize(big_installer) / 1e6, big_hwm))


if __name__ == "__main__":
    main()
