/*
 * Zeroes secret memory through sodium_memzero. Null, zero-size or empty input does nothing, and a
 * QString counts sizeof(QChar) bytes per character.
 */
#include "gateway/core/secret_wipe.h"

#include <sodium.h>

namespace Secret {

void wipe(void *data, std::size_t size)
{
    if (data && size > 0)
        sodium_memzero(data, size);
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        wipe(bytes.data(), std::size_t(bytes.size()));
}

void wipe(QString &text)
{
    if (!text.isEmpty())
        wipe(text.data(), std::size_t(text.size()) * sizeof(QChar));
}

} // namespace Secret
