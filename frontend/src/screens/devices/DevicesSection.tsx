// Hosts on the LAN, saved hosts and connected hosts.
import { useAppState } from "../context";

export function DevicesSection() {
  const [state] = useAppState();
  return <section class="section" data-testid="section-devices" aria-label={state.section} />;
}
