// A multi-threaded C++ program of the project's own, run under each drop-in
// library and under the system allocator: its output must be the same.
// It leans on the allocator the way ordinary C++ programs do: std::string,
// the standard containers, shared_ptr, blocks made in one thread and released
// in another through a queue, threads that come and go, aligned new, and fork
// with other threads busy (the child allocates, prints its own result, exits).
//
// Usage: dropin_cxx_program [threads] [rounds]   (defaults 8 and 4000)
// Output: one line per stage with a checksum; nothing else.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t hash_string(const std::string &s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Strings, maps and vectors built and torn down inside one thread.
uint64_t local_work(int id, int rounds) {
  rng r{0x1234567ull + static_cast<uint64_t>(id) * 7919};
  std::map<std::string, std::vector<int>> m;
  std::unordered_map<uint64_t, std::string> u;
  std::list<std::string> l;
  uint64_t h = 0;
  for (int i = 0; i < rounds; i++) {
    std::string key = "key-" + std::to_string(r.next() % 500);
    auto &v = m[key];
    v.push_back(i);
    if (v.size() > 20) v.erase(v.begin(), v.begin() + 10);
    std::string val(r.next() % 300, static_cast<char>('a' + i % 26));
    val += std::to_string(i);
    u[r.next() % 1000] = val;
    l.push_back(std::move(val));
    if (l.size() > 100) l.pop_front();
    if (i % 97 == 0) {
      std::vector<std::string> sorted(l.begin(), l.end());
      std::sort(sorted.begin(), sorted.end());
      h = mix(h, hash_string(sorted.front()));
      h = mix(h, sorted.size());
    }
    if (i % 500 == 0) {
      // A big block now and then: the large and huge paths.
      std::vector<uint32_t> big((r.next() % 3) * 300000 + 1000, static_cast<uint32_t>(i));
      h = mix(h, big.size() + big.back());
    }
  }
  for (auto &[k, v] : m) h = mix(h, hash_string(k) + v.size());
  std::set<std::string> values;
  for (auto &[k, v] : u) values.insert(v);
  for (auto &v : values) h = mix(h, hash_string(v));
  return h;
}

// A bounded queue that hands blocks from producers to consumers.
struct handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<std::string>> q;
  bool closed = false;
};

void produce(handoff &hq, int id, int rounds) {
  rng r{0xabcdefull + static_cast<uint64_t>(id)};
  for (int i = 0; i < rounds; i++) {
    auto s = std::make_shared<std::string>(r.next() % 2000 + 1, static_cast<char>('A' + id % 26));
    std::unique_lock<std::mutex> lk(hq.mu);
    hq.cv.wait(lk, [&] { return hq.q.size() < 64; });
    hq.q.push_back(std::move(s));
    hq.cv.notify_all();
  }
}

uint64_t consume(handoff &hq) {
  uint64_t total = 0;
  for (;;) {
    std::shared_ptr<std::string> s;
    {
      std::unique_lock<std::mutex> lk(hq.mu);
      hq.cv.wait(lk, [&] { return !hq.q.empty() || hq.closed; });
      if (hq.q.empty()) return total;
      s = std::move(hq.q.front());
      hq.q.pop_front();
      hq.cv.notify_all();
    }
    total += s->size() + static_cast<unsigned char>((*s)[0]);
  }
}

struct alignas(64) padded {
  uint64_t v[8];
};

}  // namespace

int main(int argc, char **argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 8;
  int rounds = argc > 2 ? atoi(argv[2]) : 4000;
  if (threads < 1 || rounds < 1) {
    fprintf(stderr, "usage: dropin_cxx_program [threads] [rounds]\n");
    return 2;
  }

  // Stage 1: independent workers.
  std::vector<uint64_t> results(threads);
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
      ts.emplace_back([&, t] { results[t] = local_work(t, rounds); });
    for (auto &t : ts) t.join();
  }
  uint64_t h = 0;
  for (auto v : results) h = mix(h, v);
  printf("local %016llx\n", static_cast<unsigned long long>(h));

  // Stage 2: blocks cross threads; workers busy while the main thread forks.
  {
    handoff hq;
    std::atomic<uint64_t> consumed{0};
    std::vector<std::thread> producers, consumers;
    for (int t = 0; t < threads; t++) producers.emplace_back(produce, std::ref(hq), t, rounds);
    for (int t = 0; t < threads; t++)
      consumers.emplace_back([&] { consumed += consume(hq); });

    std::fflush(stdout);
    for (int k = 0; k < 3; k++) {
      pid_t pid = fork();
      if (pid == 0) {
        // The child has only this thread; the allocator must still work.
        uint64_t c = local_work(100 + k, rounds / 4 + 1);
        std::ostringstream os;
        os << "child " << k << ' ' << std::hex << c << '\n';
        std::string line = os.str();
        if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
        _exit(0);
      }
      int st = 0;
      if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        printf("fork child %d failed\n", k);
        return 1;
      }
    }

    for (auto &t : producers) t.join();
    {
      std::lock_guard<std::mutex> lk(hq.mu);
      hq.closed = true;
      hq.cv.notify_all();
    }
    for (auto &t : consumers) t.join();
    uint64_t expect = 0;
    for (int t = 0; t < threads; t++) {
      rng r{0xabcdefull + static_cast<uint64_t>(t)};
      for (int i = 0; i < rounds; i++) expect += r.next() % 2000 + 1 + static_cast<unsigned>('A' + t % 26);
    }
    printf("handoff %s\n", consumed == expect ? "ok" : "MISMATCH");
  }

  // Stage 3: short-lived threads, each leaving blocks behind for the next.
  {
    std::vector<std::unique_ptr<padded>> kept;
    std::mutex mu;
    for (int wave = 0; wave < 20; wave++) {
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; t++)
        ts.emplace_back([&, wave, t] {
          auto p = std::make_unique<padded>();
          for (auto &x : p->v) x = static_cast<uint64_t>(wave * 1000 + t);
          std::string s(1000 + t, 'x');
          std::lock_guard<std::mutex> lk(mu);
          kept.push_back(std::move(p));
        });
      for (auto &t : ts) t.join();
    }
    uint64_t sum = 0;
    bool aligned = true;
    for (auto &p : kept) {
      aligned = aligned && reinterpret_cast<uintptr_t>(p.get()) % 64 == 0;
      for (auto x : p->v) sum += x;
    }
    printf("churn %llu %s\n", static_cast<unsigned long long>(sum), aligned ? "aligned" : "MISALIGNED");
  }
  return 0;
}
