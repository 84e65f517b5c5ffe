#pragma once

#include <cstddef>
#include <cstdint>

// The entry points that libFuzzer calls, and that the replay calls the same way.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Ends the run like a crash when a property that a target checks does not
// hold, so that libFuzzer keeps the input and the replay fails on it.
void fuzzCheck(bool holds, const char *what);
