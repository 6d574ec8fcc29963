// Backups next to the bzip2 programs, on the same files, in one run.
//
// BM_BackupComponentVsBzip2: the sequential writer (KELVANE_BACKUP_THREADS=1,
// BackupComponent over 200 files, 100 MB of text and binary data) next to
// `bzip2 -1 -c` compressing the same files, CPU time, interleaved. The goal
// is a ratio within 1.05.
//
// BM_ParallelBackup: the backup on every core, on 200 files / 100 MB and on
// 20 files / 500 MB, next to sequential `bzip2 -1 -c` (CPU and wall time),
// `lbzip2 -1` and `pbzip2 -1` (wall time, every core), with the backup's
// peak memory and page faults, and its CPU against the sequential writer's
// (cpu_vs_sequential) and against `bzip2 -1` run on every core at once
// (bzip2_all_cores_vs_alone tells what busy cores cost this machine by
// themselves). The archive's data must be bzip2's output byte for byte.
// Goals: the backup's wall time at most bzip2's divided by
// 0.7 * min(cores, files), and no more than lbzip2's; its CPU within 1.05
// of the sequential writer's.
//
// BM_BackupOnThreads: the backup's wall time and page faults on 1 (the
// sequential writer) to 15 threads, and on 3000 small files.
//
// BM_BackupAtItsTurn: what is left of a backup after the stop when it was
// compressed before (BackupPrepare), on 10 000 files: wall and CPU time of
// BackupComponent at the archive's turn, per file, with nothing changed and
// with one file in a hundred changed.
//
// scripts/bench installs lbzip2 and pbzip2, builds and runs this.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "dialogue/dialogue.h"
#include "hive/hive.h"
#include "log/log.h"
#include "patch/backup.h"
#include "patch/backup_prepare.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

uint32_t Next(uint32_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

// Three kinds of content, as an installation holds them: text (sources,
// configuration, logs), structured binary (executables, tables of small
// numbers) and data that does not compress (packed resources, images).
std::string Content(int kind, size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size + 64);
  static const char* const kWords[] = {"server", "config", "=", "true", "false", "<entry", "name=\"", "\"/>",
                                       "int", "return", "0x", "error", "the", "value", "\n", "    ", "//",
                                       "client", "request", "timeout"};
  switch (kind) {
    case 0:
      while (out.size() < size) {
        out += kWords[Next(&seed) % 20];
        out += ' ';
      }
      break;
    case 1:
      for (uint32_t i = 0; out.size() < size; ++i) {
        uint32_t words[4] = {i * 16, Next(&seed) % 256, 0x00401000u + (Next(&seed) % 64) * 4, 0};
        out.append(reinterpret_cast<const char*>(words), sizeof words);
      }
      break;
    default:
      while (out.size() < size) {
        uint32_t word = Next(&seed);
        out.append(reinterpret_cast<const char*>(&word), sizeof word);
      }
      break;
  }
  out.resize(size);
  return out;
}

struct FileSet {
  int count;
  int64_t total_bytes;
  fs::path dir;
  std::string install;
  std::string backups;
  std::vector<std::string> paths;  // host paths of the files
  Hive spec = nullptr;
  Hive manifest = nullptr;
  FILE* null_in = nullptr;  // the front end's answers: OK to every SYNC of the journal
  FILE* null_out = nullptr;

  FileSet(int files, int64_t total) : count(files), total_bytes(total) {
    RealPlatform().KeepFreedMemory();  // as kelvane does at its start
    dir = fs::temp_directory_path() /
          ("kelvane-backup-bench-" + std::to_string(getpid()) + "-" + std::to_string(files));
    install = (dir / "install").string();
    backups = (dir / "backups").string();
    fs::create_directories(dir / "install" / "lib");
    // Sizes from a few KB to a few times the average, scaled to the total.
    uint32_t seed = 12345;
    std::vector<double> weights;
    double sum = 0;
    for (int i = 0; i < files; ++i) {
      double w = 1.0 + (Next(&seed) % 1000) / 10.0;
      w = w * w;
      weights.push_back(w);
      sum += w;
    }
    std::string spec_files, manifest_files;
    for (int i = 0; i < files; ++i) {
      size_t size = static_cast<size_t>(weights[i] / sum * total);
      int kind = i % 5 < 3 ? 0 : i % 5 == 3 ? 1 : 2;
      char file[32];
      snprintf(file, sizeof file, "file%03d.%s", i, kind == 0 ? "txt" : kind == 1 ? "dll" : "pak");
      std::string host = install + "/lib/" + file;
      std::ofstream(host, std::ios::binary) << Content(kind, size, 1000 + i);
      paths.push_back(host);
      std::string name = std::string("lib\\") + file;
      spec_files += "......" + name + "=" + name + "\n";
      manifest_files += "....." + name + "=" + name + "\n";
    }
    // The installed revision records every file, so each is mandatory.
    std::string spec_path = (dir / "spec.hive").string();
    std::string manifest_path = (dir / "manifest.hive").string();
    std::ofstream(spec_path) << "Patch\n.Components\n..core\n...Revision=4\n...Files\n....Win32\n....." KELVANE_ARCH
                                "\n"
                             << spec_files;
    std::ofstream(manifest_path) << "Components\n.core\n..CurrentRevision=3\n..Revisions\n...3\n....Files\n"
                                 << manifest_files;
    HiveCreate(&spec);
    HiveCreate(&manifest);
    if (HiveLoad(spec, spec_path.c_str()) != 0 || HiveLoad(manifest, manifest_path.c_str()) != 0)
      fprintf(stderr, "backup_bench: cannot load the generated hives\n");
    null_in = tmpfile();
    for (int i = 0; i < 1000; ++i) fputs("OK\n", null_in);
    null_out = fopen("/dev/null", "w");
  }
  ~FileSet() {
    HiveFree(spec);
    HiveFree(manifest);
    fclose(null_in);
    fclose(null_out);
    fs::remove_all(dir);
  }
};

// One set at a time: the 500 MB one is made when its benchmark starts.
FileSet& TheFiles(int files, int64_t total) {
  static std::unique_ptr<FileSet> set;
  if (!set || set->count != files || set->total_bytes != total) {
    set.reset();
    set = std::make_unique<FileSet>(files, total);
  }
  return *set;
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cost {
  double wall = 0, cpu = 0;
  double page_faults = 0;
  double peak_mb = 0;    // the process's peak resident memory while it ran
  double before_mb = 0;  // and its resident memory before
};

// Resets the process's peak resident size (Linux: clear_refs 5), so that
// VmHWM afterwards is the peak of what runs in between.
void ResetPeakMemory() {
  FILE* refs = fopen("/proc/self/clear_refs", "w");
  if (!refs) return;
  fputs("5", refs);
  fclose(refs);
}

// A size of /proc/self/status ("VmHWM:", "VmRSS:") in MB.
double StatusMb(const char* field) {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  double kb = 0;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, field, strlen(field)) == 0) kb = atof(line + strlen(field));
  }
  fclose(status);
  return kb / 1024;
}

// BackupComponent with the dialogue and the log sent nowhere, on `threads`
// threads ("" for the default: every processor).
Cost RunBackup(FileSet& files, const char* threads, bool* ok) {
  if (*threads) setenv("KELVANE_BACKUP_THREADS", threads, 1);
  else unsetenv("KELVANE_BACKUP_THREADS");
  rewind(files.null_in);
  FrontEndSetStreams(files.null_in, files.null_out);
  LogSetStream(files.null_out);
  const double before_mb = StatusMb("VmRSS:");
  ResetPeakMemory();
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  double start = Now();
  *ok = BackupComponent(files.spec, files.manifest, "core", 3, files.install.c_str(), files.backups.c_str()) == 1;
  Cost cost;
  cost.wall = Now() - start;
  getrusage(RUSAGE_SELF, &after);
  cost.peak_mb = StatusMb("VmHWM:");
  cost.before_mb = before_mb;
  cost.cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) - Seconds(before.ru_stime);
  cost.page_faults = static_cast<double>(after.ru_minflt - before.ru_minflt);
  LogSetStream(nullptr);
  FrontEndSetStreams(nullptr, nullptr);
  unsetenv("KELVANE_BACKUP_THREADS");
  return cost;
}

// `program -1 -c` over all the files, its output in a file as the archive
// is; the child's wall and CPU time.
Cost RunCompressor(FileSet& files, const char* program, bool* ok) {
  std::string out = (files.dir / (std::string(program) + ".out")).string();
  std::vector<char*> argv = {const_cast<char*>(program), const_cast<char*>("-1"), const_cast<char*>("-c")};
  for (std::string& path : files.paths) argv.push_back(path.data());
  argv.push_back(nullptr);
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    execvp(program, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage;
  *ok = pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  Cost cost;
  cost.wall = Now() - start;
  cost.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  return cost;
}

// `bzip2 -1 -c` on every core at once, each process on its share of the
// files: the CPU that compressing the set costs on this machine when all
// its cores are busy, the measure of what sharing caches and memory adds.
Cost RunCompressorsTogether(FileSet& files, int processes, bool* ok) {
  double start = Now();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv = {const_cast<char*>("bzip2"), const_cast<char*>("-1"), const_cast<char*>("-c")};
      for (size_t i = p; i < files.paths.size(); i += processes) argv.push_back(files.paths[i].data());
      argv.push_back(nullptr);
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      execvp("bzip2", argv.data());
      _exit(127);
    }
    children.push_back(pid);
  }
  Cost cost;
  *ok = true;
  for (pid_t pid : children) {
    int status = 0;
    rusage usage;
    *ok = pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && *ok;
    cost.cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  }
  cost.wall = Now() - start;
  return cost;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The archive's data region: every entry's stream, back to back, which is
// what `bzip2 -1 -c` writes for the same files.
std::string ArchiveData(FileSet& files) {
  std::string archive_path = files.backups + "/core-3.bak";
  int error = 0;
  Archive* archive = ArchiveOpenForReading(archive_path.c_str(), 0, &error);
  if (!archive) return std::string();
  uint64_t total = 0;
  for (uint32_t i = 0; i < ArchiveEntryCount(archive); ++i) total += ArchiveEntryAt(archive, i)->stored_size;
  ArchiveClose(archive, 0, &error);
  return ReadWhole(archive_path).substr(0, total);
}

void BM_BackupComponentVsBzip2(benchmark::State& state) {
  FileSet& files = TheFiles(200, 100 * 1000 * 1000);
  double backup_cpu = 0, bzip2_cpu = 0, backup_faults = 0;
  int64_t n = 0;
  for (auto _ : state) {
    bool backup_ok = true, bzip2_ok = true;
    Cost backup, bzip2;
    // Alternate the order so that neither always meets a warm cache.
    if (n % 2 == 0) {
      backup = RunBackup(files, "1", &backup_ok);
      bzip2 = RunCompressor(files, "bzip2", &bzip2_ok);
    } else {
      bzip2 = RunCompressor(files, "bzip2", &bzip2_ok);
      backup = RunBackup(files, "1", &backup_ok);
    }
    if (!backup_ok || !bzip2_ok) {
      state.SkipWithError(backup_ok ? "bzip2 -1 -c failed" : "BackupComponent failed");
      return;
    }
    state.SetIterationTime(backup.cpu);
    backup_cpu += backup.cpu;
    bzip2_cpu += bzip2.cpu;
    backup_faults += backup.page_faults;
    ++n;
  }
  state.counters["backup_cpu_s"] = backup_cpu / n;
  state.counters["bzip2_cpu_s"] = bzip2_cpu / n;
  state.counters["ratio"] = backup_cpu / bzip2_cpu;
  state.counters["backup_page_faults"] = backup_faults / n;
  state.counters["archive_data_bytes"] = static_cast<double>(ArchiveData(files).size());
  state.counters["bzip2_bytes"] = static_cast<double>(fs::file_size(files.dir / "bzip2.out"));
  state.SetBytesProcessed(n * files.total_bytes);
}
BENCHMARK(BM_BackupComponentVsBzip2)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(4);

void BM_ParallelBackup(benchmark::State& state) {
  FileSet& files = TheFiles(static_cast<int>(state.range(0)), state.range(1) * 1000 * 1000);
  const char* const kPrograms[] = {"bzip2", "lbzip2", "pbzip2"};
  std::map<std::string, Cost> sums;
  int64_t n = 0;
  for (auto _ : state) {
    bool ok = true;
    for (const char* program : kPrograms) {
      Cost cost = RunCompressor(files, program, &ok);
      if (!ok) {
        state.SkipWithError((std::string(program) + " -1 -c failed (scripts/bench installs it)").c_str());
        return;
      }
      sums[program].wall += cost.wall;
      sums[program].cpu += cost.cpu;
    }
    const int cores = static_cast<int>(RealPlatform().ProcessorCount());
    Cost together = RunCompressorsTogether(files, std::min(cores, files.count), &ok);
    Cost sequential = RunBackup(files, "1", &ok);
    Cost backup = ok ? RunBackup(files, "", &ok) : Cost();
    if (!ok) {
      state.SkipWithError("BackupComponent or bzip2 on every core failed");
      return;
    }
    sums["together"].cpu += together.cpu;
    sums["sequential"].cpu += sequential.cpu;
    state.SetIterationTime(backup.wall);
    sums["backup"].wall += backup.wall;
    sums["backup"].cpu += backup.cpu;
    sums["backup"].page_faults += backup.page_faults;
    sums["backup"].peak_mb = std::max(sums["backup"].peak_mb, backup.peak_mb);
    sums["backup"].before_mb = std::max(sums["backup"].before_mb, backup.before_mb);
    ++n;
  }
  if (ArchiveData(files) != ReadWhole((files.dir / "bzip2.out").string())) {
    state.SkipWithError("the archive's data is not bzip2's output");
    return;
  }
  const double cores = RealPlatform().ProcessorCount();
  const double bzip2_wall = sums["bzip2"].wall / n;
  const double backup_wall = sums["backup"].wall / n;
  state.counters["cores"] = cores;
  state.counters["bzip2_cpu_s"] = sums["bzip2"].cpu / n;
  state.counters["bzip2_wall_s"] = bzip2_wall;
  state.counters["lbzip2_wall_s"] = sums["lbzip2"].wall / n;
  state.counters["lbzip2_cpu_s"] = sums["lbzip2"].cpu / n;
  state.counters["pbzip2_wall_s"] = sums["pbzip2"].wall / n;
  state.counters["pbzip2_cpu_s"] = sums["pbzip2"].cpu / n;
  state.counters["backup_wall_s"] = backup_wall;
  state.counters["backup_cpu_s"] = sums["backup"].cpu / n;
  state.counters["sequential_cpu_s"] = sums["sequential"].cpu / n;
  state.counters["cpu_vs_sequential"] = sums["backup"].cpu / sums["sequential"].cpu;
  state.counters["bzip2_on_all_cores_cpu_s"] = sums["together"].cpu / n;
  state.counters["bzip2_all_cores_vs_alone"] = sums["together"].cpu / sums["bzip2"].cpu;
  state.counters["goal_wall_s"] = bzip2_wall / (0.7 * std::min(cores, static_cast<double>(files.count)));
  state.counters["speedup"] = bzip2_wall / backup_wall;
  state.counters["vs_lbzip2"] = backup_wall / (sums["lbzip2"].wall / n);
  state.counters["backup_peak_mb"] = sums["backup"].peak_mb;
  state.counters["rss_before_mb"] = sums["backup"].before_mb;
  state.counters["backup_page_faults"] = sums["backup"].page_faults / n;
  state.SetBytesProcessed(n * files.total_bytes);
}
BENCHMARK(BM_ParallelBackup)
    ->ArgNames({"files", "MB"})
    ->Args({200, 100})
    ->Args({20, 500})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

// How the backup's wall time goes with the number of threads
// (KELVANE_BACKUP_THREADS; 1 is the sequential writer), on the 200-file set
// and on 3000 small files (30 MB), where the compressor's working memory,
// taken anew for each file, would cost page faults.
void BM_BackupOnThreads(benchmark::State& state) {
  FileSet& files = TheFiles(static_cast<int>(state.range(1)), state.range(2) * 1000 * 1000);
  const std::string threads = std::to_string(state.range(0));
  Cost sum;
  int64_t n = 0;
  for (auto _ : state) {
    bool ok = true;
    Cost cost = RunBackup(files, threads.c_str(), &ok);
    if (!ok) {
      state.SkipWithError("BackupComponent failed");
      return;
    }
    state.SetIterationTime(cost.wall);
    sum.wall += cost.wall;
    sum.cpu += cost.cpu;
    sum.page_faults += cost.page_faults;
    ++n;
  }
  state.counters["backup_wall_s"] = sum.wall / n;
  state.counters["backup_cpu_s"] = sum.cpu / n;
  state.counters["backup_page_faults"] = sum.page_faults / n;
  state.counters["page_faults_per_file"] = sum.page_faults / n / files.count;
  state.SetBytesProcessed(n * files.total_bytes);
}
BENCHMARK(BM_BackupOnThreads)
    ->ArgNames({"threads", "files", "MB"})
    ->Args({1, 200, 100})
    ->Args({2, 200, 100})
    ->Args({4, 200, 100})
    ->Args({8, 200, 100})
    ->Args({15, 200, 100})
    ->Args({1, 3000, 30})
    ->Args({15, 3000, 30})
    ->Args({1, 1, 25})
    ->Args({15, 1, 25})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_BackupAtItsTurn(benchmark::State& state) {
  FileSet& files = TheFiles(10000, 100 * 1000 * 1000);
  const bool changes = state.range(0) != 0;
  fs::create_directories(files.backups);
  usleep(20000);  // past the file system's clock tick of the files' last writes
  Cost turn, prepare;
  int64_t n = 0;
  for (auto _ : state) {
    rewind(files.null_in);
    FrontEndSetStreams(files.null_in, files.null_out);
    LogSetStream(files.null_out);
    double start = Now();
    BackupPrepare(files.spec, files.manifest, files.install.c_str(), files.backups.c_str());
    prepare.wall += Now() - start;
    if (changes) {
      for (size_t i = 0; i < files.paths.size(); i += 100) std::ofstream(files.paths[i], std::ios::app) << "changed";
    }
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    start = Now();
    bool ok = BackupComponent(files.spec, files.manifest, "core", 3, files.install.c_str(), files.backups.c_str()) == 1;
    double wall = Now() - start;
    getrusage(RUSAGE_SELF, &after);
    BackupPreparedDiscard();
    LogSetStream(nullptr);
    FrontEndSetStreams(nullptr, nullptr);
    if (!ok) {
      state.SkipWithError("BackupComponent failed");
      return;
    }
    state.SetIterationTime(wall);
    turn.wall += wall;
    turn.cpu += Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) - Seconds(before.ru_stime);
    ++n;
  }
  state.counters["files"] = files.count;
  state.counters["prepare_wall_s"] = prepare.wall / n;
  state.counters["turn_wall_s"] = turn.wall / n;
  state.counters["turn_cpu_s"] = turn.cpu / n;
  state.counters["turn_us_per_file"] = turn.wall / n / files.count * 1e6;
}
BENCHMARK(BM_BackupAtItsTurn)
    ->ArgNames({"changed"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
