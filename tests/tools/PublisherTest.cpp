/*
 * Checks the publisher's encrypt-config and decrypt-config commands against the openssl command
 * line tool, and then their refusals. The fixture writes the key and a plain document into the
 * sandbox, and each test runs shell commands that read and write files there by relative names.
 * Both tools get the same key and IV, so their results can be compared directly in either
 * direction.
 */
#include <cstdlib>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/Sandbox.h"

namespace {

const std::string publisher = VOXANE_BINARY_DIR "/bin/voxane-publisher";
// 32 characters, used directly as the 32 bytes of an AES-256 key.
const std::string key = "k3Y7fGq9Lm2Np4Rs6Tu8Vw0Xy1Za5Bc7";
// In hexadecimal, as openssl expects it: 32 digits for the 16 bytes of an AES block.
const std::string zeroIv(32, '0');
// A document longer than one line of Base64 in either tool's form.
const std::string document =
    R"({"mode":"cdn","httpUserAgent":"VoxaneAgent/1.0","url":["https://127.0.0.1/data1.zip","https://127.0.0.1/data2.zip","https://127.0.0.1/data3.zip"]})";

std::string hexOf(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type keeps the index in range for bytes above 127, which could be negative as
    // plain char. For example, 'k' is 0x6b and gives "6b".
    for (unsigned char c : text)
        hex += std::string{digits[c >> 4], digits[c & 15]};
    return hex;
}

std::string withoutLineBreaks(std::string text)
{
    std::erase(text, '\n');
    return text;
}

class PublisherTest : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        // The line break at the end is not part of the key, and the commands must accept the file
        // with it.
        writeFile("key.txt", key + "\n");
        writeFile("plain.json", document);
    }

    // Runs a shell command in the test's folder; the exit status.
    static int run(const std::string& command)
    {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The direction is -e or -d. -K passes the key itself, so openssl derives nothing from a
    // password and writes no salt, and equal input gives equal ciphertext.
    static std::string openssl(const std::string& direction)
    {
        return "openssl enc " + direction + " -aes-256-cbc -base64 -K " + hexOf(key) + " -iv " + zeroIv;
    }
};

}  // namespace

TEST_F(PublisherTest, AgreesWithOpensslInBothDirections)
{
    ASSERT_EQ(run(publisher + " encrypt-config --key-file key.txt < plain.json > ours.txt"), 0);
    ASSERT_EQ(run(openssl("-e") + " < plain.json > theirs.txt"), 0);
    // The same ciphertext; only the line lengths differ (76 and 64 characters).
    EXPECT_EQ(withoutLineBreaks(readFile("ours.txt")), withoutLineBreaks(readFile("theirs.txt")));
    EXPECT_EQ(readFile("ours.txt").find('\n'), 76u);

    ASSERT_EQ(run(publisher + " decrypt-config --key-file key.txt < theirs.txt > from-theirs.json"), 0);
    EXPECT_EQ(readFile("from-theirs.json"), document);
    ASSERT_EQ(run(openssl("-d") + " < ours.txt > from-ours.json"), 0);
    EXPECT_EQ(readFile("from-ours.json"), document);
}

TEST_F(PublisherTest, RefusesBadKeysAndUndecryptableInputWithoutEchoingTheKey)
{
    ASSERT_EQ(run(publisher + " encrypt-config --key-file key.txt < plain.json > ours.txt"), 0);
    // One character short: 31 are left.
    writeFile("short.txt", key.substr(1) + "\n");
    std::string otherKey = key;
    // The right length but a different key, so it passes the length check and fails only at
    // decryption.
    otherKey[0] = 'X';
    writeFile("other.txt", otherKey);
    writeFile("page.html", "<html>502 Bad Gateway</html>");

    const struct {
        std::string command;
        std::string message;
    } cases[] = {
        {"encrypt-config --key-file short.txt < plain.json", "must be exactly 32 characters"},
        {"decrypt-config --key-file short.txt < ours.txt", "must be exactly 32 characters"},
        {"decrypt-config --key-file missing.txt < ours.txt", "cannot read the key file"},
        {"decrypt-config < ours.txt", "--key-file FILE is required"},
        {"decrypt-config " + key + " < ours.txt", "unknown argument"},
        {"decrypt-config --key-file other.txt < ours.txt", "cannot be decrypted"},
        {"decrypt-config --key-file key.txt < page.html", "cannot be decrypted"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(run(publisher + " " + c.command + " > out.txt 2> err.txt"), 0) << c.command;
        const std::string err = readFile("err.txt");
        EXPECT_NE(err.find(c.message), std::string::npos) << c.command << ": " << err;
        // Callers redirect standard output into a file, so a refusal must leave nothing there.
        EXPECT_EQ(readFile("out.txt"), "") << c.command;
        // The last 31 characters are common to the full key, the short one and the altered one, so
        // this one search covers all three, including the key given as an argument.
        EXPECT_EQ(err.find(key.substr(1)), std::string::npos) << c.command;
    }
}
