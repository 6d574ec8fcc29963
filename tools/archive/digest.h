// kelvane-archive digest: writes a patch's digest list (SPEC.sha256) for
// the vendor to sign with minisign (docs/authoring.md).
#pragma once

// argv[0] is "digest"; the exit code (0 written, 1 failed, 2 usage).
int DigestCommand(int argc, char** argv);
