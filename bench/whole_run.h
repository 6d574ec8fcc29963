// What the benchmarks of whole installations share: a product installed from
// a generated base through kelvane-frontend and kelvane, a generated patch
// of the same files, and the front end run on it as a child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace whole_run {

namespace fs = std::filesystem;

// How big the generated product is: components * files_per_component files
// of file_bytes each, spread over dirs_per_component folders per component.
struct Shape {
  int components = 4;
  int files_per_component = 2500;
  int dirs_per_component = 25;
  size_t file_bytes = 2048;
};

struct Setup {
  Shape shape;
  std::string lock;  // the product's lock name, the benchmark's own
  fs::path root, product, system, pristine, pristine_system;
  std::string base_spec, patch_spec, base_package, patch_package;
  std::string systemctl = "/bin/false";  // KELVANE_SYSTEMCTL for the runs
};

inline std::string Slurp(const std::string& path) {
  std::string data;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, n);
    fclose(file);
  }
  return data;
}

inline void Spill(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  if (FILE* file = fopen(path.string().c_str(), "wb")) {
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
  }
}

// A package file's bytes: its name and revision, then text that compresses
// about as a program's data files do (words drawn by a small generator).
inline std::string FileData(const std::string& name, int revision, int i, size_t size) {
  static const char* const kWords[] = {"server", "config", "=", "true", "false", "<entry", "name=\"", "\"/>",
                                       "int",    "return", "0x", "error", "the", "value", "\n", "    "};
  std::string data = name + " revision " + std::to_string(revision) + "\n";
  uint32_t seed = static_cast<uint32_t>(i * 2654435761u + revision * 97u + 1u);
  while (data.size() < size) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    data += kWords[seed % 16];
    data += static_cast<char>('a' + (seed >> 8) % 26);
  }
  data.resize(size);
  return data;
}

// The example spec's product section with the benchmark's lock, and the
// components' lists; the package files written beside it.
inline std::string WriteRevision(const Setup& setup, int revision, const std::string& package) {
  const Shape& shape = setup.shape;
  std::string example =
      Slurp(KELVANE_SOURCE_DIR + std::string(revision == 1 ? "/examples/base.hive" : "/examples/patch.hive"));
  std::string spec = example.substr(0, example.find("\nPatch\n") + 1);
  size_t lock = spec.find("LockName=KelvaneSampleServer");
  spec.replace(lock, 28, "LockName=" + setup.lock);
  spec += revision == 1 ? "Patch\n.Components\n" : "Patch\n.Name=BP1\n.Components\n";
  for (int c = 0; c < shape.components; ++c) {
    spec += "..c" + std::to_string(c) + "\n...Revision=" + std::to_string(revision) + "\n...Files\n....Win32\n....." +
            KELVANE_ARCH + "\n";
    for (int i = 0; i < shape.files_per_component; ++i) {
      std::string relative = "c" + std::to_string(c) + "/d" + std::to_string(i % shape.dirs_per_component) + "/f" +
                             std::to_string(i) + ".dat";
      std::string name = relative;
      for (char& ch : name)
        if (ch == '/') ch = '\\';
      spec += "......" + name + "=\n";
      std::string data;
      if (shape.file_bytes <= 2048) {
        data = name + " revision " + std::to_string(revision) + "\n";
        data += std::string(shape.file_bytes - data.size(), static_cast<char>('a' + (i + revision) % 26));
      } else {
        data = FileData(name, revision, c * shape.files_per_component + i, shape.file_bytes);
      }
      Spill(fs::path(package) / relative, data);
    }
  }
  std::string path = (setup.root / (revision == 1 ? "base.hive" : "patch.hive")).string();
  Spill(path, spec);
  return path;
}

// A program the runs start: this build's, or the one of the same name in
// KELVANE_BENCH_PROGRAMS, so that the same harness times another build's
// programs (scripts/bench downtime --before). Older front ends know only
// --kelvane, --package and --set of the options below.
inline std::string Program(const char* name, const char* built) {
  const char* dir = getenv("KELVANE_BENCH_PROGRAMS");
  if (dir == nullptr || *dir == '\0') return built;
  return (fs::absolute(dir) / name).string();
}

// Runs argv with standard input from input_path, both outputs to /dev/null
// and env added to the environment; the exit code (128 + the signal when
// killed).
inline int RunQuiet(std::vector<std::string> args, const std::string& input_path = "/dev/null",
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(input_path.c_str(), "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr))
      _exit(127);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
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

inline int RunFrontEnd(const Setup& setup, const std::string& spec, const std::string& package, bool transaction,
                       bool backup = true) {
  std::vector<std::string> args = {Program("kelvane-frontend", KELVANE_FRONTEND_BINARY), "--kelvane",
                                   Program("kelvane", KELVANE_BINARY), "--package", package,
                                   "--set", "SILENT=yes", "--set", "INSTALLDIR=" + setup.product.string(),
                                   "--set", backup ? "BACKUP=yes" : "BACKUP=no", "--set", "LOCALONLY=no",
                                   "--set", "logfile=" + (setup.root / "install.log").string()};
  if (!transaction) args.push_back("--no-transaction");
  args.push_back(spec);
  return RunQuiet(args, "/dev/null",
                  {{"KELVANE_SYSTEM_DIR", setup.system.string()},
                   {"KELVANE_REGISTRY", (setup.root / "registry.hive").string()},
                   {"KELVANE_SYSTEMCTL", setup.systemctl}});
}

inline void CopyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// The generated base installed, and the installation kept as it then is, to
// be put back before each timed run. `name` tells the benchmarks' scratch
// directories apart.
inline bool Prepare(Setup* setup, const std::string& name) {
  setup->root = fs::temp_directory_path() / (name + "." + std::to_string(getpid()));
  fs::remove_all(setup->root);
  if (setup->lock.empty()) setup->lock = "KelvaneBench." + std::to_string(getpid());
  setup->product = setup->root / "product";
  setup->system = setup->root / "system";
  fs::create_directories(setup->product / "bin");
  fs::create_directories(setup->system);
  fs::copy_file(Program("kelvane-sample-server", KELVANE_SAMPLE_SERVER_BINARY),
                setup->product / "bin" / "kelvane-sample-server");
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

// The installation put back as the base left it, and synced: the put-back
// is not the timed run's to write out.
inline void PutBack(const Setup& setup) {
  CopyTree(setup.pristine, setup.product);
  CopyTree(setup.pristine_system, setup.system);
  sync();
}

inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace whole_run
