// What the account card says about a computer's sign-in link the program was opened with:
// signed in, that the code reader holds it; signed out, to sign in first (the link waits,
// shown as text).
import { useAppState } from "../shared/context";

export function QrLinkNote({ signedIn }: { signedIn: boolean }) {
  const [state, store] = useAppState();
  const link = state.qrLoginLink;
  if (!link) return null;
  if (signedIn) {
    return (
      <p class="settings-note" role="status" data-testid="scan-link-opened">
        {store.t("account.qrLinkOpened")}
      </p>
    );
  }
  return (
    <div class="settings-note" role="status" data-testid="scan-link-sign-in-first">
      <p>{store.t("tavo.qrSignInPhoneFirst")}</p>
      <code class="qr-uri" data-testid="scan-link-text">
        {link}
      </code>
    </div>
  );
}
