// Tavik: the service that deletes a removed card's certificates from the console user's store.
#include <iostream>

#include "platform/ModulePath.h"
#include "service/TavikProgram.h"

int main(int argc, char** argv) {
    static const int inThisProgram = 0;
    const std::string path = Orv::Middleware::Platform::GetModulePathOf(&inThisProgram).value_or("");
    return Orv::Middleware::Service::RunTavik(argc, argv, std::cout, path);
}
