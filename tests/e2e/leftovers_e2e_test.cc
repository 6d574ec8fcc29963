// Whole runs of the real programs on the sample product, killed where they
// leave something behind them on the machine: the catalog's temporary in the
// system directory while kelvane replaces the catalog. After the kill and
// the recovery nothing of the run is there, byte for byte.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/sample_run.h"

namespace {

const std::set<std::string> kScriptFiles = {"conf/server.conf.before-SP1", "var/history.log"};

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

}  // namespace
