// The diagnostic log on standard error, and the hook through which the
// service operations write their lines.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "platform/format_check.h"

typedef void (*LogFunction)(const char* format, ...);

// Written unchanged: no prefix, no time stamp, no line end added.
void LogMessage(const char* format, ...) KELVANE_PRINTF(1, 2);
void LogMessageV(const char* format, va_list args);

// Redirects the log (tests); null restores standard error.
void LogSetStream(FILE* stream);

// The errno of the first log text that could not be written (or flushed)
// since the stream was set; 0 when all of it went out.
int LogWriteError();

void SetServiceLogHook(LogFunction hook);
// The current hook; a function that does nothing until one is set.
LogFunction ServiceLogHook();
