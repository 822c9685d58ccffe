// encrypt-config / decrypt-config: the configuration document's encrypted form, standard input
// to standard output. The key is read from a file so that it never shows in a process list or a
// shell history.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "remote/RemoteConfig.h"

namespace {

constexpr size_t keyLength = 32;

// Prints the reason itself whenever it returns nullopt, so both commands just return 2 without a
// further message. Exit code 1 is left for failures after the key has been accepted.
std::optional<std::string> keyFromArgs(const char* command, const std::vector<std::string>& args)
{
    std::string keyFile;
    for (size_t i = 0; i < args.size(); ++i) {
        // A --key-file in last place has no value to take and falls into the unknown argument
        // branch. If the option is repeated, the last file wins.
        if (args[i] == "--key-file" && i + 1 < args.size()) {
            keyFile = args[++i];
        } else {
            // Only option names are echoed: a stray argument may be a key typed by mistake.
            const std::string shown = args[i].rfind("-", 0) == 0 ? " '" + args[i] + "'" : "";
            std::fprintf(stderr, "%s: unknown argument%s\nusage: voxane-publisher %s --key-file FILE\n", command,
                         shown.c_str(), command);
            return std::nullopt;
        }
    }
    if (keyFile.empty()) {
        std::fprintf(stderr, "%s: --key-file FILE is required\n", command);
        return std::nullopt;
    }
    std::ifstream in(keyFile, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read the key file %s\n", command, keyFile.c_str());
        return std::nullopt;
    }
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text editors tend to end a file with a line break, which is not part of the key. A file of
    // 32 characters plus "\r\n" is read as 34 bytes and passes as 32; trailing spaces are kept and
    // do count towards the length.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    // The message names the length only: the key itself is never echoed.
    if (key.size() != keyLength) {
        std::fprintf(stderr, "%s: the key in %s must be exactly %zu characters (found %zu)\n", command, keyFile.c_str(),
                     keyLength, key.size());
        return std::nullopt;
    }
    return key;
}

std::string readStandardInput()
{
    // Takes the whole input at once, line breaks included. With empty input the insertion only
    // sets the fail state of content, and the result is an empty string.
    std::ostringstream content;
    content << std::cin.rdbuf();
    return content.str();
}

bool writeStandardOutput(const std::string& text)
{
    // fwrite may do no more than fill the buffer of stdout, so an error such as a full disk can
    // first show in fflush. Both must succeed before the command may report 0.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int encryptCommand(const std::vector<std::string>& args)
{
    const auto key = keyFromArgs("encrypt-config", args);
    if (!key)
        return 2;
    const std::string encrypted = encryptConfig(readStandardInput(), *key, "");
    // encryptConfig's result is a plain string, so an empty one counts as failure here and shares
    // its message with a failed write.
    if (encrypted.empty() || !writeStandardOutput(encrypted)) {
        std::fprintf(stderr, "encrypt-config: cannot write the encrypted document\n");
        return 1;
    }
    return 0;
}

int decryptCommand(const std::vector<std::string>& args)
{
    const auto key = keyFromArgs("decrypt-config", args);
    if (!key)
        return 2;
    const auto plain = decryptConfig(readStandardInput(), *key, "");
    // Here failure is the missing optional, not an empty text: a document that decrypts to nothing
    // is still written and ends with 0.
    if (!plain) {
        std::fprintf(stderr, "decrypt-config: the input cannot be decrypted with this key (not Base64 of whole "
                             "AES blocks, or bad padding)\n");
        return 1;
    }
    if (!writeStandardOutput(*plain)) {
        std::fprintf(stderr, "decrypt-config: cannot write the document\n");
        return 1;
    }
    return 0;
}

}  // namespace

// These static objects are constructed during static initialization, so no call from elsewhere in
// this file is needed to register the commands.
static PublisherCommand encryptConfigCommand("encrypt-config", "--key-file FILE  < document.json  > encrypted.txt",
                                             encryptCommand);
static PublisherCommand decryptConfigCommand("decrypt-config", "--key-file FILE  < encrypted.txt  > document.json",
                                             decryptCommand);
