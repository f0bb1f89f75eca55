// The store as the components reach it, and a hook that re-renders on every change.
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { WindowSession } from "./session";
import type { AppState, AppStore } from "./store";

export const StoreContext = createContext<AppStore | null>(null);

export function useStore(): AppStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error("no store above this component");
  return store;
}

/// The store and its current state; the component renders again when the state changes.
export function useAppState(): [AppState, AppStore] {
  const store = useStore();
  const [state, setState] = useState(store.state);
  useEffect(() => store.subscribe(setState), [store]);
  return [state, store];
}

/// The window's session (connect flow, LAN scan); null outside a window that runs one.
export const SessionContext = createContext<WindowSession | null>(null);

export function useSession(): WindowSession | null {
  return useContext(SessionContext);
}
