#pragma once

#include <QtGlobal>

// The system's millisecond tick since boot, wrapping as a signed 32-bit number: the console's start
// tick and the activity indicator's clock.
qint32 systemTick();
