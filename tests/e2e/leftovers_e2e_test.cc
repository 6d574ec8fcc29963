// Whole runs of the real programs on the sample product, killed where they
// could leave something behind them on the machine: the catalog's temporary
// in the system directory while kelvane replaces the catalog; a removal's
// script and what it started. After the kill and the recovery nothing of
// the run is there, byte for byte, and nothing of it runs.
#include <algorithm>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/sample_run.h"

namespace {

const std::set<std::string> kScriptFiles = {"conf/server.conf.before-SP1", "var/history.log"};
// In the command line of the second kelvane-remove that runs a removal's script.
const char kRemoveScriptHost[] = "--run-removal-script=";

// The processes whose command line holds text, by the process table.
std::vector<pid_t> ProcessesWith(const std::string& text) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (struct dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atol(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    std::string line = ReadBytes(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string stat = ReadBytes(std::string("/proc/") + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0) continue;
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (line.find(text) != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Waits up to limit_ms for none of the processes with text to run.
bool NoneLeft(const std::string& text, int limit_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!ProcessesWith(text).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LeftoverTest : public SampleRunTest {
 protected:
  std::string marker;  // in the command line of the hook that holds a run

  void SetUp() override {
    SampleRunTest::SetUp();
    marker = "700." + std::to_string(getpid()) + std::to_string(rand() % 100000);
  }
  void TearDown() override {
    for (pid_t pid : ProcessesWith(marker)) kill(pid, SIGKILL);
    SampleRunTest::TearDown();
  }

  void InstallBase() {
    WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env);
    ASSERT_EQ(base.code, 0) << base.out << base.err;
  }

  // A program for a named point of the test build that writes the number of
  // the process that reached the point into held, then holds it there.
  std::string Hook(const std::string& held) {
    std::string hook = temp / "hook.sh";
    WriteMode(hook, "#!/bin/sh\necho $PPID > '" + held + ".new' && mv '" + held + ".new' '" + held + "'\nexec sleep " +
                        marker + "\n",
              0755);
    return hook;
  }

  // Waits for the hook to have written held; the number in it.
  pid_t HeldBy(const std::string& held, Child* child) {
    for (int i = 0; i < 6000 && !Exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Exists(held)) << "the run never reached the point\n" << child->out_text << child->err_text;
    return Exists(held) ? static_cast<pid_t>(atol(ReadBytes(held).c_str())) : 0;
  }

  std::vector<std::string> CatalogTemporaries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(system_dir))
      if (entry.path().filename().string().rfind(".orvpatches.hive.new-", 0) == 0)
        names.push_back(entry.path().filename().string());
    return names;
  }
};

// kelvane held while its new catalog is written and not yet renamed, then
// killed with its front end (the guardian ends it) or alone (the front end
// undoes the run at once): --recover, or the front end's own rollback,
// holds the catalog's lock and takes the dead writer's temporary away. The
// system directory holds exactly what it held before the run.
TEST_F(LeftoverTest, TheCatalogsTemporaryOfAKelvaneKilledWhileWritingItIsGoneAfterTheRollback) {
  InstallBase();
  if (HasFatalFailure()) return;
  Saved installed = Save();
  std::string before = State(kScriptFiles);
  std::string system_before = TreeText(system_dir);
  ASSERT_NE(system_before.find("orvpatches.hive"), std::string::npos) << "the base is in the catalog";
  for (bool frontend : {true, false}) {
    SCOPED_TRACE(frontend ? "the front end killed" : "kelvane killed");
    Restore(installed);
    std::string held = temp / (frontend ? "held-frontend" : "held-kelvane");
    std::vector<std::string> held_env = env;
    held_env.push_back("KELVANE_TEST_POINT=atomic-replace:orvpatches.hive");
    held_env.push_back("KELVANE_TEST_POINT_RUN=" + Hook(held));
    Child child = Start(Install(Spec("patch"), Package("patch")), {.env = held_env});
    pid_t kelvane = HeldBy(held, &child);
    ASSERT_GT(kelvane, 0);
    ASSERT_EQ(CatalogTemporaries().size(), 1u) << "kelvane is held with its temporary beside the catalog";
    kill(frontend ? child.pid : kelvane, SIGKILL);
    int code = Wait(&child);
    EXPECT_TRUE(NoneLeft(marker, 1000)) << "the hook kelvane started outlived the run";
    if (frontend) {
      EXPECT_EQ(code, 128 + SIGKILL);
      WholeRun recovered = Recover();
      EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
      EXPECT_NE(recovered.out.find("has been undone"), std::string::npos) << recovered.out;
    } else {
      EXPECT_EQ(code, 1) << child.out_text << child.err_text;
      EXPECT_NE(child.out_text.find("failed and was undone"), std::string::npos) << child.out_text;
      WholeRun recovered = Recover();
      EXPECT_NE(recovered.out.find("nothing to undo"), std::string::npos) << recovered.out;
    }
    EXPECT_EQ(TreeText(system_dir), system_before) << "the system directory";
    EXPECT_EQ(State(kScriptFiles), before);
  }
}

// The process group a process is in, by the process table; 0 when it is gone.
pid_t GroupOf(pid_t pid) {
  std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  char state = 0;
  long parent = 0, group = 0;
  if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3 ||
      state == 'Z')
    return 0;
  return static_cast<pid_t>(group);
}

bool GroupGone(pid_t group) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool gone = true;
  while (struct dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atol(entry->d_name));
    if (pid > 0 && GroupOf(pid) == group) gone = false;
  }
  closedir(proc);
  return gone;
}

// SIGKILL of kelvane-remove while a PreUninstall script hangs, with a child
// of its own and one that left its group: within a second nothing of the
// run runs, by number and by the process table; --recover puts the files
// back byte for byte and starts the service the removal had stopped.
TEST_F(LeftoverTest, NoScriptOfAKilledRemovalOutlivesItAndRecoverGivesTheServiceBack) {
  UseService();
  if (HasFatalFailure()) return;
  std::string hang = temp / "pre-uninstall-hangs.sh";
  WriteMode(hang, "#!/bin/sh\nsleep " + marker + " &\nsetsid sleep " + marker + " &\necho \"pre-uninstall hangs $$\"\n"
                  "exec sleep " + marker + "\n", 0755);
  std::string spec = Spec("patch", "post-install.sh web 2 $INSTALLDIR\n",
                          "...PreUninstall\n....Win32\n.....x64\n......1=" + hang + "\n");
  for (const std::string& step : {Spec("base"), spec}) {
    WholeRun run = RunWhole(Install(step, Package(step == spec ? "patch" : "base")), env, false);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }
  ASSERT_TRUE(ServiceRunning());
  std::string before = State();

  Child child = Start({KELVANE_REMOVE_BINARY, "--yes", product, "SP1"}, {.env = env});
  ASSERT_TRUE(ReadUntil(&child, "pre-uninstall hangs")) << child.out_text << child.err_text;
  // The script says so before its two background children have surely run sleep.
  std::vector<pid_t> script = ProcessesWith(marker);
  for (int i = 0; i < 400 && script.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    script = ProcessesWith(marker);
  }
  ASSERT_EQ(script.size(), 3u) << "the script, its child and the one that left its group";
  pid_t script_pid = static_cast<pid_t>(atol(child.out_text.c_str() + child.out_text.find("hangs ") + 6));
  pid_t group = GroupOf(script_pid);
  ASSERT_GT(group, 0);
  // This removal's own second process, an ancestor of its script (other
  // tests' removals may have theirs running meanwhile).
  pid_t host = 0;
  for (pid_t pid = script_pid; pid > 1 && !host;) {
    std::string line = ReadBytes("/proc/" + std::to_string(pid) + "/cmdline");
    if (line.find(kRemoveScriptHost) != std::string::npos) host = pid;
    std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    long parent = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) break;
    pid = static_cast<pid_t>(parent);
  }
  ASSERT_GT(host, 0) << "the script runs below the removal's second process";
  EXPECT_NE(group, GroupOf(child.pid)) << "the script runs in a group of its own";
  auto killed_at = std::chrono::steady_clock::now();
  kill(child.pid, SIGKILL);
  EXPECT_EQ(Wait(&child), 128 + SIGKILL);
  bool gone = NoneLeft(marker, 1000);
  while (!GroupGone(group) && std::chrono::steady_clock::now() - killed_at < std::chrono::milliseconds(1000))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto left_ms = [&] {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
    return std::max(0, 1000 - static_cast<int>(spent.count()));
  };
  while (GroupOf(host) != 0 && left_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool host_gone = GroupOf(host) == 0;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
  EXPECT_TRUE(gone) << ProcessesWith(marker).size() << " of the script's processes after " << took.count() << " ms";
  EXPECT_TRUE(GroupGone(group)) << "the script's group after " << took.count() << " ms";
  for (pid_t pid : script) EXPECT_EQ(GroupOf(pid), 0) << "process " << pid;
  EXPECT_TRUE(host_gone) << "the removal's own second process after " << took.count() << " ms";
  printf("the removal's processes were gone %lld ms after kelvane-remove was killed\n",
         static_cast<long long>(took.count()));
  EXPECT_FALSE(ServiceRunning()) << "the removal had stopped it";

  WholeRun recovered = Recover(KELVANE_REMOVE_BINARY);
  EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
  EXPECT_NE(recovered.out.find("has been undone"), std::string::npos) << recovered.out;
  EXPECT_NE(recovered.out.find("; service kelvane-sample started again"), std::string::npos) << recovered.out;
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(ServiceRunning());
}

// The script runs apart from the removal, whose input nobody writes to it:
// it reads an end there, as from the null device, and the removal goes on;
// its output still comes on the removal's own.
TEST_F(LeftoverTest, ARemovalsScriptReadsAnEmptyInputAndItsOutputComesThrough) {
  std::string reads = temp / "reads.sh";
  WriteMode(reads, "#!/bin/sh\nif read line; then echo \"read: $line\"; else echo 'input ended'; fi\n"
                   "echo 'on standard error' >&2\n", 0755);
  std::string spec = Spec("patch", "post-install.sh web 2 $INSTALLDIR\n",
                          "...PreUninstall\n....Win32\n.....x64\n......1=" + reads + "\n");
  for (const std::string& step : {Spec("base"), spec}) {
    WholeRun run = RunWhole(Install(step, Package(step == spec ? "patch" : "base")), env);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }
  Child child = Start({KELVANE_REMOVE_BINARY, "--yes", product, "SP1"}, {.env = env, .timeout_ms = 20000});
  EXPECT_EQ(Wait(&child), 0) << child.out_text << child.err_text;
  EXPECT_NE(child.out_text.find("input ended\n"), std::string::npos) << child.out_text;
  EXPECT_NE(child.err_text.find("on standard error\n"), std::string::npos) << child.err_text;
  EXPECT_NE(child.out_text.find("Removal of SP1 succeeded."), std::string::npos) << child.out_text;
}

}  // namespace
