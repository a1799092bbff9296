#pragma once

#include "qdxd/capture_recorder.h"

#include <memory>

struct GatewayCounters;

// What the handling of one message hands to every reply it sends. Made where the message is taken
// (the request thread, the session store's thread, a backend reply's thread, a logon's pool) and
// passed on by reference, so that no reply depends on what its thread handled before.
struct Handling
{
    // The gateway whose request this is, so that its refusals are counted there; none: not counted.
    GatewayCounters *counters = nullptr;
    // Whether more messages wait behind this one (a request on the request thread, a backend reply on
    // the router's): then its reply joins the next coalesced write instead of costing a system call of
    // its own.
    bool moreWaiting = false;
    // The recorded request this is the answer to: the reply sent for it finishes its record.
    std::shared_ptr<CaptureRecorder::Pending> capture;
};
