// The process entry of kelvane: streams, log hook, the spec file, the run.
#pragma once

int KelvaneMain(int argc, char** argv);
