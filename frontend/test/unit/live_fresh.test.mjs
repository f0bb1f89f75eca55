// A painted picture counts as new only when its content differs from the one before it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { rowPrint, FreshPictures, PrintBuffers } = await loadTs("src/live/freshPictures.ts");

test("a row's print changes with any byte of the row and with no byte beside it", () => {
  // Rows of 10 bytes 12 apart, from byte 4, so that words and single bytes are both read.
  const plane = new Uint8Array(4 + 3 * 12).map((_, i) => (i * 37) & 0xff);
  const print = rowPrint(plane, 4, 12, 10, 3);
  assert.equal(print.length, 3);
  for (const [at, row] of [[4, 0], [13, 0], [16, 1], [25, 1], [28 + 9, 2]]) {
    const changed = plane.slice();
    changed[at] ^= 1;
    const other = rowPrint(changed, 4, 12, 10, 3);
    assert.deepEqual([...other].map((h, r) => h !== print[r]), [0, 1, 2].map((r) => r === row), `byte ${at}`);
  }
  // The padding past a row's width and the bytes before the plane are no part of it.
  for (const at of [0, 3, 14, 15, 26, 27]) {
    const changed = plane.slice();
    changed[at] ^= 0xff;
    assert.deepEqual(rowPrint(changed, 4, 12, 10, 3), print, `byte ${at}`);
  }
  // Unaligned, the same bytes give the same print.
  const shifted = new Uint8Array(plane.length + 1);
  shifted.set(plane, 1);
  assert.deepEqual(rowPrint(shifted, 5, 12, 10, 3), print);
  assert.equal(rowPrint(plane, 0, 4, 4, 0).length, 0);
});

test("new pictures and their bits are counted per second; a repeated picture is none", () => {
  const fresh = new FreshPictures(0);
  const a = Uint32Array.of(1, 2), b = Uint32Array.of(1, 3);
  const painted = [[a, 100, 10], [a, 40, 40], [b, 100, 70], [b, 40, 100], [a, 100, 130], [null, 50, 160]].map(([p, n, t]) => fresh.painted(p, n, t));
  // A picture whose print could not be taken counts as new.
  assert.deepEqual(painted, [true, false, true, false, true, true]);
  assert.deepEqual(fresh.tick(1000), { pictures: 4, kbps: (350 * 8) / 1000, unchangedMs: 840 });
  // Only the same picture again: nothing new, for longer and longer.
  fresh.painted(null, 10, 1100);
  fresh.painted(Uint32Array.of(9), 10, 1200);
  for (let t = 1300; t < 2000; t += 33) assert.equal(fresh.painted(Uint32Array.of(9), 30, t), false);
  assert.deepEqual(fresh.tick(2000), { pictures: 2, kbps: (20 * 8) / 1000, unchangedMs: 800 });
  assert.deepEqual(fresh.tick(3000), { pictures: 0, kbps: 0, unchangedMs: 1800 });
  // Before any picture, the time since the view started.
  assert.equal(new FreshPictures(500).tick(2000).unchangedMs, 1500);
});

test("a print's buffer is used again for frames of its size, and one of another size is let go", () => {
  const buffers = new PrintBuffers();
  const first = buffers.take(100);
  const second = buffers.take(100);
  assert.notEqual(first, second); // two prints under way at once never share one
  buffers.give(first);
  assert.equal(buffers.take(100), first);
  buffers.give(second);
  const larger = buffers.take(200);
  assert.equal(larger.byteLength, 200);
  buffers.give(larger);
  assert.notEqual(buffers.take(100), second);
});
