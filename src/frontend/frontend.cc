#include "frontend/frontend.h"

#include <cstdarg>
#include <cstring>

namespace {

FILE* g_in = nullptr;
FILE* g_out = nullptr;
FILE* g_plain = nullptr;

FILE* In() { return g_in ? g_in : stdin; }
FILE* Out() { return g_out ? g_out : stdout; }

// Reads one answer line as a line reader of capacity size - 1 does. A line
// longer than that is cut, and the rest of it is thrown away with its line
// end, so that the next question reads the next line and not a stale tail.
bool ReadAnswer(char* buffer, int size) {
  if (!buffer || size <= 0) return false;
  buffer[0] = '\0';
  if (size < 2) return false;
  FILE* in = In();
  if (!fgets(buffer, size - 1, in)) {
    buffer[0] = '\0';
    return false;
  }
  size_t length = strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') {
    buffer[--length] = '\0';
    if (length > 0 && buffer[length - 1] == '\r') buffer[--length] = '\0';
  } else if (length + 2 >= static_cast<size_t>(size)) {
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') {
    }
  }
  return buffer[0] != '\0';
}

enum { kMessageTagSize = 1024 };

// The tag is held in a 1024-byte buffer of which at most 1023 bytes (the
// terminator included) are used. A text too long for that is cut so that the
// closing still goes out: a front end waits for "'>" to end the tag.
void WriteMessage(const char* prefix, const char* format, va_list args) {
  if (g_plain) {
    vfprintf(g_plain, format, args);
    fflush(g_plain);
    return;
  }
  static const char kClosing[] = "'>\n";
  const size_t prefix_length = strlen(prefix);
  const size_t closing_length = sizeof kClosing - 1;
  const size_t text_room = kMessageTagSize - 1 - prefix_length - closing_length - 1;
  char tag[kMessageTagSize];
  memcpy(tag, prefix, prefix_length);
  int written = vsnprintf(tag + prefix_length, text_room + 1, format, args);
  size_t text_length = written < 0 ? 0 : static_cast<size_t>(written);
  if (text_length > text_room) text_length = text_room;
  memcpy(tag + prefix_length + text_length, kClosing, closing_length);
  size_t tag_length = prefix_length + text_length + closing_length;
  tag[tag_length] = '\0';
  fwrite(tag, 1, tag_length, Out());
  fflush(Out());
}

}  // namespace

void FrontEndSetStreams(FILE* in, FILE* out) {
  g_in = in;
  g_out = out;
}

void FrontEndSetPlainMessages(FILE* out) { g_plain = out; }

void FrontEndWriteRaw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(Out(), format, args);
  va_end(args);
  fflush(Out());
}

bool FrontEndGetVar(const char* name, char* buffer, int size) {
  FrontEndWriteRaw("<GETVAR %s>\n", name);
  return ReadAnswer(buffer, size);
}

bool FrontEndGetBool(const char* name, int* value) {
  char answer[16];
  if (!FrontEndGetVar(name, answer, sizeof answer)) return false;
  switch (answer[0]) {
    case 'Y':
    case 'y':
    case '1':
      *value = 1;
      return true;
    case 'N':
    case 'n':
    case '0':
      *value = 0;
      return true;
    case 'O':
    case 'o':
      *value = answer[1] == 'N' || answer[1] == 'n';
      return true;
    default:
      return false;
  }
}

bool FrontEndGetLogFile(char* buffer, int size) {
  FrontEndWriteRaw("<GETLOGFILE var=logfile>\n");
  return FrontEndGetVar(kVarLogFile, buffer, size);
}

bool FrontEndSync() {
  FrontEndWriteRaw("<SYNC>\n");
  char acknowledgement[16];
  if (ReadAnswer(acknowledgement, sizeof acknowledgement)) return true;
  // An empty line is still an answer; only a closed input confirms nothing.
  return !feof(In()) && !ferror(In());
}

void FrontEndSetVar(const char* name, const char* value) {
  FrontEndWriteRaw("<SETVAR var=\"%s\" value='%s'>\n", name, value);
}

void FrontEndInputDir(const char* name, const char* label, const char* proposal) {
  FrontEndWriteRaw("<INPUTDIR var=%s label='%s' default='%s'>\n", name, label, proposal);
}

void FrontEndInputChoice(const char* name, const char* label) {
  FrontEndWriteRaw("<INPUTCHOICE var=%s label='%s' choices='Yes:No'>\n", name, label);
}

void FrontEndExtractFile(const char* source, const char* destination) {
  FrontEndWriteRaw("<EXTRACTFILE src='%s' dest='%s'>\n", source, destination);
}

void FrontEndSetLogFile(const char* location) { FrontEndWriteRaw("<SETLOGFILE location='%s'>\n", location); }

void FrontEndJournal(const char* path) { FrontEndWriteRaw("<JOURNAL file='%s'>\n", path); }

void FrontEndSetLockFile(const char* path) { FrontEndWriteRaw("<SETLOCKFILE file='%s'>\n", path); }

void FrontEndMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteMessage("<MESSAGE '", format, args);
  va_end(args);
}

void FrontEndVerboseMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteMessage("<VERBOSEMESSAGE '", format, args);
  va_end(args);
}
