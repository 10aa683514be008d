#pragma once
// Marks the functions that the Common library exports.
#define COMMON_API __attribute__((visibility("default")))
