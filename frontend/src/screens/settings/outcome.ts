// How the settings show the outcome of a user's action.
import type { AppStore } from "../shared/store";
import type { Outcome } from "./hostActions";

/// A new host status is shown at once; a refusal becomes a toast (a rule this screen knows
/// by its message, any other error through the error mapping).
export function showOutcome(store: AppStore, outcome: Outcome, doneKey?: string): boolean {
  if (!outcome.ok) {
    if (outcome.key) store.toastText(store.t(outcome.key), "error");
    else store.toastError(outcome.error);
    return false;
  }
  const value = outcome.value;
  if (value && typeof value === "object" && !Array.isArray(value) && "host_id" in value) {
    store.set({ hostStatus: value as Record<string, unknown> });
  }
  if (doneKey) store.toastKey(doneKey);
  return true;
}
