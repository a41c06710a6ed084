// The Signer program.
#include "signer/app/SignerMain.h"

int main(int argc, char** argv) { return Orv::Middleware::Signer::SignerMain(argc, argv); }
