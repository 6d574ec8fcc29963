// Real PE executables for the version-resource tests, built at run time with
// the mingw-w64 binutils and compiler (packages binutils-mingw-w64-x86-64 and
// g++-mingw-w64-x86-64, which scripts/test installs).
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace pe_testing {

// A version resource whose first translation is German/Windows-1252, with a
// second string table for US English that must not be used.
inline std::string VersionRc() {
  return "#pragma code_page(65001)\n"
    "1 VERSIONINFO\n"
    "FILEVERSION 7,1,0,3\n"
    "PRODUCTVERSION 7,1,0,3\n"
    "BEGIN\n"
    "  BLOCK \"StringFileInfo\"\n"
    "  BEGIN\n"
    "    BLOCK \"040904b0\"\n"
    "    BEGIN\n"
    "      VALUE \"ProductVersion\", \"9.9.9.9\"\n"
    "    END\n"
    "    BLOCK \"040704e4\"\n"
    "    BEGIN\n"
    "      VALUE \"CompanyName\", \"B\xc3\xbc" "cher & S\xc3\xb6hne\"\n"
    "      VALUE \"FileDescription\", \"\"\n"
    "      VALUE \"ProductVersion\", \"7.1.0.3\"\n"
    "      VALUE \"Comments\", \"" +
         std::string(200, 'c') +
         "\"\n"
    "    END\n"
    "  END\n"
    "  BLOCK \"VarFileInfo\"\n"
    "  BEGIN\n"
    "    VALUE \"Translation\", 0x407, 1252, 0x409, 1200\n"
    "  END\n"
    "END\n";
}

// Builds the executables once per process in a directory of their own.
class PeFiles {
 public:
  static const PeFiles& Get() {
    static PeFiles files;
    return files;
  }
  std::string dir;
  std::string pe32_plus;    // x86-64, linked by gcc
  std::string pe32;         // i386, linked by ld
  std::string no_resource;  // x86-64 without a version resource
  std::string error;        // why building failed

 private:
  PeFiles() {
    dir = scratch_.path();
    WriteBytes(dir + "/version.rc", VersionRc());
    WriteBytes(dir + "/main.c", "int main(void) { return 0; }\n");
    WriteBytes(dir + "/start.s", ".globl _start\n_start:\n  ret\n");
    // The i386 link script comes with the host's binutils; without it the
    // x86-64 image is converted to PE32 instead.
    const char* script = "/usr/lib/x86_64-linux-gnu/ldscripts/i386pe.x";
    std::string pe32_link = access(script, R_OK) == 0
                                ? std::string("x86_64-w64-mingw32-ld -m i386pe -T ") + script +
                                      " -e _start -o pe32.exe start32.o version32.o"
                                : "x86_64-w64-mingw32-objcopy -O pei-i386 pe32plus.exe pe32.exe";
    const std::string steps[] = {
        "x86_64-w64-mingw32-windres version.rc -O coff -o version.o",
        "x86_64-w64-mingw32-gcc -s -o pe32plus.exe main.c version.o",
        "x86_64-w64-mingw32-gcc -s -o plain.exe main.c",
        "x86_64-w64-mingw32-windres -F pe-i386 version.rc -O coff -o version32.o",
        "x86_64-w64-mingw32-as --32 -o start32.o start.s",
        pe32_link,
    };
    for (const std::string& step : steps) {
      std::string command = "cd '" + dir + "' && " + step + " 2>&1";
      if (std::system(command.c_str()) != 0) {
        error = "failed: " + step +
                " (install binutils-mingw-w64-x86-64 and g++-mingw-w64-x86-64, as scripts/test does)";
        return;
      }
    }
    pe32_plus = dir + "/pe32plus.exe";
    pe32 = dir + "/pe32.exe";
    no_resource = dir + "/plain.exe";
  }

  TempDir scratch_;
};

}  // namespace pe_testing
