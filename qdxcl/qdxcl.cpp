#include "qdxcl/qdxcl.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace {
constexpr std::size_t MaxHostNameLength = 253;
constexpr std::size_t MaxLabelLength = 63;

bool isLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One label of a host name: letters, digits and inner hyphens (labels may start with a digit).
bool isValidLabel(std::string_view label)
{
    if (label.empty() || label.size() > MaxLabelLength)
        return false;
    if (label.front() == '-' || label.back() == '-')
        return false;
    for (const char c : label) {
        if (!isLetterOrDigit(c) && c != '-')
            return false;
    }
    return true;
}

bool isValidHostName(std::string_view name)
{
    // A single final dot names the root; it is not part of the length.
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > MaxHostNameLength)
        return false;
    while (true) {
        const std::size_t dot = name.find('.');
        if (!isValidLabel(name.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        name.remove_prefix(dot + 1);
    }
}

bool isEmpty(const char *text)
{
    return text == nullptr || *text == '\0';
}
} // namespace

extern "C" QDXCL_API int16_t QDXCL(const char *server, const char *user, const char *password)
{
    if (isEmpty(server))
        return QDXCL_NO_SERVER;
    // Anything longer than a host name may be is rejected without reading the rest of it.
    const std::size_t length = strnlen(server, MaxHostNameLength + 2);
    if (!isValidHostName(std::string_view(server, length)))
        return QDXCL_BAD_SERVER_NAME;
    if (isEmpty(user))
        return QDXCL_NO_USER;
    if (isEmpty(password))
        return QDXCL_NO_PASSWORD;
    return QDXCL_OK;
}
