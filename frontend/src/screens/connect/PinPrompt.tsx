// The PIN prompt: for a connection that asked for a code, or for a connect waiting on this
// device ("remote-auth-pending", with its countdown and the trust choice, off by default).
import { useEffect, useRef, useState } from "preact/hooks";
import { useAppState, useSession } from "../shared/context";

export function PinPrompt() {
  const [state, store] = useAppState();
  const session = useSession();
  const prompt = state.pinPrompt;
  const [pin, setPin] = useState("");
  const [trust, setTrust] = useState(false);
  const [busy, setBusy] = useState(false);
  const [left, setLeft] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setPin("");
    setTrust(false);
    setBusy(false);
    input.current?.focus();
    if (prompt?.kind !== "pending") return;
    const until = Date.now() + prompt.countdownSecs * 1000;
    setLeft(prompt.countdownSecs);
    const timer = setInterval(() => {
      const secs = Math.max(0, Math.ceil((until - Date.now()) / 1000));
      setLeft(secs);
      // The host gave up waiting: the prompt has nothing left to answer.
      const current = store.state.pinPrompt;
      if (secs === 0 && current?.kind === "pending" && current.attemptId === prompt.attemptId) store.set({ pinPrompt: null });
    }, 250);
    return () => clearInterval(timer);
  }, [prompt?.kind, prompt?.kind === "pending" ? prompt.attemptId : prompt?.addr]);

  // A refused PIN: the prompt (shown again for the same host) starts over empty.
  const refused = prompt?.error ?? null;
  useEffect(() => {
    if (refused === null) return;
    setPin("");
    setBusy(false);
    input.current?.focus();
  }, [prompt]);

  if (!prompt || !session) return null;
  const flow = session.flow;
  const host = prompt.kind === "pending" ? prompt.hostName : prompt.addr;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || !pin.trim()) return;
    setBusy(true);
    const closed = await flow.submitPin(pin, trust);
    if (!closed) setBusy(false);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      void flow.cancelPin();
    }
  };
  return (
    <div class="modal-backdrop" onKeyDown={onKey}>
      <form class="modal" role="dialog" aria-modal="true" aria-labelledby="pin-title" data-testid="pin-prompt" onSubmit={submit}>
        <h2 id="pin-title">{store.t("connect.pinTitle", { host })}</h2>
        <p>{store.t("connect.pinHint")}</p>
        <label>
          {store.t("connect.pinLabel")}
          <input
            ref={input}
            type="password"
            autocomplete="off"
            data-testid="pin-input"
            value={pin}
            onInput={(e) => setPin(e.currentTarget.value)}
          />
        </label>
        {prompt.kind === "pending" && (
          <>
            <label class="check">
              <input type="checkbox" data-testid="pin-trust" checked={trust} onChange={(e) => setTrust(e.currentTarget.checked)} />
              {store.t("connect.trustDevice")}
            </label>
            <p class="muted" data-testid="pin-countdown">
              {store.t("connect.countdown", { sec: left })}
            </p>
          </>
        )}
        {prompt.error && (
          <p class="error" role="alert" data-testid="pin-error">
            {prompt.error}
          </p>
        )}
        <div class="actions">
          <button type="button" data-testid="pin-cancel" onClick={() => void flow.cancelPin()}>
            {store.t("connect.cancel")}
          </button>
          <button type="submit" data-testid="pin-submit" disabled={busy || !pin.trim()}>
            {store.t("connect.confirm")}
          </button>
        </div>
      </form>
    </div>
  );
}
