// The buffer sizes that kelvane's limits follow from: a path (and a name kept
// beside the paths, such as the product's lock) holds at most 255
// characters, a command line at most 1023. Longer ones are cut or refused,
// as each caller says; the sizes are behaviour, not tuning.
#pragma once

enum {
  kPathBufferSize = 256,
  kCommandLineBufferSize = 1024,
};
