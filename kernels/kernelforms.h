// Which forms of the kernels this build has. On x86-64 with GCC, unless the
// build asks for the portable forms alone, the kernels also have AVX2 forms,
// chosen at run time by machineHasAvx2(), and some functions are compiled
// for AVX2 and for the baseline, the loader picking one. No form uses fused
// multiply-adds (the build turns contraction off, and AVX2 alone does not
// include FMA), so every form gives the bytes of the plain loops.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(TILESMOOTH_PORTABLE_KERNELS)
#define TILESMOOTH_AVX2_FORMS 1
#define TILESMOOTH_AVX2 __attribute__((target("avx2")))
#define TILESMOOTH_AVX2_CLONES __attribute__((target_clones("avx2", "default")))

inline bool machineHasAvx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#else
#define TILESMOOTH_AVX2_CLONES
#endif
