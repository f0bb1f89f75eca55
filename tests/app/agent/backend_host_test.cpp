// The backend host's simple operations in both bindings, with real sessions: connected
// clients only, a disconnect that leaves the human's session, the panel texts, and an
// app-bound host whose program state is gone.
#include "app/agent/backend_host.hpp"

#include <gtest/gtest.h>

#include "mcp_host_fixture.hpp"
#include "remote/mcp_core/engine.hpp"

namespace tavo::app::agent {
namespace {

class BackendHost : public test::McpHostFixture {};

TEST_F(BackendHost, OnlyConnectedSessionsAreHandedOutAndADisconnectLeavesTheHumansSession) {
  auto host = AppMcpBackendHost::app_bound(state_);
  auto& a = start_host("host-a");
  auto live = session_with(a);
  auto ended = session_with(a);
  put_client("host-a", live);
  put_client("host-b", ended);
  ended->disconnect();
  lease("host-a", a.addr(), std::string(kPin));

  EXPECT_EQ(host->data_dir(), state().data_dir);
  EXPECT_EQ(host->get_connected_client("host-a"), live);
  EXPECT_EQ(host->get_connected_client(" host-a"), nullptr);  // exact key
  EXPECT_EQ(host->get_connected_client("host-b"), nullptr);
  EXPECT_EQ(host->list_connected_clients(), std::vector<AppMcpBackendHost::McpClient>{live});
  EXPECT_EQ(state().clients->find("host-b"), ended);  // left for the housekeeping

  // A session no agent connect opened (the human's) stays up.
  EXPECT_TRUE(host->disconnect_device("host-a"));
  EXPECT_TRUE(live->is_connected());
  EXPECT_EQ(host->get_connected_client("host-a"), live);
  EXPECT_TRUE(state().session_leases.lookup_authorized_session_lease("host-a"));
  EXPECT_TRUE(host->disconnect_device("nobody"));
}

TEST_F(BackendHost, NoPanelIsRaisedForTheAgent) {
  EXPECT_EQ(AppMcpBackendHost::app_bound(state_)->open_trusted_ui_panel("pin_auth", "host-a").error(),
            "MCP panel wakeup ('pin_auth') is only supported on desktop");
  EXPECT_EQ(AppMcpBackendHost::state_bound(state_)->open_trusted_ui_panel("pin_auth", std::nullopt).error(),
            kPanelNeedsGuiText);
}

TEST_F(BackendHost, AnAppBoundHostOutlivingItsStateHasNothing) {
  auto gone = app::RemoteAppState::build(dir_.path() / "other", {});
  auto host = AppMcpBackendHost::app_bound(gone);
  auto engine = create_gui_mcp_engine(host);
  EXPECT_EQ(&engine->backend(), host.get());
  gone.reset();
  EXPECT_TRUE(host->data_dir().empty());
  EXPECT_TRUE(host->list_known_devices().empty());
  EXPECT_TRUE(host->list_connected_clients().empty());
  const auto refused = on_runtime(host->connect_authorized_device("host-a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SESSION_LOST");
}

}  // namespace
}  // namespace tavo::app::agent
