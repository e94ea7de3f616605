/*
 * Program entry that passes the arguments to the command-line launcher and returns its status.
 */
#include "cli/main.h"

int main(int argc, char** argv) { return pellora::cli::launch(argc, argv); }
