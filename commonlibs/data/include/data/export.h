#pragma once
// Marks the functions and variables that the Data library exports.
#define DATA_API __attribute__((visibility("default")))
