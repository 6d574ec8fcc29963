// Whole runs of signed patches through kelvane-frontend and kelvane, with the
// sample product running: what the vendor signed installs; anything else is
// refused before the product is stopped, with nothing changed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/child_runner.h"
#include "support/files.h"
#include "support/sample_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

// Counts the places where what begins in text. The search resumes one character after a hit, so
// overlapping matches count too: "aa" is found twice in "aaa". The tests use it to require exactly
// one warning, which a plain find could not tell from two.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fixture that gives a test its own product directory, machine catalog, key directory and scratch
// directory under one TempDir. A test usually makes a TestKey, installs the base with it, builds a
// patch with Vendor, starts the sample server and calls Run. A TestKey whose public file lies in
// keys is trusted by the runs; one written elsewhere is not, and that placement is the only
// difference between the two.
class SignedPatchTest : public ::testing::Test {
 protected:
  // All other paths are built below this directory, env included, so the runs work on the test's
  // own catalog and registry file and not on the machine's.
  TempDir temp;
  std::string product, lock_name, keys, scratch;
  std::vector<std::string> env;

  void SetUp() override {
    product = temp.path() + "/product";
    WriteFile(product + "/conf/server.conf", "# as shipped\nport=7100\n");
    WriteFile(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY));
    chmod((product + "/bin/kelvane-sample-server").c_str(), 0755);
    static int count = 0;
    // The process id keeps test processes running at once apart, and the counter keeps the tests
    // within one process apart, so a server left by one test cannot hold the lock that another
    // waits on.
    lock_name = "KelvaneSignedTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    keys = temp.path() + "/trusted-keys";
    // Handed to the runs as TMPDIR and used for nothing else, so any name found here after a run
    // is a temporary file that the run left behind.
    scratch = temp.path() + "/tmp";
    fs::create_directories(temp.path() + "/system");
    fs::create_directories(keys);
    fs::create_directories(scratch);
    // keys is named here while still empty. A test changes the policy simply by creating a TestKey
    // in that directory, before or between runs, without touching env.
    env = {"KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false", "KELVANE_TRUSTED_KEYS=" + keys, "TMPDIR=" + scratch};
  }

  void TearDown() override {
    std::string pid = ReadBytes(temp.path() + "/server.pid");
    // ReadBytes gives the text "<missing>" for a file that does not exist, which is the case when
    // a test never started the server or has already stopped it and removed the pid file.
    if (pid != "<missing>") kill(atoi(pid.c_str()), SIGTERM);
  }

  // The vendor's patch NAME of examples/ in VENDOR/NAME.hive and
  // VENDOR/package, its spec file edited (after from, extra) and its package
  // given the scripts (NAME -> text), its list written by kelvane-archive
  // digest; signed by key unless null.
  std::string Vendor(const std::string& vendor, const std::string& name, const TestKey* key,
                     const std::string& from = "", const std::string& extra = "",
                     const std::map<std::string, std::string>& scripts = {}) {
    std::string dir = temp.path() + "/" + vendor;
    fs::create_directories(dir);
    // Neither this copy nor its options allow overwriting, so a vendor name can be used only once
    // per test; a second call with the same one would throw on the first file already there.
    fs::copy(std::string(KELVANE_SOURCE_DIR) + "/examples/package/" + name, dir + "/package",
             fs::copy_options::recursive);
    for (const auto& [script, text] : scripts) {
      WriteFile(dir + "/package/scripts/" + script, text);
      chmod((dir + "/package/scripts/" + script).c_str(), 0755);
    }
    std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/" + name + ".hive");
    // The example's fixed lock name gives way to this test's, so that the patch detects and stops
    // the server that StartServer launches with --lock.
    text = Replaced(text, "LockName=KelvaneSampleServer", "LockName=" + lock_name);
    // The extra lines go directly after from, which stays in place: with from ending in
    // "......1=...\n" and extra "......2=...\n", the new entry follows the first under the same
    // key. An empty from leaves the spec file as it is, whatever extra holds.
    if (!from.empty()) text = Replaced(text, from, from + extra);
    std::string spec = dir + "/" + name + ".hive";
    WriteFile(spec, text);
    // Has to come after the scripts and the spec edit are written, since the list takes the
    // digests of the files as they are now. Signing follows, as the signature covers the list and
    // not the files. A caller that changes a file afterwards makes it differ from the list; one
    // that changes the list must sign again to keep the signature good.
    Result digest = RunProgram({KELVANE_ARCHIVE_BINARY, "digest", "--package", dir + "/package", spec});
    EXPECT_EQ(digest.code, 0) << digest.err;
    if (key) key->Sign(spec + ".sha256");
    return spec;
  }

  std::vector<std::string> Install(const std::string& spec, std::vector<std::string> more = {}) {
    // Relies on the layout Vendor makes, with package beside the spec file: "/t/vendor/patch.hive"
    // gives "/t/vendor/package".
    std::string package = spec.substr(0, spec.rfind('/')) + "/package";
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", package,
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes",
                                     "--set", "LOCALONLY=no"};
    // Further options go in before the spec file, which stays the last argument.
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return args;
  }

  Result Run(const std::string& spec, std::vector<std::string> more = {}) {
    return RunProgram(Install(spec, more), {.env = env});
  }

  // The ASSERTs leave only this helper when they fail, not the test that called it. The lock is
  // looked for as soon as the launching command returns, so the server must hold it by then.
  void StartServer() {
    Result started = RunProgram({product + "/bin/kelvane-sample-server", "--daemon", "--lock", lock_name,
                                 "--pid-file", temp.path() + "/server.pid", "--log", temp.path() + "/server.log"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(LockExists(lock_name));
  }

  // The base, signed by key, installed.
  void InstallBase(const TestKey& key) {
    Result base = Run(Vendor("base-vendor", "base", &key));
    ASSERT_EQ(base.code, 0) << base.out << base.err;
  }

  // What a refused run must leave as it was: the installation and the
  // machine's catalog. The run's log, which only grows, is compared apart.
  std::string State() {
    return TreeText(TreeRead(product), {"logs/install.log"}) + TreeText(TreeRead(temp.path() + "/system"));
  }
};

TEST_F(SignedPatchTest, ASignedPatchInstallsWhatWasSigned) {
  TestKey vendor(keys + "/vendor.pub");
  InstallBase(vendor);
  // A PreInstall script (signed with the rest) replaces a package file once
  // the product is stopped: the staged copy, which was checked, is what is
  // installed.
  std::string spec = Vendor("vendor", "patch", &vendor, "......1=$SUPPORTDIR\\scripts\\pre-install.sh core $INSTALLDIR\n",
                            "......2=$SUPPORTDIR\\scripts\\swap.sh\n",
                            {{"swap.sh", "#!/bin/sh\necho tampered > lib/core.dat\n"}});
  // The script names lib/core.dat by a relative path, and the test looks for the result here, in
  // the vendor's package: the script runs with the package as its working directory.
  std::string package = temp.path() + "/vendor/package";
  ASSERT_NE(ReadBytes(spec + ".sha256").find("  scripts/swap.sh\n"), std::string::npos)
      << "the script that the spec file runs is listed:\n" << ReadBytes(spec + ".sha256");
  // Read before the run, because the script overwrites this file during it. Read afterwards, it
  // would be "tampered" and the comparison with the installed file would mean nothing.
  std::string signed_core = ReadBytes(package + "/lib/core.dat");

  StartServer();
  Result patch = Run(spec, {"--transcript", temp.path() + "/transcript"});
  ASSERT_EQ(patch.code, 0) << patch.out << patch.err;
  EXPECT_NE(patch.out.find("\nInstallation succeeded.\n"), std::string::npos) << patch.out;
  EXPECT_EQ(patch.err.find("warning"), std::string::npos) << patch.err;
  // Without this check the next one could pass for the wrong reason: a script that never ran would
  // also leave the signed content installed.
  EXPECT_EQ(ReadBytes(package + "/lib/core.dat"), "tampered\n") << "the script ran";
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), signed_core);
  std::string log = ReadBytes(product + "/logs/install.log");
  EXPECT_NE(log.find("frontend: signature " + spec + ".sha256.minisig verified with the trusted key " + vendor.id +
                     " (" + keys + "/vendor.pub); trusted comment: timestamp:1700000000\tfile:signed-by-test\n"),
            std::string::npos)
      << log;
  // kelvane read the checked copy, which is gone with the run.
  std::string transcript = ReadBytes(temp.path() + "/transcript");
  EXPECT_NE(transcript.find("# kelvane " + std::string(KELVANE_BINARY) + " " + scratch + "/kelvane-spec-"),
            std::string::npos)
      << transcript;
  // Both the spec file's copy and whatever else the run put under TMPDIR must be gone after a
  // successful run too.
  EXPECT_EQ(DirectoryNames(scratch), std::vector<std::string>{});
}

// The record of a signed patch takes the digests of the staged copies for
// the files still as they were renamed into place, and hashes again the
// one a PostInstall script changed: verify finds the installation clean.
TEST_F(SignedPatchTest, TheRecordTakesTheStagedDigestsOfFilesNothingChangedSince) {
  TestKey vendor(keys + "/vendor.pub");
  InstallBase(vendor);
  // The script gets $INSTALLDIR as an argument and turns its backslashes into slashes before using
  // it as a path. It appends to conf/server.conf after the files are in place, so the digest taken
  // at staging no longer describes that file.
  std::string spec = Vendor("vendor", "patch", &vendor, "......1=$SUPPORTDIR\\scripts\\post-install.sh core 2 $INSTALLDIR\n",
                            "......2=$SUPPORTDIR\\scripts\\local.sh $INSTALLDIR\n",
                            {{"local.sh", "#!/bin/sh\ndir=$(printf '%s' \"$1\" | tr '\\\\' /)\n"
                                          "echo 'set by a script' >> \"$dir/conf/server.conf\"\n"}});
  StartServer();
  Result patch = Run(spec);
  ASSERT_EQ(patch.code, 0) << patch.out << patch.err;
  EXPECT_NE(ReadBytes(product + "/conf/server.conf").find("set by a script\n"), std::string::npos);
  std::string log = ReadBytes(product + "/logs/install.log");
  // The base install writes to the same log, so the search runs from the end to find the patch's
  // note. The ASSERT below guards the substr, which would throw if it were given npos.
  size_t last = log.rfind("frontend: recorded ");
  ASSERT_NE(last, std::string::npos) << log;
  std::string note = log.substr(last, log.find('\n', last) - last);
  int recorded = 0, reused = 0;
  // The %*[^,] skips the path up to the comma without storing it, so a full match returns 2, for
  // the two numbers. This works as long as the path holds no comma.
  ASSERT_EQ(sscanf(note.c_str(), "frontend: recorded %d installed files in %*[^,], %d of them by the digests taken as "
                                 "they were staged", &recorded, &reused), 2)
      << note;
  EXPECT_GE(recorded, 5) << note;
  // Exactly one file is hashed again: of 8 recorded, 7 would be reused. An equal count would mean
  // a stale digest was recorded for server.conf, and a lower one that unchanged files were hashed
  // twice.
  EXPECT_EQ(reused, recorded - 1) << "all but the file the script changed: " << note;
  // Checks the record against the disk independently of the log: had the staged digest been kept
  // for server.conf, verify would report that file as differing.
  Result verify = RunProgram({KELVANE_QUERY_BINARY, "verify", product}, {.env = env});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find(", none differs"), std::string::npos) << verify.out;
}

TEST_F(SignedPatchTest, WhatIsNotWhatWasSignedIsRefusedBeforeTheProductStops) {
  TestKey vendor(keys + "/vendor.pub");
  // Its public file is written beside the keys directory and not in it, so this key makes valid
  // signatures that the runs do not trust.
  TestKey stranger(temp.path() + "/stranger.pub");
  InstallBase(vendor);
  const std::string pre = "......1=$SUPPORTDIR\\scripts\\pre-install.sh core $INSTALLDIR\n";
  // One way for a patch to differ from what was signed. The spec edit is applied inside Vendor, so
  // it is covered by list and signature; after then acts on the finished patch. message gives the
  // text expected behind "kelvane-frontend: " in the error output and, for at_staging, behind
  // "frontend: " in the log.
  struct Case {
    const char* name;
    std::string from, extra;                       // the spec file's edit, before it is listed
    std::function<void(const std::string& spec)> after;  // what happens to the signed patch
    std::function<std::string(const std::string& spec)> message;
    // Found on the staged copies, once kelvane has settled the run's log;
    // otherwise before kelvane starts, when there is no log yet.
    bool at_staging = false;
  } cases[] = {
      {"one byte flipped in a package file", "", "",
       [](const std::string& spec) {
         std::string path = spec.substr(0, spec.rfind('/')) + "/package/lib/core.dat";
         std::string bytes = ReadBytes(path);
         // Flips a single bit and keeps the length, as 'a' (0x61) becomes 'A' (0x41), so only a
         // comparison of content can notice it.
         bytes[3] ^= 0x20;
         WriteBytes(path, bytes);
       },
       [](const std::string& spec) {
         return "error: lib/core.dat: the package file, as staged, does not match " + spec +
                ".sha256: its SHA-256 is ";
       },
       true},
      // Replaced while the run goes on, before the file is staged: a check
      // of the package made before the staging would pass it.
      {"a package file replaced after the run began", "...Revision=2\n",
       "...Detection\n....Win32\n.....x64\n......1=scripts\\replace.sh\n",
       [](const std::string&) {},
       [](const std::string& spec) {
         // The step after signing is empty here: the patch still matches its list when the run
         // starts, and replace.sh, which the edited Detection key runs, makes the difference.
         return "error: web/app.js: the package file, as staged, does not match " + spec + ".sha256: its SHA-256 is ";
       },
       true},
      {"an extra script that the list lacks", pre, "......2=$SUPPORTDIR\\scripts\\extra.sh\n",
       [&](const std::string& spec) {
         std::string list = ReadBytes(spec + ".sha256");
         size_t at = list.find("  scripts/extra.sh\n");
         ASSERT_NE(at, std::string::npos);
         // at points to the two spaces behind the digest, so 64 digits lie before it, and 19
         // characters follow: two spaces, the 16 of "scripts/extra.sh" and the newline. The whole
         // entry goes and its neighbours stay intact.
         list.erase(at - 64, 64 + 19);
         WriteBytes(spec + ".sha256", list);
         // Signed again by the trusted key, so that the signature verifies and the absent entry is
         // the only thing left to refuse.
         vendor.Sign(spec + ".sha256");
       },
       [](const std::string& spec) { return "error: scripts/extra.sh: the script is not in " + spec + ".sha256\n"; }},
      {"a signature by a key that is not trusted", "", "",
       [&](const std::string& spec) { stranger.Sign(spec + ".sha256"); },
       [&](const std::string& spec) {
         return "error: " + spec + ".sha256.minisig: signed by the key " + stranger.id +
                ", which is not trusted (trusted: " + vendor.id + ")\n";
       }},
      {"a truncated signature", "", "",
       [](const std::string& spec) {
         std::string text = ReadBytes(spec + ".sha256.minisig");
         WriteBytes(spec + ".sha256.minisig", text.substr(0, text.size() / 2));
       },
       [](const std::string& spec) { return "error: " + spec + ".sha256.minisig: not a minisign signature: "; }},
      {"a digest list changed after it was signed", "", "",
       [](const std::string& spec) {
         std::string list = ReadBytes(spec + ".sha256");
         // Changes the last digit of one digest, '4' to '5' for instance. It need not stay a hex
         // digit ('a' becomes a backquote), because the list is not signed again and the expected
         // error is about the signature, not the entry.
         list[list.find("  lib/core.dat") - 1] ^= 1;
         WriteBytes(spec + ".sha256", list);
       },
       [&](const std::string& spec) {
         return "error: " + spec + ".sha256.minisig: the signature does not verify with the trusted key " + vendor.id +
                " (" + keys + "/vendor.pub): " + spec + ".sha256 is not what was signed\n";
       }},
      // Names of the list reach the report as one line each: none forges a
      // line of its own.
      {"a list whose name would forge a line of the report", "", "",
       [&](const std::string& spec) {
         std::string list = ReadBytes(spec + ".sha256");
         size_t at = list.find("  ../patch.hive\n");
         ASSERT_NE(at, std::string::npos);
         // Removes the spec file's own entry: 64 digits, then 16 characters for two spaces,
         // "../patch.hive" and the newline. The entry added next takes its place.
         list.erase(at - 64, 64 + 16);
         // A leading backslash is how sha256sum marks a name with escapes, so the two characters
         // \n in it stand for a real newline. With the raw escape byte it could break or recolour
         // terminal output; the message below expects both as '?'. The name still ends in
         // /patch.hive, and the mismatch is reported for the spec file.
         list += "\\" + std::string(64, '0') + "  ../x\\nkelvane-frontend: error: forged\x1b[2J/patch.hive\n";
         WriteBytes(spec + ".sha256", list);
         // Needed to get past the signature check, so that the name in the list reaches an error
         // message at all.
         vendor.Sign(spec + ".sha256");
       },
       [](const std::string& spec) {
         return "error: ../x?kelvane-frontend: error: forged?[2J/patch.hive: the spec file does not match " + spec +
                ".sha256: its SHA-256 is ";
       }},
      {"no signature while a key is trusted", "", "",
       [](const std::string& spec) { fs::remove(spec + ".sha256.minisig"); },
       [&](const std::string& spec) {
         return "error: " + spec + ": not signed (there is no " + spec +
                ".sha256.minisig) while trusted keys are configured (" + vendor.id +
                "); --allow-unsigned installs it anyway\n";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts are the vendor's, listed and signed with the rest.
    std::string spec = Vendor("vendor" + std::to_string(++n), "patch", &vendor, c.from, c.extra,
                              {{"extra.sh", "#!/bin/sh\nexit 0\n"},
                               {"replace.sh", "#!/bin/sh\necho replaced > web/app.js\n"}});
    c.after(spec);
    StartServer();
    // Taken after the server is up, so that the comparison covers the run alone.
    std::string before = State(), log_before = ReadBytes(product + "/logs/install.log");
    Result patch = Run(spec);
    EXPECT_EQ(patch.code, 3) << patch.out << patch.err;
    EXPECT_NE(patch.err.find("kelvane-frontend: " + c.message(spec)), std::string::npos) << patch.err;
    // Looks for the forged text at the start of a line. The harmless form, within the one error
    // line, has no newline before it and so does not match.
    EXPECT_EQ(patch.err.find("\nkelvane-frontend: error: forged"), std::string::npos) << patch.err;
    EXPECT_EQ(patch.out.find("Stopping"), std::string::npos) << patch.out;
    EXPECT_TRUE(LockExists(lock_name)) << "the product was never stopped";
    EXPECT_EQ(State(), before);
    std::string log = ReadBytes(product + "/logs/install.log");
    // The earlier text must still be the beginning of the log, which shows that a run may append
    // to it but not rewrite it.
    EXPECT_EQ(log.substr(0, log_before.size()), log_before);
    if (c.at_staging) {
      // The search starts where the old log ended, so only what this run appended counts.
      EXPECT_NE(log.find("frontend: " + c.message(spec), log_before.size()), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, log_before);
    }
    EXPECT_EQ(DirectoryNames(scratch), std::vector<std::string>{}) << "the spec file's copy is gone";
    std::string pid = ReadBytes(temp.path() + "/server.pid");
    kill(atoi(pid.c_str()), SIGTERM);
    // Waits up to 5 seconds, 500 times 10 ms, for the server to let go of the lock. The next case
    // starts its server under the same name, and would meet the old one if it went ahead at once.
    for (int i = 0; i < 500 && LockExists(lock_name); ++i) usleep(10000);
    // Otherwise TearDown, after the last case, would signal the id of a process that has already
    // ended and whose number may belong to another.
    fs::remove(temp.path() + "/server.pid");
  }
}

TEST_F(SignedPatchTest, UnsignedPatchesInstallWithOneWarningWhereThePolicyAllows) {
  // No trusted key: one warning, and the run goes on.
  Result base = Run(Vendor("base-vendor", "base", nullptr));
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  std::string spec = temp.path() + "/base-vendor/base.hive";
  EXPECT_EQ(Count(base.err, "warning"), 1u) << base.err;
  EXPECT_NE(base.err.find("kelvane-frontend: warning: " + spec + ": not signed, and no trusted key is configured; "
                          "its files are checked against " + spec + ".sha256 only\n"),
            std::string::npos)
      << base.err;

  // A signature without a trusted key is not checked; the list still is.
  TestKey vendor(temp.path() + "/vendor.pub");
  std::string patch_spec = Vendor("vendor", "patch", &vendor);
  std::string core = temp.path() + "/vendor/package/lib/core.dat";
  // Added after the list was made, so the file no longer matches it. The exit code 3 below then
  // shows that the list is enforced even where the signature is not checked.
  WriteBytes(core, ReadBytes(core) + "x");
  Result tampered = Run(patch_spec);
  EXPECT_EQ(tampered.code, 3) << tampered.err;
  EXPECT_NE(tampered.err.find("kelvane-frontend: warning: " + patch_spec + ".sha256.minisig: no trusted key is "
                              "configured, so the signature is not checked; the files are checked against " +
                              patch_spec + ".sha256 only\n"),
            std::string::npos)
      << tampered.err;

  // With a trusted key, an unsigned patch goes on only with --allow-unsigned.
  TestKey trusted(keys + "/trusted.pub");
  fs::remove(patch_spec + ".sha256.minisig");
  // With the list gone as well, nothing is left to check the files against, which is why the
  // warning expected below says they are not checked.
  fs::remove(patch_spec + ".sha256");
  Result refused = Run(patch_spec);
  EXPECT_EQ(refused.code, 3) << refused.err;
  // Puts the example's file back over the one with the added "x", which the --allow-unsigned run
  // would otherwise have no list to catch it by.
  WriteBytes(core, ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/package/patch/lib/core.dat"));
  Result allowed = Run(patch_spec, {"--allow-unsigned"});
  EXPECT_EQ(allowed.code, 0) << allowed.err;
  EXPECT_EQ(Count(allowed.err, "warning"), 1u) << allowed.err;
  EXPECT_NE(allowed.err.find("kelvane-frontend: warning: " + patch_spec + ": not signed, installed as "
                             "--allow-unsigned allows; its files are not checked\n"),
            std::string::npos)
      << allowed.err;
}

// minisign itself (Debian's) and the front end read each other's signatures,
// prehashed and legacy: a vendor needs nothing of ours to sign, an
// administrator nothing of ours to check.
TEST(MinisignInteropTest, MinisignAndTheFrontEndAcceptEachOthersSignatures) {
  TempDir temp;
  std::string dir = temp.path();
  fs::copy(std::string(KELVANE_SOURCE_DIR) + "/examples/package/patch", dir + "/package", fs::copy_options::recursive);
  fs::copy_file(std::string(KELVANE_SOURCE_DIR) + "/examples/patch.hive", dir + "/patch.hive");
  std::string spec = dir + "/patch.hive", list = spec + ".sha256";
  Result digest = RunProgram({KELVANE_ARCHIVE_BINARY, "digest", "--package", dir + "/package", spec});
  ASSERT_EQ(digest.code, 0) << digest.err;
  // Run from inside the package because the names in the list are relative to it, the spec file's
  // being ../patch.hive. With --strict, a badly formed line fails the command instead of only
  // drawing a warning.
  Result listed = RunProgram({"/bin/sh", "-c", "cd '" + dir + "/package' && sha256sum -c --strict ../patch.hive.sha256"});
  EXPECT_EQ(listed.code, 0) << "sha256sum -c checks the list itself:\n" << listed.out << listed.err;

  // -G makes a key pair and -W leaves the secret key without a password, so that the signing below
  // runs without a prompt.
  Result made = RunProgram({"/usr/bin/minisign", "-G", "-W", "-p", dir + "/minisign.pub", "-s", dir + "/minisign.key"});
  ASSERT_EQ(made.code, 0) << "Debian's minisign is needed (scripts/lib.sh installs it): " << made.err;
  std::vector<std::string> check = {KELVANE_FRONTEND_BINARY, "--check", "--trusted-key", dir + "/minisign.pub",
                                    "--package", dir + "/package", spec};
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::vector<std::string> sign = {"/usr/bin/minisign", "-S", "-s", dir + "/minisign.key", "-t", "by minisign", "-m", list};
    // Inserts -l as the third argument, right after -S. Without it minisign signs a hash of the
    // file; with it, the file's bytes themselves.
    if (legacy) sign.insert(sign.begin() + 2, "-l");
    Result signed_by_minisign = RunProgram(sign);
    ASSERT_EQ(signed_by_minisign.code, 0) << signed_by_minisign.err;
    // Nothing creates the directory none, so the key given with --trusted-key is the only one that
    // can make the check succeed.
    Result checked = RunProgram(check, {.env = {"KELVANE_TRUSTED_KEYS=" + dir + "/none"}});
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out, spec + ": no problems found\n");
  }

  TestKey ours(dir + "/ours.pub");
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    // Replaces the signature that minisign left beside the list. The last round's signature stays
    // there and is the one the final check of this test uses.
    ours.Sign(list, prehashed, "timestamp:1700000000\tfile:patch.hive.sha256");
    Result verified = RunProgram({"/usr/bin/minisign", "-V", "-p", dir + "/ours.pub", "-m", list});
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Signature and comment signature verified\nTrusted comment: timestamp:1700000000\t"
                                "file:patch.hive.sha256\n"),
              std::string::npos)
        << verified.out;
  }
  // The project's own sample, signed as it is built: minisign accepts its
  // signatures, and the front end the sample with them beside its spec
  // files, as the package installs them.
  const std::string signed_dir = KELVANE_SAMPLE_SIGNED_DIR;
  fs::copy(std::string(KELVANE_SOURCE_DIR) + "/examples", dir + "/examples", fs::copy_options::recursive);
  for (const char* name : {"base", "patch", "sp2"}) {
    SCOPED_TRACE(name);
    std::string sample_list = signed_dir + "/" + name + ".hive.sha256";
    Result sample = RunProgram({"/usr/bin/minisign", "-V", "-p", signed_dir + "/kelvane-sample.pub", "-m", sample_list});
    EXPECT_EQ(sample.code, 0) << sample.out << sample.err;
    EXPECT_NE(sample.out.find("Signature and comment signature verified\n"), std::string::npos) << sample.out;
    // copy_file throws if its target exists, so examples/ in the source tree must hold no lists or
    // signatures of its own under these names.
    for (const char* suffix : {".sha256", ".sha256.minisig"})
      fs::copy_file(signed_dir + "/" + name + ".hive" + suffix, dir + "/examples/" + name + ".hive" + suffix);
    // The lists come from the build and the files from the source tree, so this also fails when
    // the samples were changed after they were signed.
    Result sample_check = RunProgram({KELVANE_FRONTEND_BINARY, "--check", "--trusted-key", signed_dir + "/kelvane-sample.pub",
                                      "--package", dir + "/examples/package/" + name, dir + "/examples/" + name + ".hive"},
                                     {.env = {"KELVANE_TRUSTED_KEYS=" + dir + "/none"}});
    EXPECT_EQ(sample_check.code, 0) << sample_check.out << sample_check.err;
  }

  // minisign refuses what the front end refuses.
  WriteBytes(list, ReadBytes(list) + ReadBytes(list).substr(0, 80) + "\n");
  EXPECT_NE(RunProgram({"/usr/bin/minisign", "-V", "-p", dir + "/ours.pub", "-m", list}).code, 0);
}

}  // namespace
