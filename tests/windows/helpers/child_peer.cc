// A child for the tests of the platform's child on pipes: does what its
// first word names, with its standard streams in binary mode; exits 99 when
// its one argument is empty.
//   child_peer streams          "to output\n" on output, "to error\n" on error, exit 7
//   child_peer echo             copies input lines to output up to the line "end"
//   child_peer exit N           exit with code N
//   child_peer argument TEXT    writes its count of arguments after its own
//                               name, a line end and TEXT to output
//   child_peer cwd              writes its current directory to output
//   child_peer flood N          writes N bytes (i % 251) to output
//   child_peer sleep            writes "ready\n", then waits to be ended
//   child_peer set-event H      sets the event of handle value H (decimal), if
//                               it has one; writes "set\n" or "none\n"
//   child_peer spawn            starts "child_peer sleep" with its own streams,
//                               writes "SELF GRANDCHILD\n" (process ids), waits
//   child_peer orphan FILE      starts "child_peer spawn" through the platform,
//                               writes its line into FILE and exits, its child
//                               left running and never closed
//   child_peer hold FILE        catches and then holds cancel requests, starts
//                               "child_peer sleep", sends its console a Ctrl-C
//                               and writes into FILE what came of it
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

std::string SelfPath() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length);
}

void Put(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// One line of the child's output, waited for.
std::string ChildLine(ChildHandle child) {
  std::string line;
  for (;;) {
    char c;
    long n = RealPlatform().ChildRead(child, kChildOutput, &c, 1);
    if (n == 0) return line;
    if (n < 0) {
      RealPlatform().ChildWait(child, kChildOutput, 10000);
      continue;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

int Spawn() {
  std::string command = "\"" + SelfPath() + "\" sleep";
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  // Inherits this process's streams, as a script that kelvane starts does.
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    return 104;
  CloseHandle(process.hThread);
  Put(std::to_string(GetCurrentProcessId()) + " " + std::to_string(process.dwProcessId) + "\n");
  Sleep(INFINITE);
  return 0;
}

int Orphan(const char* file) {
  ChildHandle child = nullptr;
  std::string error;
  if (!RealPlatform().ChildStart(SelfPath().c_str(), "spawn", "", &child, &error)) return 105;
  std::string line = ChildLine(child);
  FILE* out = fopen(file, "wb");
  if (!out) return 102;
  fprintf(out, "%s", line.c_str());
  fclose(out);
  // Gone without ChildEndGroup or ChildClose, as a front end that crashes.
  ExitProcess(0);
}

volatile LONG g_requests = 0;
void NoteRequest(int) { InterlockedIncrement(&g_requests); }

int Hold(const char* file) {
  FreeConsole();
  if (!AllocConsole()) return 106;
  SetConsoleCtrlHandler(nullptr, FALSE);
  RealPlatform().CancelRequestsCatch(NoteRequest);
  RealPlatform().CancelRequestsHold();
  ChildHandle child = nullptr;
  std::string error;
  if (!RealPlatform().ChildStart(SelfPath().c_str(), "sleep", "", &child, &error)) return 105;
  ChildLine(child);  // "ready"
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 107;
  unsigned woke = RealPlatform().ChildWait(child, kChildError, 500);
  Sleep(200);  // the handler runs on a thread of its own
  ChildEnd end;
  bool ended = RealPlatform().ChildEnded(child, &end);
  RealPlatform().ChildEndGroup(child, 5000);
  RealPlatform().ChildClose(child);
  FILE* out = fopen(file, "wb");
  if (!out) return 102;
  fprintf(out, "wait %u requests %ld child %s", woke, static_cast<long>(g_requests), ended ? "ended" : "running");
  fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The platform's child gets one argument, "WHAT REST"; a command line
  // (StartAndWait) gives them as words.
  if (argc < 2) return 100;
  std::string what = argv[1], rest = argc > 2 ? argv[2] : "";
  if (argc == 2) {
    if (what.empty()) return 99;
    size_t blank = what.find(' ');
    if (blank != std::string::npos) {
      rest = what.substr(blank + 1);
      what.resize(blank);
    }
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (what == "streams") {
    Put("to output\n");
    fputs("to error\n", stderr);
    fflush(stderr);
    return 7;
  }
  if (what == "echo") {
    char line[256];
    while (fgets(line, sizeof line, stdin) && strcmp(line, "end\n") != 0) Put(line);
    return 0;
  }
  if (what == "exit") return atoi(rest.c_str());
  if (what == "argument") {
    Put(std::to_string(argc - 1) + "\n" + rest);
    return 0;
  }
  if (what == "cwd") {
    char dir[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof dir, dir);
    Put(std::string(dir, length));
    return 0;
  }
  if (what == "flood") {
    long size = atol(rest.c_str());
    std::string block;
    for (long i = 0; i < size; ++i) block.push_back(static_cast<char>(i % 251));
    Put(block);
    return 0;
  }
  if (what == "sleep") {
    Put("ready\n");
    Sleep(INFINITE);
  }
  if (what == "set-event") {
    HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(rest.c_str(), nullptr, 10)));
    Put(SetEvent(event) ? "set\n" : "none\n");
    return 0;
  }
  if (what == "spawn") return Spawn();
  if (what == "orphan") return Orphan(rest.c_str());
  if (what == "hold") return Hold(rest.c_str());
  return 100;
}
