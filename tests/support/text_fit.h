#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

#include <optional>

// Whether every text of a window fits the room its control gives it: labels and captions, buttons,
// check boxes, option buttons and frame titles. Each finding names the control and what is wrong, so a
// failing test lists them all at once.
namespace TextFit {

struct Text
{
    const QWidget *widget = nullptr;
    QString text;
    QRect room;  // where the control may draw its text, in the control's coordinates
    QRect drawn; // where the text really goes, in the control's coordinates
    bool wraps = false;
};

inline QString nameOf(const QWidget *widget)
{
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}

inline int widestLine(const QFontMetrics &metrics, const QString &text)
{
    int widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(line));
    return widest;
}

// The text rectangle of `size` placed in `room` as `alignment` says.
inline QRect placed(const QRect &room, const QSize &size, Qt::Alignment alignment)
{
    int x = room.left();
    if (alignment & Qt::AlignRight)
        x = room.right() + 1 - size.width();
    else if (alignment & Qt::AlignHCenter)
        x = room.left() + (room.width() - size.width()) / 2;
    int y = room.top() + (room.height() - size.height()) / 2;
    if (alignment & Qt::AlignTop)
        y = room.top();
    else if (alignment & Qt::AlignBottom)
        y = room.bottom() + 1 - size.height();
    return QRect(QPoint(x, y), size);
}

inline std::optional<Text> textOf(const QWidget *widget)
{
    const QFontMetrics metrics = widget->fontMetrics();
    if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        if (label->text().isEmpty())
            return std::nullopt;
        const QRect room = label->contentsRect();
        if (label->wordWrap()) {
            // A wrapped text needs the height it takes at the label's width.
            const QSize needed(room.width(), label->heightForWidth(label->width()));
            return Text{widget, label->text(), room, placed(room, needed, label->alignment()), true};
        }
        const QSize needed(widestLine(metrics, label->text()),
                           metrics.height() * int(label->text().count(QLatin1Char('\n')) + 1));
        return Text{widget, label->text(), room, placed(room, needed, label->alignment()), false};
    }
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
        if (button->text().isEmpty())
            return std::nullopt;
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        QStyle::SubElement contents = QStyle::SE_PushButtonContents;
        Qt::Alignment alignment = Qt::AlignCenter;
        if (qobject_cast<const QCheckBox *>(button)) {
            contents = QStyle::SE_CheckBoxContents;
            alignment = Qt::AlignLeft | Qt::AlignVCenter;
        } else if (qobject_cast<const QRadioButton *>(button)) {
            contents = QStyle::SE_RadioButtonContents;
            alignment = Qt::AlignLeft | Qt::AlignVCenter;
        } else if (!qobject_cast<const QPushButton *>(button)) {
            return std::nullopt; // tool buttons show pictures
        }
        const QRect room = button->style()->subElementRect(contents, &option, button);
        const QSize needed(metrics.horizontalAdvance(button->text()), metrics.height());
        return Text{widget, button->text(), room, placed(room, needed, alignment), false};
    }
    if (const auto *frame = qobject_cast<const QGroupBox *>(widget)) {
        if (frame->title().isEmpty())
            return std::nullopt;
        // The title may use the frame's whole width; it starts where the style puts it.
        QStyleOptionGroupBox option;
        option.initFrom(frame);
        option.text = frame->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect label =
            frame->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, frame);
        const QRect room(label.left(), label.top(), frame->width() - label.left(), label.height());
        const QSize needed(metrics.horizontalAdvance(frame->title()), qMin(metrics.height(), label.height()));
        return Text{widget, frame->title(), room, QRect(label.topLeft(), needed), false};
    }
    return std::nullopt;
}

// Findings for every text control of `window`. A control that lies wholly outside the window (the
// console's right-hand column before it is widened) is out of view and judged when it is in view.
inline QStringList problems(const QWidget &window)
{
    QStringList found;
    QList<Text> texts;
    for (const QWidget *widget : window.findChildren<QWidget *>()) {
        if (widget->window() != &window || !widget->isVisibleTo(&window))
            continue;
        const std::optional<Text> text = textOf(widget);
        if (!text)
            continue;
        const QString name = nameOf(widget) + QStringLiteral(" \"") + text->text + QLatin1Char('"');
        if (!text->room.contains(text->drawn)) {
            found.append(QStringLiteral("%1 needs %2x%3 pixels but has %4x%5")
                             .arg(name)
                             .arg(text->drawn.width())
                             .arg(text->drawn.height())
                             .arg(text->room.width())
                             .arg(text->room.height()));
        }
        const QRect inWindow(widget->mapTo(&window, text->drawn.topLeft()), text->drawn.size());
        if (!window.rect().intersects(inWindow))
            continue;
        if (!window.rect().contains(inWindow))
            found.append(QStringLiteral("%1 runs over the window's edge").arg(name));
        if (const QWidget *parent = widget->parentWidget(); parent && parent != &window) {
            const QRect inParent(widget->mapToParent(text->drawn.topLeft()), text->drawn.size());
            if (!parent->rect().contains(inParent))
                found.append(QStringLiteral("%1 runs over the edge of %2").arg(name, nameOf(parent)));
        }
        texts.append(*text);
    }
    // No two texts of the same parent run into each other.
    for (qsizetype i = 0; i < texts.size(); ++i) {
        for (qsizetype j = i + 1; j < texts.size(); ++j) {
            const Text &a = texts.at(i);
            const Text &b = texts.at(j);
            if (a.widget->parentWidget() != b.widget->parentWidget())
                continue;
            const QRect ra(a.widget->mapToParent(a.drawn.topLeft()), a.drawn.size());
            const QRect rb(b.widget->mapToParent(b.drawn.topLeft()), b.drawn.size());
            if (ra.intersects(rb))
                found.append(QStringLiteral("%1 \"%2\" runs into %3 \"%4\"")
                                 .arg(nameOf(a.widget), a.text, nameOf(b.widget), b.text));
        }
    }
    return found;
}

} // namespace TextFit
