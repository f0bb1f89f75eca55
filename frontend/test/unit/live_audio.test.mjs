// Audio packets: IMA ADPCM against sox as the real encoder and decoder, PCM, scheduling.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { decodeAudio, PlaybackSchedule } = await loadTs("src/live/audio.ts");

function wavChunks(bytes) {
  const d = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const chunks = {};
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = String.fromCharCode(...bytes.subarray(at, at + 4));
    const size = d.getUint32(at + 4, true);
    chunks[id] = bytes.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  return chunks;
}

// One sox WAV block (per channel: predictor, step index, reserved; then per channel
// 4-byte groups of 8 nibbles, low nibble first) as our packet payload: the same 8-byte
// state, then one byte per sample frame with the left nibble low and the right one high.
function packetFromSoxBlock(block) {
  const groups = (block.length - 8) / 8;
  const samples = groups * 8;
  const payload = new Uint8Array(8 + samples);
  payload.set(block.subarray(0, 8));
  const nibble = (channel, k) => {
    const byte = block[8 + Math.floor(k / 8) * 8 + channel * 4 + Math.floor((k % 8) / 2)];
    return k % 2 === 0 ? byte & 0x0f : byte >> 4;
  };
  for (let k = 0; k < samples; k++) payload[8 + k] = nibble(0, k) | (nibble(1, k) << 4);
  return { payload, samples };
}

test("IMA ADPCM packets decode to what sox decodes, close to the tone sox encoded", () => {
  const dir = mkdtempSync(join(tmpdir(), "tavo-adpcm-"));
  try {
    const wav = join(dir, "tone.wav");
    const tone = ["synth", "0.25", "sine", "440", "sine", "1250", "vol", "0.6"];
    execFileSync("sox", ["-n", "-r", "24000", "-c", "2", "-e", "ima-adpcm", wav, ...tone]);
    execFileSync("sox", [wav, "-e", "signed-integer", "-b", "16", "-t", "raw", join(dir, "sox.raw")]);
    execFileSync("sox", ["-n", "-r", "24000", "-c", "2", "-e", "signed-integer", "-b", "16", "-t", "raw", join(dir, "source.raw"), ...tone]);
    const chunks = wavChunks(new Uint8Array(readFileSync(wav)));
    const blockAlign = new DataView(chunks["fmt "].buffer, chunks["fmt "].byteOffset).getUint16(12, true);
    const soxPcm = new Int16Array(new Uint8Array(readFileSync(join(dir, "sox.raw"))).buffer);
    const source = new Int16Array(new Uint8Array(readFileSync(join(dir, "source.raw"))).buffer);
    const blockFrames = 1 + (blockAlign - 8);
    const blocks = Math.floor(chunks.data.length / blockAlign);
    assert.ok(blocks >= 5, `only ${blocks} blocks`);
    let squaredError = 0;
    let count = 0;
    for (let b = 0; b < blocks; b++) {
      const { payload, samples } = packetFromSoxBlock(chunks.data.subarray(b * blockAlign, (b + 1) * blockAlign));
      const [left, right] = decodeAudio(true, 2, samples, payload);
      for (let k = 0; k < samples; k++) {
        // Frame 0 of a sox block is its header's predictor; our packet starts after it.
        const frame = b * blockFrames + 1 + k;
        assert.equal(left[k], soxPcm[2 * frame], `left ${frame}`);
        assert.equal(right[k], soxPcm[2 * frame + 1], `right ${frame}`);
        if (2 * frame + 1 >= source.length) continue;
        squaredError += (left[k] - source[2 * frame]) ** 2 + (right[k] - source[2 * frame + 1]) ** 2;
        count += 2;
      }
    }
    assert.ok(count > 5000, `${count} samples compared`);
    const rms = Math.sqrt(squaredError / count);
    assert.ok(rms < 400, `rms error ${rms}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("ADPCM state is clamped and a short payload is refused", () => {
  const payload = Uint8Array.of(0xff, 0x7f, 200, 0, 0, 0x80, 0, 0, 0x77, 0x77);
  const [left, right] = decodeAudio(true, 2, 2, payload);
  // Step index 200 is read as 88 (step 32,767): positive nibbles saturate at the top.
  assert.deepEqual([...left], [32767, 32767]);
  assert.ok(right[0] > -32768 && right[1] > right[0]);
  assert.equal(decodeAudio(true, 2, 3, payload), null);
  // Mono uses the low nibble only.
  const [mono] = decodeAudio(true, 1, 1, Uint8Array.of(0, 0, 0, 0, 0, 0, 0, 0, 0xf4));
  assert.deepEqual([...mono], [7 + (7 >> 3)]);
});

test("PCM payloads are interleaved 16-bit samples", () => {
  const pcm = new Uint8Array(new Int16Array([1, -2, 300, -32768]).buffer);
  const [l, r] = decodeAudio(false, 2, 2, pcm);
  assert.deepEqual([[...l], [...r]], [[1, 300], [-2, -32768]]);
  assert.equal(decodeAudio(false, 2, 3, pcm), null);
});

test("playback runs back to back, restarts 36 ms ahead, and keeps 10 buffers at most", () => {
  const s = new PlaybackSchedule();
  assert.ok(Math.abs(s.place(1, 0.02) - 1.036) < 1e-9);
  assert.ok(Math.abs(s.place(1.01, 0.02) - 1.056) < 1e-9);
  // Fell behind: less than 8 ms ahead.
  assert.ok(Math.abs(s.place(1.07, 0.02) - 1.106) < 1e-9);
  // Too far ahead: more than 125 ms.
  for (let i = 0; i < 4; i++) s.place(1.07, 0.02);
  assert.ok(Math.abs(s.place(1.07, 0.02) - 1.106) < 1e-9);
  s.place(1.07, 0.02);
  s.place(1.07, 0.02);
  assert.equal(s.place(1.07, 0.02), null);
  s.ended();
  assert.notEqual(s.place(1.07, 0.02), null);
});
