/*
 * Program entry: passes the arguments to qdxdMain and returns its exit status.
 */
#include "qdxd/qdxd_main.h"

int main(int argc, char *argv[])
{
    return qdxdMain(argc, argv);
}
