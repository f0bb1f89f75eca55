// A launch link names a host, an address and a package: nothing dials before the user
// agrees to exactly that.
import { useAppState, useSession } from "../shared/context";

export function LaunchConfirm() {
  const [state, store] = useAppState();
  const session = useSession();
  const launch = state.launchPrompt;
  if (!launch || !session) return null;
  return (
    <div class="modal-backdrop" onKeyDown={(e) => e.key === "Escape" && session.flow.declineLaunch()}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="launch-title" data-testid="launch-confirm">
        <h2 id="launch-title">{store.t("connect.launchTitle")}</h2>
        <dl class="facts">
          <dt>{store.t("connect.launchHost")}</dt>
          <dd data-testid="launch-host">{launch.title ? `${launch.title} (${launch.host})` : launch.host}</dd>
          <dt>{store.t("connect.launchAddr")}</dt>
          <dd data-testid="launch-addr">{launch.addr ?? store.t("connect.launchNoAddr")}</dd>
          <dt>{store.t("connect.launchPackage")}</dt>
          <dd data-testid="launch-package">{launch.packageName}</dd>
        </dl>
        <div class="actions">
          <button type="button" data-testid="launch-decline" onClick={() => session.flow.declineLaunch()}>
            {store.t("connect.launchDecline")}
          </button>
          <button type="button" data-testid="launch-accept" onClick={() => void session.flow.confirmLaunch()}>
            {store.t("connect.launchConfirm")}
          </button>
        </div>
      </div>
    </div>
  );
}
