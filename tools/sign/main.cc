// kelvane-sign: signs the project's own sample when it is built, so that no
// secret key is ever kept in the source. Not installed: a vendor signs with
// minisign (docs/authoring.md), whose formats the signatures are in.
//   kelvane-sign keygen SECRET PUBLIC     a new key pair; SECRET is ours alone (0600)
//   kelvane-sign sign SECRET FILE...      FILE.minisig beside each FILE
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/signature.h"
#include "common/trusted_keys.h"
#include "platform/platform.h"

namespace {

bool Write(const std::string& path, const std::string& text, unsigned mode) {
  Plat().FileRemove(path.c_str());
  FILE* file = Plat().FileCreateExclusive(path.c_str(), "wb", mode);
  if (!file) return false;
  bool ok = Plat().FileWrite(text.data(), text.size(), file) == text.size();
  return Plat().FileClose(file) == 0 && ok;
}

int Fail(const std::string& text) {
  fprintf(stderr, "kelvane-sign: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 4) {
    MinisignSecretKey secret;
    MinisignKey key;
    if (!MinisignGenerate(&secret, &key)) return Fail("libsodium cannot start");
    if (!Write(argv[2], MinisignSecretKeyText(secret), 0600)) return Fail(std::string("cannot write ") + argv[2] + ": " + strerror(errno));
    if (!Write(argv[3], MinisignKeyText(key), 0644)) return Fail(std::string("cannot write ") + argv[3] + ": " + strerror(errno));
    return 0;
  }
  if (command == "sign" && argc >= 4) {
    std::string text, error;
    MinisignSecretKey secret;
    if (!ReadSmallFile(argv[2], 4096, &text, &error) || !MinisignSecretKeyParse(text, &secret))
      return Fail(error.empty() ? std::string(argv[2]) + " is not a key of kelvane-sign" : error);
    for (int i = 3; i < argc; ++i) {
      std::string message;
      if (!ReadSmallFile(argv[i], 64u << 20, &message, &error)) return Fail(error);
      std::string name = argv[i];
      name = name.substr(name.find_last_of("/\\") + 1);
      std::string signature = MinisignSign(secret, message, "file:" + name + "\tthe kelvane project's sample", true);
      if (!Write(std::string(argv[i]) + ".minisig", signature, 0644))
        return Fail(std::string("cannot write ") + argv[i] + ".minisig: " + strerror(errno));
    }
    return 0;
  }
  fprintf(stderr, "Usage: kelvane-sign keygen SECRET PUBLIC\n   or: kelvane-sign sign SECRET FILE...\n");
  return 2;
}
