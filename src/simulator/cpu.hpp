// What the processor offers beyond the baseline x86-64, and the attributes that build one function
// for it. The module must load on any x86-64, so a kernel built for an extension is called only
// where the matching test below is true; everything else is built for the baseline. (Functions
// declared [[gnu::target_clones]] choose their own version when the program loads.)
#pragma once

namespace vorn::simulator::cpu {

#if defined(__x86_64__) || defined(__i386__)
#define VORN_AVX2_FMA __attribute__((target("avx2,fma")))
#define VORN_AVX512_FMA __attribute__((target("avx512f,fma")))
#define VORN_POPCNT __attribute__((target("popcnt")))
#else
#define VORN_AVX2_FMA
#define VORN_AVX512_FMA
#define VORN_POPCNT
#endif

struct Features {
  bool avx2_fma = false;   // AVX2 and FMA: the state vector's four-lane kernels
  bool avx512_fma = false; // AVX-512F and FMA: the eight-lane kernels of the SVD
  bool popcnt = false;     // the population count of the tableau's row products
};

// Detected once per process: a function-local static is initialised once, under the language's
// thread-safe guard.
inline const Features &features() {
  static const Features detected = [] {
    Features f;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    f.avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    f.avx512_fma = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    f.popcnt = __builtin_cpu_supports("popcnt");
#else
    f.popcnt = true; // std::popcount is the processor's own count elsewhere
#endif
    return f;
  }();
  return detected;
}

} // namespace vorn::simulator::cpu
