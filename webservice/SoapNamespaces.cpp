// The XML namespace table with which the gSOAP runtime initialises every SOAP context of the program. The
// service's own types namespace is only declared on every envelope; no element uses it.
#include <stdsoap2.h>

struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns", "urn:sEIDWebService", nullptr, nullptr},
    {"cms", "urn:sEIDWebService:types", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
