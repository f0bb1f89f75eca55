// What the settings screen asks of the native side for this device as a host, and how it
// turns the answers into what the screen shows. The commands are injected so each flow
// runs in node against a scripted native side.
import type { CommandInput } from "../../native/args";
import type { CommandName } from "../../native/commandTable";
import type { HostPreferences, HostStatus } from "../shared/hostModel";
import { pinRuleKey } from "../shared/hostModel";

type Call<N extends CommandName> = (input: CommandInput<N>) => Promise<unknown>;

export interface HostCommands {
  get_agent_host_status(): Promise<unknown>;
  get_desktop_permissions(): Promise<unknown>;
  request_mobile_screen_capture(): Promise<unknown>;
  resume_agent_hosting(): Promise<unknown>;
  stop_all_agent_sessions: Call<"stop_all_agent_sessions">;
  set_agent_security_pin: Call<"set_agent_security_pin">;
  set_agent_security_options: Call<"set_agent_security_options">;
  rotate_agent_dynamic_token(): Promise<unknown>;
  set_agent_host_preferences: Call<"set_agent_host_preferences">;
  list_trusted_controllers(): Promise<unknown>;
  revoke_trusted_controller: Call<"revoke_trusted_controller">;
  clear_trusted_controllers(): Promise<unknown>;
  list_security_audit_logs: Call<"list_security_audit_logs">;
  request_desktop_permission: Call<"request_desktop_permission">;
  get_diagnostic_log_snapshot: Call<"get_diagnostic_log_snapshot">;
  clear_diagnostic_logs(): Promise<unknown>;
}

/// The outcome of a user's action: the answer, or a refusal as a message key (a rule this
/// screen knows) or the error itself (for the error mapping).
export type Outcome = { ok: true; value: unknown } | { ok: false; key?: string; error?: unknown };

export async function attempt(work: () => Promise<unknown>): Promise<Outcome> {
  try {
    return { ok: true, value: await work() };
  } catch (error) {
    return { ok: false, error };
  }
}

/// Turning hosting on needs the screen captured first (the native side refuses to host
/// without a picture), so a missing capture is asked for before resuming; a refused
/// capture ends the attempt with its error.
export function setHosting(commands: HostCommands, status: HostStatus | null, on: boolean): Promise<Outcome> {
  return attempt(async () => {
    if (!on) return commands.stop_all_agent_sessions({});
    if (!status?.screenCaptureGranted) await commands.request_mobile_screen_capture();
    return commands.resume_agent_hosting();
  });
}

/// Sets the security PIN. A blank field is refused here: removing the PIN is its own
/// action, never the side effect of an empty field.
export async function savePin(commands: HostCommands, pin: string): Promise<Outcome> {
  if (pin.trim() === "") return { ok: false, key: "settings.pinEmpty" };
  const outcome = await attempt(() => commands.set_agent_security_pin({ pin }));
  if (outcome.ok) return outcome;
  const key = pinRuleKey(outcome.error);
  return key ? { ok: false, key } : outcome;
}

export function removePin(commands: HostCommands): Promise<Outcome> {
  return attempt(() => commands.set_agent_security_pin({ pin: null }));
}

export type SecurityOption = "dynamicTokenEnabled" | "manualApprovalEnabled";

/// Changes one option; the others are sent as absent and stay as they are.
export function setSecurityOption(commands: HostCommands, option: SecurityOption, enabled: boolean): Promise<Outcome> {
  return attempt(() => commands.set_agent_security_options({ [option]: enabled }));
}

export function rotateToken(commands: HostCommands): Promise<Outcome> {
  return attempt(() => commands.rotate_agent_dynamic_token());
}

/// Changes one host preference; the others are sent as absent and stay as they are.
export function setHostPreference(commands: HostCommands, key: keyof HostPreferences, value: boolean): Promise<Outcome> {
  return attempt(() => commands.set_agent_host_preferences({ [key]: value }));
}

export function revokeController(commands: HostCommands, id: string): Promise<Outcome> {
  return attempt(() => commands.revoke_trusted_controller({ idOrPubkey: id }));
}

export function clearControllers(commands: HostCommands): Promise<Outcome> {
  return attempt(() => commands.clear_trusted_controllers());
}

export type DesktopPermissionKind = "screen_capture" | "input_control";

export function requestPermission(commands: HostCommands, kind: DesktopPermissionKind): Promise<Outcome> {
  return attempt(() => commands.request_desktop_permission({ kind }));
}
