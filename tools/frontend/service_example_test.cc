// examples/service/systemctl as the service manager of a whole run: the
// sample product runs as a service, the run stops it through the stand-in
// and starts it again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/child_runner.h"
#include "support/files.h"
#include "support/sample_server.h"
#include "support/temp_dir.h"

namespace {

const std::string kStandIn = std::string(KELVANE_SOURCE_DIR) + "/examples/service/systemctl";

// Gives each test its own product, service directory and lock name below a temporary directory.
// The members after temp build on its path, so temp must stay declared first.
class ServiceExampleTest : public ::testing::Test {
 protected:
  TempDir temp;
  std::string product = temp.path() + "/product";
  std::string services = temp.path() + "/services";
  // The process id keeps test processes that run at the same time from sharing a lock.
  std::string lock = "KelvaneServiceExample." + std::to_string(getpid());
  std::vector<std::string> env;

  void SetUp() override {
    WriteFile(product + "/conf/server.conf", "# as shipped\n");
    WriteFile(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY));
    chmod((product + "/bin/kelvane-sample-server").c_str(), 0755);
    // The .start file holds the command line that starts the service; the server's pid file goes
    // beside it.
    WriteFile(services + "/kelvane-sample.start", product + "/bin/kelvane-sample-server --daemon --lock " + lock +
                                                      " --pid-file " + services + "/kelvane-sample.pid\n");
    mkdir((temp.path() + "/system").c_str(), 0755);
    env = {"KELVANE_SYSTEMCTL=" + kStandIn, "KELVANE_SERVICES=" + services,
           "KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive"};
  }

  // Ends whichever server the pid file names last, also after a failed ASSERT. The fixture's
  // members still exist here, so the file can be read before temp goes.
  void TearDown() override {
    std::string pid = ReadBytes(services + "/kelvane-sample.pid");
    if (pid != "<missing>") kill(atoi(pid.c_str()), SIGTERM);
  }

  Result Systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> command = {kStandIn};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(command, {.env = env});
  }
};

TEST_F(ServiceExampleTest, TheRunStopsTheServiceThroughTheStandInAndStartsItAgain) {
  Result unknown = Systemctl({"show", "--property=LoadState,ActiveState", "--", "other"});
  EXPECT_EQ(unknown.out, "LoadState=not-found\nActiveState=inactive\n");
  EXPECT_EQ(Systemctl({"show", "--", "../kelvane-sample"}).code, 1) << "no name leaves the directory";

  ASSERT_EQ(Systemctl({"start", "--no-block", "--", "kelvane-sample"}).code, 0);
  ASSERT_TRUE(LockExists(lock));
  // Kept to tell the restarted server from this one.
  std::string first = ReadBytes(services + "/kelvane-sample.pid");
  EXPECT_EQ(Systemctl({"show", "--property=LoadState,ActiveState", "--", "kelvane-sample"}).out,
            "LoadState=loaded\nActiveState=active\n");

  std::string spec = temp.path() + "/base.hive";
  std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/base.hive");
  // sizeof counts the literal's closing null, so 29 - 1 = 28 characters are replaced. If the
  // sample spec lacks this text, find returns npos and replace throws.
  text.replace(text.find("LockName=KelvaneSampleServer"), sizeof "LockName=KelvaneSampleServer" - 1,
               "LockName=" + lock);
  WriteFile(spec, text);
  Result run = RunProgram({KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package",
                           std::string(KELVANE_SOURCE_DIR) + "/examples/package/base", "--set", "SILENT=yes",
                           "--set", "INSTALLDIR=" + product, spec},
                          {.env = env});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // Both messages are matched as one text: the stop must be announced and completed with nothing
  // shown between.
  EXPECT_NE(run.out.find("Kelvane Sample Server is running as a service. Stopping...\n"
                         "Kelvane Sample Server has stopped.\n"),
            std::string::npos)
      << run.out;
  // Started again through NAME.start: a new process holds the lock.
  EXPECT_EQ(Systemctl({"show", "--property=LoadState,ActiveState", "--", "kelvane-sample"}).out,
            "LoadState=loaded\nActiveState=active\n");
  EXPECT_TRUE(LockExists(lock));
  // A held lock alone would also fit a server that was never stopped; the changed pid shows the
  // restart.
  EXPECT_NE(ReadBytes(services + "/kelvane-sample.pid"), first);
  // SetUp writes no lib/core.dat, so the file shows that the run really installed the package and
  // did not merely restart the service.
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 1\n");
}

}  // namespace
