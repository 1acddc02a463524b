// One fuzz entry point per target, built two ways from the same source:
//   - with ORLINDE_FUZZ_LIBFUZZER (clang, -fsanitize=fuzzer): the target is a libFuzzer
//     program, run by scripts/fuzz;
//   - otherwise: the target registers itself, and the replay test runs it over its seed
//     corpus and every input that once crashed it, in the normal and the sanitizer builds.
//
//   ORLINDE_FUZZ_TARGET(reg_file) { ... use data, size ...; }
//
// A target checks what must hold for every input (round trips, bounds) with FUZZ_CHECK,
// which aborts, so that libFuzzer keeps the input and the replay test fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace orlinde::fuzz {

using EntryPoint = void (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* name;
  EntryPoint run;
};

inline std::vector<Target>& Targets() {
  static std::vector<Target> all;
  return all;
}

struct Registrar {
  Registrar(const char* name, EntryPoint run) { Targets().push_back({name, run}); }
};

[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace orlinde::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::orlinde::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

#ifdef ORLINDE_FUZZ_LIBFUZZER
#define ORLINDE_FUZZ_REGISTER(name)                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    name##_fuzz(data, size);                                                          \
    return 0;                                                                         \
  }
#else
#define ORLINDE_FUZZ_REGISTER(name) \
  static const ::orlinde::fuzz::Registrar name##_registrar(#name, &name##_fuzz);
#endif

#define ORLINDE_FUZZ_TARGET(name)                                      \
  static void name##_fuzz(const std::uint8_t* data, std::size_t size); \
  ORLINDE_FUZZ_REGISTER(name)                                          \
  static void name##_fuzz(const std::uint8_t* data, std::size_t size)
