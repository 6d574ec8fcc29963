#include "product/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_fake.h"
#include "support/product_fixtures.h"

using product_testing::Captured;

namespace {

const char kService[] = "ExampleSvc";
const char kLock[] = "ExampleLock";

// Matches whole entries, arguments included: "ServiceManagerOpen read" and "ServiceManagerOpen
// all" are counted apart, which lets a test tell read access from full access.
int Count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

std::string Message(const std::string& text) { return "<MESSAGE '" + text + "'>\n"; }

std::string SetVar(const char* name, const char* value) {
  return std::string("<SETVAR var=\"") + name + "\" value='" + value + "'>\n";
}

const char kStopping[] = "ServiceStop: Stopping ExampleSvc, timeout=60 sec\n";
const char kStopSuccess[] = "ServiceStop: SUCCESS\n";
const char kStopFailed[] = "ServiceStop: FAILED\n";
// Each line stands for one re-check made after the polling has failed. Each re-check sleeps once,
// so a run that logs all three adds 3 to its sleep count.
const char kThreeRechecksFalse[] =
    "ServiceSTop: 1 Checking if service ExampleSvc has stopped: False\n"
    "ServiceSTop: 2 Checking if service ExampleSvc has stopped: False\n"
    "ServiceSTop: 3 Checking if service ExampleSvc has stopped: False\n";
const char kFirstRecheckTrue[] = "ServiceSTop: 1 Checking if service ExampleSvc has stopped: True\n";

// One run of ServiceStop or ServiceStart after arrange has set the fake up:
// its result, the service log and the number of sleeps; every run closes
// what it opened. then holds a row's own further checks.
struct StopRun {
  // Runs just before the call, on the fake as the previous run left it. It must undo any error or
  // denial from that run that would get in the way.
  std::function<void()> arrange;
  int timeout_seconds;
  int result;
  std::string log;
  // Counts sleeps of any length together: a 500 ms poll and the 5000 ms pause before a second
  // start each add 1.
  int sleeps;
  std::function<void()> then = nullptr;
};

struct StartRun {
  std::function<void()> arrange;
  int result;
  std::string log;
  int sleeps;
  std::function<void()> then = nullptr;
};

class ControlTest : public ::testing::Test {
 protected:
  // The lock disappears once it has been set `sets` times.
  void LockEndsAfter(int sets) {
    // The set that triggers the hook is already in event_sets, so with sets = 3 the event goes at
    // the third set and the count stays at 3. Counts are kept per event name and are not reset
    // here; a test that signals a second time has to clear them first.
    fake_->on_event_set = [this, sets](const std::string& name) {
      if (fake_->event_sets[name] >= sets) fake_->events.erase(name);
    };
  }

  // Adds the service when it is missing, otherwise changes only its state; settings made earlier,
  // such as scripted query states or a stop error, stay in force. The reference is good until the
  // entry is removed, for instance by services.clear().
  FakePlatform::Service& Service(uint32_t state) {
    FakePlatform::Service& service = fake_->services[kService];
    service.state = state;
    return service;
  }

  void ExpectStops(const std::vector<StopRun>& runs) {
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      const StopRun& run = runs[i];
      // Has to come before arrange and the call, because the log and the sleep count are compared
      // as totals for this run alone.
      Restart();
      run.arrange();
      EXPECT_EQ(ServiceStop(kService, kLock, run.timeout_seconds), run.result);
      ExpectRan(run.log, run.sleeps, run.then);
    }
  }
  void ExpectStarts(const std::vector<StartRun>& runs) {
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      const StartRun& run = runs[i];
      Restart();
      run.arrange();
      EXPECT_EQ(ServiceStart(kService), run.result);
      ExpectRan(run.log, run.sleeps, run.then);
    }
  }

  ScopedFakePlatform fake_;
  Captured captured_;

 private:
  // Leaves the calls list, the clock, the events and the services alone. A check on calls or
  // now_ms in a later run would therefore include what earlier runs did.
  void Restart() {
    product_testing::HookText().clear();
    fake_->sleeps = 0;
  }
  // The handle check runs for each table row, so a path that returns early without closing the
  // manager or the service fails here, even when its result and log are right.
  void ExpectRan(const std::string& log, int sleeps, const std::function<void()>& then) {
    EXPECT_EQ(captured_.Hook(), log);
    EXPECT_EQ(fake_->sleeps, sleeps);
    EXPECT_EQ(fake_->open_handles, 0);
    if (then) then();
  }
};

// --- the lock ---

TEST_F(ControlTest, LockOpenTriesThePlainNameThenTheGlobalOne) {
  // Only the global event exists, so the first open has to fail before the second name is tried;
  // the calls list proves the order.
  fake_->events.insert("Global\\ExampleLock");
  PlatformHandle handle = LockOpen(kEventAllAccess, 0, kLock);
  ASSERT_NE(handle, nullptr);
  fake_->HandleClose(handle);
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"EventOpen ExampleLock", "EventOpen Global\\ExampleLock"}));

  // Now both names exist. The list is cleared so that the single entry expected below shows that
  // the global name is not tried once the plain one opens.
  fake_->events.insert(kLock);
  fake_->calls.clear();
  EXPECT_EQ(LockProbe(kLock), 1);
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"EventOpen ExampleLock"}));
  EXPECT_EQ(LockProbe("Other"), 0);
  EXPECT_EQ(fake_->open_handles, 0);
}

TEST_F(ControlTest, LockOpenCutsTheGlobalNameTo1023Characters) {
  std::string name(2000, 'n');
  // The prefix takes 7 characters, which leaves 1016 of the 2000 for the name: 7 + 1016 = 1023. A
  // cut one character earlier or later would ask for a different event and the probe would give 0.
  fake_->events.insert("Global\\" + std::string(1016, 'n'));
  EXPECT_EQ(LockProbe(name.c_str()), 1);
  EXPECT_EQ(fake_->open_handles, 0);
}

TEST_F(ControlTest, LockSignalStopEndsWhenTheLockGoes) {
  fake_->events.insert(kLock);
  LockEndsAfter(3);
  EXPECT_EQ(LockSignalStop(kLock, 60), 1);
  EXPECT_EQ(fake_->event_sets[kLock], 3);
  EXPECT_EQ(fake_->sleeps, 3);
  EXPECT_EQ(fake_->now_ms, 1500u);
  EXPECT_EQ(fake_->open_handles, 0);

  // Gone at the look after the first signal: no pause at all.
  fake_->sleeps = 0;
  fake_->event_sets.clear();
  fake_->events.insert(kLock);
  LockEndsAfter(1);
  EXPECT_EQ(LockSignalStop(kLock, 60), 1);
  EXPECT_EQ(fake_->event_sets[kLock], 1);
  EXPECT_EQ(fake_->sleeps, 0);
}

TEST_F(ControlTest, LockSignalStopGivesUpAfterTimeoutWorthOfSignals) {
  fake_->events.insert(kLock);
  EXPECT_EQ(LockSignalStop(kLock, 60), 0);
  EXPECT_EQ(fake_->event_sets[kLock], 120);
  EXPECT_EQ(fake_->now_ms, 60000u);
  // Opened for each signal and once to look after the first; not again
  // after the last pause.
  EXPECT_EQ(Count(fake_->calls, "EventOpen ExampleLock"), 120 + 1);
  EXPECT_EQ(fake_->open_handles, 0);

  // A product that ends during the last pause still counts as not stopped.
  fake_->event_sets.clear();
  LockEndsAfter(4);
  EXPECT_EQ(LockSignalStop(kLock, 2), 0);
  EXPECT_EQ(fake_->event_sets[kLock], 4);
}

TEST_F(ControlTest, LockSignalStopWithoutALockSucceedsAtOnce) {
  EXPECT_EQ(LockSignalStop(kLock, 60), 1);
  EXPECT_EQ(fake_->sleeps, 0);
}

// --- ServiceIsRunning ---

TEST_F(ControlTest, ServiceIsRunningByState) {
  // Stopped and stop-pending are the two states here that count as not running. The 7 is none of
  // the named states and is still expected to count as running.
  struct Case {
    uint32_t state;
    int running;
  } cases[] = {
      {kServiceStopped, 0}, {kServiceStopPending, 0}, {kServiceStartPending, 1}, {kServiceRunning, 1}, {7, 1},
  };
  for (const Case& c : cases) {
    Service(c.state);
    EXPECT_EQ(ServiceIsRunning(kService, kLock), c.running) << c.state;
  }
  // A failed query gives 0 and not -1, which is kept for missing rights. The service is in the
  // running state here, so the 0 can only come from the query.
  Service(kServiceRunning).query_fails = true;
  EXPECT_EQ(ServiceIsRunning(kService, kLock), 0);
  EXPECT_EQ(ServiceIsRunning("Missing", kLock), 0);
  EXPECT_EQ(fake_->open_handles, 0);
}

TEST_F(ControlTest, ServiceIsRunningTellsMissingRightsApart) {
  Service(kServiceRunning);
  fake_->service_open_denied.insert(kService);
  EXPECT_EQ(ServiceIsRunning(kService, kLock), -1);
  fake_->service_open_denied.clear();
  // The denial on the service has to be lifted first, so that this -1 comes from the manager
  // alone.
  fake_->manager_open_error = kErrorAccessDenied;
  EXPECT_EQ(ServiceIsRunning(kService, kLock), -1);
  fake_->manager_open_error = 1722;  // the manager cannot be reached
  EXPECT_EQ(ServiceIsRunning(kService, kLock), 0);
  EXPECT_EQ(fake_->open_handles, 0);
}

TEST_F(ControlTest, ServiceIsRunningOnWindows9xIsTheLock) {
  fake_->version = 0x80000A04u;
  Service(kServiceRunning);
  // The service entry says running, yet the result is 0 because the lock does not exist. Once the
  // event is added the result turns to 1, and the service manager is never asked.
  EXPECT_EQ(ServiceIsRunning(kService, kLock), 0);
  fake_->events.insert(kLock);
  EXPECT_EQ(ServiceIsRunning(kService, kLock), 1);
  EXPECT_EQ(Count(fake_->calls, "ServiceManagerOpen read"), 0);
}

// --- ServiceStop ---

// The state is looked at right after the control, then after each pause.
TEST_F(ControlTest, ServiceStopPollsUntilStopped) {
  ExpectStops({{[this] {
                  Service(kServiceRunning).states_after_stop = {kServiceStopPending, kServiceStopPending,
                                                                kServiceStopped};
                },
                60, 1, std::string(kStopping) + kStopSuccess, 2},
               {[this] { Service(kServiceRunning).states_after_stop = {kServiceStopped}; }, 60, 1,
                std::string(kStopping) + kStopSuccess, 0},
               // A look that fails is no failed poll: the polls follow.
               {[this] {
                  Service(kServiceRunning).states_after_stop = {kServiceStopped};
                  fake_->services[kService].query_fails = true;
                  fake_->on_sleep = [this](uint32_t) { fake_->services[kService].query_fails = false; };
                },
                60, 1, std::string(kStopping) + kStopSuccess, 1}});
}

TEST_F(ControlTest, ServiceStopOfAStoppedService) {
  // Nothing has to be waited for, so the call succeeds without a sleep. The extra log line tells
  // this apart from a stop the call brought about itself.
  ExpectStops({{[this] { Service(kServiceStopped); }, 60, 1,
                std::string(kStopping) + "ServiceStop: Service is already stopped.\n" + kStopSuccess, 0}});
}

TEST_F(ControlTest, ServiceStopOfAServiceThatKeepsRunning) {
  ExpectStops({{[this] { Service(kServiceRunning).states_after_stop = std::vector<uint32_t>(200, kServiceRunning); },
                60, 0, std::string(kStopping) + kThreeRechecksFalse + kStopFailed, 120 + 3,
                [this] { EXPECT_EQ(Count(fake_->calls, "ServiceQueryState ExampleSvc"), 1 + 120 + 1 + 3); }}});
}

TEST_F(ControlTest, ServiceStopRecheckThatMayNotLookHasNotSeenAStop) {
  ExpectStops({{[this] {
                  Service(kServiceRunning).states_after_stop = std::vector<uint32_t>(200, kServiceRunning);
                  // From the first re-check on, the service may no longer be opened.
                  fake_->on_sleep = [this](uint32_t) {
                    // The first 120 sleeps belong to the polling, so the denial leaves that part
                    // alone. A re-check that is refused access must log False: not being able to
                    // look is no proof of a stop. The result stays 0 and does not become -1,
                    // because the service could be opened for stopping.
                    if (fake_->sleeps > 120) fake_->service_open_denied.insert(kService);
                  };
                },
                60, 0, std::string(kStopping) + kThreeRechecksFalse + kStopFailed, 120 + 3}});
}

TEST_F(ControlTest, ServiceStopRecheckCanTurnAFailureIntoSuccess) {
  ExpectStops({{[this] {
                  FakePlatform::Service& service = Service(kServiceRunning);
                  // The stop control itself fails, so no polling takes place. The first scripted
                  // state, running, makes the call go on to the re-checks; the second, stopped,
                  // ends them at the first one, after a single sleep, and turns the result into 1.
                  service.stop_error = 1051;
                  // After the control, then at the first re-check.
                  service.query_states = {kServiceRunning, kServiceStopped};
                },
                60, 1,
                std::string(kStopping) + "ServiceStop: Failed to stop due to error 1051\n" + kFirstRecheckTrue +
                    kStopSuccess,
                1}});
}

TEST_F(ControlTest, ServiceStopFailureWithoutARunningServiceIsNotRechecked) {
  // The same kind of failure as in the test above, but the service is not seen running afterwards.
  // The re-checks are skipped and the failure stands, with no sleep at all.
  ExpectStops({{[this] { Service(kServiceStopped).stop_error = 1061; }, 60, 0,
                std::string(kStopping) + "ServiceStop: Failed to stop due to error 1061\n" + kStopFailed, 0}});
}

TEST_F(ControlTest, ServiceStopStuckInStopPendingFailsWithoutRecheck) {
  // Stop-pending does not count as running, so nothing is re-checked.
  ExpectStops({{[this] {
                  // Two seconds allow 4 polls, which are all the sleeps there are; a re-check
                  // would add at least one more.
                  Service(kServiceRunning).states_after_stop = std::vector<uint32_t>(200, kServiceStopPending);
                },
                2, 0, "ServiceStop: Stopping ExampleSvc, timeout=2 sec\n" + std::string(kStopFailed), 4}});
}

TEST_F(ControlTest, ServiceStopFailingQueryEndsThePolling) {
  ExpectStops({{[this] {
                  Service(kServiceRunning).states_after_stop = {kServiceStopPending};
                  // The query starts to fail during the first pause, so the polling stops after 1
                  // sleep instead of running on to 120. The query that decides about the re-checks
                  // fails as well, which counts as not running, so there are none.
                  fake_->on_sleep = [this](uint32_t) { fake_->services[kService].query_fails = true; };
                },
                60, 0, std::string(kStopping) + kStopFailed, 1}});
}

TEST_F(ControlTest, ServiceStopThatCannotOpen) {
  ExpectStops({
      {[this] {
         Service(kServiceStopped);
         fake_->manager_open_error = 1722;
       },
       60, 0, std::string(kStopping) + "ServiceStop: Failed to open SCM: 1722\n" + kStopFailed, 0},
      {[this] {
         // The manager error of the first run is still set in the shared fake and has to be reset,
         // or this run would stop at the manager and never get as far as the missing service.
         fake_->services.clear();
         fake_->manager_open_error = 0;
       },
       60, 0, std::string(kStopping) + "ServiceStop: Failed to open service ExampleSvc: 1060\n" + kStopFailed, 0},
  });
}

TEST_F(ControlTest, ServiceStopWithoutTheRightsToStopGivesMinusOne) {
  ExpectStops({
      // Read access works, so the service is seen running at the re-checks.
      {[this] {
         Service(kServiceRunning);
         // Denies only the open with full rights. Reading still works, which is why the re-checks
         // can see the service running while the stop itself was refused. The result stays -1
         // after all three.
         fake_->service_full_open_denied.insert(kService);
       },
       60, -1, std::string(kStopping) + "ServiceStop: Failed to open service ExampleSvc: 5\n" + kThreeRechecksFalse +
                   kStopFailed,
       3},
      // Someone else stopped it meanwhile: that is a stop.
      {[this] {
         fake_->service_full_open_denied.clear();
         fake_->manager_full_open_error = kErrorAccessDenied;
         // The first state leads to the re-checks, the second is what the first of them sees. A
         // stop that is seen there outweighs the missing rights, so the result is 1 and not -1.
         fake_->services[kService].query_states = {kServiceRunning, kServiceStopped};
       },
       60, 1, std::string(kStopping) + "ServiceStop: Failed to open SCM: 5\n" + kFirstRecheckTrue + kStopSuccess, 1},
  });
}

TEST_F(ControlTest, ServiceStopOnWindows9xSignalsTheLock) {
  ExpectStops({{[this] {
                  fake_->version = 0x80000A04u;
                  fake_->events.insert(kLock);
                  // The stop goes through the lock here: two signals, each followed by a pause,
                  // give the 2 sleeps. The log frame around it is the same as for a real service,
                  // and the manager is not opened with full rights.
                  LockEndsAfter(2);
                },
                60, 1, std::string(kStopping) + kStopSuccess, 2,
                [this] { EXPECT_EQ(Count(fake_->calls, "ServiceManagerOpen all"), 0); }}});
}

// --- ServiceStart ---

TEST_F(ControlTest, ServiceStartSeenRunningAtOnceIsASuccess) {
  // The first query after the start already shows running, so there is no pause. The order of the
  // two closes is checked by looking at the entry right after the service's close.
  ExpectStarts({{[this] { Service(kServiceStopped); }, 1, "", 0, [this] {
                   EXPECT_EQ(fake_->services[kService].state, kServiceRunning);
                   // Service first, then the manager.
                   auto close = std::find(fake_->calls.begin(), fake_->calls.end(), "ServiceClose ExampleSvc");
                   ASSERT_NE(close, fake_->calls.end());
                   EXPECT_EQ(*(close + 1), "ServiceClose manager");
                 }}});
}

TEST_F(ControlTest, ServiceStartPollsWhileStartPending) {
  ExpectStarts({
      // The query after the start, then the polls.
      {[this] {
         // The first state answers the query after the start, the other three answer polls. A poll
         // queries first and sleeps only when the start is still pending: two pending polls give 2
         // sleeps, and the third sees running.
         Service(kServiceStopped).states_after_start = {kServiceStartPending, kServiceStartPending,
                                                        kServiceStartPending, kServiceRunning};
       },
       1, "", 2, [this] { EXPECT_EQ(Count(fake_->calls, "ServiceQueryState ExampleSvc"), 4); }},
      // Leaving start-pending for stopped still counts.
      {[this] { Service(kServiceStopped).states_after_start = {kServiceStartPending, kServiceStopped}; }, 1, "", 0},
  });
}

// 1800 polls of 500 ms are 900000 ms, or 15 minutes. The query right after the start comes on top,
// hence 1 + 1800. The 2000 scripted states outlast them all.
TEST_F(ControlTest, ServiceStartTimesOutAfter1800Polls) {
  ExpectStarts({{[this] {
                   Service(kServiceStopped).states_after_start = std::vector<uint32_t>(2000, kServiceStartPending);
                 },
                 0, "ServiceStart: Timeout waiting for service start.\n", 1800, [this] {
                   EXPECT_EQ(fake_->now_ms, 900000u);
                   EXPECT_EQ(Count(fake_->calls, "ServiceQueryState ExampleSvc"), 1 + 1800);
                 }}});
}

TEST_F(ControlTest, ServiceStartOfARunningServiceRetriesOnceAndSucceeds) {
  // Starting a running service fails, so the call waits 5 seconds and tries once more. Only when
  // the second try gives the same answer is it taken as success, which is why the line is logged
  // once although two starts are made.
  ExpectStarts({{[this] { Service(kServiceRunning); }, 1, "ServiceStart: Service is already running.\n", 1, [this] {
                   EXPECT_EQ(Count(fake_->calls, "Sleep 5000"), 1);
                   EXPECT_EQ(fake_->now_ms, 5000u);
                   EXPECT_EQ(Count(fake_->calls, "ServiceStart ExampleSvc"), 2);
                 }}});
}

TEST_F(ControlTest, ServiceStartThatFailsTwiceReportsTheSecondError) {
  // The list holds one result per try. The first error, 1053, leaves no trace in the log; only
  // that of the second try is reported.
  ExpectStarts({{[this] { Service(kServiceStopped).start_results = {1053, 1058}; }, 0,
                 "ServiceStart: Failed to start due to error 1058\n", 1,
                 [this] { EXPECT_EQ(fake_->now_ms, 5000u); }}});
}

TEST_F(ControlTest, ServiceStartThatSucceedsAtTheSecondTry) {
  // A first failure that the second try makes good is silent: the log is empty, and the one sleep
  // is the pause between the tries.
  ExpectStarts({{[this] { Service(kServiceStopped).start_results = {1053, 0}; }, 1, "", 1}});
}

TEST_F(ControlTest, ServiceStartThatCannotOpen) {
  ExpectStarts({
      {[this] { fake_->manager_open_error = kErrorAccessDenied; }, 0, "ServiceStart: Failed to open SCM: 5\n", 0},
      {[this] { fake_->manager_open_error = 0; }, 0, "ServiceStart: Failed to open service ExampleSvc: 1060\n", 0},
  });
}

// With this version set, ServiceStart takes the command line from the RunServices key and starts
// it as a process, with the system directory as its working directory. The tables and checks of
// the base class work unchanged.
class RunServicesTest : public ControlTest {
 protected:
  void SetUp() override {
    fake_->version = 0x80000A04u;
    fake_->system_directory = "C:\\Windows\\System";
  }
  static constexpr const char* kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
};

// Logged only after the registry value has been read, so the runs that fail at the key or the
// value do not have it.
const char kSystemDirLine[] = "Windows system directory is: C:\\Windows\\System\n";

TEST_F(RunServicesTest, ServiceStartRunsTheRegisteredCommandLine) {
  ExpectStarts({{[this] { fake_->SetRegistryString(kKey, kService, "C:\\Prod\\svc.exe -service"); }, 1,
                 std::string(kSystemDirLine) +
                     "Got service path for ExampleSvc: C:\\Prod\\svc.exe -service\n"
                     "Service started: PID 4242\n",
                 0, [this] {
                   EXPECT_EQ(Count(fake_->calls, "StartDetached C:\\Prod\\svc.exe -service in C:\\Windows\\System"), 1);
                   EXPECT_EQ(fake_->open_registry_keys, 0);
                 }}});
}

TEST_F(RunServicesTest, ServiceStartAcceptsAt255Bytes) {
  // The limit counts the terminator: 254 characters make 255 bytes and are accepted, 255
  // characters make 256 and are refused with the same message as a missing value. The second run
  // overwrites the value of the first.
  const std::string longest(254, 'c');
  ExpectStarts({
      {[&] { fake_->SetRegistryString(kKey, kService, longest); }, 1,
       std::string(kSystemDirLine) + "Got service path for ExampleSvc: " + longest + "\nService started: PID 4242\n",
       0},
      {[this] { fake_->SetRegistryString(kKey, kService, std::string(255, 'c')); }, 0,
       "Failed to query RunServices value `ExampleSvc'. Is the service registered?\n", 0,
       [this] { EXPECT_EQ(fake_->open_registry_keys, 0); }},
  });
}

TEST_F(RunServicesTest, ServiceStartFailures) {
  // The runs fail one step later each time: no key, then a key without the wanted value, then a
  // command that does not start. Storing "Other" is what creates the key for the second run, and
  // it stays there for the third.
  ExpectStarts({
      {[] {}, 0, "Failed to open RunServices registry key.\n", 0},
      {[this] { fake_->SetRegistryString(kKey, "Other", "C:\\other.exe"); }, 0,
       "Failed to query RunServices value `ExampleSvc'. Is the service registered?\n", 0},
      {[this] {
         fake_->SetRegistryString(kKey, kService, "C:\\Prod\\svc.exe");
         // The error code has to be set along with the false result, because the log line prints
         // it in hexadecimal.
         fake_->on_start_detached = [this](const char*, const char*, uint32_t*) {
           fake_->last_error = kErrorFileNotFound;
           return false;
         };
       },
       0,
       std::string(kSystemDirLine) +
           "Got service path for ExampleSvc: C:\\Prod\\svc.exe\n"
           "CreateProcess failed to start service. Error 0x2\n",
       0, [this] { EXPECT_EQ(fake_->open_registry_keys, 0); }},
  });
}

// --- StopProduct ---

class StopProductTest : public ControlTest {
 protected:
  // Puts both results back to their starting values, since StopProduct writes stopped only to
  // report a failure. The lock name is not put back: a second call goes on with what the first one
  // left in lock_, and an empty name would mean there is nothing to stop.
  int Stop() {
    was_a_service_ = 0;
    stopped_ = 1;
    return StopProduct("Example Server", kService, lock_, &was_a_service_, &stopped_);
  }
  char lock_[256] = "ExampleLock";
  int was_a_service_ = 0;
  int stopped_ = 1;
};

// Without a service or a lock there is still one pass: it reports on the service, probes the lock,
// finds it gone and empties the name. stopped stays 1, as no stop was attempted.
TEST_F(StopProductTest, NothingRunning) {
  Service(kServiceStopped);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is not running as a service.\n"));
  EXPECT_EQ(captured_.Log(), "Checking for process via lock `ExampleLock'\n");
  EXPECT_EQ(stopped_, 1);
  EXPECT_EQ(was_a_service_, 0);
  EXPECT_STREQ(lock_, "");
  EXPECT_EQ(fake_->sleeps, 0);
}

TEST_F(StopProductTest, ApplicationThatEndsAfterTheThirdSignal) {
  fake_->events.insert(kLock);
  LockEndsAfter(3);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is not running as a service.\n") +
                                      Message("Example Server is running as an application. Stopping...\n") +
                                      Message("Example Server has stopped.\n"));
  EXPECT_EQ(fake_->now_ms, 1500u);
  EXPECT_EQ(stopped_, 1);
  EXPECT_EQ(was_a_service_, 0);
  EXPECT_STREQ(lock_, "");
}

TEST_F(StopProductTest, ApplicationThatIgnoresTheLockEndsAfterOneFailedPass) {
  fake_->events.insert(kLock);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is not running as a service.\n") +
                                      Message("Example Server is running as an application. Stopping...\n") +
                                      Message("Example Server failed to stop.\n"));
  // 120 signals are those of a single pass. The lock still exists and its name is kept, yet no
  // second pass follows a failed one.
  EXPECT_EQ(fake_->event_sets[kLock], 120);
  EXPECT_EQ(fake_->now_ms, 60000u);
  EXPECT_EQ(stopped_, 0);
  EXPECT_STREQ(lock_, "ExampleLock");  // the lock still exists
}

TEST_F(StopProductTest, ServiceThatStopsThenTheApplicationHoldingTheLock) {
  Service(kServiceRunning).states_after_stop = {kServiceStopPending, kServiceStopped};
  fake_->events.insert(kLock);
  LockEndsAfter(1);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is running as a service. Stopping...\n") +
                                      Message("Example Server has stopped.\n") + SetVar("RESTARTSERVICE", "y") +
                                      Message("Example Server is not running as a service.\n") +
                                      Message("Example Server is running as an application. Stopping...\n") +
                                      Message("Example Server has stopped.\n"));
  EXPECT_EQ(captured_.Hook(),
            "ServiceStop: Stopping ExampleSvc, timeout=60 sec\n"
            "ServiceStop: SUCCESS\n");
  EXPECT_EQ(captured_.Log(), "Checking for process via lock `ExampleLock'\n");
  EXPECT_EQ(was_a_service_, 1);
  EXPECT_EQ(stopped_, 1);
  EXPECT_STREQ(lock_, "");
  // One poll after the look for the service; the application gone at the
  // look after its first signal.
  EXPECT_EQ(fake_->sleeps, 1);
}

TEST_F(StopProductTest, ServiceThatStopsAndTakesItsLockAlong) {
  // The service stops at the first poll, and its lock goes with it.
  Service(kServiceRunning).states_after_stop = {kServiceStopPending, kServiceStopped};
  fake_->events.insert(kLock);
  fake_->on_sleep = [this](uint32_t) { fake_->events.erase(kLock); };
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is running as a service. Stopping...\n") +
                                      Message("Example Server has stopped.\n") + SetVar("RESTARTSERVICE", "y"));
  EXPECT_EQ(captured_.Log(), "");
  EXPECT_STREQ(lock_, "");
}

TEST_F(StopProductTest, ServiceThatFailsToStop) {
  Service(kServiceRunning).states_after_stop = std::vector<uint32_t>(200, kServiceRunning);
  fake_->events.insert(kLock);
  EXPECT_EQ(Stop(), 0);
  // The restart variable is written as "n" after a failed stop, while was_a_service still becomes
  // 1: that the product ran as a service is known before the stop is tried.
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is running as a service. Stopping...\n") +
                                      Message("Example Server failed to stop.\n") + SetVar("RESTARTSERVICE", "n"));
  EXPECT_EQ(was_a_service_, 1);
  EXPECT_EQ(stopped_, 0);
  EXPECT_EQ(fake_->sleeps, 123);
}

TEST_F(StopProductTest, AFailedPassThatFreesTheLockStillFails) {
  // The service cannot be stopped by the control, yet the lock is gone
  // afterwards: no further pass, and the stop counts as failed.
  Service(kServiceRunning).states_after_stop = std::vector<uint32_t>(200, kServiceRunning);
  // No lock event is added in this test, so the check after the pass finds none and empties the
  // name. That must not hide the failed stop.
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(stopped_, 0);
  EXPECT_STREQ(lock_, "");
}

TEST_F(StopProductTest, InsufficientPermissions) {
  Service(kServiceRunning);
  fake_->service_open_denied.insert(kService);
  EXPECT_EQ(Stop(), 2);
  EXPECT_EQ(captured_.Dialogue(),
            Message("Insufficient permissions to determine if Example Server is running. Please change to a user "
                    "with sufficient permissions and try again.\n"));
  EXPECT_EQ(stopped_, 0);

  fake_->service_open_denied.clear();
  fake_->service_full_open_denied.insert(kService);
  // The dialogue text adds up over both calls, so the length so far is used to cut out what the
  // second one writes.
  std::string before = captured_.Dialogue();
  EXPECT_EQ(Stop(), 2);
  EXPECT_EQ(captured_.Dialogue().substr(before.size()),
            Message("Example Server is running as a service. Stopping...\n") +
                Message("Insufficient permissions to stop Example Server\n. Installation failed. Please change to a "
                        "user with sufficient permissions and try again.\n"));
  EXPECT_EQ(was_a_service_, 1);
  EXPECT_EQ(stopped_, 0);
  EXPECT_EQ(fake_->open_handles, 0);
}

// Here the lock stands for the service as well, so a product held only by its lock is reported as
// a service and is marked for a restart.
TEST_F(StopProductTest, Windows9xLockCountsAsTheService) {
  fake_->version = 0x80000A04u;
  fake_->events.insert(kLock);
  LockEndsAfter(2);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is running as a service. Stopping...\n") +
                                      Message("Example Server has stopped.\n") + SetVar("RESTARTSERVICE", "y"));
  EXPECT_EQ(was_a_service_, 1);
  EXPECT_EQ(stopped_, 1);
  EXPECT_STREQ(lock_, "");
}

TEST_F(StopProductTest, GlobalLockIsFoundAndStopped) {
  fake_->events.insert("Global\\ExampleLock");
  // The hook erases whichever name was signalled. Only the global event exists, so the count below
  // shows that the signal reached the event found under the prefixed name.
  fake_->on_event_set = [this](const std::string& name) { fake_->events.erase(name); };
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(fake_->event_sets["Global\\ExampleLock"], 1);
  EXPECT_EQ(captured_.Dialogue(), Message("Example Server is not running as a service.\n") +
                                      Message("Example Server is running as an application. Stopping...\n") +
                                      Message("Example Server has stopped.\n"));
  EXPECT_EQ(fake_->open_handles, 0);
}

}  // namespace
