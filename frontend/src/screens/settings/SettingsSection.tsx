// This device as host, preferences and diagnostics.
import { useAppState } from "../context";

export function SettingsSection() {
  const [state] = useAppState();
  return <section class="section" data-testid="section-settings" aria-label={state.section} />;
}
