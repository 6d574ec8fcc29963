// What a silent run says and what it keeps: on the screen the messages and
// the outcome, kelvane's diagnostic log only in the run's log (time-stamped
// there, its text as kelvane wrote it) unless --verbose asks for it; and
// --recover's outcome kept in the installation's log, which is written only
// where it belongs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "hive/hive.h"
#include "support/run_log.h"
#include "support/sample_run.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// kelvane's lines of the run's log, the marker taken off.
std::vector<std::string> KelvaneLines(const std::string& log) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(RunLogUnstamped(log)))
    if (line.compare(0, 5, "log: ") == 0) lines.push_back(line.substr(5));
  return lines;
}

class QuietRunTest : public SampleRunTest {
 protected:
  // The one warning of a run of the sample, which is not signed.
  static std::string Unsigned(const std::string& spec) {
    return "kelvane-frontend: warning: " + spec + ": not signed, and no trusted key is configured; its files are not "
           "checked\n";
  }

  std::string Log() { return ReadBytes(temp / "install.log"); }

  void SetLogInManifest(const std::string& value) {
    Hive manifest = nullptr;
    ASSERT_TRUE(HiveCreate(&manifest));
    ASSERT_EQ(HiveLoad(manifest, (product + "/.manifest.hive").c_str()), 0);
    HiveSetString(manifest, nullptr, value.c_str(), "/Product/InstallLog");
    ASSERT_EQ(HiveSave(manifest, (product + "/.manifest.hive").c_str()), 0);
    HiveFree(manifest);
  }
};

TEST_F(QuietRunTest, ASilentRunShowsTheMessagesAndTheOutcomeOnly) {
  UseService();
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  fs::remove(temp / "install.log");

  std::string spec = Spec("patch");
  WholeRun quiet = RunWhole(Install(spec, Package("patch")), env);
  ASSERT_EQ(quiet.code, kExitSucceeded) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err, Unsigned(spec));
  EXPECT_EQ(quiet.out.rfind("Kelvane Sample Server 7.1.0.3 SP1 Installer\n", 0), 0u) << quiet.out;
  EXPECT_NE(quiet.out.find("Installing...\n"), std::string::npos) << quiet.out;
  const std::string outcome = "Kelvane Sample Server is running.\n\nInstallation succeeded.\n";
  ASSERT_GT(quiet.out.size(), outcome.size());
  EXPECT_EQ(quiet.out.substr(quiet.out.size() - outcome.size()), outcome) << quiet.out;
  EXPECT_EQ(quiet.out.find("Executing script"), std::string::npos) << "kelvane's log stays in the log file";
  std::vector<std::string> logged = KelvaneLines(Log());
  ASSERT_GT(logged.size(), 20u) << Log();

  // The same run with --verbose shows kelvane's log as it was written,
  // and the run's log holds those lines byte for byte after the stamp.
  ResetProduct();
  ASSERT_EQ(RunWhole(Install(Spec("base"), Package("base")), env).code, 0);
  fs::remove(temp / "install.log");
  WholeRun verbose = RunWhole(Install(Spec("patch"), Package("patch"), {"--verbose"}), env);
  ASSERT_EQ(verbose.code, kExitSucceeded) << verbose.out << verbose.err;
  std::vector<std::string> shown;
  for (const std::string& line : SplitLines(verbose.err))
    if (line.compare(0, 18, "kelvane-frontend: ") != 0) shown.push_back(line);
  EXPECT_EQ(shown, KelvaneLines(Log()));
  EXPECT_EQ(shown.size(), logged.size());
}

// A failure is told on standard error in the front end's own words, with
// kelvane's reason among the messages; kelvane's log is not shown.
TEST_F(QuietRunTest, ASilentFailureSaysWhyWithoutTheDiagnosticLog) {
  ASSERT_EQ(RunWhole(Install(Spec("base"), Package("base")), env).code, 0);
  std::string failing = temp / "failing-package";
  fs::copy(Package("patch"), failing, fs::copy_options::recursive);
  WriteMode(failing + "/scripts/post-install.sh", "#!/bin/sh\nexit 7\n", 0755);
  std::string spec = Spec("patch");
  WholeRun run = RunWhole(Install(spec, failing), env);
  EXPECT_EQ(run.code, kExitUndone) << run.out << run.err;
  EXPECT_EQ(run.err, Unsigned(spec) + "kelvane-frontend: kelvane ended with exit code 7\n");
  EXPECT_NE(run.out.find("Reason: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("The installation failed and was undone: "), std::string::npos) << run.out;
  EXPECT_NE(RunLogUnstamped(Log()).find("\nlog: Executing script scripts\\post-install.sh web 2 "), std::string::npos)
      << Log();
}

// A run that ends before it has a log file keeps nothing of kelvane's log:
// it is shown then, after the outcome. A version that differs is named.
TEST_F(QuietRunTest, ADiagnosticLogThatNoFileHoldsIsShownAtTheEnd) {
  ASSERT_EQ(RunWhole(Install(Spec("base"), Package("base")), env).code, 0);
  fs::remove(temp / "install.log");
  std::string spec = Spec("patch");
  WriteFile(spec, Replaced(Replaced(ReadBytes(spec), ".InstallLog=logs\\install.log\n", ""), "VersionMatch=7.1.*",
                           "VersionMatch=8.*"));
  std::vector<std::string> args = Install(spec, Package("patch"));
  args.erase(args.end() - 3, args.end() - 1);  // no logfile: no log at all
  WholeRun run = RunWhole(args, env);
  EXPECT_EQ(run.code, kExitUndone) << run.out << run.err;
  EXPECT_NE(run.out.find("Reason: the installed version is 7.1.0.3; the patch is for 8.* (VersionMatch)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.err.rfind(Unsigned(spec) + "kelvane-frontend: kelvane ended with exit code 1\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\nChecking ProductVersion from output of: " + WindowsPath(product) +
                         "\\bin\\kelvane-sample-server --version\nChecking for version: 8.*\n"
                         "Program reported itself as: 7.1.0.3\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(Exists(temp / "install.log"));
}

// Both tools' --recover, and how each speaks in that log.
struct RecoveringTool {
  const char* name;
  const char* program;
  const char* voice;  // its lines in the installation's log
  const char* run;    // what its messages call the run
};
const RecoveringTool kRecoveringTools[] = {
    {"kelvane-frontend", KELVANE_FRONTEND_BINARY, "frontend", "installation"},
    {"kelvane-remove", KELVANE_REMOVE_BINARY, "remove", "run"},
};

// Each outcome of either tool's --recover is kept in the installation's
// log, after what was there, in the words the tool said it.
TEST_F(QuietRunTest, RecoverKeepsItsOutcomeInTheInstallationsLog) {
  ASSERT_EQ(RunWhole(Install(Spec("base"), Package("base")), env).code, 0);
  Saved installed = Save();
  std::string log = product + "/logs/install.log";  // the spec file's, recorded in the manifest
  ASSERT_FALSE(Exists(log));
  for (const RecoveringTool& tool : kRecoveringTools) {
    SCOPED_TRACE(tool.program);
    Restore(installed);
    std::vector<std::string> expected;
    auto logged = [&] { return SplitLines(RunLogUnstamped(ReadBytes(log))); };
    std::string said = std::string(tool.voice) + ": recover: ";

    WholeRun nothing = Recover(tool.program);
    EXPECT_EQ(nothing.code, kExitSucceeded) << nothing.err;
    expected.push_back(said + "No unfinished " + tool.run + " in " + product + ": nothing to undo.");
    EXPECT_EQ(logged(), expected);

    // A run killed midway: undone, and the log says what the tool said.
    std::vector<std::string> proxied = env;
    proxied.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
    proxied.push_back("KELVANE_PROXY_KILL=frontend");
    proxied.push_back("KELVANE_PROXY_KILL_AT_TEXT=<EXTRACTFILE src='web\\help.html'");
    WholeRun killed = RunWhole(Install(Spec("patch"), Package("patch"), {}, KELVANE_HELPER_DIR "/dialogue_proxy"),
                               proxied);
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
    ASSERT_TRUE(Exists(product + "/.kelvane-txn/journal"));
    WholeRun undone = Recover(tool.program);
    EXPECT_EQ(undone.code, kExitSucceeded) << undone.out << undone.err;
    ASSERT_EQ(undone.out.rfind("An unfinished earlier ", 0), 0u) << undone.out;
    expected.push_back(said + undone.out.substr(0, undone.out.find('\n')));
    EXPECT_EQ(logged(), expected);

    // A damaged journal: the failure is kept too.
    fs::create_directories(product + "/.kelvane-txn");
    WriteFile(product + "/.kelvane-txn/journal", "kelvane-journal 1 * 00000000\n1 1 end 0 00000000\n");
    WholeRun damaged = Recover(tool.program);
    EXPECT_EQ(damaged.code, kExitNotUndone) << damaged.err;
    expected.push_back(said + "The journal of an unfinished " + tool.run + " in " + product +
                       " is damaged; nothing of it was applied: " + product +
                       "/.kelvane-txn/journal is damaged: line 1: the header does not check");
    EXPECT_EQ(logged(), expected);
    fs::remove_all(product + "/.kelvane-txn");

    // --all goes through each installation the same way.
    WholeRun all = RunWhole({tool.program, "--recover", "--all", product}, env);
    EXPECT_EQ(all.code, kExitSucceeded) << all.out << all.err;
    expected.push_back(expected.front());
    EXPECT_EQ(logged(), expected);
  }
}

// The manifest lies where the product's account may write: the log it
// names is written only inside the installation, never through a link.
TEST_F(QuietRunTest, RecoverWritesNoLogOutsideTheInstallation) {
  ASSERT_EQ(RunWhole(Install(Spec("base"), Package("base")), env).code, 0);
  Saved installed = Save();
  std::string outside = temp / "outside.log";
  WriteFile(outside, "precious\n");
  std::string run_log = ReadBytes(temp / "install.log");  // what a linked folder leads to
  for (const RecoveringTool& tool : kRecoveringTools) {
    SCOPED_TRACE(tool.name);
    Restore(installed);
    std::string refused = std::string(tool.name) + ": the installation's log does not hold this: ";

    SetLogInManifest(WindowsPath(outside));
    WholeRun named = Recover(tool.program);
    EXPECT_EQ(named.code, kExitSucceeded) << named.err;
    EXPECT_EQ(named.err, refused + "the manifest names the log " + outside +
                             ", which is outside the installation; it is not written\n");

    SetLogInManifest(WindowsPath(product) + "\\logs\\install.log");
    fs::create_directories(product + "/logs");
    ASSERT_EQ(symlink(outside.c_str(), (product + "/logs/install.log").c_str()), 0);
    WholeRun linked = Recover(tool.program);
    EXPECT_EQ(linked.code, kExitSucceeded) << linked.err;
    EXPECT_NE(linked.err.find(refused + "cannot write the log file " + product + "/logs/install.log: "),
              std::string::npos)
        << linked.err;

    fs::remove(product + "/logs/install.log");
    fs::remove(product + "/logs");
    ASSERT_EQ(symlink(temp.path().c_str(), (product + "/logs").c_str()), 0);
    WholeRun folder = Recover(tool.program);
    EXPECT_EQ(folder.code, kExitSucceeded) << folder.err;
    EXPECT_NE(folder.err.find(refused), std::string::npos) << folder.err;
    EXPECT_EQ(ReadBytes(outside), "precious\n");
    EXPECT_EQ(ReadBytes(temp / "install.log"), run_log);
    fs::remove(product + "/logs");
  }
}

}  // namespace
