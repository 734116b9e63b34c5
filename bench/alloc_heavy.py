# An allocation-heavy python3 program for the comparison runner: it builds
# and drops containers and strings of every size (most of them above the
# 512 bytes python keeps in its own pools, so that malloc serves them), keeps
# some long, and prints digests of what it computed, so that the runs under
# every allocator can be checked to agree.
#
# Usage: python3 alloc_heavy.py SCALE   (work grows linearly with SCALE)
import hashlib
import random
import sys


def digest(obj):
    return hashlib.sha256(repr(obj).encode()).hexdigest()[:16]


def tables(rng, n):
    # Dicts grown and shrunk: their tables are reallocated at every growth.
    kept = []
    for round_ in range(n):
        d = {}
        for i in range(4000):
            d[(round_, rng.randrange(100000))] = "v" * rng.randrange(1, 900)
        for k in list(d)[::2]:
            del d[k]
        if round_ % 5 == 0:
            kept.append(d)
    return digest(sorted((len(d), sum(map(len, d.values()))) for d in kept))


def lists(rng, n):
    # Lists of lists, grown by append, sliced and joined.
    rows = []
    for i in range(n * 300):
        row = [rng.random() for _ in range(rng.randrange(64, 400))]
        rows.append(row)
        if len(rows) > 600:
            rows = rows[300:]
    flat = sorted(x for row in rows[::7] for x in row)
    return digest([round(flat[i], 6) for i in range(0, len(flat), max(1, len(flat) // 50))])


def strings(rng, n):
    # Strings from 600 bytes to megabytes: built, joined, split, encoded.
    out = []
    for i in range(n * 40):
        parts = ["%x" % rng.getrandbits(64) * rng.randrange(40, 400) for _ in range(8)]
        s = "|".join(parts)
        out.append(hashlib.sha256(s.upper().encode()).hexdigest()[:8])
        if i % 10 == 0:
            big = s * 64
            out.append(str(len(big.split("|"))))
    return digest(out)


def objects(rng, n):
    # Many short-lived records with a long-lived minority: a cache with
    # eviction.
    cache = {}
    order = []
    hits = 0
    for i in range(n * 20000):
        key = rng.randrange(20000)
        if key in cache:
            hits += 1
        else:
            cache[key] = bytearray(rng.randrange(520, 4000))
            order.append(key)
            if len(order) > 5000:
                cache.pop(order.pop(0), None)
    return "%d %d" % (hits, len(cache))


def main():
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    rng = random.Random(12345)
    print("tables", tables(rng, scale * 4))
    print("lists", lists(rng, scale))
    print("strings", strings(rng, scale))
    print("objects", objects(rng, scale))


main()
