#include "harness/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts Xvfb on display :number; it writes the number back once it is
// ready, or exits when the number is taken.
static xserver tryxserver(int number, const std::string &screen)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    xserver s;
    s.pid = fork();
    if (s.pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string display = ":" + std::to_string(number);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
               screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string got;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 10000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        got += c;
    }
    close(fds[0]);
    if (got.empty()) {
        stopxserver(s);
        return {};
    }
    s.name = ":" + got;
    return s;
}

// Display numbers from 100 up, away from any desktop's :0 and from each
// other when several tests start servers at once.
xserver startxserver(const std::string &screen)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        int number = 100 + (getpid() * 7 + attempt * 13) % 900;
        xserver s = tryxserver(number, screen);
        if (!s.name.empty())
            return s;
    }
    return {};
}

void stopxserver(xserver &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    s.pid = -1;
}
