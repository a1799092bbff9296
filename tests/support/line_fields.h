#pragma once

// The fields a selected request line sets, as the tables of the line selection tests write them:
// Kept where the line leaves a field as it is, set("text") where it puts a text there.
#include <QMetaType>
#include <QString>

#include <optional>

using Field = std::optional<QString>;
Q_DECLARE_METATYPE(Field)

namespace LineFields {
inline const Field Kept = std::nullopt;

inline Field set(const char *text)
{
    return QString::fromUtf8(text);
}
} // namespace LineFields
