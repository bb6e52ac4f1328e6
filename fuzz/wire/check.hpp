// Invariant checks of the wire fuzzers: a broken invariant aborts so the
// fuzzer reports it with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define XOQ_FUZZ_CHECK(cond)                                                                       \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);            \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)
