// The account's own screens beyond signing in: the profile, a password change, a password
// reset from the sign-in form, feedback with its tickets, and the cloud's announcements.
// Every refusal is shown through the error mapping and changes nothing on screen; the
// callers keep what they showed before. Passwords and reset codes are handed to the
// command once: the forms drop them from their state when these calls return, whatever
// the answer.
import { readAccount } from "../../native/cloud";
import { errorText } from "../../native/errors";
import {
  FEEDBACK_TICKETS_KEY,
  feedbackPayload,
  profileUpdateArgs,
  readAnnouncements,
  readFeedbackReceipt,
  readFeedbackStatuses,
  readRememberedTickets,
  rememberTicket,
  type Announcement,
  type FeedbackForm,
  type FeedbackStatus,
  type FeedbackTicket,
} from "../../native/cloudService";
import type { Invoke } from "../shared/connectFlow";
import type { AppStore } from "../shared/store";

/// Where the page keeps the tickets it submitted (the page's own local storage).
export type TicketStorage = Pick<Storage, "getItem" | "setItem">;

export interface AccountServicesDeps {
  call: Invoke;
  store: AppStore;
  /// Null when the page has no storage: tickets are then remembered for this page load.
  storage: TicketStorage | null;
}

export class AccountServices {
  #tickets: FeedbackTicket[];

  constructor(private readonly deps: AccountServicesDeps) {
    this.#tickets = readRememberedTickets(this.#read());
  }

  #read(): string | null {
    try {
      return this.deps.storage?.getItem(FEEDBACK_TICKETS_KEY) ?? null;
    } catch {
      return null;
    }
  }

  /// Runs one command; a refusal is shown and answers null.
  async #run<T>(command: () => Promise<T>): Promise<{ value: T } | null> {
    try {
      return { value: await command() };
    } catch (error) {
      this.deps.store.toastError(error);
      return null;
    }
  }

  /// Saves the name and picture address; the card shows the account the answer names.
  async updateProfile(form: { displayName: string; avatar: string }): Promise<boolean> {
    const { call, store } = this.deps;
    const args = profileUpdateArgs({ avatar: store.state.account?.avatar ?? null }, form);
    const answer = await this.#run(() => call("update_account_profile", args));
    if (!answer) return false;
    store.set({ account: readAccount(answer.value) });
    store.toastKey("profile.savedToast");
    return true;
  }

  async changePassword(currentPassword: string, newPassword: string): Promise<boolean> {
    const done = await this.#run(() => this.deps.call("change_cloud_password", { currentPassword, newPassword }));
    if (done) this.deps.store.toastKey("password.changedToast");
    return done !== null;
  }

  /// Asks the cloud to mail a reset code; answers the seconds before another may be asked.
  async requestPasswordReset(email: string, cloudUrl: string): Promise<number | null> {
    const { call, store } = this.deps;
    const answer = await this.#run(() =>
      call("request_cloud_password_reset", { email: email.trim(), locale: store.state.language, cloudUrl }),
    );
    if (!answer) return null;
    const secs = answer.value;
    return typeof secs === "number" && Number.isFinite(secs) && secs > 0 ? Math.round(secs) : 0;
  }

  async confirmPasswordReset(input: { email: string; code: string; newPassword: string; cloudUrl: string }): Promise<boolean> {
    const done = await this.#run(() =>
      this.deps.call("confirm_cloud_password_reset", {
        email: input.email.trim(),
        code: input.code.trim(),
        newPassword: input.newPassword,
        cloudUrl: input.cloudUrl,
      }),
    );
    if (done) this.deps.store.toastKey("reset.doneToast");
    return done !== null;
  }

  /// Sends the feedback and remembers its ticket for later lookups.
  async submitFeedback(form: FeedbackForm): Promise<FeedbackTicket | null> {
    const { call, store } = this.deps;
    const version = store.state.buildFlavor?.app_version;
    const answer = await this.#run(() =>
      call("submit_app_feedback", { payload: feedbackPayload(form, typeof version === "string" ? version : null) }),
    );
    if (!answer) return null;
    const ticket = readFeedbackReceipt(answer.value);
    if (!ticket) {
      store.toastError("");
      return null;
    }
    this.#tickets = rememberTicket(this.#tickets, ticket);
    try {
      this.deps.storage?.setItem(FEEDBACK_TICKETS_KEY, JSON.stringify(this.#tickets));
    } catch {
      // A full or closed storage keeps the ticket for this page load only.
    }
    store.toastKey("feedback.sentToast", { id: ticket.feedback_id });
    return ticket;
  }

  /// The states of the remembered tickets; null when the lookup failed.
  async lookupTickets(): Promise<FeedbackStatus[] | null> {
    if (this.#tickets.length === 0) return [];
    const tickets = this.#tickets.map((t) => ({ ...t }));
    const answer = await this.#run(() => this.deps.call("lookup_app_feedback_tickets", { tickets }));
    return answer && readFeedbackStatuses(answer.value);
  }

  /// The cloud's announcements, or the mapped refusal to show in their place (they are
  /// read when the panel opens, not at the user's request: no toast).
  async fetchAnnouncements(): Promise<{ items: Announcement[] } | { error: string }> {
    try {
      return { items: readAnnouncements(await this.deps.call("fetch_official_announcements")) };
    } catch (error) {
      return { error: errorText(error, this.deps.store.state.language) };
    }
  }
}
