// The typed command wrappers: `commands.connect_remote_host({ addr, securityPin, remember })`
// fills in the payload by the page's conventions (./args) and invokes the command
// through the shell's bridge. The result is the command's JSON value; a failure is the
// native error text, for the error mapping of ./errors.
import { buildCommandArgs, type CommandInput } from "./args";
import { COMMAND_TABLE, type CommandName } from "./commandTable";
import { invoke } from "./shell";

type Call<N extends CommandName> = {} extends CommandInput<N>
  ? <R = unknown>(input?: CommandInput<N>) => Promise<R>
  : <R = unknown>(input: CommandInput<N>) => Promise<R>;

export function invokeCommand<N extends CommandName, R = unknown>(name: N, input?: CommandInput<N>): Promise<R> {
  let args: Record<string, unknown>;
  try {
    args = buildCommandArgs(name, (input ?? {}) as Record<string, unknown>);
  } catch (error) {
    return Promise.reject(error);
  }
  return invoke<R>(name, args);
}

export const commands = Object.fromEntries(
  COMMAND_TABLE.map(([name]) => [name, (input?: Record<string, unknown>) => invokeCommand(name, input as never)]),
) as unknown as { readonly [N in CommandName]: Call<N> };
