// The CPU time of a backup (BackupComponent over 200 files, 100 MB of text
// and binary data) next to `bzip2 -1 -c` compressing the same files, both in
// the same run and interleaved. The goal is a ratio within 1.05.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "log/log.h"
#include "frontend/frontend.h"
#include "hive/hive.h"
#include "patch/backup.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr int64_t kTotalBytes = 100 * 1000 * 1000;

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
  fs::path dir;
  std::string install;
  std::string backups;
  std::vector<std::string> paths;  // host paths of the files
  Hive spec = nullptr;
  Hive manifest = nullptr;
  FILE* null_in = nullptr;
  FILE* null_out = nullptr;

  FileSet() {
    dir = fs::temp_directory_path() / ("kelvane-backup-bench-" + std::to_string(getpid()));
    install = (dir / "install").string();
    backups = (dir / "backups").string();
    fs::create_directories(dir / "install" / "lib");
    // Sizes from 10 KB to a few MB, scaled to the total.
    uint32_t seed = 12345;
    std::vector<double> weights;
    double sum = 0;
    for (int i = 0; i < kFiles; ++i) {
      double w = 1.0 + (Next(&seed) % 1000) / 10.0;
      w = w * w;
      weights.push_back(w);
      sum += w;
    }
    std::string spec_files, manifest_files;
    for (int i = 0; i < kFiles; ++i) {
      size_t size = static_cast<size_t>(weights[i] / sum * kTotalBytes);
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
    null_in = fopen("/dev/null", "r");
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

FileSet& TheFiles() {
  static FileSet files;
  return files;
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double SelfCpu() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// BackupComponent with the dialogue and the log sent nowhere; its CPU time.
double RunBackup(FileSet& files, bool* ok) {
  FrontEndSetStreams(files.null_in, files.null_out);
  LogSetStream(files.null_out);
  double before = SelfCpu();
  *ok = BackupComponent(files.spec, files.manifest, "core", 3, files.install.c_str(), files.backups.c_str()) == 1;
  double cpu = SelfCpu() - before;
  LogSetStream(nullptr);
  FrontEndSetStreams(nullptr, nullptr);
  return cpu;
}

// One `bzip2 -1 -c` over all the files, its output in a file as the archive
// is; the child's CPU time.
double RunBzip2(FileSet& files, bool* ok) {
  std::string out = (files.dir / "bzip2.out").string();
  std::vector<char*> argv = {const_cast<char*>("bzip2"), const_cast<char*>("-1"), const_cast<char*>("-c")};
  for (std::string& path : files.paths) argv.push_back(path.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    execvp("bzip2", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage;
  *ok = pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return *ok ? Seconds(usage.ru_utime) + Seconds(usage.ru_stime) : 0;
}

int64_t StoredBytes(FileSet& files) {
  int error = 0;
  Archive* archive = ArchiveOpenForReading((files.backups + "/core-3.bak").c_str(), 0, &error);
  if (!archive) return -1;
  int64_t total = 0;
  for (uint32_t i = 0; i < ArchiveEntryCount(archive); ++i) total += ArchiveEntryAt(archive, i)->stored_size;
  ArchiveClose(archive, 0, &error);
  return total;
}

void BM_BackupComponentVsBzip2(benchmark::State& state) {
  FileSet& files = TheFiles();
  double backup_cpu = 0, bzip2_cpu = 0;
  int64_t n = 0;
  for (auto _ : state) {
    bool backup_ok = true, bzip2_ok = true;
    double backup = 0, bzip2 = 0;
    // Alternate the order so that neither always meets a warm cache.
    if (n % 2 == 0) {
      backup = RunBackup(files, &backup_ok);
      bzip2 = RunBzip2(files, &bzip2_ok);
    } else {
      bzip2 = RunBzip2(files, &bzip2_ok);
      backup = RunBackup(files, &backup_ok);
    }
    if (!backup_ok || !bzip2_ok) {
      state.SkipWithError(backup_ok ? "bzip2 -1 -c failed" : "BackupComponent failed");
      return;
    }
    state.SetIterationTime(backup);
    backup_cpu += backup;
    bzip2_cpu += bzip2;
    ++n;
  }
  state.counters["backup_cpu_s"] = backup_cpu / n;
  state.counters["bzip2_cpu_s"] = bzip2_cpu / n;
  state.counters["ratio"] = backup_cpu / bzip2_cpu;
  state.counters["archive_data_bytes"] = static_cast<double>(StoredBytes(files));
  state.counters["bzip2_bytes"] = static_cast<double>(fs::file_size(files.dir / "bzip2.out"));
  state.SetBytesProcessed(n * kTotalBytes);
}
BENCHMARK(BM_BackupComponentVsBzip2)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
