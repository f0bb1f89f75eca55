// The account's own screens against the real program and the test cloud: the cloud's
// announcements as text (their HTML bodies never inserted), the profile (edited here and
// changed from the cloud), a password change, a password reset from the sign-in form with
// the code the cloud mailed, and feedback looked up by the ticket the page remembers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openSettings, saveScreenshot, waitFor } from "../browser/appHarness.mjs";
import { cloudControl, signInOnPage, startCloudPage } from "../browser/testCloud.mjs";

const EMAIL = "profile-owner@example.test";
const FIRST_PASSWORD = "First-Horse-7";
const CHANGED_PASSWORD = "Second-Horse-8";
const RESET_PASSWORD = "Third-Horse-9";
const NAME = "Profile Owner";

const ctx = { cloud: null, program: null, browser: null, dir: null };

/// A call on the cloud's control port: the JSON answer, or a failure with its status.
const control = (method, path, body) => cloudControl(ctx.cloud.info, method, path, body);

/// The requests the cloud received for `method` and a path starting with `prefix`.
async function cloudRequests(method, prefix) {
  const { requests } = await control("GET", "/requests");
  return requests.filter((r) => r.method === method && r.target.startsWith(prefix));
}

before(async () => {
  Object.assign(ctx, await startCloudPage({ name: "account-profile", cloudArgs: ["--account", `${EMAIL}:${FIRST_PASSWORD}:${NAME}`] }));
});

after(async () => {
  await ctx.stop?.();
});

const invoke = (command, args = {}) => ctx.browser.page.evaluate(([c, a]) => window.__TAVO_SHELL__.invoke(c, a), [command, args]);

const signIn = (page, password) => signInOnPage(page, { email: EMAIL, password });

async function signOut(page) {
  await page.getByTestId("account-sign-out").click();
  await page.getByTestId("sign-in-form").waitFor();
}

const toast = (page, text) => page.getByTestId("toast").filter({ hasText: text });

/// Fills a form's secret fields, submits it, waits for the answer's toast and checks that
/// every field was emptied (or went with its form).
async function sendSecrets(page, fields, submit, answer) {
  for (const [field, value] of fields) await field.fill(value);
  await page.getByTestId(submit).click();
  await toast(page, answer).waitFor();
  const left = async (field) => ((await field.count()) === 0 ? "" : field.inputValue());
  assert.deepEqual(await Promise.all(fields.map(([field]) => left(field))), fields.map(() => ""));
}

test("announcements show their text bodies in the page's language; nothing of their HTML bodies reaches the page", async () => {
  const { page } = ctx.browser;
  await openSettings(page, "about");
  const entry = page.getByTestId("announcement");
  await entry.first().waitFor();
  // The entry the cloud sent with no text at all is not shown.
  assert.equal(await entry.count(), 1);
  assert.equal(await entry.getByTestId("announcement-title").textContent(), "Spring release");
  assert.equal(await entry.getByTestId("announcement-summary").textContent(), "New features");
  assert.equal(await entry.getByTestId("announcement-body").textContent(), "A new version is out");

  await page.getByTestId("settings-language").selectOption("zh-CN");
  await entry.getByTestId("announcement-title").filter({ hasText: "春季版本" }).waitFor();
  assert.equal(await entry.getByTestId("announcement-body").textContent(), "新版本已发布");
  await saveScreenshot(page, "account-announcements-zh");

  // The HTML bodies carry <p>, <b>, <i>, an onclick attribute, an entity and a script:
  // none of them is in the document, as an element or as text.
  const leaked = await page.evaluate(() => ({
    elements: document.querySelectorAll("section b, section i, [onclick]").length,
    scripts: [...document.scripts].filter((s) => s.textContent.includes("alert")).length,
    text: ["steal()", "alert(1)", "version & more", "&amp;", "<p"].filter((t) => document.body.textContent.includes(t)),
  }));
  assert.deepEqual(leaked, { elements: 0, scripts: 0, text: [] });
  await page.getByTestId("settings-language").selectOption("en-US");
  await entry.getByTestId("announcement-title").filter({ hasText: "Spring release" }).waitFor();
});

test("the profile: a name saved here shows on the card and reaches the cloud; a change the cloud announces replaces the shown account", async () => {
  const { page } = ctx.browser;
  await signIn(page, FIRST_PASSWORD);
  const card = page.getByTestId("account-card");
  assert.equal(await card.getByTestId("account-name").textContent(), NAME);
  assert.equal(await page.getByTestId("profile-name").inputValue(), NAME);

  const renamed = "Renamed <i>Owner</i>";
  await page.getByTestId("profile-name").fill(renamed);
  await page.getByTestId("profile-save").click();
  await toast(page, "Profile saved").waitFor();
  await card.getByTestId("account-name").filter({ hasText: renamed }).waitFor();
  assert.equal(await card.locator("i").count(), 0, "the name is text");
  assert.equal(await page.getByTestId("profile-name").inputValue(), renamed);
  const puts = await cloudRequests("PUT", "/v1/auth/profile");
  assert.equal(puts.length, 1);
  assert.deepEqual(JSON.parse(puts[0].body), { display_name: renamed });
  assert.equal((await invoke("get_account_session")).display_name, renamed);

  // The cloud tells the device's mesh session of a change made elsewhere: the card follows.
  const deviceId = (await invoke("get_account_session")).device_id;
  await waitFor(async () => (await control("GET", `/signal/record?device_id=${encodeURIComponent(deviceId)}`)).connected, 60_000, "the mesh session is up");
  const elsewhere = "Named Elsewhere";
  await control("POST", "/signal/push", {
    device_id: deviceId,
    message: { type: "profile_updated", payload: { display_name: elsewhere, avatar: "https://cdn.example.test/me.png", updated_at_ms: 1 } },
  });
  await card.getByTestId("account-name").filter({ hasText: elsewhere }).waitFor({ timeout: 30_000 });
  assert.equal(await page.getByTestId("profile-avatar").inputValue(), "https://cdn.example.test/me.png");
  assert.equal(await card.locator("img").count(), 0, "the picture's address is never loaded");
  await ctx.program.waitForLine((l) => l.includes("account-profile-updated") && l.includes(elsewhere));
});

test("a password change: a wrong current password is refused with its text; both fields are emptied either way; the new password signs in", async () => {
  const { page } = ctx.browser;
  const current = page.getByTestId("password-current");
  const next = page.getByTestId("password-new");
  await sendSecrets(page, [[current, "not-my-password"], [next, CHANGED_PASSWORD]], "password-submit", "current password is incorrect");
  await sendSecrets(page, [[current, FIRST_PASSWORD], [next, CHANGED_PASSWORD]], "password-submit", "Password changed");
  assert.ok(!(await page.content()).includes(CHANGED_PASSWORD), "no password stays in the page");

  await signOut(page);
  await page.getByTestId("sign-in-email").fill(EMAIL);
  await page.getByTestId("sign-in-password").fill(FIRST_PASSWORD);
  await page.getByTestId("sign-in-submit").click();
  await waitFor(async () => (await page.getByTestId("sign-in-password").inputValue()) === "", 30_000, "the old password refused");
  assert.equal((await invoke("get_account_session")).signed_in, false);
  await page.getByTestId("sign-in-password").fill(CHANGED_PASSWORD);
  await page.getByTestId("sign-in-submit").click();
  await page.getByTestId("account-email").filter({ hasText: EMAIL }).waitFor();
  await signOut(page);
});

test("a password reset from the sign-in form: the mailed code sets a new password; a wrong code is refused; code and password are emptied either way", async () => {
  const { page } = ctx.browser;
  await openSettings(page, "account");
  await page.getByTestId("sign-in-email").fill(EMAIL);
  await page.getByTestId("reset-open").click();
  await page.getByTestId("reset-send").click();
  assert.match(await page.getByTestId("reset-sent").textContent(), /60 s/);
  const [forgot] = await cloudRequests("POST", "/v1/auth/password/forgot");
  assert.deepEqual(JSON.parse(forgot.body), { email: EMAIL, locale: "en-US" });
  const { code } = await control("GET", `/reset-code?email=${encodeURIComponent(EMAIL)}`);

  const codeField = page.getByTestId("reset-code");
  const password = page.getByTestId("reset-new-password");
  await sendSecrets(page, [[codeField, code === "999999" ? "999998" : "999999"], [password, RESET_PASSWORD]], "reset-confirm", "invalid reset code");
  await sendSecrets(page, [[codeField, code], [password, RESET_PASSWORD]], "reset-confirm", "Password reset");
  await page.getByTestId("reset-form").waitFor({ state: "detached" });
  await signIn(page, RESET_PASSWORD);
});

test("feedback: sent with what the user gave and nothing more, its ticket remembered by the page (also after a reload) and its reply shown as text", async () => {
  const { page } = ctx.browser;
  await openSettings(page, "about");
  await page.getByTestId("feedback-category").selectOption("suggestion");
  await page.getByTestId("feedback-subject").fill("Frozen picture");
  await page.getByTestId("feedback-description").fill("The picture froze <b>twice</b>");
  await page.getByTestId("feedback-contact").fill("reachme@example.test");
  await page.getByTestId("feedback-submit").click();
  const sent = toast(page, "Feedback sent as fb-");
  await sent.waitFor();
  const id = /fb-\d+/.exec(await sent.textContent())[0];
  const [submit] = await cloudRequests("POST", "/v1/feedback/submit");
  const body = JSON.parse(submit.body);
  // The native side read the page's payload (the unit tests hold its keys to the reader's)
  // and sent on what was given: nothing about the device, no log, no screenshot.
  assert.deepEqual(body, {
    product: "tavo-remote",
    category: "suggestion",
    title: "Frozen picture",
    description: "The picture froze <b>twice</b>",
    app_version: body.app_version,
    contact_email: "reachme@example.test",
    screenshots: [],
    consented_fields: [],
  });
  assert.match(body.app_version, /^\d+\.\d+/);
  assert.equal(await page.getByTestId("feedback-description").inputValue(), "");

  await page.getByTestId("feedback-lookup").click();
  const ticket = page.locator(`[data-testid="feedback-ticket"][data-feedback-id="${id}"]`);
  await ticket.getByTestId("feedback-ticket-status").filter({ hasText: `${id}: open` }).waitFor();

  // Support answers; the page, reloaded, still knows its ticket and shows the reply as text.
  await control("POST", "/feedback-reply", { feedback_id: id, responder: "Support", text: "Fixed in <b>0.1.9</b>" });
  await page.reload();
  await page.getByTestId("app-version").waitFor();
  await openSettings(page, "about");
  await page.getByTestId("feedback-lookup").click();
  await ticket.getByTestId("feedback-ticket-status").filter({ hasText: `${id}: answered` }).waitFor();
  assert.equal(await ticket.getByTestId("feedback-reply").textContent(), "Support: Fixed in <b>0.1.9</b>");
  assert.equal(await page.getByTestId("feedback-card").locator("b").count(), 0);
  const [lookup] = (await cloudRequests("POST", "/v1/feedback/lookup")).slice(-1);
  assert.deepEqual(JSON.parse(lookup.body).tickets.map((t) => t.feedback_id), [id]);
  await saveScreenshot(page, "account-feedback");
});
