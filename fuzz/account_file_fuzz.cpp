// The account file is read at every start from whatever the disk holds: the reader never
// crashes, and a record it accepts is written as a file that reads back to the same
// record without its tokens, and that holds no token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/account.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto account = tavo::app::read_account_json(text);
  if (!account) {
    check(!account.error().empty());
    return 0;
  }
  const std::string file = tavo::app::account_file_text(*account);
  const auto again = tavo::app::read_account_json(file);
  check(again.has_value());
  check(!again->access_token && !again->refresh_token);
  account->access_token.reset();
  account->refresh_token.reset();
  check(*again == *account);
  check(tavo::app::read_account_json(tavo::app::write_account_json(*account)) == again);
  return 0;
}
