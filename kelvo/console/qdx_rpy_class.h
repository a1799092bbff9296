#pragma once

#include "gateway/client/reply_receiver.h"

#include <QString>

// The console's callback object: the one ReplyObj handed to every no-wait send. The library calls
// its seven reply methods by name (declared once, by ReplyReceiver); the send controller shows each
// reply it passes on.
class QDXRPYClass final : public ReplyReceiver
{
    Q_OBJECT
public:
    explicit QDXRPYClass(QObject *parent = nullptr);

    const QString CrLf;
};
