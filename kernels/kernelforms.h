// Which forms of the kernels this build has. On x86-64 with GCC, unless the
// build asks for the portable forms alone, the kernels also have AVX2 forms,
// chosen at run time by machineHasAvx2(), and AVX-512 forms (twice the lanes
// of the same operations), chosen by machineHasAvx512(); some functions are
// compiled for AVX2 and for the baseline, the loader picking one. No form
// uses fused multiply-adds (the build turns contraction off, and neither
// AVX2 nor the AVX-512 subsets named here include FMA), so every form gives
// the bytes of the plain loops.
#pragma once

#include <cstdlib>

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

// The AVX-512 forms use the foundation, byte-and-word and vector-length
// subsets; the check covers the operating system's saving of the registers.
// TILESMOOTH_NO_AVX512 in the environment keeps a run on the AVX2 forms
// (for processors that slow their clock on the wide registers).
#define TILESMOOTH_AVX512_FORMS 1
#define TILESMOOTH_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512dq")))

inline bool machineHasAvx512()
{
    static const bool avx512 = std::getenv("TILESMOOTH_NO_AVX512") == nullptr && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                               __builtin_cpu_supports("avx512dq");
    return avx512;
}
#else
#define TILESMOOTH_AVX2_CLONES
#endif
