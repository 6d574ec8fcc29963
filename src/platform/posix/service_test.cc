// The service manager stand-in, against a systemctl script that keeps its
// units' states in files.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/platform_fake.h"
#include "product/control.h"
#include "product/product_testing.h"

namespace {

// show reports a unit's state file (deactivating and activating settle at
// the next show); stop and start set it, or exit with the code in NAME.fail.
const char kSystemctl[] =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "for argument; do printf '[%s]' \"$argument\"; done >> \"$here/calls\"\n"
    "echo >> \"$here/calls\"\n"
    "for unit; do :; done\n"
    "file=\"$here/units/$unit\"\n"
    "case $1 in\n"
    "show)\n"
    "  if [ ! -f \"$file\" ]; then echo LoadState=not-found; echo ActiveState=inactive; exit 0; fi\n"
    "  state=$(cat \"$file\")\n"
    "  echo Description=a unit; echo LoadState=loaded; echo ActiveState=$state\n"
    "  case $state in deactivating) echo inactive > \"$file\";; activating) echo active > \"$file\";; esac;;\n"
    "stop|start)\n"
    "  if [ -f \"$file.fail\" ]; then exit $(cat \"$file.fail\"); fi\n"
    "  if [ $1 = stop ]; then echo deactivating > \"$file\"; else echo activating > \"$file\"; fi;;\n"
    "*) exit 2;;\n"
    "esac\n";

class PosixServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvane-systemctl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/units");
    std::ofstream(dir_ + "/systemctl") << kSystemctl;
    std::filesystem::permissions(dir_ + "/systemctl", std::filesystem::perms::owner_all);
    setenv("KELVANE_SYSTEMCTL", (dir_ + "/systemctl").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KELVANE_SYSTEMCTL");
    std::filesystem::remove_all(dir_);
  }
  void SetState(const std::string& unit, const std::string& state) {
    std::ofstream(dir_ + "/units/" + unit) << state << "\n";
  }
  std::string State(const std::string& unit) {
    std::ifstream in(dir_ + "/units/" + unit);
    std::string state;
    in >> state;
    return state;
  }
  std::string Calls() {
    std::ifstream in(dir_ + "/calls");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  PlatformHandle OpenService(const char* name, PlatformHandle* manager) {
    *manager = platform_.ServiceManagerOpen(true);
    EXPECT_NE(*manager, nullptr);
    return platform_.ServiceOpen(*manager, name, true);
  }

  Platform& platform_ = RealPlatform();
  std::string dir_;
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
  EXPECT_EQ(Calls(),
            "[show][--property=LoadState,ActiveState][--][odd;name $(touch pwned) `x` |y]\n"
            "[show][--property=LoadState,ActiveState][--][odd;name $(touch pwned) `x` |y]\n"
            "[stop][--no-block][--][odd;name $(touch pwned) `x` |y]\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(PosixServiceTest, FailuresGiveTheServiceManagersErrors) {
  PlatformHandle manager;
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
  std::ofstream(dir_ + "/units/demo.fail") << "4\n";
  EXPECT_FALSE(platform_.ServiceControlStop(service));
  EXPECT_EQ(platform_.GetLastError(), 4u);
  platform_.ServiceClose(service);

  setenv("KELVANE_SYSTEMCTL", (dir_ + "/no-such-program").c_str(), 1);
  EXPECT_EQ(platform_.ServiceOpen(manager, "demo", true), nullptr);
  EXPECT_EQ(platform_.GetLastError(), kErrorFileNotFound);
  platform_.ServiceClose(manager);

  uint32_t state;
  EXPECT_FALSE(platform_.ServiceQueryState(manager, &state));  // closed, and never a service
}

TEST_F(PosixServiceTest, StopProductAndServiceStartDriveTheHostsServiceManager) {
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
  EXPECT_EQ(fake->sleeps, 2);  // deactivating at the first poll, inactive at the second
  EXPECT_EQ(State("demo"), "inactive");
  EXPECT_EQ(was_a_service, 1);
  EXPECT_EQ(stopped, 1);

  EXPECT_EQ(ServiceStart("demo"), 1);
  EXPECT_EQ(State("demo"), "active");
  EXPECT_EQ(fake->sleeps, 2);  // activating at the first query, active at the first poll
  EXPECT_EQ(ServiceStart("demo"), 1);  // already running: after the pause before the retry
  EXPECT_EQ(fake->sleeps, 3);
  EXPECT_EQ(captured.Hook().substr(captured.Hook().rfind("ServiceStart")), "ServiceStart: Service is already running.\n");
  EXPECT_EQ(fake->open_handles, 0);
}

}  // namespace

#endif
