#pragma once
// The names of the operating system and processor architecture this program was built
// for, as the diagnostic log and the crash reports write them.

#include <string_view>

namespace tavo::diag {

inline constexpr std::string_view kBuildOsName = "linux";

inline constexpr std::string_view kBuildCpuArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

}  // namespace tavo::diag
