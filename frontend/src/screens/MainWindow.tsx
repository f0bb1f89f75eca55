// The main window: navigation between the sections, the selected section, toasts, the
// floating host guard and the crash dialog.
import { MAIN_SECTIONS, type MainSection } from "../native/events";
import { UpdateDialog } from "./account/UpdateDialog";
import { LaunchConfirm } from "./connect/LaunchConfirm";
import { PinPrompt } from "./connect/PinPrompt";
import { SessionContext, useAppState } from "./shared/context";
import { CrashDialog } from "./crash/CrashDialog";
import { DevicesSection } from "./devices/DevicesSection";
import { HostGuard } from "./guard/HostGuard";
import { AppsSection } from "./apps/AppsSection";
import { SettingsSection } from "./SettingsSection";
import { StageSection } from "./stage/StageSection";
import { TerminalSection } from "./terminal/TerminalSection";
import { TransferSection } from "./transfer/TransferSection";
import { WallSection } from "./wall/WallSection";
import { ControlStrip } from "./mcp/ControlStrip";
import type { Identity } from "./shared/identity";
import { Toasts } from "./shared/Toasts";
import { PackageOpenedPrompt } from "./transfer/PackageOpenedPrompt";
import { useWindowSession } from "./useWindowSession";

const SECTIONS: Record<MainSection, () => preact.JSX.Element | null> = {
  devices: DevicesSection,
  wall: WallSection,
  stage: StageSection,
  apps: AppsSection,
  transfer: TransferSection,
  terminal: TerminalSection,
  settings: SettingsSection,
};

export function MainWindow({ identity }: { identity: Identity | null }) {
  const [state, store] = useAppState();
  const session = useWindowSession(store);
  const Section = SECTIONS[state.section];
  return (
    <SessionContext.Provider value={session}>
      <div class={state.isPhone ? "main phone" : "main"}>
        <header class="topbar">
          <strong>TaVo Remote</strong>
          {identity && (
            <span class="identity">
              <span data-testid="app-name">{identity.name}</span>{" "}
              <span data-testid="app-version">{identity.version}</span>{" "}
              <span class="identifier" data-testid="app-identifier">
                {identity.identifier}
              </span>
            </span>
          )}
        </header>
        <nav class="sections">
          {MAIN_SECTIONS.map((section) => (
            <button
              type="button"
              key={section}
              data-testid={`nav-${section}`}
              aria-current={state.section === section ? "page" : undefined}
              onClick={() => store.showSection(section)}
            >
              {store.t(`nav.${section}`)}
            </button>
          ))}
        </nav>
        <ControlStrip />
        <HostGuard floating />
        <main class="section-body">
          <Section />
        </main>
        <CrashDialog whole={false} />
        <PinPrompt />
        <LaunchConfirm />
        <PackageOpenedPrompt />
        <UpdateDialog />
        <Toasts />
      </div>
    </SessionContext.Provider>
  );
}
