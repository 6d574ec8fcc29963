// The POSIX service manager stand-in's systemctl, played by a script that
// keeps its units' states in files; KELVANE_SYSTEMCTL names it while a test
// runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

// show reports a unit's state file (deactivating and activating settle at
// the next show); stop and start set it, or exit with the code in NAME.fail.
// Every call is appended to calls, one bracketed argument after another.
inline const char kSystemctlScript[] =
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

class SystemctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/units");
    WriteBytes(dir_ + "/systemctl", kSystemctlScript);
    std::filesystem::permissions(dir_ + "/systemctl", std::filesystem::perms::owner_all);
    setenv("KELVANE_SYSTEMCTL", (dir_ + "/systemctl").c_str(), 1);
  }
  void TearDown() override { unsetenv("KELVANE_SYSTEMCTL"); }

  void SetState(const std::string& unit, const std::string& state) {
    WriteBytes(dir_ + "/units/" + unit, state + "\n");
  }
  std::string State(const std::string& unit) {
    std::string text = ReadBytes(dir_ + "/units/" + unit);
    return text.substr(0, text.find('\n'));
  }
  std::string Calls() { return ReadBytes(dir_ + "/calls"); }

  TempDir scratch_;
  std::string dir_ = scratch_.path();
};
