// The interface preferences: theme and language. Each is kept in the page's storage (the
// next start reads it from there) and told to the native side by the main window, which
// keeps its own copy for the windows it opens; the system bars follow the theme.
import type { Language } from "../../i18n/catalog";
import type { CommandInput } from "../../native/args";
import { LANGUAGE_STORAGE_KEY, THEME_STORAGE_KEY, type Theme } from "../../native/windowView";

export interface PreferenceCommands {
  sync_ui_preferences(input: CommandInput<"sync_ui_preferences">): Promise<unknown>;
  set_mobile_system_bar_theme(input: CommandInput<"set_mobile_system_bar_theme">): Promise<unknown>;
}

export interface PreferenceTarget {
  commands: PreferenceCommands;
  storage: { setItem(key: string, value: string): void };
  /// Shows the change in this page.
  apply(change: { theme?: Theme; language?: Language }): void;
  /// Only the main window tells the native side.
  isMainWindow: boolean;
}

/// Failures of the native side's copy change nothing here: the page shows the new value
/// and has stored it.
const quietly = (call: Promise<unknown>) => call.catch(() => undefined);

export async function changeTheme(theme: Theme, target: PreferenceTarget): Promise<void> {
  target.storage.setItem(THEME_STORAGE_KEY, theme);
  target.apply({ theme });
  const calls = [quietly(target.commands.set_mobile_system_bar_theme({ light: theme === "light" }))];
  if (target.isMainWindow) calls.push(quietly(target.commands.sync_ui_preferences({ language: null, theme })));
  await Promise.all(calls);
}

export async function changeLanguage(language: Language, target: PreferenceTarget): Promise<void> {
  target.storage.setItem(LANGUAGE_STORAGE_KEY, language);
  target.apply({ language });
  if (target.isMainWindow) await quietly(target.commands.sync_ui_preferences({ language, theme: null }));
}
