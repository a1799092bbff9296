// Request files with expectations and placeholders, and CSV data, from any text: reading never
// crashes, a refusal always names where, and what reads prepares and checks without failing.
#include "requests/data_files.h"
#include "requests/request_file.h"
// After the headers: its check() macro would rewrite their check() members.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = fuzzText(data, size);

    QString error;
    const std::optional<DataFiles::Table> table = DataFiles::parseCsv(QStringLiteral("d.csv"), text, error);
    check(table.has_value() == error.isEmpty());
    if (table) {
        for (const auto &row : table->rows)
            check(row.size() == table->columns.size());
    } else {
        check(error.startsWith(QLatin1String("d.csv")));
    }

    error.clear();
    RequestFile::Inputs inputs;
    inputs.variables.insert(QStringLiteral("v"), QStringLiteral("value"));
    const std::optional<RequestFile::File> file = RequestFile::parse(QStringLiteral("f.txt"), text, inputs, error);
    check(file.has_value() == error.isEmpty());
    if (!file) {
        check(error.startsWith(QLatin1String("f.txt:")));
        return 0;
    }
    check(!file->lines.isEmpty());
    for (qint64 index = 0; index < file->lines.size(); ++index) {
        const RequestFile::Prepared request = RequestFile::prepare(*file, index);
        Expect::Reply reply;
        reply.text = text.left(200);
        reply.fieldNames = QStringList{QStringLiteral("Server")};
        reply.fieldValues = QStringList{QStringLiteral("X")};
        const Expect::Result result = (request.check)(reply); // the member, not the macro
        check(result.checked == int(request.line->expectations->size()));
    }
    return 0;
}
