// Starts a program with its standard output and error non-blocking
// (O_NONBLOCK), as some service managers and terminals leave them:
//   nonblocking PROGRAM [ARGUMENT...]

#include <cstdio>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fputs("usage: nonblocking PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    for (int descriptor : {1, 2})
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    ::execv(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
