// The check of a signed patch of 10 000 files / 1 GB, in one run against
// the work it rides on and against sha256sum of the same files:
//   staging:        the package files staged (copied and synced) as a run
//                   stages them, without a digest list;
//   staging+check:  the same run's check: the signature, the spec file's
//                   copy, then the staging with the staged copies hashed;
//   check alone:    the signature and every digest, the files where they
//                   lie (as --check and --plan check them);
//   sha256sum:      `sha256sum -c --quiet` of the list, in the package.
// And the record of its installed files at the commit: hashed again, and by
// the digests the staging took (BM_RecordAtTheCommit).
// Goals: the check adds at most 10 % to the staging; alone it takes at most
// sha256sum's time. Wall and CPU time (this process and its children) of
// each, in counters.
//   build/verify_bench                       (TMPDIR=/dev/shm for tmpfs)
//   KELVANE_VERIFY_BENCH_FILES=1000 KELVANE_VERIFY_BENCH_MB=100 build/verify_bench   (a quick form)
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/digest_list.h"
#include "common/package.h"
#include "common/sha256.h"
#include "common/signature.h"
#include "common/record.h"
#include "common/staged_digests.h"
#include "common/staging.h"
#include "frontend/verify.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

long EnvNumber(const char* name, long fallback) {
  const char* value = getenv(name);
  return value && atol(value) > 0 ? atol(value) : fallback;
}

struct Patch {
  fs::path root;
  std::string spec, package, keys;
  std::vector<std::string> sources;  // host paths below the package
  int64_t bytes = 0;
};

void WriteText(const fs::path& path, const std::string& text) {
  FILE* file = fopen(path.string().c_str(), "wb");
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

// Files of sizes spread evenly on a log scale from 1 KB to 10 MB, scaled to
// the total; one component lists them all.
bool MakePatch(Patch* p, long files, long megabytes) {
  p->root = fs::temp_directory_path() / "kelvane-verify-bench";
  fs::remove_all(p->root);
  p->package = (p->root / "package").string();
  p->keys = (p->root / "keys").string();
  fs::create_directories(p->keys);
  std::mt19937 random(29);
  std::uniform_real_distribution<double> exponent(std::log(1024.0), std::log(10.0 * 1024 * 1024));
  std::vector<double> weights(files);
  double sum = 0;
  for (double& w : weights) sum += (w = std::exp(exponent(random)));
  int64_t total = static_cast<int64_t>(megabytes) << 20;
  std::string spec = "Product\n.LongName=Bench\n.Version=1\nPatch\n.Name=P1\n.Components\n..core\n...Revision=1\n"
                     "...Files\n....Win32\n....." KELVANE_ARCH "\n";
  std::vector<char> data((10 << 20) + 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(random());
  for (long i = 0; i < files; ++i) {
    std::string dir = "d" + std::to_string(i % 100), name = "f" + std::to_string(i) + ".dat";
    fs::create_directories(fs::path(p->package) / dir);
    int64_t size = static_cast<int64_t>(weights[i] / sum * static_cast<double>(total));
    FILE* file = fopen((fs::path(p->package) / dir / name).string().c_str(), "wb");
    if (!file) return false;
    for (int64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, 10 << 20));
      fwrite(data.data() + (i * 37) % 4096, 1, n, file);  // no two files alike
      left -= static_cast<int64_t>(n);
    }
    p->bytes += ftell(file);
    fclose(file);
    spec += "......" + dir + "\\" + name + "=\n";
    p->sources.push_back(dir + "/" + name);
  }
  p->spec = (p->root / "patch.hive").string();
  WriteText(p->spec, spec);
  // The list, as kelvane-archive digest writes it, signed by a key of the
  // bench's own.
  std::string spec_hex, error;
  int64_t spec_size = 0;
  if (!Sha256File(p->spec, &spec_hex, &spec_size, &error)) return false;
  std::string list = DigestListLine(spec_hex, "../patch.hive");
  std::vector<std::string> paths, hex, errors;
  for (const std::string& source : p->sources) paths.push_back(p->package + "/" + source);
  Sha256Files(paths, Plat().ProcessorCount(), &hex, &errors);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (hex[i].empty()) return false;
    list += DigestListLine(hex[i], p->sources[i]);
  }
  WriteText(p->spec + ".sha256", list);
  MinisignSecretKey secret;
  MinisignKey key;
  if (!MinisignGenerate(&secret, &key)) return false;
  WriteText(p->keys + "/bench.pub", MinisignKeyText(key));
  WriteText(p->spec + ".sha256.minisig", MinisignSign(secret, list, "bench", true));
  sync();
  return true;
}

double CpuSeconds() {
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto s = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

struct Timed {
  double wall = 0, cpu = 0;
  bool ok = true;
};

template <typename F>
Timed Time(F work) {
  Timed t;
  double cpu = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  t.ok = work();
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = CpuSeconds() - cpu;
  return t;
}

FrontEndOptions Options(const Patch& p) {
  FrontEndOptions options;
  options.spec = p.spec;
  options.package = p.package;
  options.trusted_keys = {p.keys + "/bench.pub"};
  return options;
}

bool Stage(const Patch& p, bool check) {
  std::string journal = (p.root / "journal").string();
  fs::remove_all(journal);
  fs::create_directories(journal);
  SignedPatch patch;
  if (check) {
    VerifyPatch(Options(p), kVerifyRun, &patch);
    if (patch.Errors() > 0 || !patch.in_force) return false;
  }
  Staging staging;
  std::string error;
  StagedHasher hasher(check ? StagedHashThreads() : 0);
  std::function<void(const std::string&, const std::string&)> hash;
  if (check) hash = [&](const std::string& source, const std::string& staged) { hasher.Add(source, staged); };
  bool ok = StagingFill(&staging, p.root.string(), journal, p.package, p.sources, &error, hash);
  std::map<std::string, std::string> digests, errors;
  hasher.Finish(&digests, &errors);
  if (ok && check) ok = VerifyStaged(&patch, digests, errors);
  StagingRemove(&staging);
  SignedPatchRemoveCopy(&patch);
  return ok;
}

bool CheckAlone(const Patch& p) {
  SignedPatch patch;
  VerifyPatch(Options(p), kVerifyInPlace, &patch);
  return patch.in_force && patch.Errors() == 0;
}

bool Sha256sum(const Patch& p) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(p.package.c_str()) != 0) _exit(126);
    execl("/usr/bin/sha256sum", "sha256sum", "-c", "--quiet", (p.spec + ".sha256").c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CheckOfASignedPatch(benchmark::State& state) {
  Patch p;
  long files = EnvNumber("KELVANE_VERIFY_BENCH_FILES", 10000), megabytes = EnvNumber("KELVANE_VERIFY_BENCH_MB", 1024);
  if (!MakePatch(&p, files, megabytes)) {
    state.SkipWithError("cannot make the patch");
    return;
  }
  Timed staging, checked, alone, sum;
  int round = 0;
  for (auto _ : state) {
    // Alternating the order of each pair, so that neither always meets a warmer cache.
    Timed a, b;
    if (round++ % 2 == 0) {
      a = Time([&] { return Stage(p, false); });
      b = Time([&] { return Stage(p, true); });
    } else {
      b = Time([&] { return Stage(p, true); });
      a = Time([&] { return Stage(p, false); });
    }
    Timed c = Time([&] { return CheckAlone(p); });
    Timed d = Time([&] { return Sha256sum(p); });
    if (!a.ok || !b.ok || !c.ok || !d.ok) {
      state.SkipWithError("a stage or check failed");
      break;
    }
    for (auto [sum_of, one] : {std::pair{&staging, a}, {&checked, b}, {&alone, c}, {&sum, d}}) {
      sum_of->wall += one.wall;
      sum_of->cpu += one.cpu;
    }
    state.SetIterationTime(a.wall + b.wall + c.wall + d.wall);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(files);
  state.counters["MB"] = static_cast<double>(p.bytes >> 20);
  state.counters["threads"] = Plat().ProcessorCount();
  state.counters["staging_s"] = staging.wall / n;
  state.counters["staging_cpu_s"] = staging.cpu / n;
  state.counters["staging_check_s"] = checked.wall / n;
  state.counters["staging_check_cpu_s"] = checked.cpu / n;
  state.counters["check_adds_pct"] = (checked.wall - staging.wall) / staging.wall * 100;
  state.counters["check_alone_s"] = alone.wall / n;
  state.counters["check_alone_cpu_s"] = alone.cpu / n;
  state.counters["sha256sum_s"] = sum.wall / n;
  state.counters["sha256sum_cpu_s"] = sum.cpu / n;
  state.counters["alone_vs_sha256sum"] = alone.wall / sum.wall;
  fs::remove_all(p.root);
}
BENCHMARK(BM_CheckOfASignedPatch)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

// The record of the same patch's files at the commit, once they are staged,
// hashed as a signed run hashes them, and renamed into place: every file
// hashed again (as before the staged digests were kept) against the digests
// of the staging taken for the files still as they were placed.
void BM_RecordAtTheCommit(benchmark::State& state) {
  Patch p;
  long files = EnvNumber("KELVANE_VERIFY_BENCH_FILES", 10000), megabytes = EnvNumber("KELVANE_VERIFY_BENCH_MB", 1024);
  if (!MakePatch(&p, files, megabytes)) {
    state.SkipWithError("cannot make the patch");
    return;
  }
  std::string install = (p.root / "install").string(), journal = install + "/.kelvane-txn";
  fs::create_directories(journal);
  Staging staging;
  std::string error;
  StagedHasher hasher(StagedHashThreads());
  bool ok = StagingFill(&staging, install, journal, p.package, p.sources, &error,
                        [&](const std::string& source, const std::string& staged) { hasher.Add(source, staged); });
  std::map<std::string, std::string> digests, errors;
  StagedDigests kept;
  hasher.Finish(&digests, &errors, &kept);
  // The renames are dated after the copies' last writes, as a run's are.
  usleep(20000);
  std::vector<std::string> paths;
  for (const std::string& source : p.sources) {
    std::string destination = install + "/" + source;
    fs::create_directories(fs::path(destination).parent_path());
    ok = ok && StagingTake(&staging, source, destination, &error) == kStagingTaken;
    StagedDigestPlaced(&kept, source, destination);
    paths.push_back(destination);
  }
  StagingRemove(&staging);
  if (!ok || kept.placed.size() != paths.size()) {
    state.SkipWithError("cannot stage and place the files");
    return;
  }
  Timed hashed, reused;
  int round = 0;
  for (auto _ : state) {
    std::vector<InstalledFile> a, b;
    std::vector<bool> a_ok, b_ok, missing;
    std::vector<std::string> why;
    int taken = 0;
    auto again = [&] { RecordMeasure(paths, nullptr, &a, &a_ok, &missing, &why); return true; };
    auto staged = [&] { RecordMeasure(paths, &kept, &b, &b_ok, &missing, &why, &taken); return true; };
    Timed x, y;
    if (round++ % 2 == 0) {
      x = Time(again);
      y = Time(staged);
    } else {
      y = Time(staged);
      x = Time(again);
    }
    for (size_t i = 0; i < paths.size(); ++i)
      if (!a_ok[i] || !b_ok[i] || a[i].sha256 != b[i].sha256 || a[i].size != b[i].size || a[i].mode != b[i].mode) {
        state.SkipWithError("the staged digests differ from the files");
        return;
      }
    if (taken != static_cast<int>(paths.size())) {
      state.SkipWithError("not every staged digest was taken");
      return;
    }
    hashed.wall += x.wall;
    hashed.cpu += x.cpu;
    reused.wall += y.wall;
    reused.cpu += y.cpu;
    state.SetIterationTime(x.wall + y.wall);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(files);
  state.counters["MB"] = static_cast<double>(p.bytes >> 20);
  state.counters["hashed_again_s"] = hashed.wall / n;
  state.counters["hashed_again_cpu_s"] = hashed.cpu / n;
  state.counters["staged_digests_s"] = reused.wall / n;
  state.counters["staged_digests_cpu_s"] = reused.cpu / n;
  fs::remove_all(p.root);
}
BENCHMARK(BM_RecordAtTheCommit)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
