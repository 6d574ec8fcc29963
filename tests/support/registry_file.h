// The POSIX registry stand-in: a hive file that KELVANE_REGISTRY names while
// a test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KELVANE_REGISTRY", path_.c_str(), 1); }
  void TearDown() override { unsetenv("KELVANE_REGISTRY"); }
  // The whole registry, as hive text.
  void Write(const std::string& text) { WriteBytes(path_, text); }

  TempDir dir_;
  std::string path_ = dir_ / "registry.hive";
};
