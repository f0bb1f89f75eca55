// A standalone or "vm" window: one host and one target on the stage, nothing else.
import { useAppState, SessionContext } from "./shared/context";
import { LaunchConfirm } from "./connect/LaunchConfirm";
import { PinPrompt } from "./connect/PinPrompt";
import { Toasts } from "./shared/Toasts";
import { StageSection } from "./stage/StageSection";
import { useWindowSession } from "./useWindowSession";

export function SessionWindow() {
  const [state, store] = useAppState();
  const session = useWindowSession(store);
  return (
    <SessionContext.Provider value={session}>
      <div class={state.isPhone ? "session-window phone" : "session-window"} data-testid="session-window">
        <StageSection />
        <PinPrompt />
        <LaunchConfirm />
        <Toasts />
      </div>
    </SessionContext.Provider>
  );
}
