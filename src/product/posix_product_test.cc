// Product detection and control over the real POSIX platform: the lock as
// an abstract socket that a helper holds, the registry file, the systemctl
// stand-in and real PE files.
#include "product/control.h"
#include "product/detect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hive/hive.h"
#include "layout/layout.h"
#include "platform/platform.h"
#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/pe_files.h"
#include "support/product_fixtures.h"
#include "support/registry_file.h"
#include "support/systemctl.h"

extern char** environ;

namespace {

// --- the lock ---

// A unique lock name per test process, so parallel tests never meet.
std::string UniqueName(const char* base) { return std::string(base) + "-" + std::to_string(getpid()); }

// The helper holding the lock NAME until it was set `signals` times.
class LockHolder {
 public:
  LockHolder(const std::string& name, int signals) {
    std::string program = KELVANE_HELPER_DIR "/product_lock_holder";
    std::string count = std::to_string(signals);
    char* argv[] = {program.data(), const_cast<char*>(name.c_str()), count.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    started_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Until it listens: the probes are connections without a signal.
    for (int i = 0; started_ && i < 500; ++i) {
      PlatformHandle event = RealPlatform().EventOpen(name.c_str());
      if (event) {
        RealPlatform().HandleClose(event);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LockHolder() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool started() const { return started_; }
  // The number of signals it received, or -1 when it did not end by itself.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool waited_ = false;
};

TEST(PosixEventTest, AnEventExistsWhileItsOwnerListens) {
  std::string name = UniqueName("kelvane-test-exists");
  EXPECT_EQ(LockProbe(name.c_str()), 0);
  {
    LockHolder holder(name, 1);
    ASSERT_TRUE(holder.started());
    EXPECT_EQ(LockProbe(name.c_str()), 1);
    PlatformHandle event = RealPlatform().EventOpen(name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(RealPlatform().EventSet(event));
    RealPlatform().HandleClose(event);
    EXPECT_EQ(holder.Wait(), 1);  // probes are not signals
  }
  EXPECT_EQ(LockProbe(name.c_str()), 0);
}

TEST(PosixEventTest, AGlobalLockIsFoundByItsPlainName) {
  std::string name = UniqueName("kelvane-test-global");
  LockHolder holder("Global\\" + name, 1);
  ASSERT_TRUE(holder.started());
  EXPECT_EQ(LockProbe(name.c_str()), 1);
  EXPECT_EQ(LockSignalStop(name.c_str(), 60), 1);
  EXPECT_EQ(holder.Wait(), 1);
}

TEST(PosixEventTest, AnOwnerThatTakesNoConnectionsStillHoldsItsEvent) {
  std::string name = UniqueName("kelvane-test-busy");
  LockHolder holder(name, 0);
  ASSERT_TRUE(holder.started());
  // Its queue of connections fills at once; the event goes on existing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LockProbe(name.c_str()), 1) << i;
  PlatformHandle event = RealPlatform().EventOpen(name.c_str());
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(RealPlatform().EventSet(event));  // after a second's wait, no signal went out
  RealPlatform().HandleClose(event);
}

TEST(PosixEventTest, StopProductStopsAnApplicationAfterItsThirdSignal) {
  std::string name = UniqueName("kelvane-test-app");
  LockHolder holder(name, 3);
  ASSERT_TRUE(holder.started());
  product_testing::Captured captured;
  char lock[256];
  snprintf(lock, sizeof lock, "%s", name.c_str());
  int was_a_service = 0;
  int stopped = 1;
  auto start = std::chrono::steady_clock::now();
  // A service manager that knows no service, so only the lock decides.
  setenv("KELVANE_SYSTEMCTL", "false", 1);
  EXPECT_EQ(StopProduct("Example Server", "kelvane-test-no-such-service", lock, &was_a_service, &stopped), 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  unsetenv("KELVANE_SYSTEMCTL");
  EXPECT_EQ(captured.Dialogue(),
            "<MESSAGE 'Example Server is not running as a service.\n'>\n"
            "<MESSAGE 'Example Server is running as an application. Stopping...\n'>\n"
            "<MESSAGE 'Example Server has stopped.\n'>\n");
  EXPECT_EQ(holder.Wait(), 3);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));  // three signals, 500 ms apart
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(was_a_service, 0);
  EXPECT_STREQ(lock, "");
}

// --- the registry file ---

// The keys that detection reads.
const char kHive[] =
    "SOFTWARE\n"
    ".Example\n"
    "..Zeta\n"
    "...Path = \"C:\\Zeta\"\n"
    "..Alpha\n"
    "...Path=C:\\Alpha\n"
    "..Mid\n"
    ". Vendor\r\n"
    ". . @ = C:\\Default\r\n";

class PosixRegistryProductTest : public RegistryFileTest {};

TEST_F(PosixRegistryProductTest, DetectInstallDirThroughTheHiveFile) {
  // The wildcard takes the first subkey as the registry enumerates them,
  // Alpha, though Zeta comes first in the file.
  Write(kHive);
  product_testing::Captured captured;
  Hive spec;
  HiveCreate(&spec);
  HiveSetString(spec, nullptr, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\*\\Path", "%s", kSpecRegKey);
  DetectInstallDir(spec);
  EXPECT_STREQ(DetectedInstallDir(), "C:\\Alpha");
  HiveSetString(spec, nullptr, "HKEY_LOCAL_MACHINE\\software\\vendor\\", "%s", kSpecRegKey);
  DetectInstallDir(spec);
  EXPECT_STREQ(DetectedInstallDir(), "C:\\Default");
  HiveSetString(spec, nullptr, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Mid\\Path", "%s", kSpecRegKey);
  DetectInstallDir(spec);
  EXPECT_STREQ(DetectedInstallDir(), "");
  EXPECT_EQ(captured.Log(), "Failed to get registry value: HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Mid\\Path\n");
  HiveFree(spec);
}

// --- the service manager ---

class PosixServiceProductTest : public SystemctlTest {};

TEST_F(PosixServiceProductTest, StopProductAndServiceStartDriveTheHostsServiceManager) {
  ScopedFakePlatform fake;
  fake->host_services = true;  // the clock stays fake
  product_testing::Captured captured;
  SetState("demo", "active");
  char lock[256] = "kelvane-test-no-lock";
  int was_a_service = 0;
  int stopped = 1;
  EXPECT_EQ(StopProduct("Demo", "demo", lock, &was_a_service, &stopped), 0);
  EXPECT_EQ(captured.Dialogue(),
            "<MESSAGE 'Demo is running as a service. Stopping...\n'>\n"
            "<MESSAGE 'Demo has stopped.\n'>\n"
            "<SETVAR var=\"RESTARTSERVICE\" value='y'>\n");
  EXPECT_EQ(captured.Hook(),
            "ServiceStop: Stopping demo, timeout=60 sec\n"
            "ServiceStop: SUCCESS\n");
  EXPECT_EQ(fake->sleeps, 1);  // deactivating at the look, inactive at the first poll
  EXPECT_EQ(State("demo"), "inactive");
  EXPECT_EQ(was_a_service, 1);
  EXPECT_EQ(stopped, 1);

  EXPECT_EQ(ServiceStart("demo"), 1);
  EXPECT_EQ(State("demo"), "active");
  EXPECT_EQ(fake->sleeps, 1);  // activating at the first query, active at the first poll
  EXPECT_EQ(ServiceStart("demo"), 1);  // already running: after the pause before the retry
  EXPECT_EQ(fake->sleeps, 2);
  EXPECT_EQ(captured.Hook().substr(captured.Hook().rfind("ServiceStart")), "ServiceStart: Service is already running.\n");
  EXPECT_EQ(fake->open_handles, 0);
}

// --- version resources of real PE files ---

class PosixVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(files_.error, ""); }
  // The string through ReadVersionResourceString, or "<none>".
  std::string Read(const std::string& path, const char* name, uint32_t capacity = 128) {
    std::vector<char> out(capacity + 1, 'x');
    if (!ReadVersionResourceString(path.c_str(), name, out.data(), capacity)) return "<none>";
    return out.data();
  }
  const pe_testing::PeFiles& files_ = pe_testing::PeFiles::Get();
};

TEST_F(PosixVersionTest, ReadsTheStringOfTheFirstTranslation) {
  for (const std::string& path : {files_.pe32_plus, files_.pe32}) {
    EXPECT_EQ(Read(path, "ProductVersion"), "7.1.0.3") << path;
    EXPECT_EQ(Read(path, "CompanyName"), "B\xc3\xbc" "cher & S\xc3\xb6hne");  // 8-bit text out
    EXPECT_EQ(Read(path, "FileDescription"), "<none>");                      // empty
    EXPECT_EQ(Read(path, "LegalCopyright"), "<none>");
    EXPECT_EQ(Read(path, "Comments"), std::string(127, 'c'));
    EXPECT_EQ(Read(path, "ProductVersion", 4), "7.1");
  }
}

TEST_F(PosixVersionTest, FilesWithoutAResource) {
  WriteBytes(files_.dir + "/text.exe", "MZ but nothing else\n");
  for (const std::string& path :
       {files_.no_resource, files_.dir + "/missing.exe", files_.dir + "/text.exe", files_.dir}) {
    EXPECT_EQ(RealPlatform().VersionInfoSize(path.c_str()), 0u) << path;
    EXPECT_EQ(Read(path, "ProductVersion"), "<none>") << path;
  }
}

TEST_F(PosixVersionTest, ATruncatedCopyReadsCleanlyAtEveryLength) {
  const std::string bytes = ReadBytes(files_.pe32);
  const std::string cut = files_.dir + "/cut.exe";
  WriteBytes(cut, bytes);
  // From the whole file down to nothing, cut in place.
  size_t last_found = 0;
  for (size_t length = bytes.size() + 1; length-- > 0;) {
    ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(length)), 0);
    std::string version = Read(cut, "ProductVersion");
    if (version != "<none>") {
      EXPECT_EQ(version, "7.1.0.3") << length;
      EXPECT_TRUE(last_found == 0 || last_found == length + 1) << "lost at " << length + 1 << ", found at " << length;
      last_found = length;
    }
  }
  EXPECT_GT(last_found, 0u);
}

TEST_F(PosixVersionTest, VerifyProductVersionReadsTheExecutable) {
  product_testing::Captured captured;
  Hive spec;
  HiveCreate(&spec);
  HiveSetString(spec, nullptr, "pe32plus.exe", "%s", kSpecVersionFile);
  HiveSetString(spec, nullptr, "7.1.*", "%s", kSpecVersionMatch);
  EXPECT_EQ(VerifyProductVersion(spec, files_.dir.c_str()), 1);
  EXPECT_EQ(captured.Log(), "Checking ProductVersion resource of EXE file: " + files_.dir +
                                "\\pe32plus.exe\nChecking for version: 7.1.*\nGot product version : 7.1.0.3\n");
  HiveSetString(spec, nullptr, "9.9.*", "%s", kSpecVersionMatch);
  EXPECT_EQ(VerifyProductVersion(spec, files_.dir.c_str()), 0);
  HiveFree(spec);
}

}  // namespace
