// Carries the precompiled standard headers that every fuzz object reuses.
