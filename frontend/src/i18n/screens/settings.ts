// Interface texts of these screens, in both interface languages.
import type { Texts } from "../catalog";

export const TEXTS: Record<string, Texts> = {};
