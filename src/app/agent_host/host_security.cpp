// The security part's life and its gates on whole sessions: the kicks that end them, the
// pause that refuses new ones, and a phone's remote sign-out of this host's account.
#include "app/agent_host/host_security.hpp"

#include <mutex>

#include "app/agent_host/host_status.hpp"
#include "base/utf8.hpp"
#include "platform/desktop_display.hpp"
#include "remote/server/brute_force_guard.hpp"
#include "remote/server/reconnect_ticket.hpp"

namespace tavo::app {

HostSecurity::HostSecurity(Links links, bool desktop)
    : settings_(links.settings),
      shell_(links.shell),
      profile_(links.profile),
      security_dir_(std::move(links.security_dir)),
      now_(std::move(links.now)),
      paused_(std::move(links.paused)),
      emergency_stop_(std::move(links.emergency_stop)),
      desktop_(desktop),
      auth_guard_(std::make_shared<srv::AuthBruteForceGuard>()) {
  if (auto vault = remote::vault::TrustedControllerVault::load_or_create(security_dir_)) {
    trusted_ = std::move(*vault);
  } else if (auto mem = remote::vault::TrustedControllerVault::in_memory()) {
    trusted_ = std::move(*mem);
  }
  token_ = DynamicTokenState::fresh(now_());
}

std::size_t HostSecurity::trusted_controller_count() { return trusted_ ? trusted_->list_active(now_()).size() : 0; }

void HostSecurity::kick_all(std::optional<std::string> words) {
  {
    // Before the epoch moves: a session that sees the new epoch reads this kick's words.
    std::unique_lock lock(kick_mu_);
    kick_words_ = std::move(words);
  }
  srv::advance_host_reconnect_epoch();
  session_kick_epoch_.fetch_add(1);
}

srv::CodeMessage HostSecurity::session_kick_message() {
  std::shared_lock lock(kick_mu_);
  return srv::CodeMessage{"kicked_by_host_user", kick_words_.value_or("被控端用户已主动断开本次远程连接")};
}

std::optional<srv::CodeMessage> HostSecurity::check_connection_allowed() {
  if (paused_()) return srv::CodeMessage{std::string(kHostPausedCode), "被控端当前未开启远程被控"};
  return std::nullopt;
}

void HostSecurity::set_cursor_capture(std::string_view, bool enabled) {
  if (desktop_) platform::desktop::set_cursor_capture_enabled(enabled);
}

Result<void> HostSecurity::sign_out_host_account(std::string_view requester_platform) {
  const std::string p = ascii_lower(trim_white_space(requester_platform));
  if (p != "ios" && p != "android") return fail("仅手机端可远程退出其他设备账号，电脑端不可退出任何账号");
  const std::shared_ptr<HostShell> shell = shell_.current();
  if (!shell) return fail("host app handle unavailable");
  // This build keeps no account of its own: signing out unbinds the host and stops it.
  profile_.set_bound_user_id(std::nullopt);
  emergency_stop_("signed_out_by_mobile");
  shell->emit("account-remotely-signed-out", R"({"by":")" + p + R"("})");
  return {};
}

}  // namespace tavo::app
