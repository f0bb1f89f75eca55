// Runs the window's session while the window is shown: the real commands, events and
// clocks (monotonic and wall), the page's visibility, and the store's connection actions.
import { useEffect, useMemo } from "preact/hooks";
import { realClock } from "../live/clock";
import { invokeCommand } from "../native/commands";
import { onNativeEvent } from "../native/events";
import { LANGUAGE_STORAGE_KEY } from "../native/windowView";
import type { Invoke } from "./shared/connectFlow";
import { WindowSession } from "./shared/session";
import type { AppStore } from "./shared/store";

export function useWindowSession(store: AppStore): WindowSession {
  const session = useMemo(
    () =>
      new WindowSession(store, {
        call: invokeCommand as Invoke,
        listen: onNativeEvent,
        clock: realClock,
        wallNow: () => Date.now(),
        pageVisible: () => document.visibilityState === "visible",
        saveLanguage: (language) => localStorage.setItem(LANGUAGE_STORAGE_KEY, language),
      }),
    [store],
  );
  useEffect(() => {
    const flow = session.flow;
    const previous = store.actions;
    store.actions = {
      openHost: (hostId, destination, targetId) => flow.openHost(hostId, destination, targetId),
      refreshHosts: () => flow.refreshHosts(),
      connectByAddress: (addr, pin) => flow.connectByAddress(addr, pin),
    };
    const onVisibility = () => session.visibilityChanged();
    document.addEventListener("visibilitychange", onVisibility);
    void session.start();
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      session.stop();
      store.actions = previous;
    };
  }, [session, store]);
  return session;
}
