// Counted Winsock start-up: the first user starts the library, the last one cleans it up.
#pragma once

bool WinsockStartup();
void WinsockCleanup();
bool WinsockIsStarted();
