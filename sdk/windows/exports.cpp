// The library's exports (GetDllInfo and the ZUZ_ functions) come from the SDK's Windows build,
// linked in whole; the version script keeps only them visible.
