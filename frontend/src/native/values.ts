// Typed reads of values the native side answered: each gives its kind's empty value for
// anything of another kind, so that a reader never passes on what it did not expect.

export type Obj = Record<string, unknown>;
export const isObject = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
export const asObject = (v: unknown): Obj => (isObject(v) ? v : {});
export const text = (v: unknown): string => (typeof v === "string" ? v : "");
export const textOrNull = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
export const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const texts = (v: unknown): string[] => list(v).filter((t): t is string => typeof t === "string");
