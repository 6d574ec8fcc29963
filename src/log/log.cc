/*
 * Formats each message straight to the stream in use and flushes it at once, and keeps the service
 * hook non-null, so that callers can call it without a test.
 */
#include "log/log.h"

#include <cstdarg>

namespace {

FILE* g_log_stream = nullptr;

void IgnoreLog(const char*, ...) {}

LogFunction g_service_log_hook = IgnoreLog;

}  // namespace

void LogMessageV(const char* format, va_list args) {
  FILE* out = g_log_stream ? g_log_stream : stderr;
  vfprintf(out, format, args);
  fflush(out);
}

void LogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(format, args);
  va_end(args);
}

void LogSetStream(FILE* stream) { g_log_stream = stream; }

void SetServiceLogHook(LogFunction hook) { g_service_log_hook = hook ? hook : IgnoreLog; }

LogFunction ServiceLogHook() { return g_service_log_hook; }
