#include "cli/entry.h"

int main(int argc, char** argv) { return varnox::cli::Main(argc, argv); }
