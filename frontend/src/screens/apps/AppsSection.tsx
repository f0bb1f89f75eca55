// The apps of the selected target.
import { useAppState } from "../context";

export function AppsSection() {
  const [state] = useAppState();
  return <section class="section" data-testid="section-apps" aria-label={state.section} />;
}
