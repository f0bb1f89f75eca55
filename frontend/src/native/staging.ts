// Staging a package picked in the page on the native side, so that it can be installed
// from a path: the file crosses the bridge in 1 MiB chunks (JSON arrays of byte values),
// the first chunk resetting the upload; the last call answers the staged path.

export const STAGE_CHUNK_BYTES = 1_048_576;

export interface ChunkPlan {
  offset: number;
  length: number;
  reset: boolean;
}

/// The chunks of a file of `size` bytes: an empty file is one empty chunk.
export function stagingChunks(size: number): ChunkPlan[] {
  const plan: ChunkPlan[] = [];
  let offset = 0;
  do {
    const length = Math.min(STAGE_CHUNK_BYTES, size - offset);
    plan.push({ offset, length, reset: offset === 0 });
    offset += length;
  } while (offset < size);
  return plan;
}

/// The time in milliseconds, "-", and eight random base-36 characters.
export function newUploadId(nowMs: number = Date.now(), random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 8; i++) suffix += Math.floor(random() * 36).toString(36);
  return `${nowMs}-${suffix}`;
}

export type StageChunk = (args: { uploadId: string; fileName: string; chunk: number[]; reset: boolean }) => Promise<unknown>;

export interface StagedFile {
  size: number;
  slice(start: number, end: number): Promise<Uint8Array>;
}

/// Wraps a picked file (a Blob) or bytes already in memory.
export function stagedFile(source: Blob | Uint8Array): StagedFile {
  if (source instanceof Uint8Array) {
    return { size: source.byteLength, slice: async (start, end) => source.subarray(start, end) };
  }
  return {
    size: source.size,
    slice: async (start, end) => new Uint8Array(await source.slice(start, end).arrayBuffer()),
  };
}

/// Sends the file chunk by chunk, in order; resolves to the staged path the last call answered.
export async function stagePackage(
  file: StagedFile,
  fileName: string,
  stage: StageChunk,
  uploadId: string = newUploadId(),
): Promise<string> {
  let staged: unknown = null;
  for (const { offset, length, reset } of stagingChunks(file.size)) {
    const bytes = await file.slice(offset, offset + length);
    staged = await stage({ uploadId, fileName, chunk: Array.from(bytes), reset });
  }
  if (typeof staged !== "string" || staged === "") throw "STAGE_FAILED: the native side named no staged path";
  return staged;
}
