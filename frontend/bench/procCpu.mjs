// CPU time of the browser a bench script started, read from /proc.
import { readFileSync, readdirSync } from "node:fs";

/// Chromium's processes under this script: user plus system time, in clock ticks.
export function chromiumTicks() {
  const parents = new Map();
  const stats = new Map();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(pid, fields[1]);
      stats.set(pid, { name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // The process ended meanwhile.
    }
  }
  const ours = (pid) => {
    for (let p = pid, depth = 0; p && p !== "0" && depth < 16; p = parents.get(p), depth++) if (p === String(process.pid)) return true;
    return false;
  };
  let ticks = 0;
  for (const [pid, s] of stats) if (/chrom/i.test(s.name) && ours(pid)) ticks += s.ticks;
  return ticks;
}
