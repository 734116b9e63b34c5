# A python3 workload run under each drop-in library and under the system
# allocator: its output must be the same. Dicts, lists, threads and big
# strings; every result is printed as a digest, so any damaged byte shows.
import hashlib
import random
import sys
import threading


def digest(obj):
    return hashlib.sha256(repr(obj).encode()).hexdigest()[:16]


def dicts(rng):
    d = {}
    for i in range(120000):
        d["k%d" % rng.randrange(50000)] = [i, str(i) * (i % 7)]
    for k in list(d)[::3]:
        del d[k]
    nested = {i: {j: (i * j) for j in range(i % 50)} for i in range(2000)}
    return digest(sorted(d.items())) + " " + digest(nested)


def lists(rng):
    xs = [rng.random() for _ in range(200000)]
    xs.sort()
    ys = [x * 2 for x in xs if x > 0.5]
    zs = []
    for i in range(100000):
        zs.append((i, str(i)))
        if i % 3 == 0:
            zs.pop(len(zs) // 2)
    return digest(ys[::1000]) + " " + digest(zs[::500])


def big_strings(rng):
    parts = []
    s = ""
    for i in range(250):
        chunk = "".join(chr(97 + rng.randrange(26)) for _ in range(rng.randrange(1, 5000)))
        parts.append(chunk)
        s += chunk  # grows one big string step by step
    big = "-".join(parts) * 20  # tens of megabytes
    b = big.encode()
    return "%d %s %s" % (len(big), hashlib.sha256(b).hexdigest()[:16],
                         hashlib.sha256(s.upper().encode()).hexdigest()[:16])


def threads(n):
    results = [None] * n

    def work(i):
        r = random.Random(i)
        local = {}
        for j in range(30000):
            local.setdefault(r.randrange(3000), []).append("x" * r.randrange(200))
        results[i] = digest(sorted((k, len(v), sum(map(len, v))) for k, v in local.items()))

    ts = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return digest(results)


def main():
    rng = random.Random(12345)
    print("dicts", dicts(rng))
    print("lists", lists(rng))
    print("strings", big_strings(rng))
    print("threads", threads(8))
    print("threads-again", threads(16))
    sys.stdout.flush()


main()
