// Named events as abstract sockets, against a helper that holds the lock.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "product/control.h"
#include "product/product_testing.h"

extern char** environ;

namespace {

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

TEST(PosixEventTest, NamesTooLongForASocketDoNotExist) {
  std::string name(200, 'n');
  EXPECT_EQ(RealPlatform().EventOpen(name.c_str()), nullptr);
  EXPECT_FALSE(RealPlatform().EventSet(nullptr));
  RealPlatform().HandleClose(nullptr);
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

}  // namespace

#endif
