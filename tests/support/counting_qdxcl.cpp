// A stand-in for the plain logon library: counts the calls of its QDXCL routine and keeps the last
// arguments, so tests can see what a program passed and how often.

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define COUNTING_QDXCL_API __declspec(dllexport)
#else
#define COUNTING_QDXCL_API __attribute__((visibility("default")))
#endif

namespace {
int g_calls = 0;
std::string g_arguments[3];
bool g_isNull[3] = {false, false, false};

void keep(int index, const char *argument)
{
    g_isNull[index] = argument == nullptr;
    g_arguments[index] = argument ? argument : "";
}
} // namespace

extern "C" {
COUNTING_QDXCL_API int16_t QDXCL(const char *server, const char *user, const char *password)
{
    keep(0, server);
    keep(1, user);
    keep(2, password);
    ++g_calls;
    return int16_t(g_calls);
}

COUNTING_QDXCL_API int countingQdxclCalls()
{
    return g_calls;
}

// The last call's argument 0, 1 or 2; a null pointer when that argument was null.
COUNTING_QDXCL_API const char *countingQdxclArgument(int index)
{
    if (index < 0 || index > 2 || g_isNull[index])
        return nullptr;
    return g_arguments[index].c_str();
}

COUNTING_QDXCL_API void countingQdxclReset()
{
    g_calls = 0;
    for (int i = 0; i < 3; ++i)
        keep(i, "");
}
}
