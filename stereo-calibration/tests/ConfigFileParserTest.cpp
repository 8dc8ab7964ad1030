#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "ConfigFileParser.h"
#include "NonRegularFiles.h"
#include "TempFile.h"

namespace {

std::string valueOf(const ConfigFileParser& p, const char* key)
{
    std::string v = "<absent>";
    p.findValue(key, v);
    return v;
}

struct LineCase {
    const char* line;
    bool entry;
    const char* key;
    const char* value;
};

TEST(ConfigFileParser, LinesAndTheirEntries)
{
    const LineCase cases[] = {
        {"  width \t=  640  \t", true, "width", "640"},
        {"a=b=c", true, "a", "b=c"},
        {"=5", true, "", "5"},
        {"k=", true, "k", ""},
        {"   # width = 1", false, nullptr, nullptr},
        {"no equals sign", false, nullptr, nullptr},
        {" \t  ", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {"cr = 1\r", true, "cr", "1\r"},
        {"key with spaces = v", true, "key with spaces", "v"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        ConfigFileParser p;
        EXPECT_EQ(p.isValidEntry(c.line), c.entry);
        if (c.entry) {
            EXPECT_EQ(valueOf(p, c.key), c.value);
        }
    }
}

TEST(ConfigFileParser, ReadsAFileFirstValueWinsAndCountsEveryValidLine)
{
    const kqtest::TempFile path(
        "basic", "# camera\nwidth = 640\nheight=480\n\nwidth = 1280\nbroken line\nlast=1");
    ConfigFileParser p(path.c_str());
    EXPECT_EQ(p.getNumberOfEntries(), 4);
    EXPECT_EQ(valueOf(p, "width"), "640");
    EXPECT_EQ(valueOf(p, "height"), "480");
    EXPECT_EQ(valueOf(p, "last"), "1");

    // A second file adds to the table (earlier keys keep their values); the count restarts.
    const kqtest::TempFile second("second", "height = 1\nfps = 30\n");
    EXPECT_TRUE(p.readFile(second.c_str()));
    EXPECT_EQ(p.getNumberOfEntries(), 2);
    EXPECT_EQ(valueOf(p, "height"), "480");
    EXPECT_EQ(valueOf(p, "fps"), "30");
}

TEST(ConfigFileParser, MissingFileLeavesTheTable)
{
    ConfigFileParser p;
    p.isValidEntry("a = 1");
    EXPECT_FALSE(p.readFile((testing::TempDir() + "no/such/file").c_str()));
    EXPECT_FALSE(p.readFile(nullptr));
    EXPECT_EQ(p.getNumberOfEntries(), 0);
    EXPECT_EQ(valueOf(p, "a"), "1");
}

// What is not a regular file is refused at once (a directory would fail to read, /dev/zero and a
// FIFO without a writer would never end, a FIFO with lines in it is no file either), and the
// table stays as it was.
TEST(ConfigFileParser, NotARegularFileIsRefused)
{
    kqtest::NonRegularFiles files;
    std::vector<std::string> paths = files.paths();
    paths.push_back(files.fifoHolding("a = 2\nb = 3\n"));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ConfigFileParser p;
        p.isValidEntry("a = 1");
        EXPECT_FALSE(files.readWithoutBlocking([&] { return p.readFile(path.c_str()); }));
        EXPECT_EQ(p.getNumberOfEntries(), 0);
        EXPECT_EQ(valueOf(p, "a"), "1");
    }
}

// A stream buffer that gives some lines, then fails as std::filebuf does, by throwing.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::string text) : m_text(std::move(text))
    {
        setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
    }

protected:
    int_type underflow() override { throw std::ios_base::failure("read error"); }

private:
    std::string m_text;
};

TEST(ConfigFileParser, ReadErrorGivesFalseAndLeavesTheTable)
{
    ConfigFileParser p;
    p.isValidEntry("a = 1");
    FailingBuffer buffer("b = 2\nc = 3\npartial");
    std::istream in(&buffer);
    EXPECT_FALSE(p.readStream(in));
    EXPECT_EQ(p.getNumberOfEntries(), 0);
    EXPECT_EQ(valueOf(p, "a"), "1");
    EXPECT_EQ(valueOf(p, "b"), "<absent>");
    EXPECT_EQ(valueOf(p, "c"), "<absent>");
}

TEST(ConfigFileParser, LongLineIsCutAndReadingGoesOn)
{
    // 601 characters: the first 511 form the line, the rest of it is dropped, the next line is
    // read.
    const std::string key(507, 'k');
    const std::string longLine = key + " = 12" + std::string(89, '9') + "\n";
    const kqtest::TempFile path("long",
                                longLine + "next = 2\n" + std::string(511, 'x') + "\nafter = 3\n");
    ConfigFileParser p(path.c_str());
    EXPECT_EQ(p.getNumberOfEntries(), 3);
    EXPECT_EQ(valueOf(p, key.c_str()), "1");
    EXPECT_EQ(valueOf(p, "next"), "2");
    EXPECT_EQ(valueOf(p, "after"), "3");
}

TEST(ConfigFileParser, TypedLookUps)
{
    ConfigFileParser p;
    for (const char* line : {"i = -42xyz", "big = 99999999999", "neg = -99999999999", "none = abc",
                             "empty =", "d = 2.5e3 m", "dbig = 1e999", "dnan = nan", "hex = 0x10"})
        p.isValidEntry(line);

    int i = 7;
    double d = 7.0;
    EXPECT_FALSE(p.getIntValue("missing", i));
    EXPECT_FALSE(p.getDoubleValue("missing", d));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 7.0);

    const std::pair<const char*, int> ints[] = {
        {"i", -42}, {"big", INT_MAX}, {"neg", INT_MIN}, {"none", 0}, {"empty", 0}};
    for (const auto& [key, expected] : ints) {
        EXPECT_TRUE(p.getIntValue(key, i)) << key;
        EXPECT_EQ(i, expected) << key;
    }
    const std::pair<const char*, double> doubles[] = {
        {"d", 2500.0}, {"dbig", DBL_MAX}, {"dnan", 0.0}, {"none", 0.0}, {"hex", 16.0}};
    for (const auto& [key, expected] : doubles) {
        EXPECT_TRUE(p.getDoubleValue(key, d)) << key;
        EXPECT_EQ(d, expected) << key;
    }

    std::string s;
    EXPECT_TRUE(p.getStringValue("i", s));
    EXPECT_EQ(s, "-42xyz");
}

// A locale whose only definition is a decimal comma, built in the tests' temporary directory and
// made the process's numeric locale while the object lives.
class DecimalCommaLocale {
public:
    DecimalCommaLocale() : m_dir(testing::TempDir() + "kq_locale_" + std::to_string(getpid()))
    {
        if (std::system(("mkdir -p '" + m_dir + "'").c_str()) != 0) return;
        const std::string source = m_dir + "/comma.def";
        std::ofstream(source) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\n"
                                 "grouping -1\nEND LC_NUMERIC\n";
        // localedef warns about the categories left undefined and says so in its status; the
        // locale is written all the same. The ASCII character map builds in milliseconds (UTF-8
        // takes seconds) and is all that a decimal comma needs.
        const std::string build = "localedef -c -i '" + source + "' -f ANSI_X3.4-1968 '" + m_dir +
                                  "/xx_COMMA.ascii' >/dev/null 2>&1";
        if (std::system(build.c_str()) < 0) return;
        setenv("LOCPATH", m_dir.c_str(), 1);
        m_active = std::setlocale(LC_NUMERIC, "xx_COMMA.ascii") != nullptr;
    }
    ~DecimalCommaLocale()
    {
        std::setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool active() const { return m_active; }

private:
    std::string m_dir;
    bool m_active = false;
};

TEST(ConfigFileParser, NumbersIgnoreTheProcessLocale)
{
    // A host program may run in a locale with a decimal comma; the file format keeps the point.
    ConfigFileParser p;
    double d = 0.0;
    {
        const DecimalCommaLocale comma;
        if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be built";
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 0.5);
        EXPECT_STREQ(probe, "0,5");
        p.isValidEntry("d = 0.25");
        p.addDoubleValue("e", 0.5);
        EXPECT_TRUE(p.getDoubleValue("d", d));
    }
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(valueOf(p, "e"), "0.500000");
}

TEST(ConfigFileParser, AddAndEdit)
{
    ConfigFileParser p;
    p.isValidEntry("k = 1");
    p.addIntValue("k", 3);
    EXPECT_EQ(valueOf(p, "k"), "1");
    p.editIntValue("k", 3);
    EXPECT_EQ(valueOf(p, "k"), "3");
    p.editDoubleValue("k", 0.5);
    EXPECT_EQ(valueOf(p, "k"), "0.500000");
    p.editStringValue("missing", "x");
    EXPECT_EQ(valueOf(p, "missing"), "<absent>");
    p.addDoubleValue("huge", 1e300);
    EXPECT_EQ(valueOf(p, "huge").size(), 301u + 7u);  // 301 digits, the point and six decimals
    p.addStringValue("s", "text");
    p.addIntValue("n", -7);
    EXPECT_EQ(valueOf(p, "s"), "text");
    EXPECT_EQ(valueOf(p, "n"), "-7");
    EXPECT_EQ(p.getNumberOfEntries(), 0);
}

}  // namespace
