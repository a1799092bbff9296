#pragma once

// Where a program finds the client object: the interface itself lives in gateway/api/, below the
// transports that implement it. This path stays so that installed programs keep their include.
#include "gateway/api/gateway_client.h"
