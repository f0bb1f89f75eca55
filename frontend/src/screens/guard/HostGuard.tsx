// This device being controlled: active controllers and pending approvals.
export function HostGuard(_props: { floating: boolean }) {
  return null;
}
