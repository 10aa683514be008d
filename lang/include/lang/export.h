#pragma once
// Marks the functions that the language library exports.
#define LANG_API __attribute__((visibility("default")))
