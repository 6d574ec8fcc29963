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
#include <sys/file.h>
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
#include "support/sample_run.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

const char kProxy[] = KELVANE_HELPER_DIR "/dialogue_proxy";

// What the sample patch's own scripts write: a rollback leaves it (see the
// README), so the state after one is compared without it.
const std::set<std::string> kScriptFiles = {"conf/server.conf.before-SP1", "var/history.log"};
// PostInstall notes the time: two runs differ there only.
const std::set<std::string> kTimeStamped = {"var/history.log"};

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

// The front end's runs on the sample product; a run through the dialogue
// proxy kills at a line.
class RollbackTest : public SampleRunTest {
 protected:
  std::vector<std::string> Proxied(const std::vector<std::string>& more) {
    std::vector<std::string> all = env;
    all.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
    all.insert(all.end(), more.begin(), more.end());
    return all;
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
  // again and compared with a clean run's result. With the service, the
  // product runs as the service kelvane-sample throughout: it runs again
  // after every recovery.
  void KillAtEachLine(const std::string& base_spec, const std::string& base_package, const std::string& spec,
                      const std::string& package, bool kill_frontend, int step, const char* what,
                      bool service = false) {
    if (service) UseService();
    if (HasFatalFailure()) return;
    WholeRun base = RunWhole(Install(base_spec, base_package), env, !service);
    ASSERT_EQ(base.code, 0) << base.out << base.err;
    Saved before_run = Save();
    std::string before = State(kScriptFiles);

    // The clean run, through the proxy, counts the lines of the dialogue.
    std::string count_file = temp / "lines";
    std::string transcript = temp / "clean-transcript";
    WholeRun clean = RunWhole(Install(spec, package, {"--transcript", transcript}, kProxy),
                              Proxied({"KELVANE_PROXY_LINES=" + count_file}), !service);
    ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
    std::string after = State(kTimeStamped);
    int lines = atoi(ReadBytes(count_file).c_str());
    ASSERT_GT(lines, 20) << "the dialogue of a patch installation";
    // kelvane cannot have ended before the last answer reached it.
    int last_answer = 0, line_number = 0;
    std::string text = ReadBytes(transcript);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (text.compare(start, 2, "> ") == 0) ++line_number;
      if (text.compare(start, 2, "< ") == 0) last_answer = ++line_number;
    }
    ASSERT_EQ(line_number, lines) << "the transcript holds the proxy's lines";

    Tally tally;
    for (int line = 1; line <= lines; line += step) {
      SCOPED_TRACE(std::string(what) + ": " + (kill_frontend ? "the front end" : "kelvane") + " killed at line " +
                   std::to_string(line) + " of " + std::to_string(lines));
      Restore(before_run);
      WholeRun killed = RunWhole(Install(spec, package, {}, kProxy),
                                 Proxied({"KELVANE_PROXY_KILL_AT=" + std::to_string(line),
                                          std::string("KELVANE_PROXY_KILL=") + (kill_frontend ? "frontend" : "kelvane")}),
                                 !service);
      // The service's own daemon holds no pipe of the run, but one it started is not the run's.
      ASSERT_TRUE(service || killed.all_ended) << "a process of the killed run is still there";
      WholeRun recovered = Recover();
      EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
      // The catalog, no record, no lock and no temporary of a writer killed there.
      EXPECT_EQ(TreeText(system_dir), TreeText(before_run.system)) << "the system directory";
      if (service) {
        EXPECT_TRUE(ServiceRunning()) << "the service ran before the run\n" << killed.out << killed.err << recovered.out;
        if (recovered.out.find("; service kelvane-sample started again") != std::string::npos)
          ++tally.outcomes["(the service started again by --recover)"];
        if (killed.out.find("; service kelvane-sample started again") != std::string::npos)
          ++tally.outcomes["(the service started again by the front end)"];
      }
      // At the last lines kelvane may have ended before the line came to be
      // passed: then there was nothing to kill, and the run succeeded. Only
      // lines after the last answer can come too late.
      if (!kill_frontend && killed.code == 0) {
        EXPECT_GT(line, last_answer) << "kelvane ended with a question unanswered";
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
      WholeRun again = RunWhole(Install(spec, package), env, !service);
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_EQ(State(kTimeStamped), after);
      if (service) {
        EXPECT_TRUE(ServiceRunning()) << again.out;
      }
      ++tally.points;
      if (HasFailure()) break;
    }
    std::string summary = std::string(what) + (service ? " with its service" : "") + ", " + std::to_string(lines) + " lines, " +
                          (kill_frontend ? "front end" : "kelvane") + " killed at " + std::to_string(tally.points) +
                          " points:";
    for (const auto& [outcome, count] : tally.outcomes) summary += " " + std::to_string(count) + " x " + outcome + ";";
    printf("%s\n", summary.c_str());
    RecordProperty("kill_points", tally.points);
  }

  void KillSample(bool kill_frontend, bool service = false) {
    KillAtEachLine(Spec("base"), Package("base"), Spec("patch"), Package("patch"), kill_frontend,
                   EveryLine() ? 1 : 5, "sample patch SP1", service);
  }

  void KillGenerated(bool kill_frontend) {
    GeneratedPatch made = MakeGeneratedPatch(temp / "generated", lock_name);
    KillAtEachLine(made.base_spec, made.base_package, made.patch_spec, made.patch_package, kill_frontend,
                   EveryLine() ? 1 : 40, "generated patch of 3 components, 200 files");
  }
};

TEST_F(RollbackKillTest, TheFrontEndKilledAtEachLineOfTheSamplePatchIsRecovered) { KillSample(true); }
TEST_F(RollbackKillTest, KelvaneKilledAtEachLineOfTheSamplePatchIsUndone) { KillSample(false); }
TEST_F(RollbackKillTest, TheFrontEndKilledAtEachLineWhileItsServiceRunsIsRecoveredAndTheServiceRunsAgain) {
  KillSample(true, true);
}
TEST_F(RollbackKillTest, KelvaneKilledAtEachLineWhileItsServiceRunsIsUndoneAndTheServiceRunsAgain) {
  KillSample(false, true);
}
TEST_F(RollbackKillTest, TheFrontEndKilledAtEachLineOfAGeneratedPatchIsRecovered) { KillGenerated(true); }
TEST_F(RollbackKillTest, KelvaneKilledAtEachLineOfAGeneratedPatchIsUndone) { KillGenerated(false); }

// kelvane compresses the backups before it stops the product, into
// temporaries beside the archives: killed there (or its front end), the run
// is undone and none of them stays.
TEST_F(RollbackKillTest, KilledWhileTheBackupsAreCompressedAheadLeavesNoTemporary) {
  GeneratedPatch made = MakeGeneratedPatch(temp / "generated", lock_name);
  WholeRun base = RunWhole(Install(made.base_spec, made.base_package), env);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  Saved before_run = Save();
  std::string before = State(kScriptFiles);
  for (bool kill_frontend : {false, true}) {
    SCOPED_TRACE(kill_frontend ? "the front end killed" : "kelvane killed");
    Restore(before_run);
    WholeRun killed = RunWhole(
        Install(made.patch_spec, made.patch_package, {}, kProxy),
        Proxied({"KELVANE_PROXY_KILL_IN_DIR=" + product + "/.backups", "KELVANE_PROXY_KILL_AT_NAME=.bak.new-",
                 std::string("KELVANE_PROXY_KILL=") + (kill_frontend ? "frontend" : "kelvane")}));
    ASSERT_TRUE(killed.all_ended) << "a process of the killed run is still there";
    EXPECT_EQ(killed.code, kill_frontend ? 128 + SIGKILL : 1) << killed.out << killed.err;
    EXPECT_EQ(killed.out.find("is not running as a service"), std::string::npos) << "killed before the stop";
    WholeRun recovered = Recover();
    EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
    EXPECT_EQ(State(kScriptFiles), before);
  }
}

// --- a failure at each step ---

std::string Message(const std::string& counts, int scripts) {
  return "The installation failed and was undone: " + counts + "; service kelvane-sample started again. " +
         "Not undone: what the patch's scripts did (" + std::to_string(scripts) + (scripts == 1 ? " script" : " scripts") +
         " ran).\n";
}

// The product runs as a service; the base is installed (kelvane stops and
// restarts it), then a patch run that fails at one step. Afterwards the
// files are as before, the service runs again, and the message and the exit
// code say so.
TEST_F(RollbackTest, AFailureAtEachStepIsUndoneAndTheServiceStartedAgain) {
  UseService();
  if (HasFatalFailure()) return;
  std::string failing = temp / "fails.sh";
  WriteMode(failing, "#!/bin/sh\necho 'pre-install web: refused'\nexit 3\n", 0755);
  // What no plan can foresee: web's own PreInstall script puts a folder
  // where a file of web is, after the product was stopped.
  auto folder_at = [&](const std::string& name) {
    std::string script = temp / ("folder-at-" + name + ".sh");
    WriteMode(script, "#!/bin/sh\nd=$(printf '%s' \"$1\" | tr '\\\\' /)\nrm -f \"$d/" + name + "\"\nmkdir \"$d/" + name + "\"\n",
              0755);
    return Spec("patch", "..web\n...Revision=2\n",
                "...PreInstall\n....Win32\n.....x64\n......1=" + script + " $INSTALLDIR\n");
  };
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // alters the product; gives the spec file
    std::vector<std::string> proxy;        // through the proxy, with these settings
    int kelvane_code;                      // reported by the front end; 0: kelvane was ended by it
    std::vector<std::string> said;         // on standard output or error
    std::string scripts_made = "";         // what a script of the patch made, which is not undone
  } cases[] = {
      {"a PreInstall script fails",
       [&] { return Spec("patch", "..web\n...Revision=2\n", "...PreInstall\n....Win32\n.....x64\n......1=" + failing + "\n"); },
       {}, 3, {"pre-install web: refused\n", "Execution failed (3).\n", Message("3 files restored, 2 removed", 2)}},
      {"a file the backup must keep cannot be read",
       [&] { return folder_at("web/app.js"); },
       // The archive is completed with the files saved before the one that failed.
       {}, 1, {Message("3 files restored, 3 removed", 2)}, "web/app.js"},
      {"an extraction fails",
       [&] { return folder_at("web/help.html"); },
       {}, 0,
       {"cannot extract 3 package file(s): " + product + "/web/help.html is not a file\n",
        "3 package file(s) could not be extracted\n", Message("3 files restored, 3 removed", 2)},
       "web/help.html"},
      {"a PostInstall script fails",
       [&] {
         fs::remove_all(product + "/var");
         WriteFile(product + "/var", "a file where the script wants its folder\n");
         return Spec("patch");
       },
       {}, 4, {"Execution failed (4).\n", Message("5 files restored, 4 removed", 2)}},
      {"the manifest cannot be saved",
       [&] { return Spec("patch"); },
       {"KELVANE_PROXY_FILE_SIZE=512"}, 1,
       {"Could not update the manifest " + WindowsPath(product) + "\\.manifest.hive: " + strerror(EFBIG) +
            ". Please correct this and try again.",
        Message("5 files restored, 4 removed", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProduct();
    WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env, false);
    ASSERT_EQ(base.code, 0) << base.out << base.err;
    ASSERT_TRUE(ServiceRunning()) << "restarted by kelvane after the base";
    std::string spec = c.prepare();
    std::set<std::string> ignored = kScriptFiles;
    if (!c.scripts_made.empty()) ignored.insert(c.scripts_made);
    std::string before = State(ignored);
    size_t calls_before = ServiceCalls().size();

    WholeRun run = c.proxy.empty() ? RunWhole(Install(spec, Package("patch")), env, false)
                                   : RunWhole(Install(spec, Package("patch"), {}, kProxy), Proxied(c.proxy), false);
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    for (const std::string& text : c.said)
      EXPECT_NE((run.out + run.err).find(text), std::string::npos) << text << " in:\n" << run.out << run.err;
    std::string reported = "kelvane ended with exit code " + std::to_string(c.kelvane_code) + "\n";
    EXPECT_EQ(run.err.find(reported) != std::string::npos, c.kelvane_code != 0) << run.err;
    EXPECT_EQ(State(ignored), before);
    EXPECT_TRUE(ServiceRunning());
    std::string calls = ServiceCalls().substr(calls_before);
    size_t stopped = calls.find("[stop][--no-block][--][kelvane-sample]\n");
    EXPECT_NE(stopped, std::string::npos) << calls;
    EXPECT_NE(calls.find("[start][--no-block][--][kelvane-sample]\n", stopped), std::string::npos) << calls;
  }
}

// Without a transaction a failure is reported as not undone: the files stay.
TEST_F(RollbackTest, WithoutTheTransactionAFailureIsNotUndone) {
  UseService();
  if (HasFatalFailure()) return;
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env, false);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  fs::remove_all(product + "/var");
  WriteFile(product + "/var", "a file where the script wants its folder\n");
  WholeRun run = RunWhole(Install(Spec("patch"), Package("patch"), {"--no-transaction"}), env, false);
  EXPECT_EQ(run.code, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("The installation failed and was not undone: 6 files were extracted without a transaction; "
                         "service kelvane-sample started again. Not undone: what the patch's scripts did (2 scripts "
                         "ran).\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 2\n");
  EXPECT_FALSE(Exists(product + "/.kelvane-txn"));
  EXPECT_TRUE(ServiceRunning());
}

// A full disk at each write of the run in turn (a small file system filled
// up to a few pages): each failing run is undone; one of them fails at the
// manifest and says why.
TEST_F(RollbackTest, AFullDiskAtEachWriteIsUndone) {
  std::string mounted = product;
  if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small file system here (" << strerror(errno) << "); the manifest's failed save "
                 << "is shown through a file size limit in AFailureAtEachStepIsUndoneAndTheServiceStartedAgain";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mounted};
  ResetProduct();
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  std::string spec = Spec("patch");
  std::string filler = product + "/zz-filler";
  WriteFile(filler, "");
  Saved saved = Save();
  struct statvfs fs_info;
  ASSERT_EQ(statvfs(product.c_str(), &fs_info), 0);
  const long page = static_cast<long>(fs_info.f_bsize);
  long free_pages = static_cast<long>(fs_info.f_bavail);

  bool manifest_failed = false;
  int failed_runs = 0, refused_runs = 0;
  for (long left = 0; left < 40; ++left) {
    SCOPED_TRACE(std::to_string(left) + " pages left");
    Restore(saved);
    WriteFile(filler, std::string(static_cast<size_t>((free_pages - left) * page), 'f'));
    std::string before = State(kScriptFiles);
    WholeRun run = RunWhole(Install(spec, Package("patch")), env);
    if (run.code == 0) break;  // room enough
    ++failed_runs;
    // No room for the lock file or the journal: refused before any change.
    if (run.code == 3) {
      EXPECT_NE(run.err.find("No space left on device; this run is"), std::string::npos) << run.err;
      ++refused_runs;
    } else {
      EXPECT_EQ(run.code, 1) << run.out << run.err;
      EXPECT_NE(run.out.find("The installation failed"), std::string::npos) << run.out;
    }
    EXPECT_EQ(State(kScriptFiles), before);
    if (run.out.find("Could not update the manifest " + WindowsPath(product) + "\\.manifest.hive: " +
                     strerror(ENOSPC) + ". Please correct this and try again.") != std::string::npos) {
      manifest_failed = true;
      EXPECT_NE(run.out.find("The installation failed and was undone: 5 files restored, 4 removed."),
                std::string::npos)
          << run.out;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(failed_runs, 3);
  EXPECT_TRUE(manifest_failed) << "no amount of room failed the run at the manifest";
  printf("full disk: %d runs failed (%d of them refused before any change), each undone, before one had room\n",
         failed_runs, refused_runs);
}

// --- Ctrl-C on a terminal ---

// The processes of a group that have not ended; zombies count as ended.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadBytes(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') members.push_back(static_cast<pid_t>(atol(name.c_str())));
  }
  return members;
}

// Reads the terminal until text is shown (true) or it closes.
bool ReadTerminalUntil(int terminal, Watchdog* watchdog, const std::string& text, std::string* shown) {
  while (shown->find(text) == std::string::npos) {
    struct pollfd fd = {terminal, POLLIN, 0};
    int ready = poll(&fd, 1, RemainingMs(*watchdog));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) Fire(watchdog);
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    shown->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(RollbackTest, CtrlCWhileAScriptHangsEndsTheWholeRunAndPutsItBack) {
  UseService();
  if (HasFatalFailure()) return;
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env, false);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  std::string hang = temp / "hang.sh";
  WriteMode(hang, "#!/bin/sh\necho $$ > " + temp / "hang.pid" + "\necho 'post-install hangs'\nexec sleep 600\n", 0755);
  std::string spec = Spec("patch", "post-install.sh web 2 $INSTALLDIR\n", "......2=" + hang + "\n");
  std::string before = State(kScriptFiles);

  std::vector<std::string> args = Install(spec, Package("patch"), {"--verbose"});
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Watchdog watchdog = WatchdogFor(pid, "kelvane-frontend on a terminal", 60000);
  std::string shown;
  ASSERT_TRUE(ReadTerminalUntil(terminal, &watchdog, "post-install hangs", &shown)) << shown;
  size_t at = shown.find("(pid ");
  ASSERT_NE(at, std::string::npos) << shown;
  pid_t group = static_cast<pid_t>(atol(shown.c_str() + at + 5));
  ASSERT_GT(group, 0);
  ASSERT_FALSE(GroupMembers(group).empty()) << "kelvane and the script run in kelvane's group";

  ASSERT_EQ(write(terminal, "\x03", 1), 1);  // the terminal's Ctrl-C
  ReadTerminalUntil(terminal, &watchdog, "\x01never", &shown);
  close(terminal);
  int status = WaitForExit(&watchdog);
  ASSERT_TRUE(WIFEXITED(status)) << status << shown;
  EXPECT_EQ(WEXITSTATUS(status), 4) << shown;
  EXPECT_NE(shown.find("cancelled by signal 2 (Interrupt); kelvane and its scripts are stopped"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("The installation was cancelled and undone: 5 files restored, 4 removed; service "
                       "kelvane-sample started again. Not undone: what the patch's scripts did (3 scripts ran)."),
            std::string::npos)
      << shown;
  std::string left;
  for (pid_t member : GroupMembers(group)) left += ReadBytes("/proc/" + std::to_string(member) + "/stat") + "\n";
  EXPECT_EQ(left, "") << "a process of the run was left; the terminal showed:\n" << shown;
  pid_t script = static_cast<pid_t>(atol(ReadBytes(temp / "hang.pid").c_str()));
  EXPECT_GT(script, 0);
  EXPECT_TRUE(kill(script, 0) != 0 || GroupMembers(group).empty());
  EXPECT_EQ(State(kScriptFiles), before);
  EXPECT_TRUE(ServiceRunning()) << ServiceCalls() << shown;
  EXPECT_FALSE(Exists(product + "/.instlock"));
}

// --- after an interruption ---

// The files of the base that each archive of the patch's run must hold.
const std::map<std::string, std::map<std::string, std::string>> kOldRevision = {
    {"core-1.bak", {{"lib/core.dat", "lib/core.dat"}, {"conf/server.conf", "conf/server.conf"}}},
    {"tools-1.bak", {{"tools/status.sh", "tools/status.sh"}}},
    {"web-1.bak", {{"web/index.html", "web/index-7.1.html"}, {"web/app.js", "web/app.js"}}},
};

// A run killed after a component's files were replaced left new files under
// the old manifest; the retry (after --recover, or recovering itself) backs
// up the old revision's files, not the new ones.
TEST_F(RollbackTest, TheRetryAfterAnInterruptionBacksUpTheGenuineOldRevision) {
  for (bool recover_first : {true, false}) {
    SCOPED_TRACE(recover_first ? "--recover, then the retry" : "the retry recovers");
    ResetProduct();
    WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env);
    ASSERT_EQ(base.code, 0) << base.out << base.err;
    std::string before = State(kScriptFiles);
    WholeRun killed = RunWhole(Install(Spec("patch"), Package("patch"), {}, kProxy),
                               Proxied({"KELVANE_PROXY_KILL=frontend", "KELVANE_PROXY_KILL_AT_TEXT=<EXTRACTFILE src='web\\help.html'"}));
    ASSERT_EQ(killed.code, 128 + SIGKILL);
    ASSERT_TRUE(killed.all_ended);
    ASSERT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 2\n") << "core was replaced";
    const std::string undone = "An unfinished earlier installation in " + product +
                               " has been undone: 3 files restored, 3 removed.\n";
    if (recover_first) {
      WholeRun recovered = Recover();
      EXPECT_EQ(recovered.code, 0);
      EXPECT_EQ(recovered.out, undone);
      EXPECT_EQ(State(kScriptFiles), before);
    }
    WholeRun retry = RunWhole(Install(Spec("patch"), Package("patch")), env);
    ASSERT_EQ(retry.code, 0) << retry.out << retry.err;
    EXPECT_EQ(retry.out.find(undone) != std::string::npos, !recover_first) << retry.out;
    for (const auto& [archive, files] : kOldRevision) {
      SCOPED_TRACE(archive);
      std::string out = temp / ("extracted-" + archive + (recover_first ? "-1" : "-2"));
      Result extracted = RunProgram({KELVANE_ARCHIVE_BINARY, "extract", product + "/.backups/" + archive, out});
      ASSERT_EQ(extracted.code, 0) << extracted.err;
      Tree expected;
      for (const auto& [entry, source] : files) {
        for (std::string dir = fs::path(entry).parent_path().string(); !dir.empty();
             dir = fs::path(dir).parent_path().string())
          expected[dir] = TreeRead(out)[dir];
        expected[entry] = TreeRead(out)[entry];
        expected[entry].data = ReadBytes(Package("base") + "/" + source);
      }
      EXPECT_EQ(TreeText(out), TreeText(expected));
    }
  }
}

// --- recovery on its own ---

// --- package files staged before the stop ---

// The package files are copied into the journal's staging area while the
// product still runs: the front end's log says so before kelvane stops it,
// and the area is gone after the run, as is the journal.
TEST_F(RollbackTest, PackageFilesAreStagedBeforeTheStopAndTheAreaGoesWithTheRun) {
  UseService();
  if (HasFatalFailure()) return;
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env, false);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  ASSERT_TRUE(ServiceRunning());
  fs::remove(temp / "install.log");
  WholeRun run = RunWhole(Install(Spec("patch"), Package("patch")), env, false);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  std::string log = ReadBytes(temp / "install.log");
  size_t staged = log.find("frontend: staged 6 package files in " + product + "/.kelvane-txn/staged\n");
  size_t stopping = log.find("Stopping...");
  ASSERT_NE(staged, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(staged, stopping) << log;
  EXPECT_FALSE(Exists(product + "/.kelvane-txn"));
  // Every file in place holds the package's bytes (renamed, not half copied).
  for (const char* file : {"lib/core.dat", "conf/server.conf", "web/app.js", "web/help.html", "tools/status.sh"})
    EXPECT_EQ(ReadBytes(product + "/" + file), ReadBytes(Package("patch") + "/" + file)) << file;
  EXPECT_TRUE(ServiceRunning());
}

// Staging that fails (a file larger than the front end may write, as on a
// full disk) refuses the run before anything is stopped or changed.
TEST_F(RollbackTest, StagingThatFailsRefusesTheRunBeforeTheProductIsStopped) {
  UseService();
  if (HasFatalFailure()) return;
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env, false);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  ASSERT_TRUE(ServiceRunning());
  std::string package = temp / "package-big";
  fs::copy(Package("patch"), package, fs::copy_options::recursive);
  WriteFile(package + "/lib/core.dat", std::string(1 << 20, 'c'));
  std::string before = State();
  size_t calls_before = ServiceCalls().size();
  Child child = Start(Install(Spec("patch"), package), {.env = env, .file_size_limit = 256 * 1024});
  int code = Wait(&child);
  EXPECT_EQ(code, 3) << child.out_text << child.err_text;
  EXPECT_NE(child.err_text.find("cannot stage the package files in " + product + "/.kelvane-txn/staged: cannot write "),
            std::string::npos)
      << child.err_text;
  EXPECT_NE(child.err_text.find(std::string(strerror(EFBIG)) + "; this run is refused before anything is stopped\n"),
            std::string::npos)
      << child.err_text;
  EXPECT_EQ(ServiceCalls().substr(calls_before).find("[stop]"), std::string::npos) << ServiceCalls();
  EXPECT_TRUE(ServiceRunning());
  EXPECT_EQ(State(), before);
}

TEST_F(RollbackTest, RecoverSaysWhatItFoundAndEndsWithItsOwnCode) {
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  Saved installed = Save();
  std::string before = State(kScriptFiles);
  auto kill_midway = [&] {
    Restore(installed);
    WholeRun killed = RunWhole(Install(Spec("patch"), Package("patch"), {}, kProxy),
                               Proxied({"KELVANE_PROXY_KILL=frontend", "KELVANE_PROXY_KILL_AT_TEXT=<EXTRACTFILE src='web\\help.html'"}));
    ASSERT_EQ(killed.code, 128 + SIGKILL);
  };
  // A record of the first batch made unreadable, while later batches are whole.
  auto damage = [&] {
    std::string journal = product + "/.kelvane-txn/journal";
    std::string text = ReadBytes(journal);
    size_t second_line = text.find('\n') + 1;
    text[second_line] = text[second_line] == '1' ? '9' : '1';
    WriteBytes(journal, text);
  };

  {
    SCOPED_TRACE("nothing to recover");
    WholeRun run = Recover();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "No unfinished installation in " + product + ": nothing to undo.\n");
  }
  {
    SCOPED_TRACE("a damaged journal is reported and nothing of it applied");
    kill_midway();
    damage();
    std::string damaged = State({".instlock"});  // the killed run's lock file goes with the first recovery
    WholeRun run = Recover();
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("The journal of an unfinished installation in " + product +
                           " is damaged; nothing of it was applied: " + product + "/.kelvane-txn/journal is damaged: line 2"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(State({".instlock"}), damaged);
    // A run finds it too, and is refused before it changes anything.
    WholeRun refused = RunWhole(Install(Spec("patch"), Package("patch")), env);
    EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("this run is refused"), std::string::npos) << refused.err;
    EXPECT_EQ(State({".instlock"}), damaged);
  }
  {
    SCOPED_TRACE("a live run's lock");
    kill_midway();
    std::string left = State({".instlock"});
    int fd = open((product + "/.instlock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(pwrite(fd, "4242\n", 5, 0), 5);
    WholeRun run = Recover();
    close(fd);
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find("an installation is running on " + product + " (process 4242); nothing is recovered"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(State({".instlock"}), left);
    WholeRun recovered = Recover();  // the lock file left behind is taken over
    EXPECT_EQ(recovered.code, 0) << recovered.err;
    EXPECT_EQ(State(kScriptFiles), before);
  }
  {
    SCOPED_TRACE("not a directory");
    WholeRun run = RunWhole({KELVANE_FRONTEND_BINARY, "--recover", product + "/lib/core.dat"}, env);
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find(product + "/lib/core.dat is not an installation directory"), std::string::npos) << run.err;
  }
}

}  // namespace
