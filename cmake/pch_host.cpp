// Owns the shared precompiled header; nothing else.
