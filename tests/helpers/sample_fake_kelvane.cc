// A stand-in for kelvane that plays a fixed dialogue, for the front end's
// tests. Its one argument (where kelvane takes the spec file) is a script, one
// command a line:
//   say TEXT            TEXT and a line end on standard output
//   put TEXT            TEXT without a line end
//   log TEXT            TEXT and a line end on standard error
//   expect TEXT         read an answer line, which must be TEXT (else exit 99)
//   read                read an answer line and ignore it
//   exists PATH         PATH must exist (else exit 98); missing PATH: must not
//   contains PATH TEXT  the file PATH must hold TEXT (else exit 98)
//   touch PATH          create PATH (shows that the run got this far)
//   fifo-read PATH      wait for one line from the fifo PATH
//   close-stdout        close standard output
//   wait-eof            read standard input to its end
//   kill-self           die of SIGKILL
//   exit N              end with exit code N
//   answer-timeout N    wait at most N seconds (30 at first) for what the
//                       commands below wait for; then exit 96
// A front end that never answers makes the run end, not hang.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_answer_timeout = 30;
char g_gave_up[160];  // what the alarm says: made before it is set

void OnAlarm(int) {
  ssize_t ignored = write(STDERR_FILENO, g_gave_up, strlen(g_gave_up));
  (void)ignored;
  _exit(96);
}

// The command on line number waits from now on, for at most the answer
// time-out; Waited() ends the wait.
void Waiting(int number, const std::string& command) {
  snprintf(g_gave_up, sizeof g_gave_up, "fake kelvane: line %d: %s got nothing within %d s\n", number,
           command.c_str(), g_answer_timeout);
  alarm(static_cast<unsigned>(g_answer_timeout));
}

void Waited() { alarm(0); }

bool ReadAnswer(std::string* line) {
  line->clear();
  int c;
  while ((c = fgetc(stdin)) != EOF) {
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  return !line->empty();
}

std::string FileText(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdin, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);
  signal(SIGALRM, OnAlarm);
  if (argc < 2) return 1;
  FILE* script = fopen(argv[1], "r");
  if (!script) {
    fprintf(stderr, "Error loading hive %s\n", argv[1]);
    return 2;
  }
  char buffer[8192];
  int number = 0;
  while (fgets(buffer, sizeof buffer, script)) {
    ++number;
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command.empty()) continue;
    if (command == "say") {
      printf("%s\n", argument.c_str());
    } else if (command == "put") {
      fputs(argument.c_str(), stdout);
    } else if (command == "log") {
      fprintf(stderr, "%s\n", argument.c_str());
    } else if (command == "expect" || command == "read") {
      std::string answer;
      Waiting(number, command);
      bool got = ReadAnswer(&answer);
      Waited();
      if (command == "expect" && (!got || answer != argument)) {
        fprintf(stderr, "fake kelvane: line %d: expected '%s', got %s'%s'\n", number, argument.c_str(),
                got ? "" : "end of input ", answer.c_str());
        return 99;
      }
    } else if (command == "exists" || command == "missing") {
      struct stat st;
      bool there = stat(argument.c_str(), &st) == 0;
      if (there != (command == "exists")) {
        fprintf(stderr, "fake kelvane: line %d: %s %s\n", number, argument.c_str(),
                there ? "exists" : "does not exist");
        return 98;
      }
    } else if (command == "contains") {
      size_t split = argument.find(' ');
      std::string path = argument.substr(0, split);
      std::string text = split == std::string::npos ? std::string() : argument.substr(split + 1);
      if (FileText(path).find(text) == std::string::npos) {
        fprintf(stderr, "fake kelvane: line %d: %s does not hold '%s'\n", number, path.c_str(), text.c_str());
        return 98;
      }
    } else if (command == "touch") {
      FILE* file = fopen(argument.c_str(), "w");
      if (file) fclose(file);
    } else if (command == "fifo-read") {
      Waiting(number, command);
      FILE* fifo = fopen(argument.c_str(), "r");
      if (fifo) {
        char ignored[256];
        if (!fgets(ignored, sizeof ignored, fifo)) ignored[0] = '\0';
        fclose(fifo);
      }
      Waited();
    } else if (command == "close-stdout") {
      fclose(stdout);
    } else if (command == "wait-eof") {
      Waiting(number, command);
      std::string ignored;
      while (ReadAnswer(&ignored)) {
      }
      Waited();
    } else if (command == "kill-self") {
      raise(SIGKILL);
    } else if (command == "answer-timeout") {
      g_answer_timeout = atoi(argument.c_str());
    } else if (command == "exit") {
      return atoi(argument.c_str());
    } else {
      fprintf(stderr, "fake kelvane: line %d: unknown command %s\n", number, command.c_str());
      return 97;
    }
  }
  return 0;
}
