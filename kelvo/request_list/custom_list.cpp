/*
 * Drives the main window's custom request list through a Controls struct of widget pointers, the
 * console state, the window's handlers and its geometry, rather than through the window itself.
 * Besides the widen button, the five maintenance buttons and Enter in the combo box, it loads a
 * request file, opens a capture or saves the list, using dialogs that a CustomListFiles object
 * supplies. Each entry's text is the combo box item, and its extra lines travel in the item's
 * ExtraLinesRole data, so moving, loading and saving must carry that data along with the text. The
 * list is replaced or reordered under QSignalBlocker, and the selection is then set through
 * selectListLine.
 */
#include "kelvo/request_list/custom_list.h"

#include "kelvo/console/console_state.h"
#include "kelvo/control/console_handlers.h"
#include "kelvo/request_list/request_list_box.h"
#include "requests/capture_records.h"
#include "requests/request_file.h"
#include "twips/twips_scale.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QToolButton>

namespace {
bool isEnterKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

constexpr qint16 KeyEnter = 13;
} // namespace

CustomRequestList::CustomRequestList(const Controls &controls, const ConsoleState &state, ConsoleHandlers &console,
                                     ConsoleGeometry &geometry)
    : m_ui(controls)
    , m_state(state)
    , m_console(console)
    , m_geometry(geometry)
{
    setObjectName(QStringLiteral("customRequestList"));
    const Controls &ui = m_ui;

    QComboBox &list = custom();
    // Enter is handled here alone; the list box itself neither inserts, completes nor selects.
    makeRequestListBox(list);
    // Keys reach the edit field first; a key sent to the combo box itself is passed on to it.
    list.installEventFilter(this);
    list.lineEdit()->installEventFilter(this);

    const int iconSide = m_geometry.twips().toPixelsX(300);
    for (int index = 0; index < int(ui.Maint_Btn.size()); ++index) {
        QToolButton *button = ui.Maint_Btn[size_t(index)];
        button->setIcon(maintButtonIcon(index));
        button->setIconSize(QSize(iconSide, iconSide));
        button->setToolTip(maintButtonName(index));
        button->setAccessibleName(maintButtonName(index));
        connect(button, &QToolButton::clicked, this,
                [this, index]() { m_console.guarded([this, index]() { Maint_Btn_Click(index); }); });
    }
    connect(ui.Custom_Btn, &QPushButton::clicked, this,
            [this]() { m_console.guarded([this]() { Custom_Btn_Click(); }); });
    connect(ui.CustomRequestCk, &QCheckBox::toggled, this,
            [this](bool checked) { m_console.guarded([this, checked]() { CustomRequestCk_Click(checked); }); });
    // The three file buttons are optional: a null pointer in Controls leaves that button
    // unconnected.
    if (ui.cmdLoadCustomList) {
        connect(ui.cmdLoadCustomList, &QPushButton::clicked, this, [this]() {
            m_console.guarded([this]() {
                // With no CustomListFiles set, no dialog opens; an empty path from a cancelled
                // dialog also ends the click, and any problem text is shown by the same object.
                if (!m_files)
                    return;
                const QString path = m_files->chooseCustomListToLoad();
                if (path.isEmpty())
                    return;
                if (const QString problem = loadFrom(path); !problem.isEmpty())
                    m_files->showCustomListProblem(problem);
            });
        });
    }
    if (ui.cmdOpenCapture) {
        connect(ui.cmdOpenCapture, &QPushButton::clicked, this, [this]() {
            m_console.guarded([this]() {
                if (!m_files)
                    return;
                const QString path = m_files->chooseCaptureToOpen();
                if (path.isEmpty())
                    return;
                if (const QString problem = openCapture(path); !problem.isEmpty())
                    m_files->showCustomListProblem(problem);
            });
        });
    }
    if (ui.cmdSaveCustomList) {
        connect(ui.cmdSaveCustomList, &QPushButton::clicked, this, [this]() {
            m_console.guarded([this]() {
                if (!m_files)
                    return;
                const QString path = m_files->chooseCustomListToSave();
                if (path.isEmpty())
                    return;
                if (const QString problem = saveTo(path); !problem.isEmpty())
                    m_files->showCustomListProblem(problem);
            });
        });
    }
}

CustomRequestList::~CustomRequestList() = default;

QComboBox &CustomRequestList::canned() const
{
    return *m_ui.send_type[0];
}

QComboBox &CustomRequestList::custom() const
{
    return *m_ui.send_type[1];
}

void CustomRequestList::Custom_Btn_Click()
{
    if (m_geometry.maximized())
        return;
    const Controls &ui = m_ui;
    qint32 width = 0;
    bool widened = false;
    if (ui.Custom_Btn->text().contains(QStringLiteral(">>"))) {
        const QRect frame = ui.fraCustomRequests->geometry();
        width = CustomListRules::widenedWidth(m_geometry.outerWidthTwips(), m_geometry.innerWidthTwips(),
                                              m_geometry.twips().fromPixelsX(frame.x()),
                                              m_geometry.twips().fromPixelsX(frame.width()));
        ui.Custom_Btn->setText(QStringLiteral("<<"));
        widened = true;
    } else {
        // Narrowing goes back to the state's MinWidth, not to the width the window had before
        // widening.
        width = m_state.MinWidth();
        ui.Custom_Btn->setText(QStringLiteral(">>"));
    }
    for (QPushButton *button : {ui.ConnectBtn, ui.DisconnectBtn, ui.cmdQDXStatus, ui.cmdCancel})
        button->setEnabled(widened);
    m_geometry.setOuterWidthTwips(width);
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
    if (index != 1 || KeyAscii != KeyEnter)
        return;
    appendEntry(custom().currentText());
    KeyAscii = 0;
}

void CustomRequestList::CustomRequestCk_Click(bool checked)
{
    // Runs the handler even when the list has nothing selected, which no selection change would do.
    m_console.send_type_Click(checked ? 1 : 0);
}

bool CustomRequestList::eventFilter(QObject *watched, QEvent *event)
{
    QComboBox &list = custom();
    // Only Enter in the custom list is taken over; the event is consumed only when the handler
    // reports it used by zeroing KeyAscii.
    if ((watched == &list || watched == list.lineEdit()) && isEnterKey(event)) {
        qint16 KeyAscii = KeyEnter;
        m_console.guarded([this, &KeyAscii]() { send_type_KeyPress(1, KeyAscii); });
        if (KeyAscii == 0)
            return true;
    }
    return QObject::eventFilter(watched, event);
}

void CustomRequestList::appendEntry(const QString &text)
{
    QComboBox &list = custom();
    const int selected = list.currentIndex();
    const QString shown = list.currentText();
    // An empty combo box selects what is added to it; adding is not selecting here.
    const QSignalBlocker blocker(&list);
    // The new entry gets no extra lines, so an added entry carries no expect lines.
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
    to.setEditText(text);

    const int selected =
        CustomListRules::shownSelection(from.currentIndex(), from.itemText(from.currentIndex()), from.currentText());
    // The canned list advances and the new last custom entry is selected only when the canned row
    // is a real row and not the last one.
    if (const std::optional<int> next = CustomListRules::nextCannedPosition(selected, from.count())) {
        m_console.selectListLine(0, *next);
        m_console.selectListLine(1, to.count() - 1);
    }
}

void CustomRequestList::removeSelected()
{
    QComboBox &list = custom();
    const int selected =
        CustomListRules::shownSelection(list.currentIndex(), list.itemText(list.currentIndex()), list.currentText());
    // A typed-over edit field removes nothing.
    if (selected < 0)
        return;
    {
        // The combo box would select a neighbour by itself; only the first entry is selected here.
        const QSignalBlocker blocker(&list);
        list.removeItem(selected);
    }
    if (list.count() > 0)
        m_console.selectListLine(1, 0);
}

void CustomRequestList::clearList()
{
    QComboBox &list = custom();
    const QSignalBlocker blocker(&list);
    list.clear();
}

void CustomRequestList::moveSelected(int step)
{
    QComboBox &list = custom();
    const int selected =
        CustomListRules::shownSelection(list.currentIndex(), list.itemText(list.currentIndex()), list.currentText());
    const std::optional<int> target = CustomListRules::movedPosition(selected, list.count(), step);
    if (!target)
        return;
    const QString text = list.itemText(selected);
    // The extra lines live in item data, which removeItem drops; they are re-attached at the new
    // row, or the entry would lose its expect lines.
    const QVariant extraLines = list.itemData(selected, ExtraLinesRole);
    {
        const QSignalBlocker blocker(&list);
        list.removeItem(selected);
        list.insertItem(*target, text);
        list.setItemData(*target, extraLines, ExtraLinesRole);
    }
    m_console.selectListLine(1, *target);
}

QString CustomRequestList::openCapture(const QString &path)
{
    QString problem;
    const std::optional<QList<CaptureRecords::Record>> records = CaptureRecords::readFile(path, &problem);
    if (!records)
        return problem;
    QStringList lines;
    int requests = 0;
    for (const CaptureRecords::Record &record : *records) {
        // Session records are skipped. Every request is counted, but only the first
        // MaxCaptureEntries become entries, so the count can exceed the list.
        if (record.session)
            continue;
        ++requests;
        if (lines.size() < MaxCaptureEntries)
            lines.append(CaptureRecords::requestLine(record));
    }
    QComboBox &list = custom();
    {
        const QSignalBlocker blocker(&list);
        // The list is replaced, not added to, and left with no row current until selectListLine,
        // outside the blocker, selects the first entry.
        list.clear();
        list.addItems(lines);
        list.setCurrentIndex(-1);
    }
    m_console.selectListLine(1, 0);
    // The list stays loaded when this text is returned, so it is a warning for the caller to show:
    // with a limit L and N requests, N > L, it reports the first L of N.
    if (requests > lines.size())
        return QStringLiteral("%1: the first %2 of its %3 requests were loaded")
            .arg(path)
            .arg(lines.size())
            .arg(requests);
    return {};
}

QString CustomRequestList::loadFrom(const QString &path)
{
    RequestFile::Inputs inputs;
    inputs.placeholders = false;
    QString problem;
    const std::optional<RequestFile::File> file = RequestFile::read(path, inputs, problem);
    // A file that cannot be read leaves the list as it was and returns read's problem text.
    if (!file)
        return problem;
    QComboBox &list = custom();
    {
        const QSignalBlocker blocker(&list);
        list.clear();
        for (const RequestFile::Line &line : file->lines) {
            list.addItem(line.text);
            // Only entries with extra lines get item data; for the others, itemData is invalid and
            // reads back as an empty list.
            if (!line.extraLines.isEmpty())
                list.setItemData(list.count() - 1, line.extraLines, ExtraLinesRole);
        }
        list.setCurrentIndex(-1);
    }
    m_console.selectListLine(1, 0);
    return {};
}

QString CustomRequestList::saveTo(const QString &path)
{
    const QComboBox &list = custom();
    QList<RequestFile::Entry> entries;
    for (int index = 0; index < list.count(); ++index) {
        // Every entry is checked before anything is written; the first bad one stops the save and
        // is reported by its 1-based number, so index 2 is reported as Entry 3.
        RequestFile::Entry entry{list.itemText(index), list.itemData(index, ExtraLinesRole).toStringList()};
        if (const QString problem = RequestFile::entryProblem(entry); !problem.isEmpty())
            return QStringLiteral("Entry %1 (\"%2\") cannot be saved: %3")
                .arg(index + 1)
                .arg(Expect::shortened(entry.text), problem);
        entries.append(std::move(entry));
    }
    // An empty list writes nothing and leaves any existing file untouched.
    if (entries.isEmpty())
        return QStringLiteral("The custom request list is empty; there is nothing to save.");
    // Written to a temporary file and renamed, so a failed write leaves the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: cannot write: %2").arg(path, file.errorString());
    file.write(RequestFile::write(entries).toUtf8());
    // If a write failed, commit returns false and the target file stays as it was.
    if (!file.commit())
        return QStringLiteral("%1: cannot write: %2").arg(path, file.errorString());
    return {};
}

QStringList CustomRequestList::selectedExpectationLines() const
{
    const QComboBox &list = custom();
    const int selected =
        CustomListRules::shownSelection(list.currentIndex(), list.itemText(list.currentIndex()), list.currentText());
    // A typed-over edit field means no entry, so no expectation lines are returned.
    if (selected < 0)
        return {};
    QStringList lines = list.itemData(selected, ExtraLinesRole).toStringList();
    // Only the expect lines judge a reply.
    lines.removeIf(
        [](const QString &line) { return !line.trimmed().startsWith(QLatin1String("expect"), Qt::CaseInsensitive); });
    return lines;
}
