// Services of the Windows build for code that must not know the stand-in's names.
#pragma once

#include <string>

// Runs body(argument); a fault inside it ends the body and gives false.
bool RunTracerGuarded(void (*body)(void*), void* argument);

// The system's message text of an error (empty when it has none).
std::string SystemErrorText(int error);

// The trace line sinks: the debugger output and a message box titled "Trelvo".
void TraceToDebugger(const char* line);
void TraceToMessageBox(const char* line);
