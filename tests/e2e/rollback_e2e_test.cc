// Whole runs of kelvane-frontend with kelvane and the sample product of
// examples/ that fail, are cancelled or are killed: afterwards the
// installation directory (every file's bytes and mode, the manifest, the
// archives) and the machine's catalog are as before the run, byte for byte,
// and a following run installs the patch exactly as a clean run does.
//
// The kill points come from tests/helpers/dialogue_proxy, which stands in
// for kelvane, runs the real one and kills the front end or kelvane at a
// given line of the dialogue. By default every 5th line of the sample patch
// and every 40th of a generated one are tried; KELVANE_KILL_EVERY_LINE=1
// tries every line of both (minutes: run it directly, not through CTest):
//   KELVANE_KILL_EVERY_LINE=1 build/kelvane_tests --gtest_filter='RollbackKillTest.*'
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/child_runner.h"
#include "support/files.h"
#include "support/sample_server.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

const char kProxy[] = KELVANE_HELPER_DIR "/dialogue_proxy";
const char kServiceName[] = "kelvane-sample";

// What the sample patch's own scripts write: a rollback leaves it (see the
// README), so the state after one is compared without it.
const std::set<std::string> kScriptFiles = {"conf/server.conf.before-SP1", "var/history.log"};
// PostInstall notes the time: two runs differ there only.
const std::set<std::string> kTimeStamped = {"var/history.log"};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void WriteMode(const std::string& path, const std::string& data, mode_t mode) {
  WriteFile(path, data);
  chmod(path.c_str(), mode);
}

// A run of the front end, with a pipe end that every process of the run
// inherits: its closing tells that all of them have ended.
struct WholeRun {
  int code = -1;
  std::string out, err;
  bool all_ended = false;
};

WholeRun RunWhole(const std::vector<std::string>& args, const std::vector<std::string>& env, bool wait_for_all = true) {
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

// A patch of three components and 200 files in folders, in several modes:
// the base installs 170 of them, the patch replaces those (some with another
// mode) and adds 30 in new folders.
struct GeneratedPatch {
  std::string base_spec, patch_spec, base_package, patch_package;
};

std::string FileName(int component, int i) {
  const char* names[] = {"alpha", "beta", "gamma"};
  std::string dir = std::string(names[component]) + "\\d" + std::to_string(i % 4);
  if (i >= 60 - 10 * component) dir += "\\new\\deep";  // only in the patch
  return dir + "\\f" + std::to_string(i) + ".dat";
}

std::string FileBytes(int component, int i, int revision) {
  std::string text = FileName(component, i) + " revision " + std::to_string(revision) + "\n";
  if (i % 7 == 0) text += std::string(3000 + i * 13, static_cast<char>('a' + i % 26));  // compressible bulk
  return text;
}

mode_t FileMode(int i, int revision) {
  const mode_t modes[] = {0644, 0755, 0600, 0640};
  return modes[(i + (revision == 2 && i % 5 == 0 ? 1 : 0)) % 4];
}

GeneratedPatch MakeGeneratedPatch(const std::string& dir, const std::string& lock_name) {
  GeneratedPatch made;
  std::string source = KELVANE_SOURCE_DIR "/examples/";
  for (int revision : {1, 2}) {
    std::string spec = ReadBytes(source + (revision == 1 ? "base.hive" : "patch.hive"));
    spec = Replaced(spec.substr(0, spec.find("\nPatch\n") + 1), "LockName=KelvaneSampleServer", "LockName=" + lock_name);
    spec += revision == 1 ? "Patch\n.Components\n" : "Patch\n.Name=GP1\n.Components\n";
    std::string package = dir + (revision == 1 ? "/package-base" : "/package-patch");
    const int counts[] = {80, 70, 50};
    const char* names[] = {"alpha", "beta", "gamma"};
    for (int c = 0; c < 3; ++c) {
      spec += std::string("..") + names[c] + "\n...Revision=" + std::to_string(revision) +
              "\n...Files\n....Win32\n....." KELVANE_ARCH "\n";
      for (int i = 0; i < counts[c]; ++i) {
        std::string name = FileName(c, i);
        if (revision == 1 && name.find("\\new\\") != std::string::npos) continue;
        spec += "......" + name + "=\n";
        std::string host = name;
        for (char& ch : host)
          if (ch == '\\') ch = '/';
        WriteMode(package + "/" + host, FileBytes(c, i, revision), FileMode(i, revision));
      }
    }
    std::string spec_path = dir + (revision == 1 ? "/generated-base.hive" : "/generated-patch.hive");
    WriteFile(spec_path, spec);
    (revision == 1 ? made.base_spec : made.patch_spec) = spec_path;
    (revision == 1 ? made.base_package : made.patch_package) = package;
  }
  return made;
}

// The service manager stand-in for one service, the sample server: stop
// ends it, start starts it as a daemon holding its lock; every call is noted.
std::string ServiceManagerScript(const std::string& dir, const std::string& lock_name) {
  return "#!/bin/sh\n"
         "here=" + dir + "\n"
         "for argument; do printf '[%s]' \"$argument\"; done >> \"$here/calls\"\n"
         "echo >> \"$here/calls\"\n"
         // The daemon removes its pid file as it ends.
         "running() { [ -f \"$here/server.pid\" ]; }\n"
         "case $1 in\n"
         "show) echo LoadState=loaded\n"
         "  if running; then echo ActiveState=active; else echo ActiveState=inactive; fi;;\n"
         "stop) if running; then kill $(cat \"$here/server.pid\"); fi;;\n"
         "start) running || " KELVANE_SAMPLE_SERVER_BINARY " --daemon --lock " + lock_name +
         " --pid-file \"$here/server.pid\" --log \"$here/server.log\" > /dev/null;;\n"
         "*) exit 2;;\n"
         "esac\n";
}

class RollbackTest : public ::testing::Test {
 protected:
  TempDir temp;
  std::string product = temp / "product";
  std::string system_dir = temp / "system";
  std::string service_dir = temp / "service";
  std::string lock_name;
  std::vector<std::string> env;

  void SetUp() override {
    static int count = 0;
    lock_name = "KelvaneRollbackTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    env = {"KELVANE_SYSTEM_DIR=" + system_dir, "KELVANE_REGISTRY=" + temp / "registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
    ResetProduct();
  }

  void TearDown() override {
    std::string pid = ReadBytes(service_dir + "/server.pid");
    if (pid != "<missing>") kill(atoi(pid.c_str()), SIGTERM);
    for (int i = 0; i < 200 && Exists(service_dir + "/server.pid"); ++i) poll(nullptr, 0, 10);
  }

  // The product as shipped, before its base installation.
  void ResetProduct() {
    TreeWrite(product, {});
    TreeWrite(system_dir, {});
    WriteMode(product + "/conf/server.conf", "# as shipped\nport=7100\n", 0644);
    WriteMode(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
  }

  // An example spec file with a lock name of this test's own; extra goes
  // after the first occurrence of after.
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

  // The log goes outside the installation: the state compared is the run's.
  std::vector<std::string> Install(const std::string& spec, const std::string& package,
                                   const std::vector<std::string>& more = {}, const char* kelvane = KELVANE_BINARY) {
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", kelvane, "--package", package,
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes",
                                     "--set", "LOCALONLY=no", "--set", "logfile=" + temp / "install.log"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return args;
  }

  std::vector<std::string> Proxied(const std::vector<std::string>& more) {
    std::vector<std::string> all = env;
    all.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  WholeRun Recover() { return RunWhole({KELVANE_FRONTEND_BINARY, "--recover", product}, env); }

  // The installation directory and the catalog's.
  std::string State(const std::set<std::string>& ignored = {}) {
    return TreeText(product, ignored) + "== system directory ==\n" + TreeText(system_dir);
  }

  struct Saved {
    Tree product, system;
  };
  Saved Save() { return {TreeRead(product), TreeRead(system_dir)}; }
  void Restore(const Saved& saved) {
    TreeWrite(product, saved.product);
    TreeWrite(system_dir, saved.system);
  }

  // The sample server as the service kelvane-sample, running.
  void UseService() {
    fs::create_directories(service_dir);
    std::string script = service_dir + "/systemctl";
    WriteMode(script, ServiceManagerScript(service_dir, lock_name), 0755);
    env[2] = "KELVANE_SYSTEMCTL=" + script;
    Result started = RunProgram({script, "start", "--no-block", "--", kServiceName});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(LockExists(lock_name));
  }
  std::string ServiceCalls() { return ReadBytes(service_dir + "/calls"); }
  bool ServiceRunning() {
    for (int i = 0; i < 200 && !LockExists(lock_name); ++i) poll(nullptr, 0, 10);
    return LockExists(lock_name);
  }
};

// --- kills at every line of the dialogue ---

class RollbackKillTest : public RollbackTest {
 protected:
  struct Tally {
    int points = 0;
    std::map<std::string, int> outcomes;
  };

  static bool EveryLine() {
    const char* every = getenv("KELVANE_KILL_EVERY_LINE");
    return every && *every && strcmp(every, "0") != 0;
  }

  static std::string Outcome(const std::string& text, const std::vector<std::string>& known) {
    for (const std::string& outcome : known)
      if (text.find(outcome) != std::string::npos) return outcome;
    return "<unknown>";
  }

  // The base installed, then the patch killed at each line in turn (the
  // front end, or kelvane), recovered, compared with the state before, run
  // again and compared with a clean run's result.
  void KillAtEachLine(const std::string& base_spec, const std::string& base_package, const std::string& spec,
                      const std::string& package, bool kill_frontend, int step, const char* what) {
    WholeRun base = RunWhole(Install(base_spec, base_package), env);
    ASSERT_EQ(base.code, 0) << base.out << base.err;
    Saved before_run = Save();
    std::string before = State(kScriptFiles);

    // The clean run, through the proxy, counts the lines of the dialogue.
    std::string count_file = temp / "lines";
    WholeRun clean = RunWhole(Install(spec, package, {}, kProxy), Proxied({"KELVANE_PROXY_LINES=" + count_file}));
    ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
    std::string after = State(kTimeStamped);
    int lines = atoi(ReadBytes(count_file).c_str());
    ASSERT_GT(lines, 20) << "the dialogue of a patch installation";

    Tally tally;
    for (int line = 1; line <= lines; line += step) {
      SCOPED_TRACE(std::string(what) + ": " + (kill_frontend ? "the front end" : "kelvane") + " killed at line " +
                   std::to_string(line) + " of " + std::to_string(lines));
      Restore(before_run);
      WholeRun killed = RunWhole(Install(spec, package, {}, kProxy),
                            Proxied({"KELVANE_PROXY_KILL_AT=" + std::to_string(line),
                                     std::string("KELVANE_PROXY_KILL=") + (kill_frontend ? "frontend" : "kelvane")}));
      ASSERT_TRUE(killed.all_ended) << "a process of the killed run is still there";
      WholeRun recovered = Recover();
      EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
      // At the last lines kelvane may have ended before the line came to be
      // passed: then there was nothing to kill, and the run succeeded.
      if (!kill_frontend && killed.code == 0) {
        EXPECT_GE(line, lines - 3) << "only the final message comes after kelvane's work";
        EXPECT_EQ(State(kTimeStamped), after);
        ++tally.outcomes["kelvane had ended: succeeded"];
        ++tally.points;
        continue;
      }
      if (kill_frontend) {
        EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
        ++tally.outcomes["--recover: " + Outcome(recovered.out, {"has been undone", "nothing to undo"})];
      } else {
        EXPECT_EQ(killed.code, 1) << killed.out << killed.err;
        EXPECT_NE(killed.err.find("kelvane was killed by signal 9"), std::string::npos) << killed.err;
        EXPECT_NE(recovered.out.find("nothing to undo"), std::string::npos) << "the front end undid the run itself";
        ++tally.outcomes["front end: " + Outcome(killed.out, {"failed and was undone", "failed before it changed"})];
      }
      EXPECT_EQ(State(kScriptFiles), before);
      WholeRun again = RunWhole(Install(spec, package), env);
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_EQ(State(kTimeStamped), after);
      ++tally.points;
      if (HasFailure()) break;
    }
    std::string summary = std::string(what) + ", " + std::to_string(lines) + " lines, " +
                          (kill_frontend ? "front end" : "kelvane") + " killed at " + std::to_string(tally.points) +
                          " points:";
    for (const auto& [outcome, count] : tally.outcomes) summary += " " + std::to_string(count) + " x " + outcome + ";";
    printf("%s\n", summary.c_str());
    RecordProperty("kill_points", tally.points);
  }

  void KillSample(bool kill_frontend) {
    KillAtEachLine(Spec("base"), Package("base"), Spec("patch"), Package("patch"), kill_frontend,
                   EveryLine() ? 1 : 5, "sample patch SP1");
  }

  void KillGenerated(bool kill_frontend) {
    GeneratedPatch made = MakeGeneratedPatch(temp / "generated", lock_name);
    KillAtEachLine(made.base_spec, made.base_package, made.patch_spec, made.patch_package, kill_frontend,
                   EveryLine() ? 1 : 40, "generated patch of 3 components, 200 files");
  }
};

TEST_F(RollbackKillTest, TheFrontEndKilledAtEachLineOfTheSamplePatchIsRecovered) { KillSample(true); }
TEST_F(RollbackKillTest, KelvaneKilledAtEachLineOfTheSamplePatchIsUndone) { KillSample(false); }
TEST_F(RollbackKillTest, TheFrontEndKilledAtEachLineOfAGeneratedPatchIsRecovered) { KillGenerated(true); }
TEST_F(RollbackKillTest, KelvaneKilledAtEachLineOfAGeneratedPatchIsUndone) { KillGenerated(false); }

}  // namespace
