// The wall time of a whole patch installation of 10 000 files through
// kelvane-frontend and kelvane, with backups, interleaved in one run:
//   plain:        --no-transaction: each extracted file synced as it is
//                 copied (what the front end did before transactions);
//   transaction:  the run's journal: a record per SYNC group, the old files
//                 kept by hard link, one sync pass and the commit at the end.
// The goal is a ratio within 1.1. Each run starts from the same installed
// base, put back (and synced) outside the timing.
//   build/frontend_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kComponents = 4;
constexpr int kFilesPerComponent = 2500;
constexpr int kDirsPerComponent = 25;

struct Setup {
  fs::path root, product, system, pristine, pristine_system;
  std::string base_spec, patch_spec, base_package, patch_package;
};

std::string Slurp(const std::string& path) {
  std::string data;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, n);
    fclose(file);
  }
  return data;
}

void Spill(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  if (FILE* file = fopen(path.string().c_str(), "wb")) {
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
  }
}

// The example spec's product section with a lock of the benchmark's own, and
// the components' lists; the package files in 2 KB, mostly compressible.
std::string WriteRevision(const Setup& setup, int revision, const std::string& package) {
  std::string example = Slurp(KELVANE_SOURCE_DIR + std::string(revision == 1 ? "/examples/base.hive" : "/examples/patch.hive"));
  std::string spec = example.substr(0, example.find("\nPatch\n") + 1);
  size_t lock = spec.find("LockName=KelvaneSampleServer");
  spec.replace(lock, 28, "LockName=KelvaneFrontEndBench." + std::to_string(getpid()));
  spec += revision == 1 ? "Patch\n.Components\n" : "Patch\n.Name=BP1\n.Components\n";
  for (int c = 0; c < kComponents; ++c) {
    spec += "..c" + std::to_string(c) + "\n...Revision=" + std::to_string(revision) + "\n...Files\n....Win32\n....." +
            KELVANE_ARCH + "\n";
    for (int i = 0; i < kFilesPerComponent; ++i) {
      std::string relative = "c" + std::to_string(c) + "/d" + std::to_string(i % kDirsPerComponent) + "/f" +
                             std::to_string(i) + ".dat";
      std::string name = relative;
      for (char& ch : name)
        if (ch == '/') ch = '\\';
      spec += "......" + name + "=\n";
      std::string data = name + " revision " + std::to_string(revision) + "\n";
      data += std::string(2048 - data.size(), static_cast<char>('a' + (i + revision) % 26));
      Spill(fs::path(package) / relative, data);
    }
  }
  std::string path = (setup.root / (revision == 1 ? "base.hive" : "patch.hive")).string();
  Spill(path, spec);
  return path;
}

int RunFrontEnd(const Setup& setup, const std::string& spec, const std::string& package, bool transaction) {
  std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", package,
                                   "--set", "SILENT=yes", "--set", "INSTALLDIR=" + setup.product.string(),
                                   "--set", "BACKUP=yes", "--set", "LOCALONLY=no",
                                   "--set", "logfile=" + (setup.root / "install.log").string()};
  if (!transaction) args.push_back("--no-transaction");
  args.push_back(spec);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    setenv("KELVANE_SYSTEM_DIR", setup.system.string().c_str(), 1);
    setenv("KELVANE_REGISTRY", (setup.root / "registry.hive").string().c_str(), 1);
    setenv("KELVANE_SYSTEMCTL", "/bin/false", 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

bool Prepare(Setup* setup) {
  setup->root = fs::temp_directory_path() / ("kelvane-frontend-bench." + std::to_string(getpid()));
  fs::remove_all(setup->root);
  setup->product = setup->root / "product";
  setup->system = setup->root / "system";
  fs::create_directories(setup->product / "bin");
  fs::create_directories(setup->system);
  fs::copy_file(KELVANE_SAMPLE_SERVER_BINARY, setup->product / "bin" / "kelvane-sample-server");
  setup->base_package = (setup->root / "package-base").string();
  setup->patch_package = (setup->root / "package-patch").string();
  setup->base_spec = WriteRevision(*setup, 1, setup->base_package);
  setup->patch_spec = WriteRevision(*setup, 2, setup->patch_package);
  if (RunFrontEnd(*setup, setup->base_spec, setup->base_package, true) != 0) return false;
  setup->pristine = setup->root / "pristine";
  setup->pristine_system = setup->root / "pristine-system";
  CopyTree(setup->product, setup->pristine);
  CopyTree(setup->system, setup->pristine_system);
  return true;
}

double TimedPatch(const Setup& setup, bool transaction, bool* ok) {
  CopyTree(setup.pristine, setup.product);
  CopyTree(setup.pristine_system, setup.system);
  sync();  // the put-back is not the run's to write out
  auto start = std::chrono::steady_clock::now();
  *ok = RunFrontEnd(setup, setup.patch_spec, setup.patch_package, transaction) == 0 && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PatchOf10000FilesWithAndWithoutTransaction(benchmark::State& state) {
  Setup setup;
  if (!Prepare(&setup)) {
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
  state.counters["files"] = kComponents * kFilesPerComponent;
  state.counters["plain_s"] = plain / n;
  state.counters["transaction_s"] = journal / n;
  state.counters["ratio"] = journal / plain;
  fs::remove_all(setup.root);
}

BENCHMARK(BM_PatchOf10000FilesWithAndWithoutTransaction)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
