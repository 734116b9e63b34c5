#!/usr/bin/env bash
# Runs a real program under a drop-in allocator library and under the system
# allocator, and fails unless both runs print the same output and end with the
# same status.
#
# Usage: dropin_programs.sh PROGRAM LIBRARY [CXX_PROGRAM [REFERENCE]]
#   PROGRAM      cxx | python | sqlite3 | sort | git | node
#   LIBRARY      path of libspanmalloc.so or libbookmalloc.so; or "system",
#                which runs the program on the system allocator alone and
#                keeps what it printed in the folder REFERENCE
#   CXX_PROGRAM  path of dropin_cxx_program (for PROGRAM cxx)
#   REFERENCE    with a library: the folder where a "system" run of this
#                program left its output, compared with instead of running
#                the program on the system allocator again (the test suite
#                runs the system side once for both libraries)
# Exit status: 0 same output, 1 a difference or a failed run, 77 skipped
# (the program is missing and cannot be installed here).
set -euo pipefail

program=${1:?program}
lib=${2:?library}
cxx_program=${3:-}
reference=${4:+$(realpath -m "$4")}
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C TZ=UTC

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*"
  exit 1
}

sides=(system preloaded)
if [[ $lib == system ]]; then
  [[ -n $reference ]] || fail "a system run needs a REFERENCE folder"
  rm -rf "$reference"
  mkdir -p "$reference"
  sides=(system)
else
  [[ -f $lib ]] || fail "no library at $lib"
fi

# need COMMAND PACKAGE: makes sure COMMAND exists, installing the Debian
# package when running as root, skipping otherwise.
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "installing $2"
    # One install at a time: the tests of both libraries may get here at once.
    (
      flock 9
      command -v "$1" >/dev/null 2>&1 ||
        apt-get install -y -q "$2" >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q "$2" >/dev/null 2>&1; }
    ) 9>"${TMPDIR:-/tmp}/dropin-apt.lock" || true
  fi
  command -v "$1" >/dev/null 2>&1 && return 0
  if [[ $(id -u) -eq 0 ]]; then skip "$1 is not installed and apt-get could not install the Debian package $2"; fi
  skip "$1 is not installed (Debian package $2; installing it needs root)"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/dropin.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The dynamic loader says it ignores a library it cannot preload, and goes on:
# make sure this one is really loaded. The list is read whole before grep sees
# it: grep -q stops at the first match, and under pipefail the writer's SIGPIPE
# would fail the check when the match came before the writer's last line.
if [[ $lib != system ]]; then
  loaded=$(LD_PRELOAD=$lib LD_TRACE_LOADED_OBJECTS=1 /bin/true 2>&1) || true
  grep -q "$(basename "$lib")" <<<"$loaded" ||
    fail "$lib is not loaded by LD_PRELOAD"
  # The library must not bring the C++ runtime into a C program.
  ! grep -q "libstdc++" <<<"$loaded" ||
    fail "$lib loads libstdc++ into a C program"
fi

# compare NAME FUNCTION: runs FUNCTION (which uses $run as its command prefix
# and $dir as its own empty folder) once on the system allocator (or takes
# that run's output from REFERENCE) and once under the library, each bounded
# in time, and compares what they print.
compare() {
  local name=$1 fn=$2 status side
  for side in "${sides[@]}"; do
    if [[ $side == system && -n $reference && $lib != system ]]; then
      cp "$reference/$name.system.out" "$reference/$name.system.err" "$work/" ||
        fail "$name: no output of the system allocator's run in $reference"
      continue
    fi
    dir=$work/$name-$side
    mkdir -p "$dir"
    if [[ $side == system ]]; then run="timeout 240"; else run="timeout 240 env LD_PRELOAD=$lib"; fi
    set +e
    "$fn" >"$work/$name.$side.out" 2>"$work/$name.$side.err"
    status=$?
    set -e
    echo "exit status $status" >>"$work/$name.$side.out"
  done
  if [[ $(tail -1 "$work/$name.system.out") != "exit status 0" ]]; then
    tail -n 20 "$work/$name.system.out" "$work/$name.system.err"
    fail "$name: the run on the system allocator failed"
  fi
  if [[ $lib == system ]]; then
    cp "$work/$name.system.out" "$work/$name.system.err" "$reference/"
    echo "system allocator's output kept: $name ($(wc -l <"$work/$name.system.out") lines)"
    return 0
  fi
  if grep -q "ld.so" "$work/$name.preloaded.err"; then
    cat "$work/$name.preloaded.err"
    fail "$name: the loader refused the library"
  fi
  if ! cmp -s "$work/$name.system.out" "$work/$name.preloaded.out"; then
    echo "--- $name under the system allocator / under $(basename "$lib")"
    diff "$work/$name.system.out" "$work/$name.preloaded.out" | head -40 || true
    echo "--- standard error under $(basename "$lib")"
    head -40 "$work/$name.preloaded.err"
    fail "$name: output differs"
  fi
  echo "same output: $name ($(wc -l <"$work/$name.system.out") lines, $(tail -1 "$work/$name.system.out"))"
}

cxx_run() {
  $run "$cxx_program" 8 4000 && $run "$cxx_program" 16 1500 && $run "$cxx_program" 1 20000
}

python_default() { $run env -u PYTHONMALLOC "$python" "$here/dropin_python_workload.py"; }
# PYTHONMALLOC=malloc sends python's small objects to malloc too.
python_malloc() { $run env PYTHONMALLOC=malloc "$python" "$here/dropin_python_workload.py"; }

node_run() { $run node "$here/dropin_node_workload.js"; }

# A generated table of 120,000 rows, a second table to join, indexes, and
# queries that group, join, sort, recurse and use window functions; then the
# whole database dumped and digested, a VACUUM, and the queries again.
sqlite_generate() {
  awk 'BEGIN {
    print "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL, payload BLOB);"
    print "CREATE TABLE g(grp INTEGER PRIMARY KEY, label TEXT);"
    print "BEGIN;"
    x = 12345
    for (i = 1; i <= 120000; i++) {
      x = (x * 1103515245 + 12345) % 2147483648
      printf "INSERT INTO t VALUES(%d, %cname-%d-%s%c, %d, %d.%02d, zeroblob(0));\n",
        i, 39, x % 9973, substr("abcdefghijklmnopqrstuvwxyz", 1 + x % 26, 1 + x % 13), 39, x % 97, x % 100000, i % 100
    }
    for (i = 0; i < 97; i++) printf "INSERT INTO g VALUES(%d, %clabel %d%c);\n", i, 39, i * 7, 39
    print "UPDATE t SET payload = zeroblob(id % 3000) WHERE id % 11 = 0;"
    print "COMMIT;"
    print "CREATE INDEX t_name ON t(name);"
    print "CREATE INDEX t_grp_val ON t(grp, val);"
  }' >"$work/load.sql"
  cat >"$work/query.sql" <<'EOF'
SELECT grp, count(*), round(sum(val), 2), max(length(name)), sum(length(payload)) FROM t GROUP BY grp ORDER BY grp;
SELECT g.label, count(*) FROM t JOIN g USING(grp) WHERE t.val > 50000 GROUP BY g.label ORDER BY 2 DESC, 1 LIMIT 20;
SELECT name, id FROM t ORDER BY name, id LIMIT 30 OFFSET 5000;
SELECT id, val, rank() OVER (PARTITION BY grp ORDER BY val DESC) AS r FROM t WHERE grp < 3 ORDER BY grp, r, id LIMIT 50;
WITH RECURSIVE c(n, s) AS (SELECT 1, '' UNION ALL SELECT n + 1, s || printf('%05d', n) FROM c WHERE n < 3000) SELECT n, length(s), substr(s, -20) FROM c WHERE n % 500 = 0;
SELECT group_concat(name, ',') FROM (SELECT name FROM t WHERE grp = 7 ORDER BY id LIMIT 2000);
PRAGMA integrity_check;
EOF
}

sqlite_run() {
  $run sqlite3 "$dir/db" <"$work/load.sql" &&
    $run sqlite3 "$dir/db" <"$work/query.sql" &&
    $run sqlite3 "$dir/db" .dump | sha256sum &&
    $run sqlite3 "$dir/db" VACUUM &&
    $run sqlite3 "$dir/db" <"$work/query.sql"
}

# 1,000,000 generated lines, sorted in several ways with a small buffer and
# several threads; each result is digested.
sort_generate() {
  awk 'BEGIN {
    x = 777
    for (i = 0; i < 1000000; i++) {
      x = (x * 1103515245 + 12345) % 2147483648
      printf "%s %d %x line%d\n", substr("qwertyuiopasdfghjklzxcvbnm", 1 + x % 20, 1 + x % 7), x % 100000, x, i
    }
  }' >"$work/lines.txt"
}

sort_run() {
  $run sort -S 32M --parallel=4 "$work/lines.txt" | sha256sum &&
    $run sort -n -k2,2 -k4,4 --parallel=2 "$work/lines.txt" | sha256sum &&
    $run sort -u -k1,1 "$work/lines.txt" | sha256sum &&
    $run sort -r -S 200M "$work/lines.txt" | tail -3
}

# A repository with fixed names and dates, so its object names are the same in
# both runs: commits of generated files, a branch and a merge, log, diff,
# blame, a repack with deltas, and a check of every object.
git_run() {
  export HOME=$dir GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
  export GIT_AUTHOR_NAME=Dropin GIT_AUTHOR_EMAIL=dropin@example.invalid
  export GIT_COMMITTER_NAME=Dropin GIT_COMMITTER_EMAIL=dropin@example.invalid
  local repo=$dir/repo i
  $run git init -q -b main "$repo" || return 1
  cd "$repo"
  for i in $(seq 1 12); do
    export GIT_AUTHOR_DATE="2024-01-$((10 + i))T12:00:00Z" GIT_COMMITTER_DATE="2024-01-$((10 + i))T12:00:00Z"
    if [[ $i -eq 6 ]]; then $run git checkout -q -b side || return 1; fi
    if [[ $i -eq 9 ]]; then $run git checkout -q main || return 1; fi
    seq "$i" 3 40000 | awk -v i="$i" '{ print "row", $1, $1 * i }' >"data$((i % 4)).txt"
    printf 'commit %d\n' "$i" >>notes.txt
    $run git add -A && $run git commit -q -m "change $i" || return 1
  done
  export GIT_AUTHOR_DATE=2024-02-01T00:00:00Z GIT_COMMITTER_DATE=2024-02-01T00:00:00Z
  $run git merge -q -X theirs -m "merge side" side || return 1
  $run git log --stat --format='%H %an %ad %s' --date=iso-strict &&
    $run git diff HEAD~3 --stat &&
    $run git log -p | sha256sum &&
    $run git blame -s notes.txt &&
    $run git gc -q --aggressive &&
    $run git count-objects -v | grep -v -e size -e garbage &&
    $run git fsck --full --strict 2>&1 &&
    $run git rev-list --all --objects | sha256sum
}

case $program in
  cxx)
    [[ -x $cxx_program ]] || fail "no C++ program at $cxx_program"
    compare cxx cxx_run
    ;;
  python)
    if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; else need python3 python3; python=$(command -v python3); fi
    compare python python_default
    compare python-malloc python_malloc
    ;;
  sqlite3)
    need sqlite3 sqlite3
    sqlite_generate
    compare sqlite3 sqlite_run
    ;;
  sort)
    sort_generate
    compare sort sort_run
    ;;
  git)
    need git git
    compare git git_run
    ;;
  node)
    command -v node >/dev/null 2>&1 || skip "node is not installed"
    compare node node_run
    ;;
  *)
    fail "unknown program $program"
    ;;
esac
