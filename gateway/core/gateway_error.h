#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <string>

// The one error type the suite raises. Handlers report it as "number, blank, description".
class GatewayError final : public std::exception
{
public:
    GatewayError(int number, QString description)
        : m_number(number)
        , m_description(std::move(description))
        , m_what(m_description.toStdString())
    {
    }

    int number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    // "number description", the form every program shows a failure in.
    QString report() const { return QString::number(m_number) + QLatin1Char(' ') + m_description; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    int m_number;
    QString m_description;
    std::string m_what;
};

// The one way a handler catches at its edge: runs `body` and gives back what it raised as one
// GatewayError: a GatewayError as it is; any other exception with `otherNumber` and its text; anything
// else with `otherNumber` and "Unknown error". Empty when the body ran through. Number 0 says the error
// is none of the suite's numbered ones.
template<typename Body>
std::optional<GatewayError> caughtError(Body &&body, int otherNumber = 0)
{
    try {
        body();
        return std::nullopt;
    } catch (const GatewayError &error) {
        return error;
    } catch (const std::exception &error) {
        return GatewayError(otherNumber, QString::fromLocal8Bit(error.what()));
    } catch (...) {
        return GatewayError(otherNumber, QStringLiteral("Unknown error"));
    }
}

// Error numbers of the library and of the programs' own failing steps.
namespace GatewayErrors {
inline constexpr int TypeMismatch = 13;       // a text that does not convert to a number
inline constexpr int Overflow = 6;            // a number outside the target's range
inline constexpr int SubscriptOutOfRange = 9; // an index outside an array
inline constexpr int InvalidArgument = 5;     // an argument the operation cannot use
inline constexpr int ObjectMissing = 91;      // an object reference that is empty
inline constexpr int InvalidTimeout = 1001;   // a timeout that is not a whole number of seconds 0..32767
inline constexpr int InvalidCallback = 1002;  // a no-wait send without a callback object
inline constexpr int NoApplication = 1003;    // an operation that needs a running (GUI) application
inline constexpr int WrongThread = 1004;      // a window operation called off the GUI thread
inline constexpr int WaitsTooDeep = 1005;     // a waited send inside more waits of its thread than allowed
} // namespace GatewayErrors
