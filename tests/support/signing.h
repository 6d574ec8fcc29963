// Keys and signatures of the tests' own: a key pair made in the test's
// process (its secret never written to disk), its public key file, and a
// digest list signed in minisign's format.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/signature.h"
#include "support/files.h"

struct TestKey {
  MinisignSecretKey secret;
  MinisignKey key;
  std::string id;        // as minisign shows it
  std::string pub_path;  // its public key file

  // A new key pair; the public key written to pub_path.
  explicit TestKey(const std::string& path) : pub_path(path) {
    EXPECT_TRUE(MinisignGenerate(&secret, &key));
    id = MinisignKeyIdText(key.id);
    WriteBytes(pub_path, MinisignKeyText(key));
  }

  // FILE.minisig beside file, over its bytes as they are now.
  void Sign(const std::string& file, bool prehashed = true,
            const std::string& trusted_comment = "timestamp:1700000000\tfile:signed-by-test") const {
    WriteBytes(file + ".minisig", MinisignSign(secret, ReadBytes(file), trusted_comment, prehashed));
  }
};
