#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// The one way the suite wipes a secret (a password, a key, a token, what holds one) before its memory
// is let go: every byte is overwritten with zeros by libsodium's sodium_memzero, which the compiler
// may not leave out the way it may drop a plain fill of memory that is freed next. The size stays as
// it was; a caller that wants the object empty too clears it afterwards. Empty input is fine.
namespace Secret {

void wipe(void *data, std::size_t size);
// A copy that still shares its data with another is detached first, so only this one's bytes are
// overwritten: the other copy's are its holder's to wipe.
void wipe(QByteArray &bytes);
void wipe(QString &text);

} // namespace Secret
