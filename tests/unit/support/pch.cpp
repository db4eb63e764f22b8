// Carrier of the precompiled GoogleTest headers; no code of its own.
