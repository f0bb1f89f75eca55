// The account flow of the window: the main window's session owns one; the settings window,
// which runs no session, makes its own and reads what its pages show when it opens.
import { useEffect, useMemo } from "preact/hooks";
import { realClock } from "../../live/clock";
import { invokeCommand } from "../../native/commands";
import { onNativeEvent } from "../../native/events";
import { ConnectFlow, type Invoke } from "../shared/connectFlow";
import { useSession } from "../shared/context";
import type { AppStore } from "../shared/store";
import { AccountFlow } from "../shared/accountFlow";

export function useAccountFlow(store: AppStore): AccountFlow {
  const session = useSession();
  const own = useMemo(() => {
    if (session) return null;
    const call = invokeCommand as Invoke;
    const flow = new ConnectFlow({ call, store, now: () => realClock.now(), scan: async () => {} });
    return new AccountFlow({
      call,
      store,
      flow,
      clock: realClock,
      wallNow: () => Date.now(),
      readHostStatus: async () => {},
    });
  }, [session, store]);
  useEffect(() => {
    if (!own) return;
    // The window's session listens in the main window; here the account card listens itself.
    let stopListening: (() => void) | null = null;
    let gone = false;
    onNativeEvent("account-profile-updated", (view) => own.profileUpdated(view)).then(
      (stop) => (gone ? stop() : (stopListening = stop)),
      () => {},
    );
    void own.readAtStart();
    return () => {
      gone = true;
      stopListening?.();
      own.signIn.stop();
    };
  }, [own, store]);
  return session?.account ?? (own as AccountFlow);
}
