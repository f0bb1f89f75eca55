// Local and remote files, pushes and pulls, package installs.
import { useAppState } from "../context";

export function TransferSection() {
  const [state] = useAppState();
  return <section class="section" data-testid="section-transfer" aria-label={state.section} />;
}
