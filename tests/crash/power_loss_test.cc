// Power loss, not only kills: an installation and a removal, each cut off by
// a crash of the machine after every call of the seam in turn, then the
// folder set to what the crash keeps (a file's bytes as of its last sync, a
// directory's entries as of its last sync: PowerLossModel), then recovered.
// Every crash state comes back to the state before the run or the state
// after it, byte for byte: never a mix, never a committed run that lost a
// file.
//
// The installation is the calls an installation of the sample's SP1 makes,
// the front end's and kelvane's, in their order, in this process: the lock
// file, the transaction and the run's record, the staging, the manifest's
// and each archive's journal entry, kelvane's archives, the extractions,
// kelvane's manifest and its catalog entry, the commit. The removal is
// kelvane-remove's own run of taking SP1 off. By default every 7th crash
// point of each; every one of them:
//   KELVANE_CRASH_EVERY_CALL=1 build/kelvane_tests --gtest_filter='PowerLossTest.*'
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/install_lock.h"
#include "common/machine.h"
#include "common/package.h"
#include "common/recovery.h"
#include "common/run_transaction.h"
#include "common/staging.h"
#include "patch/catalog.h"
#include "platform/atomic_file.h"
#include "platform/platform_fake.h"
#include "platform/power_loss_model.h"
#include "remove/remove.h"
#include "support/files.h"
#include "support/sample_run.h"

namespace {

namespace fs = std::filesystem;

const std::set<std::string> kScriptsLeave = {"conf/server.conf.before-SP1", "var/history.log", "logs",
                                              "logs/install.log"};

bool EveryCall() {
  const char* every = getenv("KELVANE_CRASH_EVERY_CALL");
  return every && *every && std::string(every) != "0";
}

// Standard output and error out of the way while the runs talk.
class Quiet {
 public:
  Quiet() {
    fflush(stdout);
    fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }

 private:
  int out_, err_;
};

class PowerLossTest : public SampleRunTest {
 protected:
  void SetUp() override {
    SampleRunTest::SetUp();
    setenv("KELVANE_SYSTEM_DIR", system_dir.c_str(), 1);
    setenv("KELVANE_REGISTRY", (temp / "registry.hive").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KELVANE_SYSTEM_DIR");
    unsetenv("KELVANE_REGISTRY");
    SampleRunTest::TearDown();
  }

  std::string Windows(const std::string& host) {
    std::string path = host;
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }

  // The installation's calls, stopping at the first that fails, as the
  // programs would.
  bool Installation() {
    std::string error, holder;
    bool stale = false;
    InstallLock lock;
    if (InstallLockAcquire(product + "/.instlock", &lock, &holder, &error, &stale) != 1) return false;
    bool ok = InstallationUnderLock();
    InstallLockRelease(&lock, &error);
    return ok;
  }

  bool InstallationUnderLock() {
    std::string error;
    std::string spec = KELVANE_SOURCE_DIR "/examples/patch.hive";
    std::string package = Package("patch");
    std::string manifest = product + "/.manifest.hive";
    RunTransaction run;
    if (!RunTransactionBegin(&run, product, "kelvane-frontend", {}, &error)) return false;
    std::vector<std::string> sources;
    PackageListedFiles(spec, &sources);
    Staging staging;
    // A run cut off by the power loss leaves its folders open, as a process
    // that dies would; the handles go with it, nothing is removed.
    struct HandlesGo {
      Staging* staging;
      ~HandlesGo() {
        StagingLetGoOfDestinations(staging);
        for (DirectoryHandle* held : {&staging->folder, &staging->wal, &staging->install})
          if (*held) Plat().DirClose(*held);
      }
    } handles_go{&staging};
    if (!StagingFill(&staging, product, product + "/.kelvane-txn", package, sources, &error)) return false;
    // The manifest's journal entry, then the product as it is, before the stop.
    if (!RunTransactionRecord(&run, {manifest}, &error)) return false;
    MachineProduct sample;
    MachineProductFromSpec(spec, &sample);
    if (!RunMachineNoteProduct(&run.machine, &run.txn, sample, &error) ||
        !RunMachineNoteCatalog(&run.machine, sample.name, Windows(manifest), &error))
      return false;
    // Per component its archive (kelvane writes it), then its files.
    std::map<std::string, std::vector<std::string>> by_component;
    for (const std::string& source : sources) by_component[source.substr(0, source.find('/'))].push_back(source);
    for (const auto& [component, files] : by_component) {
      std::string archive = product + "/.backups/" + component + "-1b.bak";
      if (!RunTransactionMakeDirs(&run, archive, &error) || !RunTransactionRecord(&run, {archive}, &error))
        return false;
      AtomicFile written;
      if (!AtomicFileBegin(&written, archive.c_str(), "wb")) return false;
      std::string bytes = "the archive of " + component + "\n";
      if (Plat().FileWrite(bytes.data(), bytes.size(), written.file) != bytes.size() ||
          AtomicFileCommit(&written) != 0)
        return false;
      std::vector<std::string> destinations;
      for (const std::string& source : files) destinations.push_back(product + "/" + source);
      if (!RunTransactionRecord(&run, destinations, &error)) return false;
      for (const std::string& source : files) {
        if (!RunTransactionMakeDirs(&run, product + "/" + source, &error)) return false;
        if (StagingTake(&staging, source, product + "/" + source, &error) != kStagingTaken) return false;
      }
    }
    // kelvane's manifest, saved whole, and its entry in the catalog.
    AtomicFile saved;
    if (!AtomicFileBegin(&saved, manifest.c_str(), "w")) return false;
    std::string text = ReadBytes(manifest) + "Patches\n.SP1b\n";
    if (Plat().FileWrite(text.data(), text.size(), saved.file) != text.size() || AtomicFileCommit(&saved) != 0)
      return false;
    UpdateGlobalCatalog(sample.name.c_str(), Windows(manifest).c_str());
    StagingRemove(&staging);
    if (!RunTransactionCommit(&run, &error)) return false;
    return true;
  }

  bool Removal() {
    RemoveOptions options;
    options.yes = true;
    options.install_dir = product;
    options.patch = "SP1";
    return RemoveRun(options) == 0;
  }

  // What a crash after each call of the run in turn leaves, recovered.
  void CrashAtEachCall(const std::function<bool()>& run, const char* what) {
    Saved start = Save();
    std::string before = State(kScriptsLeave);
    int calls = 0;
    {
      Quiet quiet;
      ScopedFakePlatform fake;
      fake->system_directory = system_dir;
      ASSERT_TRUE(run());
      calls = fake->changing_calls;
    }
    std::string after = State(kScriptsLeave);
    Saved finished = Save();
    ASSERT_NE(before, after);
    ASSERT_GT(calls, 20);
    std::map<std::string, int> outcomes;
    int states = 0;
    for (int n = 0; n <= calls; n += EveryCall() ? 1 : 7) {
      SCOPED_TRACE(std::string(what) + ": power lost after " + std::to_string(n) + " of " + std::to_string(calls) +
                   " changing calls");
      Restore(start);
      {
        Quiet quiet;
        PowerLossModel model(temp.path());
        ScopedFakePlatform fake;
        fake->system_directory = system_dir;
        fake->durability = &model;
        fake->crash_after = n;
        run();
        fake->durability = nullptr;
        model.Lose();
      }
      Recovery recovery;
      {
        Quiet quiet;
        std::string error, holder;
        bool stale = false;
        InstallLock lock;
        ASSERT_EQ(InstallLockAcquire(product + "/.instlock", &lock, &holder, &error, &stale), 1) << error;
        recovery = RecoverEarlierRun(product);
        InstallLockRelease(&lock, &error);
      }
      EXPECT_NE(recovery.result, kRecoveryFailed) << recovery.text;
      std::string state = State(kScriptsLeave);
      bool was_before = state == before, was_after = state == after;
      EXPECT_TRUE(was_before || was_after) << "neither before nor after:\n" << state << "\nbefore:\n" << before
                                           << "\nafter:\n" << after;
      ++outcomes[was_after ? "after" : recovery.result == kRecoveryUndone ? "before, undone" : "before, nothing to undo"];
      ++states;
      if (HasFailure()) break;
    }
    Restore(finished);
    std::string summary = std::string(what) + ": " + std::to_string(calls) + " changing calls, " +
                          std::to_string(states) + " crash states:";
    for (const auto& [outcome, count] : outcomes) summary += " " + std::to_string(count) + " x " + outcome + ";";
    printf("%s\n", summary.c_str());
    RecordProperty("crash_states", states);
  }
};

TEST_F(PowerLossTest, AnInstallationCrashedAfterEachCallComesBackBeforeOrAfter) {
  WholeRun base = RunWhole(Install(Spec("base"), Package("base")), env);
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  CrashAtEachCall([this] { return Installation(); }, "installation of SP1");
}

TEST_F(PowerLossTest, ARemovalCrashedAfterEachCallComesBackBeforeOrAfter) {
  for (const char* which : {"base", "patch"}) {
    WholeRun run = RunWhole(Install(Spec(which), Package(which)), env);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }
  CrashAtEachCall([this] { return Removal(); }, "removal of SP1");
}

}  // namespace
