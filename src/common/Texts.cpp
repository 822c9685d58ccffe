/*
 * Picks the wording for each text shown: the source itself, or its English form looked up in a
 * catalogue parsed from the built-in Qt Linguist XML. The first English lookup parses that XML
 * into a map that stays unchanged until exit, so views into it stay valid. The language in force
 * is one atomic that localized() reads on each call, which is why a change affects only later
 * calls. The rest turns environment variables and option names into a TextLanguage; storing the
 * result is left to the caller, through setTextLanguage().
 */
#include "common/Texts.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/Utils.h"

// translations/voxane_core_en.ts as it was at the build (written by src/common/CMakeLists.txt).
extern const char* const coreTranslationsTs;

namespace {

// Relaxed access is enough: the value stands alone and no other data is published through it.
// Until setTextLanguage() is called, source texts come back unchanged.
std::atomic<TextLanguage> language{TextLanguage::TraditionalChinese};

// The text between <tag ...> and </tag> in [from, end of element), with its attributes.
struct Element {
    // Both views point into the XML passed to findElement(), so that text must outlive the
    // Element.
    std::string_view attributes;
    std::string_view content;
};

// A plain text search, not an XML parser: the element ends at the first closing tag of its name,
// so elements nested in one of the same name are not told apart. An opening tag without its end
// gives nullopt.
std::optional<Element> findElement(std::string_view xml, std::string_view tag)
{
    const std::string open = "<" + std::string(tag);
    size_t at = 0;
    while ((at = xml.find(open, at)) != std::string_view::npos) {
        const size_t after = at + open.size();
        // The name must end here, or a search for "source" would also stop at a longer name such
        // as "<sources>". Only '>', a blank or '/' count as its end.
        if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ' || xml[after] == '/'))
            break;
        at = after;
    }
    if (at == std::string_view::npos)
        return std::nullopt;
    const size_t tagEnd = xml.find('>', at);
    if (tagEnd == std::string_view::npos)
        return std::nullopt;
    Element element;
    element.attributes = xml.substr(at + open.size(), tagEnd - at - open.size());
    // A self-closing element has no closing tag to search for; its content stays empty.
    if (!element.attributes.empty() && element.attributes.back() == '/') {  // <translation/>
        element.attributes.remove_suffix(1);
        return element;
    }
    const size_t close = xml.find("</" + std::string(tag) + ">", tagEnd);
    if (close == std::string_view::npos)
        return std::nullopt;
    element.content = xml.substr(tagEnd + 1, close - tagEnd - 1);
    return element;
}

// XML's five named entities and numeric references; anything else stays as written.
std::string unescaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The distance limit keeps a bare '&' from pairing with a semicolon far behind it. The
        // longest reference needed, "&#1114111;", has its semicolon 9 places on and fits.
        const size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
        if (semicolon == std::string_view::npos || semicolon - i > 10) {
            out += text[i];
            continue;
        }
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        std::wstring character;
        if (name == "amp")
            character = L"&";
        else if (name == "lt")
            character = L"<";
        else if (name == "gt")
            character = L">";
        else if (name == "quot")
            character = L"\"";
        else if (name == "apos")
            character = L"'";
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string digits(name.substr(hex ? 2 : 1));
            char* end = nullptr;
            const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // The whole of the digits must have been read: "&#12x;" stops at the x and stays as
            // written. A surrogate such as "&#xD800;" passes here, and wideToUtf8() makes it
            // U+FFFD.
            if (!digits.empty() && *end == '\0' && code > 0 && code <= 0x10FFFF)
                character = std::wstring(1, static_cast<wchar_t>(code));
        }
        // Not a known reference: only the '&' is copied, and the scan goes on right behind it.
        if (character.empty()) {
            out += text[i];
            continue;
        }
        out += wideToUtf8(character);
        // Continues behind the reference, so decoded text is not decoded again: "&amp;lt;" gives
        // "&lt;", not "<".
        i = semicolon;
    }
    return out;
}

// Source text -> English, from every finished <message> of the catalogue. Unfinished, vanished
// and obsolete translations are left out, as Qt's lrelease leaves them out.
using Catalogue = std::unordered_map<std::wstring, std::wstring>;

Catalogue readCatalogue(std::string_view ts)
{
    Catalogue catalogue;
    size_t at = 0;
    while (auto message = findElement(ts.substr(at), "message")) {
        // The content is a view into ts, so its address gives the offset at which it ends. The
        // next search starts there, at the closing tag, which "<message" does not match.
        at = static_cast<size_t>(message->content.data() - ts.data()) + message->content.size();
        const auto source = findElement(message->content, "source");
        const auto translation = findElement(message->content, "translation");
        // A type attribute of any value rules the message out; a finished translation carries
        // none.
        if (!source || !translation || translation->content.empty() ||
            translation->attributes.find("type=") != std::string_view::npos)
            continue;
        const auto sourceText = tryUtf8ToWide(unescaped(source->content));
        const auto englishText = tryUtf8ToWide(unescaped(translation->content));
        // Text that is not valid UTF-8 drops its own entry only. emplace() keeps the first entry
        // when a source text occurs twice, whatever context each is in.
        if (sourceText && englishText)
            catalogue.emplace(*sourceText, *englishText);
    }
    return catalogue;
}

const Catalogue& catalogue()
{
    // Built on first use; the language guarantees that threads arriving together wait for a single
    // initialization.
    static const Catalogue english = readCatalogue(coreTranslationsTs);
    return english;
}

// The result views either source or the catalogue, so it is valid for as long as source is.
std::wstring_view chosen(const wchar_t* source)
{
    if (language.load(std::memory_order_relaxed) == TextLanguage::English) {
        const std::wstring_view english = englishText(source);
        if (!english.empty())
            return english;
    }
    return source;
}

// "zh" of "zh_TW.UTF-8", "en" of "en-GB".
std::string_view languageCode(std::string_view tag)
{
    // Without a separator find_first_of() gives npos, and substr() then returns the whole tag.
    return tag.substr(0, tag.find_first_of("_-.@"));
}

}  // namespace

void setTextLanguage(TextLanguage chosenLanguage)
{
    language.store(chosenLanguage, std::memory_order_relaxed);
}

TextLanguage textLanguage()
{
    return language.load(std::memory_order_relaxed);
}

std::wstring localized(const wchar_t* source)
{
    return std::wstring(chosen(source));
}

std::wstring localized(const wchar_t* source, std::initializer_list<std::wstring_view> arguments)
{
    const std::wstring_view form = chosen(source);
    std::wstring out;
    out.reserve(form.size() + 16 * arguments.size());
    for (size_t i = 0; i < form.size(); ++i) {
        // A single pass over the form, so a "%1" inside an argument is not replaced in turn. With
        // two arguments "%2" gives index 1 and is replaced; "%3" gives index 2 and stays.
        if (form[i] == L'%' && i + 1 < form.size() && form[i + 1] >= L'1' && form[i + 1] <= L'9' &&
            static_cast<size_t>(form[i + 1] - L'1') < arguments.size()) {
            out += arguments.begin()[form[i + 1] - L'1'];
            ++i;
        } else {
            out += form[i];
        }
    }
    return out;
}

std::wstring_view englishText(std::wstring_view source)
{
    const auto found = catalogue().find(std::wstring(source));
    return found == catalogue().end() ? std::wstring_view() : std::wstring_view(found->second);
}

TextLanguage languageFromEnvironment(EnvironmentReader read)
{
    std::string_view locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = read(name);
        // A variable set to the empty string counts as not set, and the next one is asked.
        if (value && *value) {
            locale = value;
            break;
        }
    }
    // Cuts the encoding and modifier, so "C.UTF-8" is treated like "C". This comes before LANGUAGE
    // is read, which therefore has no effect in such a locale.
    const std::string_view base = locale.substr(0, locale.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX")
        return TextLanguage::TraditionalChinese;
    if (const char* list = read("LANGUAGE")) {
        std::string_view rest = list;
        // Entries in other languages are passed over: with LANG=en_US.UTF-8 and LANGUAGE=fr:zh_TW,
        // "fr" decides nothing and "zh_TW" gives Chinese. A list without either language leaves
        // the choice to the locale below.
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (languageCode(entry) == "zh")
                return TextLanguage::TraditionalChinese;
            if (languageCode(entry) == "en")
                return TextLanguage::English;
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return languageCode(base) == "zh" ? TextLanguage::TraditionalChinese : TextLanguage::English;
}

TextLanguage languageFromEnvironment()
{
    return languageFromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

// Names match exactly, case included, so "en_US" is refused. On false, chosenLanguage keeps its
// value.
bool parseLanguageName(std::string_view name, TextLanguage& chosenLanguage)
{
    if (name == "zh_TW" || name == "zh-TW" || name == "zh") {
        chosenLanguage = TextLanguage::TraditionalChinese;
        return true;
    }
    if (name == "en") {
        chosenLanguage = TextLanguage::English;
        return true;
    }
    return false;
}

// Gives a name that parseLanguageName() reads back as the same language.
std::string languageName(TextLanguage chosenLanguage)
{
    return chosenLanguage == TextLanguage::English ? "en" : "zh_TW";
}
