/*
 * Draws the five Maint_Btn pictures as vector paths, and names their actions. maintButtonIcon
 * wraps an action index in MaintIconEngine. Its paint fits a square into the requested rectangle,
 * scales it so the 20-unit grid fills that square, and hands off to one draw function per action.
 * Every colour passes through tone with the icon mode, so a disabled icon is drawn in greys from
 * the same paths. pixmap paints through the same paint onto a transparent buffer, so both routes
 * give the same picture.
 */
#include "kelvo/request_list/maint_button_icons.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <array>

namespace {

// The pictures are designed on a 20 by 20 grid, one unit a pixel at the buttons' normal size; lines
// of one unit lie on half units so they fill whole pixels at one and two device pixels per unit.
constexpr double Grid = 20.0;

QColor tone(const QColor &color, QIcon::Mode mode)
{
    // Only Disabled is greyed; Normal, Active and Selected keep the colour as given.
    if (mode != QIcon::Disabled)
        return color;
    // Washed-out grey, as the style greys a disabled button's caption.
    const int grey = 150 + qGray(color.rgb()) * 90 / 255;
    return QColor(grey, grey, grey, color.alpha());
}

QPen outlinePen(const QColor &color, QIcon::Mode mode)
{
    return QPen(tone(color, mode), 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QLinearGradient shade(QPointF from, QPointF to, const QColor &first, const QColor &last, QIcon::Mode mode)
{
    // The ends are grid coordinates, so the gradient scales with the painter like the paths it
    // fills.
    QLinearGradient gradient(from, to);
    gradient.setColorAt(0.0, tone(first, mode));
    gradient.setColorAt(1.0, tone(last, mode));
    return gradient;
}

// Pages standing in an open folder.
void drawAdd(QPainter &p, QIcon::Mode mode)
{
    const QColor folderEdge(0x7a, 0x55, 0x0e);

    // The back of the folder is painted first, so the pages and then the front are laid over it in
    // this order.
    QPainterPath back;
    back.moveTo(1.5, 17.5);
    back.lineTo(1.5, 4.5);
    back.lineTo(6.0, 4.5);
    back.lineTo(7.5, 6.0);
    back.lineTo(15.5, 6.0);
    back.lineTo(15.5, 17.5);
    back.closeSubpath();
    p.setPen(outlinePen(folderEdge, mode));
    p.setBrush(tone(QColor(0xd4, 0x98, 0x22), mode));
    p.drawPath(back);

    p.setPen(outlinePen(QColor(0x6b, 0x73, 0x80), mode));
    p.setBrush(tone(QColor(0xe9, 0xed, 0xf2), mode));
    p.drawRect(QRectF(8.5, 1.5, 8.0, 10.0));
    p.setBrush(tone(QColor(0xff, 0xff, 0xff), mode));
    p.drawRect(QRectF(5.5, 3.5, 8.0, 10.0));
    p.setPen(QPen(tone(QColor(0x4a, 0x7b, 0xd0), mode), 1.0, Qt::SolidLine, Qt::FlatCap));
    for (const double y : {5.5, 7.5, 9.5})
        p.drawLine(QPointF(7.0, y), QPointF(12.0, y));

    // The front of the folder, opened towards the viewer.
    QPainterPath front;
    // Drawn last, the front covers the lower half of the pages, so they seem to stand inside the
    // folder.
    front.moveTo(1.5, 17.5);
    front.lineTo(4.5, 10.5);
    front.lineTo(18.5, 10.5);
    front.lineTo(15.5, 17.5);
    front.closeSubpath();
    p.setPen(outlinePen(folderEdge, mode));
    p.setBrush(shade({0, 10.5}, {0, 17.5}, QColor(0xfb, 0xdf, 0x86), QColor(0xe9, 0xb5, 0x3c), mode));
    p.drawPath(front);
}

// A block eraser, its rubber end down on the line it has rubbed out.
void drawEraser(QPainter &p, QIcon::Mode mode)
{
    p.setPen(QPen(tone(QColor(0x9a, 0xa3, 0xae), mode), 1.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(1.5, 18.5), QPointF(18.5, 18.5));

    // save and restore keep the translation and rotation local to the eraser, leaving the painter
    // as paint scaled it.
    p.save();
    p.translate(10.5, 9.5);
    p.rotate(-40.0);
    // The body is centred on the origin, so the 40° turn happens about grid point (10.5, 9.5),
    // above the rubbed-out line at 18.5.
    const QRectF body(-8.0, -3.5, 16.0, 7.0);
    QPainterPath outline;
    outline.addRoundedRect(body, 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(shade({0, -3.5}, {0, 3.5}, QColor(0xf7, 0xa8, 0xb0), QColor(0xe0, 0x6a, 0x78), mode));
    // Each clip rectangle reaches beyond the body, so intersecting keeps the rounded corners. The
    // rubber is the body from x -8 to -2, and the sleeve is the rest.
    p.drawPath(outline.intersected([] {
        QPainterPath rubber;
        rubber.addRect(QRectF(-8.5, -4.0, 6.5, 8.0));
        return rubber;
    }()));
    p.setBrush(shade({0, -3.5}, {0, 3.5}, QColor(0x6f, 0x9c, 0xe8), QColor(0x2c, 0x5c, 0xb0), mode));
    p.drawPath(outline.intersected([] {
        QPainterPath sleeve;
        sleeve.addRect(QRectF(-2.0, -4.0, 10.5, 8.0));
        return sleeve;
    }()));
    // The outline and the split between rubber and sleeve are drawn after both fills, with no
    // brush, so they lie on top.
    p.setPen(outlinePen(QColor(0x33, 0x38, 0x44), mode));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    p.drawLine(QPointF(-2.0, -3.5), QPointF(-2.0, 3.5));
    p.restore();
}

// A waste basket with its lid.
void drawWasteBasket(QPainter &p, QIcon::Mode mode)
{
    const QColor edge(0x3f, 0x46, 0x50);

    QPainterPath body;
    body.moveTo(3.5, 6.5);
    body.lineTo(15.5, 6.5);
    body.lineTo(14.5, 18.5);
    body.lineTo(4.5, 18.5);
    body.closeSubpath();
    p.setPen(outlinePen(edge, mode));
    p.setBrush(shade({3.5, 0}, {15.5, 0}, QColor(0xe6, 0xe9, 0xee), QColor(0x93, 0x9c, 0xa8), mode));
    p.drawPath(body);

    p.setPen(QPen(tone(QColor(0x5d, 0x66, 0x72), mode), 1.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(6.5, 8.5), QPointF(7.0, 16.5));
    p.drawLine(QPointF(9.5, 8.5), QPointF(9.5, 16.5));
    p.drawLine(QPointF(12.5, 8.5), QPointF(12.0, 16.5));

    p.setPen(outlinePen(edge, mode));
    p.setBrush(Qt::NoBrush);
    QPainterPath handle;
    handle.moveTo(7.5, 4.5);
    handle.lineTo(7.5, 2.5);
    handle.lineTo(11.5, 2.5);
    handle.lineTo(11.5, 4.5);
    p.drawPath(handle);
    p.setBrush(shade({0, 4.5}, {0, 6.5}, QColor(0xc4, 0xca, 0xd2), QColor(0x7d, 0x86, 0x92), mode));
    p.drawRoundedRect(QRectF(2.5, 4.5, 14.0, 2.0), 0.8, 0.8);
}

// A broad arrow pointing up, or down when mirrored.
void drawArrow(QPainter &p, QIcon::Mode mode, bool up)
{
    if (!up) {
        // Translating by Grid and then flipping y maps each y to 20 - y, e.g. the tip at 1.5 lands
        // at 18.5.
        p.translate(0.0, Grid);
        p.scale(1.0, -1.0);
    }
    const QPolygonF arrow{{10.0, 1.5}, {18.5, 10.5}, {13.5, 10.5}, {13.5, 18.5}, {6.5, 18.5}, {6.5, 10.5}, {1.5, 10.5}};
    QPen pen = outlinePen(QColor(0x12, 0x3d, 0x7a), mode);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    // Lit from above in both directions.
    const QColor light(0x7c, 0xb8, 0xff);
    const QColor dark(0x1d, 0x5c, 0xc0);
    // The flip turns the gradient too, so the down arrow swaps its colours to keep the light end
    // at the top on screen.
    p.setBrush(up ? shade({0, 1.5}, {0, 18.5}, light, dark, mode) : shade({0, 1.5}, {0, 18.5}, dark, light, mode));
    p.drawPolygon(arrow);
}

class MaintIconEngine final : public QIconEngine
{
public:
    explicit MaintIconEngine(MaintAction action)
        : m_action(action)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // E.g. a 32 by 24 rect gives side 24, a shift of 4 pixels in x, and a scale of 1.2 per
        // unit.
        const double side = qMin(rect.width(), rect.height());
        painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
        painter->scale(side / Grid, side / Grid);
        switch (m_action) {
        case MaintAction::Add:
            drawAdd(*painter, mode);
            break;
        case MaintAction::Remove:
            drawEraser(*painter, mode);
            break;
        case MaintAction::Clear:
            drawWasteBasket(*painter, mode);
            break;
        case MaintAction::MoveUp:
            drawArrow(*painter, mode, true);
            break;
        case MaintAction::MoveDown:
            drawArrow(*painter, mode, false);
            break;
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap result(size);
        // The transparent fill keeps the margins and the gaps between shapes see-through.
        result.fill(Qt::transparent);
        QPainter painter(&result);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return result;
    }

    // The engine holds only its action, so a copy needs nothing else.
    QIconEngine *clone() const override { return new MaintIconEngine(m_action); }
    QString key() const override { return QStringLiteral("MaintIconEngine"); }

private:
    MaintAction m_action;
};

// Indexed by the same number that maintButtonIcon casts to MaintAction.
const std::array<const char *, MaintActionCount> MaintNames = {"Add", "Remove", "Clear", "Move Up", "Move Down"};

} // namespace

QIcon maintButtonIcon(int index)
{
    if (index < 0 || index >= MaintActionCount)
        return QIcon();
    // The QIcon takes ownership of the engine.
    return QIcon(new MaintIconEngine(static_cast<MaintAction>(index)));
}

QString maintButtonName(int index)
{
    if (index < 0 || index >= MaintActionCount)
        return QString();
    return QString::fromLatin1(MaintNames[size_t(index)]);
}
