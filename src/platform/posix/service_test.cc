// The service manager stand-in, against a systemctl script that keeps its
// units' states in files.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/files.h"
#include "support/systemctl.h"

namespace {

// Runs the platform's service calls against a scripted systemctl: a test sets a unit's state with
// SetState, then checks what the handle-based calls return and which last-error code they leave. A
// manager handle must be opened first, since a service is opened through it, and both go back
// through ServiceClose. The handle holds no state of its own, so a change made after the open
// shows in the next call.
class PosixServiceTest : public SystemctlTest {
 protected:
  PlatformHandle OpenService(const char* name, PlatformHandle* manager) {
    *manager = platform_.ServiceManagerOpen(true);
    EXPECT_NE(*manager, nullptr);
    return platform_.ServiceOpen(*manager, name, true);
  }

  Platform& platform_ = RealPlatform();
};

TEST_F(PosixServiceTest, StatesMapToTheServiceManagersStates) {
  struct Case {
    const char* active_state;
    uint32_t state;
  } cases[] = {
      {"active", kServiceRunning},          {"reloading", kServiceRunning},
      {"activating", kServiceStartPending}, {"deactivating", kServiceStopPending},
      {"inactive", kServiceStopped},        {"failed", kServiceStopped},
  };
  // The unit has to exist before the open, because ServiceOpen itself asks systemctl about it. The
  // one handle then serves all six cases.
  SetState("demo", "inactive");
  PlatformHandle manager;
  PlatformHandle service = OpenService("demo", &manager);
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SetState("demo", c.active_state);
    uint32_t state = 0;
    EXPECT_TRUE(platform_.ServiceQueryState(service, &state));
    EXPECT_EQ(state, c.state) << c.active_state;
  }
  platform_.ServiceClose(service);
  platform_.ServiceClose(manager);
}

TEST_F(PosixServiceTest, NamesGoToSystemctlAsOneArgumentWithoutAShell) {
  const char name[] = "odd;name $(touch pwned) `x` |y";
  SetState(name, "active");
  PlatformHandle manager;
  PlatformHandle service = OpenService(name, &manager);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(platform_.ServiceControlStop(service));
  EXPECT_EQ(State(name), "deactivating");
  platform_.ServiceClose(service);
  platform_.ServiceClose(manager);
  // The first show comes from ServiceOpen, the second from ServiceControlStop, which looks at the
  // state before it sends the stop.
  EXPECT_EQ(Calls(),
            "[show][--property=LoadState,ActiveState][--][odd;name $(touch pwned) `x` |y]\n"
            "[show][--property=LoadState,ActiveState][--][odd;name $(touch pwned) `x` |y]\n"
            "[stop][--no-block][--][odd;name $(touch pwned) `x` |y]\n");
  // A shell would have run the $(touch pwned) part and left this file in the current directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(PosixServiceTest, FailuresGiveTheServiceManagersErrors) {
  PlatformHandle manager;
  // Only the service fails to open; the manager handle is filled in all the same and is used again
  // below.
  EXPECT_EQ(OpenService("missing", &manager), nullptr);
  EXPECT_EQ(platform_.GetLastError(), kErrorServiceDoesNotExist);

  SetState("demo", "inactive");
  PlatformHandle service = platform_.ServiceOpen(manager, "demo", true);
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(platform_.ServiceControlStop(service));
  EXPECT_EQ(platform_.GetLastError(), kErrorServiceNotActive);
  SetState("demo", "active");
  EXPECT_FALSE(platform_.ServiceStart(service));
  EXPECT_EQ(platform_.GetLastError(), kErrorServiceAlreadyRunning);
  SetState("demo", "activating");
  EXPECT_FALSE(platform_.ServiceStart(service));
  EXPECT_EQ(platform_.GetLastError(), kErrorServiceAlreadyRunning);
  SetState("demo", "active");
  // A failing systemctl gives its exit code.
  WriteBytes(dir_ + "/units/demo.fail", "4\n");
  // The exit code 4 becomes the last-error code whether the state query or the stop itself is what
  // fails.
  EXPECT_FALSE(platform_.ServiceControlStop(service));
  EXPECT_EQ(platform_.GetLastError(), 4u);
  platform_.ServiceClose(service);

  setenv("KELVANE_SYSTEMCTL", (dir_ + "/no-such-program").c_str(), 1);
  // The program cannot be spawned at all, so there is no exit code to pass on and the error is a
  // fixed one.
  EXPECT_EQ(platform_.ServiceOpen(manager, "demo", true), nullptr);
  EXPECT_EQ(platform_.GetLastError(), kErrorFileNotFound);
  platform_.ServiceClose(manager);

  uint32_t state;
  EXPECT_FALSE(platform_.ServiceQueryState(manager, &state));  // closed, and never a service
}

}  // namespace

#endif
