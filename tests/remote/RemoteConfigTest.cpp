/*
 * Checks how an encrypted configuration text becomes launcher state: decryptConfig turns the text
 * into JSON, and applyRemoteConfig either writes what it finds into the global launcherState or
 * refuses the document whole. Most tests run a table of cases against one of these two steps, and
 * the last test fetches the text over HTTP from a FakePublisher and runs the whole chain. Because
 * launcherState is shared, the loops that apply documents reset it before each case. Some then
 * plant an old value, which shows whether a document replaced it or left it alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "launch/LauncherState.h"
#include "remote/RemoteConfig.h"
#include "remote/WebRequest.h"
#include "support/DiagnosticCapture.h"
#include "support/FakeHost.h"
#include "support/FakePublisher.h"
#include "support/Sandbox.h"

namespace {

const std::string key = FakePublisher::configKey;
const std::string document =
    R"({"mode":"cdn","httpUserAgent":"VoxaneAgent/1.0","url":["https://127.0.0.1/data1.zip","https://127.0.0.1/data2.zip"]})";

// Gives the one-line form of the encoded text, so that a cut such as the first 150 characters
// counts encoded characters only and no line feeds.
std::string withoutLineBreaks(std::string text)
{
    std::erase(text, '\n');
    return text;
}

class RemoteConfigTest : public Sandbox {};

}  // namespace

TEST_F(RemoteConfigTest, EncryptedDocumentsDecryptWithOrWithoutLineBreaks)
{
    const std::string encrypted = encryptConfig(document, key, "");
    // Lines of 76 characters, the last one shorter, each ended by a line break.
    ASSERT_FALSE(encrypted.empty());
    // The text ends in a line break even though its last line is short. The two searches below fix
    // the line length: the first break has index 76, the next line starts at 77, and 76 characters
    // later its break has index 77 + 76 = 153.
    EXPECT_EQ(encrypted.back(), '\n');
    EXPECT_EQ(encrypted.find('\n'), 76u);
    EXPECT_EQ(encrypted.find('\n', 77), 153u);

    const std::string unbroken = withoutLineBreaks(encrypted);
    std::string noisy;  // blanks, CR LF, and text behind a zero byte do not count
    // The break goes in front of characters 9, 19, 29 and so on. These indexes are all odd, so
    // each break falls inside a group of four encoded characters and not between two groups. A
    // decoder that handled the text group by group without skipping blanks first would fail here.
    for (size_t i = 0; i < unbroken.size(); ++i)
        noisy += (i % 10 == 9 ? std::string(" \r\n") : std::string()) + unbroken[i];
    // The length 8 covers the zero byte and the seven letters. Without it the constructor would
    // stop at the zero byte and append nothing.
    noisy += std::string("\0garbage", 8);

    for (const auto& body : {encrypted, unbroken, noisy}) {
        const auto plain = decryptConfig(body, key, "");
        // An ASSERT, because the next line reads the optional, which must not be done when it is
        // empty.
        ASSERT_TRUE(plain.has_value()) << body;
        EXPECT_EQ(*plain, document);
    }
    // Empty documents survive the round trip too: they are one block of padding.
    EXPECT_EQ(decryptConfig(encryptConfig("", key, ""), key, ""), std::string());
}

// Failure is reported as an empty optional, whatever the cause, so a caller learns only that the
// body was not usable. The table covers damaged text, text that was never encrypted, and key or IV
// texts beyond their length limit.
TEST_F(RemoteConfigTest, BodiesThatAreNotTheDocumentCannotBeDecrypted)
{
    const std::string encrypted = withoutLineBreaks(encryptConfig(document, key, ""));
    std::string otherKey = key;
    // The changed key keeps its length, so this case depends on the key's content alone. The
    // length limit is tested by the case that appends a character.
    otherKey[0] = 'X';
    // The sizes behind the two cuts: the document has 116 bytes, padding makes it 128, and that
    // encodes to 172 characters. Dropping 8 leaves 164 characters, which hold 123 bytes and so no
    // whole number of 16-byte blocks. The first 150 characters hold 112 bytes, exactly 7 blocks,
    // so the length passes and only the padding check can refuse them.
    const struct {
        const char* what;
        std::string body, key, iv;
    } cases[] = {
        {"wrong key", encrypted, otherKey, ""},
        {"truncated", encrypted.substr(0, encrypted.size() - 8), key, ""},
        // 150 characters decode to 7 whole blocks: the last one read is not padding.
        {"last block missing", encrypted.substr(0, 150), key, ""},
        {"empty", "", key, ""},
        {"an error page", "<html><body>502 Bad Gateway</body></html>", key, ""},
        {"key text too long", encrypted, key + "!", ""},
        {"IV text too long", encrypted, key, std::string(17, '0')},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decryptConfig(c.body, c.key, c.iv).has_value()) << c.what;
    // Encryption reports a key that is too long by returning an empty text, which is why the first
    // test asserts that its encrypted text is not empty before it calls back() on it.
    EXPECT_TRUE(encryptConfig(document, key + "!", "").empty());
}

// An unknown or missing mode is no reason to refuse a document: applyRemoteConfig still returns
// true and the mode stays 0. Case, trailing blanks and the spelling of the member name all count,
// and when the member appears twice the first one wins.
TEST_F(RemoteConfigTest, ModeIsRecognisedOnlyByItsExactText)
{
    const struct {
        std::string json;
        int32_t mode;
    } cases[] = {
        {R"({"mode":"cdn"})", Cdn},
        {R"({"mode":"bt"})", Bt},
        {R"({"mode":"cdn2"})", Cdn2},
        {R"({"mode":"CDN"})", 0},
        {R"({"mode":"cdn "})", 0},
        {R"({"mode":2})", 0},
        {R"({"Mode":"bt"})", 0},
        {R"({})", 0},
        {R"({"mode":"bt","mode":"cdn"})", Bt},
    };
    for (const auto& c : cases) {
        // Needed because a document without a known mode does not set one. The case "cdn2" runs
        // just before "CDN", and its mode would otherwise still be there when 0 is expected.
        launcherState.resetForTesting();
        EXPECT_TRUE(applyRemoteConfig(c.json)) << c.json;
        EXPECT_EQ(launcherState.downloadMode, c.mode) << c.json;
    }
}

TEST_F(RemoteConfigTest, UrlsComeFromAStringOrTheStringsOfAnArray)
{
    // urlsPresent and urlCount answer different questions. An empty array is present with a count
    // of 0, while a number in place of the URL counts as absent. Arrays are also printed, a single
    // string is not, and the printed index counts kept elements: in the mixed array the last URL
    // is the fifth element but prints as a[1].
    const struct {
        std::string json;
        std::vector<std::string> urls;
        bool present;
        std::string printed;
    } cases[] = {
        {R"({"mode":"bt","url":"https://127.0.0.1/game.torrent"})", {"https://127.0.0.1/game.torrent"}, true, ""},
        {R"({"url":["https://127.0.0.1/a.zip","https://127.0.0.1/b.zip","https://127.0.0.1/c.zip"]})",
         {"https://127.0.0.1/a.zip", "https://127.0.0.1/b.zip", "https://127.0.0.1/c.zip"},
         true,
         "a[0] = https://127.0.0.1/a.zip\na[1] = https://127.0.0.1/b.zip\na[2] = https://127.0.0.1/c.zip\n"},
        {R"({"url":[]})", {}, true, ""},
        // Elements that name no URL are left out, so urls always holds urlCount texts.
        {R"({"url":["https://127.0.0.1/a.zip",7,null,{"x":1},"https://127.0.0.1/b.zip"]})",
         {"https://127.0.0.1/a.zip", "https://127.0.0.1/b.zip"},
         true,
         "a[0] = https://127.0.0.1/a.zip\na[1] = https://127.0.0.1/b.zip\n"},
        {R"({"url":42})", {}, false, ""},
        {R"({"mode":"cdn"})", {}, false, ""},
    };
    for (const auto& c : cases) {
        launcherState.resetForTesting();
        DiagnosticCapture diagnostics;
        EXPECT_TRUE(applyRemoteConfig(c.json));
        EXPECT_EQ(diagnostics.take(), c.printed) << c.json;
        EXPECT_EQ(launcherState.urls, c.urls) << c.json;
        EXPECT_EQ(launcherState.urlCount, static_cast<int32_t>(c.urls.size())) << c.json;
        EXPECT_EQ(launcherState.urlsPresent, c.present) << c.json;
    }
}

TEST_F(RemoteConfigTest, UserAgentIsTakenOnlyAsValidUtf8Text)
{
    const struct {
        std::string json;
        std::wstring agent;
    } cases[] = {
        {R"x({"httpUserAgent":"Agent/2 (\u6e2c\u8a66)"})x", L"Agent/2 (\u6e2c\u8a66)"},
        {R"({"httpUserAgent":7})", L""},
        {"{\"httpUserAgent\":\"bad \xff"
         " byte\"}",
         L""},
        {R"({})", L""},
    };
    for (const auto& c : cases) {
        launcherState.resetForTesting();
        EXPECT_TRUE(applyRemoteConfig(c.json));
        EXPECT_EQ(launcherState.userAgent, c.agent) << c.json;
    }
}

TEST_F(RemoteConfigTest, DocumentsOfTheWrongShapeChangeNothing)
{
    // The nesting limit includes the outer object: 63 arrays inside it make 64 levels and are read
    // at the end of this test, 64 arrays make 65 levels and are refused. The million levels would
    // exhaust the stack of a parser that recursed without a limit, ending the whole test run.
    const std::string deep = R"({"mode":"cdn","x":)" + std::string(64, '[') + std::string(64, ']') + "}";
    const std::string millionDeep =
        R"({"mode":"cdn","x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    // Several of these begin with a complete and valid mode. That it is still 0 afterwards shows
    // that state is written only once the whole text has been parsed.
    for (const std::string& json : {std::string(), std::string("not json"), std::string(R"(["cdn"])"),
                                    std::string(R"("cdn")"), std::string(R"({"mode":"cdn"} {})"),
                                    std::string(R"({"mode":"cdn",})"), deep, millionDeep, std::string(1000000, '[')}) {
        launcherState.resetForTesting();
        launcherState.userAgent = L"before";
        EXPECT_FALSE(applyRemoteConfig(json)) << json.substr(0, 80);
        EXPECT_EQ(launcherState.downloadMode, 0);
        EXPECT_EQ(launcherState.userAgent, L"before");
        EXPECT_FALSE(launcherState.urlsPresent);
    }
    // The document ends at its first zero byte.
    EXPECT_TRUE(applyRemoteConfig(std::string(R"({"mode":"bt"})") + '\0' + "trailing"));
    EXPECT_EQ(launcherState.downloadMode, Bt);
    // Nesting up to the limit is read.
    EXPECT_TRUE(applyRemoteConfig(R"({"mode":"cdn","x":)" + std::string(63, '[') + std::string(63, ']') + "}"));
    // There is no reset since the previous document, so this also shows that a later mode replaces
    // an earlier one.
    EXPECT_EQ(launcherState.downloadMode, Cdn);
}

// The optional web seeds: a list of http(s) URLs, or the whole document is refused (a seed that
// could never be asked, or one that would break the request line it is sent in).
TEST_F(RemoteConfigTest, WebSeedsAreAListOfUrlsOrTheDocumentIsRefused)
{
    // A missing member and an explicit null differ: the first is accepted as no seeds, the second
    // is refused. One bad element refuses the document, unlike the url array, where such elements
    // are skipped. In the raw string the \r\n is still a pair of JSON escapes and becomes real
    // line breaks only in parsing, so the check has to look at the decoded text.
    const struct {
        const char* member;  // nullptr: no member
        bool accepted;
        std::vector<std::string> seeds;
    } cases[] = {
        {nullptr, true, {}},
        {R"([])", true, {}},
        {R"(["https://127.0.0.1/game/","http://127.0.0.1:8080/x"])",
         true,
         {"https://127.0.0.1/game/", "http://127.0.0.1:8080/x"}},
        {R"("https://127.0.0.1/game/")", false, {}},
        {R"({"url":"https://127.0.0.1/"})", false, {}},
        {R"(["https://127.0.0.1/", 7])", false, {}},
        {R"(["ftp://127.0.0.1/game/"])", false, {}},
        {R"(["https:///game/"])", false, {}},
        {R"(["/game/"])", false, {}},
        {R"(["https://127.0.0.1/game/\r\nX-Injected: 1"])", false, {}},
        {R"(["https://127.0.0.1/my game/"])", false, {}},
        {R"(null)", false, {}},
    };
    for (const auto& c : cases) {
        const std::string json = std::string(R"({"mode":"bt","url":["https://127.0.0.1/g.torrent"])") +
                                 (c.member ? std::string(R"(,"webSeeds":)") + c.member : std::string()) + "}";
        SCOPED_TRACE(json);
        launcherState.resetForTesting();
        // The planted seed works both ways: a refused document must leave it, and an accepted one
        // must replace it, even when it has no webSeeds member at all.
        launcherState.webSeeds = {"http://127.0.0.1/before/"};
        EXPECT_EQ(applyRemoteConfig(json), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(launcherState.webSeeds, c.seeds);
            EXPECT_EQ(launcherState.downloadMode, Bt);
        } else {
            // Refused as a whole: nothing of it is taken.
            EXPECT_EQ(launcherState.webSeeds, std::vector<std::string>{"http://127.0.0.1/before/"});
            EXPECT_EQ(launcherState.downloadMode, NoDelivery);
            EXPECT_FALSE(launcherState.urlsPresent);
        }
    }
}

TEST_F(RemoteConfigTest, FilesVouchForArchivesOrTheDocumentIsRefused)
{
    const std::string hash(64, 'a');
    const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string manifest =
        R"("manifest":"https://127.0.0.1/p.zip.manifest.json","manifestSha256":")" + other + "\"";
    // An archive without a size gets -1, so that a stated size of 0 stays distinct from an unknown
    // one. A hash is exactly 64 lowercase hex digits, a manifest address and its hash come
    // together or not at all, and unknown members such as "later" are ignored. The size
    // 18446744073709551615 is 2 to the 64th minus 1; narrowed to a signed 64-bit number it would
    // turn into -1 and pass for unknown. The same archive named twice is refused.
    const struct {
        std::string member;  // empty: no member
        bool accepted;
        std::map<std::string, VouchedArchive> files;
    } cases[] = {
        {"", true, {}},
        {"{}", true, {}},
        {R"({"p.zip":{}})", true, {{"p.zip", {}}}},
        {R"({"p.zip":{"size":0,"later":[1]}})", true, {{"p.zip", {0, "", "", ""}}}},
        {R"({"p.zip":{"size":734003200,"sha256":")" + hash + "\"," + manifest + "}}",
         true,
         {{"p.zip", {734003200, hash, "https://127.0.0.1/p.zip.manifest.json", other}}}},
        {R"({"p.zip":{"sha256":")" + hash + R"("},"q.zip":{"size":5}})",
         true,
         {{"p.zip", {-1, hash, "", ""}}, {"q.zip", {5, "", "", ""}}}},
        {"[]", false, {}},
        {"null", false, {}},
        {R"({"p.zip":"x"})", false, {}},
        {R"({"p.zip":{"size":-1}})", false, {}},
        {R"({"p.zip":{"size":1.5}})", false, {}},
        {R"({"p.zip":{"size":"5"}})", false, {}},
        {R"({"p.zip":{"size":18446744073709551615}})", false, {}},
        {R"({"p.zip":{"sha256":""}})", false, {}},
        {R"({"p.zip":{"sha256":")" + std::string(63, 'a') + "\"}}", false, {}},
        {R"({"p.zip":{"sha256":")" + std::string(64, 'A') + "\"}}", false, {}},
        {R"({"p.zip":{"sha256":")" + std::string(64, 'g') + "\"}}", false, {}},
        {R"({"p.zip":{"sha256":7}})", false, {}},
        {R"({"p.zip":{"manifest":"https://127.0.0.1/m.json"}})", false, {}},
        {R"({"p.zip":{"manifestSha256":")" + hash + "\"}}", false, {}},
        {R"({"p.zip":{"manifest":"ftp://127.0.0.1/m.json","manifestSha256":")" + hash + "\"}}", false, {}},
        {R"({"p.zip":{"manifest":"https://127.0.0.1/a b","manifestSha256":")" + hash + "\"}}", false, {}},
        {R"({"p.zip":{},"p.zip":{}})", false, {}},
    };
    for (const auto& c : cases) {
        const std::string json = std::string(R"({"mode":"cdn","url":["https://127.0.0.1/p.zip"])") +
                                 (c.member.empty() ? std::string() : R"(,"files":)" + c.member) + "}";
        SCOPED_TRACE(json);
        launcherState.resetForTesting();
        // An entry from before the document: an accepted document without files must clear it, a
        // refused one must leave it as the single entry.
        launcherState.vouchedFiles = {{"before.zip", {}}};
        EXPECT_EQ(applyRemoteConfig(json), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(launcherState.vouchedFiles, c.files);
            EXPECT_EQ(launcherState.downloadMode, Cdn);
        } else {
            EXPECT_EQ(launcherState.vouchedFiles.size(), 1u);
            EXPECT_EQ(launcherState.downloadMode, NoDelivery);
        }
    }
}

TEST_F(RemoteConfigTest, Sha256MatchesKnownDigestsInOnePieceOrMany)
{
    EXPECT_EQ(sha256Text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string million(1000000, 'a');
    Sha256 hash;
    // 4099 is 64 blocks of 64 bytes plus 3, so each piece starts 3 bytes further into a block than
    // the one before, and the 244 pieces meet every possible offset. The last piece is cut to the
    // 3943 bytes that remain; a full step would read past the end of the string.
    for (size_t at = 0; at < million.size(); at += 4099)
        hash.update(million.data() + at, std::min<size_t>(4099, million.size() - at));
    EXPECT_EQ(hash.finish(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // finish starts over.
    hash.update("abc", 3);
    EXPECT_EQ(hash.finish(), sha256Text("abc"));
}

// Runs fetch, decryption and application in the order the launcher needs them, with the key taken
// from the active deployment instead of the constant used above.
TEST_F(RemoteConfigTest, TheConfigurationFetchedFromThePublisherEntersTheState)
{
    FakePublisher publisher;
    publisher.useAsDeployment();
    publisher.setConfig(document);
    FakeHost host;
    // With a window set, a failed request would leave a dialog in this host, so the empty message
    // list at the end has something to prove.
    launcherState.mainWindow = &host;

    std::vector<char> body;
    ASSERT_TRUE(getResponseFromWeb(publisher.host(), L"GET", remoteConfigPath, L"", nullptr, 0, body));
    // The body is a plain byte vector with no terminating zero, so the string is built from its
    // two ends.
    const auto plain = decryptConfig(std::string(body.begin(), body.end()), deployment().configKeyText, "");
    ASSERT_TRUE(plain.has_value());
    DiagnosticCapture diagnostics;
    EXPECT_TRUE(applyRemoteConfig(*plain));

    EXPECT_EQ(launcherState.downloadMode, Cdn);
    EXPECT_EQ(launcherState.userAgent, L"VoxaneAgent/1.0");
    EXPECT_EQ(launcherState.urls,
              (std::vector<std::string>{"https://127.0.0.1/data1.zip", "https://127.0.0.1/data2.zip"}));
    EXPECT_TRUE(host.messages().empty());
}
