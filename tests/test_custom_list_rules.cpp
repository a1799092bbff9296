// The custom list's rules and the maintenance buttons' pictures, without a window.
#include "kelvo/console/custom_list_rules.h"
#include "kelvo/request_list/maint_button_icons.h"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QTest>

namespace {

// Counts the pixels whose alpha is above zero, so pictures can be compared by shape regardless of
// colour. A fully transparent image gives 0.
int opaquePixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return count;
}

} // namespace

// Checks the pure functions of CustomListRules and the maintenance icons directly, with no window
// built.
class TestCustomListRules final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void movedPosition_data();
    void movedPosition();
    void nextCannedPosition_data();
    void nextCannedPosition();
    void widenedWidth();
    void shownSelection_data();
    void shownSelection();
    void icons();
    void iconsAreSharpAtEveryPixelRatio_data();
    void iconsAreSharpAtEveryPixelRatio();
};

// ---- rules ------------------------------------------------------------------------------------------

void TestCustomListRules::movedPosition_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("step");
    // Rows write -1 where the function returns an empty optional, since the check reads
    // value_or(-1).
    QTest::addColumn<int>("expected"); // -1: stays

    // A position comes back only when selected + step, from a valid selection, lands between 0 and
    // count - 1. For example, 1 of 3 moved up gives 0, while 2 of 3 moved down would reach 3,
    // which is past the end.
    QTest::newRow("down first of three") << 0 << 3 << 1 << 1;
    QTest::newRow("down middle") << 1 << 3 << 1 << 2;
    QTest::newRow("down last") << 2 << 3 << 1 << -1;
    QTest::newRow("up first") << 0 << 3 << -1 << -1;
    QTest::newRow("up middle") << 1 << 3 << -1 << 0;
    QTest::newRow("up last") << 2 << 3 << -1 << 1;
    QTest::newRow("only entry down") << 0 << 1 << 1 << -1;
    QTest::newRow("only entry up") << 0 << 1 << -1 << -1;
    // These rows give nothing: no selection, an empty list, a selection already past the end, and
    // a zero step, which would move an entry onto itself.
    QTest::newRow("nothing selected") << -1 << 3 << 1 << -1;
    QTest::newRow("empty list") << 0 << 0 << 1 << -1;
    QTest::newRow("selection past the end") << 3 << 3 << -1 << -1;
    QTest::newRow("no step") << 1 << 3 << 0 << -1;
}

void TestCustomListRules::movedPosition()
{
    QFETCH(int, selected);
    QFETCH(int, count);
    QFETCH(int, step);
    QFETCH(int, expected);
    QCOMPARE(CustomListRules::movedPosition(selected, count, step).value_or(-1), expected);
}

void TestCustomListRules::nextCannedPosition_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected");

    // The next canned line is selected + 1 while that stays below count. In a list of 34, 32 gives
    // 33, while 33, the last, gives nothing, as do no selection and a one-line list.
    QTest::newRow("first") << 0 << 34 << 1;
    QTest::newRow("one before the last") << 32 << 34 << 33;
    QTest::newRow("last") << 33 << 34 << -1;
    QTest::newRow("nothing selected") << -1 << 34 << -1;
    QTest::newRow("only line") << 0 << 1 << -1;
    QTest::newRow("empty") << -1 << 0 << -1;
}

void TestCustomListRules::nextCannedPosition()
{
    QFETCH(int, selected);
    QFETCH(int, count);
    QFETCH(int, expected);
    QCOMPARE(CustomListRules::nextCannedPosition(selected, count).value_or(-1), expected);
}

void TestCustomListRules::widenedWidth()
{
    // Traced from the rows, the result is the third and fourth arguments added, plus how far the
    // first exceeds the second, rounded. So 6450 + 3585 = 10035, and with 6510 against 6390
    // another 120 gives 10155.
    QCOMPARE(CustomListRules::widenedWidth(6390, 6390, 6450, 3585), 10035);
    // The window's own border and menu width are kept on top of the frames' right edge.
    QCOMPARE(CustomListRules::widenedWidth(6510, 6390, 6450, 3585), 10155);
    // Rounded to whole twips.
    QCOMPARE(CustomListRules::widenedWidth(6390, 6390, 6450.4, 3585.3), 10036);
    // 6450.4 + 3585.3 = 10035.7 rounds up to 10036, and 6450.2 + 3585.2 = 10035.4 rounds down to
    // 10035. The sum is rounded once; rounding each part first would give 10035 in both rows.
    QCOMPARE(CustomListRules::widenedWidth(6390, 6390, 6450.2, 3585.2), 10035);
}

void TestCustomListRules::shownSelection_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("editText");
    QTest::addColumn<int>("expected");

    // The current index counts as shown only while the edit text equals the entry exactly, case
    // included. Typing over it, or having no selection, gives -1.
    QTest::newRow("entry shown") << 2 << "ZEB VARS"
                                 << "ZEB VARS" << 2;
    QTest::newRow("text typed over it") << 2 << "ZEB VARS"
                                        << "ZEB VARS 1" << -1;
    QTest::newRow("case changed") << 2 << "ZEB VARS"
                                  << "zeb vars" << -1;
    QTest::newRow("nothing selected") << -1 << ""
                                      << "" << -1;
    // An empty entry shown as empty text still counts, so exact equality decides, not whether any
    // text is present.
    QTest::newRow("empty entry shown") << 0 << ""
                                       << "" << 0;
}

void TestCustomListRules::shownSelection()
{
    QFETCH(int, current);
    QFETCH(QString, entry);
    QFETCH(QString, editText);
    QFETCH(int, expected);
    QCOMPARE(CustomListRules::shownSelection(current, entry, editText), expected);
}

// For each maintenance action, the 20×20 picture must cover more than a fifth of the button but
// not all of it. It must keep the same shape in grey when disabled and differ from every earlier
// picture.
void TestCustomListRules::icons()
{
    QList<QImage> pictures;
    for (int index = 0; index < MaintActionCount; ++index) {
        const QIcon icon = maintButtonIcon(index);
        QVERIFY(!icon.isNull());
        const QImage normal = icon.pixmap(QSize(20, 20), 1.0).toImage();
        const QImage disabled = icon.pixmap(QSize(20, 20), 1.0, QIcon::Disabled).toImage();
        // A picture covers a good part of the button, not all of it.
        const int covered = opaquePixels(normal);
        QVERIFY2(covered > 20 * 20 / 5 && covered < 20 * 20, qPrintable(QString::number(covered)));
        // Disabled: the same shape in grey.
        QCOMPARE(opaquePixels(disabled), covered);
        QVERIFY(disabled != normal);
        for (int y = 0; y < disabled.height(); ++y) {
            for (int x = 0; x < disabled.width(); ++x) {
                const QRgb pixel = disabled.pixel(x, y);
                // Only fully opaque pixels are checked for grey; edge pixels with partial alpha
                // are skipped.
                if (qAlpha(pixel) == 255)
                    QVERIFY(qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel));
            }
        }
        // Each picture is compared with all the ones before it, so no two actions share a picture.
        for (const QImage &other : pictures)
            QVERIFY(other != normal);
        pictures << normal;
    }
    // Indexes outside 0 to MaintActionCount - 1 give a null icon, and an index past the names
    // gives an empty name.
    QVERIFY(maintButtonIcon(-1).isNull());
    QVERIFY(maintButtonIcon(MaintActionCount).isNull());
    // The names run Add, Remove, Clear, Move Up, Move Down, which is why pictures 3 and 4 below
    // are the two arrows.
    QCOMPARE(maintButtonName(0), QStringLiteral("Add"));
    QCOMPARE(maintButtonName(1), QStringLiteral("Remove"));
    QCOMPARE(maintButtonName(2), QStringLiteral("Clear"));
    QCOMPARE(maintButtonName(3), QStringLiteral("Move Up"));
    QCOMPARE(maintButtonName(4), QStringLiteral("Move Down"));
    QVERIFY(maintButtonName(5).isEmpty());

    // The two arrows are one picture mirrored top to bottom.
    QCOMPARE(opaquePixels(pictures[3]), opaquePixels(pictures[4]));
    // Picture 3 flipped top to bottom must be set or empty at pixel (10, 3), near the top centre,
    // exactly where picture 4 is. A value of 0 there means transparent black.
    QCOMPARE(pictures[3].mirrored(false, true).pixel(10, 3) != 0, pictures[4].pixel(10, 3) != 0);
}

void TestCustomListRules::iconsAreSharpAtEveryPixelRatio_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("1") << qreal(1.0);
    // The fractional ratio is included, where 20 × 1.5 gives a 30-pixel picture.
    QTest::newRow("1.5") << qreal(1.5);
    QTest::newRow("2") << qreal(2.0);
    QTest::newRow("3") << qreal(3.0);
}

void TestCustomListRules::iconsAreSharpAtEveryPixelRatio()
{
    QFETCH(qreal, ratio);
    for (int index = 0; index < MaintActionCount; ++index) {
        const QIcon icon = maintButtonIcon(index);
        // The design-size picture is converted to ARGB32 like the scaled one, so pixel counts and
        // image comparisons work on the same format.
        const QImage base = icon.pixmap(QSize(20, 20), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        const QPixmap pixmap = icon.pixmap(QSize(20, 20), ratio);
        // Drawn at the device's own resolution ...
        QCOMPARE(pixmap.size(), QSize(qRound(20 * ratio), qRound(20 * ratio)));
        QCOMPARE(pixmap.devicePixelRatio(), ratio);
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        // ... with the same shape as at the design size ...
        const double baseShare = double(opaquePixels(base)) / (base.width() * base.height());
        const double share = double(opaquePixels(image)) / (image.width() * image.height());
        // The opaque share must stay within 0.1 of the share at ratio 1, so the shape is the same
        // at every size.
        QVERIFY2(qAbs(share - baseShare) < 0.1, qPrintable(QStringLiteral("%1 / %2").arg(share).arg(baseShare)));
        // ... and not a small picture blown up.
        if (ratio > 1.0) {
            // Above ratio 1 the picture must not equal the design-size picture scaled up, by
            // either fast or smooth scaling, so it was drawn at that resolution.
            QVERIFY(image != base.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
            QVERIFY(image != base.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        }
    }
}

// Builds the application object and runs the slots; the moc include serves the Q_OBJECT class
// defined in this .cpp file.
QTEST_MAIN(TestCustomListRules)
#include "test_custom_list_rules.moc"
