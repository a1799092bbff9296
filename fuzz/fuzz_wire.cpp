// Fuzz entry point for the network message decoder: any bytes must give a message or a clear problem,
// never a crash, a hang or an unbounded allocation.
#include "wire_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Wire::Decoded decoded = Wire::decode(reinterpret_cast<const char *>(data), qsizetype(size));
    if (decoded.message) {
        // What decodes must encode and decode to the same message.
        const QByteArray again = Wire::encode(*decoded.message);
        const Wire::Decoded second = Wire::decode(again);
        if (!second.message || second.message->request != decoded.message->request
            || second.message->text != decoded.message->text)
            __builtin_trap();
    }
    return 0;
}
