// The live view reaches the native side through this one seam, so the command layer
// behind it can change without touching the view.
import { invoke as shellInvoke } from "../native/shell";

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export const invoke: Invoke = (command, args) => shellInvoke<unknown>(command, args);
