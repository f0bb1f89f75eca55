// Staging a picked package in chunks.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { stagingChunks, newUploadId, stagePackage, stagedFile } = await loadTs("src/native/staging.ts");

test("2.5 MiB goes as 1 MiB + 1 MiB + 0.5 MiB, only the first resetting", () => {
  assert.deepEqual(stagingChunks(2.5 * 1048576), [
    { offset: 0, length: 1048576, reset: true },
    { offset: 1048576, length: 1048576, reset: false },
    { offset: 2097152, length: 524288, reset: false },
  ]);
  assert.deepEqual(stagingChunks(0), [{ offset: 0, length: 0, reset: true }]);
  assert.deepEqual(stagingChunks(1048576), [{ offset: 0, length: 1048576, reset: true }]);
  assert.equal(stagingChunks(1048577).length, 2);
});

test("the upload id is the time, a dash and eight base-36 characters", () => {
  const values = [0, 0.999, 0.5, 10 / 36, 35 / 36, 0.1, 0.2, 0.3];
  assert.equal(newUploadId(1700000000123, () => values.shift()), "1700000000123-0ziaz37a");
  assert.match(newUploadId(), /^\d{13}-[0-9a-z]{8}$/);
});

test("the chunks carry the bytes as arrays of byte values and the last answer is the staged path", async () => {
  const bytes = new Uint8Array(2.5 * 1048576);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 0xff;
  const calls = [];
  const path = await stagePackage(stagedFile(new Blob([bytes])), "app.apk", async (args) => {
    calls.push(args);
    return `/data/staged/${args.uploadId}/app.apk`;
  }, "1-abcdefgh");
  assert.equal(path, "/data/staged/1-abcdefgh/app.apk");
  assert.deepEqual(calls.map((c) => [c.uploadId, c.fileName, c.chunk.length, c.reset]), [
    ["1-abcdefgh", "app.apk", 1048576, true],
    ["1-abcdefgh", "app.apk", 1048576, false],
    ["1-abcdefgh", "app.apk", 524288, false],
  ]);
  assert.ok(Array.isArray(calls[1].chunk));
  assert.deepEqual(calls[2].chunk.slice(0, 3), [...bytes.subarray(2097152, 2097155)]);
  assert.deepEqual(JSON.parse(JSON.stringify(calls.flatMap((c) => c.chunk))).length, bytes.length);
});

test("an empty file is one empty chunk; a failed chunk stops the upload", async () => {
  const calls = [];
  await stagePackage(stagedFile(new Uint8Array(0)), "e.apk", async (a) => (calls.push(a), "/p/e.apk"), "u");
  assert.deepEqual(calls, [{ uploadId: "u", fileName: "e.apk", chunk: [], reset: true }]);
  let n = 0;
  await assert.rejects(
    stagePackage(stagedFile(new Uint8Array(3 * 1048576)), "f.apk", async () => {
      if (++n === 2) throw "INVALID_ARGUMENT: chunk out of order";
      return "/p";
    }),
    /chunk out of order/,
  );
  assert.equal(n, 2);
});
