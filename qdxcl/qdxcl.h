#pragma once

/* The gateway's plain client library: one logon routine, callable from C and C++.
 *
 * QDXCL checks a logon request and answers with a code. It keeps nothing between calls and never
 * logs, copies or stores the password: it only looks at whether one was given. */

#include <stdint.h>

#if defined(_WIN32)
#if defined(QDXCL_BUILDING)
#define QDXCL_API __declspec(dllexport)
#else
#define QDXCL_API __declspec(dllimport)
#endif
#else
#define QDXCL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of QDXCL. The arguments are checked in order (server, user, password), and the
 * first fault found is reported. */
enum QdxclResult {
    QDXCL_OK = 0,              /* a well-formed logon */
    QDXCL_NO_SERVER = 1,       /* the server name is a null pointer or empty */
    QDXCL_BAD_SERVER_NAME = 2, /* the server name is not a valid host name: dot-separated labels of
                                   1 to 63 letters, digits or hyphens, neither starting nor ending
                                   with a hyphen, 253 characters at most (one final dot allowed) */
    QDXCL_NO_USER = 3,         /* the user ID is a null pointer or empty */
    QDXCL_NO_PASSWORD = 4      /* the password is a null pointer or empty */
};

/* Logs on to `server` as `user` with `password`. All three are NUL-terminated byte strings in the
 * system's 8-bit encoding. Returns one of the QdxclResult codes. */
QDXCL_API int16_t QDXCL(const char *server, const char *user, const char *password);

#ifdef __cplusplus
}
#endif
