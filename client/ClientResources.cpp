// Registers the resource tree compiled into client_core; a static library's resources need an explicit call.
#include <QtGlobal>

#include "CardConfigurator.h"

static void InitResourceTree() { Q_INIT_RESOURCE(client_resources); }

void InitClientResources() {
    static const bool registered = [] {
        InitResourceTree();
        return true;
    }();
    (void)registered;
}
