// ixsentry-receiver: stores what ixsentry daemons post and shows it.
#include "receiver/startup.h"

int main(int argc, char** argv) { return ixsentry::receiver::runReceiver(argc, argv); }
