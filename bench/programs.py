"""The real programs the comparison runner times under each preloaded
allocator: python3 on an allocation-heavy script, sqlite3 on a generated
database, sort of a million lines, git gc on a generated repository, and g++
compiling the workload program's sources.

Each program has a set-up (its inputs, made once per runner invocation and
shared by every allocator), a per-run preparation (a fresh folder, and for
git a fresh copy of the repository), the timed command, and a digest of what
the run produced, which must be the same under every allocator. Only the
timed command runs with the allocator preloaded.
"""
import hashlib
import os
import random
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

# Inputs per mode: work grows with each number.
SCALE = {
    "full": {"python3": 40, "sqlite3": 100000, "sort": 1000000, "git gc": 600, "g++": "all"},
    "quick": {"python3": 8, "sqlite3": 40000, "sort": 1000000, "git gc": 80, "g++": "one"},
    "tiny": {"python3": 1, "sqlite3": 2000, "sort": 20000, "git gc": 10, "g++": "one"},
}

# Fixed names, dates and settings, so that the same input gives the same
# output under every allocator.
GIT_ENV = {
    "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
    "GIT_AUTHOR_NAME": "Bench", "GIT_AUTHOR_EMAIL": "bench@example.invalid",
    "GIT_COMMITTER_NAME": "Bench", "GIT_COMMITTER_EMAIL": "bench@example.invalid",
    "LC_ALL": "C", "TZ": "UTC",
}


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()[:16]


def python_exe():
    for p in ("/usr/bin/python3", shutil.which("python3")):
        if p and os.access(p, os.X_OK):
            return os.path.realpath(p)
    return None


# ----------------------------------------------------------- generators --

def gen_sqlite(path, rows):
    """A table of `rows` rows and a table to join, indexes, and queries that
    group, join, sort, recurse and use window functions."""
    rng = random.Random(7)
    with open(path, "w") as f:
        f.write("PRAGMA journal_mode=MEMORY;\nBEGIN;\n")
        f.write("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL, "
                "payload BLOB);\nCREATE TABLE g(grp INTEGER PRIMARY KEY, label TEXT);\n")
        letters = "abcdefghijklmnopqrstuvwxyz"
        for i in range(1, rows + 1):
            name = "n%d-%s" % (rng.randrange(9973), letters[: 1 + rng.randrange(26)])
            f.write("INSERT INTO t VALUES(%d,'%s',%d,%d.%02d,zeroblob(%d));\n" % (
                i, name, rng.randrange(97), rng.randrange(100000), i % 100,
                rng.randrange(600) if i % 7 == 0 else 0))
        for i in range(97):
            f.write("INSERT INTO g VALUES(%d,'label %d');\n" % (i, i * 7))
        f.write("COMMIT;\nCREATE INDEX t_name ON t(name);\n"
                "CREATE INDEX t_grp_val ON t(grp, val);\n")
        f.write("""SELECT grp, count(*), round(sum(val), 2), max(length(name)), sum(length(payload)) FROM t GROUP BY grp ORDER BY grp;
SELECT g.label, count(*) FROM t JOIN g USING(grp) WHERE t.val > 50000 GROUP BY g.label ORDER BY 2 DESC, 1 LIMIT 20;
SELECT name, id FROM t ORDER BY name DESC, id LIMIT 30 OFFSET 500;
SELECT id, val, rank() OVER (PARTITION BY grp ORDER BY val DESC) AS r FROM t WHERE grp < 5 ORDER BY grp, r, id LIMIT 60;
WITH RECURSIVE c(n, s) AS (SELECT 1, '' UNION ALL SELECT n + 1, s || printf('%05d', n) FROM c WHERE n < 2000) SELECT n, length(s), substr(s, -20) FROM c WHERE n % 400 = 0;
SELECT length(group_concat(name, ',')) FROM (SELECT name FROM t ORDER BY val);
UPDATE t SET payload = zeroblob(id % 1000) WHERE id % 5 = 0;
DELETE FROM t WHERE id % 3 = 0;
VACUUM;
SELECT count(*), sum(length(payload)) FROM t;
PRAGMA integrity_check;
""")


def gen_lines(path, n):
    rng = random.Random(777)
    words = "qwertyuiopasdfghjklzxcvbnm"
    with open(path, "w") as f:
        for i in range(n):
            x = rng.getrandbits(31)
            f.write("%s %d %x line%d\n" % (words[x % 20: x % 20 + 1 + x % 7], x % 100000, x, i))


def gen_git(repo, commits, env):
    """A repository made by fast-import: `commits` commits on two branches
    and a merge, editing a few dozen text files, so that gc finds deltas."""
    rng = random.Random(99)
    files = {"f%02d.txt" % k: ["line %d of file %d\n" % (j, k) for j in range(300)]
             for k in range(40)}
    out = []
    mark = 0
    last = {}  # branch -> mark of its last commit
    t0 = 1700000000
    for c in range(commits):
        branch = "refs/heads/side" if c % 5 == 4 else "refs/heads/main"
        changed = rng.sample(sorted(files), 4)
        blobs = []
        for name in changed:
            lines = files[name]
            for _ in range(rng.randrange(1, 20)):
                at = rng.randrange(len(lines))
                lines[at] = "edit %d %x\n" % (c, rng.getrandbits(40))
            if rng.random() < 0.3:
                lines.append("grow %d\n" % c)
            mark += 1
            data = "".join(lines).encode()
            out.append(b"blob\nmark :%d\ndata %d\n" % (mark, len(data)) + data + b"\n")
            blobs.append((name, mark))
        msg = ("commit %d\n" % c).encode()
        mark += 1
        head = b"commit %s\nmark :%d\ncommitter Bench <bench@example.invalid> %d +0000\n" \
               b"data %d\n" % (branch.encode(), mark, t0 + c * 60, len(msg)) + msg
        if branch not in last and last:  # side starts at main's head
            head += b"from :%d\n" % last["refs/heads/main"]
        for name, m in blobs:
            head += b"M 100644 :%d %s\n" % (m, name.encode())
        out.append(head + b"\n")
        last[branch] = mark
    if "refs/heads/side" in last:
        merge_msg = b"merge side\n"
        out.append(b"commit refs/heads/main\ncommitter Bench <bench@example.invalid> %d +0000\n"
                   b"data %d\n" % (t0 + commits * 60, len(merge_msg)) + merge_msg +
                   b"merge :%d\n\n" % last["refs/heads/side"])
    subprocess.run(["git", "init", "-q", "-b", "main", repo], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["git", "-C", repo, "fast-import", "--quiet"], input=b"".join(out),
                   check=True, env=env)
    subprocess.run(["git", "-C", repo, "checkout", "-q", "main"], check=True, env=env)


# -------------------------------------------------------------- programs --

class Program:
    """name; needs: the commands it needs; setup(work) once; prepare(run_dir)
    before each run; command(run_dir) -> (argv, stdin path or None, stdout
    path), run in run_dir; digest(run_dir, stdout path) after each run; env:
    extra environment for the timed command."""

    def __init__(self, name, needs):
        self.name = name
        self.needs = needs
        self.env = {}

    def missing(self):
        return [n for n in self.needs if shutil.which(n) is None]

    def setup(self, work, scale):
        self.work = work
        self.scale = scale

    def prepare(self, run_dir):
        pass

    def digest(self, run_dir, stdout):
        return sha_file(stdout)


class PythonProgram(Program):
    def __init__(self):
        super().__init__("python3", ["python3"])

    def command(self, run_dir):
        exe = python_exe()
        return ([exe, os.path.join(self.work, "alloc_heavy.py"), str(self.scale)], None,
                os.path.join(run_dir, "out.txt"))

    def setup(self, work, scale):
        super().setup(work, scale)
        shutil.copy(os.path.join(HERE, "alloc_heavy.py"), work)


class SqliteProgram(Program):
    def __init__(self):
        super().__init__("sqlite3", ["sqlite3"])

    def setup(self, work, scale):
        super().setup(work, scale)
        gen_sqlite(os.path.join(work, "script.sql"), scale)

    def command(self, run_dir):
        return (["sqlite3", os.path.join(run_dir, "db")], os.path.join(self.work, "script.sql"),
                os.path.join(run_dir, "out.txt"))


class SortProgram(Program):
    def __init__(self):
        super().__init__("sort", ["sort"])
        self.env = {"LC_ALL": "C"}

    def setup(self, work, scale):
        super().setup(work, scale)
        gen_lines(os.path.join(work, "lines.txt"), scale)

    def command(self, run_dir):
        return (["sort", "--parallel=4", "-k2,2n", "-k1,1", os.path.join(self.work, "lines.txt")],
                None, os.path.join(run_dir, "out.txt"))


class GitProgram(Program):
    def __init__(self):
        super().__init__("git gc", ["git"])

    def setup(self, work, scale):
        super().setup(work, scale)
        self.env = dict(GIT_ENV, HOME=work)
        env = dict(os.environ, **self.env)
        gen_git(os.path.join(work, "repo"), scale, env)

    def prepare(self, run_dir):
        shutil.copytree(os.path.join(self.work, "repo"), os.path.join(run_dir, "repo"),
                        symlinks=True)

    def command(self, run_dir):
        return (["git", "-C", os.path.join(run_dir, "repo"), "gc", "--aggressive", "--quiet"],
                None, os.path.join(run_dir, "out.txt"))

    def digest(self, run_dir, stdout):
        # What gc must keep: every object reachable, and one pack of them.
        env = dict(os.environ, **self.env)
        repo = os.path.join(run_dir, "repo")
        objs = subprocess.run(["git", "-C", repo, "rev-list", "--all", "--objects"],
                              capture_output=True, env=env).stdout
        counts = subprocess.run(["git", "-C", repo, "count-objects", "-v"], capture_output=True,
                                text=True, env=env).stdout
        keep = [ln for ln in counts.splitlines() if ln.split(":")[0] in ("count", "in-pack",
                                                                          "packs")]
        return hashlib.sha256(objs + "\n".join(keep).encode()).hexdigest()[:16]


class CxxProgram(Program):
    SOURCES = ["workloads.cpp", "wl_project.cpp", "wl_standard.cpp", "wl_burst.cpp"]

    def __init__(self):
        super().__init__("g++", ["g++"])

    def setup(self, work, scale):
        super().setup(work, scale)
        # A copy, so that the same source is compiled in every run.
        for name in self.SOURCES + ["wl_harness.h"]:
            shutil.copy(os.path.join(HERE, name), work)

    def command(self, run_dir):
        sources = self.SOURCES if self.scale == "all" else ["wl_standard.cpp"]
        argv = ["g++", "-std=c++20", "-O2", "-c", "-DWL_HEADER=<stdlib.h>", "-DWL_ALLOC=malloc",
                "-DWL_FREE=free", "-DWL_REALLOC=realloc", '-DWL_NAME="bench"']
        argv += [os.path.join(self.work, s) for s in sources]
        return argv, None, os.path.join(run_dir, "out.txt")

    def digest(self, run_dir, stdout):
        # The objects land in the run's folder, the command's working folder.
        h = hashlib.sha256()
        for name in sorted(os.listdir(run_dir)):
            if name.endswith(".o"):
                h.update(name.encode())
                with open(os.path.join(run_dir, name), "rb") as f:
                    h.update(f.read())
        return h.hexdigest()[:16]


def all_programs():
    return [PythonProgram(), SqliteProgram(), SortProgram(), GitProgram(), CxxProgram()]


NAMES = ["python3", "sqlite3", "sort", "git gc", "g++"]
