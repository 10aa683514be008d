// Crash reports of the Windows build: the dump folder, a composed crash text (stored under the
// ".dmz" name) and a minidump (".dmp") when the dump writer exists. Library threads and the
// library's shut-down run guarded by the report filter.
#pragma once

#include <string>
#include <vector>

#include "winshare/winshare.h"

// The product word and the build's compile date and time.
const char* CrashBuildTag();

// Chooses the dump folder once: the Windows folder's "Temp", the program's folder, its parent;
// the first that takes a probe file. Prints the choice.
void MinidumpPathInitialize();
// The folder chosen; empty when none took the probe.
std::string MinidumpPath();

// References on the crash-report functions (dump writer, module snapshot).
void CrashReportLoadHelpers();
void CrashReportReleaseHelpers();
bool CrashReportHasDumpWriter();
bool CrashReportHasSnapshot();

// The crash text (lines separated by CR LF, no leading CR LF); pointers may be null.
std::string CrashReportText(const winsh::EXCEPTION_POINTERS* pointers);
// The report's name (ending ".__") for the program, the build tag and the time, in the dump
// folder or, when that is empty, the Windows folder's "Temp".
std::string CrashReportName(const std::string& programPath, const char* buildTag, const winsh::SYSTEMTIME& time,
                            const std::string& dumpFolder, const std::string& windowsFolder);
// Writes one report; the files written (".dmz" text, ".dmp" dump).
std::vector<std::string> CrashReportWrite(const winsh::EXCEPTION_POINTERS* pointers);
// The exception filter of guarded code: writes a report, lets the exception go on.
winsh::LONG CrashReportFilter(winsh::EXCEPTION_POINTERS* pointers, void* unused);
// Runs body(argument) guarded by the report filter, with the helpers referenced.
bool RunCrashGuarded(void (*body)(void*), void* argument);
