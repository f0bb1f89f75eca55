// What a page without a session of the running program tells its user, by the shell's
// reason, in both interface languages.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { sessionFailureKind, sessionFailureTexts } = await loadTs(
  "src/screens/launch/failureReasons.ts",
);
const { CATALOG, LANGUAGES } = await loadTs("src/i18n/catalog.ts");

test("each reason of the shell names its kind", () => {
  const cases = [
    ["SHELL_CODE_USED: launch code already used", "used"],
    ["SHELL_CODE_EXPIRED: launch code expired", "expired"],
    ["SHELL_CODE_UNKNOWN: launch code not issued by this run of the program", "unknown"],
    ["SHELL_TOKEN: this page holds no session of this run", "earlierRun"],
    ["SHELL_STOPPED: nothing answers at this page's address any more", "stopped"],
    ["SHELL_SESSION: open the address the program printed to reach it", "noAddress"],
    ["SHELL_SESSION: the program refused this address (400)", "noAddress"],
    ["", "noAddress"],
    ["shell_code_used: lower case is no code", "noAddress"],
    ["SHELL_CODE_USED without a colon", "noAddress"],
  ];
  for (const [reason, kind] of cases) assert.equal(sessionFailureKind(reason), kind, reason);
});

test("every kind has its title and explanation in every language", () => {
  for (const kind of ["used", "expired", "unknown", "earlierRun", "stopped", "noAddress"]) {
    const { title, detail } = sessionFailureTexts(kind);
    for (const key of [title, detail, "launch.newAddress", "launch.newAddressAfter"]) {
      for (const language of LANGUAGES) assert.ok(CATALOG[key]?.[language], `${key} in ${language}`);
    }
  }
});
