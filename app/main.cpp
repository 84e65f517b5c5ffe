/*
 * Hands the whole process to runInstaller and passes on its exit code.
 */
#include "app/programentry.h"

int main(int argc, char **argv)
{
    return runInstaller(argc, argv);
}
