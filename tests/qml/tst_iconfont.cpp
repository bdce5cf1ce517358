// The icon font and the icon map must agree: the font's character map is exactly the
// map's range, every name sits in its category's block, and the code points that the
// screens rely on hold. Read from the resources compiled into the program.

#include "testsupport.h"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QJSEngine>
#include <QJSValueIterator>
#include <QPainterPath>
#include <QRawFont>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

// Both ends are inclusive: 0xF353 - 0xF101 + 1 = 595 code points, the number of map entries that
// initTestCase expects.
constexpr char32_t First = 0xF101;
constexpr char32_t Last = 0xF353;

struct Block
{
    char32_t first;
    char32_t last;
};

// The seventeen categories and their blocks.
const QHash<QString, Block> &categoryBlocks()
{
    // Bounds are inclusive and the blocks follow one another without gap or overlap: transfer ends
    // at 0xF102, status starts at 0xF103, and nature ends at 0xF353. Their sizes add up to 595, so
    // a block that grows must push its neighbours along and move Last.
    static const QHash<QString, Block> blocks{
        {u"action"_s, {0xF303, 0xF30E}},     {u"connectivity"_s, {0xF2E1, 0xF302}},
        {u"data"_s, {0xF2DD, 0xF2E0}},       {u"edit"_s, {0xF20B, 0xF213}},
        {u"file"_s, {0xF2A6, 0xF2DC}},       {u"kavrin"_s, {0xF1EF, 0xF20A}},
        {u"location"_s, {0xF1E0, 0xF1EE}},   {u"media"_s, {0xF1DC, 0xF1DF}},
        {u"nature"_s, {0xF30F, 0xF353}},     {u"navigation"_s, {0xF214, 0xF2A5}},
        {u"object"_s, {0xF126, 0xF128}},     {u"objects"_s, {0xF14B, 0xF153}},
        {u"player"_s, {0xF129, 0xF14A}},     {u"status"_s, {0xF103, 0xF105}},
        {u"text"_s, {0xF106, 0xF125}},       {u"tools"_s, {0xF154, 0xF1DB}},
        {u"transfer"_s, {0xF101, 0xF102}},
    };
    return blocks;
}

QByteArray resource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// name -> code point, from the map as the QML engine reads it.
QList<QPair<QString, char32_t>> loadIconMap()
{
    QString source = QString::fromUtf8(resource(u":/qt/qml/OrvoDesignSystem/Fonts/IconMap.js"_s));
    // This line is a QML directive, not JavaScript, and a plain evaluate() would report a syntax
    // error on it.
    source.replace(u".pragma library"_s, QString());
    QJSEngine engine;
    const QJSValue result = engine.evaluate(source);
    if (result.isError())
        return {};
    QList<QPair<QString, char32_t>> entries;
    // The lookup needs iconMap to be a top-level var, which becomes a property of the global
    // object; a const or let would not be found here.
    QJSValueIterator it(engine.globalObject().property(u"iconMap"_s));
    while (it.hasNext()) {
        it.next();
        const QString value = it.value().toString();
        const QList<uint> ucs4 = value.toUcs4();
        // A value that is not exactly one code point is stored as 0, which lies outside every
        // block and so fails mapValuesLieInTheirCategoryBlocks.
        entries.append({it.name(), ucs4.size() == 1 ? char32_t(ucs4.first()) : 0});
    }
    return entries;
}

} // namespace

class TestIconFont : public QObject
{
    Q_OBJECT

private:
    QRawFont m_font;
    QList<QPair<QString, char32_t>> m_map;

private slots:
    void initTestCase()
    {
        const QByteArray data = resource(u":/qt/qml/OrvoDesignSystem/Fonts/OrvoIcons.ttf"_s);
        QVERIFY(!data.isEmpty());
        m_font = QRawFont(data, 32);
        QVERIFY(m_font.isValid());
        m_map = loadIconMap();
        // A failure here makes Qt Test skip the other test functions, so they may use the font and
        // call first() and last() on the map without checking.
        QCOMPARE(m_map.size(), 595);
    }

    void fontNames()
    {
        QCOMPARE(m_font.familyName(), u"OrvoIcons"_s);
        QCOMPARE(m_font.styleName(), u"Regular"_s);
    }

    // Walks from 0xF0E1 to 0xF373, 32 code points beyond either end, and wants support to equal
    // membership of the range, so a missing glyph and a stray one both fail.
    void characterMapIsExactlyTheRange()
    {
        // Around the range too: nothing just below or above it, no letters.
        for (char32_t cp = First - 0x20; cp <= Last + 0x20; ++cp) {
            const bool inRange = cp >= First && cp <= Last;
            QVERIFY2(m_font.supportsCharacter(cp) == inRange,
                     qPrintable(QString::number(cp, 16)));
        }
        QVERIFY(!m_font.supportsCharacter(U'A'));
        QVERIFY(!m_font.supportsCharacter(U' '));
    }

    void everyGlyphHasItsOwnOutline()
    {
        QSet<QString> outlines;
        for (char32_t cp = First; cp <= Last; ++cp) {
            const QString text = QString::fromUcs4(&cp, 1);
            const QList<quint32> glyphs = m_font.glyphIndexesForString(text);
            QCOMPARE(glyphs.size(), 1);
            // Index 0 is the font's .notdef glyph, drawn for characters it lacks.
            QVERIFY(glyphs.first() != 0);
            const QPainterPath path = m_font.pathForGlyph(glyphs.first());
            QVERIFY2(!path.isEmpty(), qPrintable(QString::number(cp, 16)));
            QString key;
            // The key holds the points rounded to a tenth of a pixel at size 32, so two glyphs
            // count as the same when their rounded points agree in order.
            for (int i = 0; i < path.elementCount(); ++i)
                key += QString::asprintf("%.1f,%.1f;", path.elementAt(i).x, path.elementAt(i).y);
            QVERIFY2(!outlines.contains(key), qPrintable(u"same outline again at "_s + QString::number(cp, 16)));
            outlines.insert(key);
        }
    }

    // Three checks together show that the map fills each block: a value lies in its block, none
    // repeats, and the count per category equals the block size. For action that is 0xF30E -
    // 0xF303 + 1 = 12 names.
    void mapValuesLieInTheirCategoryBlocks()
    {
        QSet<char32_t> used;
        QHash<QString, int> perCategory;
        for (const auto &[name, cp] : std::as_const(m_map)) {
            // Only the text before the first hyphen counts: "navigation-arrow-head-down-s" gives
            // "navigation", and "object" stays apart from "objects".
            const QString category = name.section(u'-', 0, 0);
            QVERIFY2(categoryBlocks().contains(category), qPrintable(name));
            const Block block = categoryBlocks().value(category);
            QVERIFY2(cp >= block.first && cp <= block.last, qPrintable(name));
            QVERIFY2(!used.contains(cp), qPrintable(name));
            used.insert(cp);
            ++perCategory[category];
            QVERIFY2(m_font.supportsCharacter(cp), qPrintable(name));
        }
        QCOMPARE(used.size(), int(Last - First + 1));
        for (auto it = categoryBlocks().cbegin(); it != categoryBlocks().cend(); ++it)
            QCOMPARE(perCategory.value(it.key()), int(it->last - it->first + 1));
    }

    void fixedCodePoints_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("codePoint");
        QTest::newRow("check") << u"action-check"_s << 0xF30Au;
        QTest::newRow("stars") << u"nature-stars"_s << 0xF310u;
        QTest::newRow("refresh") << u"navigation-refresh"_s << 0xF233u;
        QTest::newRow("key") << u"tools-key"_s << 0xF193u;
        QTest::newRow("down") << u"navigation-arrow-head-down-s"_s << 0xF29Bu;
        QTest::newRow("down fill") << u"navigation-arrow-head-down-s-fill"_s << 0xF29Au;
        QTest::newRow("up") << u"navigation-arrow-head-up-s"_s << 0xF28Cu;
        QTest::newRow("minus") << u"file-minus"_s << 0xF2C1u;
    }

    void fixedCodePoints()
    {
        QFETCH(QString, name);
        QFETCH(uint, codePoint);
        // The flag catches a name absent from the map, for which the loop would compare nothing
        // and pass.
        bool found = false;
        for (const auto &[entry, cp] : std::as_const(m_map)) {
            if (entry == name) {
                QCOMPARE(uint(cp), codePoint);
                found = true;
            }
        }
        QVERIFY(found);
    }

    void declarationOrder()
    {
        // Relies on the iterator handing back names in the order the script declares them.
        QCOMPARE(m_map.first().first, u"action-check"_s);
        QCOMPARE(m_map.last().first, u"transfer-send-fill"_s);
    }
};

INSTORA_TEST_MAIN_APP(QGuiApplication, TestIconFont)

#include "tst_iconfont.moc"
