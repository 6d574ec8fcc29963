// The product's downtime during a patch installation with backups: the
// sample server runs as the service kelvane-sample under a scripted service
// manager (KELVANE_SYSTEMCTL) that really stops and starts it and logs each
// stop and start with its time. Reported: the time from the stop to the
// start again, beside the whole run's wall time; and the same without
// backups, where the downtime is the swap of the files alone.
//   build/downtime_bench            10 000 files, 1 GB
//   build/downtime_bench --quick    1 000 files, 100 MB
//   build/downtime_bench --keep-logs DIR
//                                   the last run's front-end and service logs of
//                                   each case kept in DIR, to see where the
//                                   downtime goes
//   scripts/bench downtime [--quick]
// Before and after: KELVANE_BENCH_PROGRAMS=DIR times the kelvane,
// kelvane-frontend and kelvane-sample-server of another build on the same
// patch, backups and service manager.
//   scripts/bench downtime [--quick] --before [REV]
// builds REV (8c41a92 unless given: one-thread backups, nothing staged
// before the stop; no transaction either) in build-before/, runs this on it
// and on this build, and prints both with the ratio before / after.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "whole_run.h"

namespace {

namespace fs = std::filesystem;
using namespace whole_run;

bool g_quick = false;
std::string g_keep_logs;

void KeepLogs(const Setup& setup, const std::string& name) {
  if (g_keep_logs.empty()) return;
  fs::create_directories(g_keep_logs);
  for (const char* log : {"install.log", "service.log"})
    if (fs::exists(setup.root / log))
      fs::copy_file(setup.root / log, fs::path(g_keep_logs) / (name + "." + log),
                    fs::copy_options::overwrite_existing);
}

// show: active while the server's pid file is there (the server removes it
// as it ends); stop: SIGTERM to the server; start: the server as a daemon
// holding the product's lock. Each stop and start is logged with the time.
std::string SystemctlScript(const Setup& setup) {
  return "#!/bin/sh\n"
         "here=$(dirname \"$0\")\n"
         "for unit; do :; done\n"
         "pid=\"$here/server.pid\"\n"
         "case $1 in\n"
         "show)\n"
         "  echo LoadState=loaded\n"
         "  if [ -f \"$pid\" ]; then echo ActiveState=active; else echo ActiveState=inactive; fi;;\n"
         "stop)\n"
         "  echo \"stop $(date +%s.%N)\" >> \"$here/service.log\"\n"
         "  [ -f \"$pid\" ] && kill -TERM \"$(cat \"$pid\")\";;\n"
         "start)\n"
         "  echo \"start $(date +%s.%N)\" >> \"$here/service.log\"\n"
         "  \"" +
         (setup.product / "bin" / "kelvane-sample-server").string() + "\" --lock " + setup.lock +
         " --daemon --pid-file \"$pid\" >/dev/null;;\n"
         "*) exit 2;;\n"
         "esac\n";
}

bool StartService(const Setup& setup) {
  std::string command = setup.systemctl + " start -- kelvane-sample";
  return system(command.c_str()) == 0;
}

void StopService(const Setup& setup) {
  std::string command = setup.systemctl + " stop -- kelvane-sample";
  if (system(command.c_str()) != 0) return;
  for (int i = 0; i < 500 && fs::exists(setup.root / "server.pid"); ++i) usleep(10000);
}

// The seconds from the last stop to the start after it in the service's
// log; negative when the log does not hold both.
double Downtime(const Setup& setup) {
  std::istringstream log(Slurp((setup.root / "service.log").string()));
  std::string what;
  double at = 0, stopped = -1, started = -1;
  while (log >> what >> at) {
    if (what == "stop") stopped = at, started = -1;
    else if (what == "start" && stopped >= 0) started = at;
  }
  return stopped >= 0 && started >= 0 ? started - stopped : -1;
}

// The patch installed with or without backups: without, what is left of the
// downtime is the swap of the files.
void MeasureDowntime(benchmark::State& state, bool backup) {
  Setup setup;
  // 100 KB files: 1 GB in all (100 MB for a quick run).
  setup.shape.files_per_component = g_quick ? 250 : 2500;
  setup.shape.file_bytes = 100 * 1000;
  if (!Prepare(&setup, "kelvane-downtime-bench")) {
    state.SkipWithError("the base installation failed");
    return;
  }
  setup.systemctl = (setup.root / "systemctl").string();
  Spill(setup.systemctl, SystemctlScript(setup));
  fs::permissions(setup.systemctl, fs::perms::owner_all);
  double down = 0, whole = 0;
  for (auto _ : state) {
    StopService(setup);
    PutBack(setup);
    fs::remove(setup.root / "service.log");
    if (!StartService(setup)) {
      state.SkipWithError("the service could not be started");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    int code = RunFrontEnd(setup, setup.patch_spec, setup.patch_package, true, backup);
    double seconds = Seconds(start);
    double downtime = Downtime(setup);
    if (code != 0 || downtime < 0 || !fs::exists(setup.root / "server.pid")) {
      state.SkipWithError(code != 0 ? "the patch installation failed"
                                    : "the service was not stopped and started again");
      break;
    }
    state.SetIterationTime(downtime);
    down += downtime;
    whole += seconds;
  }
  StopService(setup);
  KeepLogs(setup, backup ? "with-backups" : "without-backups");
  double n = static_cast<double>(state.iterations());
  state.counters["files"] = setup.shape.components * setup.shape.files_per_component;
  state.counters["MB"] = setup.shape.components * setup.shape.files_per_component * setup.shape.file_bytes / 1e6;
  state.counters["downtime_s"] = down / n;
  state.counters["run_s"] = whole / n;
  state.counters["down_share"] = down / whole;
  fs::remove_all(setup.root);
}

void BM_DowntimeOfAPatchWithBackups(benchmark::State& state) { MeasureDowntime(state, true); }
void BM_DowntimeOfAPatchWithoutBackups(benchmark::State& state) { MeasureDowntime(state, false); }

BENCHMARK(BM_DowntimeOfAPatchWithBackups)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_DowntimeOfAPatchWithoutBackups)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) g_quick = true;
    else if (strcmp(argv[i], "--keep-logs") == 0 && i + 1 < argc) g_keep_logs = argv[++i];
    else args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // The programs timed go into the report, which before/after runs tell apart by.
  for (auto [name, built] : {std::pair{"kelvane", KELVANE_BINARY}, std::pair{"kelvane-frontend", KELVANE_FRONTEND_BINARY},
                             std::pair{"kelvane-sample-server", KELVANE_SAMPLE_SERVER_BINARY}}) {
    std::string program = Program(name, built);
    if (access(program.c_str(), X_OK) != 0) {
      fprintf(stderr, "downtime_bench: no program %s\n", program.c_str());
      return 1;
    }
    benchmark::AddCustomContext(name, program);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
