#pragma once
// Marks the functions that the Platform library exports.
#define PLATFORM_API __attribute__((visibility("default")))
