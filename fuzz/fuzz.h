// The entry every fuzz target defines: libFuzzer calls it with each input,
// the replay driver (replay_main.cc) with each file of a corpus. A fault it
// finds is a crash, a sanitizer report or a broken invariant (FUZZ_CHECK).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Aborts, so that the fuzzer keeps the input, when an invariant fails.
#define FUZZ_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
