#pragma once

#include <functional>

// The statistics window is a widgets library of its own (gateway/stats_window), so the gateway
// library links no widgets. A program that shows the window installs its opener here once;
// GatewayStats::Statistics calls it.
namespace StatisticsWindowHook {
using Opener = std::function<void()>;

// An empty opener removes the window again.
void install(Opener open);
// Whether a program installed the window.
bool installed();
// Opens (or raises) the window; false when no program installed one.
bool open();
} // namespace StatisticsWindowHook
