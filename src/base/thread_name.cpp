#include "base/thread_name.hpp"

#include <pthread.h>

namespace tavo {
namespace {
thread_local std::string t_full_name;
constexpr std::size_t kOsNameMax = 15;
}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsNameMax) return std::string(name);
  std::size_t cut = kOsNameMax;
  // Step back over continuation bytes (10xxxxxx) so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  t_full_name.assign(name);
  ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name() {
  if (!t_full_name.empty()) return t_full_name;
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace tavo
