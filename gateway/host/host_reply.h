#pragma once

#include <QString>
#include <QStringList>

// What the simulated host answers to a request: status, substatus and reply text. Plain functions
// of the request and a little host state, so they are tested without a gateway.
namespace HostReply {

enum class Kind {
    Qdx,        // requests to the gateway itself: INFO, VERSION, BIND, STATUS
    Zeb,        // the generic ZEB operation: VERSION, VARS, STATUS, LISTDEV, HELP, PING, TIME, ECHO
    ZebPrivate, // a CI program's private reply
    ZebShare,   // a CI program's shared (cached) reply
    ZebStatus,  // status of a subject: KASTRUM, VONDREL, LUMORA, VEK, or all
    ZebListdev, // device list: DISK, TYPE n, or all
    Srv,        // server class requests: VARS, STATUS
};

struct Query
{
    Kind kind = Kind::Qdx;
    QString ci;           // PRIVATE and SHARE
    QString request;      // directives already taken out
    QString hostName;     // the QDX name; empty for the default instance
    bool network = false; // answered by the network service rather than inside the client's process
    bool inSession = false;
    QString userId;
    QString zebId;
    QString controlNode;
    int outstanding = 0; // requests in the host's queue
    qint16 ageGen = 0;   // SHARE: the generation of the shared copy
    QString routing;     // QDX INFO over the network: where the gateway's server classes go
};

struct Answer
{
    qint16 status = 0;
    qint16 subStatus = 0;
    QString text;
    QString detail; // the name or word a nonzero status is about, for ErrorText
};

Answer answer(const Query &query);

// `size` characters of printable text in lines of 64 characters (62 and CR LF).
QString filler(int size);

// The release the embedded gateway reports.
QString release();

} // namespace HostReply
