// nimbrel-control: the control service of the logged-in user. Parses its options, binds the runner,
// builds the server and serves on the loopback address until an interrupt or termination signal.
#include "cmd/nimbrel-control/program.h"

int main(int argc, char** argv) { return nimbrel::controlprogram::Run("nimbrel-control", argc, argv); }
