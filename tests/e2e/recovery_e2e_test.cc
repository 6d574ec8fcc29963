// Whole runs of --recover, by kelvane-frontend and by kelvane-remove, on what
// an unfinished run leaves in the sample's installation directory: either
// tool clears every kind of leftover, a second call finds nothing, and what
// cannot be cleared is never called nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/sample_run.h"
#include "transaction/transaction.h"

namespace {

namespace fs = std::filesystem;

const char kProxy[] = KELVANE_HELPER_DIR "/dialogue_proxy";
// What the sample patch's own scripts write: a rollback leaves it.
const std::set<std::string> kScriptFiles = {"conf/server.conf.before-SP1", "var/history.log"};

struct Tool {
  const char* name;
  const char* program;
  const char* nothing;  // what a call with nothing left says, after the directory
};
const Tool kTools[] = {
    {"kelvane-frontend", KELVANE_FRONTEND_BINARY, ": nothing to undo.\n"},
    {"kelvane-remove", KELVANE_REMOVE_BINARY, ": nothing to undo.\n"},
};

class RecoveryTest : public SampleRunTest {
 public:  // for the cases' functions
  std::string wal_dir = product + "/.kelvane-txn";

  void InstallBase() {
    WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env);
    ASSERT_EQ(base.code, 0) << base.out << base.err;
  }

  // The patch's run with its front end killed once core's files are in place.
  void KillThePatchMidway() {
    std::vector<std::string> proxied = env;
    proxied.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
    proxied.push_back("KELVANE_PROXY_KILL=frontend");
    proxied.push_back("KELVANE_PROXY_KILL_AT_TEXT=<EXTRACTFILE src='web\\help.html'");
    WholeRun killed = RunWhole(Install(Spec("patch"), Package("patch"), {}, kProxy), proxied);
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
    ASSERT_TRUE(fs::exists(wal_dir + "/journal"));
    ASSERT_TRUE(fs::exists(wal_dir + "/staged"));
  }

  // A journal of the header alone: a run that died as it began.
  void PlantHeaderOnly() {
    fs::create_directories(wal_dir);
    std::string catalog = system_dir + "/orvpatches.hive";
    for (char& c : catalog)
      if (c == '/') c = '\\';
    WriteFile(wal_dir + "/journal", TransactionLine("kelvane-journal 1 " + TransactionEncode(catalog)));
  }
};

// Each leftover, by each tool: the first call clears it (saying so when it
// undid a run), the installation is as before the run, and a second call
// says that nothing is left.
TEST_F(RecoveryTest, EitherToolClearsEveryKindOfLeftoverAndASecondCallFindsNothing) {
  struct Case {
    const char* what;
    std::function<void(RecoveryTest*)> leave;
    bool undoes;  // the first call undoes a run
  } cases[] = {
      {"a killed installation: its journal, kept files and staging folder", &RecoveryTest::KillThePatchMidway, true},
      {"a journal of the header alone beside a staging folder",
       [](RecoveryTest* t) {
         t->PlantHeaderOnly();
         WriteFile(t->wal_dir + "/staged/3", "a staged package file\n");
       },
       false},
      {"the kept files and staging folder of a run that committed and died clearing",
       [](RecoveryTest* t) {
         WriteFile(t->wal_dir + "/k1", "the old manifest\n");
         WriteFile(t->wal_dir + "/k4", "an old file\n");
         WriteFile(t->wal_dir + "/staged/1", "a staged package file\n");
       },
       false},
  };
  InstallBase();
  Saved installed = Save();
  std::string before = State(kScriptFiles);
  for (const Tool& tool : kTools) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool.name) + ": " + c.what);
      Restore(installed);
      c.leave(this);
      if (HasFatalFailure()) return;
      WholeRun first = Recover(tool.program);
      EXPECT_EQ(first.code, 0) << first.out << first.err;
      EXPECT_EQ(first.err, "");
      if (c.undoes)
        EXPECT_EQ(first.out.find("An unfinished earlier "), 0u) << first.out;
      else
        EXPECT_NE(first.out.find(product + tool.nothing), std::string::npos) << first.out;
      EXPECT_FALSE(fs::exists(wal_dir));
      EXPECT_EQ(State(kScriptFiles), before);
      WholeRun second = Recover(tool.program);
      EXPECT_EQ(second.code, 0) << second.out << second.err;
      EXPECT_NE(second.out.find(product + tool.nothing), std::string::npos) << second.out;
    }
  }
  // After kelvane-remove's recovery of a killed installation, a removal works.
  Restore(installed);
  KillThePatchMidway();
  ASSERT_EQ(Recover(KELVANE_REMOVE_BINARY).code, 0);
  WholeRun patch = RunWhole(Install(Spec("patch"), Package("patch")), env);
  ASSERT_EQ(patch.code, 0) << patch.out << patch.err;
  WholeRun removal = RunWhole({KELVANE_REMOVE_BINARY, "--yes", product, "SP1"}, env);
  EXPECT_EQ(removal.code, 0) << removal.out << removal.err;
  EXPECT_NE(removal.out.find("Removal of SP1 succeeded."), std::string::npos) << removal.out;
}

// A journal directory that holds what is not the journal's (a folder
// planted in it) cannot be cleared: neither tool calls that nothing left,
// each names what stays, and so does every later call until it is gone.
TEST_F(RecoveryTest, AJournalDirectoryThatCannotBeClearedIsNeverCalledNothingLeft) {
  InstallBase();
  Saved installed = Save();
  for (const Tool& tool : kTools) {
    for (bool undone_first : {false, true}) {
      SCOPED_TRACE(std::string(tool.name) + (undone_first ? ": beside a killed run's journal" : ": beside a journal of the header alone"));
      Restore(installed);
      if (undone_first) KillThePatchMidway();
      else PlantHeaderOnly();
      if (HasFatalFailure()) return;
      fs::create_directories(wal_dir + "/planted");
      for (int call = 1; call <= 2; ++call) {
        WholeRun run = Recover(tool.program);
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_EQ(run.out.find("nothing to undo"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(wal_dir + (undone_first && call == 1 ? "" : " of an unfinished " + std::string(tool.name == kTools[0].name ? "installation" : "run")) +
                               " could not be cleared; it still holds: planted; once it is taken away, run: " +
                               std::string(tool.name) + " --recover " + product + "\n"),
                  std::string::npos)
            << run.err;
      }
      fs::remove(wal_dir + "/planted");
      WholeRun run = Recover(tool.program);
      EXPECT_EQ(run.code, 0) << run.out << run.err;
      EXPECT_FALSE(fs::exists(wal_dir));
    }
  }
}

}  // namespace
