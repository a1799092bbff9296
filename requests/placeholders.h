#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <utility>

// `{{name}}` placeholders in request lines and expectations, and the values they take.
//
// `{{` opens a placeholder only when a name follows (letters, digits, `_`, `-`, `.`, starting with a
// letter or `_`), so other text with braces stays as it is. The built-ins `{{seq}}` (the request's
// number in the run, from 1), `{{uuid}}`, `{{now}}` (local time, ISO 8601 with milliseconds and
// offset) and `{{random A B}}` (a whole number from A to B) are made per request; every other name is
// a variable that must be set. A value is put in as text in one pass: what it holds is never read
// as a placeholder again.
namespace Placeholders {

struct Part
{
    enum class Kind { Text, Variable, Seq, Uuid, Now, Random };
    Kind kind = Kind::Text;
    QString text;   // the literal text, or the variable's name
    qint64 low = 0; // {{random low high}}
    qint64 high = 0;
    int column = 0; // 1-based column of the placeholder's "{{" in its line
};

// A text cut at its placeholders.
struct Template
{
    QList<Part> parts;

    bool hasPlaceholders() const;
    // The variables it names, in order of first use.
    QStringList variables() const;
    // The text as written.
    QString source() const;
};

struct Problem
{
    int column = 0; // 1-based
    QString message;
};

// Cuts `text` at its placeholders; `firstColumn` is the column of text[0] in its line. A placeholder
// that is opened with a name but not closed, or a built-in with wrong values, is a problem.
std::optional<Template> parse(QStringView text, int firstColumn, Problem &problem);

// Names that are built-ins and cannot be set as variables.
bool isBuiltIn(const QString &name);
// Whether `name` can be a variable's name.
bool isName(QStringView name);

// What a value may not hold unless its line allows it: a line break or another control character
// (C0, DEL, C1, U+2028, U+2029). Returns the first such character's description ("a line break",
// "the control character U+0007"), or an empty text.
QString forbiddenCharacter(QStringView value);
// Whether `value` holds a gateway directive (`!delay=…`, `!noreply`, `!status=…`, `!size=…`), which
// the gateway would obey instead of passing on; a value may not smuggle one into a request.
bool holdsDirective(const QString &value);

// The values of one request: the variables, and what the built-ins give. Within one request each
// built-in gives one value ({{uuid}} in the line and in its expectations is the same uuid; so is
// {{random A B}} for the same A and B), made when first asked for.
struct Values
{
    const QHash<QString, QString> *variables = nullptr; // --env, then --var
    const QHash<QString, QString> *row = nullptr;       // the data row's columns (they win)
    qint64 seq = 1;

    // The variable's value, or nothing.
    std::optional<QString> variable(const QString &name) const;
    QString uuid() const;
    QString now() const;
    QString random(qint64 low, qint64 high) const;

private:
    mutable QString m_uuid;
    mutable QString m_now;
    mutable QList<std::pair<std::pair<qint64, qint64>, QString>> m_random;
};

enum class Escape {
    None,  // as text
    Regex, // a literal inside a regular expression
};

// The template with each placeholder replaced by its value (built-ins made afresh). A variable
// without a value is left empty; readers refuse such templates before anything is sent.
QString render(const Template &text, const Values &values, Escape escape = Escape::None);

} // namespace Placeholders
