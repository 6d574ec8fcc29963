// The front end's own cost, in whole runs of kelvane-frontend and kelvane,
// each pair interleaved in one run:
// - a patch installation of 10 000 files, with backups:
//     plain:        --no-transaction: each extracted file synced as it is
//                   copied (what the front end did before transactions);
//     transaction:  the run's journal: a record per SYNC group, the old files
//                   kept by hard link, one sync pass and the commit at the end;
// - the same patch without backups against `cp -a` of its package tree;
// - the listing of a spec file of 100 000 components through the front end
//   against kelvane alone, its one question answered from a pipe, and
//   against kelvane writing into a pipe that cat reads: the least that any
//   reader of kelvane's output costs.
// Each goal is a ratio within 1.1. Each installation starts from the same
// installed base, put back (and synced) outside the timing.
//   build/frontend_bench                       (TMPDIR=/dev/shm for tmpfs)
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "whole_run.h"

namespace {

namespace fs = std::filesystem;
using namespace whole_run;

double TimedPatch(const Setup& setup, bool transaction, bool* ok, bool backup = true) {
  PutBack(setup);
  auto start = std::chrono::steady_clock::now();
  *ok = RunFrontEnd(setup, setup.patch_spec, setup.patch_package, transaction, backup) == 0 && *ok;
  return Seconds(start);
}

double TimedCopy(const Setup& setup, bool* ok) {
  fs::path copy = setup.root / "copy";
  fs::remove_all(copy);
  sync();
  auto start = std::chrono::steady_clock::now();
  *ok = RunQuiet({"/bin/cp", "-a", setup.patch_package, copy.string()}) == 0 && *ok;
  return Seconds(start);
}

void BM_PatchOf10000FilesWithAndWithoutTransaction(benchmark::State& state) {
  Setup setup;
  if (!Prepare(&setup, "kelvane-frontend-bench")) {
    state.SkipWithError("the base installation failed");
    return;
  }
  double plain = 0, journal = 0;
  int round = 0;
  for (auto _ : state) {
    bool ok = true;
    // Alternating which goes first, so that neither always meets a warmer disk.
    double first = TimedPatch(setup, round % 2 == 0, &ok);
    double second = TimedPatch(setup, round % 2 != 0, &ok);
    if (!ok) {
      state.SkipWithError("a patch installation failed");
      break;
    }
    journal += round % 2 == 0 ? first : second;
    plain += round % 2 == 0 ? second : first;
    state.SetIterationTime(first + second);
    ++round;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["files"] = setup.shape.components * setup.shape.files_per_component;
  state.counters["plain_s"] = plain / n;
  state.counters["transaction_s"] = journal / n;
  state.counters["ratio"] = journal / plain;
  fs::remove_all(setup.root);
}

BENCHMARK(BM_PatchOf10000FilesWithAndWithoutTransaction)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(4);

// BACKUP=no, so that what is left is the copying: the front end's cost shows
// against cp -a of the same tree.
void BM_PatchOf10000FilesAgainstCopy(benchmark::State& state) {
  Setup setup;
  if (!Prepare(&setup, "kelvane-frontend-bench")) {
    state.SkipWithError("the base installation failed");
    return;
  }
  double install = 0, copy = 0;
  int round = 0;
  for (auto _ : state) {
    bool ok = true;
    double first = round % 2 == 0 ? TimedPatch(setup, true, &ok, false) : TimedCopy(setup, &ok);
    double second = round % 2 == 0 ? TimedCopy(setup, &ok) : TimedPatch(setup, true, &ok, false);
    if (!ok) {
      state.SkipWithError("a patch installation or the copy failed");
      break;
    }
    install += round % 2 == 0 ? first : second;
    copy += round % 2 == 0 ? second : first;
    state.SetIterationTime(first + second);
    ++round;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["files"] = setup.shape.components * setup.shape.files_per_component;
  state.counters["frontend_s"] = install / n;
  state.counters["cp_s"] = copy / n;
  state.counters["ratio"] = install / copy;
  fs::remove_all(setup.root);
}

BENCHMARK(BM_PatchOf10000FilesAgainstCopy)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);

constexpr int kListedComponents = 100000;

// A spec file of 100 000 components, each with a requirement and two files.
std::string WriteListingSpec(const fs::path& root) {
  std::string example = Slurp(KELVANE_SOURCE_DIR + std::string("/examples/base.hive"));
  std::string spec = example.substr(0, example.find("\nPatch\n") + 1);
  spec += "Patch\n.Components\n";
  for (int c = 0; c < kListedComponents; ++c) {
    std::string name = "component" + std::to_string(c);
    spec += ".." + name + "\n...Revision=" + std::to_string(1 + c % 7) + "\n...Requires\n....component" +
            std::to_string(c / 2) + "=1\n...Files\n....Win32\n....." + KELVANE_ARCH + "\n......bin\\" + name +
            ".dll=bin\\" + name + ".dll\n......doc\\" + name + ".txt=\n";
  }
  std::string path = (root / "listing.hive").string();
  Spill(path, spec);
  return path;
}

void BM_ListingOf100000Components(benchmark::State& state) {
  fs::path root = fs::temp_directory_path() / ("kelvane-listing-bench." + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::string spec = WriteListingSpec(root);
  std::string answers = (root / "answers").string();
  Spill(answers, "yes\n");
  std::string kelvane = Program("kelvane", KELVANE_BINARY);
  std::vector<std::string> frontend = {Program("kelvane-frontend", KELVANE_FRONTEND_BINARY), "--kelvane", kelvane,
                                       "--package", root.string(), "--set", "LISTCOMPONENTS=yes", spec};
  std::vector<std::string> alone = {kelvane, spec};
  std::vector<std::string> piped = {"/bin/sh", "-c", "\"$0\" \"$1\" | cat", kelvane, spec};
  double through = 0, direct = 0, pipe = 0;
  int round = 0;
  for (auto _ : state) {
    bool ok = true;
    double times[3];
    // The three in turn, each round starting with the next.
    for (int i = 0; i < 3; ++i) {
      int which = (i + round) % 3;
      auto start = std::chrono::steady_clock::now();
      ok = (which == 0 ? RunQuiet(frontend) : RunQuiet(which == 1 ? alone : piped, answers)) == 0 && ok;
      times[which] = Seconds(start);
    }
    if (!ok) {
      state.SkipWithError("a listing failed");
      break;
    }
    through += times[0];
    direct += times[1];
    pipe += times[2];
    state.SetIterationTime(times[0] + times[1] + times[2]);
    ++round;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["components"] = kListedComponents;
  state.counters["frontend_s"] = through / n;
  state.counters["kelvane_s"] = direct / n;
  state.counters["cat_s"] = pipe / n;
  state.counters["ratio"] = through / direct;
  state.counters["cat_ratio"] = pipe / direct;
  fs::remove_all(root);
}

BENCHMARK(BM_ListingOf100000Components)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
