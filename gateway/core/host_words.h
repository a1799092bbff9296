#pragma once

#include <QStringList>

// The words the gateway's host answers to, shared by the host that answers them and by the status
// texts that list them when a request uses another.
namespace HostWords {

// The subjects STATUS reports on, in alphabetical order.
inline constexpr const char *StatusSubjectNames[] = {"KASTRUM", "LUMORA", "VEK", "VONDREL"};

// The CI names the host has programs for, in alphabetical order.
const QStringList &knownCiNames();
// The request words of the generic ZEB operation, of QDX and of SRV.
const QStringList &zebWords();
const QStringList &qdxWords();
const QStringList &srvWords();
const QStringList &statusSubjects();

} // namespace HostWords
