// The benchmark suite as processes: every workload on every allocator built,
// linked and under every preloaded library (with its block patterns
// checked), the argument refusals, which code each program really calls, the
// burst's memory figures, the driver baseline on malloc, the micro-benchmarks'
// proof of their entry points, the launcher of real programs, and the
// runner's tables against its CSV files.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "process.h"

namespace {

struct program {
  std::string name;  // allocator
  std::string path;
};

// The driver-like workloads keep blocks to the end by design; a leak checker
// (in sanitizer builds) must not count that as a failure.
process_result run(const std::vector<std::string> &args) {
  return run_process(args, {"ASAN_OPTIONS=detect_leaks=0"});
}

void PrintTo(const program &p, std::ostream *os) { *os << p.name; }

// The runner in tiny mode (no build, no install, no plots) with `args`, its
// output in a fresh directory under /tmp, which `out` names.
process_result run_tiny(const char *prefix, std::filesystem::path &out,
                        const std::vector<std::string> &args) {
  std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {-1, "", "mkdtemp failed"};
  out = tmpl;
  std::vector<std::string> all = {std::string(SOURCE_DIR) + "/tools/bench-compare", "--tiny",
                                  "--no-build", "--no-install", "--no-plots", "--build",
                                  BUILD_DIR, "--out", out.string()};
  all.insert(all.end(), args.begin(), args.end());
  return run(all);
}

// "name=path,name=path,..." as programs.
std::vector<program> parse_programs(const char *list) {
  std::vector<program> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    if (eq != std::string::npos) out.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return out;
}

std::vector<program> workload_programs() { return parse_programs(WORKLOAD_PROGRAMS); }

// Every workload with tiny parameters (OPS and KEY=VALUE), and the count of
// operations its result line must show for `threads` threads asked and
// `used` that ran (0: any positive count).
struct workload_case {
  const char *name;
  std::vector<std::string> args;
  long (*ops)(long ops, int used);
};

long per_thread(long ops, int used) { return ops * used; }
long any_count(long, int) { return 0; }
// cross-thread and xmalloc count allocations and releases separately.
long both_sides(long ops, int used) { return used == 1 ? 2 * ops : ops * used; }
long both_sides_once(long ops, int) { return 2 * ops; }

const long kOps = 64;
const std::vector<workload_case> kCases = {
    {"driver", {"64"}, per_thread},
    {"local-rng", {"64"}, per_thread},
    {"touch", {"64"}, per_thread},
    {"cross-thread", {"64"}, both_sides},
    {"churn", {"64"}, per_thread},
    {"realloc", {"64"}, per_thread},
    {"large", {"64"}, per_thread},
    {"larson", {"64", "blocks=50", "gens=4"}, per_thread},
    {"xmalloc", {"64", "batch=10", "queue=2"}, both_sides_once},
    {"generations", {"64", "gens=4", "batch=10", "live=20", "transfer=8", "move=20"},
     per_thread},
    {"cache-scratch", {"64", "writes=10"}, per_thread},
    {"cache-thrash", {"64", "writes=10", "size=24"}, per_thread},
    {"malloc-large", {"64", "slots=4"}, per_thread},
    {"rptest", {"64", "live=40", "batch=10", "cross=50"}, per_thread},
    {"glibc-simple", {"64"}, any_count},
    {"glibc-thread", {"64", "slots=16"}, per_thread},
    {"burst", {"live=4", "ms=20", "max=65536"}, any_count},
};

// The workloads the comparison runner's table test sees.
const char *const kWorkloads[] = {"driver", "local-rng", "touch", "cross-thread",
                                  "churn",  "realloc",   "large"};

const std::regex kLine(
    "workload=(\\S+) allocator=(\\S+) threads=(\\d+) ops=(\\d+) ns_per_op=([0-9.]+) "
    "peak_rss_kib=(\\d+) wall_ms=([0-9.]+)((?: [a-z_]+=[0-9.a-z]+)*?)( check=ok)?\n");

// Runs every workload at one thread and at three (an odd count, so the
// pairing workloads leave one thread out or split it unevenly), patterns
// checked, with env added to the environment: each run ends well, prints
// exactly one parseable line naming the allocator, and counts the
// operations its workload defines.
void expect_every_workload_runs(const std::string &path, const std::string &name,
                                const std::vector<std::string> &env) {
  for (const workload_case &c : kCases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
      std::vector<std::string> args = {path, c.name, std::to_string(threads)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back("--check");
      auto r = run_process(args, env);
      ASSERT_EQ(r.status, 0) << r.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.out, m, kLine)) << r.out;
      EXPECT_EQ(m[1], c.name);
      EXPECT_EQ(m[2], name);
      EXPECT_EQ(m[9], " check=ok");
      bool cross = std::string(c.name) == "cross-thread";
      int used = cross && threads == 3 ? 2 : threads;
      EXPECT_EQ(std::stol(m[3]), used);
      long want = c.ops(kOps, used);
      if (want > 0)
        EXPECT_EQ(std::stol(m[4]), want);
      else
        EXPECT_GT(std::stol(m[4]), 0);
      double ns = std::stod(m[5]);
      EXPECT_TRUE(std::isfinite(ns) && ns > 0) << ns;
      EXPECT_GT(std::stol(m[6]), 0);
      EXPECT_EQ(r.err, "");
    }
  }
}

class Workloads : public ::testing::TestWithParam<program> {};

TEST_P(Workloads, EveryWorkloadRunsChecksItsBlocksAndParses) {
  expect_every_workload_runs(GetParam().path, GetParam().name, {"ASAN_OPTIONS=detect_leaks=0"});
}

// The allocation function the program calls lives where it should: glibc's
// in libc (in a sanitizer build: in the sanitizer's runtime), each peer's in
// its own library (so it replaced malloc), and the allocators of this tree in
// the program itself.
TEST_P(Workloads, AllocationFunctionIsTheAllocatorsOwn) {
  const program &p = GetParam();
  auto r = run({p.path, "--where"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("allocator=(\\S+) alloc_object=(.+)\n")))
      << r.out;
  EXPECT_EQ(m[1], p.name);
  std::string object = std::filesystem::path(m[2].str()).filename();
#ifdef BENCH_SANITIZED
  const char *libc = object.rfind("libtsan.so", 0) == 0 ? "libtsan.so" : "libasan.so";
#else
  const char *libc = "libc.so";
#endif
  const std::map<std::string, std::string> library = {
      {"glibc", libc}, {"preload", libc}, {"jemalloc", "libjemalloc.so"},
      {"tcmalloc", "libtcmalloc_minimal.so"}, {"mimalloc", "libmimalloc.so"}};
  auto it = library.find(p.name);
  if (it != library.end())
    EXPECT_EQ(object.rfind(it->second, 0), 0u) << object;
  else
    EXPECT_EQ(object, std::filesystem::path(p.path).filename()) << object;
}

INSTANTIATE_TEST_SUITE_P(Built, Workloads, ::testing::ValuesIn(workload_programs()),
                         [](const auto &info) { return info.param.name; });
// The program the runner preloads libraries under, with nothing preloaded.
INSTANTIATE_TEST_SUITE_P(Unpreloaded, Workloads,
                         ::testing::Values(program{"preload", PRELOAD_WORKLOADS}),
                         [](const auto &info) { return info.param.name; });

// Whether the malloc_trim this process finds lives where its malloc does:
// glibc's workload program is linked as this test is, with the same
// sanitizer runtime or preloaded library over libc's malloc, if any.
bool malloc_trim_is_mallocs() {
  void *m = dlsym(RTLD_DEFAULT, "malloc"), *t = dlsym(RTLD_DEFAULT, "malloc_trim");
  Dl_info a, b;
  return m != nullptr && t != nullptr && dladdr(m, &a) != 0 && dladdr(t, &b) != 0 &&
         a.dli_fname != nullptr && b.dli_fname != nullptr &&
         std::string(a.dli_fname) == b.dli_fname;
}

// The burst's own fields: what stays live, what is resident after the use
// goes on (every live byte was written, so at least what is live), and the
// figure after malloc_trim(0) only where the allocator under test has one:
// glibc's own program has it (unless a sanitizer's runtime or a preloaded
// library without one holds malloc), the span allocator's specified build does not.
TEST(Burst, ReportsResidentOverLiveAndTrimOnlyWhereTheAllocatorHasIt) {
  for (const program &p : workload_programs()) {
    if (p.name != "glibc" && p.name != "span") continue;
    SCOPED_TRACE(p.name);
    auto r = run({p.path, "burst", "2", "live=16", "ms=50", "max=65536"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(
        " live_kib=(\\d+) rss_kib=(\\d+) rss_per_live=([0-9.]+)"))) << r.out;
    long live = std::stol(m[1]), rss = std::stol(m[2]);
    EXPECT_GT(live, 16 * 1024 * 5 / 100) << "about a tenth of 16 MiB stays live";
    EXPECT_LE(live, 16 * 1024 * 11 / 100);
    EXPECT_GE(rss, live);
    EXPECT_NEAR(std::stod(m[3]), (double)rss / live, 0.002);
    bool want = p.name == "glibc" && malloc_trim_is_mallocs();
    bool trims = std::regex_search(r.out, std::regex(" trim_rss_kib=\\d+ trim_per_live=[0-9.]+"));
    EXPECT_EQ(trims, want) << r.out;
    EXPECT_EQ(r.out.find(" trim=none") != std::string::npos, !want) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" ended_rss_kib=\\d+\n"))) << r.out;
  }
}

// The libraries the runner preloads: every workload runs under each one with
// its blocks checked, and the allocation function preload_workloads calls is
// the library's own.
std::vector<program> preload_libraries() { return parse_programs(PRELOAD_LIBRARIES); }

class Preloaded : public ::testing::TestWithParam<program> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Preloaded);

TEST_P(Preloaded, AllocationFunctionIsTheLibrarys) {
  auto r = run_process({PRELOAD_WORKLOADS, "--where"}, {"LD_PRELOAD=" + GetParam().path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("allocator=preload alloc_object=(.+)\n")))
      << r.out;
  EXPECT_EQ(std::filesystem::canonical(m[1].str()), std::filesystem::canonical(GetParam().path));
}

TEST_P(Preloaded, EveryWorkloadRunsChecksItsBlocksAndParses) {
  expect_every_workload_runs(PRELOAD_WORKLOADS, "preload", {"LD_PRELOAD=" + GetParam().path});
}

INSTANTIATE_TEST_SUITE_P(Libraries, Preloaded, ::testing::ValuesIn(preload_libraries()),
                         [](const auto &info) { return info.param.name; });

TEST(WorkloadArguments, BadArgumentsAreRefusedWithUsage) {
  const std::string prog = workload_programs().front().path;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"driver"},
      {"nosuch", "1"},
      {"driver", "0"},
      {"driver", "257"},
      {"driver", "2x"},
      {"driver", "1", "0"},
      {"driver", "1", "-5"},
      {"driver", "1", "10", "extra"},
      {"driver", "1", "--start"},
      {"driver", "1", "--bogus"},
  };
  for (auto args : cases) {
    std::string shown;
    for (auto &a : args) shown += a + " ";
    args.insert(args.begin(), prog);
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << shown << r.err;
  }
  auto list = run({prog, "--list"});
  EXPECT_EQ(list.status, 0);
  std::string want;
  for (const workload_case &c : kCases) want += std::string(c.name) + "\n";
  EXPECT_EQ(list.out, want);
}

// The driver on malloc must really call malloc: a compiler may drop an
// allocation whose block is only released or never used. 200000 steps leave
// about 100000 blocks of 512 bytes on average, whose glibc headers alone
// touch about 50 MiB.
TEST(DriverBaseline, MallocBenchReallyAllocates) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl(MALLOC_BENCH, MALLOC_BENCH, "200000", "1", (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(ru.ru_maxrss, 25 * 1024) << "peak resident KiB";
}

#ifdef ALLOC_MICRO
// Before any timing the micro-benchmark program proves, for every allocator
// built, that its own entry points ran; none may be skipped here.
TEST(Micro, EveryAllocatorProvesItsEntryPoints) {
  auto r = run({ALLOC_MICRO, "--verify-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const program &p : workload_programs()) {
    std::regex line("(^|\n)" + p.name + " +/[^\n]*: [^\n]+\n");
    EXPECT_TRUE(std::regex_search(r.out, line)) << p.name << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
}
#endif

// ---------------------------------------------------------------- runner --

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double geomean(const std::vector<double> &v) {
  double logs = 0;
  for (double x : v) logs += std::log(x);
  return std::exp(logs / (double)v.size());
}

// A table number agrees with a value when it is that value rounded to the
// digits it shows.
void expect_shown(const std::string &shown, double value, const std::string &where) {
  size_t dot = shown.find('.');
  int decimals = dot == std::string::npos ? 0 : (int)(shown.size() - dot - 1);
  double half = 0.5 * std::pow(10.0, -decimals) + 1e-9 * std::fabs(value);
  EXPECT_LE(std::fabs(std::stod(shown) - value), half) << where << ": " << shown << " vs " << value;
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------- measure --

// The launcher reports the command's exit status and its own peak, which
// must not carry over the peak of the process that started the launcher:
// this test process first makes 128 MiB resident, then measures a program
// that stays small and one that makes about 50 MiB resident.
TEST(Measure, ReportsStatusAndTheCommandsOwnPeak) {
  const size_t big = 128u << 20;
  std::vector<char> ballast(big, 1);
  char tmpl[] = "/tmp/bench_measure_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  auto report = [&](const std::vector<std::string> &cmd, int want_status) {
    std::vector<std::string> args = {BENCH_MEASURE, tmpl, "--"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto r = run(args);
    EXPECT_EQ(r.status, want_status) << r.err;
    std::smatch m;
    std::string text = read_file(tmpl);
    EXPECT_TRUE(std::regex_match(text, m, std::regex(
        "status=(\\d+) wall_ms=([0-9.]+) peak_rss_kib=(\\d+)\n"))) << text;
    EXPECT_EQ(std::stoi(m[1]), want_status);
    return std::stol(m[3]);
  };
  EXPECT_LT(report({"/bin/sh", "-c", "exit 3"}, 3), 16 * 1024) << "KiB";
  long peak = report({MALLOC_BENCH, "200000", "1"}, 0);
  EXPECT_GT(peak, 25 * 1024);
#ifndef BENCH_SANITIZED
  EXPECT_LT(peak, 110 * 1024) << "the 128 MiB of this process do not count";
#endif
  EXPECT_EQ(ballast[big - 1], 1);
  unlink(tmpl);
}

// A CSV file of the runner: "# key: value" lines, a header row, rows.
struct csv_file {
  std::map<std::string, std::string> notes;
  std::vector<std::map<std::string, std::string>> rows;
};

csv_file read_csv(const std::filesystem::path &p) {
  csv_file out;
  std::ifstream in(p);
  std::string line;
  std::vector<std::string> head;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      auto colon = line.find(": ");
      out.notes[line.substr(2, colon - 2)] = line.substr(colon + 2);
      continue;
    }
    auto f = split(line, ',');
    if (head.empty()) {
      head = f;
      continue;
    }
    EXPECT_EQ(f.size(), head.size()) << line;
    std::map<std::string, std::string> v;
    for (size_t i = 0; i < f.size() && i < head.size(); i++) v[head[i]] = f[i];
    out.rows.push_back(v);
  }
  return out;
}

// The markdown table that follows the first line starting with title: its
// header cells and its rows' cells, trimmed.
struct md_table {
  std::vector<std::string> cols;
  std::vector<std::vector<std::string>> rows;
};

md_table table_after(const std::string &md, const std::string &title) {
  md_table t;
  size_t at = md.find("\n" + title);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << title;
    return t;
  }
  std::stringstream in(md.substr(at + 1));
  std::string line;
  std::getline(in, line);  // the title
  while (std::getline(in, line) && line.rfind("|", 0) != 0) {
  }
  auto cells = [](const std::string &l) {
    auto c = split(l, '|');
    std::vector<std::string> out;
    for (size_t i = 1; i + 1 < c.size(); i++) out.push_back(trim(c[i]));
    return out;
  };
  t.cols = cells(line);
  std::getline(in, line);  // the rule
  while (std::getline(in, line) && line.rfind("| ", 0) == 0) t.rows.push_back(cells(line));
  return t;
}

// (set, workload, threads, allocator) -> the runs' values.
using cell_key = std::tuple<std::string, std::string, int, std::string>;
using cell_map = std::map<cell_key, std::vector<double>>;

const std::vector<std::string> kPeers = {"glibc", "jemalloc", "tcmalloc", "mimalloc"};

// The runner on a few workloads and one real program, three runs per cell:
// the CSV holds every run of both sets, and every figure of the tables (the
// per-workload cells, the leaders, the burst, the real programs and the
// summary's ratios to the best peer) is what the CSV gives.
TEST(Runner, TablesAgreeWithCsv) {
  char tmpl[] = "/tmp/bench_runner_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path out = tmpl;
  const std::vector<std::string> workloads = {"driver", "larson", "xmalloc", "burst"};
  auto r = run({std::string(SOURCE_DIR) + "/tools/bench-compare", "--tiny", "--no-build",
                "--no-install", "--build", BUILD_DIR, "--out", out.string(), "--threads", "1,2",
                "--repeats", "3", "--workloads", "driver,larson,xmalloc,burst", "--programs",
                "sort"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string md = read_file(out / "results.md");
  EXPECT_EQ(r.out, md) << "the runner prints its table";

  csv_file csv = read_csv(out / "results.csv");
  for (const char *k : {"machine", "compiler", "command", "allocators", "preloaded", "date",
                        "load"})
    EXPECT_FALSE(csv.notes[k].empty()) << k;
  EXPECT_NE(csv.notes["command"].find("--tiny"), std::string::npos);

  // The columns of each set, in the order of their first run.
  std::map<std::string, std::vector<std::string>> names;
  for (auto &row : csv.rows) {
    auto &n = names[row["set"]];
    if (std::find(n.begin(), n.end(), row["allocator"]) == n.end()) n.push_back(row["allocator"]);
  }
  std::vector<std::string> linked, preload = {"glibc"};
  for (const program &p : workload_programs()) linked.push_back(p.name);
  for (const program &p : preload_libraries()) preload.push_back(p.name);
  std::sort(linked.begin(), linked.end());
  std::sort(preload.begin(), preload.end());
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(names["linked"]), linked);
  EXPECT_EQ(sorted(names["preload"]), preload);
  ASSERT_EQ(names.size(), 2u);

  auto threads_of = [](const std::string &wl) {
    return wl == "burst" ? std::vector<int>{2} : std::vector<int>{1, 2};
  };
  cell_map ns, mib, rss_per_live;
  for (auto &row : csv.rows) {
    EXPECT_EQ(row["status"], "ok") << row["set"] << " " << row["workload"] << " "
                                   << row["allocator"];
    cell_key k{row["set"], row["workload"], std::stoi(row["threads"]), row["allocator"]};
    ns[k].push_back(std::stod(row["ns_per_op"]));
    mib[k].push_back(std::stod(row["peak_rss_kib"]) / 1024.0);
    std::smatch m;
    if (std::regex_search(row["extra"], m, std::regex("rss_per_live=([0-9.]+)")))
      rss_per_live[k].push_back(std::stod(m[1]));
  }
  size_t cells_per_rep = 0;
  for (auto &[set, n] : names)
    for (auto &wl : workloads) cells_per_rep += n.size() * threads_of(wl).size();
  EXPECT_EQ(csv.rows.size(), cells_per_rep * 3);

  const std::regex cell("([0-9.]+) \\(([0-9.]+)–([0-9.]+)\\)");
  auto expect_cell = [&](const std::string &text, const std::vector<double> &v,
                         const std::string &where) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, cell)) << where << ": " << text;
    expect_shown(m[1], median(v), where);
    expect_shown(m[2], *std::min_element(v.begin(), v.end()), where);
    expect_shown(m[3], *std::max_element(v.begin(), v.end()), where);
  };

  const std::map<std::string, std::string> title = {{"linked", "Linked"},
                                                    {"preload", "Preloaded"}};
  for (auto &[set, n] : names) {
    for (auto [what, values] : {std::pair{"time per operation", &ns},
                                std::pair{"peak resident memory", &mib}}) {
      SCOPED_TRACE(set + " " + what);
      md_table t = table_after(md, "## " + title.at(set) + ": " + what);
      ASSERT_EQ(t.cols.size(), n.size() + 2);
      for (size_t i = 0; i < n.size(); i++) EXPECT_EQ(t.cols[i + 2], n[i]);
      size_t count = 0;
      for (auto &row : t.rows) {
        ASSERT_EQ(row.size(), n.size() + 2);
        for (size_t i = 0; i < n.size(); i++) {
          auto &v = (*values)[{set, row[0], std::stoi(row[1]), n[i]}];
          ASSERT_EQ(v.size(), 3u) << row[0] << " " << row[1] << " " << n[i];
          expect_cell(row[i + 2], v, row[0] + "/" + row[1] + "/" + n[i]);
          count++;
        }
      }
      EXPECT_EQ(count, n.size() * 7);
    }
  }

  // Per workload and allocator: the geometric mean over its thread counts
  // of the medians.
  auto figure = [&](cell_map &values, const std::string &set, const std::string &wl,
                    const std::string &a) {
    std::vector<double> meds;
    for (int t : threads_of(wl)) meds.push_back(median(values[{set, wl, t, a}]));
    return geomean(meds);
  };

  // Leaders: the lowest geometric mean of medians.
  for (auto &[set, n] : names) {
    md_table t = table_after(md, "## " + title.at(set) + ": leaders");
    ASSERT_EQ(t.rows.size(), workloads.size());
    for (size_t w = 0; w < workloads.size(); w++) {
      std::string best;
      double best_mean = 0;
      for (const std::string &a : n) {
        double mean = figure(ns, set, workloads[w], a);
        if (best.empty() || mean < best_mean) best = a, best_mean = mean;
      }
      EXPECT_EQ(t.rows[w][0], workloads[w]);
      EXPECT_EQ(t.rows[w][1], best) << set << " " << workloads[w];
    }
  }

  // The burst: resident over live, per set and allocator.
  md_table burst = table_after(md, "## Burst");
  EXPECT_EQ(burst.rows.size(), names["linked"].size() + names["preload"].size());
  for (auto &row : burst.rows) {
    auto &v = rss_per_live[{row[0], "burst", 2, row[1]}];
    ASSERT_EQ(v.size(), 3u) << row[0] << " " << row[1];
    expect_shown(row[3], median(v), row[0] + " " + row[1]);
  }

  // The real program: one run under every preloaded library, the same output.
  csv_file progs = read_csv(out / "programs.csv");
  ASSERT_EQ(progs.rows.size(), names["preload"].size());
  std::map<std::string, std::pair<double, double>> sort_figs;
  for (auto &row : progs.rows) {
    EXPECT_EQ(row["program"], "sort");
    EXPECT_EQ(row["status"], "ok") << row["allocator"];
    EXPECT_EQ(row["digest"], progs.rows[0]["digest"]) << row["allocator"];
    sort_figs[row["allocator"]] = {std::stod(row["wall_ms"]) / 1000,
                                   std::stod(row["peak_rss_kib"]) / 1024};
  }
  EXPECT_NE(md.find("sort the same under every allocator"), std::string::npos);
  md_table wall = table_after(md, "### Wall time (s)");
  ASSERT_EQ(wall.rows.size(), 1u);
  ASSERT_EQ(wall.cols.size(), names["preload"].size() + 1);
  for (size_t i = 0; i < names["preload"].size(); i++)
    expect_cell(wall.rows[0][i + 1], {sort_figs[names["preload"][i]].first}, "sort");

  // The summary: per allocator, the geometric mean over the items of each
  // one's figure over the best peer's (items[0] is driver).
  for (auto &[set, n] : names) {
    SCOPED_TRACE(set);
    std::vector<std::map<std::string, std::pair<double, double>>> items;
    for (auto &wl : workloads) {
      std::map<std::string, std::pair<double, double>> figs;
      for (auto &a : n) figs[a] = {figure(ns, set, wl, a), figure(mib, set, wl, a)};
      items.push_back(figs);
    }
    if (set == "preload") items.push_back(sort_figs);
    md_table t = table_after(md, "### " + title.at(set) + " (");
    ASSERT_EQ(t.rows.size(), n.size());
    for (auto &row : t.rows) {
      std::vector<double> time, memory;
      for (auto &figs : items) {
        double best_t = INFINITY, best_m = INFINITY;
        for (auto &p : kPeers) {
          if (!figs.count(p)) continue;
          best_t = std::min(best_t, figs[p].first);
          // jemalloc is no yardstick of memory where blocks are never written.
          if (p != "jemalloc" || &figs != &items[0])
            best_m = std::min(best_m, figs[p].second);
        }
        time.push_back(figs[row[0]].first / best_t);
        memory.push_back(figs[row[0]].second / best_m);
      }
      expect_shown(row[1], geomean(time), row[0] + " time");
      expect_shown(row[2], geomean(memory), row[0] + " memory");
      EXPECT_EQ(row[3], std::to_string(items.size()) + " of " + std::to_string(items.size()));
    }
  }
  EXPECT_EQ(read_file(out / "summary.md"), md.substr(md.find("## Summary"), read_file(out / "summary.md").size()));

  // Memory plots need samples, which a run of a few milliseconds may not
  // get on a loaded machine; the burst runs long enough for some.
  if (system("command -v gnuplot >/dev/null 2>&1") == 0) {
    for (const char *p : {"preload-driver", "linked-larson", "preload-peak_rss", "memory-burst"})
      for (const char *ext : {".svg", ".png"})
        EXPECT_GT(std::filesystem::file_size(out / "plots" / (std::string(p) + ext)), 1000u)
            << p << ext;
  }
  std::filesystem::remove_all(out);
}


// A workload that runs its allocators in turn several times per round (the
// cache workloads; in tiny mode cache-thrash twice): every run is a row of its
// own, numbered apart from the others, and the table's median, minimum and
// maximum are over all of them, as the mode line and the text say.
TEST(Runner, ExtraRunsPerRoundAllCountInTheCell) {
  std::filesystem::path out;
  auto r = run_tiny("bench_rounds", out,
                    {"--sets", "preload", "--allocators", "glibc", "--workloads",
                     "cache-thrash,driver", "--threads", "1", "--repeats", "2", "--programs",
                     "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  csv_file csv = read_csv(out / "results.csv");
  std::map<std::string, std::vector<double>> ns;
  std::map<std::string, std::set<std::string>> runs;
  for (auto &row : csv.rows) {
    ASSERT_EQ(row["status"], "ok") << row["workload"];
    ns[row["workload"]].push_back(std::stod(row["ns_per_op"]));
    runs[row["workload"]].insert(row["repeat"]);
  }
  EXPECT_EQ(runs["cache-thrash"], (std::set<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(runs["driver"], (std::set<std::string>{"1", "2"}));
  EXPECT_NE(csv.notes["mode"].find("2 (cache-thrash: 4) runs per cell"), std::string::npos)
      << csv.notes["mode"];
  std::string md = read_file(out / "results.md");
  EXPECT_NE(md.find("median over 2 (cache-thrash: 4) runs"), std::string::npos);
  md_table t = table_after(md, "## Preloaded: time per operation");
  const std::regex cell("([0-9.]+) \\(([0-9.]+)–([0-9.]+)\\)");
  size_t seen = 0;
  for (auto &row : t.rows) {
    ASSERT_EQ(row.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(row[2], m, cell)) << row[2];
    const std::vector<double> &v = ns[row[0]];
    ASSERT_EQ(v.size(), row[0] == "cache-thrash" ? 4u : 2u) << row[0];
    expect_shown(m[1], median(v), row[0]);
    expect_shown(m[2], *std::min_element(v.begin(), v.end()), row[0]);
    expect_shown(m[3], *std::max_element(v.begin(), v.end()), row[0]);
    seen++;
  }
  EXPECT_EQ(seen, 2u);
  std::filesystem::remove_all(out);
}

// Every real program the machine has runs under the runner in tiny mode,
// with glibc and with a drop-in library, and its outputs agree.
TEST(Runner, RealProgramsRunAndAgree) {
  std::filesystem::path out;
  auto r = run_tiny("bench_programs", out,
                    {"--sets", "preload", "--allocators", "glibc,bookmalloc", "--workloads",
                     "burst", "--repeats", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  csv_file progs = read_csv(out / "programs.csv");
  std::map<std::string, std::set<std::string>> digests;
  for (auto &row : progs.rows) {
    EXPECT_EQ(row["status"], "ok") << row["program"] << " " << row["allocator"];
    EXPECT_FALSE(row["digest"].empty());
    digests[row["program"]].insert(row["digest"]);
  }
  EXPECT_TRUE(digests.count("sort") && digests.count("python3")) << "coreutils and python3";
  std::string md = read_file(out / "results.md");
  for (auto &[name, d] : digests) {
    EXPECT_EQ(d.size(), 1u) << name;
    EXPECT_NE(md.find(name + " the same under every allocator"), std::string::npos) << name;
  }
  std::filesystem::remove_all(out);
}

}  // namespace
