// Runs one restore so that a test can kill it at any moment.
#include "base/restore.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: restore_child <backup> <save folder> <backup root> <timestamp>\n");
        return 2;
    }
    try {
        kestrane::restoreBackup({ argv[1], argv[2], argv[3], argv[4] });
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
