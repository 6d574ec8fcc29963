// The wall time of replacing 2 000 small files, interleaved in one run:
//   plain:    each through a synced temporary renamed over it, its directory
//             synced (the atomic-replace helper's way), no journal;
//   journal:  the same inside a transaction: records in batches of 100, as
//             the extractions arrive between SYNCs, then the commit;
//   batched:  the journal with unsynced writes and one sync pass at the end
//             (TransactionSyncRecorded), as a front end may write instead.
// Small files make this the journal's worst case; the goal for a whole
// installation is a ratio within 1.1 of plain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "transaction/transaction.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr size_t kBatch = 100;
constexpr int kDirs = 20;

struct Tree {
  fs::path root;
  std::vector<std::string> files;
};

Tree MakeTree() {
  Tree tree;
  tree.root = fs::temp_directory_path() / "kelvane-transaction-bench";
  fs::remove_all(tree.root);
  for (int i = 0; i < kFiles; ++i) {
    fs::path dir = tree.root / ("d" + std::to_string(i % kDirs));
    fs::create_directories(dir);
    std::string path = (dir / ("f" + std::to_string(i) + ".dat")).string();
    FILE* file = fopen(path.c_str(), "wb");
    std::string data(4096, static_cast<char>('a' + i % 26));
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
    tree.files.push_back(path);
  }
  return tree;
}

void Replace(const std::string& path, const std::string& data, bool synced) {
  std::string temp = path + ".new-000000000000";
  FILE* file = Plat().FileCreateExclusive(temp.c_str(), "wb", 0644);
  Plat().FileWrite(data.data(), data.size(), file);
  if (synced) Plat().FileSync(file);
  Plat().FileClose(file);
  Plat().FileReplace(temp.c_str(), path.c_str());
  if (synced) Plat().DirectorySync(fs::path(path).parent_path().string().c_str());
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RunPlain(const Tree& tree, const std::string& data) {
  auto start = std::chrono::steady_clock::now();
  for (const std::string& path : tree.files) Replace(path, data, true);
  return Seconds(start);
}

// Where the journal's own time goes, summed over the runs.
struct Phases {
  double record = 0, sync = 0, commit = 0;
};

double RunJournalled(const Tree& tree, const std::string& data, bool batched_sync, Phases* phases) {
  auto start = std::chrono::steady_clock::now();
  Transaction txn;
  std::string error;
  if (TransactionBegin(&txn, tree.root.string().c_str(), "", &error) != kTransactionStarted) return -1;
  for (size_t first = 0; first < tree.files.size(); first += kBatch) {
    std::vector<std::string> batch(tree.files.begin() + first,
                                   tree.files.begin() + std::min(tree.files.size(), first + kBatch));
    auto record = std::chrono::steady_clock::now();
    if (!TransactionRecordFiles(&txn, batch, kTransactionKeepLink, &error)) return -1;
    phases->record += Seconds(record);
    for (const std::string& path : batch) Replace(path, data, !batched_sync);
  }
  auto sync = std::chrono::steady_clock::now();
  if (batched_sync && !TransactionSyncRecorded(&txn, &error)) return -1;
  phases->sync += Seconds(sync);
  auto commit = std::chrono::steady_clock::now();
  if (TransactionCommit(&txn, &error) != kTransactionCommitted) return -1;
  phases->commit += Seconds(commit);
  return Seconds(start);
}

void BM_ReplaceWithAndWithoutJournal(benchmark::State& state) {
  Tree tree = MakeTree();
  std::string data(4096, 'z');
  double plain = 0, journal = 0, batched = 0;
  Phases journal_phases, batched_phases;
  for (auto _ : state) {
    double times[3] = {RunPlain(tree, data), RunJournalled(tree, data, false, &journal_phases),
                       RunJournalled(tree, data, true, &batched_phases)};
    if (times[1] < 0 || times[2] < 0) {
      state.SkipWithError("the journal failed");
      break;
    }
    plain += times[0];
    journal += times[1];
    batched += times[2];
    state.SetIterationTime(times[0] + times[1] + times[2]);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["plain_s"] = plain / n;
  state.counters["journal_s"] = journal / n;
  state.counters["journal_ratio"] = journal / plain;
  state.counters["journal_record_s"] = journal_phases.record / n;
  state.counters["journal_commit_s"] = journal_phases.commit / n;
  state.counters["batched_s"] = batched / n;
  state.counters["batched_ratio"] = batched / plain;
  state.counters["batched_sync_s"] = batched_phases.sync / n;
  fs::remove_all(tree.root);
}

BENCHMARK(BM_ReplaceWithAndWithoutJournal)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
