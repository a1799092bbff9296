/*
 * Drives the main window's custom request list: the ">>"/"<<" button that widens the window to
 * show it, five maintenance buttons that add, remove, clear and reorder its entries, and Enter
 * typed into its combo box. Position arithmetic sits in CustomListRules, so the controller only
 * reads the combo boxes and applies the results. MaintIconEngine paints each button's picture at
 * any size from a 20-unit grid, greyed when the button is disabled. The controller reaches the
 * window, its UI and its guarded wrapper directly through MainWindow, with send_type[0] as the
 * canned list and send_type[1] as the custom one.
 */
#include "custom_list.h"

#include "main_window.h"
#include "request_list_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

#include <array>

// ---- rules ------------------------------------------------------------------------------------------

namespace CustomListRules {

// Gives the selected row's new place after moving by step, or none when nothing valid is selected,
// the step is zero or the move would leave the list. With 5 entries, row 2 moved by -1 gives 1;
// row 0 moved by -1 gives -1, so none; row 4 moved by +1 gives 5, so none.
std::optional<int> movedPosition(int selected, int count, int step)
{
    if (selected < 0 || selected >= count)
        return std::nullopt;
    const int target = selected + step;
    if (step == 0 || target < 0 || target >= count)
        return std::nullopt;
    return target;
}

// Gives the canned row after the selected one, so that Add steps through the canned list. With 4
// rows, row 2 gives 3, while row 3 is the last and gives none, as do -1 and an empty list.
std::optional<int> nextCannedPosition(int selected, int count)
{
    if (selected < 0 || selected >= count - 1)
        return std::nullopt;
    return selected + 1;
}

// Outer minus inner width is what the window's border adds around its client area; adding the
// frame's left edge and width gives an outer width that ends at the frame's right edge. For
// example, outer 9120, inner 9000, and a frame at 6000 that is 2400 wide give 120 + 8400 = 8520
// twips.
qint32 widenedWidth(double outerWidth, double innerWidth, double frameLeft, double frameWidth)
{
    return qRound(outerWidth - innerWidth + frameLeft + frameWidth);
}

// Returns the current row only while the edit text still equals that row's text; once something
// else has been typed it returns -1, so the actions touch no entry. Row 2 holding "A" with "AB"
// typed gives -1.
int shownSelection(int currentIndex, const QString &currentEntry, const QString &editText)
{
    return currentIndex >= 0 && currentEntry == editText ? currentIndex : -1;
}

} // namespace CustomListRules

// ---- button pictures --------------------------------------------------------------------------------

namespace {

// The pictures are designed on a 20 by 20 grid, one unit a pixel at the buttons' normal size; lines
// of one unit lie on half units so they fill whole pixels at one and two device pixels per unit.
constexpr double Grid = 20.0;

// Disabled pictures go grey, lighter for lighter colours: a black stroke becomes 150, white
// becomes 150 + 90 = 240, and alpha is kept.
QColor tone(const QColor &color, QIcon::Mode mode)
{
    if (mode != QIcon::Disabled)
        return color;
    // Washed-out grey, as the style greys a disabled button's caption.
    const int grey = 150 + qGray(color.rgb()) * 90 / 255;
    return QColor(grey, grey, grey, color.alpha());
}

QPen outlinePen(const QColor &color, QIcon::Mode mode)
{
    // One unit wide in grid coordinates, so the painter's scale widens it along with the icon.
    return QPen(tone(color, mode), 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QLinearGradient shade(QPointF from, QPointF to, const QColor &first, const QColor &last, QIcon::Mode mode)
{
    // Endpoints are in grid units, so the gradient scales with the picture; both stops pass
    // through tone, so disabled pictures stay grey.
    QLinearGradient gradient(from, to);
    gradient.setColorAt(0.0, tone(first, mode));
    gradient.setColorAt(1.0, tone(last, mode));
    return gradient;
}

// Pages standing in an open folder.
void drawAdd(QPainter &p, QIcon::Mode mode)
{
    const QColor folderEdge(0x7a, 0x55, 0x0e);

    // Drawn back to front: the folder's back, then the two pages, then the front, which covers the
    // pages' lower parts.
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
    // Flat caps end the text lines exactly at x 7 and 12, inside the front page's span from 5.5 to
    // 13.5.
    p.setPen(QPen(tone(QColor(0x4a, 0x7b, 0xd0), mode), 1.0, Qt::SolidLine, Qt::FlatCap));
    for (const double y : {5.5, 7.5, 9.5})
        p.drawLine(QPointF(7.0, y), QPointF(12.0, y));

    // The front of the folder, opened towards the viewer.
    QPainterPath front;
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

    // save and restore keep the rotation within the eraser.
    p.save();
    p.translate(10.5, 9.5);
    p.rotate(-40.0);
    const QRectF body(-8.0, -3.5, 16.0, 7.0);
    QPainterPath outline;
    outline.addRoundedRect(body, 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(shade({0, -3.5}, {0, 3.5}, QColor(0xf7, 0xa8, 0xb0), QColor(0xe0, 0x6a, 0x78), mode));
    // Each half is the rounded outline cut by a rectangle that overhangs it by half a unit, so the
    // halves keep the rounded corners and meet at x -2, where the dividing line is drawn.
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
    // The body narrows from 12 units at the rim to 10 at the foot, and its shade runs left to
    // right.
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
    // The lid is drawn after the handle, so it covers the handle's open ends at y 4.5.
    p.setBrush(shade({0, 4.5}, {0, 6.5}, QColor(0xc4, 0xca, 0xd2), QColor(0x7d, 0x86, 0x92), mode));
    p.drawRoundedRect(QRectF(2.5, 4.5, 14.0, 2.0), 0.8, 0.8);
}

// A broad arrow pointing up, or down when mirrored.
void drawArrow(QPainter &p, QIcon::Mode mode, bool up)
{
    if (!up) {
        // Maps y to 20 - y, so the tip at 1.5 lands at 18.5; the mirror stays on the painter until
        // paint restores it.
        p.translate(0.0, Grid);
        p.scale(1.0, -1.0);
    }
    const QPolygonF arrow{{10.0, 1.5}, {18.5, 10.5}, {13.5, 10.5}, {13.5, 18.5},
                          {6.5, 18.5}, {6.5, 10.5},  {1.5, 10.5}};
    QPen pen = outlinePen(QColor(0x12, 0x3d, 0x7a), mode);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    // Lit from above in both directions.
    const QColor light(0x7c, 0xb8, 0xff);
    const QColor dark(0x1d, 0x5c, 0xc0);
    // The gradient is mirrored along with the shape, so for a downward arrow the colours are given
    // the other way round to keep the light end at the top.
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
        // Centres the largest square that fits and scales the 20-unit grid onto it: a 30 by 20
        // rect gives side 20, a 5-pixel left offset and a scale of 1.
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
        // Transparent, so only the picture's own strokes and fills show on the button.
        result.fill(Qt::transparent);
        QPainter painter(&result);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return result;
    }

    // The copy needs only the action, which is the engine's only state.
    QIconEngine *clone() const override { return new MaintIconEngine(m_action); }
    QString key() const override { return QStringLiteral("MaintIconEngine"); }

private:
    MaintAction m_action;
};

// maintButtonName reads this by the same index that maintButtonIcon casts to MaintAction, so the
// names must follow the enum's order.
const std::array<const char *, MaintActionCount> MaintNames = {"Add", "Remove", "Clear", "Move Up", "Move Down"};

// Both the main Return key and the keypad's Enter count; key releases and other events do not.
bool isEnterKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Code passed to send_type_KeyPress as if Enter had been typed; the handler sets it to 0 to mark
// the key as used.
constexpr qint16 KeyEnter = 13;

} // namespace

QIcon maintButtonIcon(int index)
{
    // Out-of-range indexes give a null icon, just as maintButtonName gives an empty name.
    if (index < 0 || index >= MaintActionCount)
        return QIcon();
    return QIcon(new MaintIconEngine(static_cast<MaintAction>(index)));
}

QString maintButtonName(int index)
{
    if (index < 0 || index >= MaintActionCount)
        return QString();
    return QString::fromLatin1(MaintNames[size_t(index)]);
}

// ---- the controller ---------------------------------------------------------------------------------

CustomRequestList::CustomRequestList(MainWindow &window)
    : m_window(window)
{
    setObjectName(QStringLiteral("customRequestList"));
    MainUi &ui = m_window.ui();

    QComboBox &list = custom();
    // Enter is handled here alone; the list box itself neither inserts, completes nor selects.
    makeRequestListBox(list);
    // Keys reach the edit field first; a key sent to the combo box itself is passed on to it.
    list.installEventFilter(this);
    list.lineEdit()->installEventFilter(this);

    // The icon size is fixed in twips and turned into pixels by the window's scale.
    const int iconSide = m_window.twips().toPixelsX(300);
    for (int index = 0; index < int(ui.Maint_Btn.size()); ++index) {
        QToolButton *button = ui.Maint_Btn[size_t(index)];
        button->setIcon(maintButtonIcon(index));
        button->setIconSize(QSize(iconSide, iconSide));
        button->setToolTip(maintButtonName(index));
        button->setAccessibleName(maintButtonName(index));
        // Each handler runs through the window's guarded wrapper; index is captured by value, so
        // each button keeps its own action.
        connect(button, &QToolButton::clicked, this,
                [this, index]() { m_window.guarded([this, index]() { Maint_Btn_Click(index); }); });
    }
    connect(ui.Custom_Btn, &QPushButton::clicked, this,
            [this]() { m_window.guarded([this]() { Custom_Btn_Click(); }); });
    connect(ui.CustomRequestCk, &QCheckBox::toggled, this,
            [this](bool checked) { m_window.guarded([this, checked]() { CustomRequestCk_Click(checked); }); });
}

CustomRequestList::~CustomRequestList() = default;

QComboBox &CustomRequestList::canned() const
{
    return *m_window.ui().send_type[0];
}

QComboBox &CustomRequestList::custom() const
{
    return *m_window.ui().send_type[1];
}

void CustomRequestList::Custom_Btn_Click()
{
    // A maximized window keeps its width, and the button keeps its caption.
    if (m_window.isMaximized())
        return;
    MainUi &ui = m_window.ui();
    qint32 width = 0;
    bool widened = false;
    // The caption is the only record of the window's state: ">>" means it is narrow, so this click
    // widens it.
    if (ui.Custom_Btn->text().contains(QStringLiteral(">>"))) {
        const QRect frame = ui.fraCustomRequests->geometry();
        width = CustomListRules::widenedWidth(m_window.outerWidthTwips(), m_window.innerWidthTwips(),
                                              m_window.twips().fromPixelsX(frame.x()),
                                              m_window.twips().fromPixelsX(frame.width()));
        ui.Custom_Btn->setText(QStringLiteral("<<"));
        widened = true;
    } else {
        width = m_window.state().MinWidth;
        ui.Custom_Btn->setText(QStringLiteral(">>"));
    }
    // The four session buttons are enabled only while the list is shown.
    for (QPushButton *button : {ui.ConnectBtn, ui.DisconnectBtn, ui.cmdQDXStatus, ui.cmdCancel})
        button->setEnabled(widened);
    m_window.setOuterWidthTwips(width);
}

void CustomRequestList::Maint_Btn_Click(int index)
{
    switch (index) {
    case int(MaintAction::Add):
        addFromCanned();
        break;
    case int(MaintAction::Remove):
        removeSelected();
        break;
    case int(MaintAction::Clear):
        clearList();
        break;
    case int(MaintAction::MoveUp):
        moveSelected(-1);
        break;
    case int(MaintAction::MoveDown):
        moveSelected(+1);
        break;
    default:
        break;
    }
}

void CustomRequestList::send_type_KeyPress(int index, qint16 &KeyAscii)
{
    // Only Enter in the custom list (index 1) acts; a KeyAscii left at 13 tells the caller the key
    // was not used.
    if (index != 1 || KeyAscii != KeyEnter)
        return;
    appendEntry(custom().currentText());
    KeyAscii = 0;
}

void CustomRequestList::CustomRequestCk_Click(bool checked)
{
    // Runs the handler even when the list has nothing selected, which no selection change would do.
    m_window.send_type_Click(checked ? 1 : 0);
}

bool CustomRequestList::eventFilter(QObject *watched, QEvent *event)
{
    QComboBox &list = custom();
    // Both the combo box and its edit field are filtered, since keys reach the field first; the
    // event is swallowed only when the handler zeroed KeyAscii.
    if ((watched == &list || watched == list.lineEdit()) && isEnterKey(event)) {
        qint16 KeyAscii = KeyEnter;
        m_window.guarded([this, &KeyAscii]() { send_type_KeyPress(1, KeyAscii); });
        if (KeyAscii == 0)
            return true;
    }
    return QObject::eventFilter(watched, event);
}

void CustomRequestList::appendEntry(const QString &text)
{
    QComboBox &list = custom();
    // The selection and the edit text are taken before adding and put back after, under the
    // blocker, so no selection handler runs.
    const int selected = list.currentIndex();
    const QString shown = list.currentText();
    // An empty combo box selects what is added to it; adding is not selecting here.
    const QSignalBlocker blocker(&list);
    list.addItem(text);
    if (list.currentIndex() != selected)
        list.setCurrentIndex(selected);
    if (list.currentText() != shown)
        list.setEditText(shown);
}

void CustomRequestList::addFromCanned()
{
    QComboBox &from = canned();
    QComboBox &to = custom();
    const QString text = from.currentText();
    appendEntry(text);
    // After the append, the custom field shows the added text even though its selection did not
    // change.
    to.setEditText(text);

    const int selected = CustomListRules::shownSelection(from.currentIndex(), from.itemText(from.currentIndex()),
                                                         from.currentText());
    // This runs only when the canned row is a real row and not the last one: the canned list steps
    // to the next row, and the custom list selects its new last entry. Canned row 2 of 5 moves to
    // 3.
    if (const std::optional<int> next = CustomListRules::nextCannedPosition(selected, from.count())) {
        m_window.selectListLine(0, *next);
        m_window.selectListLine(1, to.count() - 1);
    }
}

void CustomRequestList::removeSelected()
{
    QComboBox &list = custom();
    const int selected = CustomListRules::shownSelection(list.currentIndex(), list.itemText(list.currentIndex()),
                                                         list.currentText());
    // Edit text that no longer matches the row means nothing is removed.
    if (selected < 0)
        return;
    {
        // The combo box would select a neighbour by itself; only the first entry is selected here.
        const QSignalBlocker blocker(&list);
        list.removeItem(selected);
    }
    if (list.count() > 0)
        m_window.selectListLine(1, 0);
}

void CustomRequestList::clearList()
{
    QComboBox &list = custom();
    // Clearing under the blocker fires no selection handler.
    const QSignalBlocker blocker(&list);
    list.clear();
}

void CustomRequestList::moveSelected(int step)
{
    QComboBox &list = custom();
    const int selected = CustomListRules::shownSelection(list.currentIndex(), list.itemText(list.currentIndex()),
                                                         list.currentText());
    const std::optional<int> target = CustomListRules::movedPosition(selected, list.count(), step);
    if (!target)
        return;
    // The text is taken before removal and re-inserted at the target; the blocker hides both
    // steps, and the single selection call afterwards names the new row.
    const QString text = list.itemText(selected);
    {
        const QSignalBlocker blocker(&list);
        list.removeItem(selected);
        list.insertItem(*target, text);
    }
    m_window.selectListLine(1, *target);
}
