"""Running the sides of the staging benchmark and looking inside a run:
timed runs with their peak memory, per-process memory, system-call counts,
the engine alone on several processes, and the costs of single steps."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor

PEER = r"""
import sys, zipfile
dest = sys.argv[1]
for archive in sys.argv[2:]:
    with zipfile.ZipFile(archive) as z:
        z.extractall(dest)
"""

BASE_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
TWO_CORES = "0,1"


class Run:
    def __init__(self, seconds, to_setup, status, maxrss_kib, stdout, stderr, setup_hwm_kib):
        self.seconds = seconds          # start to exit
        self.to_setup = to_setup        # start to the end of the setup program (None: no setup)
        self.status = status
        self.maxrss_kib = maxrss_kib    # largest process of the run (wait4)
        self.stdout = stdout
        self.stderr = stderr
        self.setup_hwm_kib = setup_hwm_kib  # the setup program's parent, as it saw it

    @property
    def after_setup(self):
        return None if self.to_setup is None else self.seconds - self.to_setup


def clean_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def spawn_timed(timed_run, report, argv, env, out_path, err_path, cores=None, cwd=None,
                group=False):
    """Starts ARGV through the timed-run helper (timed_run.c), which times it
    from its fork to the return of wait4 and takes ru_maxrss from wait4: the
    peak of the largest of the process and its waited-for descendants.
    With GROUP the helper leads a new process group, which the program and
    everything it starts inherit. Returns the helper's pid."""
    if cores:
        argv = [shutil.which("taskset"), "-c", cores] + argv
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    old = os.getcwd()
    if cwd:
        os.chdir(cwd)
    try:
        extra = {"setpgroup": 0} if group else {}
        return os.posix_spawn(timed_run, [timed_run, report] + argv, env,
                              file_actions=actions, **extra)
    finally:
        os.chdir(old)


def wait_timed(pid, report):
    """(start, seconds, status, maxrss KiB) as the helper reported them."""
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.exit("the timed-run helper failed (wait status %d)" % status)
    start, seconds, code, maxrss = _read(report).split()
    return float(start), float(seconds), int(code), int(maxrss)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def run_once(timed_run, argv, env, work, tmp, cores=None, sampler=None):
    """One run of a side. TMP is emptied before; the setup stand-in writes
    the moment it ended and its parent's peak memory to a file in WORK."""
    clean_dir(tmp)
    hwm = os.path.join(work, "setup-end.txt")
    if os.path.exists(hwm):
        os.unlink(hwm)
    env = dict(env, QV_BENCH_HWM=hwm)
    out, err = os.path.join(work, "run.out"), os.path.join(work, "run.err")
    report = os.path.join(work, "timed.txt")
    pid = spawn_timed(timed_run, report, argv, env, out, err, cores, cwd=work,
                      group=sampler is not None)
    if sampler:
        sampler.start(pid)
    try:
        start, seconds, status, maxrss = wait_timed(pid, report)
    finally:
        if sampler:
            sampler.stop()
    to_setup, setup_hwm = None, None
    fields = _read(hwm).split()
    if len(fields) >= 3:
        setup_hwm = int(fields[0])
        to_setup = float(fields[2]) - start  # both CLOCK_MONOTONIC
    return Run(seconds, to_setup, status, maxrss, _read(out), _read(err), setup_hwm)


# --- the sides ---------------------------------------------------------------------

def launcher_side(installer, jobs, tmp, extra=()):
    env = {"PATH": BASE_PATH, "TMP": tmp}
    if jobs != "default":
        env["QV_JOBS"] = str(jobs)
    return [installer, "-r"] + list(extra), env


def makeself_side(run_file, tmp):
    return [run_file, "--quiet", "--nox11"], {"PATH": BASE_PATH, "TMPDIR": tmp}


def python_side(archives, dest):
    return [sys.executable, "-c", PEER, dest] + archives, {"PATH": BASE_PATH}


# --- peak memory per process ----------------------------------------------------------

class GroupSampler:
    """Reads VmHWM (the peak resident set) from /proc/PID/status of every
    process in the run's process group every millisecond until the run
    ends; a process image is told apart by its executable, so a child that
    was forked and then started another program counts as that program.
    A child of the launcher's image seen in fewer than three samples is
    taken for a fork that was about to start another program (the ldconfig
    shell, the setup program) and left out of the workers, which live
    through many samples. A process that lives less than a millisecond can
    be missed; the peak of the largest process of the whole run (wait4)
    bounds what is missed."""

    def __init__(self, launcher_exe):
        self.launcher_exe = os.path.realpath(launcher_exe)

    def start(self, pgid):
        self.pgid = pgid     # the timed-run helper, leader of the group
        self.parent = {}     # pid -> parent pid
        self.peaks = {}      # (pid, exe) -> (name, KiB)
        self.samples = {}    # (pid, exe) -> number of samples
        self.order = []      # (pid, exe) in the order first seen
        self.others = set()  # pids seen outside the group
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join()

    def _member(self, pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            return False
        fields = stat[stat.rindex(")") + 2:].split()
        self.parent[pid] = int(fields[1])
        return int(fields[2]) == self.pgid and pid != self.pgid

    def _sample(self, pid):
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
            with open("/proc/%d/status" % pid) as f:
                status = f.read()
        except OSError:
            return
        m = re.search(r"^VmHWM:\s+(\d+)", status, re.M)
        if not m:
            return
        name = re.search(r"^Name:\s+(.*)$", status, re.M).group(1)
        key = (pid, exe)
        if key not in self.peaks:
            self.order.append(key)
            self.peaks[key] = (name, 0)
        self.peaks[key] = (name, max(self.peaks[key][1], int(m.group(1))))
        self.samples[key] = self.samples.get(key, 0) + 1

    def _loop(self):
        members = set()
        while not self.done.is_set():
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                pid = int(entry)
                if pid in self.others:
                    continue
                if pid not in members:
                    if not self._member(pid):
                        self.others.add(pid)
                        continue
                    members.add(pid)
                self._sample(pid)
            time.sleep(0.001)

    def report(self, main_pid_hwm=None):
        """(launcher KiB, [worker KiB], [(program name, KiB)])"""
        launcher, workers, others = 0, [], []
        exec_later = {pid for pid, exe in self.order if exe != self.launcher_exe}
        for key in self.order:
            pid, exe = key
            name, kib = self.peaks[key]
            if self.parent.get(pid) == self.pgid and exe == self.launcher_exe:
                launcher = max(launcher, kib)
            elif exe == self.launcher_exe:
                if pid not in exec_later and self.samples[key] >= 3:
                    workers.append(kib)
            else:
                others.append((name, kib))
        if main_pid_hwm:
            launcher = max(launcher, main_pid_hwm)
        return launcher, workers, others


# --- system calls ------------------------------------------------------------------------

CALL_GROUPS = (
    ("write", ("write", "pwrite64", "writev")),
    ("read", ("read", "pread64", "readv")),
    ("stat", ("stat", "lstat", "fstat", "newfstatat", "statx", "fstatat64")),
    ("open", ("open", "openat", "creat")),
    ("close", ("close",)),
    ("unlink", ("unlink", "unlinkat")),
    ("mkdir", ("mkdir", "mkdirat")),
    ("rmdir", ("rmdir",)),
    ("chdir", ("chdir", "fchdir")),
    ("getdents", ("getdents64", "getdents")),
    ("lseek", ("lseek",)),
    ("copy", ("copy_file_range", "sendfile", "splice")),
    ("times/modes", ("utime", "utimes", "utimensat", "futimesat", "chmod", "fchmod", "fchmodat")),
)


def count_calls(argv, env, work, launcher_exe):
    """Runs ARGV once under strace -f and counts the system calls of the
    processes that run the launcher's image (its relaunch and any worker it
    forks), leaving out the programs it starts (the ldconfig shell, the
    setup program)."""
    trace = os.path.join(work, "strace.txt")
    cmd = ["strace", "-f", "-qq", "-o", trace] + argv
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
    launcher_exe = os.path.realpath(launcher_exe)
    image = {}    # pid -> runs the launcher's image (a forked child starts as its parent)
    pending = {}  # pid -> program of an execve whose result is still to come
    counts = {}
    call_re = re.compile(r"^(\d+) +([a-z0-9_]+)\(")
    exec_re = re.compile(r'^(\d+) +execve\("([^"]*)"')
    resumed_re = re.compile(r"^(\d+) +<\.\.\. execve resumed>")
    clone_re = re.compile(r"^(\d+) +(?:<\.\.\. )?(?:clone3?|fork|vfork)(?:\(| resumed>).*= (\d+)$")
    with open(trace, errors="replace") as f:
        for line in f:
            line = line.rstrip()
            c = clone_re.match(line)
            if c:
                image[int(c.group(2))] = image.get(int(c.group(1)), True)
            e = exec_re.match(line)
            if e:
                pending[int(e.group(1))] = e.group(2)
            r = resumed_re.match(line)
            if (e or r) and line.endswith("= 0"):
                pid = int((e or r).group(1))
                image[pid] = os.path.realpath(pending.pop(pid, "")) == launcher_exe
            m = call_re.match(line)
            if not m:
                continue  # the second half of an interrupted call, a signal, an exit
            pid, call = int(m.group(1)), m.group(2)
            if image.get(pid, True):
                counts[call] = counts.get(call, 0) + 1
    os.unlink(trace)
    return counts


def grouped_calls(counts):
    """[(group, count, "call count, ...")]"""
    out, seen = [], set()

    def detail(names):
        items = sorted(((counts[n], n) for n in names if counts.get(n)), reverse=True)
        return ", ".join("%s %d" % (n, c) for c, n in items[:6])

    for label, names in CALL_GROUPS:
        out.append((label, sum(counts.get(n, 0) for n in names), detail(names)))
        seen.update(names)
    rest = [k for k in counts if k not in seen]
    out.append(("other", sum(counts[k] for k in rest), detail(rest)))
    out.append(("all", sum(counts.values()), ""))
    return out


# --- the engine alone on several processes ------------------------------------------------

def engine_spread(kxunzip, archives, dest, jobs_list, reps):
    """Times kxunzip -qq on every ARCHIVE into one directory, one process
    after another and JOBS at once, and the removal of the tree (rm -rf):
    what a parallel pass 2 and a parallel clean-up could at best gain. The
    archives are read where they lie (no copy out of the installer)."""
    def one(archive):
        return subprocess.run([kxunzip, "-qq", archive], cwd=dest,
                              stdout=subprocess.DEVNULL).returncode

    def extract(jobs):
        clean_dir(dest)
        os.sync()
        start = time.perf_counter()
        with ThreadPoolExecutor(jobs) as ex:
            codes = list(ex.map(one, archives))
        seconds = time.perf_counter() - start
        if any(codes):
            sys.exit("kxunzip failed on an archive of the set")
        return seconds

    results = {j: [] for j in [1] + list(jobs_list)}
    removal = []
    for _ in range(reps):
        for j in results:
            results[j].append(extract(j))
        start = time.perf_counter()
        subprocess.run(["rm", "-rf", dest], check=True)
        removal.append(time.perf_counter() - start)
    return {j: statistics.median(v) for j, v in results.items()}, statistics.median(removal)


# --- costs of single steps, measured apart ----------------------------------------------------

def median_time(action, prepare=None, runs=7):
    times = []
    for _ in range(runs):
        if prepare:
            prepare()
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def fixed_costs(installer, archives, makeself, scratch, runs):
    """The parts of a run that the launcher's behaviour fixes, each timed
    on its own on the same set (median of RUNS): every output file created
    and written in 2048-byte blocks (against 64 KiB), the archives read in
    2048-byte blocks, each archive copied out of the installer once per pass
    and deleted again (what the launcher saves by reading the members where
    they lie), and the host check's ldconfig pipe; and for the peer,
    the checksum pass a makeself installer makes before it unpacks. Python
    adds about a microsecond per call, so the block figures are upper
    bounds."""
    sizes = []
    for a in archives:
        with zipfile.ZipFile(a) as z:
            sizes += [i.file_size for i in z.infolist()]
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
                path = os.path.join(scratch, "c%d" % n)
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
                left = os.path.getsize(a)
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

    def checksums():
        subprocess.run([makeself, "--check"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)

    prep = lambda: clean_dir(scratch)
    out = [("%d output files created, in 2048-byte writes" % len(sizes),
            median_time(write_all(2048), prep, runs)),
           ("the same in 64 KiB writes", median_time(write_all(65536), prep, runs)),
           ("the archives read in 2048-byte blocks", median_time(read_all(2048), None, runs)),
           ("the same in 64 KiB blocks", median_time(read_all(65536), None, runs))]
    clean_dir(scratch)
    out.append(("each archive copied out of the installer in both passes and deleted",
                median_time(copy_twice, None, runs)))
    if os.path.exists("/sbin/ldconfig"):
        out.append(("the host check's ldconfig pipe", median_time(ldconfig, None, runs)))
    out.append(("makeself's checksum pass (x.run --check)", median_time(checksums, None, runs)))
    shutil.rmtree(scratch, ignore_errors=True)
    return out
