/*
 * Hands control to NSApplicationMain with a local delegate that lives until main returns.
 */
#include "QKAppDelegate.h"

int main(int argc, char **argv) {
  QKAppDelegate delegate;
  return NSApplicationMain(argc, argv, delegate);
}
