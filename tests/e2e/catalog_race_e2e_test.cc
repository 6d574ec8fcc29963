// Two installations sharing one machine's catalog, their runs held to meet
// just before kelvane records each in it (a barrier in the dialogue proxy,
// at the answer that releases kelvane into its last steps), round after
// round: with the catalog's lock both entries, and a third product's, are
// there every time. By default 10 rounds; the full form, and the same race
// with the lock taken away (flock made a no-op by a preloaded shim), which
// shows what it is for:
//   KELVANE_CATALOG_ROUNDS=200 build/kelvane_tests --gtest_filter='CatalogRaceTest.*'
//   KELVANE_CATALOG_ROUNDS=200 KELVANE_CATALOG_UNLOCKED=1 build/kelvane_tests --gtest_filter='CatalogRaceTest.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/sample_run.h"

namespace {

namespace fs = std::filesystem;

const char kProxy[] = KELVANE_HELPER_DIR "/dialogue_proxy";
const char kOther[] = "Kelvane Sample Other=\\srv\\other\\.manifest.hive\n";

long EnvNumber(const char* name, long fallback) {
  const char* text = getenv(name);
  return text && *text ? atol(text) : fallback;
}

class CatalogRaceTest : public SampleRunTest {
 protected:
  std::string agent = temp / "agent";

  void Ship(const std::string& dir) {
    TreeWrite(dir, {});
    WriteMode(dir + "/conf/server.conf", "# as shipped\nport=7100\n", 0644);
    WriteMode(dir + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
  }

  // The base's command line into dir, under the product name.
  std::vector<std::string> Base(const std::string& dir, const std::string& name, const std::vector<std::string>& more) {
    std::string spec = Spec("base");
    WriteFile(spec, Replaced(ReadBytes(spec), "LongName=Kelvane Sample Server", "LongName=" + name));
    std::vector<std::string> args = Install(spec, Package("base"), more, kProxy);
    for (std::string& arg : args)
      if (arg == "INSTALLDIR=" + product) arg = "INSTALLDIR=" + dir;
    return args;
  }

  // The line, as the proxy counts them, of the answer that lets kelvane go
  // on to the manifest and the catalog: the last before its "Done.".
  long ReleaseLine() {
    std::string transcript = temp / "transcript";
    std::vector<std::string> proxied = env;
    proxied.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
    WholeRun clean = RunWhole(Base(product, "Kelvane Sample Server", {"--transcript", transcript}), proxied);
    EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
    std::string text = ReadBytes(transcript);
    long line = 0, release = 0;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      bool from_kelvane = text.compare(start, 2, "> ") == 0, answer = text.compare(start, 2, "< ") == 0;
      if (from_kelvane || answer) ++line;
      if (answer) release = line;
      if (from_kelvane && text.compare(start, 18, "> <MESSAGE 'Done.") == 0) break;
    }
    return release;
  }
};

TEST_F(CatalogRaceTest, TwoInstallationsFinishingTogetherBothKeepTheirEntries) {
  long rounds = EnvNumber("KELVANE_CATALOG_ROUNDS", 10);
  bool unlocked = EnvNumber("KELVANE_CATALOG_UNLOCKED", 0) != 0;
  long release = ReleaseLine();
  ASSERT_GT(release, 10);
  std::string barrier = temp / "barrier";
  std::vector<std::string> proxied = env;
  proxied.push_back(std::string("KELVANE_PROXY_TARGET=") + KELVANE_BINARY);
  proxied.push_back("KELVANE_PROXY_BARRIER_AT=" + std::to_string(release));
  proxied.push_back("KELVANE_PROXY_BARRIER_DIR=" + barrier);
  proxied.push_back("KELVANE_PROXY_BARRIER_COUNT=2");
  if (unlocked) {
    proxied.push_back("LD_PRELOAD=" KELVANE_HELPER_DIR "/libno_flock.so");
    proxied.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  std::string catalog = system_dir + "/orvpatches.hive";
  std::string server = "Kelvane Sample Server=" + WindowsPath(product) + "\\.manifest.hive\n";
  std::string agent_entry = "Kelvane Sample Agent=" + WindowsPath(agent) + "\\.manifest.hive\n";
  long lost = 0, warned = 0;
  for (long round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ship(product);
    Ship(agent);
    TreeWrite(system_dir, {});
    WriteFile(catalog, kOther);
    fs::remove_all(barrier);
    fs::create_directories(barrier);
    Child one = Start(Base(product, "Kelvane Sample Server", {}), {.env = proxied});
    Child two = Start(Base(agent, "Kelvane Sample Agent", {}), {.env = proxied});
    int one_code = Wait(&one), two_code = Wait(&two);
    std::string held = ReadBytes(catalog);
    bool whole = held.find(server) != std::string::npos && held.find(agent_entry) != std::string::npos &&
                 held.find(kOther) != std::string::npos;
    lost += !whole;
    // A run whose entry was lost says so itself (exit code 6).
    warned += (one_code == 6) + (two_code == 6);
    if (unlocked) continue;
    EXPECT_EQ(one_code, 0) << one.out_text << one.err_text;
    EXPECT_EQ(two_code, 0) << two.out_text << two.err_text;
    EXPECT_TRUE(whole) << held;
    if (HasFailure()) break;
  }
  printf("catalog race, lock %s: %ld rounds, %ld with an entry lost, %ld runs said their entry was not recorded\n",
         unlocked ? "taken away" : "held", rounds, lost, warned);
  RecordProperty("rounds_with_an_entry_lost", static_cast<int>(lost));
  // Without the lock the race is there to lose (over enough rounds), and
  // each loss is told by the run that lost its entry.
  if (unlocked) {
    EXPECT_GT(lost, 0) << "the race never lost an entry in " << rounds << " rounds";
    EXPECT_EQ(warned, lost) << "a lost entry went unsaid";
  }
}

}  // namespace
