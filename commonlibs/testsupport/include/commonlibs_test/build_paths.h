// Paths of the build, given relative to the folder of the running program: an object that names
// them is the same in every clone of the tree, so the compiler cache serves it to each.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// The path `relative` resolved against the folder of the running program's file. The text lives
// until the program ends.
const char *tam_beside_self(const char *relative);
#ifdef __cplusplus
}
#endif
