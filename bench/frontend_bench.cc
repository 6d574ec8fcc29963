// The front end's own cost, in whole runs of kelvane-frontend and kelvane,
// each pair interleaved in one run:
// - a patch installation of 10 000 files, with backups:
//     plain:        --no-transaction: each extracted file synced as it is
//                   copied (what the front end did before transactions);
//     transaction:  the run's journal: a record per SYNC group, the old files
//                   kept by hard link, one sync pass and the commit at the end;
// - the same patch without backups against `cp -a` of its package tree;
// - the listing of a spec file of 100 000 components through the front end
//   against kelvane alone, its one question answered from a pipe.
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

int RunFrontEnd(const Setup& setup, const std::string& spec, const std::string& package, bool transaction,
                bool backup = true) {
  std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", package,
                                   "--set", "SILENT=yes", "--set", "INSTALLDIR=" + setup.product.string(),
                                   "--set", backup ? "BACKUP=yes" : "BACKUP=no", "--set", "LOCALONLY=no",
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

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double TimedPatch(const Setup& setup, bool transaction, bool* ok, bool backup = true) {
  CopyTree(setup.pristine, setup.product);
  CopyTree(setup.pristine_system, setup.system);
  sync();  // the put-back is not the run's to write out
  auto start = std::chrono::steady_clock::now();
  *ok = RunFrontEnd(setup, setup.patch_spec, setup.patch_package, transaction, backup) == 0 && *ok;
  return Seconds(start);
}

// Runs argv with standard input from input_path (or /dev/null) and both
// outputs to /dev/null; the exit code.
int RunQuiet(std::vector<std::string> args, const std::string& input_path = "/dev/null") {
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(input_path.c_str(), "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr))
      _exit(127);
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

// BACKUP=no, so that what is left is the copying: the front end's cost shows
// against cp -a of the same tree.
void BM_PatchOf10000FilesAgainstCopy(benchmark::State& state) {
  Setup setup;
  if (!Prepare(&setup)) {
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
  state.counters["files"] = kComponents * kFilesPerComponent;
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
  std::vector<std::string> frontend = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package",
                                       root.string(), "--set", "LISTCOMPONENTS=yes", spec};
  std::vector<std::string> alone = {KELVANE_BINARY, spec};
  double through = 0, direct = 0;
  int round = 0;
  for (auto _ : state) {
    bool ok = true;
    double times[2];
    for (int i = 0; i < 2; ++i) {
      bool front = (i == 0) == (round % 2 == 0);
      auto start = std::chrono::steady_clock::now();
      ok = (front ? RunQuiet(frontend) : RunQuiet(alone, answers)) == 0 && ok;
      times[front ? 0 : 1] = Seconds(start);
    }
    if (!ok) {
      state.SkipWithError("a listing failed");
      break;
    }
    through += times[0];
    direct += times[1];
    state.SetIterationTime(times[0] + times[1]);
    ++round;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["components"] = kListedComponents;
  state.counters["frontend_s"] = through / n;
  state.counters["kelvane_s"] = direct / n;
  state.counters["ratio"] = through / direct;
  fs::remove_all(root);
}

BENCHMARK(BM_ListingOf100000Components)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
