/*
 * Sets, stores and checks the single password, using libcrypt for the hashing. Setting it reads
 * the password, checks its length, hashes it and hands the hash to writeServiceFile; checking it
 * takes a hash that loadPasswordHash has read and hashes the attempt with the salt and cost that
 * hash contains. The stamp lets a caller notice a replaced file without reading it. Functions
 * returning a string report success as an empty one.
 */
#include "Password.h"

#include "ServiceFile.h"
#include "WebConfig.h"
#include "common/KeyValueFile.h"
#include "common/OutputLine.h"

#include <crypt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Serves twice: it selects the method when a salt is made, and it is what a stored line must begin
// with to be accepted.
constexpr const char* YESCRYPT_PREFIX = "$y$";
constexpr size_t HASH_FILE_MAX_BYTES = 1024;

// crypt_data is large (32 KiB): on the heap, and wiped after use.
struct CryptScratch {
    crypt_data data{};
    ~CryptScratch() { explicit_bzero(&data, sizeof data); }
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// One line from stream without its line end; false at its end.
bool readLine(std::FILE* stream, std::string& line) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(stream)) != EOF && c != '\n') {
        // Keeps at most one character more than the maximum and reads the rest of the line without
        // storing it. A line of 2000 characters arrives as 1025, which setPassword refuses;
        // cutting at 1024 would silently set a shortened password.
        if (line.size() <= PASSWORD_MAX_LENGTH) line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return c != EOF || !line.empty();
}

// Reads a line from the terminal with its echo off, after the prompt.
bool askTerminal(const char* prompt, std::string& line) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios before{};
    // When this fails, before holds no real settings, so neither the change nor the restoring
    // below may be applied.
    const bool terminal = tcgetattr(STDIN_FILENO, &before) == 0;
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, so it cannot become part of the
    // password.
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const bool read = readLine(stdin, line);
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    std::fputs("\n", stderr);
    return read;
}

// explicit_bzero is used because a plain memset on a string about to be dropped may be optimised
// away. It has to run before clear(), which sets the size to 0.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

std::string hashPassword(const std::string& password, std::string& hash) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Null random bytes: libcrypt takes them from the system's source.
    if (crypt_gensalt_rn(YESCRYPT_PREFIX, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        return errnoText("cannot make a salt");
    const auto scratch = std::make_unique<CryptScratch>();
    const char* result = crypt_r(password.c_str(), setting, &scratch->data);
    // libcrypt may report a failure as a string starting with an asterisk instead of null. Stored
    // as a hash, it would match no password.
    if (result == nullptr || result[0] == '*') return errnoText("cannot hash the password");
    hash = result;
    return "";
}

bool passwordMatches(const std::string& password, const std::string& hash) {
    // crypt_r stops at the first NUL, so without this a correct password followed by NUL and
    // anything else would match.
    if (password.find('\0') != std::string::npos) return false;
    const auto scratch = std::make_unique<CryptScratch>();
    const char* result = crypt_r(password.c_str(), hash.c_str(), &scratch->data);
    if (result == nullptr || result[0] == '*') return false;
    const size_t length = std::strlen(result);
    if (length != hash.size()) return false;
    // Collects the differing bits of all positions instead of stopping at the first, so the time
    // taken does not tell how much of the hash agreed.
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(result[i]) ^
                                                 static_cast<unsigned char>(hash[i]));
    return difference == 0;
}

FileStamp stampOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {};
    return {status.st_ino, static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

bool loadPasswordHash(const std::string& path, std::string& hash, FileStamp& stamp, std::string& reason) {
    // Taken before the reading: if the file is replaced in between, the stamp is the older one,
    // and a later comparison with stampOf shows a change. It is set even when the load fails,
    // while hash is then left as it was.
    stamp = stampOf(path);
    std::string text;
    if (!readRegularFile(path, HASH_FILE_MAX_BYTES, text, reason)) return false;
    text = text.substr(0, text.find('\n'));
    if (text.rfind(YESCRYPT_PREFIX, 0) != 0) {
        reason = "holds no yescrypt hash";
        return false;
    }
    hash = text;
    return true;
}

int setPassword(const std::string& path) {
    std::string password;
    if (isatty(STDIN_FILENO) != 0) {
        std::string again;
        // The second question is asked only if the first got a line, and read tells the two
        // messages below apart: no input, or two different passwords.
        const bool read = askTerminal("New password for the box's page: ", password) &&
                          askTerminal("The same again: ", again);
        const bool same = read && password == again;
        wipe(again);
        if (!same) {
            wipe(password);
            sayLine(read ? "The two passwords differ: nothing was changed" : "No password given: nothing was changed");
            return -1;
        }
    } else if (!readLine(stdin, password)) {
        sayLine("No password on standard input: nothing was changed");
        return -1;
    }
    if (password.size() < PASSWORD_MIN_LENGTH || password.size() > PASSWORD_MAX_LENGTH ||
        password.find('\0') != std::string::npos) {
        wipe(password);
        sayLine("The password must be " + std::to_string(PASSWORD_MIN_LENGTH) + " to " +
                std::to_string(PASSWORD_MAX_LENGTH) + " characters, without NUL: nothing was changed");
        return -1;
    }
    std::string hash;
    std::string failure = hashPassword(password, hash);
    // The plain text is needed no longer than the hashing, so it is wiped before the file is
    // written and whether or not the hashing worked.
    wipe(password);
    if (failure.empty()) failure = writeServiceFile(path, hash + "\n", SERVICE_SECRET_MODE, WEB_GROUP);
    if (!failure.empty()) {
        sayLine(failure + ": nothing was changed");
        return -1;
    }
    sayLine("The password is set in " + path + "; sessions logged in with the old one have ended");
    return 0;
}
