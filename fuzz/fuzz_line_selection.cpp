// Choosing a request line: any line splits into a request kind and fields, the same way each time.
#include "requests/line_selection.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// Last: its check macro must not reach the headers above.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const QString line = fuzzText(data, size);
    const QString previous = QStringLiteral("ZEB");

    const LineSelectionResult first = selectRequestLine(line, previous);
    CharClassTable table{};
    const LineSelectionResult second = selectRequestLine(line, previous, table);
    check(first.RequestKind == second.RequestKind);
    check(first.ZEBCommand == second.ZEBCommand && first.CI == second.CI && first.REQUEST == second.REQUEST);
    // Nothing longer than the line comes out of it.
    check(first.RequestKind.size() <= std::max<qsizetype>(line.size(), previous.size()));
    for (const auto *field : {&first.ZEBCommand, &first.CI, &first.REQUEST}) {
        if (*field)
            check((*field)->size() <= line.size());
    }
    return 0;
}
