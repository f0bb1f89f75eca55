#include "app/state/run_events.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <utility>

#include "app/base/package_paths.hpp"
#include "app/base/qr_login_link.hpp"
#include "app/state/agent_connects.hpp"
#include "json/writer.hpp"
#include "proto/url/percent.hpp"
#include "remote/client/controller_context.hpp"

namespace tavo::app {

namespace {

constexpr std::string_view kMcpNoWaitPrefix = "mcp-nowait-";

std::string json_text_of(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

// The decoded path of a "file" URL, or nothing.
std::optional<std::string> file_url_path(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::file) return std::nullopt;
  return proto::url::percent_decode(parsed->encoded_path());
}

}  // namespace

void spawn_standalone_remote_window(PendingHandOver& pending, AppEvents& events,
                                    const proto::url::RemoteAppLaunchUri& link) {
  pending.replace_launch_uri(link);
  events.emit(kLaunchUriEvent, proto::url::write_launch_uri_text(link));
}

void hand_over_package_path(PendingHandOver& pending, AppEvents& events, std::string path) {
  const std::string payload = json_text_of(path);
  pending.append_package_path(std::move(path));
  events.emit(kPackageOpenedEvent, payload);
}

void hand_over_qr_login_link(PendingHandOver& pending, AppEvents& events, std::string link) {
  const std::string payload = json_text_of(link);
  pending.replace_qr_login_uri(std::move(link));
  events.emit(kQrLoginUriEvent, payload);
}

void handle_opened_urls(PendingHandOver& pending, AppEvents& events,
                        std::span<const std::string> urls) {
  for (const std::string& url : urls) {
    // A standalone link and a plain one end the same way here: no second window opens.
    if (const auto link = proto::url::RemoteAppLaunchUri::parse(url)) {
      spawn_standalone_remote_window(pending, events, *link);
      continue;
    }
    if (is_qr_login_link(url)) {
      hand_over_qr_login_link(pending, events, url);
      continue;
    }
    auto path = file_url_path(url);
    if (path && has_package_suffix(*path)) hand_over_package_path(pending, events, std::move(*path));
  }
}

void notify_auth_pending(AppEvents* events, const remote::client::AuthPendingNotice& notice,
                         const CancelPendingAuth& cancel, AgentConnects* agents) {
  if (notice.attempt_id.starts_with(kMcpNoWaitPrefix)) {
    // Only a running approval is worth the wait, and the agent is told of it at once: a
    // host that takes PINs reports its credential "accepted" before any was sent, and
    // nobody will type one here.
    if (notice.manual_approval_active) {
      if (agents) agents->approval_asked(notice.attempt_id, notice.host_id, notice.timeout_secs);
    } else if (cancel) {
      cancel(notice.attempt_id, notice.host_id);
    }
    return;
  }
  if (events) {
    events->emit(kAuthPendingEvent, remote::client::write_auth_pending_notice(notice));
  } else if (!notice.manual_approval_active && cancel) {
    // No page to ask: as a connect with nobody to answer it, unless the host's user may.
    cancel(notice.attempt_id, notice.host_id);
  }
}

CancelPendingAuth cancel_through(std::weak_ptr<remote::client::ControllerContext> controller) {
  return [controller = std::move(controller)](std::string_view attempt_id, std::string_view host_id) {
    if (const auto live = controller.lock()) (void)live->pending_auth.cancel(attempt_id, host_id);
  };
}

std::function<void(const remote::client::AuthPendingNotice&)> make_auth_pending_notifier(
    std::shared_ptr<AppEvents> events, CancelPendingAuth cancel, std::shared_ptr<AgentConnects> agents) {
  return [events = std::move(events), cancel = std::move(cancel), agents = std::move(agents)](
             const remote::client::AuthPendingNotice& notice) {
    notify_auth_pending(events.get(), notice, cancel, agents.get());
  };
}

}  // namespace tavo::app
