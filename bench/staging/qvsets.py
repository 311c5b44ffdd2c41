"""The two installation sets of the staging benchmark, built once and cached.

"real": about 100 "f0_" archives of real files of this machine (text and
binaries), about 3,250 files and 62 MB unpacked, like a shipped set: most
archives hold one file at the top of the staging directory, 16 hold whole
trees of small files below "share/", one holds a support library that
pass 1 unpacks.

"big": about 2.2 GB in about 200 archives, generated: single large files
and trees of small ones, of mixed compressibility (slices of this machine's
text and binary files, random bytes like already compressed media, mostly
zero tables), so that the set needs about half its size packed.

Both sets list every name once, carry no directory entries (folders are
implied by the file names) and share folders between archives, so that a
pass 2 that unpacks several archives at once can take them. Each set lives
in CACHE/NAME: the archives, the tree they hold (kept for "real"; for "big"
removed once packed), the makeself installer of the same files, the
launcher installer and a manifest of every file's size. Everything is made
again when the parameters below change (and the big set when the setup
program changed, as its tree is gone); the installers when the launcher or
the setup program changed.
"""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import zipfile
from concurrent.futures import ThreadPoolExecutor

# Bump when the content of a set changes for the same parameters.
SET_FORMAT = 4

SAFE_NAME = re.compile(r"^[A-Za-z0-9._+-]+$")
TEXT_ROOTS = ("/usr/share/doc", "/usr/share/common-licenses", "/usr/share/perl5", "/usr/lib/python3")
BINARY_ROOTS = ("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/libexec", "/usr/lib/gcc")
# Folders whose subfolders are trees of small files, like the help, the
# templates and the configuration of a product.
TREE_ROOTS = ("/usr/include", "/usr/share/cmake-3.25", "/usr/lib/python3/dist-packages",
              "/usr/share/perl", "/usr/share/i18n", "/usr/share/X11", "/usr/share/zoneinfo",
              "/usr/lib/python3.11", "/usr/share/doc")
# Real libraries of the set: the first is one that pass 1 unpacks, the
# second an ordinary file for pass 2, for which the link pass makes
# "libstdc++.so.6".
LIBRARY_GLOBS = (("/usr/lib/x86_64-linux-gnu", re.compile(r"^libgcc_s\.so\.1$")),
                 ("/usr/lib/x86_64-linux-gnu", re.compile(r"^libstdc\+\+\.so\.6\.0\.\d+$")))

REAL = {"archives": 96, "files": 3250, "bytes": 62 * 1000 * 1000, "trees": 16}
BIG = {"archives": 200, "bytes": 2200 * 1000 * 1000, "seed": 13}
JOBS = 8  # packing processes at once (the machine is shared)


class Set:
    """A built set: what the runs need."""

    def __init__(self, name, root):
        self.name = name
        self.root = root
        self.archive_dir = os.path.join(root, "archives")
        self.installer = os.path.join(root, "installer.bin")
        self.makeself = os.path.join(root, "x.run")
        with open(os.path.join(root, "manifest.json")) as f:
            m = json.load(f)
        self.archives = [os.path.join(self.archive_dir, a) for a in m["archives"]]
        self.files = m["files"]  # stored name -> size
        self.library_archives = set()
        for a in self.archives:
            with zipfile.ZipFile(a) as z:
                if _unpacked_in_pass1(z.namelist()[-1]):
                    self.library_archives.add(os.path.basename(a))

    @property
    def total_bytes(self):
        return sum(self.files.values())

    def pass2_archives(self):
        return [a for a in self.archives if os.path.basename(a) not in self.library_archives]


# --- helpers ------------------------------------------------------------------

def _walk_files(root, min_size=0, max_size=1 << 62):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if not os.path.isfile(path) or os.path.islink(path) or not os.access(path, os.R_OK):
                continue
            if min_size <= st.st_size <= max_size:
                yield path, st.st_size


def _safe_rel(rel):
    return all(SAFE_NAME.match(p) for p in rel.split("/"))


def _place(src_root, path, name):
    dest = os.path.join(src_root, name)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    try:
        os.link(path, dest)
    except OSError:
        shutil.copyfile(path, dest)


def _file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _write_json(path, value):
    with open(path + ".new", "w") as f:
        json.dump(value, f, indent=0, sort_keys=True)
    os.replace(path + ".new", path)


# --- the real set ---------------------------------------------------------------

def _find_libraries():
    found = []
    for folder, pattern in LIBRARY_GLOBS:
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for n in names:
            p = os.path.join(folder, n)
            if pattern.match(n) and os.path.isfile(p) and not os.path.islink(p):
                found.append((p, n))
                break
    return found


def _choose_trees(count, files_wanted):
    """Subfolders of TREE_ROOTS holding at least 40 small files, taken from
    the roots in turn; each tree must suit the average count still needed
    and is cut to about one and a half times it, the last one to what is
    left."""
    per_root = []
    for root in TREE_ROOTS:
        try:
            subs = sorted(os.listdir(root))
        except OSError:
            continue
        cands = []
        for s in subs:
            top = os.path.join(root, s)
            if not os.path.isdir(top) or os.path.islink(top) or not SAFE_NAME.match(s):
                continue
            files = [(p, n) for p, n in _walk_files(top, 1, 256 * 1024)
                     if _safe_rel(os.path.relpath(p, root))]
            if len(files) >= 40:
                cands.append((root, s, files))
        per_root.append(cands)
    trees, total = [], 0
    while len(trees) < count and any(per_root):
        for cands in per_root:
            if not cands or len(trees) == count:
                continue
            root, s, files = cands.pop(0)
            left = files_wanted - total
            trees_left = count - len(trees)
            need = left / trees_left
            if trees_left == 1:
                if len(files) < left:
                    continue
                files = files[:left]
            elif len(files) < need / 2:
                continue
            else:
                files = files[:min(int(need * 1.5), left - 40 * (trees_left - 1))]
            trees.append((root, s, files))
            total += len(files)
    return trees


def _choose_singles(count, bytes_wanted, taken):
    texts = _walk_files_many(TEXT_ROOTS + ("/usr/share",), 100000, 3000000)
    bins = _walk_files_many(BINARY_ROOTS, 100000, 3000000)
    singles, names = [], set(taken)
    sources = [bins, texts]
    i = 0
    used = 0
    while len(singles) < count and sources:
        src = sources[i % len(sources)]
        i += 1
        try:
            path, size = next(src)
        except StopIteration:
            sources.remove(src)
            continue
        name = os.path.basename(path)
        if name in names or not SAFE_NAME.match(name) or name.startswith("f0_"):
            continue
        # Keep the total near the target: each file must suit the average
        # size still needed.
        need = (bytes_wanted - used) / (count - len(singles))
        if not need / 2 <= size <= 2 * need:
            continue
        names.add(name)
        singles.append((path, name))
        used += size
    return singles


def _walk_files_many(roots, lo, hi):
    for r in roots:
        yield from _walk_files(r, lo, hi)


def _plan_real():
    """[(archive name, [(source path, stored name)])], in set order."""
    libs = _find_libraries()
    trees = _choose_trees(REAL["trees"], REAL["files"] - (REAL["archives"] - REAL["trees"] - 1))
    tree_bytes = sum(os.path.getsize(p) for _, _, fs in trees for p, _ in fs)
    lib_bytes = sum(os.path.getsize(p) for p, _ in libs)
    n_singles = REAL["archives"] - len(trees) - len(libs) - 1
    singles = _choose_singles(n_singles, REAL["bytes"] - tree_bytes - lib_bytes,
                              [n for _, n in libs] + ["setup", "share"])
    groups = [[(p, n)] for p, n in libs]
    # Trees and single files alternate, as the archives of a product's
    # modules would.
    tree_groups = []
    for root, s, files in trees:
        label = os.path.basename(root.rstrip("/"))
        tree_groups.append([(p, "share/%s/%s" % (label, os.path.relpath(p, root))) for p, _ in files])
    single_groups = [[(p, n)] for p, n in singles]
    step = max(1, len(single_groups) // max(1, len(tree_groups)))
    while tree_groups or single_groups:
        groups.extend(single_groups[:step])
        del single_groups[:step]
        if tree_groups:
            groups.append(tree_groups.pop(0))
    return groups


# --- the generated set ------------------------------------------------------------

KINDS = (  # extension, share of the bytes, content
    (".txt", 0.16, "text"), (".xml", 0.12, "text"), (".so", 0.30, "binary"),
    (".bin", 0.10, "binary"), (".jar", 0.14, "random"), (".png", 0.13, "random"),
    (".dat", 0.05, "sparse"))


def _pools():
    """Real text and binary bytes of this machine to cut file contents from."""
    def fill(roots, pattern, limit):
        out, n = [], 0
        for r in roots:
            for p, size in _walk_files(r, 4096, 4 * 1024 * 1024):
                if pattern and not pattern.search(p):
                    continue
                with open(p, "rb") as f:
                    data = f.read()
                if pattern is None and not data.startswith(b"\x7fELF"):
                    continue
                out.append(data)
                n += len(data)
                if n >= limit:
                    return b"".join(out)
        return b"".join(out)
    text = fill(("/usr/share/doc", "/usr/include", "/usr/lib/python3", "/usr/share/perl"),
                re.compile(r"(\.(h|py|pm|pl|txt|html|md|cmake|xml)|copyright|README[^/]*)$"),
                24 << 20)
    binary = fill(("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib/gcc"), None, 48 << 20)
    return {"text": text, "binary": binary}


def _chunks(rng, kind, size, pools):
    """The content of one file, in pieces of at most a few MB."""
    left = size
    while left > 0:
        n = min(left, 4 << 20)
        left -= n
        if kind == "random":
            yield rng.randbytes(n)
        elif kind == "sparse":
            out = bytearray(n)
            for at in range(0, n, 4096):
                if rng.random() < 0.08:
                    k = min(256, n - at)
                    out[at:at + k] = rng.randbytes(k)
            yield bytes(out)
        else:
            pool = pools[kind]
            parts, got = [], 0
            while got < n:
                k = min(n - got, rng.randint(8 << 10, 96 << 10))
                at = rng.randrange(0, len(pool) - k)
                parts.append(pool[at:at + k])
                got += k
            yield b"".join(parts)


def _plan_big():
    """[(archive name, [(kind, stored name, size)])]: single files of 256 KB
    to 40 MB, three of 120 to 250 MB, and trees of 10 to 400 files of 512
    bytes to 2 MB, scaled to the target size."""
    rng = random.Random(BIG["seed"])
    n = BIG["archives"] - 2  # the library archive and the setup archive
    exts = [k[0] for k in KINDS]
    weights = [k[1] for k in KINDS]
    kind_of = {k[0]: k[2] for k in KINDS}
    plan = []
    huge = set(rng.sample(range(n), 3))
    for a in range(n):
        if a in huge or rng.random() < 0.6:
            lo, hi = ((120e6, 250e6) if a in huge else (256e3, 40e6))
            ext = rng.choices(exts, weights)[0]
            size = int(lo * (hi / lo) ** rng.random())
            plan.append([(kind_of[ext], "g%03d_file%s" % (a, ext), size)])
        else:
            files = []
            for i in range(rng.randint(10, 400)):
                ext = rng.choices(exts, weights)[0]
                size = int(512 * (2e6 / 512) ** (rng.random() ** 1.6))
                files.append((kind_of[ext], "share/g%03d/d%02d/f%04d%s" % (a, i % 13, i, ext), size))
            plan.append(files)
    total = sum(s for files in plan for _, _, s in files)
    scale = BIG["bytes"] / total
    return [[(k, name, max(1, int(s * scale))) for k, name, s in files] for files in plan]


def _write_big_tree(src, plan, pools):
    def one(job):
        index, files = job
        rng = random.Random(BIG["seed"] * 100003 + index)
        for kind, name, size in files:
            dest = os.path.join(src, name)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            with open(dest, "wb") as f:
                for piece in _chunks(rng, kind, size, pools):
                    f.write(piece)
    with ThreadPoolExecutor(JOBS) as ex:
        list(ex.map(one, enumerate(plan)))


# --- building -----------------------------------------------------------------------

def _zip(qvpack, out, src, names):
    subprocess.run([qvpack, "zip", out, "-C", src] + names, check=True,
                   stdout=subprocess.DEVNULL)


def _build_archives(qvpack, src, groups, archive_dir):
    """groups: [[stored name]]; returns the archive names in set order."""
    os.makedirs(archive_dir, exist_ok=True)
    jobs = [("f0_%03d" % (i + 1), names) for i, names in enumerate(groups)]
    with ThreadPoolExecutor(JOBS) as ex:
        list(ex.map(lambda j: _zip(qvpack, os.path.join(archive_dir, j[0]), src, j[1]), jobs))
    return [j[0] for j in jobs]


def _install_setup(src, setup):
    dest = os.path.join(src, "setup")
    if os.path.exists(dest):
        os.unlink(dest)
    shutil.copyfile(setup, dest)
    os.chmod(dest, 0o755)


def _build_makeself(src, out, log):
    tmp = out + ".new"
    subprocess.run(["makeself", "--quiet", "--tar-quietly", src, tmp, "staging benchmark", "./setup"],
                   check=True, stdout=log, stderr=log)
    os.replace(tmp, out)


def _build_installer(qvpack, launcher, archives, out):
    tmp = out + ".new"
    subprocess.run([qvpack, "big", "--image", launcher, "-o", tmp] + archives, check=True,
                   stdout=subprocess.DEVNULL)
    os.chmod(tmp, 0o755)
    os.replace(tmp, out)


def prepare(name, cache, qvpack, launcher, setup, say):
    """Builds (or reuses) set NAME under CACHE and returns it as a Set."""
    root = os.path.join(cache, name)
    params = REAL if name == "real" else BIG
    stamp_path = os.path.join(root, "stamp.json")
    stamp = _read_json(stamp_path) or {}
    want = {"format": SET_FORMAT, "params": params}
    setup_digest = _file_digest(setup)
    src = os.path.join(root, "tree")
    fresh = stamp.get("set") != want or not os.path.exists(os.path.join(root, "manifest.json"))
    # The generated tree is not kept: a new setup program means a new set.
    if name == "big" and not os.path.isdir(src) and (
            stamp.get("setup") != setup_digest or not os.path.exists(os.path.join(root, "x.run"))):
        fresh = True
    if fresh:
        say("building the %s set under %s (once; later runs reuse it)" % (name, root))
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        groups = _make_tree(name, src, say)
        archive_dir = os.path.join(root, "archives")
        archives = _build_archives(qvpack, src, groups, archive_dir)
        files = {n: os.path.getsize(os.path.join(src, n)) for g in groups for n in g}
        _install_setup(src, setup)
        _zip(qvpack, os.path.join(archive_dir, "f0_%03d" % (len(archives) + 1)), src, ["setup"])
        archives.append("f0_%03d" % (len(archives) + 1))
        files["setup"] = os.path.getsize(os.path.join(src, "setup"))
        _write_json(os.path.join(root, "manifest.json"),
                    {"archives": archives, "files": files})
        stamp = {"set": want}
        _write_json(stamp_path, stamp)
    s = Set(name, root)
    # The setup program is part of both installers: when it changed, its
    # archive and the makeself installer are made again.
    if stamp.get("setup") != setup_digest or not os.path.exists(s.makeself):
        if not os.path.isdir(src):
            _make_tree(name, src, say)
        _install_setup(src, setup)
        setup_archive = s.archives[-1]
        os.unlink(setup_archive)
        _zip(qvpack, setup_archive, src, ["setup"])
        say("building the makeself installer of the %s set" % name)
        with open(os.path.join(root, "makeself.log"), "w") as log:
            _build_makeself(src, s.makeself, log)
        stamp["setup"] = setup_digest
        stamp.pop("launcher", None)
        _write_json(stamp_path, stamp)
    if name == "big" and os.path.isdir(src):
        shutil.rmtree(src)  # 2.2 GB that only the makeself build needed
    launcher_digest = _file_digest(launcher)
    if stamp.get("launcher") != launcher_digest or not os.path.exists(s.installer):
        say("packing the %s set behind %s" % (name, launcher))
        _build_installer(qvpack, launcher, s.archives, s.installer)
        stamp["launcher"] = launcher_digest
        _write_json(stamp_path, stamp)
    return s


def _unpacked_in_pass1(last_name):
    """The launcher unpacks an archive in pass 1 when the last file it lists
    is the runtime library or one of the support libraries."""
    return last_name.startswith("libkor.so") or last_name in (
        "libstlport_gcc.so", "libgcc_s.so.1", "libstdc++.so.3.0.1")


def _make_tree(name, src, say):
    """Fills SRC with the set's files; returns the stored names per archive
    (without the setup archive)."""
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    if name == "real":
        groups = _plan_real()
        for g in groups:
            for path, stored in g:
                _place(src, path, stored)
        return [[stored for _, stored in g] for g in groups]
    libs = _find_libraries()[:1]
    plan = _plan_big()
    say("generating %.1f GB of files (mixed compressibility)" %
        (sum(s for f in plan for _, _, s in f) / 1e9))
    pools = _pools()
    _write_big_tree(src, plan, pools)
    for p, n in libs:
        _place(src, p, n)
    return [[n] for _, n in libs] + [[stored for _, stored, _ in files] for files in plan]
