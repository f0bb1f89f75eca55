// A computer's sign-in link the program was opened with: which values count as one.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { readQrLink, QR_LINK_MAX_BYTES } = await loadTs("src/screens/shared/qrLink.ts");

test("only a qrlogin link of the program's scheme, as written and within the bound, is taken", () => {
  const link = "tavoremote://qrlogin?v=1&id=q1&dev=desk-1&name=Mac%20mini";
  const atBound = link + "&x=" + "é".repeat((QR_LINK_MAX_BYTES - link.length - 3) / 2);
  const cases = [
    [link, link],
    [atBound, atBound],
    [atBound + "a", null],
    ["TAVOREMOTE://qrlogin?id=q1&dev=d", null],
    ["tavoremote://QRLOGIN?id=q1&dev=d", null],
    [" tavoremote://qrlogin?id=q1&dev=d", null],
    ["tavoremote://qrlogin?id=q1\n&dev=d", null],
    ["tavoremote://launch?host=h&target=t&pkg=a.b", null],
    ["https://example.test/qrlogin?id=q1&dev=d", null],
    [{ uri: link }, null],
    [null, null],
  ];
  for (const [value, want] of cases) assert.equal(readQrLink(value), want, JSON.stringify(value)?.slice(0, 60));
});
