#pragma once

#include <QtGlobal>

#include <array>

// Character classes of the request tokenizer, indexed by an 8-bit character code.
using CharClassTable = std::array<qint16, 256>;
