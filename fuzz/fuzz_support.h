#pragma once
// What the fuzz targets share: how a broken rule stops the run, and how input bytes become text.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken rule stops the run with the rule's line, so the input is kept as a crash.
#define check(condition) \
    do { \
        if (!(condition)) { \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort(); \
        } \
    } while (false)

// The first byte's lowest bit picks how the rest is read: UTF-16 (any code units, unpaired
// surrogates included) or UTF-8.
inline QString fuzzText(const std::uint8_t *data, std::size_t size)
{
    const bool utf16 = size > 0 && (data[0] & 1);
    const char *bytes = reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0);
    const qsizetype length = size > 0 ? qsizetype(size - 1) : 0;
    return utf16 ? QString(reinterpret_cast<const QChar *>(bytes), length / 2) : QString::fromUtf8(bytes, length);
}
