#pragma once

#include "requests/char_class_table.h"

#include <QString>

#include <optional>

// What choosing a request line does to the request fields. A field left empty (std::nullopt) is not
// changed, so the operator's text in it stays.
struct LineSelectionResult
{
    QString RequestKind;
    std::optional<QString> ZEBCommand;
    std::optional<QString> CI;
    std::optional<QString> REQUEST;
};

// Splits a request line into the request kind and the request fields. previousKind is the kind of the
// line chosen before; a line without any token keeps it. Tokens are read with the caller's table.
LineSelectionResult selectRequestLine(const QString &line, const QString &previousKind, CharClassTable &CharClass);
// Same, with a table of its own.
LineSelectionResult selectRequestLine(const QString &line, const QString &previousKind);
