/*
 * Receives the gateway's no-wait replies and sends each down one path: its method builds a reply
 * block stamped with the current time, and show displays it, decodes the status and hands over to
 * the repeat cycle. Each method passes its own extra fields to ReplyBlock::build in a fixed order
 * and ignores the ClientContext and RequestID it is given. show returns 0 on every path and
 * catches any error from re-arming the repeat timer, so none escapes into the library's callback.
 */
#include "kelvo/dispatch/qdx_rpy_class.h"

#include "gateway/core/gateway_error.h"
#include "kelvo/dispatch/reply_display.h"
#include "kelvo/main_window.h"
#include "requests/reply_variants.h"

#include <QCheckBox>
#include <QPlainTextEdit>

// Parented to the window, whose object tree owns it; the object name lets it be found by name.
QDXRPYClass::QDXRPYClass(MainWindow &window)
    : QObject(&window)
    , CrLf(QStringLiteral("\r\n"))
    , m_window(window)
{
    setObjectName(QStringLiteral("ReplyObj"));
}

qint16 QDXRPYClass::show(const QString &block, qint16 ReplyStatus, qint16 ReplySubStatus)
{
    // The block replaces the receive box's text, so only the latest reply is in view.
    m_window.ui().receive->setPlainText(block);
    const bool failed = m_window.DecodeReplyStatus(ReplyStatus, ReplySubStatus);
    // A failed status with Stop On Error checked returns before re-arming, so the repetition ends
    // with this reply.
    if (failed && m_window.ui().chkStopOnError->isChecked())
        return 0;
    // A delay the timer cannot take ends the cycle. The reply was delivered and stays in view; the
    // error line goes after it, as after a waited reply.
    try {
        m_window.DoRepeatCheck();
    } catch (const GatewayError &error) {
        showRepeatError(error.number(), error.description());
    } catch (const std::exception &error) {
        showRepeatError(GatewayErrors::InvalidArgument, QString::fromLocal8Bit(error.what()));
    }
    return 0;
}

void QDXRPYClass::showRepeatError(int number, const QString &description)
{
    // The error line is appended under the reply already shown, and the activity indicator stops
    // because the cycle ends here.
    ReplyDisplay::appendLine(m_window.ui().receive, CrLf, ReplyDisplay::errorLine(number, description));
    m_window.stopActivityIndicator();
}

qint16 QDXRPYClass::ZEBReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                   const QString &Vondrel, const QString &Server, const QString &,
                                   const QString &)
{
    return show(ReplyBlock::build(QTime::currentTime(), ReplyVariants::ZEBReplyStatus, ReplyStatus, ReplySubStatus,
                                  {Vondrel, Server}, Reply),
                ReplyStatus, ReplySubStatus);
}

qint16 QDXRPYClass::ZEBReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                             const QString &Vondrel, const QString &Server, const QString &, const QString &)
{
    return show(ReplyBlock::build(QTime::currentTime(), ReplyVariants::ZEBReply, ReplyStatus, ReplySubStatus,
                                  {Vondrel, Server}, Reply),
                ReplyStatus, ReplySubStatus);
}

qint16 QDXRPYClass::ZEBReplyListdev(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                    const QString &CacheIndex, const QString &Tag, const QString &Term,
                                    const QString &Vondrel, const QString &Server, const QString &,
                                    const QString &)
{
    return show(ReplyBlock::build(QTime::currentTime(), ReplyVariants::ZEBReplyListdev, ReplyStatus,
                                  ReplySubStatus, {CacheIndex, Tag, Term, Vondrel, Server}, Reply),
                ReplyStatus, ReplySubStatus);
}

qint16 QDXRPYClass::ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                  const QString &Reply, const QString &AgeGen, const QString &CacheIndex,
                                  const QString &Tag, const QString &Term, const QString &Vondrel,
                                  const QString &Server, const QString &, const QString &)
{
    // The reply text goes last to build, whatever its place among the parameters; here CI and
    // AgeGen come before the fields the other methods share.
    return show(ReplyBlock::build(QTime::currentTime(), ReplyVariants::ZEBReplyShare, ReplyStatus, ReplySubStatus,
                                  {CI, AgeGen, CacheIndex, Tag, Term, Vondrel, Server}, Reply),
                ReplyStatus, ReplySubStatus);
}

qint16 QDXRPYClass::SRVReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                             const QString &Vondrel, const QString &Server, const QString &, const QString &)
{
    return show(ReplyBlock::build(QTime::currentTime(), ReplyVariants::SRVReply, ReplyStatus, ReplySubStatus,
                                  {Vondrel, Server}, Reply),
                ReplyStatus, ReplySubStatus);
}

qint16 QDXRPYClass::ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                    const QString &Reply, const QString &CacheIndex, const QString &Tag,
                                    const QString &Term, const QString &Vondrel, const QString &Server,
                                    const QString &, const QString &)
{
    return show(ReplyBlock::build(QTime::currentTime(), ReplyVariants::ZEBReplyPrivate, ReplyStatus,
                                  ReplySubStatus, {CI, CacheIndex, Tag, Term, Vondrel, Server}, Reply),
                ReplyStatus, ReplySubStatus);
}

qint16 QDXRPYClass::QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply, const QString &,
                             const QString &)
{
    // A QDXReply carries no extra fields, so an empty list is passed.
    return show(ReplyBlock::build(QTime::currentTime(), ReplyVariants::QDXReply, ReplyStatus, ReplySubStatus, {},
                                  Reply),
                ReplyStatus, ReplySubStatus);
}
