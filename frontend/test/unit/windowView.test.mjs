// A window's view from its query string, and its starting language and theme.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { chooseWindowView, isStandaloneWindowLabel, initialLanguage, initialTheme } = await loadTs("src/native/windowView.ts");

test("each view and what it needs", () => {
  const launch = encodeURIComponent("tavoremote://launch?host=h1&target=t1&pkg=com.a&title=Game&standalone=0");
  const cases = [
    ["", { view: "main" }],
    ["?view=other", { view: "main" }],
    ["?view=host-guard", { view: "host-guard" }],
    ["?view=crash", { view: "crash" }],
    ["?view=settings", { view: "settings" }],
    ["?view=vm&hostId=h&targetId=t", { view: "vm", hostId: "h", targetId: "t" }],
    ["?view=vm&hostId=h", { view: "main" }],
    ["?view=vm&hostId=h&targetId=", { view: "main" }],
    [
      `?view=standalone&uri=${launch}`,
      {
        view: "standalone",
        launch: { host: "h1", target: "t1", pkg: "com.a", orientation: null, title: "Game", addr: null, standalone: false },
      },
    ],
    [`?view=standalone&uri=${encodeURIComponent("tavoremote://launch?host=h&target=t")}`, { view: "main" }],
    [`?view=standalone&uri=${encodeURIComponent("https://x/launch?host=h&target=t&pkg=p")}`, { view: "main" }],
  ];
  for (const [search, expected] of cases) assert.deepEqual(chooseWindowView(search), expected, search);
  const standalone = chooseWindowView(`?view=standalone&uri=${encodeURIComponent("tavoremote://launch?host=h&target=t&pkg=p")}`);
  assert.equal(standalone.launch.standalone, true);
});

test("standalone window labels", () => {
  assert.equal(isStandaloneWindowLabel("remote-standalone-42"), true);
  assert.equal(isStandaloneWindowLabel("remote-vm-a"), true);
  assert.equal(isStandaloneWindowLabel("remote-standalone"), false);
  assert.equal(isStandaloneWindowLabel("main"), false);
});

test("language and theme: query, then storage, then the default", () => {
  const store = (values) => ({ getItem: (k) => values[k] ?? null });
  assert.equal(initialLanguage("", store({})), "en-US");
  assert.equal(initialLanguage("", store({ tavo_remote_ui_language: "zh-CN" })), "zh-CN");
  assert.equal(initialLanguage("?lang=en-US", store({ tavo_remote_ui_language: "zh-CN" })), "en-US");
  assert.equal(initialLanguage("?lang=fr", store({ tavo_remote_ui_language: "xx" })), "en-US");
  assert.equal(initialTheme("", store({}), true), "dark");
  assert.equal(initialTheme("", store({}), false), "light");
  assert.equal(initialTheme("", store({ "tavo-remote-theme": "dark" }), false), "dark");
  assert.equal(initialTheme("?theme=light", store({ "tavo-remote-theme": "dark" }), true), "light");
});
