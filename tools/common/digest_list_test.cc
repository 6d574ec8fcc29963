/*
 * Checks the SHA-256 class against fixed digests, then the digest list code: what it reads, what
 * it refuses and with which exact message, that written lines read back, and how names are derived
 * from host paths. The list tests are mostly tables of cases run through one loop, each failure
 * printing the input it came from. The path test builds its inputs with the host's own separator,
 * so the same table serves every platform.
 */
#include "common/digest_list.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "platform/path.h"

namespace {

const std::string kA(64, 'a');
// Holds both digits and letters, so that a digest given partly in capitals can be seen to come
// back in lower case.
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  Sha256 empty;
  EXPECT_EQ(empty.Finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.Update("abc", 3);
  EXPECT_EQ(abc.Finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks, fed across the block boundary in odd pieces.
  std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 pieces;
  // The 56 bytes go in as eight pieces of 7. Padding adds at least 9 bytes, which makes 65 and
  // forces a second 64-byte block.
  for (size_t i = 0; i < text.size(); i += 7) pieces.Update(text.data() + i, std::min<size_t>(7, text.size() - i));
  EXPECT_EQ(pieces.Finish(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_TRUE(IsSha256Hex(kB));
  // Capitals are refused here, whereas the list parser accepts them and folds them.
  EXPECT_FALSE(IsSha256Hex("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsSha256Hex(kB.substr(1)));
}

TEST(DigestListTest, ReadsWhatSha256sumWrites) {
  DigestList list;
  std::string error;
  // One line for each accepted form: two blanks, blank and asterisk, and the leading backslash
  // with both escapes. The last name also shows that inner and trailing blanks belong to the name.
  std::string text = kA + "  lib/core.dat\n" +
                     "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef *bin/server.exe\n" +
                     "\\" + kA + "  odd\\\\name\\nwith a line end\n" + kA + "  ../patch.hive\n" + kA +
                     "  name with  two blanks ";  // no line end at the end of the file
  ASSERT_TRUE(DigestListParse(text, &list, &error)) << error;
  std::map<std::string, std::string> expected = {{"lib/core.dat", kA},
                                                 {"bin/server.exe", kB},
                                                 {"odd\\name\nwith a line end", kA},
                                                 {"../patch.hive", kA},
                                                 {"name with  two blanks ", kA}};
  EXPECT_EQ(list.digests, expected);
}

TEST(DigestListTest, RefusesWhatSha256sumWouldNotRead) {
  // Each text breaks one rule, and the message must give the line it happens on. In the case with
  // control characters the escaped \n becomes a real line end in the name, and the message shows
  // it and the escape character as question marks.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {kA.substr(1) + "  short\n", "line 1: not a SHA-256 digest and a name, as sha256sum writes them"},
      {kA + "a  long\n", "line 1: not a SHA-256 digest and a name, as sha256sum writes them"},
      {kA + " one-blank\n", "line 1: the digest is not followed by two blanks (or a blank and *) and a name"},
      {kA + "  \n", "line 1: the digest is not followed by two blanks (or a blank and *) and a name"},
      {kA + "  a\n\n", "line 2: not a SHA-256 digest and a name, as sha256sum writes them"},
      {kA + "  a\n" + kB + "  a\n", "line 2: a is listed twice"},
      {"\\" + kA + "  a\\nkelvane-frontend: error: \x1b[2Jb\n\\" + kB + "  a\\nkelvane-frontend: error: \x1b[2Jb\n",
       "line 2: a?kelvane-frontend: error: ?[2Jb is listed twice"},
      {"\\" + kA + "  bad\\tescape\n", "line 1: an escape that sha256sum does not write"},
      {"SHA256 (a) = " + kA + "\n", "line 1: not a SHA-256 digest and a name, as sha256sum writes them"},
  };
  for (const Case& c : cases) {
    // A fresh list for each case, since parsing adds to what the list already holds and the name a
    // would otherwise count as listed twice.
    DigestList list;
    std::string error;
    EXPECT_FALSE(DigestListParse(c.text, &list, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(DigestListTest, LinesReadBackAsWritten) {
  // The last name is two backslashes and an n. It is written as four backslashes and an n, and
  // must not come back with a line end in it.
  for (std::string name : {"lib/core.dat", "a\\b", "line\nend", "\\\\n"}) {
    std::string line = DigestListLine(kB, name);
    DigestList list;
    std::string error;
    ASSERT_TRUE(DigestListParse(line, &list, &error)) << error;
    // Indexing adds an empty digest for a name that is absent, so a name read back wrongly fails
    // the comparison.
    EXPECT_EQ(list.digests[name], kB) << line;
  }
  EXPECT_EQ(DigestListLine(kB, "lib/core.dat"), kB + "  lib/core.dat\n");
  EXPECT_EQ(DigestName("lib\\sub\\core.dat"), "lib/sub/core.dat");
}

TEST(DigestListTest, NamesSeenFromThePackage) {
  const std::string s(1, kHostPathSeparator);
  auto Path = [&](const std::string& slashed) {
    std::string path = slashed;
    for (char& c : path)
      if (c == '/') c = kHostPathSeparator;
    // The drive gives the paths a shared first component on Windows, without which /srv/pkg and
    // /opt/patch.hive would have no name between them.
    return (kHostPathSeparator == '\\' ? "C:" : "") + path;
  };
  struct Case {
    std::string dir, path, name;
  } cases[] = {
      {"/srv/pkg", "/srv/pkg/patch.hive", "patch.hive"},
      {"/srv/pkg/", "/srv/pkg/sub/patch.hive", "sub/patch.hive"},
      {"/srv/examples/package/base", "/srv/examples/base.hive", "../../base.hive"},
      {"/srv/pkg", "/srv/other/x/../patch.hive", "../other/patch.hive"},
      {"/srv/./pkg", "/opt/patch.hive", "../../opt/patch.hive"},
  };
  for (const Case& c : cases) {
    std::string name;
    ASSERT_TRUE(DigestNameFrom(Path(c.dir), Path(c.path), &name)) << c.path;
    EXPECT_EQ(name, c.name) << c.dir << " " << c.path;
  }
  std::string name;
  EXPECT_FALSE(DigestNameFrom(Path("/srv/pkg"), Path("/srv/pkg"), &name)) << "the folder itself has no name";
}

}  // namespace
