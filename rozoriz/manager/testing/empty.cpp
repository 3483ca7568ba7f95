// Placeholder so the library has a source before the first file lands.
