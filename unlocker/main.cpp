#include "unlocker.h"

// Passes the arguments on; the result becomes the exit status.
int main(int argc, char** argv) { return unlocker_main(argc, argv); }
