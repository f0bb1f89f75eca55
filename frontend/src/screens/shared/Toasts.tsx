// The store's toasts, shown by every window (the main window, the session windows and
// the windows that show one screen alone).
import { useAppState } from "./context";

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
