#pragma once

#include "qdx/load_run.h"

// The waited run: `concurrency` worker threads (open model: maxInFlight), each waiting for its
// reply before it sends again.
RunSummary runWaited(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
                     const std::function<bool()> &stopRequested);
