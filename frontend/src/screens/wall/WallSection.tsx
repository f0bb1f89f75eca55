// Live thumbnails of the connected targets.
import { useAppState } from "../context";

export function WallSection() {
  const [state] = useAppState();
  return <section class="section" data-testid="section-wall" aria-label={state.section} />;
}
