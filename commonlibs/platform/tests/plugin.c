/* A tiny loadable library for the loading tests. */
#include <wchar.h>

const wchar_t *GenericName = L"Test plug-in";

int pluginAnswer(void) { return 42; }
