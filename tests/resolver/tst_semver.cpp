/*
 * Pins down the version and range rules with tables of text. Versions are parsed strictly, written
 * back and compared; ranges are parsed and asked whether they contain a candidate version. In both
 * types parse() gives an empty result for text it refuses, and the tables list refused text beside
 * accepted text. Each function ending in _data supplies rows that Qt Test feeds one by one to the
 * function named without that ending.
 */
#include "resolver/semver.h"
#include "testsupport.h"

using namespace Instora::semver;

class TestSemver : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void precedence_data();
    void precedence();
    void defaultIsZeroOneZero();
    void ranges_data();
    void ranges();
};

void TestSemver::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("normalised");

    QTest::newRow("plain") << "1.2.3" << true << "1.2.3";
    QTest::newRow("zeros") << "0.0.0" << true << "0.0.0";
    QTest::newRow("prerelease") << "1.0.0-alpha.1" << true << "1.0.0-alpha.1";
    // The first hyphen ends the release numbers; later ones are ordinary identifier characters, so
    // "-" alone is a valid identifier.
    QTest::newRow("free-form prerelease") << "1.0.0-x-y.7z.-.0" << true << "1.0.0-x-y.7z.-.0";
    QTest::newRow("build") << "1.0.0+20130313144700" << true << "1.0.0+20130313144700";
    QTest::newRow("both") << "1.0.0-beta+exp.sha.5114f85" << true << "1.0.0-beta+exp.sha.5114f85";
    // Leading zeros are refused in numeric prerelease identifiers such as "01", but allowed in
    // build metadata and in "0a", which is not a number.
    QTest::newRow("build leading zero") << "1.0.0+001" << true << "1.0.0+001";
    QTest::newRow("alnum with leading zero") << "1.0.0-0a" << true << "1.0.0-0a";
    // 2^64 - 1 is the largest number accepted; the next row is one higher and must be refused
    // rather than wrap to 0.
    QTest::newRow("uint64 max") << "18446744073709551615.0.0" << true << "18446744073709551615.0.0";
    QTest::newRow("overflow") << "18446744073709551616.0.0" << false << "";
    QTest::newRow("empty") << "" << false << "";
    QTest::newRow("two parts") << "1.2" << false << "";
    QTest::newRow("four parts") << "1.2.3.4" << false << "";
    QTest::newRow("leading zero") << "01.2.3" << false << "";
    QTest::newRow("v prefix") << "v1.2.3" << false << "";
    QTest::newRow("blank") << " 1.2.3" << false << "";
    QTest::newRow("trailing blank") << "1.2.3 " << false << "";
    QTest::newRow("numeric prerelease leading zero") << "1.0.0-01" << false << "";
    QTest::newRow("empty prerelease") << "1.0.0-" << false << "";
    QTest::newRow("empty identifier") << "1.0.0-a..b" << false << "";
    QTest::newRow("empty build") << "1.0.0+" << false << "";
    QTest::newRow("bad character") << "1.0.0-a_b" << false << "";
    QTest::newRow("word") << "latest" << false << "";
    QTest::newRow("negative") << "-1.0.0" << false << "";
    QTest::newRow("at sign") << "y@z" << false << "";
}

void TestSemver::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, normalised);
    const auto v = version::parse(text);
    QCOMPARE(v.has_value(), valid);
    // Accepted rows expect their text back unchanged. For refused text there is nothing to print,
    // and the third column is unused.
    if (v)
        QCOMPARE(QString::fromStdString(v->toString()), normalised);
}

void TestSemver::precedence_data()
{
    QTest::addColumn<QString>("lower");
    QTest::addColumn<QString>("higher");

    // The chain from the SemVer 2.0.0 text, plus numeric-versus-text order.
    QTest::newRow("alpha < alpha.1") << "1.0.0-alpha" << "1.0.0-alpha.1";
    QTest::newRow("alpha.1 < alpha.beta") << "1.0.0-alpha.1" << "1.0.0-alpha.beta";
    QTest::newRow("alpha.beta < beta") << "1.0.0-alpha.beta" << "1.0.0-beta";
    QTest::newRow("beta < beta.2") << "1.0.0-beta" << "1.0.0-beta.2";
    // Numeric identifiers compare as numbers: 2 is below 11, though as text "11" would come first.
    QTest::newRow("beta.2 < beta.11") << "1.0.0-beta.2" << "1.0.0-beta.11";
    QTest::newRow("beta.11 < rc.1") << "1.0.0-beta.11" << "1.0.0-rc.1";
    QTest::newRow("rc.1 < release") << "1.0.0-rc.1" << "1.0.0";
    QTest::newRow("numeric fields") << "1.9.0" << "1.10.0";
    QTest::newRow("major") << "1.99.99" << "2.0.0";
    QTest::newRow("patch") << "2.1.0" << "2.1.1";
    QTest::newRow("number below text") << "1.0.0-999" << "1.0.0-a";
    // Text compares by character code, so 'Z' (90) comes before 'a' (97).
    QTest::newRow("ASCII order") << "1.0.0-Z" << "1.0.0-a";
    // These are 2^64 - 2 and 2^64 - 1, which a double would round to the same value, so the
    // comparison has to stay in integers.
    QTest::newRow("big numbers") << "1.0.0-18446744073709551614" << "1.0.0-18446744073709551615";
}

void TestSemver::precedence()
{
    QFETCH(QString, lower);
    QFETCH(QString, higher);
    const auto a = version::parse(lower);
    const auto b = version::parse(higher);
    QVERIFY(a && b);
    QVERIFY(*a < *b);
    QVERIFY(*b > *a);
    QVERIFY(!(*a == *b));
    QCOMPARE(a->compare(*a), 0);
}

void TestSemver::defaultIsZeroOneZero()
{
    QCOMPARE(version().toString(), std::string("0.1.0"));
    // Build metadata does not take part in precedence.
    QVERIFY(*version::parse("1.0.0+a") == *version::parse("1.0.0+b"));
    QVERIFY(*version::parse("1.0.0-rc.1+a") == *version::parse("1.0.0-rc.1"));
}

void TestSemver::ranges_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<int>("expected"); // 1 contains, 0 does not, -1 range does not parse

    QTest::newRow(">= in") << ">=1.0.0" << "1.0.0" << 1;
    QTest::newRow(">= out") << ">=1.0.0" << "0.9.9" << 0;
    QTest::newRow("> edge") << ">1.0.0" << "1.0.0" << 0;
    QTest::newRow("< in") << "<2.0.0" << "1.99.0" << 1;
    QTest::newRow("< edge") << "<2.0.0" << "2.0.0" << 0;
    QTest::newRow("<= edge") << "<=2.0.0" << "2.0.0" << 1;
    QTest::newRow("= in") << "=1.2.3" << "1.2.3" << 1;
    QTest::newRow("= ignores build") << "=1.2.3" << "1.2.3+b7" << 1;
    QTest::newRow("= out") << "=1.2.3" << "1.2.4" << 0;
    QTest::newRow("bare version is =") << "1.2.3" << "1.2.3" << 1;
    QTest::newRow("AND in") << ">=1.0.0 <2.0.0" << "1.5.0" << 1;
    QTest::newRow("AND out") << ">=1.0.0 <2.0.0" << "2.0.0" << 0;
    QTest::newRow("AND many blanks") << "  >=1.0.0    <2.0.0 " << "1.5.0" << 1;
    QTest::newRow("blank after operator") << ">= 1.0.0" << "1.5.0" << 1;
    QTest::newRow("OR first") << "<1.0.0 || >=3.0.0" << "0.5.0" << 1;
    QTest::newRow("OR second") << "<1.0.0 || >=3.0.0" << "3.1.0" << 1;
    QTest::newRow("OR neither") << "<1.0.0 || >=3.0.0" << "2.0.0" << 0;
    QTest::newRow("OR no blanks") << "=1.0.0||=2.0.0" << "2.0.0" << 1;
    // Prereleases match only through a comparator of the same release with a prerelease.
    QTest::newRow("pre excluded") << ">=1.0.0" << "2.0.0-beta.1" << 0;
    QTest::newRow("pre opted in") << ">=2.0.0-alpha" << "2.0.0-beta.1" << 1;
    // 2.0.0-beta.1 is above 1.0.0-alpha, but the prerelease in the range belongs to release 1.0.0,
    // so it opens only that one.
    QTest::newRow("pre other line") << ">=1.0.0-alpha" << "2.0.0-beta.1" << 0;
    // The release matches, so the prerelease may be considered, but alpha still sorts below beta.
    QTest::newRow("pre below bound") << ">=2.0.0-beta" << "2.0.0-alpha" << 0;
    QTest::newRow("pre in other alternative") << ">=2.0.0-alpha <3.0.0 || >=5.0.0" << "2.0.0-rc.1" << 1;
    // An upper bound can open the release as well: 2.0.0-rc.1 is above 1.0.0 and below 2.0.0-rc.2.
    QTest::newRow("pre via < comparator") << ">=1.0.0 <2.0.0-rc.2" << "2.0.0-rc.1" << 1;
    QTest::newRow("release fine with pre bound") << ">=2.0.0-alpha" << "2.1.0" << 1;
    QTest::newRow("empty") << "" << "1.0.0" << -1;
    // range_set knows no star, although the resolver tests accept "B@*" as a requirement.
    QTest::newRow("star") << "*" << "1.0.0" << -1;
    QTest::newRow("operator only") << ">=" << "1.0.0" << -1;
    // One alternative that does not parse makes the whole range fail, even when the other would
    // parse alone.
    QTest::newRow("empty alternative") << ">=1.0.0 ||" << "1.0.0" << -1;
    QTest::newRow("bad version") << ">=1.0" << "1.0.0" << -1;
    QTest::newRow("x@y") << "y@z" << "1.0.0" << -1;
    QTest::newRow("unknown operator") << "~1.0.0" << "1.0.0" << -1;
    // Comparators need a blank between them, while "||" does not, as the row "OR no blanks" shows.
    QTest::newRow("glued comparators") << ">=1.0.0<2.0.0" << "1.5.0" << -1;
}

void TestSemver::ranges()
{
    QFETCH(QString, range);
    QFETCH(QString, candidate);
    QFETCH(int, expected);
    const auto set = range_set::parse(range);
    // For these rows the candidate plays no part; returning here keeps the code below from
    // dereferencing an empty set.
    if (expected < 0) {
        QVERIFY(!set);
        return;
    }
    QVERIFY(set);
    const auto v = version::parse(candidate);
    QVERIFY(v);
    QCOMPARE(set->contains(*v), expected == 1);
}

INSTORA_TEST_MAIN(TestSemver)
#include "tst_semver.moc"
