// Whole runs of the real programs with one system call made to fail, through
// the test build's fault switch (KELVANE_FAULT, src/platform/platform_fault.h):
// an installation of the sample patch (kelvane-frontend and kelvane) and a
// removal (kelvane-remove). Afterwards the installation and the machine's
// catalog are as before the run or as after a clean one, byte for byte,
// never "succeeded" with a file missing or a record lost; no run hangs (each
// has a deadline), and a failed run's messages name the error.
//
// The sweeps fail a few calls of each class in each process by default; the
// full form fails every call of every class with each of ENOSPC, EIO, EACCES
// and EPERM (some minutes: run it directly, not through CTest):
//   KELVANE_FAULT_EVERY_CALL=1 build/kelvane_tests --gtest_filter='FaultSweepTest.*'
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_runner.h"
#include "support/files.h"
#include "support/sample_server.h"
#include "support/sample_service.h"
#include "support/sample_server.h"
#include "support/sample_service.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

const char kProxy[] = KELVANE_HELPER_DIR "/dialogue_proxy";

// What the sample patch's own scripts write (a rollback leaves it), and the
// time PostInstall notes: left out of the comparisons.
const std::set<std::string> kScriptFiles = {"conf/server.conf.before-SP1", "var/history.log"};
const std::set<std::string> kTimeStamped = {"var/history.log"};

const int kErrnos[] = {ENOSPC, EIO, EACCES, EPERM};

const char* ErrnoName(int error) {
  switch (error) {
    case ENOSPC: return "ENOSPC";
    case EIO: return "EIO";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
  }
  return "?";
}

struct Outcome {
  int code = -1;
  std::string out, err;
  std::string Text() const { return out + err; }
};

// "PROGRAM CLASS COUNT" lines, as the fault switch writes them.
std::map<std::string, int> ReadCounts(const std::string& path) {
  std::map<std::string, int> counts;
  std::istringstream lines(ReadBytes(path));
  std::string program, which;
  int count = 0;
  while (lines >> program >> which >> count) counts[program + " " + which] += count;
  return counts;
}

class FaultRunTest : public ::testing::Test {
 protected:
  TempDir temp;
  std::string product = temp / "product";
  std::string system_dir = temp / "system";
  std::string lock_name;
  std::vector<std::string> env;

  void SetUp() override {
    static int count = 0;
    lock_name = "KelvaneFaultTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    env = {"KELVANE_SYSTEM_DIR=" + system_dir, "KELVANE_REGISTRY=" + temp / "registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
    TreeWrite(product, {});
    TreeWrite(system_dir, {});
    WriteMode(product + "/conf/server.conf", "# as shipped\nport=7100\n", 0644);
    WriteMode(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
  }

  std::string Spec(const std::string& name) {
    std::string text = ReadBytes(KELVANE_SOURCE_DIR "/examples/" + name + ".hive");
    text = Replaced(text, "LockName=KelvaneSampleServer", "LockName=" + lock_name);
    std::string path = temp / (name + ".hive");
    WriteFile(path, text);
    return path;
  }
  std::string Package(const std::string& name) { return KELVANE_SOURCE_DIR "/examples/package/" + name; }

  std::vector<std::string> Install(const std::string& name, const char* kelvane = KELVANE_BINARY) {
    return {KELVANE_FRONTEND_BINARY, "--kelvane", kelvane,  "--package", Package(name), "--set", "SILENT=yes",
            "--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes", "--set", "LOCALONLY=no",
            "--set", "logfile=" + temp / "install.log", Spec(name)};
  }
  std::vector<std::string> Removal(const std::string& patch) { return {KELVANE_REMOVE_BINARY, "--yes", product, patch}; }

  Outcome RunWith(const std::vector<std::string>& args, const std::vector<std::string>& more = {}) {
    std::vector<std::string> all = env;
    all.insert(all.end(), more.begin(), more.end());
    Child child = Start(args, {.env = all, .timeout_ms = 30000});
    Outcome run;
    run.code = Wait(&child);
    run.out = child.out_text;
    run.err = child.err_text;
    return run;
  }

  // The installation's log, which --recover adds its outcome to and no
  // rollback puts back, aside.
  std::string State(std::set<std::string> ignored) {
    ignored.insert("logs");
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
  // What a run may leave, saying so: its journal, its lock file, its record beside the catalog.
  std::string RecordLeft() {
    for (const auto& entry : fs::directory_iterator(system_dir))
      if (entry.path().filename().string().find("orvpatches.hive.run-") == 0) return entry.path().string();
    return std::string();
  }
  bool Leftovers() {
    return Exists(product + "/.kelvane-txn") || Exists(product + "/.instlock") || !RecordLeft().empty();
  }

  // The sample server as the service kelvane-sample, running.
  std::string service_dir = temp / "service";
  void UseService() {
    fs::create_directories(service_dir);
    std::string script = service_dir + "/systemctl";
    WriteMode(script, ServiceManagerScript(service_dir, lock_name), 0755);
    env[2] = "KELVANE_SYSTEMCTL=" + script;
    Outcome started = RunWith({script, "start", "--no-block", "--", "kelvane-sample"});
    ASSERT_EQ(started.code, 0) << started.Text();
    ASSERT_TRUE(ServiceRunning());
  }
  bool ServiceRunning() {
    for (int i = 0; i < 300 && !LockExists(lock_name); ++i) poll(nullptr, 0, 10);
    return LockExists(lock_name);
  }
  void TearDown() override {
    std::string pid = ReadBytes(service_dir + "/server.pid");
    if (pid != "<missing>") kill(atoi(pid.c_str()), SIGTERM);
    for (int i = 0; i < 200 && Exists(service_dir + "/server.pid"); ++i) poll(nullptr, 0, 10);
  }

  // The call numbers, from 1, of a class in a process whose traced detail
  // holds text (is text, when exact), in a clean run of args.
  std::vector<int> TracedCalls(const std::vector<std::string>& args, const std::string& program,
                               const std::string& which, const std::string& text, bool exact = false) {
    std::string trace = temp / "trace";
    fs::remove(trace);
    Saved saved = Save();
    Outcome clean = RunWith(args, {"KELVANE_FAULT_TRACE=" + trace});
    EXPECT_EQ(clean.code, 0) << clean.Text();
    Restore(saved);
    std::vector<int> found;
    std::istringstream lines(ReadBytes(trace));
    std::string line, prefix = program + " " + which + " ";
    while (std::getline(lines, line)) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      size_t number_end = line.find(' ', prefix.size());
      std::string detail = number_end == std::string::npos ? "" : line.substr(number_end + 1);
      if (exact ? detail == text : detail.find(text) != std::string::npos)
        found.push_back(atoi(line.c_str() + prefix.size()));
    }
    return found;
  }
};

// --- finding by finding ---

// A file system without hard links (every link the front end makes fails,
// as FAT's do), or one link refused: the old files are copied aside and stay
// in place for kelvane to read, so the run is the clean run, byte for byte:
// the base's records kept, its backups untouched.
TEST_F(FaultRunTest, WhereLinksFailTheInstallationIsTheCleanOne) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  Saved before = Save();
  Outcome clean = RunWith(Install("patch"));
  ASSERT_EQ(clean.code, 0) << clean.Text();
  std::string after = State(kTimeStamped);
  Outcome plan = RunWith({KELVANE_REMOVE_BINARY, "--dry-run", product, "SP1"});
  ASSERT_EQ(plan.code, 0) << plan.Text();
  for (const char* fault : {"kelvane-frontend:link:1+:EPERM", "kelvane-frontend:link:1:EPERM",
                            "kelvane-frontend:link:1+:EXDEV"}) {
    SCOPED_TRACE(fault);
    Restore(before);
    Outcome run = RunWith(Install("patch"), {std::string("KELVANE_FAULT=") + fault});
    EXPECT_EQ(run.code, 0) << run.Text();
    EXPECT_NE(run.out.find("\nInstallation succeeded.\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.Text().find("No revisions of this component are installed yet"), std::string::npos);
    EXPECT_EQ(State(kTimeStamped), after);
    EXPECT_FALSE(Leftovers());
    Outcome again = RunWith({KELVANE_REMOVE_BINARY, "--dry-run", product, "SP1"});
    EXPECT_EQ(again.code, 0) << again.Text();
    EXPECT_EQ(again.out, plan.out);
  }
}

// kelvane cannot write a request (EXTRACTFILE) to the front end: the file
// would be missing under a manifest that records it. kelvane fails the
// installation instead, says why, and the run is undone.
TEST_F(FaultRunTest, AnExtractionRequestKelvaneCannotWriteFailsTheRun) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  std::vector<int> writes = TracedCalls(Install("patch"), "kelvane", "write", "<EXTRACTFILE src='web\\help.html'");
  ASSERT_EQ(writes.size(), 1u);
  std::string before = State(kScriptFiles);
  Outcome run = RunWith(Install("patch"), {"KELVANE_FAULT=kelvane:write:" + std::to_string(writes[0]) + ":EIO"});
  EXPECT_EQ(run.code, 1) << run.Text();
  // kelvane's log says why, in the run's log.
  std::string log = ReadBytes(temp / "install.log");
  EXPECT_NE(log.find(" log: Cannot write to the front end: " + std::string(strerror(EIO)) +
                     ". The installation cannot go on.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(run.out.find("\nInstallation failed.\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("The installation failed and was undone"), std::string::npos) << run.out;
  EXPECT_EQ(State(kScriptFiles), before);
  EXPECT_FALSE(Leftovers());
}

// A manifest that is there but cannot be opened is no new installation:
// taken for one, the run would save a record of this patch alone over the
// installation's. The run fails, the manifest is left as it is.
TEST_F(FaultRunTest, AManifestThatCannotBeOpenedIsNotANewInstallation) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  std::vector<int> opens = TracedCalls(Install("patch"), "kelvane", "open", "\\.manifest.hive");
  ASSERT_FALSE(opens.empty());
  std::string before = State(kScriptFiles);
  Outcome run = RunWith(Install("patch"), {"KELVANE_FAULT=kelvane:open:" + std::to_string(opens[0]) + ":EACCES"});
  EXPECT_EQ(run.code, 1) << run.Text();
  EXPECT_NE(run.out.find("The manifest " + WindowsPath(product) + "\\.manifest.hive cannot be read (" +
                         strerror(EACCES) + "). It has been left as it is"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.Text().find("Assuming this is a new installation"), std::string::npos) << run.Text();
  EXPECT_EQ(State(kScriptFiles), before);
}

// The same request lost on its way, kelvane none the wiser (a proxy drops
// the line): kelvane says it succeeded, but the front end's own count of
// what it extracted falls short of the plan, and it undoes the run.
TEST_F(FaultRunTest, AnExtractionRequestLostOnItsWayIsCaughtByTheFrontEnd) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  std::string before = State(kScriptFiles);
  Outcome run = RunWith(Install("patch", kProxy), {std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY,
                                               "KELVANE_PROXY_DROP_TEXT=<EXTRACTFILE src='web\\help.html'"});
  EXPECT_EQ(run.code, 1) << run.Text();
  EXPECT_NE(run.out.find("\nInstallation succeeded.\n"), std::string::npos) << "kelvane's word: " << run.out;
  EXPECT_NE(run.err.find("kelvane did not ask for 1 file that the plan of this run extracts (" + product +
                         "/web/help.html); the installation is not complete\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("The installation failed and was undone"), std::string::npos) << run.out;
  EXPECT_EQ(State(kScriptFiles), before);
}

// The front end cannot write an answer: kelvane would wait for it for ever,
// and the front end for kelvane. The front end ends kelvane instead, and
// the run is undone; the first answer, and one after the transaction began.
TEST_F(FaultRunTest, AnAnswerTheFrontEndCannotWriteEndsTheRunWithoutAHang) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  Saved saved = Save();
  std::string before = State(kScriptFiles);
  // The front end's first "yes" is its answer to SILENT, the second
  // question; an answer "OK" is a SYNC's.
  std::vector<int> syncs = TracedCalls(Install("patch"), "kelvane-frontend", "write", "OK", true);
  ASSERT_GE(syncs.size(), 3u);
  std::vector<int> yes = TracedCalls(Install("patch"), "kelvane-frontend", "write", "yes", true);
  ASSERT_GE(yes.size(), 1u);
  struct Case {
    int write;  // the front end's write that fails
    const char* question;
    const char* said;
  } cases[] = {
      {yes[0], "SILENT", "The installation failed before it changed anything."},
      {syncs[2], "SYNC", "The installation failed and was undone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    Restore(saved);
    Outcome run = RunWith(Install("patch"), {"KELVANE_FAULT=kelvane-frontend:write:" + std::to_string(c.write) + ":EIO"});
    EXPECT_EQ(run.code, 1) << run.Text();
    EXPECT_NE(run.err.find(std::string("cannot give kelvane the answer to ") + c.question + ": " + strerror(EIO)),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    EXPECT_EQ(State(kScriptFiles), before);
    EXPECT_FALSE(Leftovers());
  }
}

// --- the staging folder raced ---

// What the product's account could do with write access to the
// installation directory, at a named point of the run (the test build's
// KELVANE_TEST_POINT): the run refuses what was swapped, is undone, and
// nothing outside the installation is touched.
TEST_F(FaultRunTest, AStagingFolderOrStagedFileSwappedDuringTheRunIsRefused) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  Saved saved = Save();
  std::string outside = temp / "outside";
  std::string staged = product + "/.kelvane-txn/staged";
  struct Case {
    const char* what;
    const char* point;
    std::string script;  // what the account does there
    std::string said;
  } cases[] = {
      {"a staged copy swapped for a link to a file outside", "staging-take",
       "ln -s " + outside + "/secret " + staged + "/s1.link && mv -T " + staged + "/s1.link " + staged + "/s1",
       "was replaced during the run; it is not used"},
      {"the staging folder moved away and a link to a folder outside put at its name", "staging-filled",
       "mv " + staged + " " + product + "/moved-staged && ln -s " + outside + " " + staged,
       "the staging folder " + staged + " was replaced during the run; nothing in it is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore(saved);
    std::string before = State(kScriptFiles);
    fs::remove_all(outside);
    fs::create_directories(outside);
    WriteMode(outside + "/secret", "keep me\n", 0600);
    for (int i = 1; i <= 6; ++i) WriteMode(outside + "/s" + std::to_string(i), "not the package's\n", 0644);
    std::string outside_before = TreeText(outside);
    std::string hook = temp / "hook.sh";
    WriteMode(hook, "#!/bin/sh\n" + c.script + " >/dev/null 2>&1\n", 0755);
    Outcome run = RunWith(Install("patch"), {std::string("KELVANE_TEST_POINT=") + c.point, "KELVANE_TEST_POINT_RUN=" + hook});
    EXPECT_EQ(run.code, 1) << run.Text();
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("The installation failed and was undone"), std::string::npos) << run.out;
    EXPECT_EQ(TreeText(outside), outside_before) << "nothing outside is touched";
    EXPECT_EQ(State({"conf/server.conf.before-SP1", "var/history.log", "moved-staged"}), before);
    EXPECT_FALSE(Leftovers());
  }
}

// --- the journal's folder raced ---

// The journal's folder moved away and a link to a folder outside, or a
// folder of the account's own, put at its name: just after the run's begin,
// and once the package's files are staged. The run goes no further and is
// undone from the folder it holds; nothing outside the installation, and
// nothing in the planted folder, is touched.
TEST_F(FaultRunTest, AJournalFolderSwappedDuringTheRunIsUndoneFromTheFolderHeld) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  Saved saved = Save();
  std::string outside = temp / "outside";
  std::string txn = product + "/.kelvane-txn", moved = product + "/moved-txn";
  std::string link = "mv " + txn + " " + moved + " && ln -s " + outside + " " + txn;
  auto plant = [](const std::string& dir) {
    return "mkdir " + dir + " && echo planted >" + dir + "/journal && echo planted >" + dir + "/k1";
  };
  std::string folder = "mv " + txn + " " + moved + " && " + plant(txn);
  // What the planted folder holds, made the same way beside the run.
  std::string model = temp / "planted-model";
  ASSERT_EQ(system(("umask 022 && " + plant(model)).c_str()), 0);
  std::string planted = TreeText(model);
  struct Case {
    const char* what;
    const char* point;
    std::string script;
    bool planted_folder;
  } cases[] = {
      {"a link to a folder outside, after the begin", "journal-begun", link, false},
      {"a folder of its own, after the begin", "journal-begun", folder, true},
      {"a link to a folder outside, once the files are staged", "staging-filled", link, false},
      {"a folder of its own, once the files are staged", "staging-filled", folder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore(saved);
    fs::remove_all(moved);
    std::string before = State(kScriptFiles);
    fs::remove_all(outside);
    fs::create_directories(outside);
    for (const char* name : {"journal", "k1", "k2", "k3", "secret"}) WriteMode(outside + "/" + name, "not the run's\n", 0644);
    std::string outside_before = TreeText(outside);
    std::string hook = temp / "hook.sh";
    WriteMode(hook, "#!/bin/sh\numask 022\n{ " + c.script + "; } >/dev/null 2>&1\n", 0755);
    Outcome run = RunWith(Install("patch"), {std::string("KELVANE_TEST_POINT=") + c.point, "KELVANE_TEST_POINT_RUN=" + hook});
    EXPECT_EQ(run.code, 1) << run.Text();
    EXPECT_NE(run.err.find("the run's journal folder was moved or replaced during the run"), std::string::npos) << run.err;
    EXPECT_EQ(TreeText(outside), outside_before) << "nothing outside is touched";
    if (c.planted_folder) EXPECT_EQ(TreeText(txn), planted) << "the planted folder is left as it is";
    else EXPECT_TRUE(fs::is_symlink(txn));
    EXPECT_EQ(TreeText(moved), "") << "the run's own folder, emptied where it went";
    fs::remove_all(txn);
    fs::remove_all(moved);
    EXPECT_EQ(State({"conf/server.conf.before-SP1", "var/history.log"}), before);
  }
}

// --- the installation's folders raced ---

// Each folder of the installation moved away and a link to a folder
// outside, holding files of the same names, put at its name: just as the
// first file below one is kept, after its record and its folder's check.
// What is kept is the installation's own file, never the one outside;
// the run is refused, nothing outside is changed, and once the account's
// swap is put back, the recovery leaves the state as it was, byte for byte.
TEST_F(FaultRunTest, AFolderOfTheInstallationSwappedForALinkWhileItsFilesAreKeptRedirectsNothing) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  std::string before = State(kScriptFiles);
  std::string outside = temp / "outside";
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(product))
    if (entry.is_directory() && entry.path().filename().string()[0] != '.' && entry.path().filename() != "logs")
      folders.push_back(entry.path().filename().string());
  ASSERT_FALSE(folders.empty());
  std::string script = "#!/bin/sh\n";
  for (const std::string& folder : folders) {
    // The same names, other bytes.
    for (const auto& entry : fs::recursive_directory_iterator(product + "/" + folder)) {
      std::string rest = entry.path().string().substr(product.size() + 1);
      if (entry.is_directory()) fs::create_directories(outside + "/" + rest);
      else if (entry.is_regular_file()) WriteMode(outside + "/" + rest, "not the installation's\n", 0644);
    }
    script += "mv " + product + "/" + folder + " " + product + "/moved-" + folder + " && ln -s " + outside + "/" +
              folder + " " + product + "/" + folder + " >/dev/null 2>&1\n";
  }
  std::string outside_before = TreeText(outside);
  std::string hook = temp / "hook.sh";
  WriteMode(hook, script, 0755);
  Outcome run = RunWith(Install("patch"), {"KELVANE_TEST_POINT=journal-keep-in-folder", "KELVANE_TEST_POINT_RUN=" + hook});
  // Not undone either: the folders to put the files back in are not there.
  EXPECT_EQ(run.code, 2) << run.Text();
  EXPECT_NE(run.err.find("lib is a link; it is not followed"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("could not be undone"), std::string::npos) << run.out;
  EXPECT_EQ(TreeText(outside), outside_before) << "nothing outside is changed";
  ASSERT_TRUE(fs::is_symlink(product + "/" + folders[0])) << "the point was reached";
  // The account's swap put back: what the journal kept is the installation's.
  for (const std::string& folder : folders) {
    fs::remove(product + "/" + folder);
    fs::rename(product + "/moved-" + folder, product + "/" + folder);
  }
  Outcome recover = RunWith({KELVANE_FRONTEND_BINARY, "--recover", product});
  EXPECT_EQ(recover.code, 0) << recover.Text();
  EXPECT_EQ(State(kScriptFiles), before);
  EXPECT_FALSE(Leftovers());
  EXPECT_EQ(TreeText(outside), outside_before) << "nothing outside is changed";
}

// --- the sweeps ---

class FaultSweepTest : public FaultRunTest {
 protected:
  static bool EveryCall() {
    const char* every = getenv("KELVANE_FAULT_EVERY_CALL");
    return every && *every && strcmp(every, "0") != 0;
  }

  struct Tally {
    int runs = 0;
    std::map<std::string, int> outcomes;
  };
  // Checked after each run and its recovery, when set.
  std::function<void(const Outcome&)> also;

  // Each call of each class in each program of the run fails in turn (the
  // quick form: the first, the last and a few between, one errno each); the
  // run, and a recovery after it, leave the state before or after.
  void Sweep(const char* what, const std::vector<std::string>& args, const std::vector<std::string>& programs,
             const std::vector<std::string>& recover, const std::set<std::string>& before_ignored) {
    Saved saved = Save();
    std::string before = State(before_ignored);
    std::string counts_file = temp / "counts";
    fs::remove(counts_file);
    Outcome clean = RunWith(args, {"KELVANE_FAULT_COUNTS=" + counts_file});
    ASSERT_EQ(clean.code, 0) << clean.Text();
    std::string after = State(kTimeStamped);
    std::map<std::string, int> counts = ReadCounts(counts_file);
    Tally tally;
    int turn = 0;
    for (const std::string& program : programs) {
      for (const auto& [key, count] : counts) {
        if (key.compare(0, program.size() + 1, program + " ") != 0 || count == 0) continue;
        std::string which = key.substr(program.size() + 1);
        int step = EveryCall() ? 1 : std::max(1, count / 3);
        for (int n = 1; n <= count; n = n == count ? count + 1 : std::min(count, n + step)) {
          std::vector<int> errors(std::begin(kErrnos), std::end(kErrnos));
          if (!EveryCall()) errors = {kErrnos[turn++ % 4]};
          for (int error : errors) {
            std::string fault = program + ":" + which + ":" + std::to_string(n) + ":" + ErrnoName(error);
            SCOPED_TRACE(std::string(what) + ": " + fault);
            Restore(saved);
            fs::remove(counts_file);
            Outcome run = RunWith(args, {"KELVANE_FAULT=" + fault, "KELVANE_FAULT_COUNTS=" + counts_file});
            bool fired = ReadCounts(counts_file)[key] >= n;
            std::string outcome = Check(run, which, fired, error, recover, before, before_ignored, after);
            if (also) also(run);
            ++tally.outcomes[program + " " + outcome];
            ++tally.runs;
            if (HasFailure() && !getenv("KELVANE_FAULT_KEEP_GOING")) {
              Report(what, tally);
              return;
            }
          }
        }
      }
    }
    Report(what, tally);
  }

  // The outcome of one run, checked.
  std::string Check(const Outcome& run, const std::string& which, bool fired, int error,
                    const std::vector<std::string>& recover,
                    const std::string& before, const std::set<std::string>& before_ignored, const std::string& after) {
    // A journal or lock file left behind is said, and the next program clears it.
    bool left = Leftovers();
    for (const char* name : {".kelvane-txn", ".instlock"}) {
      if (!Exists(product + "/" + name)) continue;
      EXPECT_NE(run.Text().find(product + "/" + name), std::string::npos) << "left without a word:\n" << run.Text();
    }
    if (!RecordLeft().empty() && run.code == 0) {
      EXPECT_NE(run.Text().find(RecordLeft()), std::string::npos) << "left without a word:\n" << run.Text();
    }
    Outcome recovered;
    if (run.code != 0 || left) {
      recovered = RunWith(recover);
      EXPECT_EQ(recovered.code, 0) << recovered.Text();
      EXPECT_FALSE(Leftovers());
    }
    // A run that succeeded but could not be seen in the catalog says so (exit 6).
    if (run.code == 6) {
      EXPECT_NE(run.err.find("warning: the installation succeeded, but the machine's catalog "), std::string::npos)
          << run.Text();
    }
    if (run.code == 0 || run.code == 6) {
      // Nothing left in .backups either: a prepared archive given up goes.
      EXPECT_EQ(State(kTimeStamped), after) << "succeeded, but not as a clean run:\n" << run.Text();
      if (run.code == 6) return "succeeded, the catalog's entry not seen (exit code 6)";
      return fired ? "succeeded all the same" : "succeeded, the call not reached";
    }
    EXPECT_TRUE(fired) << "failed without the fault:\n" << run.Text();
    EXPECT_EQ(State(before_ignored), before) << run.Text();
    // By its text; kelvane's own permission messages, as they stand, by
    // their words (and Archivelib's with its number).
    bool permission = error == EACCES || error == EPERM;
    // Archivelib gives a compressed write that failed as the bzip2 library's 5.
    bool archive_write = which == "write" && run.Text().find(". error = 5 (" + std::string(strerror(EIO)) + ")\n") !=
                                                 std::string::npos;
    bool named = run.Text().find(strerror(error)) != std::string::npos || archive_write ||
                 (permission && run.Text().find("Insufficient permissions to update the manifest ") != std::string::npos) ||
                 (permission && run.Text().find("Insufficient permissions to add ") != std::string::npos &&
                  run.Text().find(". error = " + std::to_string(error) + "\n") != std::string::npos);
    EXPECT_TRUE(named) << "the error is not named:\n" << run.Text();
    return "failed with exit code " + std::to_string(run.code) + (run.code == 2 ? ", recovered" : "");
  }

  void Report(const char* what, const Tally& tally) {
    std::string summary = std::string(what) + ": " + std::to_string(tally.runs) + " runs with a failing call:";
    for (const auto& [outcome, count] : tally.outcomes) summary += "\n  " + std::to_string(count) + " x " + outcome;
    printf("%s\n", summary.c_str());
    RecordProperty("fault_runs", tally.runs);
  }
};

TEST_F(FaultSweepTest, EachCallOfAnInstallationFailingLeavesTheStateBeforeOrAfter) {
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  Sweep("installation of SP1", Install("patch"), {"kelvane-frontend", "kelvane"},
        {KELVANE_FRONTEND_BINARY, "--recover", product}, kScriptFiles);
}

// The product runs as a service: whatever fails, once the run and its
// recovery are over it runs again.
TEST_F(FaultSweepTest, EachCallOfAnInstallationOverARunningServiceFailingLeavesItRunning) {
  UseService();
  if (HasFatalFailure()) return;
  Outcome base = RunWith(Install("base"));
  ASSERT_EQ(base.code, 0) << base.Text();
  ASSERT_TRUE(ServiceRunning());
  also = [&](const Outcome& run) { EXPECT_TRUE(ServiceRunning()) << "the service is down after:\n" << run.Text(); };
  Sweep("installation of SP1, the service running", Install("patch"), {"kelvane-frontend", "kelvane"},
        {KELVANE_FRONTEND_BINARY, "--recover", product}, kScriptFiles);
}

TEST_F(FaultSweepTest, EachCallOfARemovalFailingLeavesTheStateBeforeOrAfter) {
  for (const char* name : {"base", "patch"}) {
    Outcome run = RunWith(Install(name));
    ASSERT_EQ(run.code, 0) << run.Text();
  }
  Sweep("removal of SP1", Removal("SP1"), {"kelvane-remove"}, {KELVANE_REMOVE_BINARY, "--recover", product},
        kTimeStamped);
}

}  // namespace
