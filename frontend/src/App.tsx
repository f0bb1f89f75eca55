// The page: picks the window's view from its address, builds the store and shows the view.
import { useEffect, useMemo, useState } from "preact/hooks";
import { onSessionFailure } from "./native/shell";
import { chooseWindowView, initialLanguage, initialTheme } from "./native/windowView";
import { StoreContext } from "./screens/shared/context";
import { CrashDialog } from "./screens/crash/CrashDialog";
import { HostGuard } from "./screens/guard/HostGuard";
import { SessionFailure } from "./screens/launch/SessionFailure";
import { readIdentity, type Identity } from "./screens/shared/identity";
import { MainWindow } from "./screens/MainWindow";
import { SessionWindow } from "./screens/SessionWindow";
import { SettingsSection } from "./screens/SettingsSection";
import { AppStore, initialAppState, isPhoneLayout } from "./screens/shared/store";

function createStore(): AppStore {
  const isPhone = isPhoneLayout(navigator.userAgent, window.innerWidth);
  return new AppStore(
    initialAppState({
      view: chooseWindowView(location.search),
      language: initialLanguage(location.search, localStorage),
      theme: initialTheme(location.search, localStorage, isPhone),
      isPhone,
    }),
  );
}

export function App() {
  const store = useMemo(createStore, []);
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sessionFailure, setSessionFailure] = useState<string | null>(null);

  useEffect(() => onSessionFailure(setSessionFailure), []);

  useEffect(() => {
    readIdentity().then(setIdentity, (reason) => setError(String(reason)));
    const onResize = () => {
      const isPhone = isPhoneLayout(navigator.userAgent, window.innerWidth);
      if (isPhone !== store.state.isPhone) store.set({ isPhone });
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [store]);

  useEffect(() => {
    document.documentElement.dataset.theme = store.state.theme;
    return store.subscribe((s) => (document.documentElement.dataset.theme = s.theme));
  }, [store]);

  const view = store.state.view.view;
  if (sessionFailure !== null) {
    return (
      <StoreContext.Provider value={store}>
        <SessionFailure reason={sessionFailure} />
      </StoreContext.Provider>
    );
  }
  return (
    <StoreContext.Provider value={store}>
      {view === "host-guard" ? (
        <HostGuard floating={false} />
      ) : view === "crash" ? (
        <CrashDialog whole />
      ) : view === "settings" ? (
        <SettingsSection />
      ) : view === "vm" || view === "standalone" ? (
        <SessionWindow />
      ) : (
        <MainWindow identity={identity} />
      )}
      {error && (
        <p class="error" role="alert" data-testid="app-error">
          {error}
        </p>
      )}
    </StoreContext.Provider>
  );
}
