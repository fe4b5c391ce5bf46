#pragma once

// Marks a function the backend library exports to the monitor. Everything else is hidden.
#define NIMBREL_EXPORT __attribute__((visibility("default")))
