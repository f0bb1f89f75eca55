// The running and recent transfer jobs, each with its progress.
import { useAppState } from "./context";
import { jobPercent, type Job } from "./progress";

export function Jobs({ jobs }: { jobs: readonly Job[] }) {
  const [, store] = useAppState();
  if (!jobs.length) return null;
  return (
    <ul class="xfer-jobs" data-testid="jobs">
      {jobs.map((job) => {
        const percent = jobPercent(job);
        return (
          <li key={job.id} data-testid="job" data-state={job.state} data-kind={job.kind}>
            <span>{store.t(`transfer.job.${job.kind}`, { name: job.name })}</span>
            {/* No value: the browser shows a busy bar. */}
            {percent === null ? <progress /> : <progress max={100} value={percent} />}
            <span class="xfer-job-state">
              {job.state === "running" ? (percent === null ? "" : `${percent}%`) : store.t(`transfer.state.${job.state}`)}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
