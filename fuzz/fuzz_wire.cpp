// The network message decoder: any bytes give a message or a named problem with a reason, never a
// crash, a hang or an allocation beyond the size limits; what decodes encodes to the same message.
#include "gateway/wire/wire_message.h"

#include <cstddef>
#include <cstdint>

// Last: its check macro must not reach the headers above.
#include "fuzz/fuzz_support.h"

namespace {
bool same(const Wire::Message &a, const Wire::Message &b)
{
    return a.type == b.type && a.client == b.client && a.requestId == b.requestId && a.operation == b.operation
           && a.kind == b.kind && a.waited == b.waited && a.sessionId == b.sessionId
           && a.clientContext == b.clientContext && a.ci == b.ci && a.request == b.request && a.tag == b.tag
           && a.term == b.term && a.key == b.key && a.vondrel == b.vondrel && a.server == b.server
           && a.cacheIndex == b.cacheIndex && a.ageGen == b.ageGen && a.status == b.status && a.subStatus == b.subStatus
           && a.text == b.text && a.detail == b.detail && a.userId == b.userId && a.sealedLogon == b.sealedLogon
           && a.sealedToken == b.sealedToken && a.publicKey == b.publicKey && a.zebId == b.zebId
           && a.controlNode == b.controlNode && a.inSession == b.inSession && a.requestTag == b.requestTag
           && a.recordReplay == b.recordReplay && a.lastWasReplay == b.lastWasReplay;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Wire::Decoded decoded = Wire::decode(reinterpret_cast<const char *>(data), qsizetype(size));
    if (!decoded.message) {
        check(decoded.problem != Wire::Problem::None);
        check(!decoded.error.isEmpty());
        return 0;
    }
    check(decoded.problem == Wire::Problem::None);
    check(decoded.version == Wire::Version);
    const Wire::Decoded again = Wire::decode(Wire::encode(*decoded.message));
    check(again.message);
    check(same(*again.message, *decoded.message));
    return 0;
}
