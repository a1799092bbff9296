/*
 * Passes each reply the receiver signals to onReply, when set, on the emitting thread.
 */
#include "qdx/reply_collector.h"

ReplyCollector::ReplyCollector(QObject *parent)
    : ReplyReceiver(parent)
{
    connect(
        this, &ReplyReceiver::replied, this,
        [this](const ReceivedReply &reply) {
            if (onReply)
                onReply(CollectedReply(reply));
        },
        Qt::DirectConnection);
}
