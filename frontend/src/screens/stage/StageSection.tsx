// One target live: picture, input, keys, quality and displays.
import { useAppState } from "../context";

export function StageSection() {
  const [state] = useAppState();
  return <section class="section" data-testid="section-stage" aria-label={state.section} />;
}
