// Running a script command as a child process and waiting for it.
#pragma once

// Runs the command line (its first 1023 characters) as a child process in
// work_dir (null: the current directory), without a window of its own when
// no_window is set, and waits for it without a time limit. While it runs the
// process-wide current directory is work_dir; it is restored before the
// return, whether or not the child could be started. Returns the child's exit
// code, or 1 when it could not be started.
int RunProcess(const char* command_line, const char* work_dir, int no_window);
