// The job list of a component, re-rendering it on every change, and the native commands
// an install uses.
import { useMemo, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import type { InstallCommands } from "./packageInstall";
import { JobList, type Job } from "./progress";

export function useJobs(): [JobList, readonly Job[]] {
  const [jobs, setJobs] = useState<readonly Job[]>([]);
  const list = useMemo(() => new JobList(setJobs), []);
  return [list, jobs];
}

export const installCommands: InstallCommands = {
  stageChunk: (args) => commands.stage_local_package_chunk(args),
  install: (args) => commands.install_local_package_to_remote(args),
};
