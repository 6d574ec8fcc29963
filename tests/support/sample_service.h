// The sample server of examples/ as a service, for whole-run tests on
// POSIX: a stand-in for systemctl (KELVANE_SYSTEMCTL) whose one unit is the
// sample server, started as a daemon that holds its lock.
#pragma once

#include <string>

// The service manager stand-in for one service, the sample server: stop
// ends it, start starts it as a daemon holding its lock; every call is noted.
inline std::string ServiceManagerScript(const std::string& dir, const std::string& lock_name) {
  return "#!/bin/sh\n"
         "here=" + dir + "\n"
         "ulimit -S -f unlimited\n"  // not the file size limit a test puts on kelvane
         "for argument; do printf '[%s]' \"$argument\"; done >> \"$here/calls\"\n"
         "echo >> \"$here/calls\"\n"
         // The daemon removes its pid file as it ends; one killed outright
         // leaves it, naming a process that is gone (or a zombie).
         "running() { pid=$(cat \"$here/server.pid\" 2>/dev/null) && kill -0 \"$pid\" 2>/dev/null &&\n"
         "  ! grep -q '^State:[[:space:]]*Z' /proc/$pid/status 2>/dev/null; }\n"
         "case $1 in\n"
         "show) echo LoadState=loaded\n"
         "  if running; then echo ActiveState=active; else echo ActiveState=inactive; fi;;\n"
         "stop) if running; then kill $(cat \"$here/server.pid\"); fi;;\n"
         "start) running || " KELVANE_SAMPLE_SERVER_BINARY " --daemon --lock " + lock_name +
         " --pid-file \"$here/server.pid\" --log \"$here/server.log\" > /dev/null;;\n"
         "*) exit 2;;\n"
         "esac\n";
}
