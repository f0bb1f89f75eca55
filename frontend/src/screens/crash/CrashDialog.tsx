// The pending crash report: preview, consent and the four actions.
export function CrashDialog(_props: { whole: boolean }) {
  return null;
}
