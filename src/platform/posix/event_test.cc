// Named events as abstract sockets.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

// A 200-byte name exceeds what a socket address holds; the null handle fails in EventSet and is
// ignored by HandleClose.
TEST(PosixEventTest, NamesTooLongForASocketDoNotExist) {
  std::string name(200, 'n');
  EXPECT_EQ(RealPlatform().EventOpen(name.c_str()), nullptr);
  EXPECT_FALSE(RealPlatform().EventSet(nullptr));
  RealPlatform().HandleClose(nullptr);
}

}  // namespace

#endif
