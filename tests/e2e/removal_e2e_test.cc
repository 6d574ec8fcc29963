// Whole runs of kelvane-remove on the sample product of examples/, its base,
// SP1 and SP2 installed through kelvane-frontend and kelvane: what a removal
// leaves is what installing only the remaining patches leaves, byte for byte
// and mode for mode; a removal that cannot be done whole changes nothing; a
// failure or a kill at any point is put back.
//
// The kill harness kills kelvane-remove (with its scripts) after each line
// of a clean removal's output in turn, recovers and compares; by default
// every 3rd line of the sample's SP2 and every 5th of a generated patch,
// with KELVANE_KILL_EVERY_LINE=1 every line of both:
//   KELVANE_KILL_EVERY_LINE=1 build/kelvane_tests --gtest_filter='RemovalKillTest.*'
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "hive/hive.h"
#include "support/child_runner.h"
#include "support/files.h"
#include "support/hive_dump.h"
#include "support/json_reader.h"
#include "support/json_shape.h"
#include "support/sample_run.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

const char kTitle[] = "Kelvane Sample Server";

// What the sample's PostInstall scripts write (a history with the time), and
// what SP1's PreInstall script leaves: no removal takes those back.
const std::set<std::string> kHistory = {"var/history.log"};
const std::set<std::string> kScriptsLeave = {"var/history.log", "conf/server.conf.before-SP1"};
// SP2's PreUninstall script removes what its PostInstall made; a rollback
// does not bring that back.
const std::set<std::string> kUninstallScriptRemoves = {"var/reports.enabled"};

class RemovalTest : public SampleRunTest {
 protected:
  void SetUp() override {
    conf_mode = 0640;
    SampleRunTest::SetUp();
  }

  // Installed through the front end, which must succeed.
  void Install(const std::string& spec, const std::string& package, const std::string& backup = "yes") {
    Result run = RunProgram(SampleRunTest::Install(Spec(spec), Package(package), {"--set", "BACKUP=" + backup}),
                            {.env = env});
    ASSERT_EQ(run.code, 0) << spec << "\n" << run.out << run.err;
  }
  void InstallAll() {
    Install("base", "base");
    Install("patch", "patch");
    Install("sp2", "sp2");
  }

  Result Remove(const std::vector<std::string>& args) {
    std::vector<std::string> command = {KELVANE_REMOVE_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(command, {.env = env});
  }

  // Sets a value of the installation's manifest, as a vendor's patch would
  // have recorded it.
  void SetInManifest(const std::vector<std::string>& names, const std::string& value) {
    Hive manifest = nullptr;
    ASSERT_TRUE(HiveCreate(&manifest));
    ASSERT_EQ(HiveLoad(manifest, (product + "/.manifest.hive").c_str()), 0);
    HiveSection section = nullptr;
    for (size_t i = 0; i + 1 < names.size(); ++i) section = HiveMakeChildSection(manifest, section, "%s", names[i].c_str());
    HiveSetChildString(manifest, section, value.c_str(), "%s", names.back().c_str());
    ASSERT_EQ(HiveSave(manifest, (product + "/.manifest.hive").c_str()), 0);
    HiveFree(manifest);
  }

  std::string Manifest() {
    Hive manifest = nullptr;
    if (!HiveCreate(&manifest)) return "";
    HiveLoad(manifest, (product + "/.manifest.hive").c_str());
    std::string dump = Dump(manifest);
    HiveFree(manifest);
    return dump;
  }
};

// --- the whole way back ---

// Each step compared with the state that installing only the remaining
// patches left, taken before the next patch came: every file's bytes and
// mode, the manifest, the archives (pruned) and the catalog.
TEST_F(RemovalTest, SP2ThenSP1ThenTheBaseGoBackToWhatInstallingOnlyTheRestLeft) {
  UseService();
  Saved shipped = Save();
  Install("base", "base");
  Saved base = Save();
  Install("patch", "patch");
  Saved sp1 = Save();
  Install("sp2", "sp2");
  ASSERT_TRUE(Exists(product + "/var/reports.enabled")) << "SP2's PostInstall script ran";
  ASSERT_TRUE(Exists(product + "/lib/plugins/cache.dat"));

  struct Case {
    const char* patch;
    Saved expected;
    std::set<std::string> ignored;
  };
  for (const Case& step : std::vector<Case>{{"SP2", sp1, kHistory}, {"SP1", base, kScriptsLeave},
                                             {"Base", shipped, {"var", "conf/server.conf.before-SP1"}}}) {
    SCOPED_TRACE(std::string("taking off ") + step.patch);
    unlink((service_dir + "/calls").c_str());
    Result removed = Remove({"--yes", "--prune-backups", product, step.patch});
    ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_EQ(State(step.ignored), StateOf(step.expected, step.ignored));
    for (const std::string& line :
         {std::string(kTitle) + " is running as a service. Stopping...\n", std::string(kTitle) + " has stopped.\n",
          "Restarting " + std::string(kTitle) + " service.\n", std::string(kTitle) + " is running.\n",
          "\nRemoval of " + std::string(step.patch) + " succeeded.\n"})
      EXPECT_NE(removed.out.find(line), std::string::npos) << line << "in:\n" << removed.out;
    EXPECT_TRUE(ServiceRunning()) << "the service runs again, as before the removal";
    EXPECT_NE(ServiceCalls().find("[stop][--no-block][--][kelvane-sample]\n"), std::string::npos) << ServiceCalls();
    EXPECT_NE(ServiceCalls().find("[start][--no-block][--][kelvane-sample]\n"), std::string::npos) << ServiceCalls();
    if (HasFailure()) return;
  }
  EXPECT_FALSE(Exists(product + "/.manifest.hive"));
  EXPECT_FALSE(Exists(system_dir + "/orvpatches.hive")) << "the catalog had no other product";
}

// Without --prune-backups a patch's archives stay while a patch remains;
// once the last one is off no manifest is left to restore from, and they go
// with it: nothing of kelvane's is left behind.
TEST_F(RemovalTest, TheLastRemovalTakesTheArchivesWithIt) {
  Saved shipped = Save();
  Install("base", "base");
  Install("patch", "patch");
  Result sp1 = Remove({"--yes", product, "SP1"});
  ASSERT_EQ(sp1.code, 0) << sp1.out << sp1.err;
  EXPECT_TRUE(Exists(product + "/.backups/core-1.bak")) << "kept without --prune-backups";

  Result planned = Remove({"--dry-run", "--json", product, "Base"});
  ASSERT_EQ(planned.code, 0) << planned.err;
  JsonValue plan;
  std::string error;
  ASSERT_TRUE(JsonParse(planned.out, &plan, &error)) << error << planned.out;
  std::vector<std::string> listed;
  for (const JsonValue& item : plan["prune_backups"].items) listed.push_back(item.text);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> archives;
  for (const char* name : {"core-0.bak", "core-1.bak", "core-2.bak", "tools-0.bak", "tools-1.bak", "tools-2.bak",
                           "web-0.bak", "web-1.bak", "web-2.bak"})
    if (Exists(product + "/.backups/" + name)) archives.push_back(product + "/.backups/" + name);
  EXPECT_EQ(listed, archives);

  Result base = Remove({"--yes", product, "Base"});
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  EXPECT_NE(base.out.find("  deleted the backup archive .backups/core-1.bak\n"), std::string::npos) << base.out;
  EXPECT_FALSE(Exists(product + "/.backups"));
  // What the scripts left stays, as for any removal (their var folder too).
  const std::set<std::string> scripts_left = {"var", "conf/server.conf.before-SP1"};
  EXPECT_EQ(State(scripts_left), StateOf(shipped, scripts_left));
}

// SP2 uses every revision of SP1 that is still installed (web through its
// tools' requirement): taking SP1 off changes nothing on disk, only the
// records; SP2 then goes back to the base alone.
TEST_F(RemovalTest, SP1GoesWhileSP2StaysWithoutAFileChanging) {
  Install("base", "base");
  Saved base = Save();
  Install("patch", "patch");
  Install("sp2", "sp2");
  std::string files = State({".manifest.hive"});

  Result dry = Remove({"--dry-run", product, "SP1"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("  Nothing changes on disk, only the records.\n"), std::string::npos) << dry.out;
  Result removed = Remove({"--yes", product, "SP1"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(State({".manifest.hive"}), files);
  EXPECT_EQ(removed.out.find("Stopping"), std::string::npos) << "nothing on disk changes: the product runs on";
  std::string manifest = Manifest();
  EXPECT_EQ(manifest.find("/Patches/SP1/"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("/Patches/SP2/"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("/Components/core/Revisions/2/"), std::string::npos) << "no patch uses core 2 now";
  EXPECT_NE(manifest.find("/Components/core/CurrentRevision=3\n"), std::string::npos) << manifest;

  Result sp2 = Remove({"--yes", "--prune-backups", product, "SP2"});
  ASSERT_EQ(sp2.code, 0) << sp2.out << sp2.err;
  EXPECT_EQ(State(kScriptsLeave), StateOf(base, kScriptsLeave));
}

// --- refused: nothing changes ---

TEST_F(RemovalTest, APatchInstalledWithoutBackupsIsRefusedAndNothingChanges) {
  Install("base", "base");
  Install("patch", "patch", "no");
  std::string before = State();
  Result removed = Remove({"--yes", product, "SP1"});
  EXPECT_EQ(removed.code, 3) << removed.out << removed.err;
  EXPECT_NE(removed.err.find("SP1 cannot be taken off: the backup archive core-1.bak, needed to put core back to "
                             "revision 1, is missing from the backup directory"),
            std::string::npos)
      << removed.err;
  EXPECT_EQ(State(), before);

  Result json = Remove({"--dry-run", "--json", product, "SP1"});
  EXPECT_EQ(json.code, 3) << json.err;
  JsonValue plan;
  std::string error;
  ASSERT_TRUE(JsonParse(json.out, &plan, &error)) << error << json.out;
  EXPECT_FALSE(plan["possible"].boolean);
  EXPECT_EQ(plan["problems"].items.size(), 3u) << json.out;  // one archive for each of core, web and tools
  EXPECT_EQ(State(), before);
}

TEST_F(RemovalTest, WhatIsNotThereIsNamedAndNothingChanges) {
  Install("base", "base");
  std::string before = State();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int code = kExitRefused;
  } cases[] = {
      {{"--yes", product, "SP9"}, "SP9 cannot be taken off: SP9 is not installed; the patches installed are Base"},
      {{"--yes", temp / "nowhere", "Base"}, "no installation directory " + temp / "nowhere"},
      {{"--yes", system_dir, "Base"}, "no installation in " + system_dir + " (it holds no .manifest.hive)"},
      {{"--dry-run", product}, "an installation directory and a patch are needed", kExitUsage},
      {{"--json", product, "Base"}, "--json shows a plan: it goes with --dry-run", kExitUsage},
      {{"--recover"}, "--recover takes the installation directory alone", kExitUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result run = Remove(c.args);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(State(), before);
  }
}

// Links that the product's own account could plant below the installation
// are not followed: the removal is refused and nothing changes, inside or
// outside.
TEST_F(RemovalTest, LinksPlantedInTheInstallationAreNotFollowed) {
  InstallAll();
  Saved installed = Save();
  struct Case {
    const char* what;
    std::string moved;  // the name replaced by a link to what it held, moved outside
    std::string message;
  } cases[] = {
      {"the manifest", ".manifest.hive", ".manifest.hive is a link, which is not followed"},
      {"a folder of deleted files", "lib/plugins",
       "the file lib\\plugins\\cache.dat of core would be reached through the link lib\\plugins, which is not followed"},
      {"a folder of restored files", "conf", "would be reached through the link conf, which is not followed"},
      {"an archive", ".backups/core-2.bak", "the backup archive core-2.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore(installed);
    std::string outside = temp / "outside";
    fs::remove_all(outside);
    fs::rename(product + "/" + c.moved, outside);
    fs::create_symlink(outside, product + "/" + c.moved);
    auto outside_state = [&] { return fs::is_directory(outside) ? TreeText(outside) : ReadBytes(outside); };
    std::string before = State() + outside_state();
    Result run = Remove({"--yes", product, "SP2"});
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(State() + outside_state(), before);
    fs::remove(product + "/" + c.moved);
  }
}

// An installation or removal that holds the lock file is left alone, and so
// is its journal.
TEST_F(RemovalTest, ARunHoldingTheLockIsLeftAlone) {
  Install("base", "base");
  int held = open((product + "/.instlock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  std::string before = State();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--yes", product, "Base"}, {"--recover", product}}) {
    SCOPED_TRACE(args[0]);
    Result run = Remove(args);
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    EXPECT_NE(run.err.find("an installation or removal is running on " + product), std::string::npos) << run.err;
    EXPECT_EQ(State(), before);
  }
  close(held);
}

// --- the plan ---

TEST_F(RemovalTest, TheDryRunShowsThePlanInTheDocumentedShapeAndChangesNothing) {
  InstallAll();
  std::string before = State();
  Result text = Remove({"--dry-run", "--prune-backups", product, "SP2"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Taking SP2 off Kelvane Sample Server in " + product + ":\n"
            "  The product is stopped first (service kelvane-sample, lock " + lock_name + ").\n"
            "  tools 3 -> 2, from tools-2.bak\n"
            "    restore tools/status.sh\n"
            "  reports 1 -> 0 (the component goes), from reports-0.bak\n"
            "    PreUninstall $INSTALLDIR\\reports\\report.sh disable $INSTALLDIR\n"
            "    delete  reports/report.sh\n"
            "    delete  reports/README.txt\n"
            "  core 3 -> 2, from core-2.bak\n"
            "    delete  lib/plugins/cache.dat\n"
            "    restore lib/core.dat\n"
            "    restore conf/server.conf\n"
            "  Directory removed when empty: lib/plugins\n"
            "  Directory removed when empty: reports\n"
            "  web stays at revision 2: another patch uses it\n"
            "  Manifest: delete /Patches/SP2\n"
            "  Manifest: delete /Components/core/Revisions/3\n"
            "  Manifest: set /Components/core/CurrentRevision=2\n"
            "  Manifest: delete /Components/reports\n"
            "  Manifest: delete /Components/tools/Revisions/3\n"
            "  Manifest: set /Components/tools/CurrentRevision=2\n"
            "  Manifest: set /Components/web/Revisions/2/RefCount=1\n"
            "  Backup archive deleted: core-2.bak\n"
            "  Backup archive deleted: reports-0.bak\n"
            "  Backup archive deleted: tools-2.bak\n");

  Result json = Remove({"--dry-run", "--json", "--prune-backups", product, "SP2"});
  ASSERT_EQ(json.code, 0) << json.err;
  JsonValue plan;
  std::string error;
  ASSERT_TRUE(JsonParse(json.out, &plan, &error)) << error << json.out;
  ExpectJsonShape(plan, JsonDocumentedExample(KELVANE_SOURCE_DIR "/docs/removal.md"), "");
  EXPECT_EQ(plan["install_dir"].text, product);
  EXPECT_TRUE(plan["stop_product"].boolean);
  EXPECT_EQ(plan["lock"].text, lock_name);
  ASSERT_EQ(plan["steps"].items.size(), 3u);
  EXPECT_EQ(plan["steps"].items[1]["component"].text, "reports");
  EXPECT_EQ(plan["steps"].items[1]["to"].Int(), 0);
  EXPECT_EQ(plan["steps"].items[1]["scripts"].items[0]["kind"].text, "PreUninstall");
  EXPECT_EQ(plan["steps"].items[1]["scripts"].items[0]["command"].text,
            "$INSTALLDIR\\reports\\report.sh disable $INSTALLDIR");
  EXPECT_EQ(plan["steps"].items[1]["delete"].items[0].text, "reports\\report.sh");
  // kelvane-query's document carries each step in the same shape.
  Result query = RunProgram({KELVANE_QUERY_BINARY, "--json", product}, {.env = env});
  ASSERT_EQ(query.code, 0) << query.err;
  JsonValue report;
  ASSERT_TRUE(JsonParse(query.out, &report, &error)) << error << query.out;
  const JsonValue* removal = nullptr;
  for (const JsonValue& patch : report["products"].items[0]["patches"].items)
    if (patch["name"].text == "SP2") removal = &patch["removal"];
  ASSERT_NE(removal, nullptr) << query.out;
  ASSERT_EQ((*removal)["components"].items.size(), plan["steps"].items.size());
  for (size_t i = 0; i < plan["steps"].items.size(); ++i)
    EXPECT_TRUE(JsonSame((*removal)["components"].items[i], plan["steps"].items[i])) << "step " << i;
  EXPECT_EQ(plan["prune_backups"].items.size(), 3u);
  EXPECT_EQ(State(), before) << "a dry run changes nothing, not even a lock file";
}

// On a terminal the plan is shown and the answer waited for; no cancels.
TEST_F(RemovalTest, OnATerminalItAsksAndNoCancels) {
  InstallAll();
  std::string before = State();
  for (const char* answer : {"n\n", "\n", "maybe\nNo\n"}) {
    SCOPED_TRACE(answer);
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const std::string& setting : env) putenv(strdup(setting.c_str()));
      execl(KELVANE_REMOVE_BINARY, "kelvane-remove", product.c_str(), "SP2", static_cast<char*>(nullptr));
      _exit(127);
    }
    Watchdog watchdog = WatchdogFor(pid, "kelvane-remove on a terminal", 60000);
    std::string shown;
    while (shown.find("Take SP2 off? (Yes/No) [No]: ") == std::string::npos) {
      char buffer[4096];
      struct pollfd fd = {terminal, POLLIN, 0};
      if (poll(&fd, 1, RemainingMs(watchdog)) <= 0) break;
      ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_NE(shown.find("  reports 1 -> 0 (the component goes), from reports-0.bak"), std::string::npos) << shown;
    ASSERT_EQ(write(terminal, answer, strlen(answer)), static_cast<ssize_t>(strlen(answer)));
    shown += ReadTerminal(terminal, &watchdog);
    int status = WaitForExit(&watchdog);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << shown;
    EXPECT_NE(shown.find("Cancelled; nothing was changed."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Please answer Yes/No.") != std::string::npos, answer[0] == 'm') << shown;
    EXPECT_EQ(State(), before);
  }
}

// --- failures: everything put back ---

// A failing script of each kind, recorded as a vendor's patch records it:
// the removal fails, everything is put back byte for byte and the service
// runs again.
TEST_F(RemovalTest, AFailingScriptPutsEverythingBack) {
  UseService();
  InstallAll();
  Saved installed = Save();
  std::string fail = std::string(KELVANE_HELPER_DIR) + "/proc_exit 7";
  struct Case {
    std::vector<std::string> key;
  } cases[] = {
      {{"Components", "core", "PreUninstall", "1"}},
      {{"Components", "reports", "Uninstall", "1"}},
      {{"Components", "tools", "PostUninstall", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key[1] + " " + c.key[2]);
    Restore(installed);
    SetInManifest(c.key, fail);
    std::string before = State(kUninstallScriptRemoves);
    Result removed = Remove({"--yes", "--prune-backups", product, "SP2"});
    EXPECT_EQ(removed.code, 1) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("Execution failed (7).\n"), std::string::npos) << removed.out;
    EXPECT_NE(removed.err.find("the " + c.key[2] + " script of " + c.key[1] + " failed (exit code 7)"),
              std::string::npos)
        << removed.err;
    EXPECT_NE(removed.out.find("Removal of SP2 failed; everything was put back ("), std::string::npos)
        << removed.out;
    EXPECT_EQ(State(kUninstallScriptRemoves), before);
    EXPECT_FALSE(Exists(product + "/.kelvane-txn"));
    EXPECT_TRUE(ServiceRunning());
    if (HasFailure()) return;
  }
}

// Ctrl-C reaches kelvane-remove and the script it waits for: the script
// ends, the removal stops there and everything is put back.
TEST_F(RemovalTest, CtrlCWhileAScriptRunsCancelsAndPutsEverythingBack) {
  InstallAll();
  std::string started = temp / "script-started";
  SetInManifest({"Components", "tools", "PreUninstall", "1"},
                "/bin/sh -c \"touch '" + started + "'; exec sleep 30\"");
  std::string before = State(kUninstallScriptRemoves);
  Child child = Start({KELVANE_REMOVE_BINARY, "--yes", product, "SP2"}, {.env = env});
  for (int i = 0; i < 1000 && !Exists(started); ++i) poll(nullptr, 0, 10);
  ASSERT_TRUE(Exists(started)) << "the script did not start";
  kill(-child.pid, SIGINT);
  int code = Wait(&child);
  EXPECT_EQ(code, 4) << child.out_text << child.err_text;
  EXPECT_NE(child.err_text.find("kelvane-remove: cancelled by signal 2"), std::string::npos) << child.err_text;
  EXPECT_NE(child.out_text.find("Removal of SP2 cancelled; everything was put back ("), std::string::npos)
      << child.out_text;
  unlink(started.c_str());
  EXPECT_EQ(State(kUninstallScriptRemoves), before);
}

// --- kills ---

class RemovalKillTest : public RemovalTest {
 protected:
  static bool EveryLine() {
    const char* every = getenv("KELVANE_KILL_EVERY_LINE");
    return every && *every && strcmp(every, "0") != 0;
  }
  // The installation as it stands, patch taken off and killed at every
  // step-th line of the clean run's output. With service, the product runs
  // as its service throughout: it runs again after every recovery.
  void KillAfterEachLine(const std::string& patch, int step, bool service = false);
};

// Killed (with the scripts it runs) after each line of a clean removal's
// output, then recovered, in turn by kelvane-remove --recover and by
// kelvane-frontend --recover: the installation is as before the removal,
// or, killed past the commit, as after it. A removal run again then leaves
// what the clean one left.
void RemovalKillTest::KillAfterEachLine(const std::string& patch, int step, bool service) {
  Saved installed = Save();
  std::string before = State(kUninstallScriptRemoves);
  Result clean = Remove({"--yes", "--prune-backups", product, patch});
  ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
  std::string after = State();
  std::vector<size_t> ends;
  for (size_t at = clean.out.find('\n'); at != std::string::npos; at = clean.out.find('\n', at + 1))
    ends.push_back(at + 1);
  ASSERT_GT(ends.size(), 10u) << clean.out;

  std::map<std::string, int> outcomes;
  int points = 0;
  for (size_t line = 0; line < ends.size(); line += EveryLine() ? 1 : step) {
    std::string seen = clean.out.substr(0, ends[line]);
    SCOPED_TRACE("killed after line " + std::to_string(line + 1) + ": " + seen.substr(seen.rfind('\n', seen.size() - 2) + 1));
    Restore(installed);
    Child child = Start({KELVANE_REMOVE_BINARY, "--yes", "--prune-backups", product, patch}, {.env = env});
    ASSERT_TRUE(ReadUntil(&child, seen)) << child.out_text << child.err_text;
    kill(-child.pid, SIGKILL);
    int code = Wait(&child);
    bool by_remove = points % 2 == 0;
    Result recovered = RunProgram(by_remove ? std::vector<std::string>{KELVANE_REMOVE_BINARY, "--recover", product}
                                            : std::vector<std::string>{KELVANE_FRONTEND_BINARY, "--recover", product},
                                  {.env = env});
    EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
    bool undone = recovered.out.find("has been undone") != std::string::npos;
    if (service) {
      EXPECT_TRUE(ServiceRunning()) << "the service ran before the removal\n" << child.out_text << recovered.out;
      if (recovered.out.find("; service kelvane-sample started again") != std::string::npos)
        ++outcomes["(the service started again by --recover)"];
    }
    std::string state = code == 0 ? State() : State(kUninstallScriptRemoves);
    if (code == 0 || (!undone && state != before)) {
      EXPECT_EQ(State(), after) << "killed past the commit";
      ++outcomes[code == 0 ? "had ended" : "past the commit"];
    } else {
      EXPECT_EQ(state, before);
      ++outcomes[undone ? "undone by --recover" : "killed before any change"];
      Result again = Remove({"--yes", "--prune-backups", product, patch});
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_EQ(State(kUninstallScriptRemoves), after);
    }
    ++points;
    if (HasFailure()) break;
  }
  std::string summary = patch + (service ? " with its service" : "") + ": " + std::to_string(ends.size()) +
                        " lines, killed at " + std::to_string(points) +
                        " points:";
  for (const auto& [outcome, count] : outcomes) summary += " " + std::to_string(count) + " x " + outcome + ";";
  printf("%s\n", summary.c_str());
  RecordProperty("kill_points", points);
  EXPECT_GT(outcomes["undone by --recover"], 0) << summary;
}

TEST_F(RemovalKillTest, KilledAfterEachLineOfTakingSP2OffIsRecovered) {
  InstallAll();
  KillAfterEachLine("SP2", 3);
}

TEST_F(RemovalKillTest, KilledAfterEachLineWhileItsServiceRunsIsRecoveredAndTheServiceRunsAgain) {
  UseService();
  InstallAll();
  ASSERT_TRUE(ServiceRunning());
  KillAfterEachLine("SP2", 3, true);
}

// A generated patch of 60 files in folders, in several modes: the base
// installs 40, the patch replaces them (some with another mode) and adds 20
// in new folders; taking it off restores 40, deletes 20 and the folders.
TEST_F(RemovalKillTest, KilledAfterEachLineOfTakingAGeneratedPatchOffIsRecovered) {
  const mode_t modes[] = {0644, 0755, 0600, 0640};
  std::string product_section = ReadBytes(KELVANE_SOURCE_DIR "/examples/base.hive");
  product_section = Replaced(product_section.substr(0, product_section.find("\nPatch\n") + 1),
                             "LockName=KelvaneSampleServer", "LockName=" + lock_name);
  for (int revision : {1, 2}) {
    std::string spec = product_section;
    if (revision == 2) spec = Replaced(spec, ".InstallLog=", ".WasInstalledAsAPatch=Base\n.InstallLog=");
    spec += revision == 1 ? "Patch\n.Components\n" : "Patch\n.Name=GP1\n.Components\n";
    spec += "..data\n...Revision=" + std::to_string(revision) + "\n...Files\n....Win32\n....." KELVANE_ARCH "\n";
    std::string package = temp / ("generated-" + std::to_string(revision));
    for (int i = 0; i < 60; ++i) {
      if (revision == 1 && i >= 40) break;
      std::string name = "data\\d" + std::to_string(i % 4) + (i >= 40 ? "\\new\\deep" : "") + "\\f" +
                         std::to_string(i) + ".dat";
      spec += "......" + name + "=\n";
      std::string host = name;
      for (char& ch : host)
        if (ch == '\\') ch = '/';
      WriteMode(package + "/" + host, host + " revision " + std::to_string(revision) + "\n" +
                                          std::string(i % 7 == 0 ? 5000 : 10, static_cast<char>('a' + i % 26)),
                modes[(i + (revision == 2 && i % 5 == 0 ? 1 : 0)) % 4]);
    }
    std::string spec_path = temp / ("generated-" + std::to_string(revision) + ".hive");
    WriteFile(spec_path, spec);
    Result run = RunProgram({KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", package, "--set",
                             "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes", "--set",
                             "LOCALONLY=no", "--set", "logfile=" + temp / "install.log", spec_path},
                            {.env = env});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }
  KillAfterEachLine("GP1", 5);
}

// The next removal after a killed one rolls its journal back first; a dry
// run meanwhile says the journal is there.
TEST_F(RemovalKillTest, TheNextRunRollsAKilledOneBackFirst) {
  InstallAll();
  Saved installed = Save();
  ASSERT_EQ(Remove({"--yes", product, "SP2"}).code, 0);
  std::string after = State();
  Restore(installed);
  Child child = Start({KELVANE_REMOVE_BINARY, "--yes", product, "SP2"}, {.env = env});
  ASSERT_TRUE(ReadUntil(&child, "  deleted reports/report.sh\n")) << child.out_text << child.err_text;
  kill(-child.pid, SIGKILL);
  Wait(&child);
  ASSERT_TRUE(fs::exists(product + "/.kelvane-txn/journal"));

  Result dry = Remove({"--dry-run", product, "SP2"});
  EXPECT_NE(dry.out.find("  Warning: an unfinished run left its journal .kelvane-txn, which the next run rolls back "
                         "first; this plan is of the files as they are now\n"),
            std::string::npos)
      << dry.out;
  Result again = Remove({"--yes", product, "SP2"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("An unfinished earlier run in " + product + " has been undone: "), 0u) << again.out;
  EXPECT_EQ(State(), after);
}

}  // namespace
