/*
 * Formats diagnostic text and writes it to the stream that was set, or to standard error, flushing
 * after every message. The first write or flush error is held in g_log_error until a stream is set
 * again. The service operations write through a separate function pointer that is never null, so
 * it can be called without a check.
 */
#include "log/log.h"

#include <cerrno>
#include <cstdarg>
#include <string>

#include "platform/platform.h"

namespace {

FILE* g_log_stream = nullptr;
// The errno of the first log text that could not be written; 0: none.
int g_log_error = 0;

void IgnoreLog(const char*, ...) {}

LogFunction g_service_log_hook = IgnoreLog;

}  // namespace

void LogMessageV(const char* format, va_list args) {
  FILE* out = g_log_stream ? g_log_stream : stderr;
  char small[1024];
  va_list again;
  // The first vsnprintf uses up args, so a text of 1024 bytes or more is formatted again from this
  // copy.
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  std::string large;
  const char* text = small;
  if (length >= static_cast<int>(sizeof small)) {
    large.assign(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  if (length < 0) return;
  size_t size = static_cast<size_t>(length);
  // EIO stands in when errno is 0, because 0 in g_log_error means that nothing failed.
  if (size > 0 && Plat().FileWrite(text, size, out) != size && !g_log_error) g_log_error = errno ? errno : EIO;
  if (Plat().FileFlush(out) != 0 && !g_log_error) g_log_error = errno ? errno : EIO;
}

void LogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(format, args);
  va_end(args);
}

void LogSetStream(FILE* stream) {
  g_log_stream = stream;
  g_log_error = 0;
}

int LogWriteError() { return g_log_error; }

void SetServiceLogHook(LogFunction hook) { g_service_log_hook = hook ? hook : IgnoreLog; }

LogFunction ServiceLogHook() { return g_service_log_hook; }
