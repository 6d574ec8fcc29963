// Reading and writing a large manifest, next to a plain line read of the same
// file, and keyed-table lookups in a table of a million keys. BM_HiveLoad
// loads again and again in one process, which reuses the memory of the load
// before; BM_HiveLoadColdProcess loads once per fresh process (this program
// run again with --load-once), as kelvane does, so that the pages the load
// faults in and the system zeroes are paid each time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "hive/hive.h"
#include "hive/keyed_table.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

constexpr int kComponents = 20000;
constexpr int kRevisionsPerComponent = 5;  // 100 000 component revisions

// The generated input on disk that the load, save and line-read benchmarks share. The process ID
// in the directory name keeps concurrent runs apart, and the destructor removes the whole
// directory, the saved copy included.
struct Manifest {
  fs::path dir;
  std::string path;
  std::string save_path;
  int64_t bytes = 0;

  Manifest() {
    dir = fs::temp_directory_path() / ("kelvane-hive-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    path = (dir / "manifest.hive").string();
    save_path = (dir / "saved.hive").string();
    std::ofstream out(path, std::ios::binary);
    out << "Product\n.LongName=Example Server\n.Version=7.1.3\n.InstallDir=C:\\Example\n"
           ".BackupDir=C:\\Example\\.backups\n.Base=Base\n";
    out << "Patches\n.Base\n..Uses\n";
    for (int c = 0; c < kComponents; ++c) out << "...comp" << c << "=" << kRevisionsPerComponent << "\n";
    out << "Components\n";
    for (int c = 0; c < kComponents; ++c) {
      // Nesting is written as leading dots. A component takes 3 lines here plus 5 revisions of 5
      // lines each, 28 in all, so 20000 components give 560000 lines. With the 20000 under Uses
      // and 10 other lines, the file has 580010.
      out << ".comp" << c << "\n..CurrentRevision=" << kRevisionsPerComponent << "\n..Revisions\n";
      for (int r = 1; r <= kRevisionsPerComponent; ++r) {
        out << "..." << r << "\n....RefCount=1\n....Files\n";
        for (int f = 0; f < 2; ++f) {
          char name[64];
          snprintf(name, sizeof name, "bin\\c%05d_%d.dll", c, f);
          out << "....." << name << "=" << name << "\n";
        }
      }
    }
    // Closing flushes the stream's buffer. Without it, the size taken next could miss the tail of
    // the file, and every throughput figure would be too low.
    out.close();
    bytes = static_cast<int64_t>(fs::file_size(path));
  }
  ~Manifest() { fs::remove_all(dir); }
};

// Built on first use and removed at normal exit. A --load-once child never calls this, so it
// neither writes a manifest of its own nor deletes its parent's.
Manifest& TheManifest() {
  static Manifest manifest;
  return manifest;
}

void BM_PlainLineRead(benchmark::State& state) {
  Manifest& manifest = TheManifest();
  for (auto _ : state) {
    FILE* file = fopen(manifest.path.c_str(), "r");
    char line[1023];
    int64_t lines = 0;
    while (fgets(line, sizeof line, file)) ++lines;
    fclose(file);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * manifest.bytes);
}
BENCHMARK(BM_PlainLineRead)->Unit(benchmark::kMillisecond);

void BM_HiveLoad(benchmark::State& state) {
  Manifest& manifest = TheManifest();
  for (auto _ : state) {
    Hive hive;
    HiveCreate(&hive);
    if (HiveLoad(hive, manifest.path.c_str()) != 0) state.SkipWithError("load failed");
    // Freeing stays outside the measured time; BM_HiveFree measures it separately.
    state.PauseTiming();
    HiveFree(hive);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * manifest.bytes);
}
BENCHMARK(BM_HiveLoad)->Unit(benchmark::kMillisecond);

// Times load and save together, so the cost of saving is the difference from BM_HiveLoad. Each
// iteration writes to the same save path.
void BM_HiveLoadAndSave(benchmark::State& state) {
  Manifest& manifest = TheManifest();
  for (auto _ : state) {
    Hive hive;
    HiveCreate(&hive);
    if (HiveLoad(hive, manifest.path.c_str()) != 0) state.SkipWithError("load failed");
    if (HiveSave(hive, manifest.save_path.c_str()) != 0) state.SkipWithError("save failed");
    state.PauseTiming();
    HiveFree(hive);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * manifest.bytes);
}
BENCHMARK(BM_HiveLoadAndSave)->Unit(benchmark::kMillisecond);

void BM_HiveFree(benchmark::State& state) {
  Manifest& manifest = TheManifest();
  for (auto _ : state) {
    state.PauseTiming();
    Hive hive;
    HiveCreate(&hive);
    HiveLoad(hive, manifest.path.c_str());
    state.ResumeTiming();
    HiveFree(hive);
  }
}
BENCHMARK(BM_HiveFree)->Unit(benchmark::kMillisecond);

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The child's side: one load, its seconds written to out_fd.
int LoadOnce(const char* path, int out_fd) {
  RealPlatform().KeepFreedMemory();  // as kelvane does at its start
  auto start = std::chrono::steady_clock::now();
  Hive hive;
  HiveCreate(&hive);
  int result = HiveLoad(hive, path);
  double seconds = SecondsSince(start);
  // Nothing is written on failure, so the parent's read meets end of file and reports the cold
  // load as failed.
  if (result != 0) return 1;
  char text[64];
  int length = snprintf(text, sizeof text, "%.9f\n", seconds);
  return write(out_fd, text, static_cast<size_t>(length)) == length ? 0 : 1;
}

std::string g_self;  // this program, to be run again for each cold load

void BM_HiveLoadColdProcess(benchmark::State& state) {
  Manifest& manifest = TheManifest();
  // load sums the seconds the children measured around the load itself; process sums what the
  // parent sees, from before the fork until the child is reaped, so it also holds exec, startup
  // and exit.
  double load = 0, process = 0, faults = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      std::string fd = std::to_string(pipe_fds[1]);
      // The pipe's write end stays open across exec because pipe() sets no close-on-exec flag, so
      // its number can be passed as text. Program, flag, path and descriptor make the argc of 4
      // that main tests for.
      execl(g_self.c_str(), g_self.c_str(), "--load-once", manifest.path.c_str(), fd.c_str(), nullptr);
      // _exit skips static destructors. A plain exit here would run the child's copy of ~Manifest
      // and delete the directory the parent is still using.
      _exit(127);
    }
    // The parent must drop its own write end before reading, or a child that dies without writing
    // would leave read blocked forever.
    close(pipe_fds[1]);
    char text[64] = {0};
    // One read is enough, since the child sends its short line in a single write. The zeroed last
    // byte keeps the text terminated for atof.
    ssize_t n = read(pipe_fds[0], text, sizeof text - 1);
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage = {};
    // wait4 gives the usage of this one child, so the faults counted below cover its whole life,
    // program startup included.
    wait4(pid, &status, 0, &usage);
    double seconds = SecondsSince(start);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the cold load failed");
      break;
    }
    state.SetIterationTime(atof(text));
    load += atof(text);
    process += seconds;
    faults += static_cast<double>(usage.ru_minflt);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["load_s"] = load / n;
  state.counters["process_s"] = process / n;
  state.counters["page_faults"] = faults / n;
  state.SetBytesProcessed(state.iterations() * manifest.bytes);
}
BENCHMARK(BM_HiveLoadColdProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

struct BigTable {
  static constexpr int kKeys = 1000000;
  std::vector<char> keys;  // kKeys keys of kKeyBytes, each NUL-terminated
  static constexpr int kKeyBytes = 16;
  KeyedTable* table;

  // The vector gets its full size at once and never grows, so the key pointers handed to the table
  // stay valid. Key i starts at byte 16 * i, and the longest, "key999999", needs 10 of its 16
  // bytes.
  BigTable() : keys(static_cast<size_t>(kKeys) * kKeyBytes) {
    table = KeyedTableCreate(0, 0, 0);
    for (int i = 0; i < kKeys; ++i) {
      char* key = &keys[static_cast<size_t>(i) * kKeyBytes];
      snprintf(key, kKeyBytes, "key%d", i);
      KeyedTableInsert(table, key, 0, key, 4);
    }
  }
};

void BM_KeyedTableFind(benchmark::State& state) {
  // Static, because the library may call this function several times while settling the iteration
  // count; the million inserts run once, before the timed loop.
  static BigTable big;
  uint32_t i = 0;
  for (auto _ : state) {
    // A stride that visits the keys in a scattered order.
    i = (i + 7919) % BigTable::kKeys;
    // 7919 shares no factor with 1000000, so all keys are visited before one repeats. Lookups
    // start at key7919, and the 127th wraps round to key5713.
    KeyedTableEntry* entry = KeyedTableFind(big.table, &big.keys[static_cast<size_t>(i) * BigTable::kKeyBytes], 0);
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_KeyedTableFind);

}  // namespace

int main(int argc, char** argv) {
  // Must come before benchmark::Initialize, so that the child does its one load without starting
  // the library or running benchmarks.
  if (argc == 4 && strcmp(argv[1], "--load-once") == 0) return LoadOnce(argv[2], atoi(argv[3]));
  g_self = "/proc/self/exe";
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminating NUL, hence the explicit length. If it fails, g_self keeps the
  // /proc path, which still names this program in the forked child.
  if (length > 0) g_self.assign(self, static_cast<size_t>(length));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
