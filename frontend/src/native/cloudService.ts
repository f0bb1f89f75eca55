// What the page reads out of the answers of the cloud's service commands (announcements,
// feedback receipts and ticket states) and what it sends with them. Every value is a text
// from the cloud: the readers keep only values of the expected type, and an announcement
// keeps its plain-text members only; its HTML bodies are never read.

import { asArray, asText, isObject, readRecord, readRecords, type FieldTable } from "./values";

/// The texts of an announcement in one interface language.
export interface AnnouncementTexts {
  title: string;
  summary: string;
  body: string;
}

/// One announcement of `fetch_official_announcements`, with its texts in both languages.
export interface Announcement {
  id: string;
  pinned: boolean;
  publishedDate: string;
  zh: AnnouncementTexts;
  en: AnnouncementTexts;
}

/// The announcements as listed; entries that are not objects are left out.
const ANNOUNCEMENT = {
  pinned: ["flag", "pinned"],
  publishedDate: ["text", "published_date"],
  zh: (o) => readRecord(o, { title: ["text", "title_zh"], summary: ["text", "summary_zh"], body: ["text", "body_text_zh"] } as const),
  en: (o) => readRecord(o, { title: ["text", "title_en"], summary: ["text", "summary_en"], body: ["text", "body_text_en"] } as const),
} as const satisfies FieldTable;

/// The announcements as listed; entries that are not objects are left out.
export function readAnnouncements(value: unknown): Announcement[] {
  return asArray(value)
    .filter(isObject)
    .map((o, index) => ({ id: asText(o.id) || `#${index}`, ...readRecord(o, ANNOUNCEMENT) }));
}

/// The texts shown in the interface language, or null when the entry has none in it.
export function announcementTexts(entry: Announcement, chinese: boolean): AnnouncementTexts | null {
  const texts = chinese ? entry.zh : entry.en;
  return texts.title || texts.summary || texts.body ? texts : null;
}

/// A ticket as the lookup names it: the receipt's id and lookup token.
export interface FeedbackTicket {
  feedback_id: string;
  lookup_token: string;
}

/// The receipt of `submit_app_feedback`, or null when it names no ticket.
const FEEDBACK_TICKET = { feedback_id: ["text", "feedback_id"], lookup_token: ["text", "lookup_token"] } as const satisfies FieldTable;

export function readFeedbackReceipt(value: unknown): FeedbackTicket | null {
  const ticket = readRecord(value, FEEDBACK_TICKET);
  return ticket.feedback_id && ticket.lookup_token ? ticket : null;
}

/// The page remembers the tickets it submitted (the native side keeps none), newest first.
export const FEEDBACK_TICKETS_KEY = "tavo_remote_feedback_tickets";
export const MAX_REMEMBERED_TICKETS = 20;

/// The remembered tickets from their stored text; anything unreadable counts as none.
export function readRememberedTickets(stored: string | null): FeedbackTicket[] {
  let value: unknown = null;
  try {
    value = stored ? JSON.parse(stored) : null;
  } catch {
    return [];
  }
  const out: FeedbackTicket[] = [];
  for (const entry of asArray(value)) {
    const ticket = readFeedbackReceipt(entry);
    if (ticket && !out.some((t) => t.feedback_id === ticket.feedback_id)) out.push(ticket);
    if (out.length === MAX_REMEMBERED_TICKETS) break;
  }
  return out;
}

/// The list with `ticket` first, without an older copy of it, at most the bound long.
export function rememberTicket(tickets: FeedbackTicket[], ticket: FeedbackTicket): FeedbackTicket[] {
  return [ticket, ...tickets.filter((t) => t.feedback_id !== ticket.feedback_id)].slice(0, MAX_REMEMBERED_TICKETS);
}

export interface FeedbackReply {
  responder: string;
  body: string;
  createdAtMs: number;
}

/// A ticket's state as `lookup_app_feedback_tickets` answers it.
export interface FeedbackStatus {
  feedbackId: string;
  status: string;
  category: string;
  excerpt: string;
  createdAtMs: number;
  replies: FeedbackReply[];
}

const FEEDBACK_REPLY = {
  responder: ["text", "responder_name"],
  body: ["text", "body_text"],
  createdAtMs: ["number", "created_at_ms"],
} as const satisfies FieldTable;

const FEEDBACK_STATUS = {
  feedbackId: ["text", "feedback_id"],
  status: ["text", "status"],
  category: ["text", "category"],
  excerpt: ["text", "description_excerpt"],
  createdAtMs: ["number", "created_at_ms"],
  // Replies with neither a body nor a responder are left out.
  replies: (o) => readRecords(o.replies, FEEDBACK_REPLY, (r) => r.body !== "" || r.responder !== ""),
} as const satisfies FieldTable;

/// The tickets as looked up; entries without a feedback id are left out.
export const readFeedbackStatuses = (value: unknown): FeedbackStatus[] =>
  readRecords(value, FEEDBACK_STATUS, (status) => status.feedbackId !== "");

export const FEEDBACK_PRODUCT = "tavo-remote";
export const FEEDBACK_CATEGORIES = ["bug", "suggestion", "other"] as const;
export type FeedbackCategory = (typeof FEEDBACK_CATEGORIES)[number];

export interface FeedbackForm {
  category: FeedbackCategory;
  title: string;
  description: string;
  contactEmail: string;
}

/// The payload of `submit_app_feedback`: the keys the native reader takes, no others. No
/// device details, log or screenshot go out: nothing was consented to.
export function feedbackPayload(form: FeedbackForm, appVersion: string | null): Record<string, unknown> {
  const contact = form.contactEmail.trim();
  return {
    product: FEEDBACK_PRODUCT,
    category: form.category,
    title: form.title.trim(),
    description: form.description.trim(),
    app_version: appVersion?.trim() || null,
    system_info: null,
    contact_email: contact || null,
    screenshots: [],
    diagnostic_log: null,
    consented_fields: [],
  };
}

/// The arguments of `update_account_profile`: a blank name leaves the name as it is; the
/// avatar is sent only when it changed (a cleared one as "", which removes it).
export function profileUpdateArgs(
  current: { avatar: string | null },
  form: { displayName: string; avatar: string },
): { displayName: string | null; avatar: string | null } {
  const avatar = form.avatar.trim();
  return {
    displayName: form.displayName.trim() || null,
    avatar: avatar === (current.avatar ?? "") ? null : avatar,
  };
}
