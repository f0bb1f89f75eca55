// Why a page has no session of the running program, from the shell's reason: what the
// user is told, and the one command that gives a new address.

export type SessionFailureKind = "used" | "expired" | "unknown" | "earlierRun" | "stopped" | "noAddress";

/// The command that prints a new address of the running program's page (and starts the
/// program when none runs) when the program did not say its own: the build's, in the
/// source folder.
export const FALLBACK_NEW_ADDRESS_COMMAND = "make run";

/// The kind of failure a reason text of the shell names by its code.
export function sessionFailureKind(reason: string): SessionFailureKind {
  const code = /^([A-Z0-9_]+):/.exec(reason)?.[1];
  switch (code) {
    case "SHELL_CODE_USED":
      return "used";
    case "SHELL_CODE_EXPIRED":
      return "expired";
    case "SHELL_CODE_UNKNOWN":
      return "unknown";
    case "SHELL_TOKEN":
      return "earlierRun";
    case "SHELL_STOPPED":
      return "stopped";
    default:
      return "noAddress";
  }
}

/// The catalogue keys of the view's title and explanation for `kind`.
export function sessionFailureTexts(kind: SessionFailureKind): { title: string; detail: string } {
  return { title: `launch.${kind}.title`, detail: `launch.${kind}.detail` };
}
