#include "presence/presence.h"

int main(int argc, char** argv) { varnox::presence::Main(argc, argv); }
