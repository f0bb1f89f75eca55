// Packages this application was opened with (at start, or later by the
// "remote-package-opened" event). Any program can open a file with us, so nothing is
// installed until the user has seen the host, its address and the package and said yes.

/// Paths waiting for the user's answer, oldest first, each once.
export class OpenedPackages {
  #paths: string[] = [];

  /// Adds paths (trimmed; blank ones and those already waiting are left out); true when
  /// something was added.
  add(paths: readonly unknown[]): boolean {
    const before = this.#paths.length;
    for (const raw of paths) {
      if (typeof raw !== "string") continue;
      const path = raw.trim();
      if (path && !this.#paths.includes(path)) this.#paths.push(path);
    }
    return this.#paths.length !== before;
  }

  get current(): string | null {
    return this.#paths[0] ?? null;
  }

  get waiting(): number {
    return this.#paths.length;
  }

  /// The current one is answered (installed or refused).
  next(): void {
    this.#paths.shift();
  }
}
