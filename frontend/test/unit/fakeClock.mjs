// A manual clock for timer logic: timers fire in order as time is advanced.
export class FakeClock {
  t = 0;
  #timers = new Map();
  #nextId = 1;

  now() {
    return this.t;
  }
  setTimeout(fn, ms) {
    const id = this.#nextId++;
    this.#timers.set(id, { at: this.t + ms, fn });
    return id;
  }
  clearTimeout(id) {
    this.#timers.delete(id);
  }
  /** Runs every timer due up to now + ms, letting promise callbacks settle in between. */
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      await settle();
      let due = null;
      for (const [id, timer] of this.#timers) {
        if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
      }
      if (!due) break;
      this.#timers.delete(due[0]);
      this.t = due[1].at;
      due[1].fn();
    }
    this.t = end;
    await settle();
  }
}

export async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
}
