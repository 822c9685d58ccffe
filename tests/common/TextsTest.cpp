#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Texts.h"
#include "common/Utils.h"

namespace {

class TextsTest : public testing::Test {
protected:
    void TearDown() override { setTextLanguage(TextLanguage::TraditionalChinese); }
};

// The wide literals of a C++ file that hold anything but ASCII (an escape such as \uFF1A counts),
// with adjacent literals joined as the compiler joins them; lines that are comments are skipped.
std::vector<std::wstring> shownLiterals(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream code;
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t") == std::string::npos ||
            line.compare(line.find_first_not_of(" \t"), 2, "//") != 0)
            code << line << '\n';
    const std::string text = code.str();
    // A wide literal's body (from its L" to the closing quote, escapes kept), adjacent literals joined.
    auto readLiteral = [&text](size_t at, std::string& body) {
        size_t i = at + 2;
        while (i < text.size() && text[i] != '"') {
            if (text[i] == '\\' && i + 1 < text.size())
                body += text[i++];
            body += text[i++];
        }
        return i + 1;
    };
    std::vector<std::wstring> found;
    for (size_t at = text.find("L\""); at != std::string::npos;) {
        std::string joined;
        size_t end = readLiteral(at, joined);
        for (size_t next = text.find_first_not_of(" \t\n", end);
             next != std::string::npos && text.compare(next, 2, "L\"") == 0;
             next = text.find_first_not_of(" \t\n", end))
            end = readLiteral(next, joined);
        at = end < text.size() ? text.find("L\"", end) : std::string::npos;
        bool shown = joined.find("\\u") != std::string::npos;
        for (unsigned char c : joined)
            shown = shown || c >= 0x80;
        if (!shown)
            continue;
        std::wstring decoded;  // the escapes our texts use: \n, \", \\ and \uXXXX
        const std::wstring wide = utf8ToWide(joined);
        for (size_t i = 0; i < wide.size(); ++i) {
            if (wide[i] != L'\\' || i + 1 == wide.size()) {
                decoded += wide[i];
                continue;
            }
            const wchar_t next = wide[++i];
            if (next == L'n')
                decoded += L'\n';
            else if (next == L'u' && i + 4 < wide.size()) {
                decoded += static_cast<wchar_t>(std::stoul(wideToUtf8(wide.substr(i + 1, 4)), nullptr, 16));
                i += 4;
            } else
                decoded += next;
        }
        found.push_back(decoded);
    }
    return found;
}

std::multiset<std::wstring> placeholders(std::wstring_view text)
{
    std::multiset<std::wstring> found;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == L'%' && text[i + 1] >= L'1' && text[i + 1] <= L'9')
            found.insert(std::wstring(text.substr(i, 2)));
    return found;
}

}  // namespace

// Every text of the core that is shown (a wide literal holding a character beyond ASCII, the
// window's own wide texts included) has its English form, with the same placeholders; the
// window's tr() texts are checked by lupdate (tests/ui/check-translations.sh). A text added
// without one fails here.
TEST_F(TextsTest, EveryShownTextOfTheCoreHasAnEnglishForm)
{
    const std::filesystem::path src = std::filesystem::path(VOXANE_SOURCE_DIR) / "src";
    int texts = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        const auto& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h"))
            continue;
        for (const std::wstring& text : shownLiterals(path)) {
            ++texts;
            const std::wstring_view english = englishText(text);
            EXPECT_FALSE(english.empty()) << path.lexically_relative(src).string() << ": no English form for \""
                                          << wideToUtf8(text) << "\" in translations/voxane_core_en.ts";
            if (!english.empty()) {
                EXPECT_EQ(placeholders(english), placeholders(text)) << wideToUtf8(text);
            }
        }
    }
    EXPECT_GT(texts, 40);  // the scan found the texts at all
}

TEST_F(TextsTest, LocalizedFillsThePlaceholdersInTheChosenLanguage)
{
    struct Case {
        TextLanguage language;
        const wchar_t* source;
        std::vector<std::wstring> arguments;
        std::wstring shown;
    };
    const std::vector<Case> cases = {
        {TextLanguage::TraditionalChinese,
         L"目前進度: %1 M / %2 M",
         {L"1.50", L"20.00"},
         L"目前進度: 1.50 M / 20.00 M"},
        {TextLanguage::English, L"目前進度: %1 M / %2 M", {L"1.50", L"20.00"}, L"Progress: 1.50 M / 20.00 M"},
        {TextLanguage::English, L"下載完成", {}, L"Download complete"},
        // An argument that holds a placeholder of its own is not filled again.
        {TextLanguage::English, L"下載未完成: %1", {L"100% %2"}, L"Download not finished: 100% %2"},
        // A text without an English form is shown as written; a %-sign with no argument stays.
        {TextLanguage::English, L"不在目錄中 %1 %2 50%", {L"x"}, L"不在目錄中 x %2 50%"},
        {TextLanguage::TraditionalChinese, L"%1，%2", {L"連線逾時", L"5 秒後重新嘗試"}, L"連線逾時，5 秒後重新嘗試"},
        {TextLanguage::English, L"%1，%2", {L"a", L"b"}, L"a, b"},
    };
    for (const Case& c : cases) {
        setTextLanguage(c.language);
        std::vector<std::wstring_view> views(c.arguments.begin(), c.arguments.end());
        std::wstring shown;
        switch (views.size()) {
        case 0:
            shown = localized(c.source);
            break;
        case 1:
            shown = localized(c.source, {views[0]});
            break;
        default:
            shown = localized(c.source, {views[0], views[1]});
        }
        EXPECT_EQ(wideToUtf8(shown), wideToUtf8(c.shown)) << wideToUtf8(c.source);
    }
}

TEST_F(TextsTest, TheEnvironmentChoosesTheLanguageAsGettextReadsIt)
{
    using V = std::map<std::string, std::string>;
    const auto zh = TextLanguage::TraditionalChinese, en = TextLanguage::English;
    const std::vector<std::pair<V, TextLanguage>> cases = {
        {{}, zh},
        {{{"LANG", "C.UTF-8"}}, zh},
        {{{"LANG", "POSIX"}, {"LANGUAGE", "en"}}, zh},  // LANGUAGE is not read under the C locale
        {{{"LANG", "zh_TW.UTF-8"}}, zh},
        {{{"LANG", "zh_CN.UTF-8"}}, zh},
        {{{"LANG", "en_US.UTF-8"}}, en},
        {{{"LANG", "de_DE.UTF-8"}}, en},
        {{{"LANG", "zh_TW.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, en},
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_TW.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, zh},
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}, en},  // an empty variable counts as unset
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:zh_TW:en"}}, zh},
        {{{"LANG", "zh_TW.UTF-8"}, {"LANGUAGE", "de:en_GB"}}, en},
        {{{"LANG", "zh_TW.UTF-8"}, {"LANGUAGE", "de:fr"}}, zh},
    };
    for (const auto& [variables, expected] : cases) {
        static const V* current;
        current = &variables;
        const auto read = [](const char* name) -> const char* {
            const auto found = current->find(name);
            return found == current->end() ? nullptr : found->second.c_str();
        };
        std::string shown;
        for (const auto& [name, value] : variables)
            shown += name + "=" + value + " ";
        EXPECT_EQ(languageFromEnvironment(read), expected) << shown;
    }
}

TEST_F(TextsTest, LanguageNamesOfTheOption)
{
    TextLanguage language = TextLanguage::English;
    EXPECT_TRUE(parseLanguageName("zh_TW", language));
    EXPECT_EQ(language, TextLanguage::TraditionalChinese);
    EXPECT_TRUE(parseLanguageName("en", language));
    EXPECT_EQ(language, TextLanguage::English);
    for (const char* bad : {"", "fr", "EN", "english", "zh_TW "})
        EXPECT_FALSE(parseLanguageName(bad, language)) << bad;
}
