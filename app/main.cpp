/*
 * Passes the command line to Nivette and returns its result as exit status.
 */
#include "app/Nivette.h"

int main(int argc, char** argv) {
    return mistvane::Nivette::main(argc, argv);
}
