// The profile, password, feedback and announcement screens' logic: readers of the cloud's
// answers under hostile shapes, the announcement text chosen by language (never an HTML
// body), the feedback payload against the native reader's keys, the remembered tickets,
// and the flows' answers and refusals with scripted commands.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { loadTs } from "./loadTs.mjs";

const service = await loadTs("src/native/cloudService.ts");
const { buildCommandArgs } = await loadTs("src/native/args.ts");
const { AccountServices } = await loadTs("src/screens/account/accountServices.ts");
const { AppStore, initialAppState } = await loadTs("src/screens/shared/store.ts");
const { readAccount } = await loadTs("src/native/cloud.ts");

const FULL = {
  id: "ann-1",
  slug: "spring",
  title_zh: "春季版本",
  title_en: "Spring release",
  summary_zh: "新功能",
  summary_en: "<b>New</b> features",
  body_text_zh: "新版本已发布",
  body_text_en: "A new version is out\nsecond line",
  body_html_zh: "<p>新版本 <b>已发布</b></p><script>alert(1)</script>",
  body_html_en: "<p onclick=\"steal()\">A <i>new</i> version</p>",
  pinned: true,
  published_date: "2026-01-01",
};

test("announcements keep their plain-text members only, whatever the shape", () => {
  const read = service.readAnnouncements([FULL, null, 7, "x", [FULL], { id: 5, title_en: ["t"], body_text_en: { a: 1 }, pinned: "yes" }]);
  assert.equal(read.length, 2);
  assert.deepEqual(read[0], {
    id: "ann-1",
    pinned: true,
    publishedDate: "2026-01-01",
    zh: { title: "春季版本", summary: "新功能", body: "新版本已发布" },
    en: { title: "Spring release", summary: "<b>New</b> features", body: "A new version is out\nsecond line" },
  });
  assert.deepEqual(read[1], { id: "#1", pinned: false, publishedDate: "", zh: { title: "", summary: "", body: "" }, en: { title: "", summary: "", body: "" } });
  const all = JSON.stringify(read);
  for (const html of ["<p", "script", "onclick", "<i>"]) assert.ok(!all.includes(html), html);
  for (const hostile of [null, undefined, 3, "[]", {}, { items: [FULL] }]) assert.deepEqual(service.readAnnouncements(hostile), [], String(hostile));
});

test("the text shown is the interface language's; an entry with nothing in it (or only HTML) is not shown", () => {
  const [full, onlyZh, onlyHtml] = service.readAnnouncements([
    FULL,
    { id: "z", body_text_zh: "只有中文" },
    { id: "h", body_html_en: "<p>markup</p>", body_html_zh: "<p>标记</p>" },
  ]);
  const cases = [
    [full, true, { title: "春季版本", summary: "新功能", body: "新版本已发布" }],
    [full, false, { title: "Spring release", summary: "<b>New</b> features", body: "A new version is out\nsecond line" }],
    [onlyZh, true, { title: "", summary: "", body: "只有中文" }],
    [onlyZh, false, null],
    [onlyHtml, true, null],
    [onlyHtml, false, null],
  ];
  for (const [entry, chinese, want] of cases) assert.deepEqual(service.announcementTexts(entry, chinese), want, `${entry.id} ${chinese}`);
});

test("ticket states and receipts are read as texts; entries without an id are dropped", () => {
  const statuses = service.readFeedbackStatuses([
    {
      feedback_id: "fb-1",
      status: "answered",
      category: "bug",
      description_excerpt: "<img src=x onerror=alert(1)>",
      created_at_ms: 5,
      replies: [{ responder_name: "Support", body_text: "<b>on it</b>", created_at_ms: 6 }, null, { body_text: 3 }, "x"],
    },
    { feedback_id: 7 },
    null,
    { status: "open" },
    { feedback_id: "fb-2", status: ["open"], replies: "none", created_at_ms: "9" },
  ]);
  assert.deepEqual(statuses, [
    {
      feedbackId: "fb-1",
      status: "answered",
      category: "bug",
      excerpt: "<img src=x onerror=alert(1)>",
      createdAtMs: 5,
      replies: [{ responder: "Support", body: "<b>on it</b>", createdAtMs: 6 }],
    },
    { feedbackId: "fb-2", status: "", category: "", excerpt: "", createdAtMs: 0, replies: [] },
  ]);
  for (const hostile of [null, {}, "fb-1", { items: [] }]) assert.deepEqual(service.readFeedbackStatuses(hostile), []);
  assert.deepEqual(service.readFeedbackReceipt({ feedback_id: "fb-1", lookup_token: "lt_x", created_at_ms: 1 }), { feedback_id: "fb-1", lookup_token: "lt_x" });
  for (const hostile of [null, [], { feedback_id: "fb-1" }, { feedback_id: "", lookup_token: "t" }, { feedback_id: 1, lookup_token: "t" }])
    assert.equal(service.readFeedbackReceipt(hostile), null, JSON.stringify(hostile));
});

test("remembered tickets: unreadable storage counts as none, newest first, no copies, at most the bound", () => {
  const t = (n) => ({ feedback_id: `fb-${n}`, lookup_token: `lt_${n}` });
  for (const stored of [null, "", "not json", "{}", "7", JSON.stringify([{ feedback_id: 1, lookup_token: "x" }, null, "fb-1"])])
    assert.deepEqual(service.readRememberedTickets(stored), [], String(stored));
  assert.deepEqual(
    service.readRememberedTickets(JSON.stringify([{ ...t(2), extra: "dropped" }, t(1), { ...t(2), lookup_token: "other" }])),
    [t(2), t(1)],
  );
  let list = [];
  for (let n = 1; n <= service.MAX_REMEMBERED_TICKETS + 5; n++) list = service.rememberTicket(list, t(n));
  assert.equal(list.length, service.MAX_REMEMBERED_TICKETS);
  assert.deepEqual(list[0], t(service.MAX_REMEMBERED_TICKETS + 5));
  list = service.rememberTicket(list, t(10));
  assert.deepEqual([list[0], list.length], [t(10), service.MAX_REMEMBERED_TICKETS]);
  assert.equal(list.filter((x) => x.feedback_id === "fb-10").length, 1);
  const many = Array.from({ length: 40 }, (_, i) => t(i));
  assert.equal(service.readRememberedTickets(JSON.stringify(many)).length, service.MAX_REMEMBERED_TICKETS);
});

/// The keys the native reader of a feedback submission takes, from its declaration.
function nativeFeedbackKeys() {
  const header = fileURLToPath(new URL("../../../src/proto/cloud/feedback_records.hpp", import.meta.url));
  const text = readFileSync(header, "utf8");
  const start = text.indexOf("record_fields<proto::cloud::CloudFeedbackSubmitRequest>");
  const block = text.slice(start, text.indexOf("};", start));
  return [...block.matchAll(/(?:required|defaulted|optional)\("([a-z_]+)"/g)].map((m) => m[1]);
}

test("the feedback payload carries exactly the keys the native reader takes, trimmed, and nothing not consented to", () => {
  const keys = nativeFeedbackKeys();
  assert.ok(keys.includes("description") && keys.length >= 10, keys.join());
  const payload = service.feedbackPayload({ category: "bug", title: "  Crash  ", description: " It broke \n", contactEmail: "  " }, " 0.1.8 ");
  assert.deepEqual(Object.keys(payload).sort(), [...keys].sort());
  assert.deepEqual(payload, {
    product: "tavo-remote",
    category: "bug",
    title: "Crash",
    description: "It broke",
    app_version: "0.1.8",
    system_info: null,
    contact_email: null,
    screenshots: [],
    diagnostic_log: null,
    consented_fields: [],
  });
  assert.equal(service.feedbackPayload({ category: "other", title: "", description: "d", contactEmail: " me@x.test " }, null).contact_email, "me@x.test");
  assert.deepEqual(buildCommandArgs("submit_app_feedback", { payload, extra: 1 }), { payload });
});

test("profile arguments: a blank name leaves it, the picture goes only when it changed", () => {
  const cases = [
    [null, " New Name ", "", { displayName: "New Name", avatar: null }],
    [null, "  ", " https://a.test/p.png ", { displayName: null, avatar: "https://a.test/p.png" }],
    ["https://a.test/p.png", "", "https://a.test/p.png", { displayName: null, avatar: null }],
    ["https://a.test/p.png", "", "  ", { displayName: null, avatar: "" }],
  ];
  for (const [avatar, displayName, typed, want] of cases)
    assert.deepEqual(service.profileUpdateArgs({ avatar }, { displayName, avatar: typed }), want, JSON.stringify([avatar, displayName, typed]));
});

/// The flows with a store, scripted answers (a function throws its text) and a storage.
function newServices(answers, stored = null) {
  const store = new AppStore(initialAppState({ view: { view: "main" }, language: "zh-CN", theme: "light", isPhone: false }), () => {});
  const calls = [];
  const saved = new Map(stored === null ? [] : [[service.FEEDBACK_TICKETS_KEY, stored]]);
  const storage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v) };
  const call = async (name, input = {}) => {
    calls.push([name, input]);
    const answer = answers[name];
    if (typeof answer === "function") throw answer(input);
    return answer ?? null;
  };
  const services = new AccountServices({ call, store, storage });
  return { store, calls, saved, services, toasts: () => store.state.toasts.map((t) => [t.tone, t.text]) };
}

const SIGNED_IN = { signed_in: true, email: "a@x.test", display_name: "Old", avatar: "https://a.test/p.png", cloud_url: "https://c.test", device_id: "d1" };

test("a saved profile shows the answer's account; a refusal shows its mapped text and keeps the card", async () => {
  const ok = newServices({ update_account_profile: { ...SIGNED_IN, display_name: "New" } });
  ok.store.set({ account: readAccount(SIGNED_IN) });
  assert.equal(await ok.services.updateProfile({ displayName: " New ", avatar: "https://a.test/p.png" }), true);
  assert.deepEqual(ok.calls, [["update_account_profile", { displayName: "New", avatar: null }]]);
  assert.equal(ok.store.state.account.displayName, "New");
  assert.equal(ok.toasts()[0][0], "info");

  const refused = newServices({ update_account_profile: () => "update profile failed: connection refused" });
  refused.store.set({ account: readAccount(SIGNED_IN) });
  assert.equal(await refused.services.updateProfile({ displayName: "New", avatar: "" }), false);
  assert.equal(refused.store.state.account.displayName, "Old");
  assert.deepEqual(refused.toasts(), [["error", "update profile failed: connection refused"]]);
});

test("password change and reset: the answers and refusals, with the page's language as the mail's locale", async () => {
  const a = newServices({ change_cloud_password: null, request_cloud_password_reset: 60, confirm_cloud_password_reset: () => "invalid reset code" });
  assert.equal(await a.services.changePassword("old-pw", "new-pw-1"), true);
  assert.equal(await a.services.requestPasswordReset(" a@x.test ", ""), 60);
  assert.equal(await a.services.confirmPasswordReset({ email: "a@x.test", code: " 100001 ", newPassword: " pw with spaces ", cloudUrl: "" }), false);
  assert.deepEqual(a.calls, [
    ["change_cloud_password", { currentPassword: "old-pw", newPassword: "new-pw-1" }],
    ["request_cloud_password_reset", { email: "a@x.test", locale: "zh-CN", cloudUrl: "" }],
    ["confirm_cloud_password_reset", { email: "a@x.test", code: "100001", newPassword: " pw with spaces ", cloudUrl: "" }],
  ]);
  assert.deepEqual(a.toasts().map(([tone]) => tone), ["info", "error"]);
  assert.equal(a.toasts()[1][1], "invalid reset code");

  const b = newServices({ change_cloud_password: () => "current password is incorrect", request_cloud_password_reset: () => "AUTH_COOLDOWN: retry in 42s" });
  assert.equal(await b.services.changePassword("wrong", "new-pw-1"), false);
  assert.equal(await b.services.requestPasswordReset("a@x.test", ""), null);
  assert.deepEqual(b.toasts(), [["error", "current password is incorrect"], ["error", "认证尝试次数过多，安全冷却中，请在 42 秒后重试"]]);
  // A cool-down the native side does not give as a positive number reads as none.
  for (const odd of [0, -5, "60", null, Number.NaN]) {
    const c = newServices({ request_cloud_password_reset: odd });
    assert.equal(await c.services.requestPasswordReset("a@x.test", ""), 0, String(odd));
  }
});

test("feedback: the receipt's ticket is remembered in the page's storage and looked up; failures keep what was shown", async () => {
  const earlier = JSON.stringify([{ feedback_id: "fb-1", lookup_token: "lt_1" }]);
  const f = newServices(
    {
      submit_app_feedback: { feedback_id: "fb-2", lookup_token: "lt_2", created_at_ms: 1 },
      lookup_app_feedback_tickets: [{ feedback_id: "fb-2", status: "open" }],
    },
    earlier,
  );
  f.store.set({ buildFlavor: { app_version: "0.1.8.0065" } });
  const ticket = await f.services.submitFeedback({ category: "bug", title: "t", description: "d", contactEmail: "" });
  assert.deepEqual(ticket, { feedback_id: "fb-2", lookup_token: "lt_2" });
  assert.equal(f.calls[0][1].payload.app_version, "0.1.8.0065");
  assert.deepEqual(JSON.parse(f.saved.get(service.FEEDBACK_TICKETS_KEY)), [ticket, { feedback_id: "fb-1", lookup_token: "lt_1" }]);
  const found = await f.services.lookupTickets();
  assert.deepEqual(f.calls[1], ["lookup_app_feedback_tickets", { tickets: [ticket, { feedback_id: "fb-1", lookup_token: "lt_1" }] }]);
  assert.deepEqual(found.map((s) => [s.feedbackId, s.status]), [["fb-2", "open"]]);

  const g = newServices({ submit_app_feedback: { feedback_id: "fb-3" }, lookup_app_feedback_tickets: () => "feedback lookup failed: timed out" }, earlier);
  assert.equal(await g.services.submitFeedback({ category: "bug", title: "", description: "d", contactEmail: "" }), null);
  assert.equal(g.saved.get(service.FEEDBACK_TICKETS_KEY), earlier, "a receipt without a ticket is not remembered");
  assert.equal(await g.services.lookupTickets(), null);
  assert.deepEqual(g.toasts().map(([tone]) => tone), ["error", "error"]);

  const none = newServices({});
  assert.deepEqual(await none.services.lookupTickets(), []);
  assert.deepEqual(none.calls, [], "nothing to look up, nothing asked");
});

test("announcements: the list, or the mapped refusal in its place", async () => {
  const a = newServices({ fetch_official_announcements: [FULL] });
  const ok = await a.services.fetchAnnouncements();
  assert.equal(ok.items[0].zh.body, "新版本已发布");
  const b = newServices({ fetch_official_announcements: () => "" });
  assert.deepEqual(await b.services.fetchAnnouncements(), { error: "远程操作未能完成，请检查连接和权限" });
  assert.deepEqual(b.toasts(), []);
});
