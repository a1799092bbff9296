#pragma once

#include "qdx/load_run.h"

// The no-wait run: one thread sends, up to `concurrency` requests in flight (open model: due by the
// schedule, up to maxInFlight), and takes the replies as they come.
RunSummary runNoWait(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
                     const std::function<bool()> &stopRequested);
