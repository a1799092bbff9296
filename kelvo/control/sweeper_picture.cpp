/*
 * Implements the picture box: drawing goes into an image kept at the widget's size, and painting
 * copies that image to the screen with an optional border.
 */
#include "kelvo/control/sweeper_picture.h"

#include <QMouseEvent>
#include <QPainter>

SweeperPicture::SweeperPicture(QWidget *parent)
    : QWidget(parent)
{
    // The canvas covers the whole widget, so Qt need not erase it before each paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor SweeperPicture::foregroundColor() const
{
    return palette().color(QPalette::WindowText);
}

void SweeperPicture::clear()
{
    m_canvas.fill(backgroundColor());
    update();
}

void SweeperPicture::setBorderVisible(bool visible)
{
    m_border = visible;
    update();
}

void SweeperPicture::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(0, 0, m_canvas);
    if (m_border) {
        painter.setPen(palette().color(QPalette::Dark));
        // Shrunk by one pixel so the outline's right and bottom edges fall inside the widget.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void SweeperPicture::resizeEvent(QResizeEvent *event)
{
    // Keep what was drawn where it fits; the new area starts as background.
    QImage canvas(event->size(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(backgroundColor());
    if (!m_canvas.isNull()) {
        QPainter painter(&canvas);
        painter.drawImage(0, 0, m_canvas);
    }
    m_canvas = std::move(canvas);
    QWidget::resizeEvent(event);
}

void SweeperPicture::mousePressEvent(QMouseEvent *event)
{
    // Only the left button emits clicked; every press still reaches the base class.
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked();
    QWidget::mousePressEvent(event);
}
