// The interface languages and the shape of one message's texts, below the catalogue and
// every group of texts that it gathers.

export const LANGUAGES = ["en-US", "zh-CN"] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = "en-US";

export type Texts = Record<Language, string>;
