// KEL_TARGET_CLONES: a second copy of a function for x86-64-v3 (AVX2, FMA),
// chosen at load time. Only the instruction set differs: -ffp-contract=off
// keeps every operation as written, so both copies give the same results.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(KEL_NO_TARGET_CLONES)
#define KEL_TARGET_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define KEL_TARGET_CLONES
#endif
