// The sample product of examples/ in a scratch installation, for whole runs
// of the real programs on POSIX: its spec files with a lock name of the
// test's own, the system directory (the machine's catalog) and registry of
// the test, the sample server as the service kelvane-sample behind the
// service manager stand-in, the state of the installation and the catalog
// for byte-for-byte comparisons, and a run that waits for every process it
// started.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/child_runner.h"
#include "support/files.h"
#include "support/sample_server.h"
#include "support/sample_service.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

// A run of a program, with a pipe end that every process of the run
// inherits: its closing tells that all of them have ended.
struct WholeRun {
  int code = -1;
  std::string out, err;
  bool all_ended = false;
};

inline WholeRun RunWhole(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         bool wait_for_all = true) {
  int ended[2];
  WholeRun run;
  if (pipe(ended) != 0) {
    ADD_FAILURE() << "cannot make a pipe: " << strerror(errno);
    return run;
  }
  fcntl(ended[0], F_SETFD, FD_CLOEXEC);
  Child child = Start(args, {.env = env});
  close(ended[1]);
  run.code = Wait(&child);
  run.out = child.out_text;
  run.err = child.err_text;
  if (!wait_for_all) {
    close(ended[0]);
    return run;
  }
  for (;;) {
    struct pollfd fd = {ended[0], POLLIN, 0};
    int ready = poll(&fd, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    char byte;
    if (ready > 0 && read(ended[0], &byte, 1) > 0) continue;
    run.all_ended = ready > 0;
    break;
  }
  close(ended[0]);
  return run;
}

class SampleRunTest : public ::testing::Test {
 protected:
  TempDir temp;
  std::string product = temp / "product";
  std::string system_dir = temp / "system";
  std::string service_dir = temp / "service";
  std::string lock_name;
  std::vector<std::string> env;  // the third is KELVANE_SYSTEMCTL, which UseService sets
  unsigned conf_mode = 0644;     // of the shipped conf/server.conf
  bool service_used = false;     // UseService was called

  void SetUp() override {
    static int count = 0;
    lock_name = "KelvaneSampleRun." + std::to_string(getpid()) + "." + std::to_string(++count);
    env = {"KELVANE_SYSTEM_DIR=" + system_dir, "KELVANE_REGISTRY=" + temp / "registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
    ResetProduct();
  }

  void TearDown() override {
    std::string pid = ReadBytes(service_dir + "/server.pid");
    if (pid != "<missing>") kill(atoi(pid.c_str()), SIGTERM);
    for (int i = 0; i < 200 && Exists(service_dir + "/server.pid"); ++i) poll(nullptr, 0, 10);
  }

  // The product as shipped, before its base installation, and an empty
  // system directory.
  void ResetProduct() {
    TreeWrite(product, {});
    TreeWrite(system_dir, {});
    WriteMode(product + "/conf/server.conf", "# as shipped\nport=7100\n", conf_mode);
    WriteMode(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
  }

  // An example spec file with the test's lock name; extra goes after the
  // first occurrence of after.
  std::string Spec(const std::string& name, const std::string& after = "", const std::string& extra = "") {
    std::string text = ReadBytes(KELVANE_SOURCE_DIR "/examples/" + name + ".hive");
    text = Replaced(text, "LockName=KelvaneSampleServer", "LockName=" + lock_name);
    if (!after.empty()) text = Replaced(text, after, after + extra);
    static int specs = 0;
    std::string path = temp / (name + std::to_string(++specs) + ".hive");
    WriteFile(path, text);
    return path;
  }

  std::string Package(const std::string& name) { return KELVANE_SOURCE_DIR "/examples/package/" + name; }

  // The front end's command line of a silent installation with backups,
  // recorded in the catalog; the log goes outside the installation, so that
  // the state compared is the run's.
  std::vector<std::string> Install(const std::string& spec, const std::string& package,
                                   const std::vector<std::string>& more = {}, const char* kelvane = KELVANE_BINARY) {
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", kelvane, "--package", package,
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes",
                                     "--set", "LOCALONLY=no", "--set", "logfile=" + temp / "install.log"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return args;
  }

  // A recovery that starts the service leaves its daemon holding the run's
  // pipe: with the service, only the program's own end is waited for.
  WholeRun Recover(const char* program = KELVANE_FRONTEND_BINARY) {
    return RunWhole({program, "--recover", product}, env, !service_used);
  }

  // The installation directory and the catalog's; the installation's log,
  // which --recover adds its outcome to and no rollback puts back, aside.
  std::string State(std::set<std::string> ignored = {}) {
    ignored.insert("logs");
    return TreeText(product, ignored) + "== system directory ==\n" + TreeText(system_dir);
  }

  struct Saved {
    Tree product, system;
  };
  Saved Save() { return {TreeRead(product), TreeRead(system_dir)}; }
  static std::string StateOf(const Saved& saved, const std::set<std::string>& ignored) {
    return TreeText(saved.product, ignored) + "== system directory ==\n" + TreeText(saved.system);
  }
  void Restore(const Saved& saved) {
    TreeWrite(product, saved.product);
    TreeWrite(system_dir, saved.system);
  }

  // The sample server as the service kelvane-sample, running.
  void UseService() {
    std::filesystem::create_directories(service_dir);
    std::string script = service_dir + "/systemctl";
    WriteMode(script, ServiceManagerScript(service_dir, lock_name), 0755);
    env[2] = "KELVANE_SYSTEMCTL=" + script;
    service_used = true;
    Result started = RunProgram({script, "start", "--no-block", "--", "kelvane-sample"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(LockExists(lock_name));
  }
  std::string ServiceCalls() { return ReadBytes(service_dir + "/calls"); }
  // Whether the sample server holds its lock, given two seconds to come up.
  bool ServiceRunning() {
    for (int i = 0; i < 200 && !LockExists(lock_name); ++i) poll(nullptr, 0, 10);
    return LockExists(lock_name);
  }
  // The service stopped, as an administrator would.
  void StopService() {
    Result stopped = RunProgram({service_dir + "/systemctl", "stop", "--no-block", "--", "kelvane-sample"});
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    for (int i = 0; i < 200 && LockExists(lock_name); ++i) poll(nullptr, 0, 10);
    ASSERT_FALSE(LockExists(lock_name));
  }
};
