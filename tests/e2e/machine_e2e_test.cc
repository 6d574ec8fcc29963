// Whole runs of the real programs on the sample product, on what lies around
// the installation: the product's service (started again by every rollback
// when the run stopped it, also when kelvane died before it said so), the
// machine's catalog (only the run's own entry put back; nothing a planted
// journal says reaches it) and the run's processes (none outlives the front
// end; recovery ends what is left, or refuses, naming it).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/sample_run.h"
#include "transaction/transaction.h"

namespace {

namespace fs = std::filesystem;

const char kProxy[] = KELVANE_HELPER_DIR "/dialogue_proxy";
const std::set<std::string> kScriptFiles = {"conf/server.conf.before-SP1", "var/history.log"};
const char kEntry[] = "Kelvane Sample Server";

class MachineTest : public SampleRunTest {
 public:  // for the cases' functions
  std::string wal_dir = product + "/.kelvane-txn";
  std::string catalog = system_dir + "/orvpatches.hive";

  void InstallBase() {
    WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env, false);
    ASSERT_EQ(base.code, 0) << base.out << base.err;
  }

  // The patch's run through the dialogue proxy, which kills the front end
  // or kelvane at the first line that holds text.
  WholeRun KilledAt(const std::string& text, bool frontend, const std::string& spec = "") {
    std::vector<std::string> proxied = env;
    proxied.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
    proxied.push_back(std::string("KELVANE_PROXY_KILL=") + (frontend ? "frontend" : "kelvane"));
    proxied.push_back("KELVANE_PROXY_KILL_AT_TEXT=" + text);
    return RunWhole(Install(spec.empty() ? Spec("patch") : spec, Package("patch"), {}, kProxy), proxied, false);
  }

  // The catalog's path as kelvane writes it into the journal's header.
  std::string WindowsCatalog() {
    std::string path = catalog;
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }
};

// --- the product's service ---

// kelvane stopped the running service and died before it said so
// (RESTARTSERVICE=y): the front end knew the service ran, and the rollback
// starts it, at once when kelvane dies, through --recover when the front end
// dies. The retry then finds it running, stops it and starts it again.
TEST_F(MachineTest, AServiceStoppedByAKelvaneThatDiedBeforeSayingSoIsStartedAgain) {
  UseService();
  if (HasFatalFailure()) return;
  InstallBase();
  Saved installed = Save();
  std::string before = State(kScriptFiles);
  for (bool frontend : {false, true}) {
    SCOPED_TRACE(frontend ? "the front end killed" : "kelvane killed");
    Restore(installed);
    ASSERT_TRUE(ServiceRunning());
    WholeRun killed = KilledAt("<MESSAGE 'Kelvane Sample Server has stopped.", frontend);
    ASSERT_EQ(killed.out.find("RESTARTSERVICE"), std::string::npos);
    if (frontend) {
      EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
      EXPECT_FALSE(ServiceRunning()) << "stopped by kelvane, and nobody started it";
      WholeRun recovered = Recover();
      EXPECT_EQ(recovered.code, 0) << recovered.err;
      EXPECT_NE(recovered.out.find("has been undone: 0 files restored, 0 removed; service kelvane-sample started "
                                   "again.\n"),
                std::string::npos)
          << recovered.out;
    } else {
      EXPECT_EQ(killed.code, 1) << killed.out << killed.err;
      EXPECT_NE(killed.out.find("The installation failed and was undone: 0 files restored, 0 removed; service "
                                "kelvane-sample started again.\n"),
                std::string::npos)
          << killed.out;
    }
    EXPECT_TRUE(ServiceRunning());
    EXPECT_EQ(State(kScriptFiles), before);
    WholeRun again = RunWhole(Install(Spec("patch"), Package("patch")), env, false);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Kelvane Sample Server is running.\n"), std::string::npos) << again.out;
    EXPECT_TRUE(ServiceRunning());
  }
}

// A service that did not run before the run is not started by its rollback.
TEST_F(MachineTest, AServiceThatWasStoppedBeforeTheRunStaysStopped) {
  UseService();
  if (HasFatalFailure()) return;
  InstallBase();
  StopService();
  if (HasFatalFailure()) return;
  WholeRun killed = KilledAt("<EXTRACTFILE src='web\\help.html'", true);
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
  WholeRun recovered = Recover();
  EXPECT_EQ(recovered.code, 0) << recovered.err;
  EXPECT_EQ(recovered.out.find("service"), std::string::npos) << recovered.out;
  EXPECT_FALSE(ServiceRunning());
  EXPECT_EQ(ServiceCalls().find("[start]", ServiceCalls().rfind("[stop]")), std::string::npos) << ServiceCalls();
}

// --- the catalog ---

// A journal planted in the installation directory, written as the earlier
// version of the journal wrote the catalog's record: it cannot delete the
// catalog (J1), replace it with a copy of its choice (J2), nor make it a link
// (J3). Nor can one of this version name it. Each is reported as damaged,
// and nothing of it is applied: the catalog, with another product's entry,
// and the installation stay as they are.
TEST_F(MachineTest, JournalsPlantedInTheInstallationNeverReachTheCatalog) {
  InstallBase();
  // Another product of the machine, recorded beside this one.
  WriteFile(catalog, ReadBytes(catalog) + "Kelvane Sample Agent=\\srv\\agent\\.manifest.hive\n");
  std::string v1 = TransactionLine("kelvane-journal 1 " + TransactionEncode(WindowsCatalog()));
  std::string elsewhere = temp / "elsewhere.hive";
  struct Case {
    const char* what;
    std::function<void(MachineTest*)> plant;
    const char* damage;
  } cases[] = {
      {"J1: the catalog recorded as new, so that a rollback deletes it",
       [&](MachineTest* t) {
         WriteFile(t->wal_dir + "/journal", v1 + TransactionLine("1 1 new *") + TransactionLine("2 1 end 1"));
       },
       "differs from the catalog in the entry Kelvane Sample Agent"},
      {"J2: the catalog kept as a copy of the planter's choice",
       [&](MachineTest* t) {
         WriteFile(t->wal_dir + "/journal", v1 + TransactionLine("1 1 keep *") + TransactionLine("2 1 end 1"));
         WriteFile(t->wal_dir + "/k1", "Kelvane Sample Server=\\evil\\.manifest.hive\n");
       },
       "differs from the catalog in the entry Kelvane Sample Agent"},
      {"J3: the catalog kept as a link, so that the catalog becomes one",
       [&](MachineTest* t) {
         WriteFile(t->wal_dir + "/journal", v1 + TransactionLine("1 1 keep *") + TransactionLine("2 1 end 1"));
         fs::create_symlink(elsewhere, t->wal_dir + "/k1");
       },
       "k1 is not a plain file (a link is never followed)"},
      {"the catalog named in a journal of this version",
       [&](MachineTest* t) {
         WriteFile(t->wal_dir + "/journal", TransactionLine("kelvane-journal 2 " + TransactionEncode(t->WindowsCatalog())) +
                                                    TransactionLine("1 1 new *") + TransactionLine("2 1 end 1"));
       },
       "line 2: names the catalog, which this version never records"},
  };
  WriteFile(elsewhere, "Kelvane Sample Server=\\evil\\.manifest.hive\n");
  Saved installed = Save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore(installed);
    c.plant(this);
    std::string planted = State();
    for (const char* program : {KELVANE_FRONTEND_BINARY, KELVANE_REMOVE_BINARY}) {
      WholeRun run = Recover(program);
      EXPECT_EQ(run.code, 2) << run.out << run.err;
      EXPECT_NE(run.err.find(" is damaged; nothing of it was applied: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.damage), std::string::npos) << run.err;
      EXPECT_EQ(State(), planted);
    }
    // Nor does the next run apply it: it is refused.
    WholeRun refused = RunWhole(Install(Spec("patch"), Package("patch")), env, false);
    EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
    EXPECT_EQ(State({".instlock"}), planted);
    fs::remove_all(wal_dir);
  }
}

// A journal of the earlier version that a run really left: its files are
// put back, and of the catalog only this installation's entry, from the
// copy the journal kept; another product's entry stays.
TEST_F(MachineTest, AnEarlierVersionsJournalIsRecoveredWithOnlyItsOwnCatalogEntry) {
  InstallBase();
  std::string entry_before = ReadBytes(catalog);
  WriteFile(catalog, entry_before + "Kelvane Sample Agent=\\srv\\agent\\.manifest.hive\n");
  std::string before = State();
  // What such a run had done by its death: the catalog kept (a copy), the
  // manifest kept (a link), then kelvane's new manifest and its catalog entry.
  fs::create_directories(wal_dir);
  WriteFile(wal_dir + "/journal",
            TransactionLine("kelvane-journal 1 " + TransactionEncode(WindowsCatalog())) +
                TransactionLine("1 1 keep *") + TransactionLine("2 1 end 1") +
                TransactionLine("3 2 keep .manifest.hive") + TransactionLine("4 2 end 1"));
  WriteFile(wal_dir + "/k1", ReadBytes(catalog));
  fs::create_hard_link(product + "/.manifest.hive", wal_dir + "/k3");
  WriteFile(product + "/.manifest.hive.new", "a manifest of the killed run\n");
  fs::rename(product + "/.manifest.hive.new", product + "/.manifest.hive");
  WriteFile(catalog, "Kelvane Sample Server=" + WindowsPath(product) + "\\moved\\.manifest.hive\n"
                     "Kelvane Sample Agent=\\srv\\agent\\.manifest.hive\n");
  WholeRun run = Recover();
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("has been undone: 1 file restored, 0 removed."), std::string::npos) << run.out;
  EXPECT_EQ(ReadBytes(catalog), entry_before + "Kelvane Sample Agent=\\srv\\agent\\.manifest.hive\n");
  EXPECT_EQ(State(), before);
}

// A run rolled back after another run on another installation committed
// its entry: the other's entry stays; only this run's own is put back.
TEST_F(MachineTest, ARollbackPutsBackOnlyItsOwnEntryAndKeepsAnotherRunsCommittedMeanwhile) {
  // Another product, in another directory, with its own name.
  std::string agent = temp / "agent";
  TreeWrite(agent, {});
  WriteMode(agent + "/conf/server.conf", "# as shipped\nport=7100\n", 0644);
  WriteMode(agent + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
  std::string agent_spec = Spec("base", "", "");
  WriteFile(agent_spec, Replaced(ReadBytes(agent_spec), "LongName=Kelvane Sample Server", "LongName=Kelvane Sample Agent"));
  auto install_agent = [&] {
    std::vector<std::string> args = Install(agent_spec, Package("base"));
    for (std::string& arg : args)
      if (arg == "INSTALLDIR=" + product) arg = "INSTALLDIR=" + agent;
    return RunWhole(args, env, false);
  };
  // This product's first installation dies after kelvane recorded it in the
  // catalog, before the front end committed.
  std::vector<std::string> proxied = env;
  proxied.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
  proxied.push_back("KELVANE_PROXY_KILL=frontend");
  proxied.push_back("KELVANE_PROXY_KILL_AT_TEXT=Installation succeeded.");
  const std::set<std::string> kScriptsMade = {"var", "var/history.log"};
  std::string before = TreeText(product, kScriptsMade);
  WholeRun killed = RunWhole(Install(Spec("base"), Package("base"), {}, kProxy), proxied, false);
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
  ASSERT_NE(ReadBytes(catalog).find(kEntry), std::string::npos) << "kelvane recorded the killed run";
  WholeRun other = install_agent();
  ASSERT_EQ(other.code, 0) << other.out << other.err;
  WholeRun recovered = Recover();
  EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
  EXPECT_EQ(ReadBytes(catalog), "Kelvane Sample Agent=" + WindowsPath(agent) + "\\.manifest.hive\n");
  EXPECT_EQ(TreeText(product, kScriptsMade), before);
  for (const auto& entry : fs::directory_iterator(system_dir))
    EXPECT_EQ(entry.path().filename().string().find("orvpatches.hive.run-"), std::string::npos) << "a record stays";
}

// The catalog's folder missing (as on a machine where nobody made it):
// kelvane's outcome stands (succeeded, everything installed, nothing lost),
// and the front end, which finds the catalog without the entry, ends with the
// warning and exit code 6, naming the catalog, the reason, and how to find
// the installation without it. With the folder there, the same run is clean.
TEST_F(MachineTest, ACatalogThatCouldNotBeWrittenIsSaidAndNothingIsLost) {
  fs::remove_all(system_dir);
  WholeRun run = RunWhole(Install(Spec("base"), Package("base")), env);
  EXPECT_EQ(run.code, 6) << run.out << run.err;
  EXPECT_NE(run.out.find("Installation succeeded."), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("warning: the installation succeeded, but the machine's catalog " + catalog +
                         " does not record it: its folder " + system_dir + " does not exist. Tools that find an "
                         "installation by its product's name will not find this one; name its directory instead "
                         "(kelvane-query " + product + ", kelvane-remove " + product + " PATCH)\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(system_dir));
  EXPECT_FALSE(fs::exists(wal_dir));
  std::string installed = TreeText(product, {"var/history.log"});
  Result query = RunProgram({KELVANE_QUERY_BINARY, product}, {.env = env});
  EXPECT_EQ(query.code, 0) << query.err;
  EXPECT_NE(query.out.find("Base  core 1, tools 1, web 1"), std::string::npos) << query.out;

  ResetProduct();  // with the folder
  WholeRun clean = RunWhole(Install(Spec("base"), Package("base")), env);
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.err.find("machine's catalog"), std::string::npos) << clean.err;
  EXPECT_EQ(TreeText(product, {"var/history.log"}), installed);
  EXPECT_EQ(ReadBytes(catalog), std::string(kEntry) + "=" + WindowsPath(product) + "\\.manifest.hive\n");
}

// --- unfinished runs seen and finished ---

// A killed run's journal is seen by every tool that looks at the
// installation: kelvane-query (text and JSON, with and without the
// directory), the plan and the check.
TEST_F(MachineTest, AnUnfinishedRunIsSeenByTheQueryThePlanAndTheCheck) {
  InstallBase();
  WholeRun killed = KilledAt("<EXTRACTFILE src='web\\help.html'", true);
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
  std::string unfinished = "an unfinished run left its journal " + wal_dir;

  Result text = RunProgram({KELVANE_QUERY_BINARY, product}, {.env = env});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("  Warning: " + unfinished + ", which the next run rolls back first; finish it now: "
                          "kelvane-frontend --recover " + product + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("can be taken off now"), std::string::npos) << text.out;
  Result json = RunProgram({KELVANE_QUERY_BINARY, "--json"}, {.env = env});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"unfinished\": \"" + unfinished), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"unfinished_runs\": [\n    {\n      \"install_dir\": \"" + product +
                          "\",\n      \"tool\": \"kelvane-frontend\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"possible\": false"), std::string::npos) << json.out;

  std::vector<std::string> plan = Install(Spec("patch"), Package("patch"), {"--plan", "--json"});
  Result planned = RunProgram(plan, {.env = env});
  EXPECT_EQ(planned.code, 3) << planned.out << planned.err;
  EXPECT_NE(planned.out.find(unfinished + "; finish it first: kelvane-frontend --recover " + product +
                             "; a run would roll it back first"),
            std::string::npos)
      << planned.out;
  std::vector<std::string> check = Install(Spec("patch"), Package("patch"), {"--check"});
  Result checked = RunProgram(check, {.env = env});
  EXPECT_EQ(checked.code, 6) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err).find("warning: INSTALLDIR: " + unfinished), std::string::npos)
      << checked.out << checked.err;

  // Once finished, none of them says so any more.
  ASSERT_EQ(Recover().code, 0);
  text = RunProgram({KELVANE_QUERY_BINARY, product}, {.env = env});
  EXPECT_EQ(text.out.find("unfinished"), std::string::npos) << text.out;
  EXPECT_EQ(RunProgram(plan, {.env = env}).code, 0);
}

// --recover --all finishes every unfinished run of the machine at once:
// three installations killed midway (one of them the catalog does not know
// yet, a first installation), by either tool; a second call finds nothing.
TEST_F(MachineTest, RecoverAllFinishesEveryKilledInstallationAtOnce) {
  struct Installation {
    std::string dir, name;
  };
  std::vector<Installation> installations = {
      {temp / "one", "Kelvane Sample One"}, {temp / "two", "Kelvane Sample Two"}, {temp / "three", "Kelvane Sample Three"}};
  auto spec_of = [&](const std::string& which, const Installation& in) {
    std::string spec = Spec(which);
    WriteFile(spec, Replaced(ReadBytes(spec), "LongName=Kelvane Sample Server", "LongName=" + in.name));
    return spec;
  };
  auto args_in = [&](std::vector<std::string> args, const Installation& in) {
    for (std::string& arg : args)
      if (arg == "INSTALLDIR=" + product) arg = "INSTALLDIR=" + in.dir;
    return args;
  };
  const std::set<std::string> kLogged = {"conf/server.conf.before-SP1", "var/history.log", "logs", "logs/install.log"};
  for (const char* tool : {KELVANE_FRONTEND_BINARY, KELVANE_REMOVE_BINARY}) {
    SCOPED_TRACE(tool);
    TreeWrite(system_dir, {});
    std::map<std::string, std::string> before;
    for (size_t i = 0; i < installations.size(); ++i) {
      const Installation& in = installations[i];
      TreeWrite(in.dir, {});
      WriteMode(in.dir + "/conf/server.conf", "# as shipped\nport=7100\n", 0644);
      WriteMode(in.dir + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
      // The third's first installation is the one killed: the catalog has no entry for it.
      bool first = i == 2;
      if (!first) {
        WholeRun base = RunWhole(args_in(Install(spec_of("base", in), Package("base")), in), env);
        ASSERT_EQ(base.code, 0) << base.out << base.err;
      }
      before[in.dir] = TreeText(in.dir, kLogged);
      std::vector<std::string> proxied = env;
      proxied.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
      proxied.push_back("KELVANE_PROXY_KILL=frontend");
      proxied.push_back(first ? "KELVANE_PROXY_KILL_AT_TEXT=<EXTRACTFILE src='web\\index-7.1.html'"
                              : "KELVANE_PROXY_KILL_AT_TEXT=<EXTRACTFILE src='web\\help.html'");
      WholeRun killed = RunWhole(args_in(Install(spec_of(first ? "base" : "patch", in), Package(first ? "base" : "patch"),
                                                 {}, kProxy), in),
                                 proxied);
      ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
      ASSERT_TRUE(fs::exists(in.dir + "/.kelvane-txn"));
    }
    ASSERT_EQ(ReadBytes(catalog).find("Kelvane Sample Three"), std::string::npos);
    WholeRun all = RunWhole({tool, "--recover", "--all"}, env);
    EXPECT_EQ(all.code, 0) << all.out << all.err;
    for (const Installation& in : installations) {
      EXPECT_NE(all.out.find("An unfinished earlier "), std::string::npos) << all.out;
      EXPECT_NE(all.out.find(" in " + in.dir + " has been undone: "), std::string::npos) << all.out;
      EXPECT_FALSE(fs::exists(in.dir + "/.kelvane-txn"));
    }
    // The recovery notes what it did in the installation's log.
    for (const Installation& in : installations)
      EXPECT_EQ(TreeText(in.dir, kLogged), before[in.dir]) << in.dir;
    WholeRun again = RunWhole({tool, "--recover", "--all"}, env);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("has been undone"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(": nothing to undo."), std::string::npos) << again.out;
  }
}

// The Ansible collection as a fleet meets it, run by Debian's ansible on
// this machine (a local connection): kelvane_facts reports the killed run,
// kelvane_patch fails naming it, and with recover: true finishes it first and
// installs the patch.
TEST_F(MachineTest, TheFactsAndTheModuleReportAnUnfinishedRunAndRecoverFinishesIt) {
  if (access("/usr/bin/ansible", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ansible (Debian's ansible-core)";
  InstallBase();
  Saved installed = Save();
  WholeRun clean = RunWhole(Install(Spec("patch"), Package("patch")), env);
  ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
  std::string after = State({"var/history.log", "logs", "logs/install.log"});
  Restore(installed);
  WholeRun killed = KilledAt("<EXTRACTFILE src='web\\help.html'", true);
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
  std::string bin = fs::path(KELVANE_FRONTEND_BINARY).parent_path().string();
  std::vector<std::string> ansible_env = env;
  for (const char* name : {"ANSIBLE_HOME", "ANSIBLE_LOCAL_TEMP", "ANSIBLE_REMOTE_TEMP"})
    ansible_env.push_back(std::string(name) + "=" + temp / "ansible");
  ansible_env.push_back("ANSIBLE_CONFIG=" + temp / "no-ansible.cfg");
  ansible_env.push_back("ANSIBLE_COLLECTIONS_PATH=" KELVANE_SOURCE_DIR "/integrations/ansible");
  ansible_env.push_back("ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=False");
  auto ansible = [&](const std::string& module, const std::string& args) {
    return RunProgram({"/usr/bin/ansible", "localhost", "-c", "local", "-i", "localhost,", "-m",
                       "kelvane.patching." + module, "-a", args},
                      {.env = ansible_env, .timeout_ms = 120000});
  };
  Result facts = ansible("kelvane_facts", "bin_dir=" + bin + " install_dir=" + product);
  EXPECT_EQ(facts.code, 0) << facts.out << facts.err;
  EXPECT_NE(facts.out.find("\"kelvane_unfinished\": [\n            {\n                \"install_dir\": \"" + product + "\""),
            std::string::npos)
      << facts.out;
  std::string task = "spec=" + Spec("patch") + " package=" + Package("patch") + " remote_src=true install_dir=" +
                     product + " bin_dir=" + bin + " variables={'BACKUP':'yes','LOCALONLY':'no'}";
  Result refused = ansible("kelvane_patch", task);
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE(refused.out.find("an unfinished run left its journal " + wal_dir), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("recover: true finishes it first"), std::string::npos) << refused.out;
  EXPECT_TRUE(fs::exists(wal_dir)) << "a failed task changes nothing";
  Result recovered = ansible("kelvane_patch", task + " recover=true");
  EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
  EXPECT_NE(recovered.out.find("\"recovery\": \"An unfinished earlier installation in " + product +
                               " has been undone: 3 files restored, 3 removed.\""),
            std::string::npos)
      << recovered.out;
  EXPECT_EQ(State({"var/history.log", "logs", "logs/install.log"}), after);
}

// --- the run's processes ---

// The processes whose command line holds marker, that have not ended.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string status = ReadBytes(entry.path().string() + "/status");
    if (status.find("\nState:\tZ") != std::string::npos) continue;
    std::string command = ReadBytes(entry.path().string() + "/cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    if (command.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(atol(name.c_str())));
  }
  return found;
}

std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadBytes(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    long parent = 0, pgrp = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3)
      continue;
    if (pgrp == group && state != 'Z') members.push_back(static_cast<pid_t>(atol(name.c_str())));
  }
  return members;
}

class MachineProcessTest : public MachineTest {
 public:
  std::string marker;  // in the command line of every process the hanging script starts
  std::string spec;

  void SetUp() override {
    MachineTest::SetUp();
    marker = "600." + std::to_string(getpid()) + std::to_string(rand() % 100000);
    // A PostInstall that starts a child of its own, and one that leaves
    // the group, then hangs.
    std::string hang = temp / "hang.sh";
    WriteMode(hang, "#!/bin/sh\nsleep " + marker + " &\nsetsid sleep " + marker + " &\necho 'post-install hangs'\n"
                    "exec sleep " + marker + "\n", 0755);
    spec = Spec("patch", "post-install.sh web 2 $INSTALLDIR\n", "......2=" + temp / "hang.sh" + "\n");
  }
  void TearDown() override {
    for (pid_t pid : ProcessesWith(marker)) kill(pid, SIGKILL);
    MachineTest::TearDown();
  }

  // The front end running the patch, held at the hanging script; the
  // group kelvane leads, from the front end's note.
  pid_t StartHeld(Child* child) {
    *child = Start(Install(spec, Package("patch"), {"--verbose"}), {.env = env});
    EXPECT_TRUE(ReadUntil(child, "post-install hangs")) << child->out_text << child->err_text;
    size_t at = child->err_text.find("(pid ");
    EXPECT_NE(at, std::string::npos) << child->err_text;
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(atol(child->err_text.c_str() + at + 5));
  }
};

// SIGKILL of the front end while a PostInstall hangs, its own child and a
// child that left the group beside it: within a second nothing of the run
// is left, by group and by the process table; --recover then puts the
// files back.
TEST_F(MachineProcessTest, NoProcessOfTheRunOutlivesAKilledFrontEndByASecond) {
  InstallBase();
  std::string before = State(kScriptFiles);
  Child child;
  pid_t group = StartHeld(&child);
  ASSERT_GT(group, 0);
  ASSERT_EQ(ProcessesWith(marker).size(), 3u) << "the script, its child and the one that left its group";
  ASSERT_FALSE(GroupMembers(group).empty());
  auto killed_at = std::chrono::steady_clock::now();
  kill(child.pid, SIGKILL);
  Wait(&child);
  std::vector<pid_t> left = ProcessesWith(marker);
  while ((!left.empty() || !GroupMembers(group).empty()) &&
         std::chrono::steady_clock::now() - killed_at < std::chrono::milliseconds(1000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = ProcessesWith(marker);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
  EXPECT_TRUE(left.empty()) << left.size() << " of the script's processes after " << took.count() << " ms";
  EXPECT_TRUE(GroupMembers(group).empty()) << "kelvane's group after " << took.count() << " ms";
  EXPECT_TRUE(ProcessesWith(spec).empty()) << "kelvane itself";
  printf("the run's processes were gone %lld ms after the front end was killed\n",
         static_cast<long long>(took.count()));
  WholeRun recovered = Recover();
  EXPECT_EQ(recovered.code, 0) << recovered.err;
  EXPECT_EQ(State(kScriptFiles), before);
}

// The front end and its guardian both killed: what the run started is left,
// and the recovery ends it (the record beside the catalog names the group)
// before it touches a file. A journal alone, which whoever may write the
// installation could plant, ends nothing: the recovery refuses, naming what
// runs.
TEST_F(MachineProcessTest, RecoveryEndsWhatTheRecordNamesAndRefusesWhatOnlyTheJournalNames) {
  InstallBase();
  std::string before = State(kScriptFiles);
  Child child;
  pid_t group = StartHeld(&child);
  ASSERT_GT(group, 0);
  std::string stat = ReadBytes("/proc/" + std::to_string(group) + "/stat");
  long guardian = 0;
  sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %ld", &guardian);
  ASSERT_NE(ReadBytes("/proc/" + std::to_string(guardian) + "/comm"), "<missing>");
  kill(static_cast<pid_t>(guardian), SIGKILL);
  kill(child.pid, SIGKILL);
  Wait(&child);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<pid_t> left = ProcessesWith(marker);
  ASSERT_FALSE(left.empty()) << "nothing was left to end";

  // The record beside the catalog taken away: only the journal names them.
  std::string records;
  for (const auto& entry : fs::directory_iterator(system_dir))
    if (entry.path().filename().string().find("orvpatches.hive.run-") == 0) records = entry.path().string();
  ASSERT_FALSE(records.empty());
  fs::rename(records, temp / "records");
  std::string held = State({".instlock"});  // the dead run's lock file goes with the first look
  WholeRun refused = Recover();
  EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("is undone while its processes run: processes of the unfinished run still run"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(" (sleep)"), std::string::npos) << refused.err;
  EXPECT_EQ(ProcessesWith(marker).size(), left.size()) << "nothing is killed on the journal's word";
  EXPECT_EQ(State({".instlock"}), held);

  fs::rename(temp / "records", records);
  WholeRun recovered = Recover();
  EXPECT_EQ(recovered.code, 0) << recovered.out << recovered.err;
  EXPECT_TRUE(GroupMembers(group).empty()) << "the recovery ends the run's group";
  EXPECT_EQ(State(kScriptFiles), before);
}

}  // namespace
