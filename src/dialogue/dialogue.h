// The dialogue with the installer front end over the standard streams: tag
// lines out, one-line answers in.
#pragma once

#include <cstdio>

#include "dialogue/protocol.h"
#include "platform/format_check.h"

// Redirects the dialogue (tests); null restores standard input / output.
void FrontEndSetStreams(FILE* in, FILE* out);

// Messages as plain text on out, without their tags, for a program that
// shows them itself (kelvane-remove); null: tags again.
void FrontEndSetPlainMessages(FILE* out);

// The errno of the first line to the front end that could not be written
// (or flushed) since the streams were set; 0 when every one went out. From
// then on no question is asked (each reads as unanswered) and every SYNC
// fails: the front end may have missed a request.
int FrontEndWriteError();

// True when a non-empty answer was read; at most size - 2 characters are kept.
bool FrontEndGetVar(const char* name, char* buffer, int size);
// True for a valid yes/no answer, stored as 1 or 0; otherwise value is untouched.
bool FrontEndGetBool(const char* name, int* value);
bool FrontEndGetLogFile(char* buffer, int size);
// False when the input ended instead of an answer, or a line to the front
// end failed: the front end can no longer have done what was asked of it
// before the SYNC.
bool FrontEndSync();

void FrontEndSetVar(const char* name, const char* value);
void FrontEndInputDir(const char* name, const char* label, const char* proposal);
void FrontEndInputChoice(const char* name, const char* label);
void FrontEndExtractFile(const char* source, const char* destination);
void FrontEndSetLogFile(const char* location);
void FrontEndJournal(const char* path);
void FrontEndSetLockFile(const char* path);

// Writes a tag as formatted, uncut, and flushes; every tag but the messages
// (which are cut to fit) goes out through it.
void FrontEndWriteRaw(const char* format, ...) KELVANE_PRINTF(1, 2);

void FrontEndMessage(const char* format, ...) KELVANE_PRINTF(1, 2);
void FrontEndVerboseMessage(const char* format, ...) KELVANE_PRINTF(1, 2);
