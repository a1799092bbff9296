#pragma once

#include "requests/placeholders.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

class GatewayClient;
struct ReceivedReply;
namespace RequestSend {
struct Call;
}

// Expectations on a reply: what a line of a request file (or qdx send's --expect-* options) says the
// reply must be. Read once, checked against each reply; no widget, no gateway call in the check, so
// qdx's load threads and Kelvo share it. docs/request-files.md describes the syntax.
namespace Expect {

// What came back, in the words an expectation uses.
struct Reply
{
    qint16 status = 0;
    qint16 subStatus = 0;
    QString text;           // the reply text, or the error text the reply block shows for a status other than 0;
                            // its CR LF line breaks are read as LF
    QStringList fieldNames; // the reply block's fields (CI, Vondrel, Server, Key, …)
    QStringList fieldValues;
    qint64 elapsedNs = 0; // from the send to the reply
};

// The reply of a waited call (error text from the library for a status other than 0) and of a
// no-wait reply at the callback object.
Reply replyOf(GatewayClient &client, const RequestSend::Call &call, qint64 elapsedNs);
Reply replyOf(const ReceivedReply &reply, qint64 elapsedNs);

struct Expectation
{
    enum class Kind { Status, SubStatus, TextContains, TextEquals, TextMatches, Field, Within };
    Kind kind = Kind::Status;
    QString source;    // the expectation as written, "expect …"
    qint16 status = 0; // Status (and SubStatus)
    std::optional<qint16> subStatus;
    Placeholders::Template value; // TextContains, TextEquals, Field: the text; TextMatches: the pattern
    QString field;                // Field: its name as a reply block spells it
    QRegularExpression regex;     // TextMatches without placeholders: compiled when read
    QRegularExpression::PatternOptions options;
    QString flags; // TextMatches: the flags as written
    qint64 withinNs = 0;
};

struct Problem
{
    int column = 0; // 1-based in the line
    QString message;
};

// Reads one expectation line ("expect …", leading blanks allowed). On a problem returns nothing and
// says what and where.
std::optional<Expectation> parse(const QString &line, Problem &problem);

// A failed expectation: the expectation as written, what it wanted and what came.
struct Failure
{
    QString expectation;
    QString expected;
    QString got;
};

struct Result
{
    int checked = 0; // expectations looked at; 0 when the line has none
    QList<Failure> failures;

    bool passed() const { return failures.isEmpty(); }
    // "3 expectations met", or the failures one a line: "expect …: expected …, got …".
    QString text() const;
};

class List
{
public:
    void append(Expectation expectation) { m_items.append(std::move(expectation)); }
    bool isEmpty() const { return m_items.isEmpty(); }
    qsizetype size() const { return m_items.size(); }
    const QList<Expectation> &items() const { return m_items; }
    // Whether one of them judges the status, so an error status it accepts is no error.
    bool judgesStatus() const;
    // The variables the expectations name.
    QStringList variables() const;

    // Checks the reply; placeholders take `values`. Thread-safe: it changes nothing.
    Result check(const Reply &reply, const Placeholders::Values &values = {}) const;

private:
    QList<Expectation> m_items;
};

// How long a shown text may be before it is shortened with "…".
inline constexpr int ShownLength = 80;
// `text` on one line, shortened to ShownLength characters.
QString shortened(QStringView text);

} // namespace Expect
