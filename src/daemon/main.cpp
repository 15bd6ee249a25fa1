/*
 * Hands the command line to runDaemon, which does not return.
 */
#include "daemon/startup.h"

int main(int argc, char** argv) { ixsentry::runDaemon(argc, argv); }
