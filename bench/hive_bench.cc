// Reading and writing a large manifest, next to a plain line read of the same
// file, and keyed-table lookups in a table of a million keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "hive/hive.h"
#include "hive/keyed_table.h"

namespace {

namespace fs = std::filesystem;

constexpr int kComponents = 20000;
constexpr int kRevisionsPerComponent = 5;  // 100 000 component revisions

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
    out.close();
    bytes = static_cast<int64_t>(fs::file_size(path));
  }
  ~Manifest() { fs::remove_all(dir); }
};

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
    state.PauseTiming();
    HiveFree(hive);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * manifest.bytes);
}
BENCHMARK(BM_HiveLoad)->Unit(benchmark::kMillisecond);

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

struct BigTable {
  static constexpr int kKeys = 1000000;
  std::vector<char> keys;  // kKeys keys of kKeyBytes, each NUL-terminated
  static constexpr int kKeyBytes = 16;
  KeyedTable* table;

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
  static BigTable big;
  uint32_t i = 0;
  for (auto _ : state) {
    // A stride that visits the keys in a scattered order.
    i = (i + 7919) % BigTable::kKeys;
    KeyedTableEntry* entry = KeyedTableFind(big.table, &big.keys[static_cast<size_t>(i) * BigTable::kKeyBytes], 0);
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_KeyedTableFind);

}  // namespace

BENCHMARK_MAIN();
