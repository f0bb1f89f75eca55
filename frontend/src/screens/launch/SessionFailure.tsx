// The whole page when it has no session of the running program: what happened to its
// address and the one command that gives a new one, as the program said it (its path and
// data directory), shown as text. Nothing else of the page runs, so nothing looks alive
// that is not.
import { newAddressCommand } from "../../native/shell";
import { useAppState } from "../shared/context";
import { FALLBACK_NEW_ADDRESS_COMMAND, sessionFailureKind, sessionFailureTexts } from "./failureReasons";
import "./launch.css";

export function SessionFailure({ reason }: { reason: string }) {
  const [, store] = useAppState();
  const kind = sessionFailureKind(reason);
  const texts = sessionFailureTexts(kind);
  return (
    <main class="session-failure" data-testid="session-failure" data-kind={kind} role="alert">
      <h1 data-testid="session-failure-title">{store.t(texts.title)}</h1>
      <p data-testid="session-failure-detail">{store.t(texts.detail)}</p>
      <p>{store.t("launch.newAddress")}</p>
      <pre class="session-failure-command">
        <code data-testid="session-failure-command">{newAddressCommand() ?? FALLBACK_NEW_ADDRESS_COMMAND}</code>
      </pre>
      <p>{store.t("launch.newAddressAfter")}</p>
    </main>
  );
}
