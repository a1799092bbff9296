#pragma once

#include "gateway/client/reply_receiver.h"

#include <functional>

// A reply that arrived at the callback object, with its values in the order of its reply block.
using CollectedReply = ReceivedReply;

// The callback object qdx hands to no-wait sends: the library's reply receiver (the seven reply
// methods, declared once there), passing each reply on to `onReply`.
class ReplyCollector final : public ReplyReceiver
{
public:
    explicit ReplyCollector(QObject *parent = nullptr);

    std::function<void(CollectedReply &&)> onReply;
};
