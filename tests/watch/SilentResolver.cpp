// A name server that reads every query and answers none: it binds UDP
// port 53 on 127.0.0.1 (in a network namespace of the test's own, where it
// may), leaves a child to read the queries for as long as the command
// lives, and becomes the command: silent-resolver COMMAND [ARG...].
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t NAME_SERVER_PORT = 53;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: silent-resolver COMMAND [ARG...]\n");
        return 2;
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(NAME_SERVER_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("silent-resolver: bind 127.0.0.1:53");
        return 1;
    }
    const pid_t command = getpid();
    const pid_t reader = fork();
    if (reader < 0) {
        std::perror("silent-resolver: fork");
        return 1;
    }
    if (reader == 0) {
        // Ends with the command, which is this process's parent after the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != command) return 0;
        char query[512];
        while (recv(socket, query, sizeof query, 0) >= 0 || errno == EINTR) {
        }
        return 0;
    }
    close(socket);
    execvp(argv[1], argv + 1);
    std::perror("silent-resolver: exec");
    return 127;
}
