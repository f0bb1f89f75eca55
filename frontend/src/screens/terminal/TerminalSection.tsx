// The remote terminals of the selected target.
import { useAppState } from "../context";

export function TerminalSection() {
  const [state] = useAppState();
  return <section class="section" data-testid="section-terminal" aria-label={state.section} />;
}
