/*
 * Builds the reply callback, passing the parent on to ReplyReceiver and fixing CrLf to carriage
 * return plus line feed.
 */
#include "kelvo/console/qdx_rpy_class.h"

QDXRPYClass::QDXRPYClass(QObject *parent)
    : ReplyReceiver(parent)
    , CrLf(QStringLiteral("\r\n"))
{
}
