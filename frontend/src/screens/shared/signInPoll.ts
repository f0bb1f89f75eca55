// Waiting for a sign-in that completes elsewhere: single sign-on in the browser (polled
// every 1.2 s while the ticket is "pending") and the desktop QR code a phone scans (polled
// every 1.1 s, with the countdown to the code's expiry updated at each tick). A poll that
// fails, or answers that the flow is still pending, is repeated at the same period until
// the flow's expiry; the wait ends with the signed-in account, with the flow's end
// ("expired", "cancelled", or its expiry passed), or when the user stops.
import type { Clock } from "../../live/clock";
import { readSignInChallenge, type AccountView, type SignInChallenge } from "../../native/cloud";

export const SSO_POLL_MS = 1_200;
export const DESKTOP_QR_POLL_MS = 1_100;

export type SignInKind = "sso" | "desktop-qr";

export interface SignInWait {
  kind: SignInKind;
  challenge: SignInChallenge;
  /// Whole seconds until the flow expires (never below 0).
  secondsLeft: number;
  /// "waiting" until the flow ends: "signed-in" with `account`, "ended" otherwise.
  outcome: "waiting" | "signed-in" | "ended";
  account: AccountView | null;
  /// The last poll's error text, cleared by the next poll that answers.
  error: unknown;
}

export interface SignInPollDeps {
  clock: Clock;
  /// Wall-clock milliseconds since 1970 (the expiry the native side gives is one).
  wallNow(): number;
  poll(kind: SignInKind, id: string): Promise<unknown>;
  onChange(wait: SignInWait): void;
}

const PERIOD: Record<SignInKind, number> = { sso: SSO_POLL_MS, "desktop-qr": DESKTOP_QR_POLL_MS };

/// What a poll's answer means for the wait.
export function outcomeOf(kind: SignInKind, c: SignInChallenge): SignInWait["outcome"] {
  if (kind === "sso") {
    if (c.status === "approved" && c.session?.signedIn) return "signed-in";
    return c.status === "expired" || c.status === "cancelled" ? "ended" : "waiting";
  }
  if (c.status === "confirmed" && c.session?.signedIn) return "signed-in";
  return c.status === "expired" ? "ended" : "waiting";
}

export class SignInPoll {
  #wait: SignInWait | null = null;
  #timer: unknown = null;

  constructor(private readonly deps: SignInPollDeps) {}

  get wait(): SignInWait | null {
    return this.#wait;
  }

  /// Starts waiting on the flow a start command answered.
  begin(kind: SignInKind, started: unknown): void {
    this.stop();
    const challenge = readSignInChallenge(started);
    this.#publish({ kind, challenge, secondsLeft: this.#left(challenge), outcome: outcomeOf(kind, challenge), account: challenge.session, error: null });
    this.#schedule();
  }

  /// Stops waiting (the user closed the flow): a poll still out is not shown.
  stop(): void {
    if (this.#timer !== null) this.deps.clock.clearTimeout(this.#timer);
    this.#timer = null;
    this.#wait = null;
  }

  #left(c: SignInChallenge): number {
    return Math.max(0, Math.ceil((c.expiresAtMs - this.deps.wallNow()) / 1000));
  }

  #publish(wait: SignInWait): void {
    this.#wait = wait;
    this.deps.onChange(wait);
  }

  #schedule(): void {
    const wait = this.#wait;
    if (!wait || wait.outcome !== "waiting") return;
    this.#timer = this.deps.clock.setTimeout(() => {
      this.#timer = null;
      void this.#tick(wait);
    }, PERIOD[wait.kind]);
  }

  async #tick(wait: SignInWait): Promise<void> {
    const { kind, challenge } = wait;
    let next: SignInWait;
    try {
      const answer = readSignInChallenge(await this.deps.poll(kind, challenge.id));
      const c = {
        ...answer,
        id: answer.id || challenge.id,
        expiresAtMs: answer.expiresAtMs || challenge.expiresAtMs,
        // Polls say how the code fares; its picture came with the start.
        qrPicture: answer.qrPicture ?? challenge.qrPicture,
      };
      const secondsLeft = this.#left(c);
      // Still pending when its expiry has passed (a flow with a known one): the wait ends.
      const said = outcomeOf(kind, c);
      const outcome = said === "waiting" && c.expiresAtMs > 0 && secondsLeft === 0 ? "ended" : said;
      next = { kind, challenge: c, secondsLeft, outcome, account: c.session, error: null };
    } catch (error) {
      const secondsLeft = this.#left(challenge);
      next = { ...wait, secondsLeft, outcome: secondsLeft > 0 ? "waiting" : "ended", error };
    }
    // A newer flow or a stop while the poll was out: its answer is not this wait's.
    if (this.#wait !== wait) return;
    this.#publish(next);
    this.#schedule();
  }
}
