#pragma once

// Where a program finds the reply invoker: it lives in gateway/api/, below the transports that call
// it. This path stays so that installed programs keep their include.
#include "gateway/api/reply_invoker.h"
