// The account's profile and password forms, the password reset of the sign-in form, the
// feedback form with the tickets sent from this page, and the cloud's announcements.
// Passwords and codes are sent once and dropped from the forms' state when the command
// returns; every text from the cloud is shown as text (an announcement by its plain-text
// members only).
import { useEffect, useMemo, useState } from "preact/hooks";
import { invokeCommand } from "../../native/commands";
import {
  FEEDBACK_CATEGORIES,
  announcementTexts,
  type Announcement,
  type FeedbackCategory,
  type FeedbackStatus,
} from "../../native/cloudService";
import type { Invoke } from "../shared/connectFlow";
import { useAppState, useStore } from "../shared/context";
import { AccountServices, type TicketStorage } from "./accountServices";
import { TextField } from "./TextField";
import "./services.css";

function pageStorage(): TicketStorage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/// A form's busy flag, set while one of its calls runs.
function useBusy(): [boolean, (work: () => Promise<void>) => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  return [busy, run];
}

function useAccountServices(): AccountServices {
  const store = useStore();
  return useMemo(() => new AccountServices({ call: invokeCommand as Invoke, store, storage: pageStorage() }), [store]);
}

/// The signed-in account's name and picture address. Keyed by the account's values, so a
/// change from elsewhere (the cloud's profile event) shows in the form too.
export function ProfileForm() {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const services = useAccountServices();
  const [displayName, setDisplayName] = useState(state.account?.displayName ?? "");
  const [avatar, setAvatar] = useState(state.account?.avatar ?? "");
  const [busy, run] = useBusy();
  const name = displayName.trim();
  const unchanged = (name === "" || name === state.account?.displayName) && avatar.trim() === (state.account?.avatar ?? "");
  const save = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      await services.updateProfile({ displayName, avatar });
    });
  };
  return (
    <form class="settings-form" data-testid="profile-form" onSubmit={save}>
      <h3>{t("profile.title")}</h3>
      <TextField label={t("profile.displayName")} testId="profile-name" value={displayName} autocomplete="nickname" onValue={setDisplayName} />
      <TextField label={t("profile.avatar")} testId="profile-avatar" value={avatar} onValue={setAvatar} />
      <div class="settings-row">
        <button type="submit" data-testid="profile-save" disabled={busy || unchanged}>
          {t("profile.save")}
        </button>
      </div>
    </form>
  );
}

export function PasswordChangeForm() {
  const [, store] = useAppState();
  const t = store.t.bind(store);
  const services = useAccountServices();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [busy, run] = useBusy();
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      try {
        await services.changePassword(current, next);
      } finally {
        // Sent once; the form keeps no copy whatever the answer.
        setCurrent("");
        setNext("");
      }
    });
  };
  return (
    <form class="settings-form" data-testid="password-form" onSubmit={submit}>
      <h3>{t("password.title")}</h3>
      <TextField label={t("password.current")} testId="password-current" type="password" value={current} autocomplete="current-password" onValue={setCurrent} />
      <TextField label={t("password.new")} testId="password-new" type="password" value={next} autocomplete="new-password" onValue={setNext} />
      <div class="settings-row">
        <button type="submit" data-testid="password-submit" disabled={busy || !current || !next}>
          {t("password.change")}
        </button>
      </div>
    </form>
  );
}

/// The reset of a forgotten password, for the address and cloud typed in the sign-in form.
export function PasswordReset({ email, cloudUrl }: { email: string; cloudUrl: string }) {
  const [, store] = useAppState();
  const t = store.t.bind(store);
  const services = useAccountServices();
  const [open, setOpen] = useState(false);
  const [cooldown, setCooldown] = useState<number | null>(null);
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [busy, run] = useBusy();
  if (!open) {
    return (
      <div class="settings-row">
        <button type="button" class="link-button" data-testid="reset-open" onClick={() => setOpen(true)}>
          {t("reset.open")}
        </button>
      </div>
    );
  }
  const send = () =>
    run(async () => {
      const secs = await services.requestPasswordReset(email, cloudUrl);
      if (secs !== null) setCooldown(secs);
    });
  const confirm = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      let done = false;
      try {
        done = await services.confirmPasswordReset({ email, code, newPassword: password, cloudUrl });
      } finally {
        setCode("");
        setPassword("");
      }
      if (done) {
        setOpen(false);
        setCooldown(null);
      }
    });
  };
  return (
    <form class="settings-form" data-testid="reset-form" onSubmit={confirm}>
      <h3>{t("reset.title")}</h3>
      <div class="settings-row">
        <button type="button" data-testid="reset-send" disabled={busy || !email.trim()} onClick={() => void send()}>
          {t("reset.send")}
        </button>
        <button
          type="button"
          data-testid="reset-cancel"
          onClick={() => {
            setCode("");
            setPassword("");
            setOpen(false);
          }}
        >
          {t("account.cancel")}
        </button>
      </div>
      {cooldown !== null && (
        <p class="settings-note" role="status" data-testid="reset-sent">
          {t("reset.sent", { sec: cooldown })}
        </p>
      )}
      <TextField label={t("reset.code")} testId="reset-code" value={code} autocomplete="one-time-code" onValue={setCode} />
      <TextField label={t("password.new")} testId="reset-new-password" type="password" value={password} autocomplete="new-password" onValue={setPassword} />
      <div class="settings-row">
        <button type="submit" data-testid="reset-confirm" disabled={busy || !email.trim() || !code.trim() || !password}>
          {t("reset.confirm")}
        </button>
      </div>
    </form>
  );
}

export function FeedbackPanel() {
  const [, store] = useAppState();
  const t = store.t.bind(store);
  const services = useAccountServices();
  const [category, setCategory] = useState<FeedbackCategory>("bug");
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [contactEmail, setContactEmail] = useState("");
  const [busy, run] = useBusy();
  // The last answered lookup; a failed one leaves it shown.
  const [statuses, setStatuses] = useState<FeedbackStatus[] | null>(null);
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      if (await services.submitFeedback({ category, title, description, contactEmail })) {
        setTitle("");
        setDescription("");
      }
    });
  };
  const lookup = () =>
    run(async () => {
      const found = await services.lookupTickets();
      if (found) setStatuses(found);
    });
  return (
    <section class="settings-card" data-testid="feedback-card">
      <h2>{t("feedback.title")}</h2>
      <form class="settings-form" data-testid="feedback-form" onSubmit={submit}>
        <label>
          {t("feedback.category")}
          <select data-testid="feedback-category" value={category} onChange={(e) => setCategory(e.currentTarget.value as FeedbackCategory)}>
            {FEEDBACK_CATEGORIES.map((c) => (
              <option key={c} value={c}>
                {t(`feedback.category.${c}`)}
              </option>
            ))}
          </select>
        </label>
        <TextField label={t("feedback.subject")} testId="feedback-subject" value={title} onValue={setTitle} />
        <label>
          {t("feedback.description")}
          <textarea data-testid="feedback-description" rows={4} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
        </label>
        <TextField label={t("feedback.contact")} testId="feedback-contact" type="email" value={contactEmail} autocomplete="email" onValue={setContactEmail} />
        <div class="settings-row">
          <button type="submit" data-testid="feedback-submit" disabled={busy || !description.trim()}>
            {t("feedback.submit")}
          </button>
          <button type="button" data-testid="feedback-lookup" disabled={busy} onClick={() => void lookup()}>
            {t("feedback.tickets")}
          </button>
        </div>
      </form>
      {statuses !== null && statuses.length === 0 && <p class="settings-note">{t("feedback.noTickets")}</p>}
      {statuses !== null && statuses.length > 0 && (
        <ul class="service-list" data-testid="feedback-tickets">
          {statuses.map((s) => (
            <li key={s.feedbackId} data-testid="feedback-ticket" data-feedback-id={s.feedbackId}>
              <p data-testid="feedback-ticket-status">{t("feedback.ticketStatus", { id: s.feedbackId, status: s.status })}</p>
              {s.excerpt && <p class="settings-note service-text">{s.excerpt}</p>}
              {s.replies.map((r, i) => (
                <p key={i} class="service-text" data-testid="feedback-reply">
                  {t("feedback.reply", { who: r.responder, text: r.body })}
                </p>
              ))}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/// The cloud's announcements, read when the panel opens and on request.
export function AnnouncementsPanel() {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const services = useAccountServices();
  // The last list that arrived; a failed read leaves it and shows why.
  const [items, setItems] = useState<Announcement[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const load = () =>
    run(async () => {
      const answer = await services.fetchAnnouncements();
      if ("items" in answer) {
        setItems(answer.items);
        setError(null);
      } else {
        setError(answer.error);
      }
    });
  useEffect(() => {
    void load();
  }, [services]);
  const chinese = state.language === "zh-CN";
  const shown = (items ?? []).flatMap((a) => {
    const texts = announcementTexts(a, chinese);
    return texts ? [{ entry: a, texts }] : [];
  });
  return (
    <section class="settings-card" data-testid="announcements-card">
      <h2>{t("announcements.title")}</h2>
      {error !== null && (
        <p class="settings-note" role="status" data-testid="announcements-error">
          {error}
        </p>
      )}
      {items !== null && shown.length === 0 && <p class="settings-note">{t("announcements.empty")}</p>}
      {shown.length > 0 && (
        <ul class="service-list">
          {shown.map(({ entry, texts }) => (
            <li key={entry.id} data-testid="announcement" data-announcement-id={entry.id}>
              <p class="service-title">
                <span data-testid="announcement-title">{texts.title}</span>
                {entry.pinned && <span class="muted"> · {t("announcements.pinned")}</span>}
                {entry.publishedDate && <span class="muted"> · {entry.publishedDate}</span>}
              </p>
              {texts.summary && (
                <p class="settings-note service-text" data-testid="announcement-summary">
                  {texts.summary}
                </p>
              )}
              {texts.body && (
                <p class="service-text" data-testid="announcement-body">
                  {texts.body}
                </p>
              )}
            </li>
          ))}
        </ul>
      )}
      <div class="settings-row">
        <button type="button" data-testid="announcements-refresh" disabled={busy} onClick={() => void load()}>
          {t("announcements.refresh")}
        </button>
      </div>
    </section>
  );
}
