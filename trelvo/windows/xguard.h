// Guarded code of the Windows build that must not know the stand-in's names.
#pragma once

// Runs body(argument); a fault inside it ends the body and gives false.
bool RunTracerGuarded(void (*body)(void*), void* argument);
