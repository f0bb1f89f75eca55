// Installing a package on a target: a file picked in the page is staged on this device
// first (it has no path the native side can read), a path typed or handed over at start
// is installed from where it is; both install with `autoLaunch` true.
import { stagePackage, type StageChunk, type StagedFile } from "../../native/staging";
import { asObject, asText } from "../../native/values";

export interface TargetRef {
  hostId: string;
  targetId: string;
}

export interface InstallCommands {
  stageChunk: StageChunk;
  install(args: { hostId: string; targetId: string; packagePath: string; autoLaunch: boolean }): Promise<unknown>;
}

export interface InstallMessage {
  key: "drawer.installDedupHit" | "drawer.installSuccess";
  params: { pkg: string; detail: string };
}

/// The toast of an install's answer: the host already held the package, or installed it.
export function installMessage(answer: unknown): InstallMessage {
  const o = asObject(answer);
  return {
    key: o.instant_dedup_hit === true ? "drawer.installDedupHit" : "drawer.installSuccess",
    params: { pkg: asText(o.package_name), detail: asText(o.detail) },
  };
}

export interface InstallProgress {
  /// Bytes of the picked file staged so far (as each chunk is taken).
  staged(bytes: number): void;
  /// Staging is over; the host is installing.
  installing(): void;
}

/// Installs the package at `packagePath` on this device.
export async function installFromPath(target: TargetRef, packagePath: string, cmds: InstallCommands): Promise<InstallMessage> {
  return installMessage(await cmds.install({ ...target, packagePath, autoLaunch: true }));
}

/// Stages the picked file (`stagedFile(blob)`) and installs the staged copy.
export async function installPicked(
  target: TargetRef,
  file: StagedFile,
  fileName: string,
  cmds: InstallCommands,
  progress: InstallProgress,
): Promise<InstallMessage> {
  const staged = await stagePackage(file, fileName, async (args) => {
    const answer = await cmds.stageChunk(args);
    progress.staged(args.chunk.length);
    return answer;
  });
  progress.installing();
  return installFromPath(target, staged, cmds);
}
