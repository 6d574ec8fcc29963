#include "dialogue/dialogue.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

FILE* g_in = nullptr;
FILE* g_out = nullptr;
FILE* g_plain = nullptr;
// The errno of the first write to the front end that failed; 0: none did.
int g_write_error = 0;

FILE* In() { return g_in ? g_in : stdin; }
FILE* Out() { return g_out ? g_out : stdout; }

// A line that did not go out is a request the front end never saw: the run
// must not go on as if it had.
void WriteOut(FILE* out, const char* data, size_t size) {
  if (size > 0 && Plat().FileWrite(data, size, out) != size) {
    if (!g_write_error) g_write_error = errno ? errno : EIO;
  }
  if (Plat().FileFlush(out) != 0 && !g_write_error) g_write_error = errno ? errno : EIO;
}

void WriteFormatted(FILE* out, const char* format, va_list args) {
  char small[1024];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    va_end(again);
    WriteOut(out, small, static_cast<size_t>(length));
    return;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  WriteOut(out, text.data(), static_cast<size_t>(length));
}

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
    WriteFormatted(g_plain, format, args);
    return;
  }
  const size_t prefix_length = strlen(prefix);
  const size_t closing_length = sizeof kMessageClosing - 1;
  const size_t text_room = kMessageTagSize - 1 - prefix_length - closing_length - 1;
  char tag[kMessageTagSize];
  memcpy(tag, prefix, prefix_length);
  int written = vsnprintf(tag + prefix_length, text_room + 1, format, args);
  size_t text_length = written < 0 ? 0 : static_cast<size_t>(written);
  if (text_length > text_room) text_length = text_room;
  memcpy(tag + prefix_length + text_length, kMessageClosing, closing_length);
  size_t tag_length = prefix_length + text_length + closing_length;
  tag[tag_length] = '\0';
  WriteOut(Out(), tag, tag_length);
}

}  // namespace

void FrontEndSetStreams(FILE* in, FILE* out) {
  g_in = in;
  g_out = out;
  g_write_error = 0;
}

void FrontEndSetPlainMessages(FILE* out) {
  g_plain = out;
  g_write_error = 0;
}

int FrontEndWriteError() { return g_write_error; }

void FrontEndWriteRaw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(Out(), format, args);
  va_end(args);
}

bool FrontEndGetVar(const char* name, char* buffer, int size) {
  if (buffer && size > 0) buffer[0] = '\0';
  // A question that may not have reached the front end is never waited on:
  // no answer would come.
  if (g_write_error) return false;
  FrontEndWriteRaw(kFormatGetVar, name);
  if (g_write_error) return false;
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
  FrontEndWriteRaw(kFormatGetLogFile);
  return FrontEndGetVar(kVarLogFile, buffer, size);
}

bool FrontEndSync() {
  if (g_write_error) return false;
  FrontEndWriteRaw(kFormatSync);
  if (g_write_error) return false;
  char acknowledgement[16];
  if (ReadAnswer(acknowledgement, sizeof acknowledgement)) return true;
  // An empty line is still an answer; only a closed input confirms nothing.
  return !feof(In()) && !ferror(In());
}

void FrontEndSetVar(const char* name, const char* value) {
  FrontEndWriteRaw(kFormatSetVar, name, value);
}

void FrontEndInputDir(const char* name, const char* label, const char* proposal) {
  FrontEndWriteRaw(kFormatInputDir, name, label, proposal);
}

void FrontEndInputChoice(const char* name, const char* label) {
  FrontEndWriteRaw(kFormatInputChoice, name, label);
}

void FrontEndExtractFile(const char* source, const char* destination) {
  FrontEndWriteRaw(kFormatExtractFile, source, destination);
}

void FrontEndSetLogFile(const char* location) { FrontEndWriteRaw(kFormatSetLogFile, location); }

void FrontEndJournal(const char* path) { FrontEndWriteRaw(kFormatJournal, path); }

void FrontEndSetLockFile(const char* path) { FrontEndWriteRaw(kFormatSetLockFile, path); }

void FrontEndMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteMessage(kMessageOpening, format, args);
  va_end(args);
}

void FrontEndVerboseMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteMessage(kVerboseMessageOpening, format, args);
  va_end(args);
}
