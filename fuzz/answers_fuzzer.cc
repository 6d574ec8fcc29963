// kelvane's whole run (KelvaneMain) in this process, with the input as the
// front end's answers: one line per question, from LISTCOMPONENTS to the
// last SYNC. The first byte sets the scene (bits below), the rest is read on
// kelvane's standard input.
//
// The run is the sample patch of examples/ on a scratch installation of the
// sample product, everything on a JailPlatform: paths stay in the scratch
// directory whatever the answers name, the registry, the service manager and
// the product's lock are scripted, and nothing is started. Each input gets a
// fresh scratch tree, platform and streams.
//
// Checks: no crash, leak or undefined behaviour, and the run ends; its exit
// code is one that this scene can give.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/driver.h"
#include "dialogue/dialogue.h"
#include "jail_platform.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace {

enum : uint8_t {
  kSceneBase = 1,              // a first installation with base.hive; else patch.hive over the base
  kSceneServiceRunning = 2,    // the product runs as a service
  kSceneLockHeld = 4,          // the product's lock exists (it runs as an application)
  kSceneLockStays = 8,         // and it does not stop when asked to
  kSceneScriptsFail = 16,      // every script exits with 3
  kSceneOtherVersion = 32,     // the version command reports another version
};

// The installation as the base left it, in the virtual tree.
const char kBaseManifest[] =
    "Components\n"
    ".core\n..CurrentRevision=1\n..Revisions\n...1\n....RefCount=1\n....Files\n"
    ".....lib\\core.dat=lib\\core.dat\n.....conf\\server.conf=conf\\server.conf\n"
    ".tools\n..CurrentRevision=1\n..Revisions\n...1\n....RefCount=1\n....Files\n"
    ".....tools\\status.sh=tools\\status.sh\n"
    ".web\n..CurrentRevision=1\n..Revisions\n...1\n....RefCount=1\n....Files\n"
    ".....web\\index-7.1.html=web\\index.html\n.....web\\app.js=web\\app.js\n"
    "Patches\n.Base\n..Uses\n...core=1\n...tools=1\n...web=1\n"
    "Product\n"
    ".InstallDir=\\srv\\product\n"
    ".BackupDir=\\srv\\product\\.backups\n"
    ".LongName=Kelvane Sample Server\n"
    ".Base=Base\n"
    ".InstallLog=\\srv\\product\\logs\\install.log\n"
    ".ServiceName=kelvane-sample\n"
    ".LockName=KelvaneSampleServer\n"
    ".Version=7.1.0.3\n";

const char* const kProductFiles[][2] = {
    {"srv/product/bin/kelvane-sample-server", "#!/bin/false\n"},
    {"srv/product/conf/server.conf", "port=7100\n"},
    {"srv/product/lib/core.dat", "core 1\n"},
    {"srv/product/web/index.html", "<html>7.1</html>\n"},
    {"srv/product/web/app.js", "app();\n"},
    {"srv/product/tools/status.sh", "#!/bin/sh\necho 1\n"},
};

const TempDir& Scratch() {
  static TempDir scratch;
  return scratch;
}

std::string ReadSource(const char* relative) {
  std::string path = std::string(KELVANE_SOURCE_DIR) + "/" + relative;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    fprintf(stderr, "answers_fuzzer: cannot read %s\n", path.c_str());
    abort();
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

void WriteTree(const std::string& relative, const std::string& text) {
  std::filesystem::path path = std::filesystem::path(Scratch().path()) / relative;
  std::filesystem::create_directories(path.parent_path());
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) abort();
  fwrite(text.data(), 1, text.size(), file);
  if (fclose(file) != 0) abort();
}

// A fresh tree: the package with its spec file, the installed product and
// an empty system directory.
void MakeTree(uint8_t scene) {
  static const std::string base_spec = ReadSource("examples/base.hive");
  static const std::string patch_spec = ReadSource("examples/patch.hive");
  for (const auto& entry : std::filesystem::directory_iterator(Scratch().path())) std::filesystem::remove_all(entry);
  WriteTree("pkg/spec.hive", scene & kSceneBase ? base_spec : patch_spec);
  if (!(scene & kSceneBase)) WriteTree("srv/product/.manifest.hive", kBaseManifest);
  for (const auto& file : kProductFiles) WriteTree(file[0], file[1]);
  std::filesystem::create_directories(std::filesystem::path(Scratch().path()) / "system");
}

void ScriptPlatform(JailPlatform* platform, uint8_t scene) {
  platform->current_directory = "\\pkg";
  platform->system_directory = "\\system";
  platform->SetRegistryString("SOFTWARE\\Kelvane Sample\\Server", "InstallDir", "\\srv\\product");
  platform->version_command = "kelvane-sample-server --version";
  platform->version_line = scene & kSceneOtherVersion ? "6.2.0.1\n" : "7.1.0.3\n";
  platform->script_exit_code = scene & kSceneScriptsFail ? 3 : 0;
  FakePlatform::Service service;
  service.state = scene & kSceneServiceRunning ? kServiceRunning : kServiceStopped;
  platform->services["kelvane-sample"] = service;
  if (scene & kSceneLockHeld) {
    platform->events.insert("KelvaneSampleServer");
    if (!(scene & kSceneLockStays))
      platform->on_event_set = [platform](const std::string& name) { platform->events.erase(name); };
  }
}

// The dialogue and the log go nowhere, or to standard error with
// KELVANE_FUZZ_SHOW set (to follow one input's run).
FILE* Sink() {
  static FILE* sink = getenv("KELVANE_FUZZ_SHOW") ? stderr : fopen("/dev/null", "w");
  if (!sink) abort();
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t scene = size > 0 ? data[0] : 0;
  const uint8_t* answers = size > 0 ? data + 1 : data;
  size_t answers_size = size > 0 ? size - 1 : 0;

  MakeTree(scene);
  JailPlatform platform(Scratch().path());
  ScriptPlatform(&platform, scene);
  std::string answer_bytes(reinterpret_cast<const char*>(answers), answers_size);
  FILE* in = answer_bytes.empty() ? fopen("/dev/null", "r") : fmemopen(answer_bytes.data(), answer_bytes.size(), "r");
  if (!in) abort();

  SetPlatform(&platform);
  FrontEndSetStreams(in, Sink());
  LogSetStream(Sink());
  char program[] = "kelvane";
  char spec[] = "\\pkg\\spec.hive";
  char* argv[] = {program, spec, nullptr};
  int code = KelvaneMain(2, argv);
  LogSetStream(nullptr);
  FrontEndSetStreams(nullptr, nullptr);
  SetServiceLogHook(nullptr);
  SetPlatform(nullptr);
  fclose(in);
  if (getenv("KELVANE_FUZZ_SHOW")) fprintf(stderr, "answers_fuzzer: exit code %d\n", code);

  // 0 or 1, or the exit code of a script that failed; never the 2 of a spec
  // file that does not load.
  bool expected = code == 0 || code == 1 || (code == 3 && (scene & kSceneScriptsFail));
  if (!expected) {
    fprintf(stderr, "answers_fuzzer: exit code %d\n", code);
    abort();
  }
  return 0;
}
