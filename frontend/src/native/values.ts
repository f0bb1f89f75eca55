// Typed reads of values the native side answered or sent (often with texts from a host or
// the cloud), and the field tables that read whole records with them. A reader takes only
// a value of the kind it expects: anything else gives its kind's empty value (or the
// caller's fallback, or null for the "maybe" readers), so a reader never passes on what it
// did not expect, and texts stay texts.

export type Obj = Record<string, unknown>;
export const isObject = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
export const asObject = (v: unknown): Obj => (isObject(v) ? v : {});
/// An object, or null for anything else (an answer that must be an object to mean anything).
export const objectOrNull = (v: unknown): Obj | null => (isObject(v) ? v : null);
export const asText = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
export const asNumber = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
export const asArray = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
/// The texts of a list; its other members are left out.
export const asTexts = (v: unknown): string[] => asArray(v).filter((t): t is string => typeof t === "string");
/// True only for `true`.
export const flag = (v: unknown): boolean => v === true;
/// A text that is not empty, else null.
export const textOrNull = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
/// A text (the empty one too), else null.
export const maybeText = (v: unknown): string | null => (typeof v === "string" ? v : null);
export const maybeNumber = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
export const maybeBool = (v: unknown): boolean | null => (typeof v === "boolean" ? v : null);

/// What each kind of field reads to.
interface Kinds {
  text: string;
  number: number;
  flag: boolean;
  texts: string[];
  textOrNull: string | null;
  maybeText: string | null;
  maybeNumber: number | null;
  maybeBool: boolean | null;
}

const KIND_READERS: { [K in keyof Kinds]: (v: unknown, fallback?: never) => Kinds[K] } = {
  text: asText,
  number: asNumber,
  flag,
  texts: asTexts,
  textOrNull,
  maybeText,
  maybeNumber,
  maybeBool,
};

/// How one field of a record is read: its kind and the key it is read from ("a.b" is key
/// "b" of the object under "a"), a text or number with its fallback, or a function of the
/// whole object for a field made of several values.
export type FieldRead =
  | readonly [keyof Kinds, string]
  | readonly ["text", string, string]
  | readonly ["number", string, number]
  | ((o: Obj) => unknown);

export type FieldTable = Readonly<Record<string, FieldRead>>;

/// The record a table reads.
export type RecordOf<T extends FieldTable> = {
  -readonly [K in keyof T]: T[K] extends (o: Obj) => infer R
    ? R
    : T[K] extends readonly [infer Kind extends keyof Kinds, ...unknown[]]
      ? Kinds[Kind]
      : never;
};

function valueAt(o: Obj, key: string): unknown {
  let value: unknown = o;
  for (const part of key.split(".")) value = asObject(value)[part];
  return value;
}

/// One record read field by field from `value` (an object; anything else reads as `{}`).
export function readRecord<T extends FieldTable>(value: unknown, table: T): RecordOf<T> {
  const o = asObject(value);
  const record: Obj = {};
  for (const [name, read] of Object.entries(table)) {
    if (typeof read === "function") record[name] = read(o);
    else record[name] = (KIND_READERS[read[0]] as (v: unknown, fallback?: unknown) => unknown)(valueAt(o, read[1]), read[2]);
  }
  return record as RecordOf<T>;
}

/// The records of a list, each read with `table`; those `keep` refuses (it sees the record
/// and the entry it was read from) are left out.
export function readRecords<T extends FieldTable>(
  value: unknown,
  table: T,
  keep: (record: RecordOf<T>, o: Obj) => boolean = () => true,
): RecordOf<T>[] {
  const records: RecordOf<T>[] = [];
  for (const entry of asArray(value)) {
    const o = asObject(entry);
    const record = readRecord(o, table);
    if (keep(record, o)) records.push(record);
  }
  return records;
}
