// Progress of the long transfer work: a package staged chunk by chunk counts its bytes;
// a push, a pull or an install runs as one native call and shows as busy until it ends.

export type JobKind = "push" | "pull" | "stage" | "install";

export interface Job {
  id: number;
  kind: JobKind;
  /// The file's name as the user knows it.
  name: string;
  totalBytes: number;
  /// Bytes known to have gone; null while only "busy" is known.
  doneBytes: number | null;
  state: "running" | "done" | "failed";
}

/// Percent shown for a job: 100 once it ended, the bytes gone when they are counted (an
/// empty file counts as whole), null for a busy job with nothing to count.
export function jobPercent(job: Job): number | null {
  if (job.state !== "running") return 100;
  if (job.doneBytes === null) return null;
  if (job.totalBytes <= 0) return 100;
  return Math.max(0, Math.min(100, Math.floor((job.doneBytes * 100) / job.totalBytes)));
}

// The kinds of job that move file bytes over a host's link.
const MOVING: readonly JobKind[] = ["push", "pull", "stage"];
// Every list's jobs that move file bytes now: a list's screen may be gone while they run.
const moving = new Map<JobList, number>();

/// Whether a job of any screen moves file bytes over a host's link now (the live picture
/// then shares the link with it).
export function transferRunning(): boolean {
  for (const count of moving.values()) if (count > 0) return true;
  return false;
}

/// The jobs of a screen, newest last; ended jobs beyond `keep` are forgotten first.
export class JobList {
  #next = 1;
  #jobs: Job[] = [];

  constructor(
    private readonly onChange: (jobs: readonly Job[]) => void,
    private readonly keep = 4,
  ) {}

  get jobs(): readonly Job[] {
    return this.#jobs;
  }

  start(kind: JobKind, name: string, totalBytes: number, counted: boolean): number {
    const id = this.#next++;
    this.#jobs = [...this.#jobs, { id, kind, name, totalBytes, doneBytes: counted ? 0 : null, state: "running" }];
    this.#prune();
    this.#changed();
    return id;
  }

  /// Adds bytes that went (a staged chunk).
  advance(id: number, bytes: number): void {
    this.#update(id, (j) => ({ doneBytes: (j.doneBytes ?? 0) + bytes }));
  }

  /// The job goes on as another kind of work (staging done, installing now).
  become(id: number, kind: JobKind, counted: boolean): void {
    this.#update(id, () => ({ kind, doneBytes: counted ? 0 : null }));
  }

  end(id: number, ok: boolean): void {
    this.#update(id, () => ({ state: ok ? "done" : "failed" }));
    if (this.#prune()) this.#changed();
  }

  /// Runs `work` as a job (busy unless `counted`); the job ends with its outcome.
  async run<T>(
    kind: JobKind,
    name: string,
    totalBytes: number,
    work: (id: number) => Promise<T>,
    counted = false,
  ): Promise<T> {
    const id = this.start(kind, name, totalBytes, counted);
    try {
      const value = await work(id);
      this.end(id, true);
      return value;
    } catch (error) {
      this.end(id, false);
      throw error;
    }
  }

  #update(id: number, change: (job: Job) => Partial<Job>): void {
    let changed = false;
    this.#jobs = this.#jobs.map((j) => {
      if (j.id !== id || j.state !== "running") return j;
      changed = true;
      return { ...j, ...change(j) };
    });
    if (changed) this.#changed();
  }

  #changed(): void {
    const count = this.#jobs.filter((j) => j.state === "running" && MOVING.includes(j.kind)).length;
    if (count > 0) moving.set(this, count);
    else moving.delete(this);
    this.onChange(this.#jobs);
  }

  /// True when something was forgotten.
  #prune(): boolean {
    let ended = this.#jobs.filter((j) => j.state !== "running").length;
    if (ended <= this.keep) return false;
    this.#jobs = this.#jobs.filter((j) => j.state === "running" || ended-- <= this.keep);
    return true;
  }
}
