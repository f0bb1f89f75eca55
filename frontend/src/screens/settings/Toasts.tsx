// The store's toasts, for the windows that show one screen alone (settings, host guard,
// crash report); the main window shows its own.
import { useAppState } from "../context";

export function Toasts() {
  const [state, store] = useAppState();
  return (
    <div class="toasts" role="status">
      {state.toasts.map((toast) => (
        <div key={toast.id} class={`toast ${toast.tone}`} data-testid="toast" onClick={() => store.dismissToast(toast.id)}>
          {toast.text}
        </div>
      ))}
    </div>
  );
}
